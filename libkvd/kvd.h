/* libkvd: reading and writing KVD pictures, row by row.
 *
 * A KVD file holds one picture in one of two layouts:
 *   24-bit: an 8-byte header (magic B9 AA B3 B3, width and height as 16-bit little-endian), then
 *           the rows, top row first, each as runs of at most 251 pixels of B, G, R.
 *   32-bit: a 48-byte header (signature "ZOR00000", width, height, fixed bytes, the body length),
 *           then the rows, top row first, each as runs of at most 244 pixels of B, G, R, A.
 * Width and height are 0 to 65535.
 *
 * Reading is strict: a file is accepted only if it is, byte for byte, what the writer makes of
 * some picture. The first problem found is reported with a status code, a short text and the
 * byte offset where it lies.
 *
 * Conventions of every function below:
 * - Each returns a kvd_status: KVD_OK (0) on success, KVD_NEED_MORE_INPUT (positive) when a push
 *   decoder waits for bytes, a negative KVD_ERROR_* code on failure.
 * - Handles are opaque, made by a _create function and released by its _free function. There is
 *   no global state: any number of handles may be used at once, each by one thread at a time.
 * - Nothing is printed, nothing exits the process, no C++ exception leaves the library.
 * - A refused file, a failed read or write, or memory running out leaves the handle failed: every
 *   later call on it returns the same code, and _free is all that remains to do with it. A caller's
 *   mistake (KVD_ERROR_INVALID_ARGUMENT, KVD_ERROR_BUFFER_TOO_SMALL, KVD_ERROR_STATE, and
 *   KVD_ERROR_TOO_LARGE from kvd_writer_write_header) changes nothing, and the call may be
 *   repeated correctly.
 * - Pointers handed in are borrowed for the call only, unless a function says otherwise.
 *
 * C99 and C++; link with -lkvd (pkg-config kvd, or find_package(kvd) and the target kvd::kvd).
 */
#ifndef KVD_H
#define KVD_H

#include <stddef.h>
#include <stdint.h>

#define KVD_VERSION_MAJOR 0
#define KVD_VERSION_MINOR 1
#define KVD_VERSION_PATCH 0
/* The version as one number that grows with every release: 1.2.3 is 1002003. */
#define KVD_VERSION (KVD_VERSION_MAJOR * 1000000 + KVD_VERSION_MINOR * 1000 + KVD_VERSION_PATCH)

/* KVD_API marks what the library exports. Define KVD_STATIC when linking a static build on
 * Windows; the library's own build defines KVD_BUILDING. */
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(KVD_STATIC)
#define KVD_API
#elif defined(KVD_BUILDING)
#define KVD_API __declspec(dllexport)
#else
#define KVD_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) && __GNUC__ >= 4
#define KVD_API __attribute__((visibility("default")))
#else
#define KVD_API
#endif

/* In C++ the enums take int as their type, so that any value a C caller passes is one the
 * library may look at and refuse (C++ leaves values outside an enum's own range undefined). */
#ifdef __cplusplus
#define KVD_ENUM_TYPE : int
#else
#define KVD_ENUM_TYPE
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum kvd_status KVD_ENUM_TYPE {
    KVD_OK = 0,
    /* A push decoder needs more bytes before it can answer: push them, or call kvd_decoder_finish
     * at the end of the input. Not a failure. */
    KVD_NEED_MORE_INPUT = 1,

    /* A NULL handle or pointer, a layout other than 24 or 32, an unknown pixel order. */
    KVD_ERROR_INVALID_ARGUMENT = -1,
    /* A call out of order: a second input, a row before the header of a writer, a row after the
     * last one, a push into a pull decoder, anything but _free after finish. */
    KVD_ERROR_STATE = -2,
    /* The input does not start with either KVD magic. */
    KVD_ERROR_NOT_KVD = -3,
    /* A KVD the writer cannot have made: a fixed header byte, the body length, a run byte, or
     * bytes after the last row. */
    KVD_ERROR_CORRUPT = -4,
    /* The input ends inside the header or the rows. */
    KVD_ERROR_TRUNCATED = -5,
    /* A read or write failed: a file could not be opened, read or written, a callback reported a
     * failure, or a file ended before the size it had when opened. */
    KVD_ERROR_IO = -6,
    KVD_ERROR_OUT_OF_MEMORY = -7,
    /* The caller's row buffer is shorter than the row (see kvd_decoder_row_size). */
    KVD_ERROR_BUFFER_TOO_SMALL = -8,
    /* A picture larger than the decoder's limits (kvd_decoder_set_limits), or one the layout cannot
     * hold: a side above 65535, or a 32-bit body longer than 4 GiB - 1. */
    KVD_ERROR_TOO_LARGE = -9,
    /* A fault of the library itself; please report it. */
    KVD_ERROR_INTERNAL = -10
} kvd_status;

/* The order of the bytes of each pixel in a row handed to or from the library.
 * KVD_ORDER_BGR and KVD_ORDER_RGB have as many channels as the layout: 3 in the 24-bit layout,
 * 4 (alpha last) in the 32-bit one. KVD_ORDER_BGRA and KVD_ORDER_RGBA always have 4: reading the
 * 24-bit layout gives alpha 255; writing it drops alpha. */
typedef enum kvd_pixel_order KVD_ENUM_TYPE {
    KVD_ORDER_BGR = 0, /* B, G, R[, A]: the bytes as the file stores them */
    KVD_ORDER_RGB = 1, /* R, G, B[, A] */
    KVD_ORDER_BGRA = 2,
    KVD_ORDER_RGBA = 3
} kvd_pixel_order;

typedef struct kvd_header {
    uint32_t layout; /* 24 or 32 */
    uint32_t width;  /* pixels per row, 0 to 65535 */
    uint32_t height; /* rows, 0 to 65535 */
} kvd_header;

/* Stands for a total input size that is not known (kvd_decoder_set_read_fn). */
#define KVD_SIZE_UNKNOWN UINT64_MAX

/* The version of the library loaded at run time, as KVD_VERSION encodes it. */
KVD_API uint32_t kvd_version(void);

/* A short English text for `status` ("ok", "not a KVD file", ...): a static string, never NULL,
 * also for unknown codes. */
KVD_API const char* kvd_strerror(kvd_status status);

/* Releases memory the library handed to the caller (kvd_writer_take_memory). NULL does nothing. */
KVD_API void kvd_free(void* bytes);

/* ---------------------------------------------------------------------------------------------
 * Reading
 *
 * A decoder reads one picture: first its input is set (a file, a block of memory, a read
 * callback, or bytes pushed as they arrive), then the header is read, then the rows, top row
 * first, one per call into the caller's buffer, and at the end kvd_decoder_finish checks the
 * rest. kvd_decoder_read_row reads the header itself when it has not been read.
 *
 *   kvd_decoder* dec;
 *   kvd_header h;
 *   if (kvd_decoder_create(&dec) != KVD_OK) ...
 *   kvd_status s = kvd_decoder_set_path(dec, "picture.kvd");
 *   if (s == KVD_OK) s = kvd_decoder_read_header(dec, &h);
 *   ... allocate rows of kvd_decoder_row_size(dec, KVD_ORDER_RGBA, &size) bytes ...
 *   for (uint32_t y = 0; s == KVD_OK && y < h.height; ++y)
 *       s = kvd_decoder_read_row(dec, KVD_ORDER_RGBA, rows + y * size, size);
 *   if (s == KVD_OK) s = kvd_decoder_finish(dec);
 *   if (s != KVD_OK) fprintf(stderr, "offset %llu: %s\n",
 *                            (unsigned long long)kvd_decoder_error_offset(dec),
 *                            kvd_decoder_error_message(dec));
 *   kvd_decoder_free(dec);
 *
 * When the size of the input is known (a file, memory, a callback given the size), the header,
 * the fixed bytes and the exact size are checked when the header is read, as the kvd2bmp program
 * does: a file cut short or with bytes after the last row is refused before any row. When it is
 * not known (push, a callback without the size), the header is checked on its own (the 32-bit
 * body length against the width and height), each row as it is read, and the length of the input
 * by kvd_decoder_finish. Either way the same files are accepted.
 *
 * Memory: a row or two (a row takes at most 257 KiB) besides the handle, whatever the header
 * says, plus, when pushing, the bytes pushed and not yet read as rows.
 * --------------------------------------------------------------------------------------------- */

typedef struct kvd_decoder kvd_decoder;

/* Reads up to `size` bytes into `buffer`, continuing where the previous read ended, and stores
 * how many it read in *bytes_read: fewer than `size` only at the end of the input (0 once there).
 * Returns 0, or nonzero on a read error (the decoder then fails with KVD_ERROR_IO). */
typedef int (*kvd_read_fn)(void* user, void* buffer, size_t size, size_t* bytes_read);

/* Makes a decoder and stores it in *decoder; the caller releases it with kvd_decoder_free.
 * On failure (KVD_ERROR_INVALID_ARGUMENT for a NULL `decoder`, KVD_ERROR_OUT_OF_MEMORY) *decoder
 * is set to NULL when `decoder` is not NULL. */
KVD_API kvd_status kvd_decoder_create(kvd_decoder** decoder);

/* Releases the decoder, closes a file it opened, and frees everything it holds. NULL does
 * nothing. */
KVD_API void kvd_decoder_free(kvd_decoder* decoder);

/* The largest width and height the decoder accepts (both 65535 by default, the most a KVD
 * holds); a larger header fails with KVD_ERROR_TOO_LARGE. Lets a loader refuse a picture it would
 * not have the memory for. Before the header is read; KVD_ERROR_STATE after. */
KVD_API kvd_status kvd_decoder_set_limits(kvd_decoder* decoder, uint32_t max_width,
                                          uint32_t max_height);

/* The input: exactly one of the four below, once, before the header is read (a second one:
 * KVD_ERROR_STATE). */

/* Reads the `size` bytes at `bytes`, which stay the caller's and must stay unchanged until the
 * decoder is freed. The rows are read from them without a copy. */
KVD_API kvd_status kvd_decoder_set_memory(kvd_decoder* decoder, const void* bytes, size_t size);

/* Opens the file at `path` (a name as fopen takes it) for reading, and takes its size when it has
 * one (a regular file; otherwise as a stream of unknown size). KVD_ERROR_IO if it cannot be
 * opened, with the system's reason as the message. The decoder closes it when freed. */
KVD_API kvd_status kvd_decoder_set_path(kvd_decoder* decoder, const char* path);

/* Reads through `read`, passing it `user` (the caller's, borrowed until the decoder is freed).
 * `total_size` is the size of the whole input, or KVD_SIZE_UNKNOWN; an input that ends before a
 * known size fails with KVD_ERROR_IO. */
KVD_API kvd_status kvd_decoder_set_read_fn(kvd_decoder* decoder, kvd_read_fn read, void* user,
                                           uint64_t total_size);

/* Push: hands the decoder the next `size` bytes of the input, which it copies (the caller's
 * buffer is free again on return; `bytes` may be NULL when `size` is 0). The first push, even of 0
 * bytes, makes the decoder a push decoder. The bytes are checked as the header and rows are read
 * from them; read the rows that are ready after each push to keep memory low. Fails with
 * KVD_ERROR_OUT_OF_MEMORY, KVD_ERROR_STATE on a pull decoder or after kvd_decoder_finish, or the
 * code of an earlier failure. */
KVD_API kvd_status kvd_decoder_push(kvd_decoder* decoder, const void* bytes, size_t size);

/* Reads and checks the header and stores it in *header. Once read, the same header is stored again
 * on every call. A push decoder answers KVD_NEED_MORE_INPUT until it has the whole header (or as
 * many bytes as tell that it is not a KVD). On failure *header is left as it was. */
KVD_API kvd_status kvd_decoder_read_header(kvd_decoder* decoder, kvd_header* header);

/* Stores in *size the bytes of one row in `order` (width * 3 or width * 4): the least a row buffer
 * must hold. Reads the header first if needed (see kvd_decoder_read_header for what that may
 * return). */
KVD_API kvd_status kvd_decoder_row_size(kvd_decoder* decoder, kvd_pixel_order order, size_t* size);

/* Reads the next row, top row first, into `row` in the pixel order `order`: the first
 * kvd_decoder_row_size bytes of `row` are written, the rest of its `row_size` bytes left alone.
 * Reads the header first if needed. KVD_ERROR_BUFFER_TOO_SMALL if `row_size` is shorter than the
 * row; KVD_ERROR_STATE when every row has been read; KVD_NEED_MORE_INPUT when a push decoder does
 * not hold the whole row yet; a refusal of the row (KVD_ERROR_CORRUPT: a wrong run byte;
 * KVD_ERROR_TRUNCATED: a stream that ended inside it). After a failure the contents of `row` are
 * unspecified. A picture of width 0 still has `height` rows, of 0 bytes each (`row` may then be
 * NULL). */
KVD_API kvd_status kvd_decoder_read_row(kvd_decoder* decoder, kvd_pixel_order order, void* row,
                                        size_t row_size);

/* The end of the input: checks the rows not read (reading and discarding them) and that nothing
 * follows the last row. For a push decoder this says that every byte has been pushed: a header
 * or row cut short is refused here. KVD_OK means the whole file is accepted. Afterwards only
 * kvd_decoder_free, the error functions, kvd_decoder_read_header and kvd_decoder_row_size may be
 * called (anything else is KVD_ERROR_STATE). */
KVD_API kvd_status kvd_decoder_finish(kvd_decoder* decoder);

/* The last failure's text: for a refused file the problem, e.g. "run byte 0x03 outside 5..255",
 * "file cut short in row 7", "unknown magic, not a KVD file"; for other failures what went wrong
 * ("read failed", "row buffer of 9 bytes, the row needs 12", ...). "" when no call has failed; ""
 * for a NULL decoder. Owned by the decoder: valid until the next call on it or its release. */
KVD_API const char* kvd_decoder_error_message(const kvd_decoder* decoder);

/* The last failure's byte offset from the start of the input: where the problem of a refused file
 * lies, where a failed read started, or where an input ended before its size. 0 when there is
 * none or it has no place in the input. */
KVD_API uint64_t kvd_decoder_error_offset(const kvd_decoder* decoder);

/* ---------------------------------------------------------------------------------------------
 * Writing
 *
 * A writer writes one picture: first its output is set (a file, a write callback or a growing
 * block of memory), then the header, then exactly `height` rows, top row first, then
 * kvd_writer_finish, which sends out everything still buffered. The output is written in blocks of
 * 256 KiB; memory stays below 600 KiB whatever the picture, except for the memory output, which
 * holds the whole file.
 *
 *   kvd_writer* w;
 *   kvd_header h = {32, width, height};
 *   kvd_status s = kvd_writer_create(&w);
 *   if (s == KVD_OK) s = kvd_writer_set_path(w, "picture.kvd");
 *   if (s == KVD_OK) s = kvd_writer_write_header(w, &h);
 *   for (uint32_t y = 0; s == KVD_OK && y < height; ++y)
 *       s = kvd_writer_write_row(w, KVD_ORDER_RGBA, pixels + y * stride, width * 4);
 *   if (s == KVD_OK) s = kvd_writer_finish(w);
 *   kvd_writer_free(w);
 * --------------------------------------------------------------------------------------------- */

typedef struct kvd_writer kvd_writer;

/* Writes all `size` bytes at `bytes` after those written before, passing `user`. Returns 0, or
 * nonzero if they could not all be written (the writer then fails with KVD_ERROR_IO and writes
 * nothing more). */
typedef int (*kvd_write_fn)(void* user, const void* bytes, size_t size);

/* Makes a writer and stores it in *writer; the caller releases it with kvd_writer_free. On
 * failure *writer is set to NULL when `writer` is not NULL. */
KVD_API kvd_status kvd_writer_create(kvd_writer** writer);

/* Releases the writer and everything it holds. A file it created and did not finish with
 * success is closed and removed; memory not taken with kvd_writer_take_memory is freed. NULL does
 * nothing. */
KVD_API void kvd_writer_free(kvd_writer* writer);

/* The output: exactly one of the three below, once, before the header (a second one:
 * KVD_ERROR_STATE). */

/* Creates the file at `path` (a name as fopen takes it), replacing one that exists.
 * KVD_ERROR_IO if it cannot be created, with the system's reason as the message. */
KVD_API kvd_status kvd_writer_set_path(kvd_writer* writer, const char* path);

/* Writes through `write`, passing it `user` (the caller's, borrowed until the writer is freed). */
KVD_API kvd_status kvd_writer_set_write_fn(kvd_writer* writer, kvd_write_fn write, void* user);

/* Writes into a block of memory that grows as needed; take it with kvd_writer_take_memory after
 * kvd_writer_finish. */
KVD_API kvd_status kvd_writer_set_memory(kvd_writer* writer);

/* Sets the layout (24 or 32), width and height, and writes the header. KVD_ERROR_INVALID_ARGUMENT
 * for another layout; KVD_ERROR_TOO_LARGE for a side above 65535, or a 32-bit picture whose body
 * would be longer than 4 GiB - 1; KVD_ERROR_STATE without an output or a second time. */
KVD_API kvd_status kvd_writer_write_header(kvd_writer* writer, const kvd_header* header);

/* Writes the next row, top row first: width pixels in `order` (see kvd_pixel_order; with
 * KVD_ORDER_BGRA or KVD_ORDER_RGBA the 24-bit layout drops alpha) from the `row_size` bytes at
 * `row`. KVD_ERROR_BUFFER_TOO_SMALL if `row_size` is shorter than the row, KVD_ERROR_STATE before
 * the header or after `height` rows, KVD_ERROR_IO when a write fails. */
KVD_API kvd_status kvd_writer_write_row(kvd_writer* writer, kvd_pixel_order order, const void* row,
                                        size_t row_size);

/* Sends out everything buffered and closes a file the writer created. KVD_ERROR_STATE (and
 * nothing written) if fewer than `height` rows were written; KVD_ERROR_IO if a write or the close
 * failed. */
KVD_API kvd_status kvd_writer_finish(kvd_writer* writer);

/* After a successful kvd_writer_finish on a memory output: hands the whole file to the caller,
 * *bytes pointing at it and *size its length. The caller owns it and releases it with kvd_free
 * (*bytes may be NULL when *size is 0). A second call gives NULL and 0. KVD_ERROR_STATE for
 * another output or before finish. */
KVD_API kvd_status kvd_writer_take_memory(kvd_writer* writer, void** bytes, size_t* size);

/* The last failure's text ("write failed", "width 70000 above 65535", ...); "" when no call has
 * failed or `writer` is NULL. Owned by the writer: valid until the next call on it or its
 * release. */
KVD_API const char* kvd_writer_error_message(const kvd_writer* writer);

#ifdef __cplusplus
}
#endif

#endif /* KVD_H */
