#pragma once

#include "base/byte_io.h"
#include "base/rows.h"
#include "png/png_status.h"

#include <cstdint>
#include <memory>

namespace doz2era {

// Reading any PNG into rows of B,G,R or B,G,R,A, top row first, over libspng (png_reader.cpp) or,
// on Windows, over the Windows Imaging Component (png_reader_wic.cpp), with the same pixels.
//
// Every colour type and bit depth, tRNS and Adam7 interlacing. The CRCs of the critical chunks and
// tRNS are checked; the other ancillary chunks (gAMA, iCCP, sRGB, cHRM, text, ...) are passed over
// unread, whatever their size or content: the stored samples go out without colour management.
// Samples of 16 bits become round(v * 255 / 65535); grey of 1, 2 and 4 bits is scaled to 0..255 (x
// 255, x 85, x 17); grey goes to B = G = R. A tRNS colour makes the pixels whose stored samples
// equal it, at full bit depth, transparent (A = 0) and the others opaque.
//
// Memory: a non-interlaced picture is decoded row by row, a few rows and the input window at a
// time, whatever its size. An interlaced picture is decoded whole first (its rows are finished
// only by the last pass), so it is held in memory at its stored depth, up to a named limit.
// On Windows every picture is decoded whole by WIC first, so there the limit and pictureBytes
// apply to every picture, counted as 4 bytes a pixel (8 at 16 bits); sinkOnOwnThread is unused.

// Largest width or height taken by default: the callers' pictures have 16-bit sides.
inline constexpr std::uint32_t kMaxPngSide = 65535;

// Most bytes an interlaced picture may take in memory at its stored depth (width x height x 4
// for 8-bit RGBA): 1 GiB, a 16384 x 16384 RGBA picture.
inline constexpr std::uint64_t kMaxInterlacedBytes = std::uint64_t{1} << 30;

struct PngLimits {
    std::uint32_t maxSide = kMaxPngSide;
    std::uint64_t maxInterlacedBytes = kMaxInterlacedBytes;
};

struct PngInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bitDepth = 0;      // bits per sample (per palette index): 1, 2, 4, 8 or 16
    std::uint8_t colourType = 0;    // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
    bool hasAlpha = false;          // an alpha channel or a tRNS chunk
    bool interlaced = false;        // Adam7
    std::uint64_t pictureBytes = 0; // memory an interlaced picture takes; 0 when not interlaced
};

struct PngDecodeOptions {
    // Converts the rows and calls the sink on a second thread, a window of stored rows at a time,
    // while the next rows are decoded: the decoding thread does inflate and unfiltering alone.
    // The sink is then never called by two threads at once, and all calls end before
    // decodePngRows returns. The problem reported is the same as on one thread.
    bool sinkOnOwnThread = false;
};

// Owns the libspng context and the input window; opaque.
struct PngReader;

struct PngReaderDeleter {
    void operator()(PngReader* reader) const noexcept;
};
using PngReaderPtr = std::unique_ptr<PngReader, PngReaderDeleter>;

// Opens the PNG of `fileSize` bytes that `read` reads, and reads its chunks up to the image data:
// the header, the palette and tRNS. The reader keeps a copy of `read`, and whatever `read` refers
// to must outlive it. Returns the reader with `info` set, or nullptr with `problem` set: NotPng,
// Corrupt (including a header whose picture needs more data than the file could hold),
// Unsupported, TooLarge (a side above limits.maxSide; an interlaced picture above
// limits.maxInterlacedBytes, `info` then set), ReadFailed or OutOfMemory.
PngReaderPtr openPng(const ReadAt& read, std::uint64_t fileSize, PngInfo& info, PngProblem& problem,
                     const PngLimits& limits = {});

// Decodes the picture, once per reader, and hands each row to `sink`, top row first, as
// `format` (Bgr drops alpha; Bgra of a picture without alpha has A = 255). The chunks after the
// image data are read up to IEND and checked as well. Returns Ok, or the status of the first
// problem with `problem` set; Stopped if the sink returned false. Rows handed to the sink before
// a problem stay handed.
PngStatus decodePngRows(PngReader& reader, PixelFormat format, const RowSink& sink,
                        PngProblem& problem, const PngDecodeOptions& options = {});

} // namespace doz2era
