/*
 * Converts between PNG and KVD through the png/ reader and writer, passing rows one at a time
 * instead of holding whole pictures. encodePngToKvd opens the PNG, chooses the depth, checks that
 * the size fits the KVD fields and calls onAccepted, then feeds each decoded row to a KvdWriter
 * and finishes it. convertKvdToPng checks the KVD header, then gives writePng a row source that
 * reads blocks of whole KVD rows as needed and decodes each row just before it is deflated. The
 * source records a failed read or a refused row in flags, which are checked after writePng returns
 * and before its status.
 */
#include "convert/png_conversions.h"

#include "kvd/kvd_writer.h"
#include "kvd/layout.h"
#include "png/png_reader.h"
#include "png/png_writer.h"

#include <algorithm>
#include <array>
#include <vector>

namespace doz2era {
namespace {

EncodeResult refused(EncodeResult result, EncodeOutcome outcome, std::string problem) {
    result.outcome = outcome;
    result.problem = std::move(problem);
    return result;
}

// Running out of memory is reported as TooLarge, and a Stopped decode as WriteFailed, alongside a
// failed write; Ok maps to Done.
EncodeOutcome outcomeOf(PngStatus status) {
    switch (status) {
    case PngStatus::NotPng:
        return EncodeOutcome::NotPicture;
    case PngStatus::Unsupported:
        return EncodeOutcome::Unsupported;
    case PngStatus::Corrupt:
        return EncodeOutcome::Corrupt;
    case PngStatus::TooLarge:
    case PngStatus::OutOfMemory:
        return EncodeOutcome::TooLarge;
    case PngStatus::ReadFailed:
        return EncodeOutcome::ReadFailed;
    case PngStatus::WriteFailed:
    case PngStatus::Stopped:
        return EncodeOutcome::WriteFailed;
    case PngStatus::Ok:
        break;
    }
    return EncodeOutcome::Done;
}

// The caller has bounded `count` by a buffer size or a window.
std::size_t sizeOf(std::uint64_t count) {
    return static_cast<std::size_t>(count);
}

KvdToPngResult failed(KvdToPngResult result, KvdToPngOutcome outcome, std::uint64_t offset,
                      std::string text) {
    result.outcome = outcome;
    result.problem = {offset, std::move(text)};
    return result;
}

} // namespace

bool pngSupported() {
    return true;
}

EncodeResult encodePngToKvd(const ReadAt& read, std::uint64_t fileSize, LayoutChoice layout,
                            const WriteBytes& write, const OnAccepted& onAccepted,
                            unsigned threads) {
    EncodeResult result;
    PngInfo info;
    PngProblem problem;
    const PngReaderPtr reader = openPng(read, fileSize, info, problem);
    // Copied before the check, so a refused result still carries whatever openPng put in info.
    result.width = info.width;
    result.height = info.height;
    if (!reader) {
        return refused(result, outcomeOf(problem.status), problem.text);
    }
    const std::uint32_t depth = chosenBitDepth(layout, info.hasAlpha);
    // The fit is checked only once the depth is known, since fitsLayout depends on it.
    if (!fitsLayout(depth, info.width, info.height)) {
        return refused(result, EncodeOutcome::TooLarge, tooLargeText(info.width, info.height));
    }
    result.bitDepth = depth;
    result.kvdSize =
        depth == 24 ? fileSize24(info.width, info.height) : fileSize32(info.width, info.height);
    // Runs before the KvdWriter exists, so a refused PNG opens no output; a false return ends as
    // WriteFailed with an empty problem.
    if (onAccepted && !onAccepted(result)) {
        return refused(result, EncodeOutcome::WriteFailed, "");
    }

    KvdWriter out{depth, info.width, info.height, write};
    const RowSink sink = [&out](std::span<const std::uint8_t> row) {
        return out.writeRow(row.data());
    };
    // The rows are asked for in the pixel format of the chosen depth, so Force24 on a PNG with
    // alpha loses A here.
    const PixelFormat format = depth == 24 ? PixelFormat::Bgr : PixelFormat::Bgra;
    const PngStatus status =
        decodePngRows(*reader, format, sink, problem, {.sinkOnOwnThread = threads >= 2});
    if (status != PngStatus::Ok) {
        // Stopped becomes WriteFailed with an empty problem; every other failure keeps the
        // reader's text.
        return refused(result, outcomeOf(status), status == PngStatus::Stopped ? "" : problem.text);
    }
    // A failure of finish is reported as a write failure.
    if (!out.finish()) {
        return refused(result, EncodeOutcome::WriteFailed, "");
    }
    return result;
}

KvdToPngResult convertKvdToPng(const ReadAt& read, std::uint64_t fileSize, const WriteBytes& write,
                               const PngOutputOptions& options, std::size_t windowBytes) {
    std::array<std::uint8_t, kMaxKvdHeaderSize> head{};
    // At most kMaxKvdHeaderSize bytes, and fewer for a shorter file, so read never goes past
    // fileSize.
    const std::span<std::uint8_t> headBytes =
        std::span(head).first(sizeOf(std::min<std::uint64_t>(fileSize, head.size())));
    KvdToPngResult result;
    if (!read(0, headBytes)) {
        return failed(result, KvdToPngOutcome::ReadFailed, 0, "read failed");
    }
    const std::optional<KvdHeader> accepted = readKvdHeader(headBytes, fileSize, result.problem);
    if (!accepted) {
        result.outcome = KvdToPngOutcome::Refused;
        return result;
    }
    const KvdHeader& header = *accepted;
    result.header = header;
    // Refused before writePng is called, so nothing is written.
    if (header.width == 0 || header.height == 0) {
        return failed(result, KvdToPngOutcome::Unsupported, 0,
                      "a picture of no pixels has no PNG form (a BMP can hold it)");
    }

    // Whole rows per read: at least one, at most all.
    const std::uint64_t rowsPerRead =
        std::clamp<std::uint64_t>(windowBytes / header.rowLength, 1, header.height);
    // With windowBytes 1048576 and a rowLength of 3001, 349 rows are read at a time (1047349
    // bytes); a row longer than the window still gets a block of one.
    std::vector<std::uint8_t> encoded(sizeOf(rowsPerRead * header.rowLength));
    std::uint64_t nextRow = 0;
    std::uint64_t blockFirst = 0;
    std::uint64_t blockRows = 0;
    std::uint64_t blockOffset = 0;
    bool readFailed = false;
    bool rowRefused = false;
    // Called by writePng once for each row, top row first. It returns false past the last row, on
    // a failed read and on a refused row, and the flags tell these apart, since writePng sees only
    // the false.
    const RowSource rows = [&](std::span<std::uint8_t> row) {
        if (nextRow >= header.height) {
            return false;
        }
        // The block of zero rows at the start makes the first call read. Later blocks start at
        // nextRow, and the last block is shorter. blockOffset is kept so that a failed read is
        // reported where it started.
        if (nextRow == blockFirst + blockRows) {
            blockFirst = nextRow;
            blockRows = std::min(rowsPerRead, header.height - nextRow);
            blockOffset = header.headerSize + blockFirst * header.rowLength;
            if (!read(blockOffset,
                      std::span(encoded).first(sizeOf(blockRows * header.rowLength)))) {
                readFailed = true;
                return false;
            }
        }
        // blockOffset + at is the row's offset in the file, which is named in any problem.
        const std::size_t at = sizeOf((nextRow - blockFirst) * header.rowLength);
        if (!decodeKvdRow(header, std::span(encoded).subspan(at, sizeOf(header.rowLength)),
                          blockOffset + at, row, result.problem)) {
            rowRefused = true;
            return false;
        }
        ++nextRow;
        return true;
    };

    PngWriteOptions png;
    // A thread count of 0 is taken as 1.
    png.threads = std::max(options.threads, 1u);
    // Only a level other than the default switches to zlib's default strategy; the default keeps
    // the png/ settings.
    if (options.compression != kDefaultCompression) {
        png.level = options.compression;
        png.strategy = PngStrategy::Default;
    }
    const PixelFormat format = header.bitDepth == 24 ? PixelFormat::Bgr : PixelFormat::Bgra;
    PngProblem problem;
    const PngStatus status =
        writePng(header.width, header.height, format, rows, write, png, problem);
    // Checked before status, because writePng reports a false from the source only as its own
    // failure; the row's problem is already in result.problem.
    if (rowRefused) {
        result.outcome = KvdToPngOutcome::Refused;
        return result;
    }
    // blockOffset is still the start of the read that failed.
    if (readFailed) {
        return failed(result, KvdToPngOutcome::ReadFailed, blockOffset, "read failed");
    }
    switch (status) {
    case PngStatus::Ok:
        return result;
    case PngStatus::Unsupported:
        return failed(result, KvdToPngOutcome::Unsupported, 0, problem.text);
    default:
        break;
    }
    // Any other status is a write failure, with "write failed" when writePng gave no text.
    return failed(result, KvdToPngOutcome::WriteFailed, 0,
                  problem.text.empty() ? "write failed" : problem.text);
}

} // namespace doz2era
