#pragma once

// Test pictures for the plugins' tests, written as KVD files with libkvd's writer, and the damaged
// files made from them. Pixel values follow a pattern, so a wrong row, column, channel or byte
// order shows up as a wrong pixel.
#include "kvd.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace doz2era::testing {

struct Picture {
    const char* name;
    std::uint32_t layout; // 24 or 32
    std::uint32_t width;
    std::uint32_t height;
};

// Widths around the run lengths (251 pixels in the 24-bit layout, 244 in the 32-bit one) and a
// picture large enough that viewers see it before the last byte arrives.
inline constexpr Picture kPictures[] = {
    {"24-1x1", 24, 1, 1},
    {"24-5x3", 24, 5, 3},
    {"24-252x2-two-runs", 24, 252, 2},
    {"24-300x257", 24, 300, 257},
    {"32-1x1", 32, 1, 1},
    {"32-3x2", 32, 3, 2},
    {"32-245x1-two-runs", 32, 245, 1},
    {"32-300x257", 32, 300, 257},
};

using Rgba = std::array<std::uint8_t, 4>;

// The pixel at column x, row y (0 is the top row), as R, G, B, A; alpha is 255 in the 24-bit
// layout and takes every value in the 32-bit one.
inline Rgba patternPixel(const Picture& picture, std::uint32_t x, std::uint32_t y) {
    const auto byte = [](std::uint32_t value) { return static_cast<std::uint8_t>(value & 0xFF); };
    return {byte(x * 7 + y * 3), byte(x * y + 11), byte(255 + 512 - x - 2 * y),
            picture.layout == 32 ? byte(x * 13 + y * 29) : std::uint8_t{255}};
}

// The KVD file of `picture`, or an empty vector if libkvd failed (the test then fails on it).
inline std::vector<std::uint8_t> writeKvd(const Picture& picture) {
    kvd_writer* writer = nullptr;
    if (kvd_writer_create(&writer) != KVD_OK) {
        return {};
    }
    const kvd_header header{picture.layout, picture.width, picture.height};
    kvd_status status = kvd_writer_set_memory(writer);
    if (status == KVD_OK) {
        status = kvd_writer_write_header(writer, &header);
    }
    std::vector<std::uint8_t> row(std::size_t{picture.width} * 4);
    for (std::uint32_t y = 0; y < picture.height && status == KVD_OK; ++y) {
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            const Rgba pixel = patternPixel(picture, x, y);
            std::copy(pixel.begin(), pixel.end(), row.begin() + std::ptrdiff_t{x} * 4);
        }
        status = kvd_writer_write_row(writer, KVD_ORDER_RGBA, row.data(), row.size());
    }
    if (status == KVD_OK) {
        status = kvd_writer_finish(writer);
    }
    void* bytes = nullptr;
    std::size_t size = 0;
    if (status == KVD_OK) {
        status = kvd_writer_take_memory(writer, &bytes, &size);
    }
    kvd_writer_free(writer);
    std::vector<std::uint8_t> file;
    if (status == KVD_OK && bytes != nullptr) {
        const auto* begin = static_cast<const std::uint8_t*>(bytes);
        file.assign(begin, begin + size);
    }
    kvd_free(bytes);
    return file;
}

inline const Picture& pictureNamed(const std::string& name) {
    for (const Picture& picture : kPictures) {
        if (name == picture.name) {
            return picture;
        }
    }
    return kPictures[0];
}

// A file that viewers must refuse: the picture `base` written, then `damage` applied.
struct DamagedFile {
    const char* name;
    const char* base;
    void (*damage)(std::vector<std::uint8_t>& file);
};

inline constexpr DamagedFile kDamagedFiles[] = {
    {"24 cut short by one byte", "24-300x257", [](auto& f) { f.pop_back(); }},
    {"24 cut inside the header", "24-5x3", [](auto& f) { f.resize(6); }},
    {"24 magic alone", "24-5x3", [](auto& f) { f.resize(4); }},
    {"24 run byte below the bias", "24-5x3", [](auto& f) { f[8] = 0x03; }},
    {"24 run byte for another width", "24-300x257", [](auto& f) { f[8] = 0xFE; }},
    {"24 run byte in the last row", "24-300x257", [](auto& f) { f[f.size() - 3 * 49 - 1] = 0x30; }},
    {"24 byte after the last row", "24-5x3", [](auto& f) { f.push_back(0); }},
    {"32 fixed header byte", "32-3x2", [](auto& f) { f[16] = 0x31; }},
    {"32 body length", "32-3x2", [](auto& f) { ++f[20]; }},
    {"32 cut inside the header", "32-3x2", [](auto& f) { f.resize(30); }},
    {"32 cut in the middle", "32-300x257", [](auto& f) { f.resize(f.size() / 2); }},
    {"32 byte after the last row", "32-300x257", [](auto& f) { f.push_back(0); }},
    // A valid KVD, but without a pixel: viewers hold no empty pictures.
    {"24 width 0", "24-5x3", [](auto& f) { f = {0xB9, 0xAA, 0xB3, 0xB3, 0, 0, 7, 0}; }},
    // 65535 x 65535 with a few bytes: refused without taking the memory of the picture.
    {"24 huge header, few bytes", "24-5x3", [](auto& f) { f[4] = f[5] = f[6] = f[7] = 0xFF; }},
};

inline std::vector<std::uint8_t> damagedFile(const DamagedFile& damaged) {
    std::vector<std::uint8_t> file = writeKvd(pictureNamed(damaged.base));
    damaged.damage(file);
    return file;
}

// Writes `bytes` to `path`; false on failure.
inline bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// The average of the pixels of `picture` that fall on target pixel (tx, ty) when it is shrunk to
// targetWidth x targetHeight: source column x falls on x * targetWidth / width, rounded down, and
// rows alike. Rounded to the nearest byte.
inline Rgba boxAverage(const Picture& picture, std::uint32_t targetWidth,
                       std::uint32_t targetHeight, std::uint32_t tx, std::uint32_t ty) {
    std::array<std::uint64_t, 4> sum{};
    std::uint64_t count = 0;
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        if (std::uint64_t{y} * targetHeight / picture.height != ty) {
            continue;
        }
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            if (std::uint64_t{x} * targetWidth / picture.width != tx) {
                continue;
            }
            const Rgba pixel = patternPixel(picture, x, y);
            for (std::size_t c = 0; c < 4; ++c) {
                sum[c] += pixel[c];
            }
            ++count;
        }
    }
    Rgba average{};
    for (std::size_t c = 0; c < 4; ++c) {
        average[c] = count == 0 ? 0 : static_cast<std::uint8_t>((sum[c] + count / 2) / count);
    }
    return average;
}

} // namespace doz2era::testing
