#pragma once

#include "base/byte_io.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace doz2era {

// The picture formats that `kvd encode` reads, told by the first bytes of the file.
enum class PictureFormat {
    Unknown,
    Bmp, // "BM"
    Png, // "\x89PNG\r\n\x1A\n"
};

// The format whose signature `head` (the first bytes of the file, any number) starts with;
// Unknown when none does.
PictureFormat sniffFormat(std::span<const std::uint8_t> head);

// The KVD layout to write: Auto takes the 32-bit layout when the picture has alpha (any 32-bit
// BMP), the 24-bit one otherwise. Forcing 32 on a picture without alpha gives A = 255; forcing 24
// drops A.
enum class LayoutChoice {
    Auto,
    Force24,
    Force32,
};

// The KVD depth, 24 or 32, that `layout` takes for a picture with or without alpha.
std::uint32_t chosenBitDepth(LayoutChoice layout, bool hasAlpha);

// The problem of a picture of this size beyond the KVD fields, for EncodeOutcome::TooLarge.
std::string tooLargeText(std::uint32_t width, std::uint32_t height);

enum class EncodeOutcome {
    Done,        // the whole KVD was written
    NotPicture,  // no signature of a format that is read
    Unsupported, // a kind of the format that is not read (problem says which)
    Corrupt,     // the file is shorter than its header says, or its header is malformed
    TooLarge,    // a valid picture beyond the KVD fields (sides above 65535, a body of 4 GiB)
    ReadFailed,  // a read of the input failed (an I/O error, or the file shrank meanwhile)
    WriteFailed, // a write of the KVD failed
};

struct EncodeResult {
    EncodeOutcome outcome = EncodeOutcome::Done;
    std::string problem;        // a short lower-case phrase for the refused outcomes, else empty
    std::uint32_t width = 0;    // set once the header is read
    std::uint32_t height = 0;   // set once the header is read
    std::uint32_t bitDepth = 0; // the layout written, 24 or 32; set once it is chosen
    std::uint64_t kvdSize = 0;  // the size of the whole KVD; set once the layout is chosen
};

// Called once the header is accepted and the layout chosen (width, height, bitDepth and kvdSize
// set), before the first byte is written: the caller opens its output here, so that a refused
// picture creates none. Returning false ends the conversion as WriteFailed.
using OnAccepted = std::function<bool(const EncodeResult& picture)>;

// Converts the picture of `fileSize` bytes that `read` gives into a KVD file passed to `write`:
// the format is told by the content, the header read and checked, the layout chosen, and only
// then are bytes written. A picture refused by its header writes nothing; a failure while the
// rows are read may leave part of the KVD written, which the caller discards. `read` is never
// asked for a byte outside the first fileSize bytes. Memory: about 2 * windowBytes for an
// uncompressed BMP, whatever its size; a PNG as encodePngToKvd (convert/png_conversions.h), which
// `threads` is handed to. The outcome and what is known of the picture.
EncodeResult encodeToKvd(const ReadAt& read, std::uint64_t fileSize, LayoutChoice layout,
                         const WriteBytes& write, const OnAccepted& onAccepted = {},
                         std::size_t windowBytes = kWindowBytes, unsigned threads = 1);

} // namespace doz2era
