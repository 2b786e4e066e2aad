/*
 * Tests the BMP reader's two steps, readBmpHeader and then decodeBmpRows, on files built in memory
 * with the builder and on BMP Suite files read from disk. The local decode helper runs both steps
 * in that order over one ReadAt and copies every row the sink receives. It also records the
 * largest single read made while decoding, so a test can check picture, status, problem text, rows
 * and window bound at once. Expected rows come from rules worked out apart from the reader:
 * palette lookups with fallback to entry 0, the bit-field scaling in channel, and index rows for
 * RLE. Every random file comes from a seeded mt19937, so each run builds the same bytes.
 */
#include "bmp/bmp_reader.h"
#include "bmp_builder.h"
#include "bmpsuite_files.h"
#include "conversions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace doz2era {
namespace {

using test::Bytes;
using Rows = std::vector<Bytes>;
using Pixel = std::array<std::uint8_t, 4>; // B, G, R, A

// biCompression values as the BMP format numbers them: BI_RLE8, BI_RLE4, BI_BITFIELDS and
// BI_ALPHABITFIELDS. The tests write them raw into headers through BmpLayout or layoutFile.
constexpr std::uint32_t kRle8 = 1;
constexpr std::uint32_t kRle4 = 2;
constexpr std::uint32_t kBitfields = 3;
constexpr std::uint32_t kAlphaBitfields = 6;

// The windows every kind is decoded with: one byte, pieces of a pixel or of a row, a few rows,
// and the programs' own.
constexpr std::array<std::size_t, 5> kWindows = {1, 7, 13, 64, kWindowBytes};

// Only used for trace text, so any format other than Bgr is named Bgra.
const char* nameOf(PixelFormat format) {
    return format == PixelFormat::Bgr ? "Bgr" : "Bgra";
}

// What the reader makes of a file in memory.
struct Decoded {
    // Empty when readBmpHeader refused the file. In that case rows stays empty and status copies
    // the header's problem status.
    std::optional<BmpPicture> picture;
    // The same object is passed to readBmpHeader and then to decodeBmpRows.
    BmpProblem problem; // the header's, or the decoding's
    // Stays Ok until a step reports otherwise: after a refused header it holds problem.status,
    // otherwise decodeBmpRows' return value.
    BmpStatus status = BmpStatus::Ok;
    // Copies of the rows in the order the sink received them; tests compare them with
    // top-row-first expectations.
    Rows rows;
    // Stays 0 when the decoding makes no read at all, as with a width of 0.
    std::size_t largestRead = 0; // of the decoding, the header's reads aside
};

// Runs the header step, then the row decoding with `window` only if a picture came back. An empty
// `reader` (the default) falls back to test::readerOf over `file`, while ReportsFailedReads passes
// one that fails from a chosen offset. The header step reads through `inner` directly, so its
// reads never count toward largestRead.
Decoded decode(const Bytes& file, PixelFormat format, std::size_t window = kWindowBytes,
               const ReadAt& reader = {}) {
    Decoded d;
    // An empty ReadAt converts to false, which selects a reader over the whole file.
    const ReadAt inner = reader ? reader : test::readerOf(file);
    d.picture = readBmpHeader(inner, file.size(), d.problem);
    // A refused header ends here, so a refusal never reaches decodeBmpRows and never calls the
    // sink.
    if (!d.picture) {
        d.status = d.problem.status;
        return d;
    }
    // Wraps the reader to keep the size of the largest buffer the decoder asks to fill. The lambda
    // captures d by reference, and d lives until decode returns, after decodeBmpRows is done.
    const ReadAt read = [&](std::uint64_t offset, std::span<std::uint8_t> into) {
        d.largestRead = std::max(d.largestRead, into.size());
        return inner(offset, into);
    };
    // The sink copies each row because it only borrows the span. Returning true lets decoding go
    // on; StopsAsSoonAsTheSinkSaysSo returns false instead to end it.
    d.status = decodeBmpRows(
        *d.picture, read, format,
        [&](std::span<const std::uint8_t> row) {
            d.rows.emplace_back(row.begin(), row.end());
            return true;
        },
        window, d.problem);
    // After a failure during decoding, the rows handed over before it stay in d.rows.
    return d;
}

// Bgra rows as Bgr: the fourth byte of every pixel dropped.
Rows withoutAlpha(const Rows& bgra) {
    Rows rows;
    for (const Bytes& row : bgra) {
        Bytes bgr;
        // Byte 3 of each 4-byte pixel is the alpha of the B, G, R, A order, so a row of 4n bytes
        // becomes 3n. For example, {1,2,3,255,4,5,6,255} becomes {1,2,3,4,5,6}.
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i % 4 != 3) {
                bgr.push_back(row[i]);
            }
        }
        rows.push_back(bgr);
    }
    return rows;
}

// Flattens B, G, R, A pixels into one byte row per line, keeping the line order. Every caller
// passes the top row first, so the result compares byte for byte with the decoder's Bgra output.
Rows bgraRows(const std::vector<std::vector<Pixel>>& pixels) {
    Rows rows;
    for (const auto& line : pixels) {
        Bytes row;
        for (const Pixel& p : line) {
            row.insert(row.end(), p.begin(), p.end());
        }
        rows.push_back(row);
    }
    return rows;
}

// The rule for bit fields, worked out apart from the reader: round(v * 255 / (2^bits - 1)); a
// colour without a mask is 0, alpha without a mask 255.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask, std::uint8_t absent) {
    // A zero mask returns `absent` without looking at the pixel; masked passes 0 for the colours
    // and 255 for alpha.
    if (mask == 0) {
        return absent;
    }
    // Finds the lowest set bit. The loop ends because mask is non-zero here.
    int shift = 0;
    while ((mask >> shift & 1) == 0) {
        ++shift;
    }
    // max is the channel's full value after the shift. For mask 0x7E0 the shift is 5 and max is
    // 63, so a value of 32 maps to lround(32 * 255 / 63) = lround(129.52) = 130.
    const double max = static_cast<double>(mask >> shift);
    const double v = static_cast<double>((pixel & mask) >> shift);
    // v never exceeds max, so the rounded result stays within 0 to 255.
    return static_cast<std::uint8_t>(std::lround(v * 255.0 / max));
}

// masks: red, green, blue, alpha.
Pixel masked(std::uint32_t pixel, const std::array<std::uint32_t, 4>& masks) {
    // The output order is B, G, R, A, so the blue mask (index 2) goes first and the red mask
    // (index 0) third.
    return {channel(pixel, masks[2], 0), channel(pixel, masks[1], 0), channel(pixel, masks[0], 0),
            channel(pixel, masks[3], 255)};
}

// A test picture: the file, and the rows the rules give (Bgra, top row first).
struct Kind {
    std::string name;
    Bytes file;
    // Expected rows, top row first, at 4 bytes a pixel. The Bgr expectation is derived from these
    // by withoutAlpha.
    Rows bgra;
    // The value BmpPicture::hasAlpha should report for this file.
    bool hasAlpha = false;
};

// A height by width grid of pixel values. limit 0 stands for the full 32-bit range of 32-bit
// pixels, where 1u << 32 could not be formed. Otherwise each value is rng() % limit.
std::vector<std::vector<std::uint32_t>> randomValues(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t limit, std::mt19937& rng) {
    std::vector<std::vector<std::uint32_t>> values(height, std::vector<std::uint32_t>(width));
    for (auto& row : values) {
        for (auto& v : row) {
            v = limit == 0 ? static_cast<std::uint32_t>(rng())
                           : static_cast<std::uint32_t>(rng()) % limit;
        }
    }
    return values;
}

// Each entry holds three random bytes in the B, G, R order BmpLayout::palette takes.
std::vector<std::array<std::uint8_t, 3>> randomPalette(std::size_t entries, std::mt19937& rng) {
    std::vector<std::array<std::uint8_t, 3>> palette(entries);
    for (auto& e : palette) {
        e = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
             static_cast<std::uint8_t>(rng())};
    }
    return palette;
}

struct PaletteShape {
    std::string name;
    std::uint16_t depth;
    std::size_t entries; // written into the file
    // biClrUsed as written into the header. 0 leaves it unset, so the written palette counts up to
    // 2^depth entries.
    std::uint32_t colorsUsed = 0;
    // Header size given to buildBmp: 12 gives 3-byte OS/2 palette entries, any other value 4-byte
    // entries.
    std::uint32_t infoSize = 40;
};

// Random indexes over the whole depth, so a short palette sees indexes beyond its end.
Kind paletteKind(const PaletteShape& shape, std::uint32_t width, std::uint32_t height, bool topDown,
                 std::mt19937& rng) {
    const auto palette = randomPalette(shape.entries, rng);
    // The entries the reader takes: at most 2^depth, and at most biClrUsed when it is set.
    std::size_t used = std::min<std::size_t>(shape.entries, std::size_t{1} << shape.depth);
    // Worked through the shapes: "1-bit, biClrUsed 5 over 5 entries" gives min(5, 2) = 2, then
    // min(2, 5) = 2. "4-bit, biClrUsed 3 over 16 written" gives min(16, 16) = 16, then 3. "8-bit,
    // biClrUsed 300 over 300 entries" gives min(300, 256) = 256.
    if (shape.colorsUsed != 0) {
        used = std::min<std::size_t>(used, shape.colorsUsed);
    }
    // Values run from 0 to 2^depth - 1 whatever the palette length, so shapes with few entries get
    // indexes at or past `used`.
    const auto values = randomValues(width, height, 1u << shape.depth, rng);
    std::vector<std::vector<Pixel>> pixels;
    for (const auto& row : values) {
        std::vector<Pixel> line;
        for (const std::uint32_t v : row) {
            // An index at or past `used` takes entry 0; for example, index 1 in the one-entry
            // 1-bit shape.
            const std::size_t i = v < used ? v : 0;
            // With no palette entries at all, every pixel is opaque black. Alpha is 255 throughout
            // because palette kinds expect no alpha.
            line.push_back(used == 0 ? Pixel{0, 0, 0, 255}
                                     : Pixel{palette[i][0], palette[i][1], palette[i][2], 255});
        }
        pixels.push_back(line);
    }
    test::BmpLayout layout;
    layout.infoSize = shape.infoSize;
    layout.width = static_cast<std::int32_t>(width);
    // A negative height marks top-down storage, and packRows is told to store the rows in that
    // same order.
    layout.height =
        topDown ? -static_cast<std::int32_t>(height) : static_cast<std::int32_t>(height);
    layout.bitCount = shape.depth;
    layout.colorsUsed = shape.colorsUsed;
    layout.palette = palette;
    layout.pixels = test::packRows(values, shape.depth, topDown);
    // hasAlpha is false for every palette kind.
    return {shape.name, test::buildBmp(layout), bgraRows(pixels), false};
}

struct MaskShape {
    std::string name;
    std::uint16_t depth;
    // biCompression of the file: 0 for BI_RGB, kBitfields or kAlphaBitfields.
    std::uint32_t compression;
    std::array<std::uint32_t, 4> masks; // red, green, blue, alpha: as the reader should take them
    // Header size as buildBmp takes it; the shapes below use 12, 40, 52, 56, 64, 108 and 124.
    std::uint32_t infoSize = 40;
    bool writeMasks = true; // false: BI_RGB, no masks in the file
};

// Random pixels of 16, 24 or 32 bits. `asStored`: the output is the stored bytes (24-bit, 32-bit
// BI_RGB or standard masks), with alpha 255 for 24-bit pixels.
Kind directKind(const MaskShape& shape, bool asStored, std::uint32_t width, std::uint32_t height,
                bool topDown, std::mt19937& rng) {
    // 32-bit pixels take the full range (limit 0 in randomValues). 16- and 24-bit pixels stay
    // below 2^depth.
    const std::uint32_t limit = shape.depth == 32 ? 0 : 1u << shape.depth;
    const auto values = randomValues(width, height, limit, rng);
    std::vector<std::vector<Pixel>> pixels;
    for (const auto& row : values) {
        std::vector<Pixel> line;
        for (const std::uint32_t v : row) {
            // Stored-byte expectation: the little-endian bytes of v give B, G, R, and for 32-bit
            // the fourth byte gives alpha. For example, v = 0x11223344 gives {0x44, 0x33, 0x22,
            // 0x11}.
            if (asStored) {
                line.push_back(
                    {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                     static_cast<std::uint8_t>(v >> 16),
                     shape.depth == 24 ? std::uint8_t{255} : static_cast<std::uint8_t>(v >> 24)});
            } else {
                // Otherwise each channel comes from the masks by channel's scaling rule.
                line.push_back(masked(v, shape.masks));
            }
        }
        pixels.push_back(line);
    }
    test::BmpLayout layout;
    layout.infoSize = shape.infoSize;
    layout.width = static_cast<std::int32_t>(width);
    layout.height =
        topDown ? -static_cast<std::int32_t>(height) : static_cast<std::int32_t>(height);
    layout.bitCount = shape.depth;
    layout.compression = shape.compression;
    if (shape.writeMasks) {
        // Four masks when BI_ALPHABITFIELDS asks for alpha or a header of 56 bytes and up has room
        // for it; otherwise three. buildBmp puts them after a 40-byte header or inside a larger
        // one, cut to the room it has. A 52-byte header holds (52 - 40) / 4 = 3 masks.
        const std::size_t count =
            shape.compression == kAlphaBitfields || shape.infoSize >= 56 ? 4 : 3;
        layout.masks.assign(shape.masks.begin(),
                            shape.masks.begin() + static_cast<std::ptrdiff_t>(count));
    }
    layout.pixels = test::packRows(values, shape.depth, topDown);
    // Every 32-bit shape expects alpha, including BI_RGB and zero-alpha-mask ones. A 16-bit shape
    // expects it only with an alpha mask, and a 24-bit shape never does, since its masks are all
    // zero.
    const bool alpha = shape.depth == 32 || shape.masks[3] != 0;
    return {shape.name, test::buildBmp(layout), bgraRows(pixels), alpha};
}

// Each entry gives the name, depth and palette entries written, then optional biClrUsed and header
// size. The names state what paletteKind's rule makes of them, such as entry 0 taking the place of
// index 1.
const std::vector<PaletteShape> kPaletteShapes = {
    {"1-bit, full palette", 1, 2},
    {"1-bit, one entry: index 1 takes entry 0", 1, 1},
    {"1-bit, biClrUsed 5 over 5 entries: 2 read", 1, 5, 5},
    {"2-bit, 3 entries", 2, 3},
    {"4-bit, full palette", 4, 16},
    {"4-bit, 7 entries", 4, 7},
    {"4-bit, biClrUsed 3 over 16 written", 4, 16, 3},
    {"8-bit, full palette", 8, 256},
    {"8-bit, 100 entries", 8, 100},
    {"8-bit, biClrUsed 300 over 300 entries", 8, 300, 300},
    {"8-bit, no palette: black", 8, 0},
    {"8-bit, 108-byte header", 8, 256, 0, 108},
    {"8-bit, 124-byte header", 8, 20, 0, 124},
    {"OS/2 12-byte header, 1-bit", 1, 2, 0, 12},
    {"OS/2 12-byte header, 4-bit, 9 entries", 4, 9, 0, 12},
    {"OS/2 12-byte header, 8-bit", 8, 256, 0, 12},
    {"OS/2 16-byte header, 8-bit, 40 entries", 8, 40, 0, 16},
    {"OS/2 64-byte header, 4-bit", 4, 16, 0, 64},
};

struct DirectShape {
    MaskShape shape;
    // true: the expected rows are the stored bytes (see directKind). false: they are computed from
    // the masks.
    bool asStored;
    // When false, allKinds builds only the bottom-up variant of the shape.
    bool topDownAllowed = true; // the 12-byte header stores unsigned sides
};

// The plain "24-bit" shape keeps writeMasks, so three zero masks follow its 40-byte header and
// bfOffBits points past them. The other BI_RGB shapes with larger headers write no masks. The
// exception is "32-bit BI_RGB, 124-byte header with other masks", which still expects the stored
// bytes, so masks under BI_RGB must change nothing.
const std::vector<DirectShape> kDirectShapes = {
    {{"24-bit", 24, 0, {}}, true},
    {{"24-bit, 52-byte header", 24, 0, {}, 52, false}, true},
    {{"24-bit, 108-byte header", 24, 0, {}, 108, false}, true},
    {{"24-bit, 124-byte header", 24, 0, {}, 124, false}, true},
    {{"24-bit, OS/2 12-byte header", 24, 0, {}, 12, false}, true, false},
    {{"24-bit, OS/2 64-byte header", 24, 0, {}, 64, false}, true},
    {{"32-bit BI_RGB", 32, 0, {}, 40, false}, true},
    {{"32-bit BI_RGB, 124-byte header with other masks", 32, 0, {0xFF, 0xFF00, 0xFF0000, 0}, 124},
     true},
    {{"32-bit standard masks", 32, kBitfields, {0xFF0000, 0xFF00, 0xFF, 0}}, true},
    {{"32-bit standard masks with alpha, 56-byte header",
      32,
      kBitfields,
      {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
      56},
     true},
    {{"32-bit standard masks, BI_ALPHABITFIELDS",
      32,
      kAlphaBitfields,
      {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
     true},
    {{"32-bit standard masks with alpha, 108-byte header",
      32,
      kBitfields,
      {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
      108},
     true},
    {{"32-bit standard masks, 52-byte header", 32, kBitfields, {0xFF0000, 0xFF00, 0xFF, 0}, 52},
     true},
    {{"32-bit XBGR", 32, kBitfields, {0xFF000000, 0xFF0000, 0xFF00, 0}}, false},
    {{"32-bit RGBA in another order, 124-byte header",
      32,
      kBitfields,
      {0xFF000000, 0xFF00, 0xFF, 0xFF0000},
      124},
     false},
    {{"32-bit 10-10-10-2", 32, kBitfields, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}, 124}, false},
    {{"32-bit 11-11-10, no alpha", 32, kBitfields, {0xFFE00000, 0x1FFC00, 0x3FF, 0}}, false},
    {{"32-bit 7-18-7: a channel wider than 16 bits",
      32,
      kBitfields,
      {0xFE000000, 0x1FFFF80, 0x7F, 0}},
     false},
    {{"32-bit one 32-bit blue channel", 32, kBitfields, {0, 0, 0xFFFFFFFF, 0}}, false},
    {{"32-bit 6-17-5-4, BI_ALPHABITFIELDS",
      32,
      kAlphaBitfields,
      {0x0FC00000, 0x3FFFE0, 0x1F, 0xF0000000}},
     false},
    {{"16-bit BI_RGB 5-5-5", 16, 0, {0x7C00, 0x3E0, 0x1F, 0}, 40, false}, false},
    {{"16-bit 5-6-5", 16, kBitfields, {0xF800, 0x7E0, 0x1F, 0}}, false},
    {{"16-bit 4-4-4-4, 56-byte header", 16, kBitfields, {0xF00, 0xF0, 0xF, 0xF000}, 56}, false},
    {{"16-bit 1-5-5-5 alpha, BI_ALPHABITFIELDS",
      16,
      kAlphaBitfields,
      {0x7C00, 0x3E0, 0x1F, 0x8000}},
     false},
    {{"16-bit 8-8-0: no blue", 16, kBitfields, {0xFF00, 0xFF, 0, 0}}, false},
    {{"16-bit 5-5-5 masks in a 108-byte header", 16, kBitfields, {0x7C00, 0x3E0, 0x1F, 0}, 108},
     false},
};

// Every kind, at widths that leave each fill length and each place in a byte, both ways up.
std::vector<Kind> allKinds(std::mt19937& rng) {
    std::vector<Kind> kinds;
    // Widths chosen so that 24-bit rows of 3, 6, 9, 15 and 24 bytes need 1, 2, 3, 1 and 0 fill
    // bytes. Widths 9 and 17 carry 1-, 2- and 4-bit rows past byte boundaries at odd places. Every
    // kind is 3 rows high.
    for (const std::uint32_t width : {1u, 2u, 3u, 5u, 8u, 9u, 17u}) {
        // Top-down kinds reuse the same shapes with a negative height.
        for (const bool topDown : {false, true}) {
            // Appended piece by piece: g++ 12 for MinGW warns falsely (-Wrestrict) on
            // " " + std::to_string(...).
            std::string where = " ";
            where += std::to_string(width);
            where += topDown ? "x3 top-down" : "x3 bottom-up";
            for (const PaletteShape& shape : kPaletteShapes) {
                // Palette shapes with a 12-byte header are built bottom-up only, as
                // DirectShape::topDownAllowed does for the direct ones.
                if (topDown && shape.infoSize == 12) {
                    continue;
                }
                // Every kind draws from the same rng in a fixed order, so the seed fixes every
                // file's bytes.
                kinds.push_back(paletteKind(shape, width, 3, topDown, rng));
                kinds.back().name += where;
            }
            for (const DirectShape& d : kDirectShapes) {
                if (topDown && !d.topDownAllowed) {
                    continue;
                }
                kinds.push_back(directKind(d.shape, d.asStored, width, 3, topDown, rng));
                kinds.back().name += where;
            }
        }
    }
    return kinds;
}

TEST(BmpReader, EveryKindGivesTheRowsOfTheRulesInBothFormatsAndAnyWindow) {
    // With a fixed seed, a failure repeats with the same files.
    std::mt19937 rng(2031);
    for (const Kind& kind : allKinds(rng)) {
        for (const PixelFormat format : {PixelFormat::Bgr, PixelFormat::Bgra}) {
            // The Bgr expectation drops each alpha byte, so Bgr output of pictures with alpha
            // carries colour only.
            const Rows expected = format == PixelFormat::Bgra ? kind.bgra : withoutAlpha(kind.bgra);
            for (const std::size_t window : kWindows) {
                SCOPED_TRACE(kind.name + ", " + nameOf(format) + ", window " +
                             std::to_string(window));
                const Decoded d = decode(kind.file, format, window);
                ASSERT_TRUE(d.picture.has_value()) << d.problem.text;
                EXPECT_EQ(d.picture->hasAlpha, kind.hasAlpha);
                // The expected width follows from the expected row length at 4 bytes a pixel.
                EXPECT_EQ(d.picture->width, kind.bgra[0].size() / 4);
                EXPECT_EQ(d.picture->height, kind.bgra.size());
                ASSERT_EQ(d.status, BmpStatus::Ok) << d.problem.text;
                EXPECT_EQ(d.problem.status, BmpStatus::Ok);
                EXPECT_EQ(d.rows, expected);
                // No single read of the decoding may exceed the window, down to a window of one
                // byte; the header's reads are not counted.
                EXPECT_LE(d.largestRead, window);
            }
        }
    }
}

// The rows doz2era copies: every 24- and 32-bit BI_RGB bottom-up picture, around the edges of the
// fill bytes and of the KVD runs, rows equal to the stored bytes in the file's own format.
TEST(BmpReader, PlainRowsAreTheStoredBytesAsDoz2eraCopiesThem) {
    std::mt19937 rng(7);
    for (const int depth : {24, 32}) {
        // Widths 1 to 5 cover each 24-bit fill length through strideOf's 3 * width + width % 4: 1,
        // 2, 3, 0 and 1 fill bytes. The larger widths sit on both sides of the run edges named
        // above.
        for (const std::uint32_t width : {1u, 2u, 3u, 4u, 5u, 244u, 245u, 251u, 252u, 503u}) {
            SCOPED_TRACE(std::to_string(width) + "x3 depth " + std::to_string(depth));
            const Bytes bmp = test::randomBmp(width, 3, depth, rng);
            // Bgr for 24-bit and Bgra for 32-bit is the file's own format, in which the rows must
            // equal the stored bytes without their 0xEE fill.
            const PixelFormat own = depth == 24 ? PixelFormat::Bgr : PixelFormat::Bgra;
            for (const std::size_t window : kWindows) {
                const Decoded d = decode(bmp, own, window);
                ASSERT_EQ(d.status, BmpStatus::Ok) << d.problem.text;
                // topDownRows takes only each row's pixel bytes from the file, so a copied fill
                // byte would change a row's length and fail the comparison.
                EXPECT_EQ(d.rows, test::topDownRows(bmp, width, 3, depth));
            }
        }
    }
}

// In the file's own format the rows are handed over straight from the read window: each row the
// sink sees lies inside the bytes of the last read.
TEST(BmpReader, PlainRowsInTheFilesFormatAreHandedOverFromTheReadWindow) {
    std::mt19937 rng(8);
    for (const int depth : {24, 32}) {
        for (const bool topDown : {false, true}) {
            // 40 rows of 5 pixels take 640 or 800 bytes, far more than one 100-byte window holds,
            // so the decoder reads several times.
            Bytes bmp = test::randomBmp(5, 40, depth, rng);
            if (topDown) {
                // Writing -40 into biHeight at offset 22 turns the same bytes into a top-down
                // picture without moving them.
                bmp = test::withLe(bmp, 22, static_cast<std::uint32_t>(-40), 4);
            }
            const ReadAt inner = test::readerOf(bmp);
            BmpProblem problem;
            const std::optional<BmpPicture> picture = readBmpHeader(inner, bmp.size(), problem);
            ASSERT_TRUE(picture.has_value());
            // The span of the buffer most recently handed to the reader; each row must lie inside
            // it.
            std::span<const std::uint8_t> last;
            const ReadAt read = [&](std::uint64_t offset, std::span<std::uint8_t> into) {
                last = into;
                return inner(offset, into);
            };
            int rows = 0;
            const RowSink sink = [&](std::span<const std::uint8_t> row) {
                ++rows;
                // These two bounds show the row points into the last read buffer rather than into
                // a separate copy.
                EXPECT_GE(row.data(), last.data());
                EXPECT_LE(row.data() + row.size(), last.data() + last.size());
                return true;
            };
            const PixelFormat own = depth == 24 ? PixelFormat::Bgr : PixelFormat::Bgra;
            // Window 100 holds several 16- or 20-byte rows, so rows are handed over from the
            // middle of a window and not only from its start.
            EXPECT_EQ(decodeBmpRows(*picture, read, own, sink, 100, problem), BmpStatus::Ok);
            EXPECT_EQ(rows, 40);
        }
    }
}

// RLE ------------------------------------------------------------------------------------------

// An RLE file of the given codes over a palette whose entry i is {i, 2i, 3i}, so that every row
// can be written as the indexes it should hold.
Bytes rleFile(std::uint32_t width, std::uint32_t height, bool rle4, const Bytes& codes,
              std::size_t entries = 16) {
    // Builds a bottom-up file with a 40-byte header, whose pixel area holds the codes right after
    // the palette. Entry i is B = i, G = 2i, R = 3i, so index 5 shows as {5, 10, 15}. With 256
    // entries the bytes wrap modulo 256, and indexRows uses the same casts.
    test::BmpLayout layout;
    layout.width = static_cast<std::int32_t>(width);
    layout.height = static_cast<std::int32_t>(height);
    layout.bitCount = rle4 ? 4 : 8;
    layout.compression = rle4 ? kRle4 : kRle8;
    for (std::size_t i = 0; i < entries; ++i) {
        layout.palette.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(2 * i),
                                  static_cast<std::uint8_t>(3 * i)});
    }
    layout.pixels = codes;
    return test::buildBmp(layout);
}

// The Bgra rows of palette indexes (top row first) over rleFile's palette of `entries` entries.
Rows indexRows(const std::vector<Bytes>& indexes, std::size_t entries = 16) {
    Rows rows;
    for (const Bytes& line : indexes) {
        Bytes row;
        for (const std::uint8_t i : line) {
            // Indexes at or past `entries` take entry 0, matching the expectation for indexes past
            // the palette.
            const std::uint8_t e = i < entries ? i : 0;
            // Alpha is 255 because RLE pictures are expected to report no alpha.
            row.insert(row.end(), {e, static_cast<std::uint8_t>(2 * e),
                                   static_cast<std::uint8_t>(3 * e), 255});
        }
        rows.push_back(row);
    }
    return rows;
}

struct RleCase {
    std::string name;
    std::uint32_t width;
    bool rle4;
    // Raw codes in file order, so the first row they fill is the bottom one.
    Bytes codes;
    std::vector<Bytes> indexes; // top row first
};

// The first case traced: {2,5} gives two 5s on the bottom row. {0,3,7,8,9,0} is an absolute run of
// 3 plus its fill byte, but width 4 cuts the 9, giving {5,5,7,8}. {0,0} ends the line, {4,1} fills
// the next row with 1s, and {0,1} ends the bitmap. In "delta up and right", {0,2,1,1} moves the
// pen from x 1 to x 2 one row up, where {2,4} writes two 4s.
const std::vector<RleCase> kRleCases = {
    {"RLE8 runs, an odd absolute run with its fill byte, end of line, end of bitmap",
     4,
     false,
     {2, 5, 0, 3, 7, 8, 9, 0, 0, 0, /* row 1 */ 4, 1, 0, 1},
     {{1, 1, 1, 1}, {5, 5, 7, 8}}},
    {"RLE8 end of line early: the rest of the row takes entry 0",
     5,
     false,
     {2, 3, 0, 0, 1, 4, 0, 0, 5, 6, 0, 1},
     {{6, 6, 6, 6, 6}, {4, 0, 0, 0, 0}, {3, 3, 0, 0, 0}}},
    {"RLE8 end of bitmap early: the rows above take entry 0",
     3,
     false,
     {3, 9, 0, 1},
     {{0, 0, 0}, {0, 0, 0}, {9, 9, 9}}},
    {"RLE8 deltas within a row and to the start of a later row",
     6,
     false,
     {1, 2, 0, 2, 3, 0, 2, 7, 0, 0, /* row 1 */ 0, 2, 0, 1, /* row 2 */ 1,
      5, 0, 2, 2, 0, 1, 6, 0, 1},
     {{5, 0, 0, 6, 0, 0}, {0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 7, 7}}},
    {"RLE8 delta up and right: the pen keeps its place",
     4,
     false,
     {1, 3, 0, 2, 1, 1, 2, 4, 0, 1},
     {{0, 0, 4, 4}, {3, 0, 0, 0}}},
    {"RLE8 delta past the right edge: the rest of that row is cut",
     3,
     false,
     {1, 1, 0, 2, 251, 1, 1, 9, 0, 0, 1, 8, 0, 1},
     {{8, 0, 0}, {0, 0, 0}, {1, 0, 0}}},
    {"RLE8 delta past the top: the rest takes entry 0",
     2,
     false,
     {2, 4, 0, 2, 0, 9, 2, 2},
     {{0, 0}, {4, 4}}},
    {"RLE8 runs and absolute runs past the width are cut, indexes past the palette take entry 0",
     3,
     false,
     {5, 20, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 0, 1},
     {{1, 2, 3}, {0, 0, 0}}},
    {"RLE8 codes ending with the top row, without end of line or end of bitmap",
     2,
     false,
     {2, 3, 0, 0, 2, 4},
     {{4, 4}, {3, 3}}},
    {"RLE4 runs alternate their two nibbles, absolute runs of odd length",
     7,
     true,
     {5, 0x12, 0, 3, 0xAB, 0xC0, 0, 0, 0, 5, 0x34, 0x56, 0x70, 0, 2, 0xEF, 0, 1},
     {{3, 4, 5, 6, 7, 14, 15}, {1, 2, 1, 2, 1, 10, 11}}},
    {"RLE4 delta and end of line",
     4,
     true,
     {0, 2, 1, 0, 2, 0x9A, 0, 0, 0, 2, 2, 0, 1, 0x50, 0, 1},
     {{0, 0, 5, 0}, {0, 9, 10, 0}}},
};

TEST(BmpReader, RleCodesGiveTheirRowsWithSkippedPixelsAtEntryZero) {
    for (const RleCase& c : kRleCases) {
        // The height is the number of expected rows, each case listing every row top row first.
        const auto height = static_cast<std::uint32_t>(c.indexes.size());
        const Bytes file = rleFile(c.width, height, c.rle4, c.codes);
        for (const PixelFormat format : {PixelFormat::Bgr, PixelFormat::Bgra}) {
            for (const std::size_t window : kWindows) {
                SCOPED_TRACE(c.name + ", " + nameOf(format) + ", window " + std::to_string(window));
                const Decoded d = decode(file, format, window);
                ASSERT_TRUE(d.picture.has_value()) << d.problem.text;
                EXPECT_FALSE(d.picture->hasAlpha);
                ASSERT_EQ(d.status, BmpStatus::Ok) << d.problem.text;
                // The palette has 16 entries, so index 20 in the case of cut runs maps to entry 0.
                const Rows bgra = indexRows(c.indexes);
                EXPECT_EQ(d.rows, format == PixelFormat::Bgra ? bgra : withoutAlpha(bgra));
                EXPECT_LE(d.largestRead, window);
            }
        }
    }
}

TEST(BmpReader, RandomPicturesComeBackThroughRleCodes) {
    std::mt19937 rng(12);
    for (const bool rle4 : {false, true}) {
        // Widths 255, 256 and 700 make runs and absolute runs reach rleCodes' limit of 255 pixels
        // per code.
        for (const std::uint32_t width : {1u, 2u, 5u, 16u, 255u, 256u, 700u}) {
            for (const std::uint32_t height : {1u, 4u, 33u}) {
                std::vector<Bytes> indexes(height, Bytes(width));
                for (Bytes& row : indexes) {
                    // Stretches of one value and of noise, so both kinds of run show.
                    for (std::size_t x = 0; x < width;) {
                        // Stretches of 1 to 12 pixels, each either one repeated value or fresh
                        // random values.
                        const std::size_t n = 1 + rng() % 12;
                        const bool same = rng() % 2 == 0;
                        const auto v = static_cast<std::uint8_t>(rng() % (rle4 ? 16 : 256));
                        for (std::size_t i = 0; i < n && x < width; ++i, ++x) {
                            row[x] =
                                same ? v : static_cast<std::uint8_t>(rng() % (rle4 ? 16 : 256));
                        }
                    }
                }
                // Full palettes, so no index falls back to entry 0; the expected rows use the same
                // entry count.
                const std::size_t entries = rle4 ? 16 : 256;
                // rleCodes writes the bottom row first, as rleFile's pixel area needs.
                const Bytes file =
                    rleFile(width, height, rle4, test::rleCodes(indexes, rle4), entries);
                // Windows of 1 and 50 bytes split codes and absolute runs between reads.
                for (const std::size_t window : {std::size_t{1}, std::size_t{50}, kWindowBytes}) {
                    SCOPED_TRACE(std::string(rle4 ? "RLE4 " : "RLE8 ") + std::to_string(width) +
                                 "x" + std::to_string(height) + ", window " +
                                 std::to_string(window));
                    const Decoded d = decode(file, PixelFormat::Bgra, window);
                    ASSERT_EQ(d.status, BmpStatus::Ok) << d.problem.text;
                    EXPECT_EQ(d.rows, indexRows(indexes, entries));
                }
            }
        }
    }
}

// Refusals --------------------------------------------------------------------------------------

struct Refusal {
    std::string name;
    Bytes file;
    BmpStatus status;
    // The exact problem text the reader must give.
    std::string text;
};

// A file built through BmpLayout with `pixelBytes` zero bytes of pixels and `paletteEntries`
// all-zero entries. The masks are placed as buildBmp places them for the given header size.
Bytes layoutFile(std::uint32_t infoSize, std::int32_t width, std::int32_t height,
                 std::uint16_t depth, std::uint32_t compression, std::size_t pixelBytes,
                 std::vector<std::uint32_t> masks = {}, std::size_t paletteEntries = 0) {
    test::BmpLayout layout;
    layout.infoSize = infoSize;
    layout.width = width;
    layout.height = height;
    layout.bitCount = depth;
    layout.compression = compression;
    layout.masks = std::move(masks);
    layout.palette.resize(paletteEntries);
    layout.pixels.assign(pixelBytes, 0);
    return test::buildBmp(layout);
}

std::vector<Refusal> headerRefusals() {
    // A 3x2 24-bit file with 24 pixel bytes, exactly its need: two rows of 3 * 3 + 3 = 12 bytes.
    // Many cases change just one field of it.
    const Bytes good24 = test::bmpFile(3, 2, 24, 24);
    // Compression 3 at depth 1 and compression 4 at depth 24 under a 64-byte header are expected
    // as the OS/2 kinds, while 4 under 124 bytes and 5 under 40 bytes are expected as JPEG and
    // PNG. "masks cut short" keeps 65 of 66 bytes, cutting the blue mask. "palette cut short"
    // keeps 1023 of 1024 palette bytes.
    return {
        {"empty file", {}, BmpStatus::NotBmp, "no BM signature"},
        {"one byte", {'B'}, BmpStatus::NotBmp, "no BM signature"},
        {"no BM", test::with(good24, 0, {'B', 'A'}), BmpStatus::NotBmp, "no BM signature"},
        {"BM alone", {'B', 'M'}, BmpStatus::Corrupt, "file too short for the BMP headers"},
        {"cut inside the info header size", test::prefix(good24, 17), BmpStatus::Corrupt,
         "file too short for the BMP headers"},
        {"cut inside the info header", test::prefix(good24, 53), BmpStatus::Corrupt,
         "info header cut short by the end of the file"},
        {"info header of 66 bytes", test::withLe(good24, 14, 66, 4), BmpStatus::Unsupported,
         "info header of 66 bytes is not supported"},
        {"info header of 0 bytes", test::withLe(good24, 14, 0, 4), BmpStatus::Unsupported,
         "info header of 0 bytes is not supported"},
        {"embedded JPEG", layoutFile(124, 3, 2, 0, 4, 10), BmpStatus::Unsupported,
         "embedded JPEG is not supported"},
        {"embedded PNG", layoutFile(40, 3, 2, 0, 5, 10), BmpStatus::Unsupported,
         "embedded PNG is not supported"},
        {"OS/2 Huffman", layoutFile(64, 3, 2, 1, 3, 10, {}, 2), BmpStatus::Unsupported,
         "OS/2 Huffman compression is not supported"},
        {"OS/2 RLE24", layoutFile(64, 3, 2, 24, 4, 10), BmpStatus::Unsupported,
         "OS/2 RLE24 compression is not supported"},
        {"CMYK compression 11", layoutFile(40, 3, 2, 32, 11, 24), BmpStatus::Unsupported,
         "compression 11 is not supported"},
        {"depth 0, BI_RGB", test::bmpFile(3, 2, 0, 24), BmpStatus::Unsupported,
         "0-bit pixels are not supported"},
        {"depth 30000 (low byte 0x30)", test::bmpFile(3, 2, 30000, 24), BmpStatus::Unsupported,
         "30000-bit pixels are not supported"},
        {"depth 280 (low byte 24)", test::bmpFile(3, 2, 280, 24), BmpStatus::Unsupported,
         "280-bit pixels are not supported"},
        {"RLE8 of 4-bit pixels", layoutFile(40, 3, 2, 4, kRle8, 10, {}, 16), BmpStatus::Unsupported,
         "RLE8 compression of 4-bit pixels is not supported"},
        {"RLE4 of 8-bit pixels", layoutFile(40, 3, 2, 8, kRle4, 10, {}, 16), BmpStatus::Unsupported,
         "RLE4 compression of 8-bit pixels is not supported"},
        {"bit fields of 24-bit pixels", layoutFile(40, 3, 2, 24, kBitfields, 24, {1, 2, 4}),
         BmpStatus::Unsupported, "bit fields of 24-bit pixels are not supported"},
        {"bit fields of 8-bit pixels", layoutFile(40, 3, 2, 8, kBitfields, 24, {1, 2, 4}),
         BmpStatus::Unsupported, "bit fields of 8-bit pixels are not supported"},
        {"masks cut short", test::prefix(layoutFile(40, 1, 1, 32, kBitfields, 0, {1, 2, 4}), 65),
         BmpStatus::Corrupt, "bit field masks cut short by the end of the file"},
        {"a mask of two runs", layoutFile(40, 1, 1, 32, kBitfields, 4, {0xFF0000, 0xF0F0, 0xFF}),
         BmpStatus::Corrupt, "bit field mask 0x0000F0F0 is not one run of bits"},
        {"an alpha mask of two runs",
         layoutFile(40, 1, 1, 32, kAlphaBitfields, 4, {0xFF0000, 0xFF00, 0xFF, 0x81000000}),
         BmpStatus::Corrupt, "bit field mask 0x81000000 is not one run of bits"},
        {"masks overlap", layoutFile(40, 1, 1, 32, kBitfields, 4, {0xFF0000, 0x1FF00, 0xFF}),
         BmpStatus::Corrupt, "bit field masks overlap"},
        {"alpha overlaps red",
         layoutFile(56, 1, 1, 16, kBitfields, 4, {0xF800, 0x7E0, 0x1F, 0x8000}), BmpStatus::Corrupt,
         "bit field masks overlap"},
        {"a 16-bit mask past bit 15",
         layoutFile(40, 1, 1, 16, kBitfields, 4, {0x1F0000, 0x7E0, 0x1F}), BmpStatus::Corrupt,
         "bit field mask 0x001F0000 lies outside the 16-bit pixel"},
        {"palette cut short", test::prefix(layoutFile(40, 0, 0, 8, 0, 0, {}, 256), 54 + 1023),
         BmpStatus::Corrupt, "palette cut short by the end of the file"},
        {"negative width", layoutFile(40, -3, 2, 24, 0, 24), BmpStatus::Corrupt, "negative width"},
        {"top-down RLE8", layoutFile(40, 2, -2, 8, kRle8, 4, {}, 2), BmpStatus::Corrupt,
         "RLE compression with top-down rows"},
        {"24-bit pixel area one byte short", test::bmpFile(3, 2, 24, 23), BmpStatus::Corrupt,
         "pixel area shorter than the rows need"},
        {"top-down 32-bit pixel area one byte short",
         test::withLe(test::bmpFile(3, 2, 32, 23), 22, static_cast<std::uint32_t>(-2), 4),
         BmpStatus::Corrupt, "pixel area shorter than the rows need"},
        {"1-bit rows of 33 pixels need 8 bytes each", layoutFile(40, 33, 2, 1, 0, 15, {}, 2),
         BmpStatus::Corrupt, "pixel area shorter than the rows need"},
        {"bfOffBits past the end", test::withLe(good24, 10, 1000, 4), BmpStatus::Corrupt,
         "pixel area shorter than the rows need"},
        {"sides of 2^31 - 1", test::bmpFile(0x7FFFFFFF, 0x7FFFFFFF, 32, 64), BmpStatus::Corrupt,
         "pixel area shorter than the rows need"},
        {"top-down height -2^31", test::bmpFile(1, 0x80000000, 32, 64), BmpStatus::Corrupt,
         "pixel area shorter than the rows need"},
    };
}

TEST(BmpReader, RefusesDamagedAndUnsupportedFilesByTheirHeaders) {
    for (const Refusal& r : headerRefusals()) {
        SCOPED_TRACE(r.name);
        const Decoded d = decode(r.file, PixelFormat::Bgra);
        // Each refusal comes from the header step, so there is no picture and no row.
        EXPECT_FALSE(d.picture.has_value());
        EXPECT_EQ(d.status, r.status);
        EXPECT_EQ(d.problem.status, r.status);
        EXPECT_EQ(d.problem.text, r.text);
        EXPECT_TRUE(d.rows.empty());
    }
}

TEST(BmpReader, RefusesRleCodesCutShortBeforeHandingOverAnyRow) {
    // Each list of codes stops before an end of bitmap or inside a code's own bytes. The picture
    // is 2 wide and 3 high.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"no codes at all", {}},
        {"no end of bitmap, the top row left", {2, 1}},
        {"no end of bitmap after an end of line, the top row left", {2, 1, 0, 0}},
        {"a run's value byte missing", {2}},
        {"a delta's move missing", {0, 2, 1}},
        {"an absolute run cut", {0, 5, 1, 2, 3, 4, 5}},
    };
    for (const auto& [name, codes] : cases) {
        for (const bool rle4 : {false, true}) {
            SCOPED_TRACE(name + (rle4 ? ", RLE4" : ", RLE8"));
            // Rows must stay empty: {2, 1} alone would fill the bottom row, yet none may reach the
            // sink once the codes are found cut short.
            const Decoded d = decode(rleFile(2, 3, rle4, codes), PixelFormat::Bgr, 3);
            ASSERT_TRUE(d.picture.has_value());
            EXPECT_EQ(d.status, BmpStatus::Corrupt);
            EXPECT_EQ(d.problem.text, "RLE codes cut short by the end of the file");
            EXPECT_TRUE(d.rows.empty());
        }
    }
}

TEST(BmpReader, ReportsFailedReads) {
    std::mt19937 rng(3);
    // Each file longer than the header's first read (138 bytes).
    const Bytes plain = test::randomBmp(40, 6, 24, rng);
    // RLE8 codes for a 3x2 picture whose last byte, the 1 of the end of bitmap, is the first that
    // cannot be read.
    const Bytes rle = rleFile(3, 2, false, {3, 1, 0, 0, 3, 2, 0, 1}, 256);
    // An 8-bit file whose 1024-byte palette runs from offset 54 to 1078, so a failure from 500
    // hits the palette.
    const Bytes palette = layoutFile(40, 2, 2, 8, 0, 8, {}, 256);
    const std::vector<std::tuple<std::string, Bytes, std::uint64_t, bool>> cases = {
        // name, file, first byte that cannot be read, whether the header is read
        {"header", plain, 20, false},
        {"palette", palette, 500, false},
        {"rows", plain, plain.size() - 30, true},
        {"RLE codes", rle, rle.size() - 1, true},
    };
    for (const auto& [name, file, failFrom, headerRead] : cases) {
        SCOPED_TRACE(name);
        // A reader that fails from failFrom, decoding with an 8-byte window.
        const Decoded d = decode(file, PixelFormat::Bgra, 8, test::readerOf(file, failFrom));
        // Failures at 20 and 500 fall in the header step, so no picture comes back. Failures in
        // the rows and in the codes come after a picture.
        EXPECT_EQ(d.picture.has_value(), headerRead);
        EXPECT_EQ(d.status, BmpStatus::ReadFailed);
        EXPECT_EQ(d.problem.status, BmpStatus::ReadFailed);
        EXPECT_FALSE(d.problem.text.empty());
    }
}

TEST(BmpReader, StopsAsSoonAsTheSinkSaysSo) {
    std::mt19937 rng(4);
    // Every file has 6 rows, including the empty ones of width 0 and the entry-0 rows of RLE codes
    // that end at once, so the sink can refuse the second row.
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"24-bit", test::randomBmp(5, 6, 24, rng)},
        {"32-bit", test::randomBmp(5, 6, 32, rng)},
        {"8-bit", layoutFile(40, 5, 6, 8, 0, 48, {}, 256)},
        {"RLE8", rleFile(2, 6, false, {0, 1})},
        {"width 0", test::bmpFile(0, 6, 24, 0)},
    };
    for (const auto& [name, file] : files) {
        for (const PixelFormat format : {PixelFormat::Bgr, PixelFormat::Bgra}) {
            SCOPED_TRACE(name + ", " + nameOf(format));
            BmpProblem problem;
            const std::optional<BmpPicture> picture =
                readBmpHeader(test::readerOf(file), file.size(), problem);
            ASSERT_TRUE(picture.has_value());
            int calls = 0;
            const BmpStatus status = decodeBmpRows(
                *picture, test::readerOf(file), format,
                [&](std::span<const std::uint8_t>) { return ++calls < 2; }, 1000, problem);
            EXPECT_EQ(status, BmpStatus::Stopped);
            EXPECT_EQ(problem.status, BmpStatus::Stopped);
            // Exactly two calls, so no row follows the refusal.
            EXPECT_EQ(calls, 2);
        }
    }
}

TEST(BmpReader, SidesAboveTheKvdLimitAreLeftToTheCallerThenRefusedByTheDecoder) {
    // The header reads them (the caller checks fitsLayout); decoding refuses them.
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"width 65536", test::bmpFile(65536, 1, 24, 65536 * 3)},
        {"height 65536 of width 0", test::bmpFile(0, 65536, 24, 0)},
        {"RLE8 height 65536", rleFile(1, 65536, false, {0, 1})},
    };
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        const Decoded d = decode(file, PixelFormat::Bgr);
        ASSERT_TRUE(d.picture.has_value()) << d.problem.text;
        EXPECT_EQ(d.status, BmpStatus::Unsupported);
        EXPECT_EQ(d.problem.text, "pictures with a side above 65535 pixels are not supported");
        EXPECT_TRUE(d.rows.empty());
    }
}

TEST(BmpReader, PicturesWithoutPixelsGiveEmptyRows) {
    // Width 0: `height` empty rows and no read, wherever the rows would start.
    const Decoded empty = decode(test::bmpFile(0, 4, 32, 0, 5000), PixelFormat::Bgra);
    ASSERT_EQ(empty.status, BmpStatus::Ok) << empty.problem.text;
    EXPECT_EQ(empty.rows, Rows(4));
    EXPECT_EQ(empty.largestRead, 0u);
    // A height of 0 gives no rows at all, even at width 7.
    const Decoded none = decode(test::bmpFile(7, 0, 24, 0), PixelFormat::Bgr);
    ASSERT_EQ(none.status, BmpStatus::Ok) << none.problem.text;
    EXPECT_TRUE(none.rows.empty());
    // An RLE picture 65535 rows high from four bytes of codes.
    const Decoded tall = decode(rleFile(2, 65535, false, {2, 1, 0, 1}), PixelFormat::Bgr);
    ASSERT_EQ(tall.status, BmpStatus::Ok) << tall.problem.text;
    ASSERT_EQ(tall.rows.size(), 65535u);
    // The codes {2,1} fill the bottom row with two pixels of entry 1 = {1,2,3}; every row above
    // takes entry 0 after the end of bitmap. Rows arrive top row first, so back() is the bottom
    // row.
    EXPECT_EQ(tall.rows.back(), (Bytes{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(tall.rows.front(), Bytes(6, 0));
}

// BMP Suite -------------------------------------------------------------------------------------

Bytes suiteFile(const std::string& name) {
    // Empty bytes when the file cannot be read; the tests below then fail on a status or on an
    // emptiness check.
    return test::readFile(test::kBmpSuiteRoot + name);
}

// Reads four bytes little-endian. Starting at the highest byte, each step shifts in the next lower
// one, so {0x10, 0x20, 0, 0} gives 0x2010.
std::uint32_t u32At(const Bytes& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) {
        value = value << 8 | bytes[offset + i];
    }
    return value;
}

// Every file that doz2era converts: the 24-bit ones and the 32-bit BI_RGB / standard-mask ones give
// exactly the bytes doz2era copies; the other masks give their channels by the rule.
TEST(BmpReader, AgreesWithDoz2eraOnTheBmpSuiteFilesItConverts) {
    int plainFiles = 0;
    int maskedFiles = 0;
    for (const auto& [name, outcome] : test::bmpSuiteFiles()) {
        // Only files listed with a 24- or 32-bit outcome are checked here.
        if (outcome != "Depth24" && outcome != "Depth32") {
            continue;
        }
        SCOPED_TRACE(name);
        const Bytes bmp = suiteFile(name);
        const int depth = outcome == "Depth24" ? 24 : 32;
        const std::uint32_t width = u32At(bmp, 18);
        const std::uint32_t height = u32At(bmp, 22);
        const std::uint32_t offset = u32At(bmp, 10);
        const std::uint32_t compression = u32At(bmp, 30);
        const std::uint32_t infoSize = u32At(bmp, 14);
        std::array<std::uint32_t, 4> masks{};
        if (compression == kBitfields || compression == kAlphaBitfields) {
            // The same mask count rule as directKind: four with BI_ALPHABITFIELDS or a header of
            // 56 bytes and up.
            const std::size_t count = compression == kAlphaBitfields || infoSize >= 56 ? 4 : 3;
            for (std::size_t i = 0; i < count; ++i) {
                masks[i] = u32At(bmp, 54 + 4 * i);
            }
        }
        // The plain B, G, R byte layout, with alpha either absent or in the top byte; its output
        // must equal the stored bytes.
        const bool standard = masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF &&
                              (masks[3] == 0 || masks[3] == 0xFF000000);
        const Rows stored = test::topDownRows(bmp, width, height, depth, offset);
        const PixelFormat own = depth == 24 ? PixelFormat::Bgr : PixelFormat::Bgra;
        const Decoded d = decode(bmp, own);
        ASSERT_EQ(d.status, BmpStatus::Ok) << d.problem.text;
        // Every 32-bit file reports alpha, and no 24-bit file does.
        EXPECT_EQ(d.picture->hasAlpha, depth == 32);
        if (depth == 24 || compression == 0 || standard) {
            ++plainFiles;
            EXPECT_EQ(d.rows, stored);
            continue;
        }
        ++maskedFiles;
        Rows expected;
        for (const Bytes& row : stored) {
            Bytes out;
            for (std::size_t x = 0; x < width; ++x) {
                // Each 32-bit stored pixel is reread as a little-endian word and scaled through
                // the masks.
                const Pixel p = masked(u32At(row, 4 * x), masks);
                out.insert(out.end(), p.begin(), p.end());
            }
            expected.push_back(out);
        }
        EXPECT_EQ(d.rows, expected);
    }
    // Fixed counts make a file that drops out of or joins either path fail the test.
    EXPECT_EQ(plainFiles, 8);
    EXPECT_EQ(maskedFiles, 11);
}

// Files of BMP Suite that picture the same scene in different kinds give the same rows.
TEST(BmpReader, BmpSuiteFilesOfOneSceneGiveTheSameRows) {
    // Each group pictures one scene. Groups compared in Bgr check colour only, so files that
    // differ only in their fourth byte still match. rgba32-1.bmp heads two groups: with alpha in
    // one and without it in the other.
    const std::vector<std::pair<PixelFormat, std::vector<std::string>>> groups = {
        {PixelFormat::Bgr,
         {"good/rgb24.bmp", "good/rgb32.bmp", "good/rgb32bf.bmp", "good/rgb32bfdef.bmp",
          "questionable/rgb32-xbgr.bmp", "questionable/rgb32h52.bmp"}},
        {PixelFormat::Bgra,
         {"good/pal8.bmp", "good/pal8topdown.bmp", "good/pal8-0.bmp", "good/pal8rle.bmp",
          "good/pal8v4.bmp", "good/pal8v5.bmp", "good/pal8os2.bmp", "questionable/pal8os2v2-16.bmp",
          "questionable/pal8os2v2.bmp", "questionable/pal8oversizepal.bmp"}},
        {PixelFormat::Bgra, {"good/pal4.bmp", "good/pal4rle.bmp"}},
        {PixelFormat::Bgr,
         {"good/rgb16.bmp", "good/rgb16bfdef.bmp", "questionable/rgba16-5551.bmp"}},
        {PixelFormat::Bgra,
         {"questionable/rgba32-1.bmp", "questionable/rgba32-2.bmp", "questionable/rgba32abf.bmp",
          "questionable/rgba32h56.bmp"}},
        {PixelFormat::Bgr,
         {"questionable/rgba32-1.bmp", "questionable/rgba32-1010102.bmp",
          "questionable/rgba32-81284.bmp"}},
    };
    for (const auto& [format, names] : groups) {
        const Decoded first = decode(suiteFile(names[0]), format);
        ASSERT_EQ(first.status, BmpStatus::Ok) << names[0] << ": " << first.problem.text;
        // The reference must give one row per picture line before the others are compared with it.
        ASSERT_EQ(first.rows.size(), first.picture->height);
        for (const std::string& name : names) {
            SCOPED_TRACE(name + " against " + names[0]);
            // The others decode with a 1000-byte window and the reference with the default, so the
            // window size must not change rows either.
            const Decoded d = decode(suiteFile(name), format, 1000);
            ASSERT_EQ(d.status, BmpStatus::Ok) << d.problem.text;
            EXPECT_EQ(d.rows, first.rows);
        }
    }
}

TEST(BmpReader, BmpSuiteFilesOfOtherKinds) {
    // pal8rlecut skips pixels with deltas and early end-of-line and end-of-bitmap codes: those
    // take palette entry 0, every other pixel is pal8's.
    const Decoded full = decode(suiteFile("good/pal8.bmp"), PixelFormat::Bgr);
    const Decoded cut = decode(suiteFile("questionable/pal8rlecut.bmp"), PixelFormat::Bgr);
    ASSERT_EQ(cut.status, BmpStatus::Ok) << cut.problem.text;
    ASSERT_EQ(cut.rows.size(), full.rows.size());
    const Bytes file = suiteFile("questionable/pal8rlecut.bmp");
    // Palette entry 0 read straight from the file: bytes 54 to 56, where a palette after a 40-byte
    // info header starts, in Bgr order.
    const Bytes entry0(file.begin() + 54, file.begin() + 57);
    std::size_t skipped = 0;
    for (std::size_t r = 0; r < cut.rows.size(); ++r) {
        for (std::size_t i = 0; i < cut.rows[r].size(); i += 3) {
            const Bytes got(cut.rows[r].begin() + static_cast<std::ptrdiff_t>(i),
                            cut.rows[r].begin() + static_cast<std::ptrdiff_t>(i + 3));
            const Bytes pal8(full.rows[r].begin() + static_cast<std::ptrdiff_t>(i),
                             full.rows[r].begin() + static_cast<std::ptrdiff_t>(i + 3));
            // Each pixel that differs from pal8 must be entry 0. A pixel equal to pal8's passes
            // even where pal8's own pixel is entry 0.
            if (got != pal8) {
                EXPECT_EQ(got, entry0) << "row " << r << " byte " << i;
                ++skipped;
            }
        }
    }
    // More than 1000 differing pixels show that skipped pixels really occur in the file.
    EXPECT_GT(skipped, 1000u);

    // Alpha: every 32-bit picture, and the 16-bit ones with an alpha mask.
    EXPECT_TRUE(
        decode(suiteFile("questionable/rgba16-5551.bmp"), PixelFormat::Bgr).picture->hasAlpha);
    EXPECT_FALSE(decode(suiteFile("good/rgb16.bmp"), PixelFormat::Bgr).picture->hasAlpha);
    // rgb32 reports alpha, as every 32-bit picture does, whatever its fourth bytes hold.
    EXPECT_TRUE(decode(suiteFile("good/rgb32.bmp"), PixelFormat::Bgr).picture->hasAlpha);
    EXPECT_FALSE(decode(suiteFile("good/pal1.bmp"), PixelFormat::Bgr).picture->hasAlpha);

    // Real files for kinds refused in headerRefusals, expected with the same status and text.
    const std::vector<std::tuple<std::string, BmpStatus, std::string>> refused = {
        {"questionable/rgb24jpeg.bmp", BmpStatus::Unsupported, "embedded JPEG is not supported"},
        {"questionable/rgb24png.bmp", BmpStatus::Unsupported, "embedded PNG is not supported"},
        {"questionable/rgb24rle24.bmp", BmpStatus::Unsupported,
         "OS/2 RLE24 compression is not supported"},
        {"questionable/pal1huffmsb.bmp", BmpStatus::Unsupported,
         "OS/2 Huffman compression is not supported"},
        {"bad/rletopdown.bmp", BmpStatus::Corrupt, "RLE compression with top-down rows"},
        {"bad/badheadersize.bmp", BmpStatus::Unsupported,
         "info header of 66 bytes is not supported"},
        {"bad/badbitcount.bmp", BmpStatus::Unsupported, "30000-bit pixels are not supported"},
        {"bad/badwidth.bmp", BmpStatus::Corrupt, "negative width"},
        {"bad/reallybig.bmp", BmpStatus::Corrupt, "pixel area shorter than the rows need"},
        {"bad/shortfile.bmp", BmpStatus::Corrupt, "pixel area shorter than the rows need"},
    };
    for (const auto& [name, status, text] : refused) {
        SCOPED_TRACE(name);
        const Bytes bmp = suiteFile(name);
        // Stops a missing file, which reads as empty, from being taken for a refusal.
        ASSERT_FALSE(bmp.empty());
        const Decoded d = decode(bmp, PixelFormat::Bgr);
        EXPECT_FALSE(d.picture.has_value());
        EXPECT_EQ(d.status, status);
        EXPECT_EQ(d.problem.text, text);
    }
}

// RLE codes that run on past the end of the file are read up to its end and no further: the
// file is then refused as damaged, never as a failed read of bytes that are not there. (Found by
// the fuzz target: the second pass loaded a window reaching past the file.)
TEST(BmpReader, RleCodesPastTheEndAreReadOnlyUpToIt) {
    const Bytes file = test::readFile(std::filesystem::path(DOZ2ERA_SOURCE_DIR) /
                                      "tests/fuzz/bmp-reader-corpus/rle8-codes-past-the-end.bmp");
    ASSERT_FALSE(file.empty());
    // Several windows, since each one splits the codes differently where they meet the end of the
    // file.
    for (const std::size_t window :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, kWindowBytes}) {
        SCOPED_TRACE(window);
        const Decoded d = decode(file, PixelFormat::Bgr, window);
        // Any status but ReadFailed passes here.
        EXPECT_NE(d.status, BmpStatus::ReadFailed) << d.problem.text;
    }
}

} // namespace
} // namespace doz2era
