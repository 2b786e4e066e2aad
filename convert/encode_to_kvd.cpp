#include "convert/encode_to_kvd.h"

#include "bmp/source_image.h"
#include "convert/bmp_to_kvd.h"
#include "kvd/kvd_writer.h"
#include "kvd/layout.h"

#include <algorithm>
#include <array>
#include <memory>

namespace doz2era {
namespace {

constexpr std::array<std::uint8_t, 2> kBmpSignature{'B', 'M'};
constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

template <std::size_t N>
bool startsWith(std::span<const std::uint8_t> head, const std::array<std::uint8_t, N>& signature) {
    return head.size() >= N && std::equal(signature.begin(), signature.end(), head.begin());
}

EncodeResult refused(EncodeResult result, EncodeOutcome outcome, std::string problem) {
    result.outcome = outcome;
    result.problem = std::move(problem);
    return result;
}

std::string sizeText(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

std::uint32_t chosenDepth(LayoutChoice layout, bool hasAlpha) {
    switch (layout) {
    case LayoutChoice::Force24:
        return 24;
    case LayoutChoice::Force32:
        return 32;
    case LayoutChoice::Auto:
        break;
    }
    return hasAlpha ? 32 : 24;
}

// Rows of a depth other than the layout's: each row is read, turned into the layout's pixels and
// handed to the writer whole. 24 -> 32 adds A = 255, 32 -> 24 drops A.
WriteStatus writeConvertedRows(const SourceImage& image, const ReadAt& read,
                               std::size_t windowBytes, KvdWriter& out) {
    if (image.width == 0 || image.height == 0) {
        return WriteStatus::Written;
    }
    // A stride is below 2^20 (16-bit width times at most 4, plus fill), so it fits std::size_t.
    const auto stride = static_cast<std::size_t>(image.rowStride);
    const std::size_t rowsPerRead = std::clamp<std::size_t>(windowBytes / stride, 1, image.height);
    const auto rows = std::make_unique_for_overwrite<std::uint8_t[]>(rowsPerRead * stride);
    const std::uint32_t from = image.bytesPerPixel;
    const std::uint32_t to = out.bytesPerPixel();
    const auto row = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{image.width} * to);
    for (std::uint32_t r = 0; r < image.height;) {
        const auto count =
            static_cast<std::uint32_t>(std::min<std::size_t>(rowsPerRead, image.height - r));
        // Output rows r .. r + count - 1; the last of them lies first in the file.
        if (!read(sourceRow(image, r + count - 1), {rows.get(), count * stride})) {
            return WriteStatus::ReadFailed;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* source = rows.get() + (count - 1 - i) * stride;
            for (std::size_t p = 0; p < image.width; ++p) {
                std::uint8_t* pixel = row.get() + p * to;
                std::copy_n(source + p * from, 3, pixel);
                if (to == 4) {
                    pixel[3] = 0xFF;
                }
            }
            if (!out.writeRow(row.get())) {
                return WriteStatus::WriteFailed;
            }
        }
        r += count;
    }
    return WriteStatus::Written;
}

EncodeResult encodeBmp(const ReadAt& read, std::uint64_t fileSize, LayoutChoice layout,
                       const WriteBytes& write, const OnAccepted& onAccepted,
                       std::size_t windowBytes) {
    EncodeResult result;
    std::array<std::uint8_t, kHeaderFieldsSize> header{};
    const auto headerSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, header.size()));
    if (!read(0, {header.data(), headerSize})) {
        return refused(result, EncodeOutcome::ReadFailed, "");
    }
    SourceImage image{header.data(), headerSize, fileSize};
    switch (validateSource(image)) {
    case Outcome::NotBmp:
        return refused(result, EncodeOutcome::NotPicture, "not a BMP or PNG picture");
    case Outcome::UnsupportedDepth:
        return refused(result, EncodeOutcome::Unsupported,
                       "a BMP of " + std::to_string(header[28]) +
                           " bits per pixel; only 24- and 32-bit BMP files are read");
    case Outcome::Corrupt:
        return refused(result, EncodeOutcome::Corrupt,
                       "the pixel area is shorter than the rows need (or the BMP is compressed "
                       "or top-down)");
    case Outcome::Depth24:
    case Outcome::Depth32:
        break;
    }
    result.width = image.width;
    result.height = image.height;
    // Any 32-bit BMP counts as having alpha: its fourth byte is kept.
    const std::uint32_t depth = chosenDepth(layout, image.bitDepth == 32);
    if (!fitsLayout(depth, image.width, image.height)) {
        return refused(result, EncodeOutcome::TooLarge,
                       sizeText(image.width, image.height) +
                           " is too large for a KVD file (sides at most 65535, and at most "
                           "4 GiB of rows in the 32-bit layout)");
    }
    result.bitDepth = depth;
    result.kvdSize =
        depth == 24 ? fileSize24(image.width, image.height) : fileSize32(image.width, image.height);
    if (onAccepted && !onAccepted(result)) {
        return refused(result, EncodeOutcome::WriteFailed, "");
    }

    WriteStatus status = WriteStatus::Written;
    if (depth == image.bitDepth) {
        // The stored bytes unchanged, exactly as doz2era writes them.
        status = depth == 24 ? writeLayout24(image, read, write, windowBytes)
                             : writeLayout32(image, read, write, windowBytes);
    } else {
        KvdWriter out{depth, image.width, image.height, write, windowBytes};
        status = writeConvertedRows(image, read, windowBytes, out);
        if (status == WriteStatus::Written && !out.finish()) {
            status = WriteStatus::WriteFailed;
        }
    }
    switch (status) {
    case WriteStatus::ReadFailed:
        return refused(result, EncodeOutcome::ReadFailed, "");
    case WriteStatus::WriteFailed:
        return refused(result, EncodeOutcome::WriteFailed, "");
    case WriteStatus::Written:
        break;
    }
    return result;
}

} // namespace

PictureFormat sniffFormat(std::span<const std::uint8_t> head) {
    if (startsWith(head, kBmpSignature)) {
        return PictureFormat::Bmp;
    }
    if (startsWith(head, kPngSignature)) {
        return PictureFormat::Png;
    }
    return PictureFormat::Unknown;
}

EncodeResult encodeToKvd(const ReadAt& read, std::uint64_t fileSize, LayoutChoice layout,
                         const WriteBytes& write, const OnAccepted& onAccepted,
                         std::size_t windowBytes) {
    std::array<std::uint8_t, kPngSignature.size()> head{};
    const std::span<std::uint8_t> headBytes =
        std::span(head).first(static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, 8)));
    if (!read(0, headBytes)) {
        return refused({}, EncodeOutcome::ReadFailed, "");
    }
    switch (sniffFormat(headBytes)) {
    case PictureFormat::Bmp:
        return encodeBmp(read, fileSize, layout, write, onAccepted, windowBytes);
    case PictureFormat::Png:
        return refused({}, EncodeOutcome::Unsupported, "PNG pictures are not read yet");
    case PictureFormat::Unknown:
        break;
    }
    return refused({}, EncodeOutcome::NotPicture, "not a BMP or PNG picture");
}

} // namespace doz2era
