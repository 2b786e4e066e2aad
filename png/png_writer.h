#pragma once

#include "base/byte_io.h"
#include "base/rows.h"
#include "png/png_status.h"

#include <cstdint>

namespace doz2era {

// Writing rows into a PNG: 8-bit RGB from Bgr rows, 8-bit RGBA from Bgra rows, not interlaced.
//
// The rows are cut into strips of about kPngStripBytes of filtered data, each deflated on its own
// (the first with the zlib header, the others raw, every one but the last ending with a full flush
// on a byte boundary), and the pieces are joined into one zlib stream with the Adler-32 combined.
// The strips are the same whatever the number of threads, so the file is too.
// Memory: a few strips in flight per thread (two per thread, one with a single thread), each
// about twice kPngStripBytes.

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

// Filtered bytes per strip: large enough that the restart of each strip's dictionary costs
// little (well under 0.1 %), small enough that a few strips in flight take little memory.
inline constexpr std::uint64_t kPngStripBytes = std::uint64_t{1} << 20;

// Chosen from the measurements in bench/README.md: level 3 with Up costs a little size beside
// level 6 with Paeth and takes much less time.
inline constexpr int kDefaultPngLevel = 3;
inline constexpr PngFilter kDefaultPngFilter = PngFilter::Up;

struct PngWriteOptions {
    int level = kDefaultPngLevel; // zlib level, 0 (stored) to 9
    unsigned threads = 0;         // deflate threads; 0 for one per processor
    PngFilter filter = kDefaultPngFilter;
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
