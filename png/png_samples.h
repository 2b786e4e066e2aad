#pragma once

#include "base/rows.h"

#include <array>
#include <cstdint>

namespace doz2era {

// The sample rules of the PNG readers, shared so that every build gives the same pixels: samples
// of 16 bits become round(v * 255 / 65535); grey of 1, 2 and 4 bits is scaled to 0..255 (x 255,
// x 85, x 17); grey goes to B = G = R; a palette entry takes its tRNS alpha; a tRNS colour makes
// the pixels whose stored samples equal it, at full bit depth, transparent and the others opaque.

inline constexpr std::uint8_t kPngGrey = 0;
inline constexpr std::uint8_t kPngRgb = 2;
inline constexpr std::uint8_t kPngPalette = 3;
inline constexpr std::uint8_t kPngGreyAlpha = 4;
inline constexpr std::uint8_t kPngRgba = 6;

struct PngSampleRules {
    std::uint32_t width = 0;
    std::uint8_t bitDepth = 0;
    std::uint8_t colourType = 0;
    std::array<std::array<std::uint8_t, 4>, 256> palette{}; // B, G, R, A
    std::uint32_t paletteSize = 0;
    bool transparentColour = false;             // a tRNS colour for grey or RGB pictures
    std::array<std::uint16_t, 3> transparent{}; // its grey in [0], or its R, G, B
};

// Converts one row of `rules.width` pixels as stored in the PNG once unfiltered (samples packed
// from the high bits below 8 bits, big-endian at 16) into `out` in `format`. Returns false at a
// palette index beyond the palette, with `badIndex` set.
bool convertPngRow(const PngSampleRules& rules, const std::uint8_t* in, std::uint8_t* out,
                   PixelFormat format, std::uint32_t& badIndex);

} // namespace doz2era
