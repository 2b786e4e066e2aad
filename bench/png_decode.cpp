// Times PNG decoding and encoding for the benchmark. Decoding modes (time them with
// /usr/bin/time):
//   bench_png_decode libspng FILE.png          libspng alone, row by row into RGBA8 rows that are
//                                              thrown away: the floor of `kvd encode x.png`
//   bench_png_decode rows FILE.png [--overlap] decodePngRows into Bgra rows that are thrown away
//   bench_png_decode kvd FILE.png [--overlap]  decodePngRows into the KVD writer's runs (32-bit
//                                              layout), the output thrown away
// --overlap calls the sink on a second thread (PngDecodeOptions::sinkOnOwnThread).
// Encoding mode: decodes FILE.png into memory, then times writePng alone into a byte counter and
// prints the level, filter, threads, size in bytes, seconds and seconds of processor time:
//   bench_png_decode write FILE.png LEVEL none|sub|up|average|paeth|adaptive THREADS [--rle]

#include "kvd/kvd_writer.h"
#include "kvd/layout.h"
#include "png/png_reader.h"
#include "png/png_writer.h"

#include <spng.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace doz2era;

// Deleter for the unique_ptr in libspngAlone, so the file is closed on every return path, the
// early failures included.
struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Decodes with libspng alone and keeps no picture: one row buffer is reused for every row, so the
// run measures the decoder rather than memory. Returns 0 only when the row loop ends with
// SPNG_EOI, and 1 on any earlier refusal.
int libspngAlone(const char* path) {
    const std::unique_ptr<std::FILE, FileCloser> file{std::fopen(path, "rb")};
    struct Free {
        void operator()(spng_ctx* c) const noexcept { spng_ctx_free(c); }
    };
    const std::unique_ptr<spng_ctx, Free> ctx{spng_ctx_new(0)};
    if (!file || !ctx || spng_set_png_file(ctx.get(), file.get()) != 0) {
        std::fprintf(stderr, "bench_png_decode: can not open %s\n", path);
        return 1;
    }
    std::size_t size = 0;
    spng_ihdr ihdr{};
    // The progressive decode with a null buffer only starts the decoder; the pixels then come one
    // row at a time through spng_decode_row.
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
        spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0 ||
        spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE) != 0) {
        std::fprintf(stderr, "bench_png_decode: libspng refuses %s\n", path);
        return 1;
    }
    // One RGBA8 row is the whole decoded size divided by the height; for a 4096 x 4096 picture
    // that is 67108864 / 4096 = 16384 bytes.
    std::vector<std::uint8_t> row(size / ihdr.height);
    int error = 0;
    // Every row overwrites the one before it. The loop stops at the first nonzero code, which is
    // SPNG_EOI after the last row and an error code otherwise.
    do {
        error = spng_decode_row(ctx.get(), row.data(), row.size());
    } while (error == 0);
    if (error != SPNG_EOI) {
        std::fprintf(stderr, "bench_png_decode: %s\n", spng_strerror(error));
        return 1;
    }
    return 0;
}

// An open file read through pread, as the programs read theirs.
struct InputFile {
    int fd = -1;
    std::uint64_t size = 0;
    ~InputFile() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // The returned reader captures `this`, so the InputFile must outlive every call to it. A short
    // pread is continued from where it stopped, and an error or an early end of file (n == 0)
    // makes the read fail rather than leave bytes unfilled.
    ReadAt reader() const {
        return [this](std::uint64_t offset, std::span<std::uint8_t> into) {
            std::size_t done = 0;
            while (done < into.size()) {
                const ssize_t n = pread(fd, into.data() + done, into.size() - done,
                                        static_cast<off_t>(offset + done));
                if (n <= 0) {
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
            return true;
        };
    }
};

// When fstat fails the descriptor is already open; InputFile's destructor closes it, so no
// separate close is needed here.
bool openInput(const char* path, InputFile& file) {
    file.fd = open(path, O_RDONLY);
    struct stat status {};
    if (file.fd < 0 || fstat(file.fd, &status) != 0) {
        std::fprintf(stderr, "bench_png_decode: can not open %s\n", path);
        return false;
    }
    file.size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

// Decodes `path` into `sink` as Bgra rows; 0 on success.
int decodeInto(const char* path, const RowSink& sink, bool overlap, PngInfo& info) {
    InputFile file;
    if (!openInput(path, file)) {
        return 1;
    }
    PngProblem problem;
    // The reader refers to `file`, which lives until decodeInto returns, so the whole decode
    // happens inside this call. The same message serves a failed open and a failed decode, since
    // both fill `problem`.
    PngReaderPtr reader = openPng(file.reader(), file.size, info, problem);
    if (!reader || decodePngRows(*reader, PixelFormat::Bgra, sink, problem,
                                 {.sinkOnOwnThread = overlap}) != PngStatus::Ok) {
        std::fprintf(stderr, "bench_png_decode: %s: %s\n", path, problem.text.c_str());
        return 1;
    }
    return 0;
}

// A linear lookup over the six names accepted on the command line; `filter` is left untouched when
// the name is unknown.
bool parseFilter(const std::string& name, PngFilter& filter) {
    const std::pair<const char*, PngFilter> names[] = {
        {"none", PngFilter::None},   {"sub", PngFilter::Sub},
        {"up", PngFilter::Up},       {"average", PngFilter::Average},
        {"paeth", PngFilter::Paeth}, {"adaptive", PngFilter::Adaptive}};
    for (const auto& [text, value] : names) {
        if (name == text) {
            filter = value;
            return true;
        }
    }
    return false;
}

// Returns 2 for an unknown filter (the same code as a usage error) and 1 when decoding or encoding
// fails.
int encode(const char* path, int level, const char* filterName, unsigned threads, bool rle) {
    PngFilter filter{};
    if (!parseFilter(filterName, filter)) {
        std::fprintf(stderr, "bench_png_decode: unknown filter %s\n", filterName);
        return 2;
    }
    std::vector<std::uint8_t> pixels;
    PngInfo info;
    // Each Bgra row is appended, so `pixels` ends up as height rows of width * 4 bytes, one after
    // another.
    const RowSink keep = [&](std::span<const std::uint8_t> row) {
        pixels.insert(pixels.end(), row.begin(), row.end());
        return true;
    };
    // The picture is decoded completely before the clocks start, so the timings cover writePng
    // alone.
    if (const int result = decodeInto(path, keep, false, info); result != 0) {
        return result;
    }
    // Bgra takes 4 bytes a pixel: a 4096-pixel row is 16384 bytes.
    const std::size_t rowBytes = std::size_t{info.width} * 4;
    std::uint32_t next = 0;
    std::uint64_t written = 0;
    PngProblem problem;
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    const PngStatus status = writePng(
        info.width, info.height, PixelFormat::Bgra,
        [&](std::span<std::uint8_t> row) {
            // `next` counts the rows handed out so far; each call copies that stored row and moves
            // on by one.
            std::memcpy(row.data(), pixels.data() + std::size_t{next++} * rowBytes, rowBytes);
            return true;
        },
        [&](std::span<const std::uint8_t> bytes) {
            // The output is only counted, so the printed size costs no disk writes.
            written += bytes.size();
            return true;
        },
        {.level = level,
         .threads = threads,
         .filter = filter,
         .strategy = rle ? PngStrategy::Rle : PngStrategy::Default},
        problem);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    const double cpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    if (status != PngStatus::Ok) {
        std::fprintf(stderr, "bench_png_decode: %s\n", problem.text.c_str());
        return 1;
    }
    std::printf("level %d %-8s %-7s threads %u: %llu bytes in %.3f s (%.3f s of processor time)\n",
                level, filterName, rle ? "rle" : "default", threads,
                static_cast<unsigned long long>(written), seconds.count(), cpuSeconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // With fewer than two arguments after the program name, the mode is empty and the command
    // falls through to the usage text.
    const std::string mode = argc >= 3 ? argv[1] : "";
    // --overlap is recognised only as the third argument after the program name.
    const bool overlap = argc == 4 && std::strcmp(argv[3], "--overlap") == 0;
    if (mode == "libspng" && argc == 3) {
        return libspngAlone(argv[2]);
    }
    // The rows and kvd modes take a file alone, or a file followed by --overlap.
    if (mode == "rows" && (argc == 3 || overlap)) {
        PngInfo info;
        return decodeInto(
            argv[2], [](std::span<const std::uint8_t>) { return true; }, overlap, info);
    }
    if (mode == "kvd" && (argc == 3 || overlap)) {
        std::uint64_t written = 0;
        OutputBuffer out(
            [&](std::span<const std::uint8_t> bytes) {
                written += bytes.size();
                return true;
            },
            kWindowBytes);
        PngInfo info;
        const int result = decodeInto(
            argv[2],
            [&](std::span<const std::uint8_t> row) {
                // Each Bgra row becomes row.size() / 4 pixels of 4 bytes, run-coded with the
                // 32-bit layout's longest run and bias into `out`.
                return writeRuns(row.data(), static_cast<std::uint32_t>(row.size() / 4), 4,
                                 kRuns32.maxRun, kRuns32.bias, out);
            },
            overlap, info);
        // The bytes still held in `out` only count once they are flushed, and a failed flush also
        // returns 1.
        return result != 0 || !out.flush() ? 1 : 0;
    }
    // Seven arguments count only when the last one is --rle, and `argc == 7` is then what turns
    // the RLE strategy on.
    if (mode == "write" && (argc == 6 || (argc == 7 && std::strcmp(argv[6], "--rle") == 0))) {
        return encode(argv[2], std::atoi(argv[3]), argv[4],
                      static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)), argc == 7);
    }
    // Any other combination of arguments ends here with the usage text and code 2.
    std::fprintf(stderr, "usage: bench_png_decode libspng|rows|kvd FILE.png [--overlap]\n"
                         "       bench_png_decode write FILE.png LEVEL FILTER THREADS [--rle]\n");
    return 2;
}
