// Writes one of the two 8192 x 8192 RGBA pictures of the PNG benchmark with the program's PNG
// writer (level 6 and adaptive filters, as common encoders write):
//   photo: smooth shading with sensor noise in every channel, opaque; it hardly compresses;
//   art:   flat shapes and gradients over a transparent background; it compresses well.
//
//   bench_make_png photo|art OUT.png [SIDE]      (SIDE: width and height, default 8192)

#include "png/png_writer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// xorshift64: fast, and the same pictures on every run.
std::uint64_t nextRandom(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

std::uint8_t clampToByte(double v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One B,G,R,A row `y` of the photograph-like picture.
void photoRow(std::uint32_t side, std::uint32_t y, std::span<std::uint8_t> row,
              std::uint64_t& state) {
    const double v = double(y) / side;
    for (std::uint32_t x = 0; x < side; ++x) {
        const double u = double(x) / side;
        const double light = 0.5 + 0.35 * std::sin(6.0 * u + 2.0 * v) * std::cos(4.0 * v - u);
        const std::uint64_t noise = nextRandom(state);
        // Sensor noise of about +-12 levels in each channel.
        const auto grain = [&](int shift) { return double((noise >> shift) & 31) - 15.5; };
        std::uint8_t* p = row.data() + 4 * std::size_t{x};
        p[0] = clampToByte(255 * light * (0.6 + 0.4 * v) + grain(0));
        p[1] = clampToByte(255 * light * 0.9 + grain(8));
        p[2] = clampToByte(255 * light * (1.0 - 0.3 * u) + grain(16));
        p[3] = 255;
    }
}

// One B,G,R,A row `y` of the artwork-like picture: a transparent background, a gradient band,
// flat discs and rectangles.
void artRow(std::uint32_t side, std::uint32_t y, std::span<std::uint8_t> row) {
    const std::uint32_t cell = side / 8;
    for (std::uint32_t x = 0; x < side; ++x) {
        std::uint8_t* p = row.data() + 4 * std::size_t{x};
        std::memset(p, 0, 4);
        if (y > side / 3 && y < side / 2) {
            p[0] = static_cast<std::uint8_t>(255 * std::uint64_t{x} / side);
            p[1] = 128;
            p[2] = static_cast<std::uint8_t>(255 - 255 * std::uint64_t{y} / side);
            p[3] = 255;
        }
        const std::uint32_t cx = x % cell;
        const std::uint32_t cy = y % cell;
        const std::int64_t dx = std::int64_t{cx} - cell / 2;
        const std::int64_t dy = std::int64_t{cy} - cell / 2;
        if (dx * dx + dy * dy < std::int64_t{cell} * cell / 9) {
            const std::uint32_t colour = (x / cell) * 37 + (y / cell) * 91;
            p[0] = static_cast<std::uint8_t>(colour);
            p[1] = static_cast<std::uint8_t>(colour * 3);
            p[2] = static_cast<std::uint8_t>(colour * 7);
            p[3] = 255;
        } else if (cx < cell / 10 && cy < cell / 2) {
            p[0] = 20;
            p[1] = 200;
            p[2] = 60;
            p[3] = 160;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 ||
        (std::strcmp(argv[1], "photo") != 0 && std::strcmp(argv[1], "art") != 0)) {
        std::fprintf(stderr, "usage: bench_make_png photo|art OUT.png [SIDE]\n");
        return 2;
    }
    const bool photo = std::strcmp(argv[1], "photo") == 0;
    const unsigned long side = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 8192;
    if (side == 0 || side > 65535) {
        std::fprintf(stderr, "bench_make_png: SIDE 1 to 65535\n");
        return 2;
    }
    const std::unique_ptr<std::FILE, FileCloser> out{std::fopen(argv[2], "wb")};
    if (!out) {
        std::fprintf(stderr, "bench_make_png: can not create %s\n", argv[2]);
        return 1;
    }
    const auto width = static_cast<std::uint32_t>(side);
    std::uint32_t y = 0;
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    doz2era::PngProblem problem;
    const doz2era::PngStatus status = doz2era::writePng(
        width, width, doz2era::PixelFormat::Bgra,
        [&](std::span<std::uint8_t> row) {
            photo ? photoRow(width, y, row, state) : artRow(width, y, row);
            ++y;
            return true;
        },
        [&](std::span<const std::uint8_t> bytes) {
            return std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
        },
        {.level = 6, .threads = 0, .filter = doz2era::PngFilter::Adaptive}, problem);
    if (status != doz2era::PngStatus::Ok || std::fflush(out.get()) != 0) {
        std::fprintf(stderr, "bench_make_png: can not write %s: %s\n", argv[2],
                     problem.text.c_str());
        return 1;
    }
    return 0;
}
