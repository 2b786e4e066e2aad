#include "convert/bmp_to_kvd.h"

#include "kvd/kvd_writer.h"

#include <algorithm>
#include <memory>

namespace doz2era {
namespace {

// Reads the BMP rows bottom row of the file last and writes them top row first as runs. Where
// whole rows fit the window, one read brings as many as fit and they are written from the last
// one back; a row longer than the window is read and written in pieces from its first pixel on.
WriteStatus writeRows(const SourceImage& image, const ReadAt& read, std::size_t windowBytes,
                      KvdWriter& out) {
    const std::uint32_t bytesPerPixel = out.bytesPerPixel();
    // A row of width 0 writes nothing, and its offset may lie past the end of the file.
    if (image.width == 0 || image.height == 0) {
        return WriteStatus::Written;
    }
    // At least one pixel a read, so that every piece moves on.
    const std::size_t window = std::max<std::size_t>(windowBytes, bytesPerPixel);
    // A stride is below 2^20 (16-bit width times at most 4, plus fill), so it fits std::size_t.
    const auto stride = static_cast<std::size_t>(image.rowStride);

    if (stride <= window) {
        const std::size_t rowsPerWindow = std::min<std::size_t>(window / stride, image.height);
        // Not zero-filled, and no larger than the rows: a small sprite touches no more memory
        // than it needs (thousands of them are converted one process each).
        const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(rowsPerWindow * stride);
        for (std::uint32_t r = 0; r < image.height;) {
            const auto rows =
                static_cast<std::uint32_t>(std::min<std::size_t>(rowsPerWindow, image.height - r));
            // Output rows r .. r + rows - 1; the last of them lies first in the file.
            if (!read(sourceRow(image, r + rows - 1), {buffer.get(), rows * stride})) {
                return WriteStatus::ReadFailed;
            }
            for (std::uint32_t i = 0; i < rows; ++i) {
                if (!out.writeRow(buffer.get() + (rows - 1 - i) * stride)) {
                    return WriteStatus::WriteFailed;
                }
            }
            r += rows;
        }
        return WriteStatus::Written;
    }

    const auto piecePixels = static_cast<std::uint32_t>(window / bytesPerPixel);
    const auto buffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{piecePixels} * bytesPerPixel);
    for (std::uint32_t r = 0; r < image.height; ++r) {
        const std::uint64_t rowStart = sourceRow(image, r);
        for (std::uint32_t p = 0; p < image.width;) {
            const std::uint32_t n = std::min(piecePixels, image.width - p);
            const std::size_t bytes = std::size_t{n} * bytesPerPixel;
            if (!read(rowStart + std::uint64_t{p} * bytesPerPixel, {buffer.get(), bytes})) {
                return WriteStatus::ReadFailed;
            }
            if (!out.writeRowPiece(buffer.get(), p, n)) {
                return WriteStatus::WriteFailed;
            }
            p += n;
        }
    }
    return WriteStatus::Written;
}

WriteStatus writeLayout(std::uint32_t bitDepth, const SourceImage& image, const ReadAt& read,
                        const WriteBytes& write, std::size_t windowBytes) {
    KvdWriter out{bitDepth, image.width, image.height, write, windowBytes};
    const WriteStatus rows = writeRows(image, read, windowBytes, out);
    if (rows != WriteStatus::Written) {
        return rows;
    }
    return out.finish() ? WriteStatus::Written : WriteStatus::WriteFailed;
}

} // namespace

WriteStatus writeLayout24(const SourceImage& image, const ReadAt& read, const WriteBytes& write,
                          std::size_t windowBytes) {
    return writeLayout(24, image, read, write, windowBytes);
}

WriteStatus writeLayout32(const SourceImage& image, const ReadAt& read, const WriteBytes& write,
                          std::size_t windowBytes) {
    return writeLayout(32, image, read, write, windowBytes);
}

} // namespace doz2era
