#include "convert/kvd_to_bmp.h"

#include "bmp/bmp_format.h"
#include "bmp/bmp_writer.h"

#include <algorithm>
#include <array>
#include <vector>

namespace doz2era {
namespace {

// The caller has bounded `count` by a buffer size or a window.
std::size_t sizeOf(std::uint64_t count) {
    return static_cast<std::size_t>(count);
}

// Whole rows of `rowBytes` per block of at most `windowBytes`: at least one, at most all.
std::uint64_t rowsPerBlock(std::size_t windowBytes, std::uint64_t rowBytes, std::uint64_t rows) {
    return std::clamp<std::uint64_t>(windowBytes / rowBytes, 1, rows);
}

KvdToBmpResult failed(KvdToBmpResult result, KvdToBmpOutcome outcome, std::uint64_t offset,
                      const char* text) {
    result.outcome = outcome;
    result.problem = {offset, text};
    return result;
}

} // namespace

KvdToBmpResult convertKvdToBmp(const ReadAt& read, std::uint64_t fileSize, const WriteBytes& write,
                               std::size_t windowBytes, const FirstRowsChecked& firstRowsChecked) {
    std::array<std::uint8_t, kMaxKvdHeaderSize> head{};
    const std::span<std::uint8_t> headBytes =
        std::span(head).first(sizeOf(std::min<std::uint64_t>(fileSize, head.size())));
    KvdToBmpResult result;
    if (!read(0, headBytes)) {
        return failed(result, KvdToBmpOutcome::ReadFailed, 0, "read failed");
    }
    const std::optional<KvdHeader> accepted = readKvdHeader(headBytes, fileSize, result.problem);
    if (!accepted) {
        result.outcome = KvdToBmpOutcome::Refused;
        return result;
    }
    const KvdHeader& header = *accepted;
    result.header = header;

    const auto bmpHead = bmpHeaders(header.bitDepth, header.width, header.height);
    if (!write(bmpHead)) {
        return failed(result, KvdToBmpOutcome::WriteFailed, 0, "write failed");
    }
    // Width 0 or height 0: the rows take no bytes in either file.
    if (header.rowLength == 0 || header.height == 0) {
        return result;
    }

    const std::uint64_t stride = bmpRowStride(header.bitDepth, header.width);
    const std::size_t pixelBytes = std::size_t{header.width} * header.rule.bytesPerPixel;
    const std::uint64_t rowsPerRead = rowsPerBlock(windowBytes, header.rowLength, header.height);
    const std::uint64_t rowsPerWrite = rowsPerBlock(windowBytes, stride, header.height);
    // Each block is at most max(windowBytes, one row), so its size fits a size_t.
    std::vector<std::uint8_t> encoded(sizeOf(rowsPerRead * header.rowLength));
    // Zero-filled once: only pixel bytes are copied in, so the fill bytes at the end of each
    // 24-bit row stay zero.
    std::vector<std::uint8_t> rows(sizeOf(rowsPerWrite * stride));
    std::uint64_t written = bmpHead.size();
    std::uint64_t pending = 0; // rows in `rows` not yet written

    const auto flush = [&]() {
        if (pending == 0) {
            return true;
        }
        const std::span<const std::uint8_t> block = std::span(rows).first(sizeOf(pending * stride));
        if (!write(block)) {
            return false;
        }
        written += block.size();
        pending = 0;
        return true;
    };

    // BMP rows go bottom row first, so the KVD rows are read from the last one backwards: rows
    // [0, end) are still to be read.
    for (std::uint64_t end = header.height; end > 0;) {
        const std::uint64_t first = end - std::min(rowsPerRead, end);
        const std::uint64_t blockOffset = header.headerSize + first * header.rowLength;
        const std::span<std::uint8_t> block =
            std::span(encoded).first(sizeOf((end - first) * header.rowLength));
        if (!read(blockOffset, block)) {
            return failed(result, KvdToBmpOutcome::ReadFailed, blockOffset, "read failed");
        }
        for (std::uint64_t r = end; r-- > first;) {
            const std::size_t at = sizeOf((r - first) * header.rowLength);
            const std::span<std::uint8_t> bmpRow =
                std::span(rows).subspan(sizeOf(pending * stride), pixelBytes);
            if (!decodeKvdRow(header, block.subspan(at, sizeOf(header.rowLength)), blockOffset + at,
                              bmpRow, result.problem)) {
                result.outcome = KvdToBmpOutcome::Refused;
                return result;
            }
            if (++pending == rowsPerWrite && !flush()) {
                return failed(result, KvdToBmpOutcome::WriteFailed, written, "write failed");
            }
        }
        if (end == header.height && firstRowsChecked) {
            // Both sides are 16-bit: the size stays far below 2^64.
            firstRowsChecked(bmpHead.size() + stride * header.height);
        }
        end = first;
    }
    if (!flush()) {
        return failed(result, KvdToBmpOutcome::WriteFailed, written, "write failed");
    }
    return result;
}

} // namespace doz2era
