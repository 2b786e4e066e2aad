#pragma once

#include "base/byte_io.h"
#include "base/rows.h"
#include "png/png_status.h"

#include <cstdint>

namespace doz2era {

// Writing rows into a PNG: 8-bit RGB from Bgr rows, 8-bit RGBA from Bgra rows, not interlaced.
//
// The rows are cut into strips of about kPngStripBytes of filtered data, each deflated on its own
// (the first with the zlib header, the others raw and primed with the last 32 KiB of filtered rows
// above them, every one but the last ending with a full flush on a byte boundary), and the pieces
// are joined into one zlib stream with the Adler-32 combined.
// The strips are the same whatever the number of threads, so the file is too.
// Memory: one strip in flight per thread and one being filled (one in all with a single thread),
// each about twice kPngStripBytes, and a deflate stream per thread.

// The row filter of every row. Adaptive picks, row by row, the filter whose output has the
// smallest sum of absolute values (as libpng does).
enum class PngFilter {
    None,
    Sub,
    Up,
    Average,
    Paeth,
    Adaptive,
};

// How deflate looks for matches. Default is zlib's search at the level. Rle looks only for
// repeats of the previous pixel's byte (a distance of one), which filtered rows are mostly made
// of: about as fast as level 1 and smaller than level 1, or than any level on noisy photographs.
// With Rle the level only tells stored (0) from compressed (1 to 9).
enum class PngStrategy {
    Default,
    Rle,
};

// Filtered bytes per strip: small enough that the strips in flight keep a decode on two threads
// within a few MiB (6.1 MiB in all), large enough that the end of each strip's deflate stream costs
// little: with the default settings +0.3 % on artwork (837,286 bytes against 834,592 with strips
// of 1 MiB) and +0.01 % on a photograph; at level 6 +7 % on artwork (529,308 against 495,370), the
// price of a new block and its code tables every 256 KiB on a picture that compresses 500 to 1.
inline constexpr std::uint64_t kPngStripBytes = std::uint64_t{1} << 18;

// Chosen from the measurements in bench/README.md (8192 x 8192 RGBA, one thread). Up with Rle:
// on a photograph the fastest and, adaptive filtering aside, the smallest of all that was tried
// (2.3 s and 168.7 MB, against 5.8 s and 184.8 MB at level 1 and 12.4 s and 180.9 MB at level
// 6, both with Up); on artwork about as fast as level 1 at 55 % of its size (0.57 s and 835 KB,
// against 0.52 s and 1.50 MB at level 1 and 1.16 s and 498 KB at level 6).
// With Rle the level only tells stored from compressed.
inline constexpr int kDefaultPngLevel = 1;
inline constexpr PngFilter kDefaultPngFilter = PngFilter::Up;
inline constexpr PngStrategy kDefaultPngStrategy = PngStrategy::Rle;

// A caller that takes a level from the user (a --compression option) sets strategy Default with it.
struct PngWriteOptions {
    int level = kDefaultPngLevel; // zlib level, 0 (stored) to 9
    unsigned threads = 0;         // deflate threads; 0 for one per processor
    PngFilter filter = kDefaultPngFilter;
    PngStrategy strategy = kDefaultPngStrategy;
};

// Writes a PNG of `width` x `height` pixels whose rows, top row first, `rows` fills in `format`
// (Bgr gives an 8-bit RGB PNG, Bgra an 8-bit RGBA PNG), and sends it to `write`. Returns Ok;
// Unsupported for a side of 0 (a PNG holds at least one pixel) or above 2^31 - 1, or a level
// outside 0 to 9; ReadFailed if `rows` failed; WriteFailed if a write failed; OutOfMemory. On a
// failure `problem` says which, and the bytes written before it stay written.
PngStatus writePng(std::uint32_t width, std::uint32_t height, PixelFormat format,
                   const RowSource& rows, const WriteBytes& write, const PngWriteOptions& options,
                   PngProblem& problem);

} // namespace doz2era
