#include "kvd/kvd_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace doz2era {
namespace {

void putBytes(const std::uint8_t* bytes, std::size_t count, OutputBuffer& out) {
    while (count > out.capacity - out.used) {
        const std::size_t part = out.capacity - out.used;
        std::memcpy(out.bytes.get() + out.used, bytes, part);
        out.used = out.capacity;
        if (!out.flush()) {
            return;
        }
        bytes += part;
        count -= part;
    }
    std::memcpy(out.bytes.get() + out.used, bytes, count);
    out.used += count;
}

void putByte(std::uint8_t value, OutputBuffer& out) {
    if (out.used == out.capacity && !out.flush()) {
        return;
    }
    out.bytes[out.used++] = value;
}

// Writes pixels first .. first + count - 1 of a row of `width` pixels, whose bytes start at
// `pixels`: a run byte goes before every pixel that starts a run, so a row handed over in pieces
// gives the same runs as the whole row.
bool writeRunPixels(const std::uint8_t* pixels, std::uint32_t first, std::uint32_t count,
                    std::uint32_t width, const RunRule& rule, OutputBuffer& out) {
    const std::uint32_t end = first + count;
    for (std::uint32_t p = first; p < end && !out.failed;) {
        if (p % rule.maxRun == 0) {
            const std::uint32_t n = std::min(width - p, rule.maxRun);
            putByte(static_cast<std::uint8_t>(n + rule.bias), out);
        }
        // Up to the end of this run or of the piece, whichever comes first.
        const std::uint32_t runEnd = std::min((p / rule.maxRun + 1) * rule.maxRun, width);
        const std::uint32_t stop = std::min(runEnd, end);
        putBytes(pixels + std::size_t{p - first} * rule.bytesPerPixel,
                 std::size_t{stop - p} * rule.bytesPerPixel, out);
        p = stop;
    }
    return !out.failed;
}

void putU16le(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32le(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The header of the layout of `bitDepth`, drawn below; `header` holds kHeaderSize32 bytes.
std::size_t putHeader(std::uint32_t bitDepth, std::uint32_t width, std::uint32_t height,
                      std::uint8_t* header) {
    if (bitDepth == 24) {
        // 24-bit KVD header, little-endian:
        //   offset size content
        //   0      4    magic B9 AA B3 B3
        //   4      2    width
        //   6      2    height
        //   8      ...  the rows, top row first, as runs of at most 251 pixels (run byte n + 4)
        std::memcpy(header, kMagic24.data(), kMagic24.size());
        putU16le(&header[4], width);
        putU16le(&header[6], height);
        return kHeaderSize24;
    }
    // 32-bit KVD header, 48 bytes, little-endian, every byte not listed is zero:
    //   offset size content
    //   0      8    signature "ZOR00000"
    //   8      2    width
    //   10     2    height
    //   14     2    0x1120
    //   16     1    0x30
    //   20     4    body length: the bytes after the header
    //   24     1    0x30
    //   48     ...  the rows, top row first, as runs of at most 244 pixels (run byte n + 11)
    std::memset(header, 0, kHeaderSize32);
    std::memcpy(header, kSignature32.data(), kSignature32.size());
    putU16le(&header[8], width);
    putU16le(&header[10], height);
    putU16le(&header[14], 0x1120);
    header[16] = 0x30;
    putU32le(&header[20], bodyLength32(width, height));
    header[24] = 0x30;
    return kHeaderSize32;
}

const RunRule& ruleOf(std::uint32_t bitDepth) {
    return bitDepth == 24 ? kRuns24 : kRuns32;
}

// No larger than the whole layout: a sprite's buffer comes from the heap, not a fresh mapping.
std::size_t bufferFor(std::uint32_t bitDepth, std::uint32_t width, std::uint32_t height,
                      std::size_t bufferBytes) {
    const std::uint64_t layoutSize =
        bitDepth == 24 ? fileSize24(width, height) : fileSize32(width, height);
    return static_cast<std::size_t>(std::min<std::uint64_t>(bufferBytes, layoutSize));
}

} // namespace

OutputBuffer::OutputBuffer(WriteBytes sink, std::size_t size)
    : write(std::move(sink)), capacity(std::max<std::size_t>(size, 1)) {
    bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
}

bool OutputBuffer::flush() {
    if (!failed && used > 0) {
        failed = !write({bytes.get(), used});
        used = 0;
    }
    return !failed;
}

bool writeRuns(const std::uint8_t* row, std::uint32_t width, std::uint32_t bytesPerPixel,
               std::uint32_t maxRun, std::uint32_t bias, OutputBuffer& out) {
    return writeRunPixels(row, 0, width, width, RunRule{bytesPerPixel, maxRun, bias}, out);
}

KvdWriter::KvdWriter(std::uint32_t bitDepth, std::uint32_t width, std::uint32_t height,
                     WriteBytes write, std::size_t bufferBytes)
    : rule_(ruleOf(bitDepth)), width_(width), height_(height), bitDepth_(bitDepth),
      out_(std::move(write), bufferFor(bitDepth, width, height, bufferBytes)) {}

bool KvdWriter::startRows() {
    if (!headerSent_) {
        std::array<std::uint8_t, kHeaderSize32> header{};
        putBytes(header.data(), putHeader(bitDepth_, width_, height_, header.data()), out_);
        headerSent_ = true;
    }
    return !out_.failed;
}

bool KvdWriter::writeRow(const std::uint8_t* pixels) {
    if (rowsDone_ == height_ || rowPixelsDone_ != 0 || !startRows() ||
        !writeRunPixels(pixels, 0, width_, width_, rule_, out_)) {
        return false;
    }
    ++rowsDone_;
    return true;
}

bool KvdWriter::writeRowPiece(const std::uint8_t* pixels, std::uint32_t first,
                              std::uint32_t count) {
    // Compared before the sum: first + count may not fit 32 bits.
    if (rowsDone_ == height_ || first != rowPixelsDone_ || count > width_ - first || !startRows() ||
        !writeRunPixels(pixels, first, count, width_, rule_, out_)) {
        return false;
    }
    rowPixelsDone_ = first + count;
    if (rowPixelsDone_ == width_) {
        rowPixelsDone_ = 0;
        ++rowsDone_;
    }
    return true;
}

bool KvdWriter::finish() {
    // Rows of width 0 take no bytes: a caller need not hand them over.
    const bool allRows = (rowsDone_ == height_ && rowPixelsDone_ == 0) || width_ == 0;
    return startRows() && allRows && out_.flush();
}

} // namespace doz2era
