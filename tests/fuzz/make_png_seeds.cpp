// Writes the seeds of the PNG fuzz corpus (tests/fuzz/png-corpus/): small PNGs of every colour
// type and bit depth, interlaced or not, with and without tRNS. The corpus is committed; this only
// regenerates it:
//   g++ -std=c++20 -Itests tests/fuzz/make_png_seeds.cpp -lz -o /tmp/make_png_seeds
//   /tmp/make_png_seeds tests/fuzz/png-corpus

#include "png_builder.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

namespace {

using doz2era::test::PngBytes;

// Writes the PNG seeds into the folder as NAME.png, from a fixed-seed generator so that the same
// files come out each run. For each of the 15 colour type and bit depth kinds it encodes a random
// 9 x 7 picture twice, plain and Adam7-interlaced. It adds a -trns copy for the palette, grey and
// rgb kinds. A last rgb8 picture gets tEXt and gAMA chunks inserted ahead of its image data.
void save(const std::string& folder, const std::string& name, const PngBytes& bytes) {
    std::ofstream out(folder + "/" + name + ".png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: make_png_seeds <corpus folder>\n");
        return 1;
    }
    const std::string folder = argv[1];
    std::mt19937 rng{2026};
    struct Kind {
        const char* name;
        std::uint8_t colourType;
        std::uint8_t bitDepth;
    };
    const Kind kinds[] = {
        {"grey1", 0, 1},        {"grey2", 0, 2},    {"grey4", 0, 4},    {"grey8", 0, 8},
        {"grey16", 0, 16},      {"rgb8", 2, 8},     {"rgb16", 2, 16},   {"palette1", 3, 1},
        {"palette2", 3, 2},     {"palette4", 3, 4}, {"palette8", 3, 8}, {"greyalpha8", 4, 8},
        {"greyalpha16", 4, 16}, {"rgba8", 6, 8},    {"rgba16", 6, 16},
    };
    for (const Kind& kind : kinds) {
        for (const bool interlaced : {false, true}) {
            // 0 entries for a picture without a palette. Otherwise 2 to the bit depth, capped at
            // 16: depths 1, 2 and 4 give 2, 4 and 16, and depth 8 gives 16 rather than 256.
            const std::uint32_t paletteSize = kind.colourType != 3         ? 0
                                              : (1u << kind.bitDepth) > 16 ? 16
                                                                           : 1u << kind.bitDepth;
            auto picture = doz2era::test::randomPicture(9, 7, kind.colourType, kind.bitDepth,
                                                        interlaced, rng, paletteSize);
            std::string name = std::string(kind.name) + (interlaced ? "-adam7" : "");
            save(folder, name, doz2era::test::encodePng(picture));
            if (kind.colourType == 3) {
                picture.paletteAlpha = {0, 128, 255};
                save(folder, name + "-trns", doz2era::test::encodePng(picture));
            } else if (kind.colourType == 0 || kind.colourType == 2) {
                // The transparent colour is copied from the first pixel's samples, so at least
                // that pixel matches it. Grey repeats samples[0] three times, while rgb takes the
                // first three samples. Kinds 4 and 6 already carry alpha and get no tRNS copy.
                picture.transparent = {picture.samples[0], picture.samples[0], picture.samples[0]};
                if (kind.colourType == 2) {
                    picture.transparent = {picture.samples[0], picture.samples[1],
                                           picture.samples[2]};
                }
                save(folder, name + "-trns", doz2era::test::encodePng(picture));
            }
        }
    }
    // Ancillary chunks before the image data, which the reader skips.
    PngBytes withText =
        doz2era::test::encodePng(doz2era::test::randomPicture(5, 5, 2, 8, false, rng));
    // The IDAT position is found once and both chunks are inserted at it. The gAMA chunk, inserted
    // second, therefore lands ahead of the tEXt chunk.
    const std::size_t idat = doz2era::test::findChunk(withText, "IDAT");
    withText = doz2era::test::insertedAt(
        withText, idat, doz2era::test::chunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x'}));
    withText =
        doz2era::test::insertedAt(withText, idat, doz2era::test::chunk("gAMA", {0, 0, 0xB1, 0x8F}));
    save(folder, "rgb8-text-gama", withText);
    return 0;
}
