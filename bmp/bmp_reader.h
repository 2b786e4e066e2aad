#pragma once

#include "base/byte_io.h"
#include "base/rows.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace doz2era {

// Reading BMP files of every kind that picture viewers open, in two steps: readBmpHeader reads
// and checks the headers (and the palette), so that the caller can choose the output layout and
// check its own limits; decodeBmpRows then hands the rows over one by one, top row first, in the
// layout the caller asked for. Nothing outside the file is ever read, no size wraps, and the
// memory stays bounded whatever the header claims (see decodeBmpRows).
//
// Read:
//   - headers: the 12-byte OS/2 BITMAPCOREHEADER (16-bit sides, 3-byte palette entries), the
//     16- and 64-byte OS/2 2.x headers, and the Windows headers of 40, 52, 56, 108 and 124 bytes;
//   - 1-, 2-, 4- and 8-bit palettes, of any length: an index beyond the palette takes entry 0;
//   - RLE8 and RLE4 (bottom-up only, as the format defines them): pixels that the codes skip
//     (delta, end of line, end of bitmap) take palette entry 0, runs past the row's end are cut;
//   - 16-bit pixels, 5-5-5 (BI_RGB) or bit fields; 24-bit pixels; 32-bit pixels, BI_RGB or bit
//     fields (BI_BITFIELDS, BI_ALPHABITFIELDS), masks of any width, with or without alpha;
//   - rows bottom-up (positive height) or top-down (negative height).
// Refused: embedded JPEG and PNG, OS/2 Huffman and RLE24, other compressions and depths, masks
// that are not one contiguous run of bits or that overlap, and files whose rows do not fit.
//
// Pixels: a 24-bit pixel, and a 32-bit pixel that is BI_RGB or has the standard masks (blue in the
// low byte, then green, red, and alpha or nothing in the high byte), come out as stored: in Bgra a
// 24-bit pixel gets alpha 255, a 32-bit pixel keeps its fourth byte as stored; in Bgr a 32-bit
// pixel drops it. Other masks: each channel scaled to 8 bits, round(v * 255 / (2^bits - 1)); a
// channel without a mask is 0, alpha without a mask 255. Palette entries give their blue, green
// and red, alpha 255.

enum class BmpStatus {
    Ok,
    NotBmp,      // no "BM" signature
    Unsupported, // a BMP of a kind this reader does not decode (JPEG inside, unknown compression)
    Corrupt,     // a BMP whose headers or pixel data contradict each other or the file size
    ReadFailed,  // a read of the input failed (the file shrank, a device error)
    Stopped,     // the row sink returned false
};

// Why a file was refused: the status and a short lower-case phrase, e.g. "embedded JPEG is not
// supported", "pixel area shorter than the rows need", "RLE codes cut short by the end of the
// file".
struct BmpProblem {
    BmpStatus status = BmpStatus::Ok;
    std::string text;
};

// How the pixels are stored.
enum class BmpPixels {
    Palette,  // 1, 2, 4 or 8 bits an index into `palette`, uncompressed
    Rle8,     // 8-bit indexes, run-length encoded
    Rle4,     // 4-bit indexes, run-length encoded
    Masks,    // 16- or 32-bit pixels, channels taken out by `masks`
    AsStored, // 24-bit, or 32-bit BI_RGB / standard masks: the stored bytes are the output bytes
};

// The picture as the headers describe it. Only width, height and hasAlpha are meant for the
// caller; the rest is what decodeBmpRows needs.
struct BmpPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The picture carries alpha (the caller then picks the 32-bit layout): every 32-bit BMP, and
    // a 16-bit one with an alpha mask.
    bool hasAlpha = false;

    BmpPixels pixels = BmpPixels::AsStored;
    std::uint32_t bitDepth = 0;    // bits per stored pixel: 1, 2, 4, 8, 16, 24 or 32
    bool topDown = false;          // the first stored row is the top row
    std::uint64_t pixelOffset = 0; // bfOffBits: where the rows (or the RLE codes) start
    std::uint64_t rowStride = 0;   // bytes of one stored row, fill bytes included (uncompressed)
    std::uint64_t fileSize = 0;    // the RLE codes may run up to the end of the file
    // Masks: red, green, blue, alpha; each 0 (channel absent) or one run of bits.
    std::array<std::uint32_t, 4> masks{};
    // Palette and RLE: all 256 entries as B, G, R, 255; those past the file's palette hold its
    // entry 0 (or black when it has none), so any index can be looked up.
    std::array<std::array<std::uint8_t, 4>, 256> palette{};
    std::uint32_t paletteEntries = 0; // entries the file's palette has, at most 2^bitDepth
    std::uint32_t infoHeaderSize = 0; // 12, 16, 40, 52, 56, 64, 108 or 124
};

// Reads and checks the headers and the palette of the file of `fileSize` bytes that `read` gives
// (nothing at or past fileSize is ever asked for). Checks, in this order: the signature, the info
// header's size and length, the compression and depth, the masks, the palette, the sides, and
// that the rows of an uncompressed picture fit between bfOffBits and the end of the file. Width
// and height are not limited here beyond what the file holds: the caller checks its own limits
// (kvd/layout.h's fitsLayout) before decoding. Returns the picture, or nothing with `problem` set.
std::optional<BmpPicture> readBmpHeader(const ReadAt& read, std::uint64_t fileSize,
                                        BmpProblem& problem);

// Largest width and height decodeBmpRows takes (those of the KVD layouts): its row buffers are
// sized for rows of at most this many pixels, and the RLE row table for this many rows.
inline constexpr std::uint32_t kMaxBmpDecodeSide = 65535;

// Decodes the rows of a picture from readBmpHeader, top row first, in `format`, and hands each to
// `sink` (width * bytesPerPixel(format) bytes, valid during the call; every row of a picture of
// width 0 is empty). Each read asks for at most max(windowBytes, 1) bytes, and none reaches
// outside the file. Returns Ok once all `height` rows are handed over; Stopped as soon as the sink
// returns false; ReadFailed when a read fails; Unsupported for sides above kMaxBmpDecodeSide;
// Corrupt when RLE codes end before the top row (found before any row is handed over). `problem`
// is set for every status but Ok.
//
// Memory, whatever the picture: the read buffer (the whole rows that fit windowBytes, or one row's
// pixel bytes when a row is longer), one output row (at most 65535 * 4 bytes), and for bit fields
// wider than 8 bits up to four lookup tables of at most 64 KiB. RLE pictures are decoded streaming,
// in two passes over the codes: the first records where each row's codes lie (24 bytes a row, at
// most 1.5 MiB), the second decodes the rows top row first from there, one row of indexes at a
// time. With kWindowBytes all of this stays below 3 MiB.
//
// Uncompressed 24-bit rows in Bgr and 32-bit BI_RGB / standard-mask rows in Bgra are handed to the
// sink straight from the read window, without a copy.
BmpStatus decodeBmpRows(const BmpPicture& picture, const ReadAt& read, PixelFormat format,
                        const RowSink& sink, std::size_t windowBytes, BmpProblem& problem);

} // namespace doz2era
