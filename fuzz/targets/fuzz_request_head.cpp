// The request head parser cuts a client's bytes in place; every field it
// hands back must stay inside the buffer and be terminated there.
#include "fuzz_support.h"
#include "core/internal.h"
#include "core/methods.h"
#include "net/request_head.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > REQUEST_BUFFER_SIZE) return 0;
    char *bytes = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (bytes == nullptr) abort();
    memcpy(bytes, data, size);

    int head = request_head_length(bytes, (int)size);
    FUZZ_CHECK(head >= -1 && head <= (int)size);

    request_record request;
    memset(&request, 0, sizeof request);
    head_refusal refusal = {0, nullptr};
    int n = parse_request_head(bytes, (int)size, &request, &refusal);
    FUZZ_CHECK(n == head || (head != 0 && n == -1));
    if (n < 0) {
        FUZZ_CHECK(refusal.message != nullptr);
        FUZZ_CHECK(refusal.status == 400 || refusal.status == 431);
    }
    if (n > 0) {
        // Everything the parser returns lies in the head, before its final
        // byte, which it overwrote with the terminator.
        FUZZ_CHECK(ends_inside(request.method, bytes, (size_t)n - 1));
        FUZZ_CHECK(ends_inside(request.uri, bytes, (size_t)n - 1));
        FUZZ_CHECK(ends_inside(request.version, bytes, (size_t)n - 1));
        FUZZ_CHECK(request.header_count >= 0 && request.header_count <= MAX_REQUEST_HEADERS);
        for (int i = 0; i < request.header_count; i++) {
            FUZZ_CHECK(ends_inside(request.headers[i].name, bytes, (size_t)n - 1));
            FUZZ_CHECK(ends_inside(request.headers[i].value, bytes, (size_t)n - 1));
            FUZZ_CHECK(request.headers[i].name[0] != '\0');
        }
        FUZZ_CHECK(strncmp(request.version - 5, "HTTP/", 5) == 0);
        (void)kind_of_method(request.method);
        // A kept field never holds what would end or fold its line.
        for (int i = 0; i < request.header_count; i++) {
            FUZZ_CHECK(strpbrk(request.headers[i].name, " \t\r\n:") == nullptr);
            FUZZ_CHECK(strpbrk(request.headers[i].value, "\r\n") == nullptr);
        }
        const char *host = find_header_value(&request, "Host");
        if (host != nullptr) FUZZ_CHECK(is_host_value(host));
        FUZZ_CHECK(strchr(request.uri, ' ') == nullptr);
        const char *length = find_header_value(&request, "Content-Length");
        if (length != nullptr) (void)read_signed_decimal(length);
    }
    free(bytes);
    return 0;
}
