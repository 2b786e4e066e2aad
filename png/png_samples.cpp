/*
 * Converts one unfiltered PNG row into pixels of B, G, R and, for Bgra, alpha. convertPngRow tries
 * three 8-bit fast paths first. Every other case goes through a per-pixel switch on the colour
 * type, which reads packed or big-endian samples through the helpers and scales them to 0..255. A
 * palette index past the palette stops the row early and returns false; the pixels already written
 * stay written.
 */
#include "png/png_samples.h"

#include <cstring>

namespace doz2era {

namespace {

// round(v * 255 / 65535), exactly.
constexpr std::uint8_t scale16(std::uint32_t v) {
    // Adding 32767, half of 65535, before the division rounds to nearest: 65535 gives 255, 128
    // gives 0 and 129 gives 1. The largest product, 65535 * 255, fits in 32 bits.
    return static_cast<std::uint8_t>((v * 255 + 32767) / 65535);
}

std::uint32_t readU16be(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 8 | at[1];
}

// Sample `index` of a row of samples of `depth` bits (1, 2, 4 or 8), packed from the high bits.
std::uint32_t packedSample(const std::uint8_t* row, std::uint64_t index, std::uint32_t depth) {
    const std::uint64_t bit = index * depth;
    // Example: depth 2 and index 5 give bit 10, so the sample is in byte 1 at shift 8 - 2 - 2 = 4,
    // and the mask keeps 2 bits.
    const auto shift = static_cast<std::uint32_t>(8 - depth - bit % 8);
    return (std::uint32_t{row[bit / 8]} >> shift) & ((1u << depth) - 1);
}

// A grey sample of `depth` bits as 0..255.
std::uint8_t greyLevel(std::uint32_t sample, std::uint32_t depth) {
    // Each factor maps the largest sample to 255: 1 x 255, 3 x 85, 15 x 17. Depth 8 falls to the
    // default and is returned as it is.
    switch (depth) {
    case 1:
        return static_cast<std::uint8_t>(sample * 255);
    case 2:
        return static_cast<std::uint8_t>(sample * 85);
    case 4:
        return static_cast<std::uint8_t>(sample * 17);
    case 16:
        return scale16(sample);
    default:
        return static_cast<std::uint8_t>(sample);
    }
}

} // namespace

bool convertPngRow(const PngSampleRules& rules, const std::uint8_t* in, std::uint8_t* out,
                   PixelFormat format, std::uint32_t& badIndex) {
    const std::uint32_t width = rules.width;
    const std::uint32_t depth = rules.bitDepth;
    const bool withAlpha = format == PixelFormat::Bgra;
    const std::size_t step = withAlpha ? 4 : 3;

    // The common 8-bit cases, without per-pixel switches.
    if (depth == 8 && rules.colourType == kPngRgba && withAlpha) {
        // R and B swapped within each pixel taken whole: a loop the compiler turns into vector
        // shuffles, several times faster than byte by byte.
        for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, in, 4);
            // With the low byte first in memory, the mask keeps bytes 1 and 3 (G, A), and the
            // shifts exchange bytes 0 and 2 (R, B).
            pixel = (pixel & 0xFF00FF00u) | (pixel >> 16 & 0xFFu) | (pixel & 0xFFu) << 16;
            std::memcpy(out, &pixel, 4);
        }
        return true;
    }
    if (depth == 8 && rules.colourType == kPngRgba) {
        for (std::uint32_t x = 0; x < width; ++x, in += 4, out += step) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            if (withAlpha) {
                out[3] = in[3];
            }
        }
        return true;
    }
    // A tRNS colour needs a compare on every pixel, so RGB with one takes the general loop.
    if (depth == 8 && rules.colourType == kPngRgb && !rules.transparentColour) {
        for (std::uint32_t x = 0; x < width; ++x, in += 3, out += step) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            if (withAlpha) {
                out[3] = 255;
            }
        }
        return true;
    }

    // From here `in` stays at the row start, and each case finds pixel x by its own offset.
    const std::array<std::uint16_t, 3>& trns = rules.transparent;
    for (std::uint32_t x = 0; x < width; ++x, out += step) {
        std::uint8_t b = 0;
        std::uint8_t g = 0;
        std::uint8_t r = 0;
        std::uint8_t a = 255;
        switch (rules.colourType) {
        case kPngGrey: {
            const std::uint32_t sample =
                depth == 16 ? readU16be(in + 2 * x) : packedSample(in, x, depth);
            b = g = r = greyLevel(sample, depth);
            // The compare uses the raw sample before scaling, so a 16-bit grey matches only if all
            // 16 bits are equal.
            if (rules.transparentColour && sample == trns[0]) {
                a = 0;
            }
            break;
        }
        case kPngRgb: {
            std::uint32_t rs = 0;
            std::uint32_t gs = 0;
            std::uint32_t bs = 0;
            if (depth == 16) {
                const std::uint8_t* p = in + 6 * std::size_t{x};
                rs = readU16be(p);
                gs = readU16be(p + 2);
                bs = readU16be(p + 4);
                r = scale16(rs);
                g = scale16(gs);
                b = scale16(bs);
            } else {
                const std::uint8_t* p = in + 3 * std::size_t{x};
                // The raw and 8-bit values are the same here, so the tRNS compare below works at
                // either depth.
                rs = r = p[0];
                gs = g = p[1];
                bs = b = p[2];
            }
            if (rules.transparentColour && rs == trns[0] && gs == trns[1] && bs == trns[2]) {
                a = 0;
            }
            break;
        }
        case kPngPalette: {
            const std::uint32_t index = packedSample(in, x, depth);
            // The palette may hold fewer than 256 entries, while an 8-bit index reaches 255.
            if (index >= rules.paletteSize) {
                badIndex = index;
                return false;
            }
            // Entries are already stored as B, G, R, A, with the tRNS alpha included, so they copy
            // straight across.
            const std::array<std::uint8_t, 4>& entry = rules.palette[index];
            b = entry[0];
            g = entry[1];
            r = entry[2];
            a = entry[3];
            break;
        }
        case kPngGreyAlpha:
            if (depth == 16) {
                b = g = r = scale16(readU16be(in + 4 * std::size_t{x}));
                a = scale16(readU16be(in + 4 * std::size_t{x} + 2));
            } else {
                b = g = r = in[2 * std::size_t{x}];
                a = in[2 * std::size_t{x} + 1];
            }
            break;
        default: // RGBA of 16 bits; 8 bits took the fast path
        {
            const std::uint8_t* p = in + 8 * std::size_t{x};
            r = scale16(readU16be(p));
            g = scale16(readU16be(p + 2));
            b = scale16(readU16be(p + 4));
            a = scale16(readU16be(p + 6));
            break;
        }
        }
        out[0] = b;
        out[1] = g;
        out[2] = r;
        // For Bgr the alpha is dropped, so a transparent pixel keeps its stored colour.
        if (withAlpha) {
            out[3] = a;
        }
    }
    return true;
}

} // namespace doz2era
