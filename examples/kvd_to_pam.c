/* kvd_to_pam: writes a KVD picture to standard output as PAM, through libkvd.
 *
 *   kvd_to_pam IN.kvd > OUT.pam
 *
 * The 24-bit layout gives TUPLTYPE RGB (DEPTH 3), the 32-bit one RGB_ALPHA (DEPTH 4). A file that
 * libkvd refuses ends the program with exit status 1 and a message on standard error. */
#include <kvd.h>

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
    const char* path;
    kvd_decoder* decoder = NULL;
    kvd_header header = {0, 0, 0};
    unsigned char* row = NULL;
    size_t rowSize = 0;
    uint32_t y;
    kvd_status status;

    if (argc != 2) {
        fprintf(stderr, "usage: kvd_to_pam IN.kvd > OUT.pam\n");
        return 2;
    }
    path = argv[1];
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif

    status = kvd_decoder_create(&decoder);
    if (status == KVD_OK) {
        status = kvd_decoder_set_path(decoder, path);
    }
    if (status == KVD_OK) {
        status = kvd_decoder_read_header(decoder, &header);
    }
    /* R, G, B, and A in the 32-bit layout: PAM's order. */
    if (status == KVD_OK) {
        status = kvd_decoder_row_size(decoder, KVD_ORDER_RGB, &rowSize);
    }
    if (status == KVD_OK) {
        /* One byte more, so that a picture of width 0 still gets a buffer. */
        row = malloc(rowSize + 1);
        status = row != NULL ? KVD_OK : KVD_ERROR_OUT_OF_MEMORY;
    }
    if (status == KVD_OK) {
        printf("P7\nWIDTH %lu\nHEIGHT %lu\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
               (unsigned long)header.width, (unsigned long)header.height,
               header.layout == 32 ? 4 : 3, header.layout == 32 ? "RGB_ALPHA" : "RGB");
    }
    for (y = 0; status == KVD_OK && y < header.height; ++y) {
        status = kvd_decoder_read_row(decoder, KVD_ORDER_RGB, row, rowSize);
        if (status == KVD_OK && fwrite(row, 1, rowSize, stdout) != rowSize) {
            status = KVD_ERROR_IO;
        }
    }
    if (status == KVD_OK) {
        status = kvd_decoder_finish(decoder);
    }
    if (status == KVD_OK && fflush(stdout) != 0) {
        status = KVD_ERROR_IO;
    }

    if (status != KVD_OK) {
        const char* message = kvd_decoder_error_message(decoder);
        if (message == NULL || message[0] == '\0') {
            message = kvd_strerror(status);
        }
        if (status == KVD_ERROR_NOT_KVD || status == KVD_ERROR_CORRUPT ||
            status == KVD_ERROR_TRUNCATED) {
            fprintf(stderr, "kvd_to_pam: %s: offset %llu: %s\n", path,
                    (unsigned long long)kvd_decoder_error_offset(decoder), message);
        } else {
            fprintf(stderr, "kvd_to_pam: %s: %s\n", path, message);
        }
    }
    free(row);
    kvd_decoder_free(decoder);
    return status == KVD_OK ? 0 : 1;
}
