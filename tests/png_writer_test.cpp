/*
 * Tests that writePng turns rows of B,G,R(,A) pixels into a PNG that decodes back exactly, and
 * that it refuses bad input and reports failures. randomPixels builds the input, and sourceOf
 * hands it over one row at a time. writeInMemory collects the output, and the result is checked by
 * this program's reader and, off Windows, by libspng alone. zlib's uncompress also checks the
 * joined IDAT stream. Output written with more threads must match the single-thread bytes exactly.
 */
#include "conversions.h"
#include "png/png_reader.h"
#include "png/png_writer.h"
#include "png_builder.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <spng.h>
#endif

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace doz2era {
namespace {

using test::PngBytes;

PngBytes randomPixels(std::uint32_t width, std::uint32_t height, PixelFormat format,
                      std::mt19937& rng) {
    // The size is taken as std::size_t before multiplying, so width times height cannot wrap in 32
    // bits.
    PngBytes pixels(std::size_t{width} * height * bytesPerPixel(format));
    // Runs of equal bytes among the noise, so that every level finds something to match.
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Bytes 0 to 6, 21 to 27, 42 to 48 and so on take i / 64, so byte 0 through 6 are all 0.
        // Bytes 7 to 20 and the like are random.
        pixels[i] =
            (i / 7) % 3 == 0 ? static_cast<std::uint8_t>(i / 64) : static_cast<std::uint8_t>(rng());
    }
    return pixels;
}

// A RowSource over `pixels` (kept alive by the caller) that fails at row `failAt`.
RowSource sourceOf(const PngBytes& pixels, std::size_t rowBytes, std::uint32_t failAt = ~0u) {
    return
        [&pixels, rowBytes, failAt, next = std::uint32_t{0}](std::span<std::uint8_t> row) mutable {
            if (row.size() != rowBytes || next == failAt) {
                return false;
            }
            std::memcpy(row.data(), pixels.data() + std::size_t{next++} * rowBytes, rowBytes);
            return true;
        };
}

struct Written {
    PngStatus status = PngStatus::Ok;
    PngProblem problem;
    PngBytes png;
};

Written writeInMemory(std::uint32_t width, std::uint32_t height, PixelFormat format,
                      const PngBytes& pixels, const PngWriteOptions& options) {
    Written out;
    const std::size_t rowBytes = std::size_t{width} * bytesPerPixel(format);
    out.status = writePng(width, height, format, sourceOf(pixels, rowBytes),
                          test::appenderTo(out.png), options, out.problem);
    // writePng is expected to report the same status in its return value and in `problem`.
    EXPECT_EQ(out.status, out.problem.status);
    return out;
}

// The rows of `png` as this program's reader gives them, joined; empty if it refuses the file.
PngBytes readBack(const PngBytes& png, PixelFormat format) {
    PngInfo info;
    PngProblem problem;
    // A file the reader refuses returns an empty result, and the test fails with the reader's
    // text.
    PngReaderPtr reader = openPng(test::readerOf(png), png.size(), info, problem);
    PngBytes pixels;
    if (!reader) {
        ADD_FAILURE() << problem.text;
        return pixels;
    }
    const PngStatus status = decodePngRows(
        *reader, format,
        [&](std::span<const std::uint8_t> row) {
            pixels.insert(pixels.end(), row.begin(), row.end());
            return true;
        },
        problem);
    EXPECT_EQ(status, PngStatus::Ok) << problem.text;
    return pixels;
}

#ifndef _WIN32
// libspng gives R,G,B(,A). Swapping bytes 0 and 2 of each pixel turns this program's B,G,R(,A)
// pixels into that order, stepping 3 or 4 bytes at a time.
PngBytes swapRedAndBlue(PngBytes pixels, PixelFormat format) {
    for (std::size_t i = 0; i < pixels.size(); i += bytesPerPixel(format)) {
        std::swap(pixels[i], pixels[i + 2]);
    }
    return pixels;
}

// The pixels of `png` as libspng alone decodes them, in R,G,B(,A) order.
PngBytes readWithLibspng(const PngBytes& png, PixelFormat format) {
    // The deleter frees the context on every return path below.
    struct Free {
        void operator()(spng_ctx* c) const { spng_ctx_free(c); }
    };
    std::unique_ptr<spng_ctx, Free> ctx(spng_ctx_new(0));
    spng_set_png_buffer(ctx.get(), png.data(), png.size());
    const int fmt = format == PixelFormat::Bgra ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
    std::size_t size = 0;
    // On either failure the result is empty, so the comparison in expectLibspngReads fails against
    // non-empty pixels.
    if (spng_decoded_image_size(ctx.get(), fmt, &size) != 0) {
        return {};
    }
    PngBytes pixels(size);
    if (spng_decode_image(ctx.get(), pixels.data(), size, fmt, 0) != 0) {
        return {};
    }
    return pixels;
}

// A second decoder, libspng alone, gives the same pixels.
void expectLibspngReads(const PngBytes& png, PixelFormat format, const PngBytes& pixels) {
    EXPECT_EQ(readWithLibspng(png, format), swapRedAndBlue(pixels, format));
}
#else
// Windows has no libspng: readBack is the second decoder there, as the reader is WIC's.
void expectLibspngReads(const PngBytes&, PixelFormat, const PngBytes&) {}
#endif

// Each case is written with 1, 2 and 3 threads. Only the single-thread file goes through the
// decoders and zlib. The others must equal it byte for byte.
TEST(PngWriter, RoundTripsExactlyWithAnyThreadCount) {
    struct Case {
        const char* name;
        std::uint32_t width;
        std::uint32_t height;
        PixelFormat format;
        int level;
        PngFilter filter;
        PngStrategy strategy;
    };
    constexpr PngStrategy kRle = PngStrategy::Rle;
    constexpr PngStrategy kSearch = PngStrategy::Default;
    const Case cases[] = {
        {"1 x 1 RGB", 1, 1, PixelFormat::Bgr, kDefaultPngLevel, kDefaultPngFilter, kRle},
        {"1 x 1 RGBA", 1, 1, PixelFormat::Bgra, kDefaultPngLevel, kDefaultPngFilter, kRle},
        {"odd width", 7, 5, PixelFormat::Bgr, 6, PngFilter::Paeth, kSearch},
        {"width 1", 1, 3000, PixelFormat::Bgra, 1, PngFilter::Sub, kSearch},
        // 19-byte filtered rows, 13797 to a strip: five strips, each primed with the 1725 rows
        // above it that fill deflate's window.
        {"narrow, two strips", 6, 65535, PixelFormat::Bgr, 1, PngFilter::Paeth, kSearch},
        {"one row", 3001, 1, PixelFormat::Bgr, 9, PngFilter::Adaptive, kSearch},
        // 80001-byte filtered rows, 3 to a strip: 67 strips, the last one short.
        {"many strips", 20000, 200, PixelFormat::Bgra, kDefaultPngLevel, kDefaultPngFilter, kRle},
        {"many strips, searched", 20000, 200, PixelFormat::Bgra, 4, PngFilter::Up, kSearch},
        {"widest rows, 1 to a strip", 65535, 9, PixelFormat::Bgra, 1, PngFilter::Up, kSearch},
        {"stored", 300, 50, PixelFormat::Bgr, 0, PngFilter::None, kSearch},
        {"average filter", 301, 40, PixelFormat::Bgra, 6, PngFilter::Average, kRle},
    };
    // A fixed seed makes the pixels, and so any failure, the same on every run.
    std::mt19937 rng(21);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PngBytes pixels = randomPixels(c.width, c.height, c.format, rng);
        PngBytes first;
        for (const unsigned threads : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const Written w = writeInMemory(
                c.width, c.height, c.format, pixels,
                {.level = c.level, .threads = threads, .filter = c.filter, .strategy = c.strategy});
            ASSERT_EQ(w.status, PngStatus::Ok) << w.problem.text;
            if (threads == 1) {
                first = w.png;
                EXPECT_EQ(readBack(w.png, c.format), pixels);
                expectLibspngReads(w.png, c.format, pixels);
                // zlib's own inflate, Adler-32 included, takes the joined strips as one stream.
                const PngBytes stream = test::idatStream(w.png);
                // Each filtered row carries one filter-type byte before its pixels. For the 7 x 5
                // Bgr case that gives (21 + 1) * 5 = 110 bytes.
                const auto size = static_cast<uLongf>(
                    (std::size_t{c.width} * bytesPerPixel(c.format) + 1) * c.height);
                // One spare byte lets a stream that inflates to more than `size` show up in the
                // check of `room` or of the return code.
                PngBytes inflated(size + 1);
                uLongf room = static_cast<uLongf>(inflated.size());
                EXPECT_EQ(uncompress(inflated.data(), &room, stream.data(),
                                     static_cast<uLong>(stream.size())),
                          Z_OK);
                EXPECT_EQ(room, size);
            } else {
                // The strips do not depend on the threads: neither do the bytes.
                EXPECT_EQ(w.png, first);
            }
        }
    }
}

// Each case runs with 1 and 2 threads. The status must match in both the return value and
// `problem`, and so must the exact text.
TEST(PngWriter, RefusedPicturesAndFailures) {
    // 301-byte filtered rows: several strips, so that failures also meet strips in flight.
    constexpr std::uint32_t kHeight = 3000;
    // 100 Bgr pixels make 300-byte rows, 301 bytes once the filter byte is added. The strip count
    // is the ceiling of 3000 divided by this.
    const std::size_t stripRows = kPngStripBytes / 301;
    const std::size_t strips = (kHeight + stripRows - 1) / stripRows;
    ASSERT_GE(strips, 3u);
    const std::size_t writesBeforeIend = 4 + 3 * strips; // signature, IHDR, the IDAT chunks
    std::mt19937 rng(22);
    // The pixels are 100 wide at 3 bytes each, matching the 300-byte rows that sourceOf is given
    // below.
    const PngBytes pixels = randomPixels(100, kHeight, PixelFormat::Bgr, rng);
    struct Case {
        const char* name;
        std::uint32_t width;
        std::uint32_t height;
        int level;
        std::uint32_t failAt; // row the source fails at
        // Number of sink calls that succeed. The call at this index returns false, so 0 fails the
        // very first write.
        std::size_t writesBeforeFailure;
        PngStatus expected;
        const char* text;
    };
    const Case cases[] = {
        {"no rows", 100, 0, 3, ~0u, 1000, PngStatus::Unsupported,
         "a PNG can not hold a picture of 100 x 0 pixels"},
        {"no columns", 0, kHeight, 3, ~0u, 1000, PngStatus::Unsupported,
         "a PNG can not hold a picture of 0 x 3000 pixels"},
        {"level 10", 100, kHeight, 10, ~0u, 1000, PngStatus::Unsupported,
         "compression level 10 outside 0 to 9"},
        {"source fails in the first strip", 100, kHeight, 3, 5, 1000, PngStatus::ReadFailed,
         "row 5 could not be read"},
        {"source fails in the last strip", 100, kHeight, 3, kHeight - 1, 1000,
         PngStatus::ReadFailed, "row 2999 could not be read"},
        {"signature not written", 100, kHeight, 3, ~0u, 0, PngStatus::WriteFailed, "write error"},
        {"IDAT not written", 100, kHeight, 3, ~0u, 4, PngStatus::WriteFailed, "write error"},
        {"a later IDAT not written", 100, kHeight, 3, ~0u, 8, PngStatus::WriteFailed,
         "write error"},
        {"IEND not written", 100, kHeight, 3, ~0u, writesBeforeIend, PngStatus::WriteFailed,
         "write error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The failure must be reported the same way whether strips are compressed on one thread or
        // two.
        for (const unsigned threads : {1u, 2u}) {
            std::size_t writes = 0;
            PngProblem problem;
            // The sink counts its calls and keeps no bytes. Only the number of writes decides
            // where writing fails.
            const PngStatus status = writePng(
                c.width, c.height, PixelFormat::Bgr, sourceOf(pixels, 300, c.failAt),
                [&](std::span<const std::uint8_t>) { return writes++ < c.writesBeforeFailure; },
                {.level = c.level, .threads = threads}, problem);
            EXPECT_EQ(status, c.expected);
            EXPECT_EQ(problem.status, c.expected);
            EXPECT_EQ(problem.text, c.text);
        }
    }
}

} // namespace
} // namespace doz2era
