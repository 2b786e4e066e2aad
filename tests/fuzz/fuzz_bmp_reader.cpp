// libFuzzer target: arbitrary bytes as a whole file through readBmpHeader and decodeBmpRows, with
// a window and an output format chosen by the input's length (one byte, pieces of a row, a few
// rows, the programs' own). Checked: nothing outside the file is read; every refusal has a status
// and a text; an accepted picture gives exactly `height` rows of width * bytesPerPixel bytes, the
// same rows whatever the window; only RLE codes are refused after the header, and before any row;
// and a 24- or 32-bit picture whose pixels are stored as they are gives, in its own format, exactly
// the stored bytes that doz2era copies. Any broken promise aborts, and libFuzzer keeps the input.
//
// Work per input: an uncompressed picture's rows lie in the file, so its output is a few times the
// input's length at most; an RLE picture may claim 65535 x 65535 pixels from a few bytes, so the
// sink stops the decoding once it has seen kOutputBudget bytes or kRowBudget rows (a picture of
// width 0 may have 65535 empty rows), and the check is then Stopped.

#include "bmp/bmp_reader.h"
#include "fuzz_check.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

using namespace doz2era;
using fuzz::check;
using fuzz::fail;

const char* const doz2era::fuzz::kTargetName = "bmp_reader_fuzz";

namespace {

constexpr std::size_t kOutputBudget = std::size_t{256} << 10;
constexpr std::uint64_t kRowBudget = 2048;

struct Run {
    BmpStatus status = BmpStatus::Ok;
    BmpProblem problem;
    std::vector<std::uint8_t> bytes; // the rows, one after the other
    std::uint64_t rows = 0;
    bool stoppedBySink = false;
};

Run decode(const BmpPicture& picture, const ReadAt& read, PixelFormat format, std::size_t window) {
    Run run;
    const std::size_t rowBytes = std::size_t{picture.width} * bytesPerPixel(format);
    const RowSink sink = [&](std::span<const std::uint8_t> row) {
        check(row.size() == rowBytes, "row length differs from width * bytesPerPixel");
        check(run.rows < picture.height, "more rows than the height");
        ++run.rows;
        run.bytes.insert(run.bytes.end(), row.begin(), row.end());
        if (run.bytes.size() >= kOutputBudget || run.rows >= kRowBudget) {
            run.stoppedBySink = true;
            return false;
        }
        return true;
    };
    run.status = decodeBmpRows(picture, read, format, sink, window, run.problem);
    return run;
}

std::uint32_t u32At(const std::uint8_t* data, std::size_t offset) {
    return static_cast<std::uint32_t>(data[offset]) |
           static_cast<std::uint32_t>(data[offset + 1]) << 8 |
           static_cast<std::uint32_t>(data[offset + 2]) << 16 |
           static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ReadAt read = [data, size](std::uint64_t offset, std::span<std::uint8_t> into) {
        check(offset <= size && into.size() <= size - offset, "read outside the file");
        if (!into.empty()) {
            std::memcpy(into.data(), data + offset, into.size());
        }
        return true;
    };
    BmpProblem problem;
    const std::optional<BmpPicture> picture = readBmpHeader(read, size, problem);
    if (!picture) {
        check(problem.status != BmpStatus::Ok && problem.status != BmpStatus::Stopped &&
                  problem.status != BmpStatus::ReadFailed,
              "refused header with a wrong status");
        check(!problem.text.empty(), "refused header without a text");
        return 0;
    }
    check(problem.status == BmpStatus::Ok, "accepted header with a problem");

    constexpr std::array<std::size_t, 5> kWindows = {1, 7, 13, 200, kWindowBytes};
    const std::size_t window = kWindows[size % kWindows.size()];
    const PixelFormat format =
        (size / kWindows.size()) % 2 == 0 ? PixelFormat::Bgr : PixelFormat::Bgra;
    const Run run = decode(*picture, read, format, window);
    const bool rle = picture->pixels == BmpPixels::Rle8 || picture->pixels == BmpPixels::Rle4;
    switch (run.status) {
    case BmpStatus::Ok:
        check(run.rows == picture->height, "Ok with fewer rows than the height");
        check(run.problem.status == BmpStatus::Ok, "Ok with a problem");
        break;
    case BmpStatus::Stopped:
        check(run.stoppedBySink, "Stopped without the sink saying so");
        break;
    case BmpStatus::Unsupported:
        check(picture->width > kMaxBmpDecodeSide || picture->height > kMaxBmpDecodeSide,
              "decoding refused a picture within the sides it takes");
        check(run.rows == 0, "rows handed over before a refusal");
        break;
    case BmpStatus::Corrupt:
        check(rle, "decoding found an uncompressed picture corrupt");
        check(run.rows == 0, "rows handed over before RLE codes were found cut short");
        break;
    default:
        fail("decoding failed over memory");
    }
    if (run.status != BmpStatus::Ok && run.status != BmpStatus::Stopped) {
        check(run.problem.status == run.status && !run.problem.text.empty(),
              "a failed decoding without its problem");
        return 0;
    }

    // The same rows with the programs' window (or, when that was the window, one byte).
    const Run again = decode(*picture, read, format, window == kWindowBytes ? 1 : kWindowBytes);
    check(again.status == run.status && again.bytes == run.bytes, "the window changes the rows");

    // doz2era's rows: a 24- or 32-bit picture whose pixels are as stored, in its own format, is
    // the stored bytes of each row (bottom-up files from the last stored row back).
    const bool own = (picture->bitDepth == 24 && format == PixelFormat::Bgr) ||
                     (picture->bitDepth == 32 && format == PixelFormat::Bgra);
    // Rows of width 0 have no bytes to compare (and memcmp takes no null pointer).
    if (picture->pixels == BmpPixels::AsStored && own && run.status == BmpStatus::Ok &&
        picture->width != 0) {
        const std::uint64_t offset = u32At(data, 10);
        const std::uint64_t stride =
            (std::uint64_t{picture->width} * picture->bitDepth + 31) / 32 * 4;
        const std::size_t rowBytes = std::size_t{picture->width} * picture->bitDepth / 8;
        for (std::uint64_t r = 0; r < picture->height; ++r) {
            const std::uint64_t stored = picture->topDown ? r : picture->height - 1 - r;
            check(std::memcmp(run.bytes.data() + r * rowBytes, data + offset + stored * stride,
                              rowBytes) == 0,
                  "a row differs from the stored bytes");
        }
    }
    return 0;
}
