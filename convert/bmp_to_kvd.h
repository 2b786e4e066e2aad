#pragma once

#include "base/byte_io.h"
#include "bmp/source_image.h"

#include <cstddef>

namespace doz2era {

enum class WriteStatus {
    Written,     // every byte of the layout went out
    ReadFailed,  // a pixel row could not be read (the source shrank, or a read error)
    WriteFailed, // a write did not take every byte
};

// Write a validated Depth24 / Depth32 source as its KVD layout, the pixel bytes as stored. The
// pixel rows are read through `read` (offsets in the source file), bottom row of the file last,
// at most `windowBytes` bytes at a time (a row longer than that is read in pieces); the layout
// goes out through `write` in pieces of at most `windowBytes`. Memory use is about twice
// `windowBytes`, whatever the picture. Callers check fitsLayout first. On a failure the bytes
// sent before it stay sent.
WriteStatus writeLayout24(const SourceImage& image, const ReadAt& read, const WriteBytes& write,
                          std::size_t windowBytes);
WriteStatus writeLayout32(const SourceImage& image, const ReadAt& read, const WriteBytes& write,
                          std::size_t windowBytes);

} // namespace doz2era
