// Test-only program: encodes its first argument as a QR code and prints the
// version and the mask on the first line, then one line of 0 and 1 per row
// of modules. A second and third argument fix the version and the mask
// (-1: chosen by the encoder).
// Exit status 1 when the text does not fit.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qr_code.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: qr_matrix TEXT [VERSION [MASK]]\n");
        return 2;
    }
    int version = argc > 2 ? atoi(argv[2]) : QR_CHOOSE;
    int mask = argc > 3 ? atoi(argv[3]) : QR_CHOOSE;
    static qr_code code;
    if (!qr_encode_with(argv[1], strlen(argv[1]), version, mask, &code)) return 1;
    printf("%d %d\n", code.version, code.mask);
    for (int row = 0; row < code.size; row++) {
        for (int column = 0; column < code.size; column++) putchar('0' + code.dark[row][column]);
        putchar('\n');
    }
    return 0;
}
