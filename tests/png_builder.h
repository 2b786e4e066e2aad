#pragma once

// Builds PNG files in memory for the tests and the fuzz seeds: pictures of any colour type, bit
// depth and interlacing made from plain sample values, and the chunk surgery that damages them.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace doz2era::test {

using PngBytes = std::vector<std::uint8_t>;

inline std::uint32_t pngChannels(std::uint8_t colourType) {
    switch (colourType) {
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 1;
    }
}

// A picture as sample values: `samples` holds width x height x channels values (palette indexes
// for colour type 3), row by row, each below 2^bitDepth.
struct SamplePicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t colourType = 0;
    std::uint8_t bitDepth = 8;
    bool interlaced = false;
    std::vector<std::uint16_t> samples;
    std::vector<std::array<std::uint8_t, 3>> palette;        // R, G, B
    std::vector<std::uint8_t> paletteAlpha;                  // tRNS of a palette picture
    std::optional<std::array<std::uint16_t, 3>> transparent; // tRNS colour: grey in [0], or R, G, B

    std::uint16_t sample(std::uint32_t x, std::uint32_t y, std::uint32_t channel) const {
        return samples[(std::size_t{y} * width + x) * pngChannels(colourType) + channel];
    }
};

// A picture of random samples, with a palette of `paletteSize` colours for colour type 3.
inline SamplePicture randomPicture(std::uint32_t width, std::uint32_t height,
                                   std::uint8_t colourType, std::uint8_t bitDepth, bool interlaced,
                                   std::mt19937& rng, std::uint32_t paletteSize = 0) {
    SamplePicture picture{width, height, colourType, bitDepth, interlaced, {}, {}, {}, {}};
    const std::uint32_t limit = colourType == 3 ? std::max(paletteSize, 1u) : (1u << bitDepth);
    picture.samples.resize(std::size_t{width} * height * pngChannels(colourType));
    for (std::uint16_t& s : picture.samples) {
        s = static_cast<std::uint16_t>(rng() % limit);
    }
    for (std::uint32_t i = 0; i < paletteSize; ++i) {
        picture.palette.push_back({static_cast<std::uint8_t>(rng()),
                                   static_cast<std::uint8_t>(rng()),
                                   static_cast<std::uint8_t>(rng())});
    }
    return picture;
}

// Sample values packed as PNG stores them: from the high bits, 16-bit ones big-endian.
inline void packSamples(const std::vector<std::uint16_t>& values, std::uint8_t bitDepth,
                        PngBytes& out) {
    const std::size_t start = out.size();
    out.resize(start + (values.size() * bitDepth + 7) / 8, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (bitDepth == 16) {
            out[start + 2 * i] = static_cast<std::uint8_t>(values[i] >> 8);
            out[start + 2 * i + 1] = static_cast<std::uint8_t>(values[i]);
        } else {
            const std::size_t bit = i * bitDepth;
            out[start + bit / 8] |=
                static_cast<std::uint8_t>(values[i] << (8 - bitDepth - bit % 8));
        }
    }
}

inline std::uint32_t readU32be(const PngBytes& bytes, std::size_t offset) {
    return std::uint32_t{bytes[offset]} << 24 | std::uint32_t{bytes[offset + 1]} << 16 |
           std::uint32_t{bytes[offset + 2]} << 8 | bytes[offset + 3];
}

inline void putU32be(PngBytes& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[offset + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

// Recomputes the CRC of the chunk at `at` from its length field.
inline void fixCrc(PngBytes& bytes, std::size_t at) {
    const std::uint32_t length = readU32be(bytes, at);
    const uLong crc = crc32(0, bytes.data() + at + 4, 4 + length);
    putU32be(bytes, at + 8 + length, static_cast<std::uint32_t>(crc));
}

// A complete chunk: length, type, data, CRC.
inline PngBytes chunk(const char* type, const PngBytes& data) {
    PngBytes bytes(12 + data.size());
    putU32be(bytes, 0, static_cast<std::uint32_t>(data.size()));
    std::memcpy(bytes.data() + 4, type, 4);
    std::copy(data.begin(), data.end(), bytes.begin() + 8);
    fixCrc(bytes, 0);
    return bytes;
}

// The PNG of `picture`, written here from the PNG rules alone (rows filtered with None, Adam7
// passes when interlaced) so that the tests do not depend on another encoder.
inline PngBytes encodePng(const SamplePicture& picture) {
    const std::uint32_t channels = pngChannels(picture.colourType);
    // Adam7: first column and row, and steps, of each pass; one pass over everything otherwise.
    constexpr std::uint32_t kX0[7] = {0, 4, 0, 2, 0, 1, 0};
    constexpr std::uint32_t kY0[7] = {0, 0, 4, 0, 2, 0, 1};
    constexpr std::uint32_t kDx[7] = {8, 8, 4, 4, 2, 2, 1};
    constexpr std::uint32_t kDy[7] = {8, 8, 8, 4, 4, 2, 2};
    PngBytes filtered;
    for (int pass = 0; pass < (picture.interlaced ? 7 : 1); ++pass) {
        const std::uint32_t x0 = picture.interlaced ? kX0[pass] : 0;
        const std::uint32_t y0 = picture.interlaced ? kY0[pass] : 0;
        const std::uint32_t dx = picture.interlaced ? kDx[pass] : 1;
        const std::uint32_t dy = picture.interlaced ? kDy[pass] : 1;
        if (x0 >= picture.width) {
            continue; // an empty pass has no rows at all
        }
        for (std::uint32_t y = y0; y < picture.height; y += dy) {
            std::vector<std::uint16_t> values;
            for (std::uint32_t x = x0; x < picture.width; x += dx) {
                for (std::uint32_t c = 0; c < channels; ++c) {
                    values.push_back(picture.sample(x, y, c));
                }
            }
            filtered.push_back(0);
            packSamples(values, picture.bitDepth, filtered);
        }
    }
    PngBytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto append = [&png](const PngBytes& bytes) {
        png.insert(png.end(), bytes.begin(), bytes.end());
    };
    PngBytes ihdr(13, 0);
    putU32be(ihdr, 0, picture.width);
    putU32be(ihdr, 4, picture.height);
    ihdr[8] = picture.bitDepth;
    ihdr[9] = picture.colourType;
    ihdr[12] = picture.interlaced ? 1 : 0;
    append(chunk("IHDR", ihdr));
    if (!picture.palette.empty()) {
        PngBytes plte;
        for (const auto& rgb : picture.palette) {
            plte.insert(plte.end(), rgb.begin(), rgb.end());
        }
        append(chunk("PLTE", plte));
    }
    if (!picture.paletteAlpha.empty()) {
        append(chunk("tRNS", picture.paletteAlpha));
    } else if (picture.transparent) {
        PngBytes trns;
        const auto& colour = *picture.transparent;
        for (std::uint32_t c = 0; c < (picture.colourType == 0 ? 1u : 3u); ++c) {
            trns.push_back(static_cast<std::uint8_t>(colour[c] >> 8));
            trns.push_back(static_cast<std::uint8_t>(colour[c]));
        }
        append(chunk("tRNS", trns));
    }
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    PngBytes stream(size);
    compress2(stream.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 6);
    stream.resize(size);
    append(chunk("IDAT", stream));
    append(chunk("IEND", {}));
    return png;
}

// Offset of the `nth` chunk of `type` (its length field), or bytes.size() if there is none.
inline std::size_t findChunk(const PngBytes& bytes, const char* type, int nth = 0) {
    for (std::size_t at = 8; at + 8 <= bytes.size(); at += 12 + readU32be(bytes, at)) {
        if (std::memcmp(bytes.data() + at + 4, type, 4) == 0 && nth-- == 0) {
            return at;
        }
    }
    return bytes.size();
}

// `png` with `inserted` (whole chunks) put before the chunk at `at`.
inline PngBytes insertedAt(PngBytes png, std::size_t at, const PngBytes& inserted) {
    png.insert(png.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
    return png;
}

// The zlib stream of a PNG: the data of its IDAT chunks, joined.
inline PngBytes idatStream(const PngBytes& png) {
    PngBytes stream;
    for (int n = 0;; ++n) {
        const std::size_t at = findChunk(png, "IDAT", n);
        if (at == png.size()) {
            return stream;
        }
        const auto first = png.begin() + static_cast<std::ptrdiff_t>(at + 8);
        stream.insert(stream.end(), first, first + readU32be(png, at));
    }
}

} // namespace doz2era::test
