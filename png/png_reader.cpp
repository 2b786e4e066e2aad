#include "png/png_reader.h"

#include "png/png_chunks.h"
#include "png/png_samples.h"

#include <spng.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace doz2era {

namespace {

// The ancillary chunks are passed over before libspng sees them (tRNS aside, at most 256 bytes):
// these limits only guard what libspng keeps of the chunks it is shown.
constexpr std::size_t kMaxChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxChunkCacheBytes = std::size_t{2} << 20;

__extension__ using Wide = unsigned __int128;

struct SpngContextFree {
    void operator()(spng_ctx* context) const noexcept { spng_ctx_free(context); }
};

struct ChunkMark {
    std::uint64_t start = 0; // 0: none seen yet (the signature takes offsets 0 to 7)
    std::string name;
};

} // namespace

struct PngReader {
    ReadAt read;
    std::uint64_t fileSize = 0;
    std::unique_ptr<spng_ctx, SpngContextFree> context;

    // Input window: libspng asks for a few bytes at a time, the file is read kWindowBytes at once.
    std::unique_ptr<std::uint8_t[]> window;
    std::uint64_t windowStart = 0;
    std::size_t windowSize = 0;
    std::uint64_t position = 0; // offset in the file of the next byte libspng reads
    bool readFailed = false;
    bool cutShort = false;

    // The chunk layout as the bytes go by, so that problems can name their chunk and ancillary
    // chunks can be passed over.
    std::uint64_t nextChunk = 8; // where the chunk after the current one starts
    ChunkMark current;
    ChunkMark previous;
    std::string lastReadChunk; // chunk holding the first byte of the latest read; empty if none

    PngInfo info;
    std::uint32_t bitsPerPixel = 0;
    std::uint64_t storedRowBytes = 0;
    PngSampleRules rules;
    bool decoded = false;
};

void PngReaderDeleter::operator()(PngReader* reader) const noexcept {
    delete reader;
}

namespace {

// Copies the `size` bytes of the file at `offset` to `out` through the input window. False if the
// file ends before them (cutShort set) or a read fails (readFailed set).
bool copyFromFile(PngReader& reader, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    if (offset > reader.fileSize || size > reader.fileSize - offset) {
        reader.cutShort = true;
        return false;
    }
    while (size > 0) {
        if (offset < reader.windowStart || offset - reader.windowStart >= reader.windowSize) {
            // offset < fileSize here: the check above covers the whole copy.
            const auto fill = static_cast<std::size_t>(
                std::min<std::uint64_t>(kWindowBytes, reader.fileSize - offset));
            if (!reader.read(offset, {reader.window.get(), fill})) {
                reader.readFailed = true;
                return false;
            }
            reader.windowStart = offset;
            reader.windowSize = fill;
        }
        const auto inWindow = static_cast<std::size_t>(offset - reader.windowStart);
        const std::size_t take = std::min(size, reader.windowSize - inWindow);
        std::memcpy(out, reader.window.get() + inWindow, take);
        out += take;
        offset += take;
        size -= take;
    }
    return true;
}

// The chunks libspng is shown: the critical ones and tRNS. The other ancillary chunks are never
// used, so they are passed over unread: libspng neither keeps them in memory nor checks them.
bool shownToLibspng(const PngChunkHeader& header) {
    return header.critical() || header.is("tRNS");
}

// At the start of a chunk, reads its length and type, and passes over it if libspng is not shown
// it. False if a read failed.
bool enterChunks(PngReader& reader) {
    while (reader.position == reader.nextChunk) {
        std::array<std::uint8_t, 8> header{};
        if (reader.position > reader.fileSize || reader.fileSize - reader.position < 8) {
            return true; // the read that follows finds the end of the file
        }
        if (!copyFromFile(reader, reader.position, header.data(), header.size())) {
            return false;
        }
        const PngChunkHeader chunk = parsePngChunkHeader(header.data(), reader.position);
        reader.previous = std::move(reader.current);
        reader.current = {reader.position, chunk.name};
        reader.nextChunk = reader.position + 12 + chunk.length; // length, type, data, CRC
        if (shownToLibspng(chunk)) {
            return true;
        }
        reader.position = reader.nextChunk; // past the end of a cut file: the next read says so
    }
    return true;
}

// The name of the chunk that holds the next byte to read; empty before the first chunk.
std::string chunkAtPosition(const PngReader& reader) {
    if (reader.current.start != 0 && reader.position >= reader.current.start) {
        return reader.current.name;
    }
    if (reader.previous.start != 0 && reader.position >= reader.previous.start) {
        return reader.previous.name;
    }
    return {};
}

// libspng's reads: the file without the chunks it is not shown.
int readStream(spng_ctx* /*context*/, void* user, void* destination, std::size_t length) {
    PngReader& reader = *static_cast<PngReader*>(user);
    auto* out = static_cast<std::uint8_t*>(destination);
    std::size_t done = 0;
    while (done < length) {
        if (!enterChunks(reader)) {
            return SPNG_IO_ERROR;
        }
        if (done == 0) {
            reader.lastReadChunk = chunkAtPosition(reader);
        }
        // Never past the start of the next chunk, whose header decides what comes next.
        std::size_t piece = length - done;
        if (reader.position < reader.nextChunk) {
            piece = static_cast<std::size_t>(
                std::min<std::uint64_t>(piece, reader.nextChunk - reader.position));
        }
        if (!copyFromFile(reader, reader.position, out + done, piece)) {
            reader.lastReadChunk = chunkAtPosition(reader);
            return reader.readFailed ? SPNG_IO_ERROR : SPNG_IO_EOF;
        }
        reader.position += piece;
        done += piece;
    }
    return 0;
}

std::string inChunk(const PngReader& reader) {
    return reader.lastReadChunk.empty() ? std::string{} : " in chunk " + reader.lastReadChunk;
}

// Turns a libspng error into the problem it means for the file.
PngStatus failFromSpng(const PngReader& reader, int error, PngProblem& problem) {
    if (reader.readFailed) {
        return pngFailure(problem, PngStatus::ReadFailed, "read error");
    }
    if (reader.cutShort || error == SPNG_EOF || error == SPNG_IO_EOF) {
        return pngFailure(problem, PngStatus::Corrupt, "file cut short" + inChunk(reader));
    }
    switch (error) {
    case SPNG_ESIGNATURE:
        return pngFailure(problem, PngStatus::NotPng, "no PNG signature");
    case SPNG_ECHUNK_CRC:
        return pngFailure(problem, PngStatus::Corrupt, "bad CRC" + inChunk(reader));
    case SPNG_EZLIB:
    case SPNG_EIDAT_STREAM:
        return pngFailure(problem, PngStatus::Corrupt, "broken zlib data" + inChunk(reader));
    case SPNG_EIDAT_TOO_SHORT:
        return pngFailure(problem, PngStatus::Corrupt, "image data ends before the last row");
    case SPNG_EFILTER:
        return pngFailure(problem, PngStatus::Corrupt, "unknown row filter");
    case SPNG_ECHUNK_SIZE:
        return pngFailure(problem, PngStatus::Corrupt,
                          "chunk length above 2^31 - 1" + inChunk(reader));
    case SPNG_ECHUNK_UNKNOWN_CRITICAL:
        return pngFailure(problem, PngStatus::Unsupported,
                          "unknown critical chunk" + inChunk(reader));
    case SPNG_ECHUNK_LIMITS:
        if (reader.nextChunk > reader.fileSize) {
            // The length lies rather than the chunk being large: it runs past the end of the file.
            return pngFailure(problem, PngStatus::Corrupt, "file cut short" + inChunk(reader));
        }
        return pngFailure(problem, PngStatus::TooLarge,
                          "chunk above the size limit of " + std::to_string(kMaxChunkBytes) +
                              " bytes" + inChunk(reader));
    case SPNG_EMEM:
        return pngFailure(problem, PngStatus::OutOfMemory, "out of memory");
    default:
        return pngFailure(problem, PngStatus::Corrupt, spng_strerror(error) + inChunk(reader));
    }
}

} // namespace

PngReaderPtr openPng(const ReadAt& read, std::uint64_t fileSize, PngInfo& info, PngProblem& problem,
                     const PngLimits& limits) {
    problem = {};
    PngReaderPtr reader{new (std::nothrow) PngReader};
    if (!reader) {
        pngFailure(problem, PngStatus::OutOfMemory, "out of memory");
        return nullptr;
    }
    reader->read = read;
    reader->fileSize = fileSize;
    reader->window.reset(new (std::nothrow) std::uint8_t[kWindowBytes]);
    reader->context.reset(spng_ctx_new(0));
    if (!reader->window || !reader->context) {
        pngFailure(problem, PngStatus::OutOfMemory, "out of memory");
        return nullptr;
    }
    if (checkPngSignature(read, fileSize, problem) != PngStatus::Ok) {
        return nullptr;
    }
    spng_ctx* context = reader->context.get();
    // Sides are checked below against limits.maxSide, with the values in the text.
    spng_set_image_limits(context, kMaxPngValue, kMaxPngValue);
    spng_set_chunk_limits(context, kMaxChunkBytes, kMaxChunkCacheBytes);
    spng_set_png_stream(context, readStream, reader.get());

    spng_ihdr ihdr{};
    if (const int error = spng_get_ihdr(context, &ihdr); error != 0) {
        failFromSpng(*reader, error, problem);
        return nullptr;
    }
    PngInfo& own = reader->info;
    own.width = ihdr.width;
    own.height = ihdr.height;
    own.bitDepth = ihdr.bit_depth;
    own.colourType = ihdr.color_type;
    own.interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    reader->rules.width = own.width;
    reader->rules.bitDepth = own.bitDepth;
    reader->rules.colourType = own.colourType;
    reader->bitsPerPixel = pngChannels(ihdr.color_type) * ihdr.bit_depth;
    info = own;
    if (checkPngPictureSize(own.width, own.height, reader->bitsPerPixel, fileSize, limits.maxSide,
                            problem) != PngStatus::Ok) {
        return nullptr;
    }
    // PNG caps the sides at 2^31 - 1 and a pixel takes at most 64 bits: 128 bits hold every
    // product below.
    const Wide rowBytes = (static_cast<Wide>(own.width) * reader->bitsPerPixel + 7) / 8;
    // Below 2^34: sides below 2^31, 8 bytes a pixel at most.
    reader->storedRowBytes = static_cast<std::uint64_t>(rowBytes);
    if (own.interlaced) {
        constexpr Wide kMax64 = std::numeric_limits<std::uint64_t>::max();
        const Wide picture = rowBytes * own.height;
        own.pictureBytes = static_cast<std::uint64_t>(picture > kMax64 ? kMax64 : picture);
        info = own;
        if (own.pictureBytes > limits.maxInterlacedBytes) {
            pngFailure(problem, PngStatus::TooLarge,
                       "interlaced picture of " + std::to_string(own.width) + " x " +
                           std::to_string(own.height) + " pixels needs " +
                           std::to_string(own.pictureBytes) +
                           " bytes of memory, above the limit of " +
                           std::to_string(limits.maxInterlacedBytes));
            return nullptr;
        }
    }

    if (own.colourType == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte{};
        if (const int error = spng_get_plte(context, &plte); error != 0) {
            if (error == SPNG_ECHUNKAVAIL) {
                pngFailure(problem, PngStatus::Corrupt, "palette picture without a PLTE chunk");
            } else {
                failFromSpng(*reader, error, problem);
            }
            return nullptr;
        }
        reader->rules.paletteSize = std::min<std::uint32_t>(plte.n_entries, 256);
        for (std::uint32_t i = 0; i < reader->rules.paletteSize; ++i) {
            reader->rules.palette[i] = {plte.entries[i].blue, plte.entries[i].green,
                                        plte.entries[i].red, 255};
        }
    }
    spng_trns trns{};
    if (const int error = spng_get_trns(context, &trns); error == 0) {
        own.hasAlpha = true;
        if (own.colourType == SPNG_COLOR_TYPE_INDEXED) {
            const std::uint32_t count = std::min<std::uint32_t>(trns.n_type3_entries, 256);
            for (std::uint32_t i = 0; i < count; ++i) {
                reader->rules.palette[i][3] = trns.type3_alpha[i];
            }
        } else {
            reader->rules.transparentColour = true;
            reader->rules.transparent =
                own.colourType == SPNG_COLOR_TYPE_GRAYSCALE
                    ? std::array<std::uint16_t, 3>{trns.gray, 0, 0}
                    : std::array<std::uint16_t, 3>{trns.red, trns.green, trns.blue};
        }
    } else if (error != SPNG_ECHUNKAVAIL) {
        failFromSpng(*reader, error, problem);
        return nullptr;
    }
    if (own.colourType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
        own.colourType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) {
        own.hasAlpha = true;
    }
    info = own;
    return reader;
}

namespace {

// Turns stored rows into rows in the caller's format and hands them to the sink. Remembers a
// palette index beyond the palette, which stops the rows like a sink that stops.
class RowConverter {
  public:
    RowConverter(const PngReader& reader, PixelFormat format, const RowSink& sink)
        : reader_(reader), format_(format), sink_(sink),
          row_(std::size_t{reader.info.width} * bytesPerPixel(format)) {}

    bool operator()(const std::uint8_t* stored) {
        if (!convertPngRow(reader_.rules, stored, row_.data(), format_, badIndex_)) {
            badPalette_ = true;
            return false;
        }
        return sink_(row_);
    }

    // Read only once the rows have finished (or from the thread that converts).
    bool badPalette() const { return badPalette_; }
    std::uint32_t badIndex() const { return badIndex_; }

  private:
    const PngReader& reader_;
    PixelFormat format_;
    const RowSink& sink_;
    std::vector<std::uint8_t> row_;
    std::uint32_t badIndex_ = 0;
    bool badPalette_ = false;
};

// Where stored rows go: converted and handed to the sink at once, one row buffer.
class DirectRows {
  public:
    DirectRows(RowConverter& convert, std::size_t storedRowBytes)
        : convert_(convert), row_(storedRowBytes) {}
    std::uint8_t* nextRow() { return row_.data(); }
    bool commit() { return convert_(row_.data()); }
    bool finish() { return true; }

  private:
    RowConverter& convert_;
    std::vector<std::uint8_t> row_;
};

// Stored rows handed from the decoding thread to the converting one at a time, in each of two
// windows: every handover costs a wake-up of the other thread, and on artwork, which inflates
// at about 1 GB/s, windows of 256 KiB took 8 % more time than windows of 1 MiB.
constexpr std::size_t kThreadedWindowBytes = std::size_t{1} << 20;

// Where stored rows go with PngDecodeOptions::sinkOnOwnThread: two windows of rows, one filled by
// libspng while a second thread converts the other and hands it to the sink. The decoding thread
// then does inflate and little else.
class ThreadedRows {
  public:
    ThreadedRows(RowConverter& convert, std::size_t storedRowBytes)
        : convert_(convert), rowBytes_(storedRowBytes),
          rowsPerWindow_(std::max<std::size_t>(1, kThreadedWindowBytes / storedRowBytes)) {
        for (Window& window : windows_) {
            window.bytes.resize(rowsPerWindow_ * rowBytes_);
        }
        consumer_ = std::thread([this] { consume(); });
    }
    ThreadedRows(const ThreadedRows&) = delete;
    ThreadedRows& operator=(const ThreadedRows&) = delete;
    ~ThreadedRows() {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        if (consumer_.joinable()) {
            consumer_.join();
        }
    }

    std::uint8_t* nextRow() { return windows_[filling_].bytes.data() + filled_ * rowBytes_; }

    bool commit() {
        if (++filled_ == rowsPerWindow_) {
            handOver();
        }
        const std::lock_guard lock(mutex_);
        return !stopped_;
    }

    // Hands over the rows filled so far and waits until they have been converted and sent; false
    // if the rows stopped. Once called, the rows are finished; a second call only reports.
    bool finish() {
        if (consumer_.joinable()) {
            if (filled_ != 0) {
                handOver();
            }
            {
                const std::lock_guard lock(mutex_);
                ended_ = true;
            }
            changed_.notify_all();
            consumer_.join();
        }
        return !stopped_;
    }

  private:
    struct Window {
        std::vector<std::uint8_t> bytes;
        std::size_t rows = 0; // rows waiting for the sink; 0 once the window is free
    };

    void handOver() {
        std::unique_lock lock(mutex_);
        windows_[filling_].rows = filled_;
        changed_.notify_all();
        filling_ ^= 1;
        filled_ = 0;
        changed_.wait(lock, [this] { return windows_[filling_].rows == 0 || stopped_; });
    }

    void consume() {
        std::size_t next = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return windows_[next].rows != 0 || ended_; });
            if (windows_[next].rows == 0) {
                return; // ended, and every window handed over has been sent
            }
            // Once the rows have stopped, the windows still handed over are dropped.
            const std::size_t rows = stopped_ ? 0 : windows_[next].rows;
            lock.unlock();
            bool going = true;
            for (std::size_t r = 0; r < rows && going; ++r) {
                going = convert_(windows_[next].bytes.data() + r * rowBytes_);
            }
            lock.lock();
            windows_[next].rows = 0;
            stopped_ = stopped_ || !going;
            changed_.notify_all();
            next ^= 1;
        }
    }

    RowConverter& convert_;
    std::size_t rowBytes_;
    std::size_t rowsPerWindow_;
    std::array<Window, 2> windows_;
    std::size_t filling_ = 0;
    std::size_t filled_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    bool stopped_ = false;
    std::thread consumer_;
};

// Decodes the Adam7 passes into `picture`, the stored rows of the whole picture. libspng hands
// over each pass's scanlines; the pixels are put in place here, as libspng 0.7.3 misplaces them
// at depths below 8 bits.
PngStatus decodeInterlaced(PngReader& reader, std::uint8_t* picture, PngProblem& problem) {
    // First column and row, and steps, of each pass.
    constexpr std::array<std::uint32_t, 7> kX0 = {0, 4, 0, 2, 0, 1, 0};
    constexpr std::array<std::uint32_t, 7> kDx = {8, 8, 4, 4, 2, 2, 1};
    spng_ctx* context = reader.context.get();
    const PngInfo& info = reader.info;
    const auto rowBytes = static_cast<std::size_t>(reader.storedRowBytes);
    const std::uint32_t bits = reader.bitsPerPixel;
    std::memset(picture, 0, rowBytes * info.height);
    if (const int error =
            spng_decode_image(context, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE);
        error != 0) {
        return failFromSpng(reader, error, problem);
    }
    std::vector<std::uint8_t> scanline(rowBytes);
    for (;;) {
        spng_row_info row{};
        if (const int error = spng_get_row_info(context, &row); error != 0) {
            return failFromSpng(reader, error, problem);
        }
        const int error = spng_decode_scanline(context, scanline.data(), scanline.size());
        if (error != 0 && error != SPNG_EOI) {
            return failFromSpng(reader, error, problem);
        }
        if (row.pass < 0 || row.pass > 6 || row.row_num >= info.height) {
            return pngFailure(problem, PngStatus::Corrupt, "interlaced row out of place");
        }
        const auto pass = static_cast<std::size_t>(row.pass);
        std::uint8_t* out = picture + std::size_t{row.row_num} * rowBytes;
        std::uint32_t i = 0;
        for (std::uint32_t x = kX0[pass]; x < info.width; x += kDx[pass], ++i) {
            if (bits >= 8) {
                std::memcpy(out + std::size_t{x} * (bits / 8),
                            scanline.data() + std::size_t{i} * (bits / 8), bits / 8);
            } else {
                const std::uint64_t from = std::uint64_t{i} * bits;
                const std::uint64_t to = std::uint64_t{x} * bits;
                const auto mask = static_cast<std::uint32_t>((1u << bits) - 1);
                const std::uint32_t value = (scanline[from / 8] >> (8 - bits - from % 8)) & mask;
                out[to / 8] |= static_cast<std::uint8_t>(value << (8 - bits - to % 8));
            }
        }
        if (error == SPNG_EOI) {
            return PngStatus::Ok;
        }
    }
}

template <typename Rows> PngStatus decodeInto(PngReader& reader, Rows& rows, PngProblem& problem) {
    spng_ctx* context = reader.context.get();
    const PngInfo& info = reader.info;
    const auto storedRowBytes = static_cast<std::size_t>(reader.storedRowBytes);
    if (info.interlaced) {
        // The rows are complete only after the last pass: decode the whole picture first.
        const auto size = static_cast<std::size_t>(info.pictureBytes);
        std::unique_ptr<std::uint8_t[]> picture(new (std::nothrow) std::uint8_t[size]);
        if (!picture) {
            return pngFailure(problem, PngStatus::OutOfMemory, "out of memory");
        }
        if (const PngStatus status = decodeInterlaced(reader, picture.get(), problem);
            status != PngStatus::Ok) {
            return status;
        }
        for (std::uint32_t y = 0; y < info.height; ++y) {
            std::memcpy(rows.nextRow(), picture.get() + std::size_t{y} * storedRowBytes,
                        storedRowBytes);
            if (!rows.commit()) {
                return pngFailure(problem, PngStatus::Stopped, "stopped");
            }
        }
    } else {
        if (const int error =
                spng_decode_image(context, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE);
            error != 0) {
            return failFromSpng(reader, error, problem);
        }
        for (std::uint32_t y = 0; y < info.height; ++y) {
            const int error = spng_decode_row(context, rows.nextRow(), storedRowBytes);
            if (error != 0 && !(error == SPNG_EOI && y + 1 == info.height)) {
                return failFromSpng(reader, error, problem);
            }
            if (!rows.commit()) {
                return pngFailure(problem, PngStatus::Stopped, "stopped");
            }
        }
    }
    if (!rows.finish()) {
        return pngFailure(problem, PngStatus::Stopped, "stopped");
    }
    // The chunks after the image data, up to IEND: a file cut short there is refused too.
    if (const int error = spng_decode_chunks(context); error != 0) {
        return failFromSpng(reader, error, problem);
    }
    // libspng stops at the type of IEND; its CRC (of the type alone) must be there as well.
    constexpr std::array<std::uint8_t, 4> kIendCrc = {0xAE, 0x42, 0x60, 0x82};
    std::array<std::uint8_t, 4> crc{};
    const std::uint64_t crcAt = reader.current.start + 8;
    if (reader.current.name != "IEND" || crcAt > reader.fileSize ||
        reader.fileSize - crcAt < crc.size()) {
        return pngFailure(problem, PngStatus::Corrupt, "file cut short in chunk IEND");
    }
    if (!reader.read(crcAt, crc)) {
        return pngFailure(problem, PngStatus::ReadFailed, "read error");
    }
    if (crc != kIendCrc) {
        return pngFailure(problem, PngStatus::Corrupt, "bad CRC in chunk IEND");
    }
    return PngStatus::Ok;
}

} // namespace

PngStatus decodePngRows(PngReader& reader, PixelFormat format, const RowSink& sink,
                        PngProblem& problem, const PngDecodeOptions& options) {
    problem = {};
    if (reader.decoded) {
        return pngFailure(problem, PngStatus::Stopped, "rows already decoded");
    }
    reader.decoded = true;
    RowConverter convert(reader, format, sink);
    const auto storedRowBytes = static_cast<std::size_t>(reader.storedRowBytes);
    PngStatus status = PngStatus::Ok;
    bool stopped = false;
    if (options.sinkOnOwnThread) {
        ThreadedRows rows(convert, storedRowBytes);
        status = decodeInto(reader, rows, problem);
        // Rows decoded before a problem are still converted and sent, as on one thread; a problem
        // found in them comes first, being the earlier.
        stopped = !rows.finish();
    } else {
        DirectRows rows(convert, storedRowBytes);
        status = decodeInto(reader, rows, problem);
        stopped = status == PngStatus::Stopped;
    }
    if (convert.badPalette()) {
        return pngFailure(problem, PngStatus::Corrupt,
                          "palette index " + std::to_string(convert.badIndex()) + " beyond the " +
                              std::to_string(reader.rules.paletteSize) + " colours of PLTE");
    }
    if (stopped) {
        return pngFailure(problem, PngStatus::Stopped, "stopped");
    }
    return status;
}

} // namespace doz2era
