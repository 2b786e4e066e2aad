#pragma once

#include "base/byte_io.h"
#include "kvd/layout.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace doz2era {

// Bytes waiting to go out through `write`: the writers put the header and the runs here and send
// them on whenever the buffer is full, so that the output leaves in large writes. Once a write
// has failed, nothing more is sent and `failed` stays set.
struct OutputBuffer {
    OutputBuffer(WriteBytes sink, std::size_t capacity);

    // Sends what is buffered; false if this or an earlier write failed.
    bool flush();

    WriteBytes write;
    std::unique_ptr<std::uint8_t[]> bytes; // not zero-filled: only what was put is sent
    std::size_t capacity = 0;
    std::size_t used = 0;
    bool failed = false;
};

// Writes one row of `width` pixels as runs of at most `maxRun` pixels, each run opened by the byte
// n + bias. A row of width 0 writes nothing. False once a write of `out` has failed.
bool writeRuns(const std::uint8_t* row, std::uint32_t width, std::uint32_t bytesPerPixel,
               std::uint32_t maxRun, std::uint32_t bias, OutputBuffer& out);

// Streams one KVD file of either layout: the header, then the rows top row first, each row cut
// into runs. Rows come whole (writeRow) or in pieces (writeRowPiece, for a caller whose window is
// shorter than a row); either way the bytes are the same. Output leaves through `write` in blocks
// of at most `bufferBytes`. Callers check fitsLayout(bitDepth, width, height) first.
class KvdWriter {
  public:
    // bitDepth 24 or 32 picks the layout. Nothing is written before the first row or finish().
    KvdWriter(std::uint32_t bitDepth, std::uint32_t width, std::uint32_t height, WriteBytes write,
              std::size_t bufferBytes = kWindowBytes);

    // The next row: width * bytesPerPixel bytes (B, G, R, and A in the 32-bit layout). False once
    // a write has failed, or when all rows have already been written.
    bool writeRow(const std::uint8_t* pixels);

    // Pixels first .. first + count - 1 of the current row; the row is complete when its last
    // pixel has been given. Pieces come in order and do not overlap. False as writeRow.
    bool writeRowPiece(const std::uint8_t* pixels, std::uint32_t first, std::uint32_t count);

    // Sends the header (when no row was written) and everything buffered. False if a write failed
    // or fewer than `height` rows were written.
    bool finish();

    std::uint32_t bytesPerPixel() const { return rule_.bytesPerPixel; }

  private:
    bool startRows();

    RunRule rule_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t bitDepth_;
    std::uint32_t rowsDone_ = 0;
    std::uint32_t rowPixelsDone_ = 0; // of the current row, for writeRowPiece
    bool headerSent_ = false;
    OutputBuffer out_;
};

} // namespace doz2era
