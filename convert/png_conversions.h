#pragma once

#include "base/byte_io.h"
#include "convert/encode_to_kvd.h"
#include "kvd/kvd_reader.h"

#include <cstddef>
#include <cstdint>

namespace doz2era {

// PNG in and out of KVD files. Built over png/ where libspng and zlib are found; elsewhere (the
// Windows build) both conversions refuse with kPngMissingText and pngSupported() is false.

inline constexpr const char* kPngMissingText = "PNG is not supported in this build";

// True if this build reads and writes PNG.
bool pngSupported();

// Converts the PNG of `fileSize` bytes that `read` gives into a KVD file passed to `write`, as
// encodeToKvd does (the same outcomes, onAccepted called once the header is accepted and the
// layout chosen, nothing written before). Auto takes the 32-bit layout when the PNG has an alpha
// channel or a tRNS chunk. With `threads` of 2 or more, the KVD rows are made on a second thread
// while the next rows are decoded. Returns Unsupported with kPngMissingText where PNG is not
// built in. Memory: a few rows and the input window for a non-interlaced PNG; an interlaced one is
// held whole at its stored depth, up to png/png_reader.h's kMaxInterlacedBytes (TooLarge above).
EncodeResult encodePngToKvd(const ReadAt& read, std::uint64_t fileSize, LayoutChoice layout,
                            const WriteBytes& write, const OnAccepted& onAccepted,
                            unsigned threads = 1);

// The png/ default compression: filter Up with zlib's Rle strategy, the fastest, and smaller than
// any zlib level on photographs (png/png_writer.h).
inline constexpr int kDefaultCompression = -1;

// How kvd decode writes a PNG.
struct PngOutputOptions {
    int compression = kDefaultCompression; // or zlib's level 0 to 9 with its default search
    unsigned threads = 1;                  // deflate threads
};

enum class KvdToPngOutcome {
    Done,        // the whole PNG was written
    Refused,     // the KVD is not one the writers make: problem says what and where
    Unsupported, // a KVD of no pixels (a PNG holds at least one), or no PNG in this build
    ReadFailed,  // a read of the KVD failed: problem.offset is where that read started
    WriteFailed, // a write of the PNG failed
};

struct KvdToPngResult {
    KvdToPngOutcome outcome = KvdToPngOutcome::Done;
    KvdProblem problem; // Refused: what and where; Unsupported: why; else the offset and "read
                        // failed" or "write failed"; Done: empty
    KvdHeader header;   // the accepted header; all zero when it was refused or not read
};

// Turns the KVD file of `fileSize` bytes that `read` gives into a PNG passed to `write`: 8-bit RGB
// from the 24-bit layout, 8-bit RGBA from the 32-bit one, every pixel and alpha as stored. The
// header is checked before the first byte is written, each row just before it is deflated, so a
// refused or failed conversion may have written part of the PNG, which the caller discards.
// Memory: rows read `windowBytes` at a time, plus the deflate strips of png/png_writer.h.
KvdToPngResult convertKvdToPng(const ReadAt& read, std::uint64_t fileSize, const WriteBytes& write,
                               const PngOutputOptions& options = {},
                               std::size_t windowBytes = kWindowBytes);

} // namespace doz2era
