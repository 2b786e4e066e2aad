#include "convert/encode_to_kvd.h"

#include "bmp/bmp_reader.h"
#include "bmp_builder.h"
#include "bmpsuite_files.h"
#include "conversions.h"
#include "convert/png_conversions.h"
#include "kvd/kvd_reader.h"
#include "png_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace doz2era {
namespace {

using test::Bytes;

struct Encoded {
    EncodeResult result;
    Bytes kvd;               // everything written
    int acceptedCalls = 0;   // how often onAccepted ran
    EncodeResult accepted{}; // what it was told
};

Encoded encode(const Bytes& file, LayoutChoice layout, std::size_t windowBytes = kWindowBytes,
               std::uint64_t fileSize = 0) {
    Encoded out;
    const OnAccepted onAccepted = [&out](const EncodeResult& picture) {
        ++out.acceptedCalls;
        out.accepted = picture;
        return true;
    };
    out.result = encodeToKvd(test::readerOf(file), fileSize != 0 ? fileSize : file.size(), layout,
                             test::appenderTo(out.kvd), onAccepted, windowBytes);
    return out;
}

// The pixel rows, top row first, of a KVD that the strict reader accepts.
std::vector<Bytes> rowsOf(const Bytes& kvd, std::uint32_t expectedDepth) {
    const std::optional<DecodedKvd> decoded = decodeKvd(kvd);
    EXPECT_TRUE(decoded.has_value());
    if (!decoded) {
        return {};
    }
    EXPECT_EQ(decoded->bitDepth, expectedDepth);
    return decoded->rows;
}

// Rows of B, G, R (3 bytes a pixel) or B, G, R, A turned into the other pixel size: A = 255 added,
// or A dropped.
std::vector<Bytes> withPixelSize(const std::vector<Bytes>& rows, std::size_t from, std::size_t to) {
    if (from == to) {
        return rows;
    }
    std::vector<Bytes> out;
    for (const Bytes& row : rows) {
        Bytes converted;
        for (std::size_t p = 0; p + from <= row.size(); p += from) {
            converted.insert(converted.end(), row.begin() + static_cast<std::ptrdiff_t>(p),
                             row.begin() + static_cast<std::ptrdiff_t>(p + 3));
            if (to == 4) {
                converted.push_back(0xFF);
            }
        }
        out.push_back(converted);
    }
    return out;
}

TEST(EncodeToKvd, ChoosesTheLayoutAndConvertsThePixels) {
    struct Case {
        const char* name;
        int depth; // of the BMP
        LayoutChoice layout;
        std::uint32_t expectedDepth;
    };
    const Case cases[] = {
        {"24-bit, auto", 24, LayoutChoice::Auto, 24},
        {"32-bit, auto: alpha", 32, LayoutChoice::Auto, 32},
        {"24-bit forced to 32: A = 255", 24, LayoutChoice::Force32, 32},
        {"32-bit forced to 24: A dropped", 32, LayoutChoice::Force24, 24},
        {"24-bit forced to 24", 24, LayoutChoice::Force24, 24},
        {"32-bit forced to 32", 32, LayoutChoice::Force32, 32},
    };
    std::mt19937 rng{7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two runs a row in both layouts, a row with fill bytes, and several windows of rows.
        const std::uint32_t width = 253;
        const std::uint32_t height = 9;
        const Bytes bmp = test::randomBmp(width, height, c.depth, rng);
        const std::vector<Bytes> source = test::topDownRows(bmp, width, height, c.depth);
        for (const std::size_t window : {std::size_t{1}, std::size_t{3000}, kWindowBytes}) {
            SCOPED_TRACE("window " + std::to_string(window));
            const Encoded out = encode(bmp, c.layout, window);
            ASSERT_EQ(out.result.outcome, EncodeOutcome::Done) << out.result.problem;
            EXPECT_EQ(out.result.bitDepth, c.expectedDepth);
            EXPECT_EQ(out.result.kvdSize, out.kvd.size());
            EXPECT_EQ(out.acceptedCalls, 1);
            EXPECT_EQ(out.accepted.kvdSize, out.kvd.size());
            EXPECT_EQ(
                rowsOf(out.kvd, c.expectedDepth),
                withPixelSize(source, static_cast<std::size_t>(c.depth / 8), c.expectedDepth / 8));
        }
    }
}

// Auto takes the 32-bit layout for the pictures with alpha: every 32-bit BMP and a 16-bit one
// with an alpha mask; palettes and 16-bit pictures without one get the 24-bit layout.
TEST(EncodeToKvd, AutoLayoutFollowsAlpha) {
    constexpr std::uint32_t kBitfields = 3;
    struct Case {
        const char* name;
        test::BmpLayout layout;
        std::uint32_t expectedDepth;
        test::Bytes topRow; // the KVD's pixels of the top row
    };
    // One pixel of each kind, or two for the palette.
    const auto layout = [](int bitCount, std::int32_t height, std::vector<std::uint32_t> masks,
                           std::vector<std::uint32_t> row) {
        test::BmpLayout l;
        l.width = static_cast<std::int32_t>(row.size());
        l.height = height;
        l.bitCount = static_cast<std::uint16_t>(bitCount);
        if (!masks.empty()) {
            l.infoSize = 56;
            l.compression = kBitfields;
            l.masks = std::move(masks);
        }
        if (bitCount == 8) {
            l.palette = {{1, 2, 3}, {4, 5, 6}};
        }
        l.pixels = test::packRows({row}, bitCount, height < 0);
        return l;
    };
    const Case cases[] = {
        {"8-bit palette", layout(8, 1, {}, {1, 0}), 24, {4, 5, 6, 1, 2, 3}},
        {"16-bit 5-5-5", layout(16, 1, {}, {0x7FFF}), 24, {255, 255, 255}},
        {"16-bit 4-4-4-4 with an alpha mask",
         layout(16, 1, {0xF00, 0xF0, 0xF, 0xF000}, {0x1F00}),
         32,
         {0, 0, 255, 17}},
        {"32-bit BI_RGB, top-down", layout(32, -1, {}, {0x04030201}), 32, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded out = encode(test::buildBmp(c.layout), LayoutChoice::Auto);
        ASSERT_EQ(out.result.outcome, EncodeOutcome::Done) << out.result.problem;
        const std::vector<Bytes> rows = rowsOf(out.kvd, c.expectedDepth);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], c.topRow);
    }
}

// Layout auto writes what doz2era writes, byte for byte, for every file doz2era converts and
// reads as the file means it: all but the 32-bit bit fields with other than the standard masks,
// whose channels kvd takes out by their masks where doz2era copies the bytes.
TEST(EncodeToKvd, AgreesWithDoz2eraOnEveryFileItReadsAsMeant) {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const test::SuiteFile& file : test::bmpSuiteFiles()) {
        files.emplace_back(file.name, test::readFile(test::kBmpSuiteRoot + file.name));
    }
    std::mt19937 rng{11};
    for (const int depth : {24, 32}) {
        for (const std::uint32_t width : {0u, 1u, 244u, 245u, 251u, 252u, 1000u}) {
            files.emplace_back(std::to_string(width) + " wide, depth " + std::to_string(depth),
                               test::randomBmp(width, 3, depth, rng));
        }
    }
    int compared = 0;
    for (const auto& [name, bmp] : files) {
        SCOPED_TRACE(name);
        const std::optional<Bytes> expected = test::convertToKvd(bmp);
        BmpProblem problem;
        const std::optional<BmpPicture> picture =
            readBmpHeader(test::readerOf(bmp), bmp.size(), problem);
        if (!expected || !picture || picture->pixels != BmpPixels::AsStored) {
            continue;
        }
        const Encoded out = encode(bmp, LayoutChoice::Auto);
        ASSERT_EQ(out.result.outcome, EncodeOutcome::Done) << out.result.problem;
        EXPECT_EQ(out.kvd, *expected);
        ++compared;
    }
    // 8 of the 19 BMP Suite files that doz2era converts (the other 11 have other masks), and the
    // 14 made here.
    EXPECT_EQ(compared, 8 + 14);
}

// A refused picture is refused before anything is written or the output is opened.
TEST(EncodeToKvd, RefusesBeforeWriting) {
    std::mt19937 rng{3};
    const Bytes small = test::randomBmp(4, 2, 24, rng);
    struct Case {
        const char* name;
        Bytes file;
        LayoutChoice layout;
        std::uint64_t claimedSize; // the file size told; 0: the bytes' own
        EncodeOutcome expected;
    };
    const Case cases[] = {
        {"empty", {}, LayoutChoice::Auto, 0, EncodeOutcome::NotPicture},
        {"one byte B", {'B'}, LayoutChoice::Auto, 0, EncodeOutcome::NotPicture},
        {"text", {'h', 'e', 'l', 'l', 'o'}, LayoutChoice::Auto, 0, EncodeOutcome::NotPicture},
        {"PNG signature",
         {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0},
         LayoutChoice::Auto,
         0,
         pngSupported() ? EncodeOutcome::Corrupt : EncodeOutcome::Unsupported},
        {"embedded JPEG", test::withLe(test::bmpFile(2, 2, 24, 16), 30, 4, 4), LayoutChoice::Auto,
         0, EncodeOutcome::Unsupported},
        {"pixel area one byte short", test::prefix(small, small.size() - 1), LayoutChoice::Auto, 0,
         EncodeOutcome::Corrupt},
        {"width 65536", test::bmpFile(65536, 1, 24, 1024), LayoutChoice::Auto, 54 + 3 * 65536,
         EncodeOutcome::TooLarge},
        // Headers alone, of files whose size is claimed. 65535 x 65535 x 4 bytes of rows do not
        // fit the 32-bit body length; forced to 24 they would (and are read).
        {"32-bit 65535 x 65535", test::bmpFile(65535, 65535, 32, 1024), LayoutChoice::Auto,
         54 + std::uint64_t{4} * 65535 * 65535, EncodeOutcome::TooLarge},
        {"24-bit 65535 x 65535 forced to 32", test::bmpFile(65535, 65535, 24, 1024),
         LayoutChoice::Force32, 54 + std::uint64_t{196608} * 65535, EncodeOutcome::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded out = encode(c.file, c.layout, kWindowBytes, c.claimedSize);
        EXPECT_EQ(out.result.outcome, c.expected);
        EXPECT_FALSE(out.result.problem.empty());
        EXPECT_EQ(out.acceptedCalls, 0);
        EXPECT_TRUE(out.kvd.empty());
    }
}

TEST(EncodeToKvd, ReportsFailedReadsAndWrites) {
    std::mt19937 rng{5};
    const Bytes bmp = test::randomBmp(300, 40, 32, rng);
    for (const LayoutChoice layout : {LayoutChoice::Auto, LayoutChoice::Force24}) {
        SCOPED_TRACE(layout == LayoutChoice::Auto ? "same depth" : "converted rows");
        // The file shrinks after its size was taken: a row in the middle cannot be read.
        Bytes kvd;
        EncodeResult result = encodeToKvd(test::readerOf(bmp, bmp.size() / 2), bmp.size(), layout,
                                          test::appenderTo(kvd), {}, 4096);
        EXPECT_EQ(result.outcome, EncodeOutcome::ReadFailed);

        // The output refuses its first bytes, or cannot be opened at all.
        const WriteBytes refuse = [](std::span<const std::uint8_t>) { return false; };
        result = encodeToKvd(test::readerOf(bmp), bmp.size(), layout, refuse, {}, 4096);
        EXPECT_EQ(result.outcome, EncodeOutcome::WriteFailed);
        kvd.clear();
        const OnAccepted cannotOpen = [](const EncodeResult&) { return false; };
        result = encodeToKvd(test::readerOf(bmp), bmp.size(), layout, test::appenderTo(kvd),
                             cannotOpen, 4096);
        EXPECT_EQ(result.outcome, EncodeOutcome::WriteFailed);
        EXPECT_TRUE(kvd.empty());
    }
}

TEST(EncodeToKvd, TellsTheFormatByItsSignature) {
    struct Case {
        const char* name;
        Bytes head;
        PictureFormat expected;
    };
    const Case cases[] = {
        {"BMP", {'B', 'M', 0}, PictureFormat::Bmp},
        {"PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, PictureFormat::Png},
        {"PNG cut short", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}, PictureFormat::Unknown},
        {"PNG with a text line end",
         {0x89, 'P', 'N', 'G', '\n', '\n', 0x1A, '\n'},
         PictureFormat::Unknown},
        {"lower-case bm", {'b', 'm'}, PictureFormat::Unknown},
        {"nothing", {}, PictureFormat::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sniffFormat(c.head), c.expected);
    }
}

// B, G, R, A of a pixel of `p`, from the PNG rules: samples scaled to 8 bits as round(v * 255 /
// (2^depth - 1)), grey to B = G = R, a tRNS colour transparent where the stored samples match it.
std::array<std::uint8_t, 4> expectedBgra(const test::SamplePicture& p, std::uint32_t x,
                                         std::uint32_t y) {
    const std::uint32_t max = (1u << p.bitDepth) - 1;
    const auto scaled = [&](std::uint32_t c) {
        return static_cast<std::uint8_t>((p.sample(x, y, c) * 255u + max / 2) / max);
    };
    const auto matches = [&](std::uint32_t channels) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            if (p.sample(x, y, c) != (*p.transparent)[c]) {
                return false;
            }
        }
        return true;
    };
    const std::uint8_t opaque = 255;
    switch (p.colourType) {
    case 0:
        return {scaled(0), scaled(0), scaled(0),
                p.transparent && matches(1) ? std::uint8_t{0} : opaque};
    case 2:
        return {scaled(2), scaled(1), scaled(0),
                p.transparent && matches(3) ? std::uint8_t{0} : opaque};
    case 3: {
        const std::uint16_t index = p.sample(x, y, 0);
        const auto& rgb = p.palette[index];
        return {rgb[2], rgb[1], rgb[0],
                index < p.paletteAlpha.size() ? p.paletteAlpha[index] : opaque};
    }
    case 4:
        return {scaled(0), scaled(0), scaled(0), scaled(1)};
    default:
        return {scaled(2), scaled(1), scaled(0), scaled(3)};
    }
}

std::vector<Bytes> expectedRows(const test::SamplePicture& p, std::uint32_t bitDepth) {
    std::vector<Bytes> rows;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        Bytes row;
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const std::array<std::uint8_t, 4> bgra = expectedBgra(p, x, y);
            row.insert(row.end(), bgra.begin(), bgra.begin() + bitDepth / 8);
        }
        rows.push_back(row);
    }
    return rows;
}

// Every colour type and a range of depths, tRNS and Adam7: the samples the rules give, in the
// layout auto chooses (32 for an alpha channel or a tRNS) or the one forced, whether the KVD
// rows are made on the decoding thread or beside it.
TEST(EncodeToKvd, ReadsEveryKindOfPng) {
    if (!pngSupported()) {
        GTEST_SKIP() << kPngMissingText;
    }
    struct Case {
        const char* name;
        std::uint8_t colourType;
        std::uint8_t bitDepth;
        bool interlaced;
        bool trns;
        LayoutChoice layout;
        std::uint32_t expectedDepth;
    };
    const Case cases[] = {
        {"grey 1", 0, 1, false, false, LayoutChoice::Auto, 24},
        {"grey 2, Adam7", 0, 2, true, false, LayoutChoice::Auto, 24},
        {"grey 4 with tRNS", 0, 4, false, true, LayoutChoice::Auto, 32},
        {"grey 16 with tRNS, Adam7", 0, 16, true, true, LayoutChoice::Auto, 32},
        {"RGB 8", 2, 8, false, false, LayoutChoice::Auto, 24},
        {"RGB 8 forced to 32: A = 255", 2, 8, false, false, LayoutChoice::Force32, 32},
        {"RGB 16 with tRNS", 2, 16, false, true, LayoutChoice::Auto, 32},
        {"palette 4 with tRNS, Adam7", 3, 4, true, true, LayoutChoice::Auto, 32},
        {"palette 8", 3, 8, false, false, LayoutChoice::Auto, 24},
        {"grey + alpha 8", 4, 8, false, false, LayoutChoice::Auto, 32},
        {"RGBA 8 forced to 24: A dropped", 6, 8, false, false, LayoutChoice::Force24, 24},
        {"RGBA 16, Adam7", 6, 16, true, false, LayoutChoice::Auto, 32},
    };
    std::mt19937 rng{17};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Odd sides, so that the Adam7 passes and the packed rows end part-way.
        test::SamplePicture picture =
            test::randomPicture(37, 11, c.colourType, c.bitDepth, c.interlaced, rng,
                                c.colourType == 3 ? 1u << c.bitDepth : 0);
        if (c.trns && c.colourType == 3) {
            picture.paletteAlpha = {0, 128, 255, 7};
        } else if (c.trns) {
            // A value that occurs: the first pixel's.
            picture.transparent = {picture.sample(0, 0, 0),
                                   picture.sample(0, 0, c.colourType == 2 ? 1 : 0),
                                   picture.sample(0, 0, c.colourType == 2 ? 2 : 0)};
        }
        const Bytes png = test::encodePng(picture);
        for (const unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            Bytes kvd;
            const EncodeResult result =
                encodeToKvd(test::readerOf(png), png.size(), c.layout, test::appenderTo(kvd), {},
                            kWindowBytes, threads);
            ASSERT_EQ(result.outcome, EncodeOutcome::Done) << result.problem;
            EXPECT_EQ(result.bitDepth, c.expectedDepth);
            EXPECT_EQ(result.kvdSize, kvd.size());
            EXPECT_EQ(rowsOf(kvd, c.expectedDepth), expectedRows(picture, c.expectedDepth));
        }
    }
}

// Damaged and hostile PNGs: the reader's own problem, and nothing written for those refused by
// what precedes the image data.
TEST(EncodeToKvd, RefusesDamagedPngs) {
    if (!pngSupported()) {
        GTEST_SKIP() << kPngMissingText;
    }
    std::mt19937 rng{23};
    const Bytes good = test::encodePng(test::randomPicture(40, 30, 6, 8, false, rng));
    const std::size_t idat = test::findChunk(good, "IDAT");
    const auto withHeader = [&](std::uint32_t width, std::uint32_t height) {
        Bytes png = good;
        test::putU32be(png, 16, width);
        test::putU32be(png, 20, height);
        test::fixCrc(png, 8);
        return png;
    };
    const auto withByte = [](Bytes png, std::size_t at, std::uint8_t value) {
        png[at] = value;
        return png;
    };
    // Past the zlib header, with the chunk's CRC mended: the stream itself is broken.
    Bytes brokenZlib = good;
    for (std::size_t i = idat + 10; i < idat + 30; ++i) {
        brokenZlib[i] = 0xFF;
    }
    test::fixCrc(brokenZlib, idat);
    Bytes lyingLength = good;
    test::putU32be(lyingLength, idat, 0x7FFFFFFF);
    const Bytes hugeText =
        test::insertedAt(good, idat, test::chunk("tEXt", Bytes(std::size_t{1} << 20, 'a')));
    struct Case {
        const char* name;
        Bytes png;
        EncodeOutcome expected;
        bool accepted; // the header passed: onAccepted ran before the damage was met
    };
    const Case cases[] = {
        {"signature only", test::prefix(good, 8), EncodeOutcome::Corrupt, false},
        {"cut in IHDR", test::prefix(good, 20), EncodeOutcome::Corrupt, false},
        {"cut in IDAT", test::prefix(good, idat + 30), EncodeOutcome::Corrupt, true},
        {"no IEND", test::prefix(good, good.size() - 12), EncodeOutcome::Corrupt, true},
        {"bad CRC of IHDR", withByte(good, 29, static_cast<std::uint8_t>(good[29] ^ 1)),
         EncodeOutcome::Corrupt, false},
        {"bad CRC of IDAT",
         withByte(good, good.size() - 13, static_cast<std::uint8_t>(good[good.size() - 13] ^ 1)),
         EncodeOutcome::Corrupt, true},
        {"broken zlib data", brokenZlib, EncodeOutcome::Corrupt, true},
        {"IDAT length beyond the file", lyingLength, EncodeOutcome::Corrupt, true},
        {"width 65536", withHeader(65536, 1), EncodeOutcome::TooLarge, false},
        {"width 0", withHeader(0, 30), EncodeOutcome::Corrupt, false},
        {"65535 x 65535 in a small file", withHeader(65535, 65535), EncodeOutcome::Corrupt, false},
        {"1 MiB text chunk: passed over", hugeText, EncodeOutcome::Done, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded out = encode(c.png, LayoutChoice::Auto);
        EXPECT_EQ(out.result.outcome, c.expected) << out.result.problem;
        EXPECT_EQ(out.acceptedCalls, c.accepted ? 1 : 0);
        if (c.expected != EncodeOutcome::Done) {
            EXPECT_FALSE(out.result.problem.empty());
        }
        if (!c.accepted) {
            EXPECT_TRUE(out.kvd.empty());
        }
    }
}

// KVD -> PNG -> KVD gives the same bytes, whatever the level and the threads; the threads do not
// change the PNG. A KVD refused in a row, one without pixels and a failed write are told apart.
TEST(EncodeToKvd, KvdToPngAndBackIsExact) {
    if (!pngSupported()) {
        GTEST_SKIP() << kPngMissingText;
    }
    std::mt19937 rng{29};
    for (const int depth : {24, 32}) {
        SCOPED_TRACE(depth);
        // Tall enough for several deflate strips and several windows of rows.
        const Bytes kvd = *test::convertToKvd(test::randomBmp(300, 1200, depth, rng));
        std::optional<Bytes> firstPng;
        for (const int level : {kDefaultCompression, 0, 1, 9}) {
            for (const unsigned threads : {1u, 2u}) {
                SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(threads) +
                             " threads");
                Bytes png;
                const KvdToPngResult result = convertKvdToPng(
                    test::readerOf(kvd), kvd.size(), test::appenderTo(png), {level, threads}, 5000);
                ASSERT_EQ(result.outcome, KvdToPngOutcome::Done) << result.problem.text;
                ASSERT_GT(png.size(), 26u);
                EXPECT_EQ(png[25], depth == 24 ? 2 : 6); // colour type: RGB or RGBA
                const Encoded back = encode(png, LayoutChoice::Auto);
                ASSERT_EQ(back.result.outcome, EncodeOutcome::Done) << back.result.problem;
                EXPECT_EQ(back.kvd, kvd);
                if (level == kDefaultCompression && threads == 1) {
                    firstPng = png;
                } else if (level == kDefaultCompression) {
                    EXPECT_EQ(png, firstPng);
                }
            }
        }
    }

    const Bytes kvd = *test::convertToKvd(test::randomBmp(260, 3, 24, rng));
    const Bytes empty = *test::convertToKvd(test::randomBmp(0, 3, 24, rng));
    struct Case {
        const char* name;
        Bytes kvd;
        bool writable;
        KvdToPngOutcome expected;
        std::int64_t offset; // -1: not looked at
    };
    const Case cases[] = {
        {"run byte out of range in row 1", test::with(kvd, 790, {0x03}), true,
         KvdToPngOutcome::Refused, 790},
        {"cut short", test::prefix(kvd, kvd.size() - 1), true, KvdToPngOutcome::Refused, -1},
        {"no pixels", empty, true, KvdToPngOutcome::Unsupported, 0},
        {"the output refuses its bytes", kvd, false, KvdToPngOutcome::WriteFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes png;
        const WriteBytes refuse = [](std::span<const std::uint8_t>) { return false; };
        const KvdToPngResult result = convertKvdToPng(test::readerOf(c.kvd), c.kvd.size(),
                                                      c.writable ? test::appenderTo(png) : refuse);
        EXPECT_EQ(result.outcome, c.expected);
        if (c.offset >= 0) {
            EXPECT_EQ(result.problem.offset, static_cast<std::uint64_t>(c.offset));
        }
        EXPECT_FALSE(result.problem.text.empty());
    }
}

} // namespace
} // namespace doz2era
