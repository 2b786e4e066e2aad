#include "png/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace doz2era {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint32_t kMaxPngSide = 0x7FFFFFFF; // PNG's own limit
constexpr std::size_t kWindow = 32768;            // deflate's window, the most a dictionary holds

void putU32be(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

// Sends one chunk: length, type, data, CRC of type and data. `data` is below 2^31 bytes.
bool writeChunk(const WriteBytes& write, const char* type, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 8> head{};
    putU32be(head.data(), static_cast<std::uint32_t>(data.size()));
    std::memcpy(head.data() + 4, type, 4);
    uLong crc = crc32(0, head.data() + 4, 4);
    if (!data.empty()) {
        crc = crc32_z(crc, data.data(), data.size()); // a null pointer would restart the CRC
    }
    std::array<std::uint8_t, 4> tail{};
    putU32be(tail.data(), static_cast<std::uint32_t>(crc));
    return write(head) && (data.empty() || write(data)) && write(tail);
}

struct StripSetup {
    std::size_t rowBytes = 0; // pixel bytes of a row, in and out: width * bytes per pixel
    std::size_t pixelBytes = 0;
    int level = 0;
    PngFilter filter = PngFilter::None;
    int strategy = Z_DEFAULT_STRATEGY;
    std::size_t contextRows = 0;     // rows above a strip whose filtered bytes prime its deflate
    std::size_t dictionaryBytes = 0; // the most of them that deflate can reach back to
};

// A band of rows deflated on its own. `rows` holds the contextRows + 1 rows above the strip
// (zeros above the top row) then the strip's `count` rows, as the source gave them.
struct Strip {
    std::vector<std::uint8_t> rows;
    std::uint32_t firstRow = 0;
    std::uint32_t count = 0;
    bool first = false;
    bool last = false;

    std::vector<std::uint8_t> out; // deflated bytes
    std::size_t outSize = 0;
    uLong adler = 1; // Adler-32 of the filtered bytes
    std::uint64_t filteredBytes = 0;
    bool failed = false; // zlib refused (out of memory)
    bool done = false;   // guarded by the pool's mutex when threads are used
};

std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int p = int{a} + int{b} - int{c};
    const int pa = std::abs(p - int{a});
    const int pb = std::abs(p - int{b});
    const int pc = std::abs(p - int{c});
    if (pa <= pb && pa <= pc) {
        return a;
    }
    return pb <= pc ? b : c;
}

// Writes the filter byte and the filtered row `x` (with `above`, the row above it) to `out`.
void filterRow(PngFilter filter, const std::uint8_t* x, const std::uint8_t* above, std::size_t size,
               std::size_t bpp, std::uint8_t* out) {
    std::uint8_t* f = out + 1;
    switch (filter) {
    case PngFilter::None:
        out[0] = 0;
        std::memcpy(f, x, size);
        break;
    case PngFilter::Sub:
        out[0] = 1;
        for (std::size_t i = 0; i < size; ++i) {
            f[i] = static_cast<std::uint8_t>(x[i] - (i >= bpp ? x[i - bpp] : 0));
        }
        break;
    case PngFilter::Up:
        out[0] = 2;
        for (std::size_t i = 0; i < size; ++i) {
            f[i] = static_cast<std::uint8_t>(x[i] - above[i]);
        }
        break;
    case PngFilter::Average:
        out[0] = 3;
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned left = i >= bpp ? x[i - bpp] : 0u;
            f[i] = static_cast<std::uint8_t>(x[i] - ((left + above[i]) >> 1));
        }
        break;
    default:
        out[0] = 4;
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint8_t left = i >= bpp ? x[i - bpp] : 0;
            const std::uint8_t corner = i >= bpp ? above[i - bpp] : 0;
            f[i] = static_cast<std::uint8_t>(x[i] - paeth(left, above[i], corner));
        }
        break;
    }
}

std::uint64_t costOf(const std::uint8_t* filtered, std::size_t size) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) {
        sum += filtered[i] < 128 ? filtered[i] : 256u - filtered[i];
    }
    return sum;
}

// B,G,R(,A) to R,G,B(,A).
void toPngOrder(const std::uint8_t* in, std::uint8_t* out, std::size_t size, std::size_t bpp) {
    for (std::size_t i = 0; i < size; i += bpp) {
        out[i] = in[i + 2];
        out[i + 1] = in[i + 1];
        out[i + 2] = in[i];
        if (bpp == 4) {
            out[i + 3] = in[i + 3];
        }
    }
}

// Deflates `bytes` into strip.out, growing it as needed. False if zlib fails.
bool deflateInto(z_stream& stream, Strip& strip, std::span<const std::uint8_t> bytes, int flush) {
    stream.next_in = const_cast<Bytef*>(bytes.data()); // zlib's API; it does not write there
    stream.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
        if (strip.out.size() - strip.outSize < 1024) {
            strip.out.resize(strip.out.size() + strip.out.size() / 2 + 4096);
        }
        stream.next_out = strip.out.data() + strip.outSize;
        const std::size_t room = strip.out.size() - strip.outSize;
        stream.avail_out = static_cast<uInt>(room);
        const int result = deflate(&stream, flush);
        strip.outSize += room - stream.avail_out;
        if (result == Z_STREAM_END) {
            return true;
        }
        if (result != Z_OK && result != Z_BUF_ERROR) {
            return false;
        }
        if (stream.avail_out != 0 && flush != Z_FINISH) {
            return true; // all input taken and the flush done
        }
    }
}

// Filters `row` (in PNG order, `above` the row above it) with the setup's filter into `filtered`,
// filter byte first; `trial` is room for the adaptive choice.
void filterChosen(const StripSetup& setup, const std::vector<std::uint8_t>& row,
                  const std::vector<std::uint8_t>& above, std::vector<std::uint8_t>& filtered,
                  std::vector<std::uint8_t>& trial) {
    const std::size_t size = setup.rowBytes;
    if (setup.filter != PngFilter::Adaptive) {
        filterRow(setup.filter, row.data(), above.data(), size, setup.pixelBytes, filtered.data());
        return;
    }
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (const PngFilter candidate :
         {PngFilter::None, PngFilter::Sub, PngFilter::Up, PngFilter::Average, PngFilter::Paeth}) {
        filterRow(candidate, row.data(), above.data(), size, setup.pixelBytes, trial.data());
        if (const std::uint64_t cost = costOf(trial.data() + 1, size); cost < best) {
            best = cost;
            filtered.swap(trial);
        }
    }
}

// A raw deflate stream kept for every strip a thread deflates: reset between strips, so that its
// memory is allocated once, not once a strip.
struct Deflater {
    z_stream stream{};
    bool ready = false;

    explicit Deflater(const StripSetup& setup)
        : ready(deflateInit2(&stream, setup.level, Z_DEFLATED, -15, 8, setup.strategy) == Z_OK) {}
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() {
        if (ready) {
            deflateEnd(&stream);
        }
    }
};

// The two bytes that open a zlib stream, as zlib writes them for the setup's level and strategy.
std::array<std::uint8_t, 2> zlibHeader(const StripSetup& setup) {
    unsigned levelFlags = 3;
    if (setup.strategy == Z_RLE || setup.level < 2) {
        levelFlags = 0;
    } else if (setup.level < 6) {
        levelFlags = 1;
    } else if (setup.level == 6) {
        levelFlags = 2;
    }
    unsigned header = (Z_DEFLATED + ((15u - 8u) << 4)) << 8 | levelFlags << 6;
    header += 31 - header % 31;
    return {static_cast<std::uint8_t>(header >> 8), static_cast<std::uint8_t>(header)};
}

void compressStrip(Strip& strip, const StripSetup& setup, Deflater& deflater) {
    z_stream& stream = deflater.stream;
    if (!deflater.ready || deflateReset(&stream) != Z_OK) {
        strip.failed = true;
        return;
    }
    const std::size_t size = setup.rowBytes;
    const std::size_t bpp = setup.pixelBytes;
    strip.filteredBytes = std::uint64_t{strip.count} * (size + 1);
    strip.out.resize(
        static_cast<std::size_t>(deflateBound(&stream, static_cast<uLong>(strip.filteredBytes))) +
        64);
    strip.outSize = 0;
    strip.adler = adler32(0, nullptr, 0);

    std::vector<std::uint8_t> above(size);
    std::vector<std::uint8_t> current(size);
    std::vector<std::uint8_t> filtered(size + 1);
    std::vector<std::uint8_t> trial(setup.filter == PngFilter::Adaptive ? size + 1 : 0);
    const std::size_t k = setup.contextRows;
    const auto rowAt = [&](std::size_t j) { return strip.rows.data() + j * size; };
    bool ok = true;
    if (strip.first) {
        // Every strip is raw deflate; the first opens the zlib stream with its header.
        const std::array<std::uint8_t, 2> header = zlibHeader(setup);
        std::memcpy(strip.out.data(), header.data(), header.size());
        strip.outSize = header.size();
        toPngOrder(rowAt(k), above.data(), size, bpp);
    } else {
        // The filtered rows above the strip, which the previous strip deflated, become the
        // dictionary: matches reach back across the strip's start as in one stream, and the
        // strip costs next to nothing in size. Filtering them again gives the same bytes.
        const std::size_t firstContext = strip.firstRow >= k ? 1 : k + 1 - strip.firstRow;
        std::vector<std::uint8_t> context;
        toPngOrder(rowAt(firstContext - 1), above.data(), size, bpp);
        for (std::size_t j = firstContext; j <= k; ++j) {
            toPngOrder(rowAt(j), current.data(), size, bpp);
            filterChosen(setup, current, above, filtered, trial);
            context.insert(context.end(), filtered.begin(), filtered.end());
            above.swap(current);
        }
        const std::size_t length = std::min<std::size_t>(context.size(), setup.dictionaryBytes);
        ok = deflateSetDictionary(&stream, context.data() + context.size() - length,
                                  static_cast<uInt>(length)) == Z_OK;
    }
    for (std::uint32_t r = 0; r < strip.count && ok; ++r) {
        toPngOrder(rowAt(k + 1 + r), current.data(), size, bpp);
        filterChosen(setup, current, above, filtered, trial);
        strip.adler = adler32_z(strip.adler, filtered.data(), filtered.size());
        const bool lastRow = r + 1 == strip.count;
        const int flush = !lastRow ? Z_NO_FLUSH : strip.last ? Z_FINISH : Z_FULL_FLUSH;
        ok = deflateInto(stream, strip, filtered, flush);
        above.swap(current);
    }
    strip.failed = !ok;
}

// Threads that deflate strips in the order they are handed over.
class StripPool {
  public:
    StripPool(unsigned threads, const StripSetup& setup) : setup_(setup) {
        for (unsigned i = 0; i < threads; ++i) {
            workers_.emplace_back([this] {
                Deflater deflater(setup_);
                work(deflater);
            });
        }
    }
    StripPool(const StripPool&) = delete;
    StripPool& operator=(const StripPool&) = delete;
    ~StripPool() {
        {
            const std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
    }

    void submit(Strip& strip) {
        {
            const std::lock_guard lock(mutex_);
            strip.done = false;
            queue_.push_back(&strip);
        }
        changed_.notify_all();
    }

    void waitFor(Strip& strip) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return strip.done; });
    }

  private:
    void work(Deflater& deflater) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return ending_ || !queue_.empty(); });
            if (ending_) {
                return; // strips still queued are abandoned: the writer has failed
            }
            Strip& strip = *queue_.front();
            queue_.pop_front();
            lock.unlock();
            compressStrip(strip, setup_, deflater);
            lock.lock();
            strip.done = true;
            changed_.notify_all();
        }
    }

    StripSetup setup_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Strip*> queue_;
    bool ending_ = false;
    std::vector<std::thread> workers_;
};

} // namespace

PngStatus writePng(std::uint32_t width, std::uint32_t height, PixelFormat format,
                   const RowSource& rows, const WriteBytes& write, const PngWriteOptions& options,
                   PngProblem& problem) {
    problem = {};
    if (width == 0 || height == 0 || width > kMaxPngSide || height > kMaxPngSide) {
        return pngFailure(problem, PngStatus::Unsupported,
                          "a PNG can not hold a picture of " + std::to_string(width) + " x " +
                              std::to_string(height) + " pixels");
    }
    if (options.level < 0 || options.level > 9) {
        return pngFailure(problem, PngStatus::Unsupported,
                          "compression level " + std::to_string(options.level) + " outside 0 to 9");
    }
    StripSetup setup;
    setup.pixelBytes = bytesPerPixel(format);
    setup.rowBytes = std::size_t{width} * setup.pixelBytes;
    setup.level = options.level;
    setup.filter = options.filter;
    setup.strategy = options.strategy == PngStrategy::Rle ? Z_RLE : Z_DEFAULT_STRATEGY;
    // width < 2^31 and 4 bytes a pixel: a filtered row is below 2^33 bytes, so the strip's rows
    // are at least 1 and the strip count at most the height.
    const std::uint64_t filteredRow = std::uint64_t{setup.rowBytes} + 1;
    const auto stripRows = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(kPngStripBytes / filteredRow, 1, height));
    const std::uint32_t stripCount = (height - 1) / stripRows + 1;
    unsigned threads =
        options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min(threads, stripCount);
    const std::size_t slots = threads == 1 ? 1 : std::size_t{threads} + 1;

    // Signature and IHDR: width, height, depth 8, colour type, deflate, filters, no interlace.
    std::array<std::uint8_t, 13> ihdr{};
    putU32be(ihdr.data(), width);
    putU32be(ihdr.data() + 4, height);
    ihdr[8] = 8;
    ihdr[9] = format == PixelFormat::Bgra ? 6 : 2;
    if (!write(kSignature) || !writeChunk(write, "IHDR", ihdr)) {
        return pngFailure(problem, PngStatus::WriteFailed, "write error");
    }

    if (setup.strategy == Z_RLE) {
        // Rle reaches back one byte: the last filtered byte above the strip is all it can use.
        setup.contextRows = 1;
        setup.dictionaryBytes = 1;
    } else {
        setup.contextRows = static_cast<std::size_t>((kWindow + filteredRow - 1) / filteredRow);
        setup.dictionaryBytes = kWindow;
    }
    const std::size_t aboveBytes = (setup.contextRows + 1) * setup.rowBytes;
    std::vector<Strip> strips(slots);
    std::vector<std::uint8_t> above(aboveBytes, 0); // the rows above the next strip
    for (Strip& strip : strips) {
        strip.rows.resize(aboveBytes + std::size_t{stripRows} * setup.rowBytes);
    }
    std::unique_ptr<StripPool> pool;
    std::unique_ptr<Deflater> deflater;
    if (threads > 1) {
        pool = std::make_unique<StripPool>(threads, setup);
    } else {
        deflater = std::make_unique<Deflater>(setup);
    }

    uLong adler = 1;
    // Sends a finished strip, in order, as one IDAT chunk.
    const auto send = [&](Strip& strip) {
        if (strip.failed) {
            return pngFailure(problem, PngStatus::OutOfMemory,
                              "zlib could not deflate (out of memory)");
        }
        adler = strip.first ? strip.adler
                            : adler32_combine(adler, strip.adler,
                                              static_cast<z_off_t>(strip.filteredBytes));
        if (strip.last) {
            // Raw deflate ends without the zlib trailer: the Adler-32 of all strips goes there.
            strip.out.resize(strip.outSize + 4);
            putU32be(strip.out.data() + strip.outSize, static_cast<std::uint32_t>(adler));
            strip.outSize += 4;
        }
        if (!writeChunk(write, "IDAT", {strip.out.data(), strip.outSize})) {
            return pngFailure(problem, PngStatus::WriteFailed, "write error");
        }
        return PngStatus::Ok;
    };

    std::uint32_t filled = 0;
    std::uint32_t sent = 0;
    std::uint32_t nextRow = 0;
    while (sent < stripCount) {
        while (filled < stripCount && filled - sent < slots) {
            Strip& strip = strips[filled % slots];
            strip.count = std::min(stripRows, height - nextRow);
            strip.first = filled == 0;
            strip.last = filled + 1 == stripCount;
            strip.firstRow = nextRow;
            std::memcpy(strip.rows.data(), above.data(), aboveBytes);
            for (std::uint32_t r = 1; r <= strip.count; ++r) {
                std::uint8_t* row = strip.rows.data() + aboveBytes + (r - 1) * setup.rowBytes;
                if (!rows({row, setup.rowBytes})) {
                    return pngFailure(problem, PngStatus::ReadFailed,
                                      "row " + std::to_string(nextRow + r - 1) +
                                          " could not be read");
                }
            }
            nextRow += strip.count;
            std::memcpy(above.data(), strip.rows.data() + std::size_t{strip.count} * setup.rowBytes,
                        aboveBytes);
            if (pool) {
                pool->submit(strip);
            } else {
                compressStrip(strip, setup, *deflater);
            }
            ++filled;
        }
        Strip& strip = strips[sent % slots];
        if (pool) {
            pool->waitFor(strip);
        }
        if (const PngStatus status = send(strip); status != PngStatus::Ok) {
            return status;
        }
        ++sent;
    }
    if (!writeChunk(write, "IEND", {})) {
        return pngFailure(problem, PngStatus::WriteFailed, "write error");
    }
    return PngStatus::Ok;
}

} // namespace doz2era
