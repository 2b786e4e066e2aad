/*
 * Tests the PNG reader against files whose pixels are known in advance: each picture is built from
 * plain sample values, encoded by the in-memory builder, decoded through openPng and decodePngRows
 * by the decode helper, and compared with pixels worked out separately by expectedPixel from the
 * PNG rules. A fixture makes one valid file with a tEXt chunk and three IDAT chunks, and its
 * helpers flip bytes or rewrite fields and lengths to make damaged copies whose status and problem
 * text are checked. Other tests cover a sink on its own thread, a sink that stops decoding,
 * palette errors, chunks that do not fit the picture, and the memory limit on pictures held whole.
 */
#include "bmp_builder.h"
#include "conversions.h"
#include "png/png_reader.h"
#include "png_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace doz2era {
namespace {

using test::PngBytes;
using test::SamplePicture;

// The outcome of one decode, kept for the assertions: status is either the failure from openPng or
// the result of decodePngRows.
struct Decoded {
    PngStatus status = PngStatus::Ok;
    PngProblem problem;
    PngInfo info;
    std::vector<std::uint8_t> pixels; // every row handed to the sink, one after the other
    std::uint32_t rows = 0;
};

// Opens and then decodes, collecting every row. When openPng returns no reader, its problem must
// carry a status other than Ok, which becomes the result, and no rows are read. Otherwise each row
// must be width x bytesPerPixel(format) bytes, e.g. 13 pixels in Bgr give 39 bytes. The sink
// always returns true, so decoding runs to the end or to a problem, and the returned status must
// match the status in the problem.
Decoded decode(const PngBytes& png, PixelFormat format, const PngLimits& limits = {},
               const PngDecodeOptions& options = {}) {
    Decoded out;
    PngReaderPtr reader = openPng(test::readerOf(png), png.size(), out.info, out.problem, limits);
    if (!reader) {
        EXPECT_NE(out.problem.status, PngStatus::Ok);
        out.status = out.problem.status;
        return out;
    }
    const std::size_t rowBytes = std::size_t{out.info.width} * bytesPerPixel(format);
    out.status = decodePngRows(
        *reader, format,
        [&](std::span<const std::uint8_t> row) {
            EXPECT_EQ(row.size(), rowBytes);
            out.pixels.insert(out.pixels.end(), row.begin(), row.end());
            ++out.rows;
            return true;
        },
        out.problem, options);
    EXPECT_EQ(out.status, out.problem.status);
    return out;
}

// The B, G, R, A a pixel must decode to, from the rules: samples scaled as round(v * 255 / max),
// grey to B = G = R, the palette and its tRNS alpha, a tRNS colour matched at full depth.
std::array<std::uint8_t, 4> expectedPixel(const SamplePicture& p, std::uint32_t x,
                                          std::uint32_t y) {
    // The largest sample at the depth: 1 at 1 bit, 3 at 2 bits, 255 at 8, 65535 at 16. A 2-bit
    // sample of 2 thus scales to round(2 x 255 / 3) = 170.
    const double max = std::pow(2.0, p.bitDepth) - 1;
    const auto level = [&](std::uint32_t channel) {
        return static_cast<std::uint8_t>(std::lround(p.sample(x, y, channel) * 255.0 / max));
    };
    std::array<std::uint8_t, 4> bgra{};
    switch (p.colourType) {
    case 0:
        bgra = {level(0), level(0), level(0), 255};
        // The tRNS colour is compared with the raw sample, not the scaled level, so at 16 bits two
        // values with the same high byte still differ.
        if (p.transparent && p.sample(x, y, 0) == (*p.transparent)[0]) {
            bgra[3] = 0;
        }
        break;
    case 2:
        // Samples are stored R, G, B, so channel 2 comes first in B, G, R.
        bgra = {level(2), level(1), level(0), 255};
        if (p.transparent && p.sample(x, y, 0) == (*p.transparent)[0] &&
            p.sample(x, y, 1) == (*p.transparent)[1] && p.sample(x, y, 2) == (*p.transparent)[2]) {
            bgra[3] = 0;
        }
        break;
    // A palette index is not scaled; it picks the colour, and an index past the end of
    // paletteAlpha stays opaque at 255.
    case 3: {
        const std::uint16_t index = p.sample(x, y, 0);
        const auto& rgb = p.palette[index];
        bgra = {rgb[2], rgb[1], rgb[0],
                index < p.paletteAlpha.size() ? p.paletteAlpha[index] : std::uint8_t{255}};
        break;
    }
    case 4:
        bgra = {level(0), level(0), level(0), level(1)};
        break;
    // Colour type 6: R, G, B, A samples reordered to B, G, R, A.
    default:
        bgra = {level(2), level(1), level(0), level(3)};
        break;
    }
    return bgra;
}

// Row by row, each pixel cut to the first bytesPerPixel bytes of B, G, R, A, so Bgr simply drops
// the alpha.
std::vector<std::uint8_t> expectedPixels(const SamplePicture& p, PixelFormat format) {
    std::vector<std::uint8_t> pixels;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const auto bgra = expectedPixel(p, x, y);
            pixels.insert(pixels.end(), bgra.begin(), bgra.begin() + bytesPerPixel(format));
        }
    }
    return pixels;
}

// Gives `p` a tRNS colour: that of the first pixel, which therefore matches; for 16 bits, the
// second pixel differs from it in the low byte alone and must stay opaque.
void addTransparentColour(SamplePicture& p) {
    // Grey has one channel in tRNS, RGB three; the picture needs at least one pixel. Grey copies
    // its value into [1] and [2] as well.
    const std::uint32_t channels = p.colourType == 0 ? 1 : 3;
    std::array<std::uint16_t, 3> colour{};
    for (std::uint32_t c = 0; c < channels; ++c) {
        colour[c] = p.samples[c];
    }
    if (channels == 1) {
        colour[1] = colour[2] = colour[0];
    }
    p.transparent = colour;
    // With 16 bits the second pixel is made equal to the colour and then has the low bit of its
    // first channel flipped, e.g. grey 0x1234 becomes 0x1235 beside it, which expectedPixel keeps
    // opaque.
    if (p.bitDepth == 16 && p.width > 1) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            p.samples[channels + c] = colour[c];
        }
        p.samples[channels] = static_cast<std::uint16_t>(colour[0] ^ 0x0001);
    }
}

// Every allowed colour type and depth, at two sizes, with and without interlacing and tRNS,
// decoded to both Bgr and Bgra.
TEST(PngReader, EveryColourTypeDepthInterlacingAndTransparency) {
    struct Case {
        const char* name;
        std::uint8_t colourType;
        std::uint8_t bitDepth;
    };
    const Case cases[] = {
        {"grey 1", 0, 1},         {"grey 2", 0, 2},    {"grey 4", 0, 4},    {"grey 8", 0, 8},
        {"grey 16", 0, 16},       {"rgb 8", 2, 8},     {"rgb 16", 2, 16},   {"palette 1", 3, 1},
        {"palette 2", 3, 2},      {"palette 4", 3, 4}, {"palette 8", 3, 8}, {"grey+alpha 8", 4, 8},
        {"grey+alpha 16", 4, 16}, {"rgba 8", 6, 8},    {"rgba 16", 6, 16},
    };
    // 13 x 11 leaves every Adam7 pass partly filled; 1 x 1 leaves six of them empty.
    const std::array<std::array<std::uint32_t, 2>, 2> sizes = {{{13, 11}, {1, 1}}};
    // A fixed seed makes every run build the same pictures.
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        for (const auto& [width, height] : sizes) {
            for (const bool interlaced : {false, true}) {
                for (const bool withTrns : {false, true}) {
                    // Only grey, RGB and palette pictures get a tRNS chunk here; types 4 and 6
                    // skip the tRNS variants.
                    const bool trnsAllowed =
                        c.colourType == 0 || c.colourType == 2 || c.colourType == 3;
                    if (withTrns && !trnsAllowed) {
                        continue;
                    }
                    const std::string name = std::string(c.name) + " " + std::to_string(width) +
                                             "x" + std::to_string(height) +
                                             (interlaced ? " interlaced" : "") +
                                             (withTrns ? " tRNS" : "");
                    SCOPED_TRACE(name);
                    // Palettes one colour short of the depth's range (of 200 at 8 bits), so that
                    // the largest index is not always in use.
                    const std::uint32_t paletteSize = c.colourType != 3 ? 0
                                                      : c.bitDepth == 8
                                                          ? 200
                                                          : std::max(1u, (1u << c.bitDepth) - 1);
                    // The palette sizes work out as 1 colour at 1 bit (so every index is 0), 3 at
                    // 2 bits, 15 at 4 bits and 200 at 8 bits.
                    SamplePicture p = test::randomPicture(width, height, c.colourType, c.bitDepth,
                                                          interlaced, rng, paletteSize);
                    // paletteSize / 2 + 1 alpha values, so larger palettes keep indexes past the
                    // list opaque: 15 colours give 8 values and indexes 8 to 14 stay at 255.
                    if (withTrns && c.colourType == 3) {
                        for (std::uint32_t i = 0; i < paletteSize / 2 + 1; ++i) {
                            p.paletteAlpha.push_back(static_cast<std::uint8_t>(rng()));
                        }
                    } else if (withTrns) {
                        addTransparentColour(p);
                    }
                    const PngBytes png = test::encodePng(p);
                    ASSERT_FALSE(png.empty());
                    // The same file is decoded twice, once per pixel format, each against its own
                    // expected bytes.
                    for (const PixelFormat format : {PixelFormat::Bgr, PixelFormat::Bgra}) {
                        const Decoded d = decode(png, format);
                        ASSERT_EQ(d.status, PngStatus::Ok) << d.problem.text;
                        EXPECT_EQ(d.info.width, width);
                        EXPECT_EQ(d.info.height, height);
                        EXPECT_EQ(d.info.interlaced, interlaced);
                        // Alpha is expected from any tRNS chunk or from an alpha channel, i.e.
                        // colour types 4 and 6.
                        EXPECT_EQ(d.info.hasAlpha, withTrns || c.colourType >= 4);
                        EXPECT_EQ(d.rows, height);
                        EXPECT_EQ(d.pixels, expectedPixels(p, format));
                    }
                }
            }
        }
    }
}

// Rows handed to a sink on its own thread arrive whole and in order, over several windows.
TEST(PngReader, SinkOnItsOwnThreadGetsTheSameRows) {
    std::mt19937 rng(11);
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
        // 3000 x 300 RGBA: 12000-byte rows, 87 to a window of 1 MiB, so four windows.
        const SamplePicture p = test::randomPicture(3000, 300, 6, 8, interlaced, rng);
        const PngBytes png = test::encodePng(p);
        // The sink is run on its own thread; the bytes must equal the same expected pixels as a
        // direct decode, so no row is lost, torn or reordered.
        const Decoded d = decode(png, PixelFormat::Bgra, {}, {.sinkOnOwnThread = true});
        ASSERT_EQ(d.status, PngStatus::Ok) << d.problem.text;
        EXPECT_EQ(d.pixels, expectedPixels(p, PixelFormat::Bgra));
    }
}

// The sink returns false on its third call (calls 1 and 2 give true), so decoding must end as
// Stopped with exactly three calls and no row after the refusal, on either thread.
TEST(PngReader, SinkStopsTheDecoder) {
    std::mt19937 rng(12);
    const PngBytes png = test::encodePng(test::randomPicture(3000, 100, 2, 8, false, rng));
    for (const bool ownThread : {false, true}) {
        SCOPED_TRACE(ownThread ? "sink on its own thread" : "sink on the decoder's thread");
        PngInfo info;
        PngProblem problem;
        PngReaderPtr reader = openPng(test::readerOf(png), png.size(), info, problem);
        ASSERT_TRUE(reader);
        int calls = 0;
        const PngStatus status = decodePngRows(
            *reader, PixelFormat::Bgr, [&](std::span<const std::uint8_t>) { return ++calls < 3; },
            problem, {.sinkOnOwnThread = ownThread});
        EXPECT_EQ(status, PngStatus::Stopped);
        EXPECT_EQ(calls, 3);
    }
}

// The bytes of one small valid PNG, with a tEXt chunk before the image data and the image data
// in several IDAT chunks, and the damage done to it.
class DamagedPng : public ::testing::Test {
  protected:
    // Encodes a 40 x 30 RGBA picture, then rebuilds the file: the chunks before IDAT are kept, a
    // tEXt chunk follows, and the IDAT data is split into three chunks before IEND.
    void SetUp() override {
        std::mt19937 rng(3);
        picture = test::randomPicture(40, 30, 6, 8, false, rng);
        const PngBytes plain = test::encodePng(picture);
        // Cut the single IDAT of libspng into three.
        const std::size_t idat = test::findChunk(plain, "IDAT");
        const std::uint32_t length = test::readU32be(plain, idat);
        const auto data = plain.begin() + static_cast<std::ptrdiff_t>(idat + 8);
        png.assign(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(idat));
        // The tEXt data is the keyword, a zero separator and the text.
        const PngBytes text = test::chunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'});
        png.insert(png.end(), text.begin(), text.end());
        // Pieces of 10 bytes, then up to half the data, then the rest; with 3000 bytes of data
        // that is 10, 1490 and 1500.
        const std::uint32_t cuts[] = {0, 10, length / 2, length};
        for (int i = 0; i < 3; ++i) {
            const PngBytes piece = test::chunk("IDAT", {data + cuts[i], data + cuts[i + 1]});
            png.insert(png.end(), piece.begin(), piece.end());
        }
        // Skips the 4-byte CRC of the old IDAT, so what is copied begins at IEND.
        png.insert(png.end(), data + length + 4, plain.end()); // IEND
    }

    // Offset of the length field of the nth chunk of that type, or png.size() when there is none.
    std::size_t at(const char* type, int nth = 0) const { return test::findChunk(png, type, nth); }

    // `png` with the byte at `offset` flipped.
    PngBytes flipped(std::size_t offset) const {
        PngBytes bytes = png;
        // XOR with 0x55 changes four bits, so the byte always ends up different.
        bytes[offset] ^= 0x55;
        return bytes;
    }

    // `png` with the big-endian field at `offset` set to `value`, its chunk's CRC recomputed.
    PngBytes withField(std::size_t chunkAt, std::size_t offset, std::uint32_t value) const {
        PngBytes bytes = png;
        test::putU32be(bytes, offset, value);
        // The CRC is recomputed, so the only fault a reader can see is the new field value.
        test::fixCrc(bytes, chunkAt);
        return bytes;
    }

    // `png` with the length of the chunk at `chunkAt` set to `length` (the CRC does not cover it).
    PngBytes withLength(std::size_t chunkAt, std::uint32_t length) const {
        PngBytes bytes = png;
        // The stored CRC stays as it was, so the reader reads a different amount of data for the
        // chunk and checks that CRC against it.
        test::putU32be(bytes, chunkAt, length);
        return bytes;
    }

    // The sample values behind png, used for the expected pixels.
    SamplePicture picture;
    PngBytes png;
};

TEST_F(DamagedPng, TheUndamagedFileDecodes) {
    const Decoded d = decode(png, PixelFormat::Bgra);
    ASSERT_EQ(d.status, PngStatus::Ok) << d.problem.text;
    EXPECT_EQ(d.pixels, expectedPixels(picture, PixelFormat::Bgra));
}

TEST_F(DamagedPng, EachDamageGivesOneClearProblem) {
    const std::size_t ihdr = at("IHDR");
    const std::size_t text = at("tEXt");
    // nth 1 is the second IDAT, the middle piece after the 10-byte first one.
    const std::size_t idat = at("IDAT", 1);
    const std::size_t iend = at("IEND");
    const auto cut = [&](std::size_t size) { return test::prefix(png, size); };
    struct Case {
        const char* name;
        PngBytes bytes;
        PngStatus expected;
        const char* text; // the start of the problem's text
    };
    PngBytes brokenZlib = png;
    for (std::size_t i = 0; i < 8; ++i) {
        brokenZlib[idat + 8 + i] = 0xFF; // deflate block type 3 does not exist
    }
    // The CRC is recomputed so the overwritten bytes are reported as broken zlib data, not as a
    // bad CRC.
    test::fixCrc(brokenZlib, idat);
    // The image data inflated, changed and deflated again into one IDAT.
    const auto withFiltered = [&](const std::function<void(PngBytes&)>& change) {
        const PngBytes stream = test::idatStream(png);
        // Each row is one filter byte plus 40 x 4 sample bytes, 161 bytes, so 30 rows take 4830
        // bytes.
        PngBytes filtered((std::size_t{picture.width} * 4 + 1) * picture.height);
        uLongf size = static_cast<uLongf>(filtered.size());
        EXPECT_EQ(
            uncompress(filtered.data(), &size, stream.data(), static_cast<uLong>(stream.size())),
            Z_OK);
        change(filtered);
        uLongf room = compressBound(static_cast<uLong>(filtered.size()));
        PngBytes deflated(room);
        EXPECT_EQ(
            compress(deflated.data(), &room, filtered.data(), static_cast<uLong>(filtered.size())),
            Z_OK);
        deflated.resize(room);
        PngBytes bytes = test::prefix(png, at("IDAT"));
        const PngBytes oneIdat = test::chunk("IDAT", deflated);
        bytes.insert(bytes.end(), oneIdat.begin(), oneIdat.end());
        bytes.insert(bytes.end(), png.begin() + static_cast<std::ptrdiff_t>(iend), png.end());
        return bytes;
    };
    const PngBytes badFilter =
        withFiltered([&](PngBytes& f) { f[5 * (picture.width * 4 + 1)] = 9; });
    const PngBytes tooFewRows =
        withFiltered([&](PngBytes& f) { f.resize(10 * (picture.width * 4 + 1)); });
    // A chunk type whose first letter is upper case is critical under the PNG naming rules, so the
    // reader can not just skip it.
    PngBytes unknownCritical = test::insertedAt(png, at("IDAT"), test::chunk("ABCD", {1, 2, 3}));
    // 20 << 20 is 20 MiB of text in one ancillary chunk.
    const PngBytes hugeText = test::chunk("tEXt", PngBytes(20u << 20, 'a'));
    PngBytes manyChunks = png;
    for (const char* type : {"tEXt", "zTXt", "iTXt", "iCCP", "eXIf", "tEXt", "tEXt", "tEXt"}) {
        // Each chunk goes in at the same offset, so the eight 900000-byte chunks stack up in front
        // of tEXt, 7.2 million bytes in all.
        manyChunks = test::insertedAt(manyChunks, text, test::chunk(type, PngBytes(900000, 'b')));
    }
    // text is only a prefix of the expected problem text, so an empty one accepts any text.
    const Case cases[] = {
        {"empty file", {}, PngStatus::NotPng, "no PNG signature"},
        {"cut in the signature", cut(5), PngStatus::NotPng, "no PNG signature"},
        {"not a PNG", flipped(1), PngStatus::NotPng, "no PNG signature"},
        {"cut after the signature", cut(8), PngStatus::Corrupt, "file cut short"},
        {"cut in IHDR", cut(ihdr + 12), PngStatus::Corrupt, "file cut short"},
        {"cut in tEXt", cut(text + 14), PngStatus::Corrupt, "file cut short in chunk tEXt"},
        {"cut in IDAT", cut(idat + 20), PngStatus::Corrupt, "file cut short in chunk IDAT"},
        {"cut before IEND", cut(iend), PngStatus::Corrupt, "file cut short"},
        {"cut in the CRC of IEND", cut(png.size() - 1), PngStatus::Corrupt,
         "file cut short in chunk IEND"},
        {"bad CRC in IEND", flipped(png.size() - 1), PngStatus::Corrupt, "bad CRC in chunk IEND"},
        {"bad CRC in IHDR", flipped(ihdr + 8 + 13), PngStatus::Corrupt, "bad CRC in chunk IHDR"},
        {"bad CRC in IDAT", flipped(idat + 8 + 3), PngStatus::Corrupt, "bad CRC in chunk IDAT"},
        {"bad CRC in tEXt is ignored", flipped(text + 9), PngStatus::Ok, ""},
        {"broken zlib data", brokenZlib, PngStatus::Corrupt, "broken zlib data"},
        {"unknown row filter", badFilter, PngStatus::Corrupt, "unknown row filter"},
        {"image data ends before the last row", tooFewRows, PngStatus::Corrupt,
         "image data ends before the last row"},
        {"width 0", withField(ihdr, ihdr + 8, 0), PngStatus::Corrupt, ""},
        {"width above 65535", withField(ihdr, ihdr + 8, 65536), PngStatus::TooLarge,
         "picture of 65536 x 30 pixels"},
        {"height above 2^31 - 1", withField(ihdr, ihdr + 12, 0x80000000u), PngStatus::Corrupt, ""},
        {"sides the data can not fill", withField(ihdr, ihdr + 8, 60000), PngStatus::Corrupt,
         "a picture of 60000 x 30 pixels needs more data"},
        {"IDAT length past the end", withLength(idat, 0x10000), PngStatus::Corrupt,
         "file cut short in chunk IDAT"},
        {"IDAT length short of its data", withLength(idat, 5), PngStatus::Corrupt,
         "bad CRC in chunk IDAT"},
        {"IDAT length above 2^31 - 1", withLength(idat, 0x80000001u), PngStatus::Corrupt, ""},
        {"tEXt length past the end", withLength(text, 0x7FFFFFF0u), PngStatus::Corrupt,
         "file cut short in chunk tEXt"},
        {"huge tEXt is skipped", test::insertedAt(png, text, hugeText), PngStatus::Ok, ""},
        {"many large ancillary chunks are skipped", manyChunks, PngStatus::Ok, ""},
        {"a broken iCCP is skipped", test::insertedAt(png, text, test::chunk("iCCP", {1, 2, 3})),
         PngStatus::Ok, ""},
        {"cut in a skipped chunk", cut(text + 12), PngStatus::Corrupt,
         "file cut short in chunk tEXt"},
        {"unknown critical chunk", unknownCritical, PngStatus::Unsupported,
         "unknown critical chunk"},
        {"unknown ancillary chunk is ignored",
         test::insertedAt(png, at("IDAT"), test::chunk("abCD", {1, 2, 3})), PngStatus::Ok, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.bytes, PixelFormat::Bgra);
        EXPECT_EQ(d.status, c.expected) << d.problem.text;
        // rfind from position 0 returns 0 only when the problem text starts with c.text.
        EXPECT_EQ(d.problem.text.rfind(c.text, 0), 0u) << d.problem.text;
        // Files that decode must still give the original pixels, so skipping the extra chunks
        // disturbed nothing.
        if (c.expected == PngStatus::Ok) {
            EXPECT_EQ(d.pixels, expectedPixels(picture, PixelFormat::Bgra));
        }
    }
}

// Whatever prefix of the file is read, the reader refuses it and reads nothing outside it.
TEST_F(DamagedPng, EveryPrefixIsRefused) {
    // Every length from 0 to one byte short of the whole file; only Corrupt and NotPng are
    // accepted, never Ok or a stop.
    for (std::size_t size = 0; size < png.size(); ++size) {
        const PngBytes bytes = test::prefix(png, size);
        const Decoded d = decode(bytes, PixelFormat::Bgr);
        ASSERT_TRUE(d.status == PngStatus::Corrupt || d.status == PngStatus::NotPng)
            << size << ": " << d.problem.text;
    }
}

TEST_F(DamagedPng, FailedReadIsNotCorruption) {
    // 4 lies inside the signature; at("IDAT", 1) + 10 is two bytes into the data of the second
    // IDAT.
    for (const std::size_t failFrom : {std::size_t{4}, at("IDAT", 1) + 10}) {
        SCOPED_TRACE(failFrom);
        PngInfo info;
        PngProblem problem;
        PngReaderPtr reader = openPng(test::readerOf(png, failFrom), png.size(), info, problem);
        // When openPng returns no reader, its problem is the one checked; otherwise decodePngRows
        // must set it.
        if (reader) {
            decodePngRows(
                *reader, PixelFormat::Bgr, [](std::span<const std::uint8_t>) { return true; },
                problem);
        }
        EXPECT_EQ(problem.status, PngStatus::ReadFailed) << problem.text;
    }
}

// A 9 x 4 picture at 4 bits with a 12-colour palette, so valid indexes are 0 to 11.
TEST(PngReader, PaletteProblems) {
    std::mt19937 rng(5);
    SamplePicture p = test::randomPicture(9, 4, 3, 4, false, rng, 12);
    // Sample 10 is the pixel at column 1 of row 1; 12 is one past the last colour.
    p.samples[10] = 12; // beyond the palette
    const Decoded beyond = decode(test::encodePng(p), PixelFormat::Bgr);
    EXPECT_EQ(beyond.status, PngStatus::Corrupt);
    EXPECT_EQ(beyond.problem.text, "palette index 12 beyond the 12 colours of PLTE");

    PngBytes noPalette = test::encodePng(p);
    const std::size_t plte = test::findChunk(noPalette, "PLTE");
    // A whole chunk spans 12 + length bytes: length field, type, data and CRC.
    noPalette.erase(noPalette.begin() + static_cast<std::ptrdiff_t>(plte),
                    noPalette.begin() +
                        static_cast<std::ptrdiff_t>(plte + 12 + test::readU32be(noPalette, plte)));
    EXPECT_EQ(decode(noPalette, PixelFormat::Bgr).status, PngStatus::Corrupt);

    // A bad index in row 10 of a file cut short further on: the index is the first problem,
    // whichever thread converts the rows. (The Windows reader walks the whole file before its
    // first row, so there the cut comes first.)
    SamplePicture tall = test::randomPicture(3000, 100, 3, 8, false, rng, 12);
    // Row 10, column 5 of a 3000-pixel-wide 8-bit palette picture.
    tall.samples[std::size_t{3000} * 10 + 5] = 12;
    const PngBytes whole = test::encodePng(tall);
    // The file keeps only four fifths of its bytes, so the image data is cut short after the bad
    // index.
    const PngBytes cut = test::prefix(whole, whole.size() * 4 / 5);
    const Decoded direct = decode(cut, PixelFormat::Bgr);
    const Decoded threaded = decode(cut, PixelFormat::Bgr, {}, {.sinkOnOwnThread = true});
    EXPECT_EQ(direct.status, PngStatus::Corrupt);
    EXPECT_EQ(threaded.status, PngStatus::Corrupt);
    EXPECT_EQ(threaded.problem.text, direct.problem.text);
    EXPECT_EQ(threaded.pixels, direct.pixels);
#ifndef _WIN32
    EXPECT_EQ(direct.problem.text, "palette index 12 beyond the 12 colours of PLTE");
    // Ten rows of 3000 Bgr pixels at 3 bytes each, 90000 bytes.
    EXPECT_EQ(direct.pixels.size(), std::size_t{3000} * 3 * 10); // the rows above it
#endif
}

// A tRNS or PLTE chunk that does not fit the picture is passed over, as libspng passes over it:
// the picture decodes, opaque where it has no alpha channel.
TEST(PngReader, ChunksThatDoNotFitArePassedOver) {
    struct Case {
        const char* name;
        std::uint8_t colourType;
        const char* type;
        PngBytes data;
        const char* before; // the chunk it goes in front of
    };
    const Case cases[] = {
        {"palette: more alpha values than colours", 3, "tRNS", {1, 2, 3, 4, 5}, "IDAT"},
        {"palette: tRNS before PLTE", 3, "tRNS", {1}, "PLTE"},
        {"grey: a tRNS of 3 bytes", 0, "tRNS", {0, 1, 0}, "IDAT"},
        {"RGB: a tRNS of 2 bytes", 2, "tRNS", {0, 1}, "IDAT"},
        {"RGBA: a tRNS colour", 6, "tRNS", {0, 1, 0, 1, 0, 1}, "IDAT"},
        {"grey: a palette", 0, "PLTE", {1, 2, 3}, "IDAT"},
    };
    std::mt19937 rng(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A 5 x 4 picture at 8 bits, with a 4-colour palette for type 3.
        const SamplePicture p =
            test::randomPicture(5, 4, c.colourType, 8, false, rng, c.colourType == 3 ? 4 : 0);
        const PngBytes plain = test::encodePng(p);
        const PngBytes png =
            test::insertedAt(plain, test::findChunk(plain, c.before), test::chunk(c.type, c.data));
        const Decoded d = decode(png, PixelFormat::Bgra);
        ASSERT_EQ(d.status, PngStatus::Ok) << d.problem.text;
        // Only RGBA keeps alpha; none of the inserted tRNS chunks may add it.
        EXPECT_EQ(d.info.hasAlpha, c.colourType == 6);
        // Expected from p, which knows nothing of the inserted chunk, so every pixel without an
        // alpha channel is opaque.
        EXPECT_EQ(d.pixels, expectedPixels(p, PixelFormat::Bgra));
    }
}

// The Windows Imaging Component decodes every picture whole, interlaced or not, so the Windows
// reader holds every picture to the memory limit.
#ifdef _WIN32
constexpr bool kEveryPictureHeldWhole = true;
#else
constexpr bool kEveryPictureHeldWhole = false;
#endif

// An interlaced picture is held whole: above the limit it is refused before any memory is taken;
// a picture that is not interlaced is not held, so the same limit does not apply to it.
TEST(PngReader, InterlacedPictureAboveTheMemoryLimit) {
    std::mt19937 rng(6);
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
        // 20 x 10 RGBA is 200 pixels at 4 bytes, 800 bytes when held whole.
        const PngBytes png = test::encodePng(test::randomPicture(20, 10, 6, 8, interlaced, rng));
        const bool held = interlaced || kEveryPictureHeldWhole;
        // A limit one byte below the 800 the picture needs.
        const Decoded d = decode(png, PixelFormat::Bgra, {.maxInterlacedBytes = 799});
        EXPECT_EQ(d.status, held ? PngStatus::TooLarge : PngStatus::Ok) << d.problem.text;
        // pictureBytes is 0 when the picture is not held whole.
        EXPECT_EQ(d.info.pictureBytes, held ? 800u : 0u);
        // At exactly 800 bytes the picture decodes, so a picture the size of the limit is allowed.
        EXPECT_EQ(decode(png, PixelFormat::Bgra, {.maxInterlacedBytes = 800}).status,
                  PngStatus::Ok);
    }
}

} // namespace
} // namespace doz2era
