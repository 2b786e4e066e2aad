#include "convert/encode_to_kvd.h"

#include "bmp/bmp_reader.h"
#include "bmp_builder.h"
#include "bmpsuite_files.h"
#include "conversions.h"
#include "kvd/kvd_reader.h"

#include <gtest/gtest.h>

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
         EncodeOutcome::Unsupported},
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

} // namespace
} // namespace doz2era
