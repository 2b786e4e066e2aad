/* kvd.h as a C99 program sees it, built with every warning as an error; libkvd_tests calls the
 * function below to show that a C caller links and reads a picture. */
#include "kvd.h"

#include <stdlib.h>
#include <string.h>

int kvdCheckFromC(const unsigned char* kvd, size_t size, unsigned char* firstPixel);

/* Reads the picture in `kvd` as RGBA rows and copies the first pixel to `firstPixel`. Returns the
 * first status other than KVD_OK, or KVD_OK. */
int kvdCheckFromC(const unsigned char* kvd, size_t size, unsigned char* firstPixel) {
    kvd_decoder* decoder = NULL;
    kvd_header header = {0, 0, 0};
    unsigned char* row = NULL;
    size_t rowSize = 0;
    uint32_t y;
    kvd_status status = kvd_decoder_create(&decoder);
    if (status == KVD_OK) {
        status = kvd_decoder_set_memory(decoder, kvd, size);
    }
    if (status == KVD_OK) {
        status = kvd_decoder_read_header(decoder, &header);
    }
    if (status == KVD_OK) {
        status = kvd_decoder_row_size(decoder, KVD_ORDER_RGBA, &rowSize);
    }
    if (status == KVD_OK) {
        row = (unsigned char*)malloc(rowSize + 1);
        status = row != NULL ? KVD_OK : KVD_ERROR_OUT_OF_MEMORY;
    }
    for (y = 0; status == KVD_OK && y < header.height; ++y) {
        status = kvd_decoder_read_row(decoder, KVD_ORDER_RGBA, row, rowSize);
        if (status == KVD_OK && y == 0 && rowSize >= 4) {
            memcpy(firstPixel, row, 4);
        }
    }
    if (status == KVD_OK) {
        status = kvd_decoder_finish(decoder);
    }
    free(row);
    kvd_decoder_free(decoder);
    return (int)status;
}
