// How long GdkPixbuf takes to open a 4096 x 4096 RGBA picture as KVD (through the loader of the
// build tree) and as PNG (zlib level 6, gdk-pixbuf's own loader), and the ratio of the two, for
// two pictures: one with texture (smooth areas, edges and a little noise, as photographs and
// renders have) and one of smooth gradients alone, PNG's best case.
//
//   bench_pixbuf_load [FOLDER]   writes FOLDER/bench-*.kvd and FOLDER/bench-*.png (default /tmp)
//
// Each file is opened once to warm the page cache, then the best of 7 timed opens is kept, both
// in elapsed time and in the process's CPU time (steadier on a busy machine).
#include "kvd.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <time.h>
#include <vector>

namespace {

constexpr int kSide = 4096;
constexpr int kRuns = 7;

// Gradients, edges and, when `noise` is true, a jitter of 0 to 7 on every channel.
std::vector<std::uint8_t> makePixels(bool noise) {
    std::vector<std::uint8_t> pixels(std::size_t{kSide} * kSide * 4);
    std::uint32_t random = 12345;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            random = random * 1103515245u + 12345u;
            const int jitter = noise ? static_cast<int>((random >> 16) & 7) : 0;
            std::uint8_t* p = &pixels[(std::size_t(y) * kSide + std::size_t(x)) * 4];
            p[0] = static_cast<std::uint8_t>((x / 16 + jitter) & 0xFF);
            p[1] = static_cast<std::uint8_t>(((x ^ y) / 32 + jitter) & 0xFF);
            p[2] = static_cast<std::uint8_t>((y / 16 + jitter) & 0xFF);
            p[3] = static_cast<std::uint8_t>((x + y) / 64 % 2 == 0 ? 255 : 128 + jitter);
        }
    }
    return pixels;
}

bool writeKvd(const std::string& path, const std::vector<std::uint8_t>& pixels) {
    kvd_writer* writer = nullptr;
    if (kvd_writer_create(&writer) != KVD_OK) {
        return false;
    }
    const kvd_header header{32, kSide, kSide};
    kvd_status status = kvd_writer_set_path(writer, path.c_str());
    if (status == KVD_OK) {
        status = kvd_writer_write_header(writer, &header);
    }
    const std::size_t stride = std::size_t{kSide} * 4;
    for (int y = 0; y < kSide && status == KVD_OK; ++y) {
        status =
            kvd_writer_write_row(writer, KVD_ORDER_RGBA, &pixels[std::size_t(y) * stride], stride);
    }
    if (status == KVD_OK) {
        status = kvd_writer_finish(writer);
    }
    kvd_writer_free(writer);
    return status == KVD_OK;
}

bool writePng(const std::string& path, std::vector<std::uint8_t>& pixels) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kSide,
                                                 kSide, kSide * 4, nullptr, nullptr);
    GError* error = nullptr;
    const gboolean saved =
        gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, "compression", "6", nullptr);
    g_object_unref(pixbuf);
    if (error != nullptr) {
        std::fprintf(stderr, "bench_pixbuf_load: %s\n", error->message);
        g_error_free(error);
    }
    return saved;
}

struct Timing {
    double wallMs = -1;
    double cpuMs = -1;
};

double cpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The best times of kRuns opens of `path`; negative if it does not open as `expectedFormat`.
Timing bestOpen(const std::string& path, const char* expectedFormat) {
    Timing best;
    for (int run = 0; run <= kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuMilliseconds();
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        const double cpu = cpuMilliseconds() - cpuStart;
        if (pixbuf == nullptr) {
            std::fprintf(stderr, "bench_pixbuf_load: %s: %s\n", path.c_str(),
                         error != nullptr ? error->message : "not loaded");
            if (error != nullptr) {
                g_error_free(error);
            }
            return {};
        }
        g_object_unref(pixbuf);
        int width = 0;
        int height = 0;
        GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
        gchar* name = format != nullptr ? gdk_pixbuf_format_get_name(format) : nullptr;
        const bool right = name != nullptr && std::string(name) == expectedFormat;
        g_free(name);
        if (!right) {
            std::fprintf(stderr, "bench_pixbuf_load: %s is not opened as %s\n", path.c_str(),
                         expectedFormat);
            return {};
        }
        // The first open only warms the page cache.
        if (run > 0 && (best.wallMs < 0 || took.count() < best.wallMs)) {
            best.wallMs = took.count();
        }
        if (run > 0 && (best.cpuMs < 0 || cpu < best.cpuMs)) {
            best.cpuMs = cpu;
        }
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    // The loader and the type of the build tree, unless the caller names others.
    setenv("GDK_PIXBUF_MODULE_FILE", KVD_LOADERS_CACHE, 0);
    setenv("XDG_DATA_HOME", KVD_XDG_DATA_HOME, 0);
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    std::printf("4096 x 4096 RGBA through gdk_pixbuf_new_from_file, best of %d (elapsed, CPU):\n",
                kRuns);
    for (const bool noise : {true, false}) {
        const char* name = noise ? "textured" : "smooth";
        const std::string kvd = folder + "/bench-" + name + ".kvd";
        const std::string png = folder + "/bench-" + name + ".png";
        std::vector<std::uint8_t> pixels = makePixels(noise);
        if (!writeKvd(kvd, pixels) || !writePng(png, pixels)) {
            std::fprintf(stderr, "bench_pixbuf_load: cannot write the pictures into %s\n",
                         folder.c_str());
            return 1;
        }
        pixels = {};
        const Timing kvdTime = bestOpen(kvd, "kvd");
        const Timing pngTime = bestOpen(png, "png");
        if (kvdTime.wallMs < 0 || pngTime.wallMs < 0) {
            return 1;
        }
        std::printf("  %-8s KVD %6.1f ms %6.1f ms   PNG %6.1f ms %6.1f ms   KVD / PNG %.3f %.3f\n",
                    name, kvdTime.wallMs, kvdTime.cpuMs, pngTime.wallMs, pngTime.cpuMs,
                    kvdTime.wallMs / pngTime.wallMs, kvdTime.cpuMs / pngTime.cpuMs);
    }
    return 0;
}
