// Writes the synthetic seeds of bmp_reader_fuzz (tests/fuzz/bmp-reader-corpus/synthetic-*.bmp):
// small BMPs of every kind the reader takes, each header size, RLE codes with deltas and early
// ends, and a few that it refuses. The corpus is committed; this only regenerates it:
//   g++ -std=c++20 -Itests tests/fuzz/make_bmp_reader_seeds.cpp -o /tmp/make_bmp_reader_seeds
//   /tmp/make_bmp_reader_seeds tests/fuzz/bmp-reader-corpus
// The bmpsuite-*.bmp seeds beside them are copies of files in tests/data/bmpsuite/ (see its
// README for their origin and terms).

#include "bmp_builder.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using doz2era::test::BmpLayout;
using doz2era::test::Bytes;

// Writes the synthetic seed BMPs. main describes each file as a BmpLayout through the palette,
// masked and rle helpers, buildBmp turns the layout into bytes, and save writes them into the
// folder as synthetic-NAME.bmp. Every random value comes from the one mt19937 that main seeds with
// a fixed number and passes to each helper, so the files only come out the same again if the calls
// keep their order. A negative height stands for top-down rows, and the last group of layouts is
// built so that the reader refuses them.
void save(const std::string& folder, const std::string& name, const Bytes& bytes) {
    std::ofstream out(folder + "/synthetic-" + name + ".bmp", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Gives height rows of width values, each rng() % limit. main passes 1 << depth as the limit, so a
// value fits in depth bits: depth 4 gives 0..15. At depth 32 the limit is 2^32, held in 64 bits,
// so the full 32-bit output of rng() passes.
std::vector<std::vector<std::uint32_t>> values(std::uint32_t width, std::uint32_t height,
                                               std::uint64_t limit, std::mt19937& rng) {
    std::vector<std::vector<std::uint32_t>> rows(height, std::vector<std::uint32_t>(width));
    for (auto& row : rows) {
        for (auto& v : row) {
            v = static_cast<std::uint32_t>(rng() % limit);
        }
    }
    return rows;
}

// A palette picture is always 7 pixels wide with three rows of values. The entries are random
// colours, and there may be fewer of them than the 1 << depth values that values draws. At depth 8
// with 5 entries, pixels can take any value from 0 to 255.
BmpLayout palette(std::uint32_t infoSize, std::uint16_t depth, std::size_t entries,
                  std::int32_t height, std::mt19937& rng) {
    BmpLayout layout;
    layout.infoSize = infoSize;
    layout.width = 7;
    layout.height = height;
    layout.bitCount = depth;
    for (std::size_t i = 0; i < entries; ++i) {
        layout.palette.push_back({static_cast<std::uint8_t>(rng()),
                                  static_cast<std::uint8_t>(rng()),
                                  static_cast<std::uint8_t>(rng())});
    }
    // height < 0 tells packRows to lay the rows out top-down, matching the negative height in the
    // header.
    layout.pixels =
        doz2era::test::packRows(values(7, 3, std::uint64_t{1} << depth, rng), depth, height < 0);
    return layout;
}

// A masked picture is 5 pixels wide with three rows. main gives compression 0 with no masks, or 3
// or 6 with three or four masks.
BmpLayout masked(std::uint32_t infoSize, std::uint16_t depth, std::uint32_t compression,
                 std::vector<std::uint32_t> masks, std::int32_t height, std::mt19937& rng) {
    BmpLayout layout;
    layout.infoSize = infoSize;
    layout.width = 5;
    layout.height = height;
    layout.bitCount = depth;
    layout.compression = compression;
    layout.masks = std::move(masks);
    layout.pixels =
        doz2era::test::packRows(values(5, 3, std::uint64_t{1} << depth, rng), depth, height < 0);
    return layout;
}

// The codes are taken as the pixel bytes unchanged. The palette holds 16 or 20 copies of one
// colour, with entry 1 set apart so that it differs from the rest.
BmpLayout rle(bool rle4, std::uint32_t width, std::int32_t height, Bytes codes) {
    BmpLayout layout;
    layout.width = static_cast<std::int32_t>(width);
    layout.height = height;
    layout.bitCount = rle4 ? 4 : 8;
    layout.compression = rle4 ? 2 : 1;
    layout.palette.assign(rle4 ? 16 : 20, {10, 20, 30});
    layout.palette[1] = {200, 100, 0};
    layout.pixels = std::move(codes);
    return layout;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: make_bmp_reader_seeds <corpus folder>\n");
        return 1;
    }
    const std::string folder = argv[1];
    // A fixed seed, so that a rerun writes the same bytes for each seed name.
    std::mt19937 rng{2032};
    using doz2era::test::buildBmp;

    save(folder, "pal1-40", buildBmp(palette(40, 1, 2, 3, rng)));
    save(folder, "pal2-40-3-entries", buildBmp(palette(40, 2, 3, 3, rng)));
    save(folder, "pal4-40-top-down", buildBmp(palette(40, 4, 16, -3, rng)));
    save(folder, "pal8-40-short-palette", buildBmp(palette(40, 8, 5, 3, rng)));
    save(folder, "pal8-12-os2-core", buildBmp(palette(12, 8, 6, 3, rng)));
    save(folder, "pal4-16-os2", buildBmp(palette(16, 4, 16, 3, rng)));
    save(folder, "pal8-64-os2", buildBmp(palette(64, 8, 9, 3, rng)));
    save(folder, "pal8-108", buildBmp(palette(108, 8, 4, 3, rng)));
    save(folder, "pal1-124-top-down", buildBmp(palette(124, 1, 2, -3, rng)));
    // 300 palette entries at depth 8, more than the 256 that 8 bits can index, with colorsUsed
    // saying 300 as well.
    BmpLayout clrUsed = palette(40, 8, 300, 3, rng);
    clrUsed.colorsUsed = 300;
    save(folder, "pal8-40-clrused-300", buildBmp(clrUsed));

    // Compression 0 with no masks relies on the default 16-bit layout. The next seeds give their
    // masks with compression 3, or with 6 when there are four masks.
    save(folder, "rgb16-555", buildBmp(masked(40, 16, 0, {}, 3, rng)));
    save(folder, "rgb16-565", buildBmp(masked(40, 16, 3, {0xF800, 0x7E0, 0x1F}, 3, rng)));
    save(folder, "rgba16-4444-56",
         buildBmp(masked(56, 16, 3, {0xF00, 0xF0, 0xF, 0xF000}, -3, rng)));
    save(folder, "rgba16-1555-alphabitfields",
         buildBmp(masked(40, 16, 6, {0x7C00, 0x3E0, 0x1F, 0x8000}, 3, rng)));
    save(folder, "rgb24-52", buildBmp(masked(52, 24, 0, {}, 3, rng)));
    save(folder, "rgb24-12-os2-core", buildBmp(masked(12, 24, 0, {}, 3, rng)));
    save(folder, "rgb24-top-down", buildBmp(masked(40, 24, 0, {}, -3, rng)));
    save(folder, "rgb32", buildBmp(masked(40, 32, 0, {}, 3, rng)));
    save(folder, "rgb32-standard-masks",
         buildBmp(masked(40, 32, 3, {0xFF0000, 0xFF00, 0xFF}, 3, rng)));
    save(folder, "rgba32-124-standard",
         buildBmp(masked(124, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, -3, rng)));
    save(folder, "rgba32-1010102-108",
         buildBmp(masked(108, 32, 3, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}, 3, rng)));
    save(folder, "rgb32-7187", buildBmp(masked(40, 32, 3, {0xFE000000, 0x1FFFF80, 0x7F}, 3, rng)));

    save(folder, "rle8-runs-absolute",
         buildBmp(rle(false, 5, 2, {3, 1, 0, 3, 2, 3, 4, 0, 0, 0, 5, 7, 0, 1})));
    save(folder, "rle8-delta-eol-eob",
         buildBmp(rle(false, 6, 4, {1, 2, 0, 2, 3, 1, 2, 7, 0, 0, 1, 5, 0, 2, 200, 9, 0, 1})));
    save(folder, "rle4-runs-absolute-delta",
         buildBmp(rle(true, 7, 3, {5, 0x12, 0, 3, 0xAB, 0xC0, 0, 0, 0, 2, 2, 0, 2, 0x34, 0, 1})));
    save(folder, "rle8-no-end-of-bitmap", buildBmp(rle(false, 2, 2, {2, 1, 0, 0, 2, 3})));
    // A height of 60000 reached with only four code bytes, so the file stays small while the
    // picture is tall.
    save(folder, "rle8-tall-from-few-codes", buildBmp(rle(false, 3, 60000, {3, 1, 0, 1})));

    BmpLayout jpeg;
    jpeg.infoSize = 124;
    jpeg.width = 5;
    jpeg.height = 3;
    jpeg.bitCount = 0;
    jpeg.compression = 4;
    jpeg.pixels = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0};
    save(folder, "refused-jpeg", buildBmp(jpeg));
    // Starts from a valid palette BMP with a 64-byte header, then writes 3 as four little-endian
    // bytes at offset 30. This is the seed named refused-os2-huffman.
    Bytes huffman = buildBmp(palette(64, 1, 2, 3, rng));
    doz2era::test::putLe(huffman, 30, 3, 4);
    save(folder, "refused-os2-huffman", huffman);
    save(folder, "refused-overlapping-masks",
         buildBmp(masked(40, 32, 3, {0xFF0000, 0x1FF00, 0xFF}, 3, rng)));
    // RLE compression with a negative height of -2, built to be refused.
    save(folder, "refused-rle-top-down", buildBmp(rle(false, 2, -2, {0, 1})));
    return 0;
}
