// The Authorization header of a client, parsed the way the password check
// does it: every value found must lie in the working buffer.
#include "fuzz_support.h"
#include "core/internal.h"
#include "auth/digest.h"

enum { WORK_SIZE = 8192 };

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 2 * WORK_SIZE) return 0;
    // Byte 0 odd: the value gets the "Digest " scheme in front, so that the
    // fuzzer spends its time inside the parameters.
    bool prefix = (data[0] & 1) != 0;
    const char scheme[] = "Digest ";
    size_t scheme_length = prefix ? sizeof scheme - 1 : 0;
    size_t value_size = scheme_length + size - 1;
    char *value = static_cast<char *>(malloc(value_size + 1));
    if (value == nullptr) abort();
    memcpy(value, scheme, scheme_length);
    memcpy(value + scheme_length, data + 1, size - 1);
    value[value_size] = '\0';

    connection *conn = static_cast<connection *>(calloc(1, sizeof(connection)));
    if (conn == nullptr) abort();
    char name[] = "Authorization";
    conn->request.header_count = 1;
    conn->request.headers[0].name = name;
    conn->request.headers[0].value = value;

    char *buffer = static_cast<char *>(malloc(WORK_SIZE));
    if (buffer == nullptr) abort();
    digest_credentials credentials;
    int found = parse_digest_credentials(conn, buffer, WORK_SIZE, &credentials);
    char *fields[] = {credentials.username, credentials.cnonce, credentials.response,
                      credentials.uri,      credentials.qop,    credentials.nc,
                      credentials.nonce};
    for (char *field : fields) {
        if (field != nullptr) FUZZ_CHECK(ends_inside(field, buffer, WORK_SIZE - 1));
    }
    if (found) {
        FUZZ_CHECK(credentials.username != nullptr);
        FUZZ_CHECK(conn->request.auth_user != nullptr);
        FUZZ_CHECK(strcmp(conn->request.auth_user, credentials.username) == 0);
        // The response check itself must cope with whatever was parsed.
        (void)digest_response_matches("GET", "0123456789abcdef0123456789abcdef", credentials.uri,
                                      credentials.nonce, credentials.nc, credentials.cnonce,
                                      credentials.qop, credentials.response);
    } else {
        FUZZ_CHECK(conn->request.auth_user == nullptr);
    }
    free(conn->request.auth_user);
    free(buffer);
    free(conn);
    free(value);
    return 0;
}
