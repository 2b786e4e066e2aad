// libFuzzer target: arbitrary bytes as a PNG file, through openPng and decodePngRows over memory.
// A refused file must come with a problem; an accepted one must give exactly `height` rows of the
// right length, and its rows must come back unchanged through writePng and the reader again.
// Any broken promise aborts, and libFuzzer keeps the input as a finding.

#include "conversions.h"
#include "fuzz_check.h"
#include "png/png_reader.h"
#include "png/png_writer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

using namespace doz2era;
using fuzz::check;

const char* const doz2era::fuzz::kTargetName = "png_fuzz";

namespace {

// Smaller than the program's limits so that one input stays fast: an accepted picture is
// converted pixel by pixel, and an input of 40000 bytes may inflate to 40 MB.
constexpr PngLimits kLimits{4096, std::uint64_t{16} << 20};
// Pictures round-tripped through the writer: at most this many pixels.
constexpr std::uint64_t kMaxRoundTripPixels = 1 << 18;

struct Decoded {
    PngStatus status = PngStatus::Ok;
    PngInfo info;
    std::vector<std::uint8_t> pixels;
};

Decoded decode(std::span<const std::uint8_t> png, PixelFormat format, bool sinkOnOwnThread) {
    Decoded out;
    PngProblem problem;
    // A read outside the file is a broken promise, not a failed read.
    const ReadAt read = [png](std::uint64_t offset, std::span<std::uint8_t> into) {
        check(offset <= png.size() && into.size() <= png.size() - offset, "read outside the file");
        if (!into.empty()) {
            std::memcpy(into.data(), png.data() + offset, into.size());
        }
        return true;
    };
    PngReaderPtr reader = openPng(read, png.size(), out.info, problem, kLimits);
    if (!reader) {
        check(problem.status != PngStatus::Ok && !problem.text.empty(),
              "refused without a problem");
        out.status = problem.status;
        return out;
    }
    check(out.info.width >= 1 && out.info.width <= kLimits.maxSide && out.info.height >= 1 &&
              out.info.height <= kLimits.maxSide,
          "accepted sides outside the limits");
    const std::size_t rowBytes = std::size_t{out.info.width} * bytesPerPixel(format);
    const bool keep = std::uint64_t{out.info.width} * out.info.height <= kMaxRoundTripPixels;
    std::uint32_t rows = 0;
    out.status = decodePngRows(*reader, format,
                               [&](std::span<const std::uint8_t> row) {
                                   check(row.size() == rowBytes, "row of the wrong length");
                                   check(rows < out.info.height, "more rows than the height");
                                   ++rows;
                                   if (keep) {
                                       out.pixels.insert(out.pixels.end(), row.begin(), row.end());
                                   }
                                   return true;
                               },
                               problem, {.sinkOnOwnThread = sinkOnOwnThread});
    check(out.status == problem.status, "status and problem disagree");
    check(out.status == PngStatus::Ok ? rows == out.info.height : !problem.text.empty(),
          out.status == PngStatus::Ok ? "accepted with rows missing" : "refused without a text");
    check(out.status != PngStatus::ReadFailed && out.status != PngStatus::Stopped,
          "read failure or stop over memory");
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> png(data, size);
    const PixelFormat format = size % 2 == 0 ? PixelFormat::Bgra : PixelFormat::Bgr;
    const Decoded decoded = decode(png, format, size % 3 == 0);
    if (decoded.status != PngStatus::Ok || decoded.pixels.empty()) {
        return 0;
    }
    const PngInfo& info = decoded.info;
    const std::size_t rowBytes = std::size_t{info.width} * bytesPerPixel(format);
    std::uint32_t next = 0;
    std::vector<std::uint8_t> written;
    PngProblem problem;
    const PngStatus status = writePng(
        info.width, info.height, format,
        [&](std::span<std::uint8_t> row) {
            check(row.size() == rowBytes && next < info.height, "writer asks for a wrong row");
            std::memcpy(row.data(), decoded.pixels.data() + std::size_t{next++} * rowBytes,
                        rowBytes);
            return true;
        },
        test::appenderTo(written),
        {.level = static_cast<int>(size % 10), .threads = static_cast<unsigned>(1 + size % 2)},
        problem);
    check(status == PngStatus::Ok, "the writer refuses decoded rows");
    const Decoded again = decode(written, format, false);
    check(again.status == PngStatus::Ok, "the reader refuses the writer's PNG");
    check(again.pixels == decoded.pixels, "the rows change through the writer");
    return 0;
}
