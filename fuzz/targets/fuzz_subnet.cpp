// Subnets of the access list: parse_subnet on one entry, and the whole
// list checked the way start-up and the master thread check it.
#include "fuzz_support.h"
#include "core/internal.h"
#include "net/access_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4 || size > 512) return 0;
    uint32_t client =
        (uint32_t)data[0] << 24 | (uint32_t)data[1] << 16 | (uint32_t)data[2] << 8 | data[3];
    char *text = terminated_copy(data + 4, size - 4);

    uint32_t network = 0xdeadbeef, mask = 0xdeadbeef;
    int consumed = parse_subnet(text, &network, &mask);
    FUZZ_CHECK(consumed >= 0 && (size_t)consumed <= strlen(text));
    if (consumed > 0) {
        // The mask is a run of ones from the top, so its complement is one
        // less than a power of two.
        FUZZ_CHECK(((~mask) & ((~mask) + 1)) == 0);
    }

    server_context *server = static_cast<server_context *>(calloc(1, sizeof(server_context)));
    if (server == nullptr) abort();
    server->options[ACCESS_CONTROL_LIST] = text;
    int verdict = check_access_list(server, client);
    FUZZ_CHECK(verdict >= -1 && verdict <= 1);
    free(server);
    free(text);
    return 0;
}
