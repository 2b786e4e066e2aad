#pragma once

// Builds BMP files in memory for the tests, reads their rows back the plain way, and reads files
// whole.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

namespace doz2era::test {

using Bytes = std::vector<std::uint8_t>;

// The whole file at `path`; empty if it cannot be read.
inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void putLe(Bytes& bytes, std::size_t offset, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Bytes of `base` with `values` put from `offset` on, for damaging a file at one place.
inline Bytes with(Bytes base, std::size_t offset, std::initializer_list<std::uint8_t> values) {
    std::copy(values.begin(), values.end(), base.begin() + static_cast<std::ptrdiff_t>(offset));
    return base;
}

// Bytes of `base` with a little-endian field of `width` bytes set to `value` at `offset`.
inline Bytes withLe(Bytes base, std::size_t offset, std::uint32_t value, int width) {
    putLe(base, offset, value, width);
    return base;
}

// The first `length` bytes of `base`: a file cut short.
inline Bytes prefix(const Bytes& base, std::size_t length) {
    return {base.begin(), base.begin() + static_cast<std::ptrdiff_t>(length)};
}

// `base` followed by `extra` bytes 0x5A: a file with bytes after its end.
inline Bytes plus(Bytes base, std::size_t extra) {
    base.resize(base.size() + extra, 0x5A);
    return base;
}

// A 54-byte BITMAPFILEHEADER + BITMAPINFOHEADER with the given fields, then `pixelBytes` bytes.
// Header fields are written raw, so the tests can pass any hostile value.
inline Bytes bmpFile(std::uint32_t width, std::uint32_t height, std::uint16_t bitCount,
                     std::size_t pixelBytes, std::uint32_t pixelOffset = 54) {
    Bytes bytes(54 + pixelBytes, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    putLe(bytes, 2, bytes.size(), 4);
    putLe(bytes, 10, pixelOffset, 4);
    putLe(bytes, 14, 40, 4);
    putLe(bytes, 18, width, 4);
    putLe(bytes, 22, height, 4);
    putLe(bytes, 26, 1, 2);
    putLe(bytes, 28, bitCount, 2);
    return bytes;
}

inline std::size_t strideOf(std::uint32_t width, int depth) {
    return depth == 24 ? 3u * width + width % 4u : 4u * width;
}

// A complete, valid bottom-up BMP of the given size, filled with random pixel bytes. The fill
// bytes at the end of 24-bit rows are set to 0xEE so that a copy of them shows.
inline Bytes randomBmp(std::uint32_t width, std::uint32_t height, int depth, std::mt19937& rng) {
    const std::size_t stride = strideOf(width, depth);
    Bytes bytes = bmpFile(width, height, static_cast<std::uint16_t>(depth), stride * height);
    const std::size_t rowPixels = std::size_t{width} * static_cast<std::size_t>(depth / 8);
    for (std::size_t r = 0; r < height; ++r) {
        for (std::size_t i = 0; i < stride; ++i) {
            bytes[54 + r * stride + i] =
                i < rowPixels ? static_cast<std::uint8_t>(rng()) : std::uint8_t{0xEE};
        }
    }
    return bytes;
}

// The BMP a writer of plain BMP files makes of `rows` (pixel bytes, top row first): bmpFile's
// headers with biSizeImage set and 2835 pixels per metre both ways, then the rows bottom row
// first, each filled with zero bytes to a multiple of four.
inline Bytes canonicalBmp(std::uint32_t width, std::uint32_t height, int depth,
                          const std::vector<Bytes>& rows) {
    const std::size_t stride = strideOf(width, depth);
    Bytes bytes = bmpFile(width, height, static_cast<std::uint16_t>(depth), stride * height);
    putLe(bytes, 34, stride * height, 4);
    putLe(bytes, 38, 2835, 4);
    putLe(bytes, 42, 2835, 4);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::copy(rows[r].begin(), rows[r].end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(54 + (height - 1 - r) * stride));
    }
    return bytes;
}

// The pixel bytes of every row of a file made by bmpFile/randomBmp, top row first.
inline std::vector<Bytes> topDownRows(const Bytes& bmp, std::uint32_t width, std::uint32_t height,
                                      int depth, std::size_t pixelOffset = 54) {
    const std::size_t stride = strideOf(width, depth);
    const std::size_t rowPixels = std::size_t{width} * static_cast<std::size_t>(depth / 8);
    std::vector<Bytes> rows;
    for (std::size_t r = height; r-- > 0;) {
        const auto first = bmp.begin() + static_cast<std::ptrdiff_t>(pixelOffset + r * stride);
        rows.emplace_back(first, first + static_cast<std::ptrdiff_t>(rowPixels));
    }
    return rows;
}

// BMP files of every kind, for the tests of the BMP reader: the headers written from these fields
// as they are (so that a test can pass any hostile value), then the masks, the palette and the
// pixel area.
struct BmpLayout {
    // 12 (OS/2 BITMAPCOREHEADER: 16-bit sides, 3-byte palette entries), 16 or 64 (OS/2 2.x),
    // 40, 52, 56, 108, 124 (Windows); any other value is written as it is, with a 40-byte body.
    std::uint32_t infoSize = 40;
    std::int32_t width = 0;
    std::int32_t height = 0; // negative: top-down rows
    std::uint16_t planes = 1;
    std::uint16_t bitCount = 24;
    std::uint32_t compression = 0; // not in the 12- and 16-byte headers
    std::uint32_t colorsUsed = 0;  // biClrUsed, not in the 12- and 16-byte headers
    // Red, green, blue(, alpha): after a 40-byte header, inside the larger ones (from byte 54 on,
    // as many as the header holds).
    std::vector<std::uint32_t> masks;
    // B, G, R of each entry: 3 bytes an entry after a 12-byte header, else 4 (the fourth 0).
    std::vector<std::array<std::uint8_t, 3>> palette;
    // The pixel area as stored: right after the palette, or at pixelOffset when that lies past it.
    Bytes pixels;
    std::optional<std::uint32_t> pixelOffset; // bfOffBits; by default right after the palette
};

inline Bytes buildBmp(const BmpLayout& layout) {
    const bool core = layout.infoSize == 12;
    const std::size_t body = core ? 12 : std::max<std::size_t>(layout.infoSize, 16);
    const std::size_t masksAfter = layout.infoSize == 40 ? 4 * layout.masks.size() : 0;
    const std::size_t entrySize = core ? 3 : 4;
    const std::size_t paletteStart = 14 + body + masksAfter;
    const std::size_t natural = paletteStart + entrySize * layout.palette.size();
    const std::size_t offset = layout.pixelOffset.value_or(static_cast<std::uint32_t>(natural));
    Bytes bytes(std::max(natural, offset) + layout.pixels.size(), 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    putLe(bytes, 2, bytes.size(), 4);
    putLe(bytes, 10, offset, 4);
    putLe(bytes, 14, layout.infoSize, 4);
    if (core) {
        putLe(bytes, 18, static_cast<std::uint32_t>(layout.width), 2);
        putLe(bytes, 20, static_cast<std::uint32_t>(layout.height), 2);
        putLe(bytes, 22, layout.planes, 2);
        putLe(bytes, 24, layout.bitCount, 2);
    } else {
        putLe(bytes, 18, static_cast<std::uint32_t>(layout.width), 4);
        putLe(bytes, 22, static_cast<std::uint32_t>(layout.height), 4);
        putLe(bytes, 26, layout.planes, 2);
        putLe(bytes, 28, layout.bitCount, 2);
        if (body >= 40) {
            putLe(bytes, 30, layout.compression, 4);
            putLe(bytes, 34, layout.pixels.size(), 4);
            putLe(bytes, 38, 2835, 4);
            putLe(bytes, 42, 2835, 4);
            putLe(bytes, 46, layout.colorsUsed, 4);
        }
        // Masks: after a 40-byte header, or inside the larger ones as far as they reach.
        const std::size_t room = layout.infoSize == 40 ? layout.masks.size()
                                 : body > 40           ? (body - 40) / 4
                                                       : 0;
        for (std::size_t i = 0; i < layout.masks.size() && i < room; ++i) {
            putLe(bytes, 54 + 4 * i, layout.masks[i], 4);
        }
    }
    for (std::size_t i = 0; i < layout.palette.size(); ++i) {
        std::copy(layout.palette[i].begin(), layout.palette[i].end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(paletteStart + entrySize * i));
    }
    std::copy(layout.pixels.begin(), layout.pixels.end(),
              bytes.end() - static_cast<std::ptrdiff_t>(layout.pixels.size()));
    return bytes;
}

// The pixel area of rows of pixel values (top row first, each `depth` bits: 1, 2, 4 and 8 bits
// packed from the high bits of each byte on, 16, 24 and 32 bits little-endian), each row filled
// with zero bytes to a multiple of four, stored bottom row first unless `topDown`.
inline Bytes packRows(const std::vector<std::vector<std::uint32_t>>& rows, int depth,
                      bool topDown = false) {
    const std::size_t width = rows.empty() ? 0 : rows[0].size();
    const std::size_t stride = (width * static_cast<std::size_t>(depth) + 31) / 32 * 4;
    Bytes bytes(stride * rows.size(), 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::size_t stored = topDown ? r : rows.size() - 1 - r;
        std::uint8_t* row = bytes.data() + stored * stride;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t v = rows[r][x];
            if (depth < 8) {
                const std::size_t bit = x * static_cast<std::size_t>(depth);
                const std::size_t shift = 8 - static_cast<std::size_t>(depth) - bit % 8;
                row[bit / 8] |= static_cast<std::uint8_t>(v << shift);
            } else {
                for (int i = 0; i < depth / 8; ++i) {
                    row[x * static_cast<std::size_t>(depth / 8) + static_cast<std::size_t>(i)] =
                        static_cast<std::uint8_t>(v >> (8 * i));
                }
            }
        }
    }
    return bytes;
}

// Palette indexes (8-bit, or 4-bit for rle4) as RLE8 / RLE4 codes, rows bottom row first as the
// format stores them: a repeated value (or, for RLE4, pair of values) as an encoded run, other
// stretches of at least three pixels as absolute runs (filled to an even byte count), the rest as
// runs of one or two; an end of line after every row but the last, then an end of bitmap.
inline Bytes rleCodes(const std::vector<Bytes>& rowsTopFirst, bool rle4) {
    Bytes codes;
    for (std::size_t n = rowsTopFirst.size(); n-- > 0;) {
        const Bytes& row = rowsTopFirst[n];
        std::size_t x = 0;
        while (x < row.size()) {
            // How far the encoded run from x goes (RLE4: the two values starting it alternate).
            std::size_t run = 1;
            while (x + run < row.size() && run < 255 &&
                   row[x + run] == row[x + (rle4 ? run % 2 : 0)]) {
                ++run;
            }
            if (run >= 3 || row.size() - x < 3) {
                const std::uint8_t value =
                    rle4 ? static_cast<std::uint8_t>(row[x] << 4 | (run > 1 ? row[x + 1] : 0))
                         : row[x];
                codes.push_back(static_cast<std::uint8_t>(run));
                codes.push_back(value);
                x += run;
                continue;
            }
            // An absolute run up to the next stretch of three equal values (at most 255).
            std::size_t count = 3;
            while (x + count < row.size() && count < 255 &&
                   !(x + count + 2 < row.size() && row[x + count] == row[x + count + 1] &&
                     row[x + count] == row[x + count + 2])) {
                ++count;
            }
            codes.push_back(0);
            codes.push_back(static_cast<std::uint8_t>(count));
            const std::size_t start = codes.size();
            for (std::size_t i = 0; i < count; ++i) {
                if (!rle4) {
                    codes.push_back(row[x + i]);
                } else if (i % 2 == 0) {
                    codes.push_back(static_cast<std::uint8_t>(row[x + i] << 4));
                } else {
                    codes.back() |= row[x + i];
                }
            }
            if ((codes.size() - start) % 2 != 0) {
                codes.push_back(0);
            }
            x += count;
        }
        if (n > 0) {
            codes.insert(codes.end(), {0, 0});
        }
    }
    codes.insert(codes.end(), {0, 1});
    return codes;
}

} // namespace doz2era::test
