/*
 * Converts a BMP or PNG file to a KVD layout, choosing the reader from the file's first bytes. For
 * BMP, the headers are read first, the bit depth is chosen from the layout choice and the
 * picture's alpha, the size is checked with fitsLayout, and onAccepted sees the result before any
 * byte is written. The decoded rows then go straight into one KvdWriter, which is finished last.
 * Each refusal keeps the width and height already known. PNG files go to encodePngToKvd.
 */
#include "convert/encode_to_kvd.h"

#include "bmp/bmp_reader.h"
#include "convert/png_conversions.h"
#include "kvd/kvd_writer.h"
#include "kvd/layout.h"

#include <algorithm>
#include <array>
#include <optional>

namespace doz2era {
namespace {

constexpr std::array<std::uint8_t, 2> kBmpSignature{'B', 'M'};
constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

template <std::size_t N>
bool startsWith(std::span<const std::uint8_t> head, const std::array<std::uint8_t, N>& signature) {
    // A head shorter than the signature never matches, so a 1-byte file sniffs as Unknown.
    return head.size() >= N && std::equal(signature.begin(), signature.end(), head.begin());
}

// Takes the result by value, so the width, height and sizes filled in before the refusal stay in
// what is returned.
EncodeResult refused(EncodeResult result, EncodeOutcome outcome, std::string problem) {
    result.outcome = outcome;
    result.problem = std::move(problem);
    return result;
}

EncodeOutcome outcomeOf(BmpStatus status) {
    switch (status) {
    case BmpStatus::NotBmp:
        return EncodeOutcome::NotPicture;
    case BmpStatus::Unsupported:
        return EncodeOutcome::Unsupported;
    case BmpStatus::Corrupt:
        return EncodeOutcome::Corrupt;
    case BmpStatus::ReadFailed:
        return EncodeOutcome::ReadFailed;
    case BmpStatus::Stopped:
        // The sink returns false only when the KVD writer fails, so a stopped decode is a failed
        // write.
        return EncodeOutcome::WriteFailed;
    case BmpStatus::Ok:
        break;
    }
    // Ok falls through to Done.
    return EncodeOutcome::Done;
}

// The BMP reader hands its rows, top row first and already in the layout's pixels, to the one
// KVD writer.
EncodeResult encodeBmp(const ReadAt& read, std::uint64_t fileSize, LayoutChoice layout,
                       const WriteBytes& write, const OnAccepted& onAccepted,
                       std::size_t windowBytes) {
    EncodeResult result;
    BmpProblem problem;
    const std::optional<BmpPicture> picture = readBmpHeader(read, fileSize, problem);
    if (!picture) {
        return refused(result, outcomeOf(problem.status), problem.text);
    }
    result.width = picture->width;
    result.height = picture->height;
    // With Auto, a 16-bit BMP with an alpha mask gets 32 bits and one without gets 24.
    const std::uint32_t depth = chosenBitDepth(layout, picture->hasAlpha);
    if (!fitsLayout(depth, picture->width, picture->height)) {
        return refused(result, EncodeOutcome::TooLarge,
                       tooLargeText(picture->width, picture->height));
    }
    result.bitDepth = depth;
    // The output size is set before onAccepted, so the caller can check it before anything is
    // written.
    result.kvdSize = depth == 24 ? fileSize24(picture->width, picture->height)
                                 : fileSize32(picture->width, picture->height);
    // A caller that declines stops the conversion here, before the writer exists, so nothing is
    // written.
    if (onAccepted && !onAccepted(result)) {
        return refused(result, EncodeOutcome::WriteFailed, "");
    }

    KvdWriter out{depth, picture->width, picture->height, write, windowBytes};
    const RowSink sink = [&out](std::span<const std::uint8_t> row) {
        return out.writeRow(row.data());
    };
    // The pixel format follows the depth, so each row the sink gets has exactly the bytes per
    // pixel the writer expects.
    const PixelFormat format = depth == 24 ? PixelFormat::Bgr : PixelFormat::Bgra;
    const BmpStatus status = decodeBmpRows(*picture, read, format, sink, windowBytes, problem);
    if (status != BmpStatus::Ok) {
        // A stopped decode has no reader phrase, because the failure lies in the writer.
        return refused(result, outcomeOf(status), status == BmpStatus::Stopped ? "" : problem.text);
    }
    if (!out.finish()) {
        return refused(result, EncodeOutcome::WriteFailed, "");
    }
    return result;
}

} // namespace

std::uint32_t chosenBitDepth(LayoutChoice layout, bool hasAlpha) {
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

std::string tooLargeText(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + " x " + std::to_string(height) +
           " is too large for a KVD file (sides at most 65535, and at most 4 GiB of rows in the "
           "32-bit layout)";
}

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
                         std::size_t windowBytes, unsigned threads) {
    std::array<std::uint8_t, kPngSignature.size()> head{};
    // Asks for min(fileSize, 8) bytes, so the read never reaches past the end: a 3-byte file reads
    // 3 bytes, and then neither signature can match.
    const std::span<std::uint8_t> headBytes =
        std::span(head).first(static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, 8)));
    if (!read(0, headBytes)) {
        return refused({}, EncodeOutcome::ReadFailed, "");
    }
    switch (sniffFormat(headBytes)) {
    case PictureFormat::Bmp:
        return encodeBmp(read, fileSize, layout, write, onAccepted, windowBytes);
    case PictureFormat::Png:
        return encodePngToKvd(read, fileSize, layout, write, onAccepted, threads);
    case PictureFormat::Unknown:
        break;
    }
    return refused({}, EncodeOutcome::NotPicture, "not a BMP or PNG picture");
}

} // namespace doz2era
