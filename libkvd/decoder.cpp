// The decoder of the C API over kvd/kvd_reader.h: the same checks, fed from memory, a file, a
// read callback or pushed bytes, one row at a time.

#include "kvd/kvd_reader.h"
#include "kvd/layout.h"
#include "libkvd/internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

using doz2era::kMaxKvdHeaderSize;
using doz2era::KvdHeader;
using doz2era::KvdProblem;
using doz2era::libkvd::Failure;
using doz2era::libkvd::FilePtr;

struct kvd_decoder {
    enum class Source {
        None,
        Memory, // the caller's block, read in place
        Reader, // a read callback or a file: bytes fetched into `queue` as the rows need them
        Push,   // bytes pushed into `queue`
    };
    Source source = Source::None;
    std::uint32_t maxWidth = doz2era::kMaxSide;
    std::uint32_t maxHeight = doz2era::kMaxSide;

    std::span<const std::uint8_t> memory;
    kvd_read_fn read = nullptr;
    void* user = nullptr;
    FilePtr file;
    std::optional<std::uint64_t> knownSize; // of the whole input, when known

    // Bytes fetched or pushed and not yet consumed: queue[queueStart, queueEnd). The storage
    // beyond queueEnd is kept for the next bytes, so that it is not cleared again for each.
    std::vector<std::uint8_t> queue;
    std::size_t queueStart = 0;
    std::size_t queueEnd = 0;
    bool inputEnded = false;    // no byte will come after those held
    std::uint64_t position = 0; // offset in the input of the first byte not consumed

    std::optional<KvdHeader> header;
    std::uint32_t nextRow = 0;
    bool finished = false;
    std::vector<std::uint8_t> discarded; // rows kvd_decoder_finish checks without handing out

    Failure failure;
};

namespace {

using Decoder = kvd_decoder;
using Source = kvd_decoder::Source;

// Reads of the rest of an input of unknown size, to count the bytes after the last row.
constexpr std::size_t kTailChunk = std::size_t{64} << 10;

std::size_t available(const Decoder& d) {
    if (d.source == Source::Memory) {
        // position never passes the block's size.
        return d.memory.size() - static_cast<std::size_t>(d.position);
    }
    return d.queueEnd - d.queueStart;
}

const std::uint8_t* front(const Decoder& d) {
    if (d.source == Source::Memory) {
        return d.memory.data() + d.position;
    }
    return d.queue.data() + d.queueStart;
}

// Makes room for `extra` more bytes after those held. The held bytes move to the front once the
// consumed ones before them are at least as many, so that each byte moves about once; the
// storage grows by doubling.
void reserveQueue(Decoder& d, std::size_t extra) {
    const std::size_t held = d.queueEnd - d.queueStart;
    if (d.queueStart > 0 && d.queueStart >= held) {
        std::memmove(d.queue.data(), d.queue.data() + d.queueStart, held);
        d.queueStart = 0;
        d.queueEnd = held;
    }
    if (extra > d.queue.size() - d.queueEnd) {
        // Compared before adding: queueEnd + extra must not wrap.
        if (extra > d.queue.max_size() - d.queueEnd) {
            throw std::bad_alloc();
        }
        d.queue.resize(
            std::max(d.queueEnd + extra, std::min(d.queue.size(), d.queue.max_size() / 2) * 2));
    }
}

void consume(Decoder& d, std::size_t count) {
    d.position += count;
    if (d.source != Source::Memory) {
        d.queueStart += count;
        if (d.queueStart == d.queueEnd) {
            d.queueStart = 0;
            d.queueEnd = 0;
        }
    }
}

std::string byteCount(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

kvd_status refuse(Decoder& d, const KvdProblem& problem) {
    const std::string_view text = problem.text;
    kvd_status status = KVD_ERROR_CORRUPT;
    if (text.starts_with("unknown magic")) {
        status = KVD_ERROR_NOT_KVD;
    } else if (text.starts_with("file too short") || text.starts_with("file cut short")) {
        status = KVD_ERROR_TRUNCATED;
    }
    return d.failure.end(status, problem.offset, problem.text);
}

// The input ended before the size it was said to have.
kvd_status endedBeforeItsSize(Decoder& d) {
    const std::uint64_t end = d.position + available(d);
    return d.failure.end(KVD_ERROR_IO, end,
                         "input ended after " + byteCount(end) + ", before its size " +
                             std::to_string(d.knownSize.value_or(0)));
}

// Makes the reader fetch bytes until `wanted` are held or the input ends. Does nothing for the
// other sources, which hold all there is.
kvd_status fetch(Decoder& d, std::size_t wanted) {
    if (d.source != Source::Reader) {
        return KVD_OK;
    }
    while (available(d) < wanted && !d.inputEnded) {
        const std::size_t missing = wanted - available(d);
        reserveQueue(d, missing);
        std::size_t got = 0;
        const int failed = d.read(d.user, d.queue.data() + d.queueEnd, missing, &got);
        if (failed != 0 || got > missing) {
            return d.failure.end(KVD_ERROR_IO, d.position + available(d),
                                 failed != 0 ? "read failed"
                                             : "read callback reported more bytes than asked for");
        }
        d.queueEnd += got;
        d.inputEnded = got == 0;
    }
    return KVD_OK;
}

kvd_status accept(Decoder& d, const KvdHeader& header) {
    const std::uint64_t widthOffset = header.bitDepth == 24 ? 4 : 8;
    if (header.width > d.maxWidth) {
        return d.failure.end(KVD_ERROR_TOO_LARGE, widthOffset,
                             "width " + std::to_string(header.width) + " above the limit " +
                                 std::to_string(d.maxWidth));
    }
    if (header.height > d.maxHeight) {
        return d.failure.end(KVD_ERROR_TOO_LARGE, widthOffset + 2,
                             "height " + std::to_string(header.height) + " above the limit " +
                                 std::to_string(d.maxHeight));
    }
    consume(d, static_cast<std::size_t>(header.headerSize));
    d.header = header;
    return KVD_OK;
}

kvd_status readHeader(Decoder& d) {
    if (d.header) {
        return KVD_OK;
    }
    if (d.source == Source::None) {
        return d.failure.mistake(KVD_ERROR_STATE, "no input set");
    }
    KvdProblem problem;
    if (d.knownSize) {
        // As kvd2bmp: the header, the fixed bytes and the exact size, before any row.
        const auto headBytes =
            static_cast<std::size_t>(std::min<std::uint64_t>(*d.knownSize, kMaxKvdHeaderSize));
        if (const kvd_status status = fetch(d, headBytes); status != KVD_OK) {
            return status;
        }
        if (available(d) < headBytes) {
            return endedBeforeItsSize(d);
        }
        const std::optional<KvdHeader> header =
            readKvdHeader({front(d), headBytes}, *d.knownSize, problem);
        return header ? accept(d, *header) : refuse(d, problem);
    }
    // A stream: the header is checked on its own, the length of the input at the end. Fetches
    // no further than the header: the 8 bytes of a 24-bit one may be a whole file.
    for (const std::size_t wanted :
         {static_cast<std::size_t>(doz2era::kHeaderSize24), kMaxKvdHeaderSize}) {
        if (const kvd_status status = fetch(d, wanted); status != KVD_OK) {
            return status;
        }
        KvdHeader header;
        const std::span<const std::uint8_t> head{front(d),
                                                 std::min(available(d), kMaxKvdHeaderSize)};
        switch (readKvdStreamHeader(head, header, problem)) {
        case doz2era::StreamHeaderOutcome::Accepted:
            return accept(d, header);
        case doz2era::StreamHeaderOutcome::Refused:
            return refuse(d, problem);
        case doz2era::StreamHeaderOutcome::NeedMoreBytes:
            break;
        }
    }
    if (!d.inputEnded) {
        return KVD_NEED_MORE_INPUT;
    }
    // The input ended inside the header: the reader names what is missing.
    const std::span<const std::uint8_t> head{front(d), available(d)};
    if (readKvdHeader(head, head.size(), problem)) {
        return d.failure.end(KVD_ERROR_INTERNAL, 0, "header accepted only at the end");
    }
    return refuse(d, problem);
}

// Checks the next row and copies its pixel bytes, as stored, into `pixels` (at least the row's).
kvd_status decodeNextRow(Decoder& d, std::span<std::uint8_t> pixels) {
    const KvdHeader& header = *d.header;
    // Below 2^19 bytes (a 16-bit width): fits a size_t.
    const auto rowLength = static_cast<std::size_t>(header.rowLength);
    if (const kvd_status status = fetch(d, rowLength); status != KVD_OK) {
        return status;
    }
    if (available(d) < rowLength) {
        if (!d.inputEnded) {
            return KVD_NEED_MORE_INPUT;
        }
        if (d.knownSize) {
            return endedBeforeItsSize(d);
        }
        return d.failure.end(KVD_ERROR_TRUNCATED, d.position + available(d),
                             "file cut short in row " + std::to_string(d.nextRow));
    }
    KvdProblem problem;
    if (!decodeKvdRow(header, {front(d), rowLength}, d.position, pixels, problem)) {
        return refuse(d, problem);
    }
    consume(d, rowLength);
    ++d.nextRow;
    return KVD_OK;
}

bool validOrder(kvd_pixel_order order) {
    return order == KVD_ORDER_BGR || order == KVD_ORDER_RGB || order == KVD_ORDER_BGRA ||
           order == KVD_ORDER_RGBA;
}

std::size_t channelsOf(kvd_pixel_order order, std::uint32_t bitDepth) {
    return order == KVD_ORDER_BGRA || order == KVD_ORDER_RGBA ? 4 : bitDepth / 8;
}

// Turns `width` stored pixels at the start of `row` into `order`; `row` has room for them in
// that order.
void reorder(std::uint8_t* row, std::uint32_t width, std::uint32_t bitDepth,
             kvd_pixel_order order) {
    const bool swap = order == KVD_ORDER_RGB || order == KVD_ORDER_RGBA;
    if (bitDepth == 24 && (order == KVD_ORDER_BGRA || order == KVD_ORDER_RGBA)) {
        // From the last pixel back: pixel i moves to 4i from 3i, past every pixel before it.
        for (std::size_t i = width; i-- > 0;) {
            const std::uint8_t b = row[3 * i];
            const std::uint8_t g = row[3 * i + 1];
            const std::uint8_t r = row[3 * i + 2];
            row[4 * i] = swap ? r : b;
            row[4 * i + 1] = g;
            row[4 * i + 2] = swap ? b : r;
            row[4 * i + 3] = 0xFF;
        }
        return;
    }
    if (swap) {
        const std::size_t step = bitDepth / 8;
        for (std::size_t i = 0; i < width; ++i) {
            std::swap(row[step * i], row[step * i + 2]);
        }
    }
}

// Runs `body` on a decoder that is not NULL and has not failed, keeping exceptions inside.
template <typename Body> kvd_status onDecoder(Decoder* decoder, Body&& body) noexcept {
    if (decoder == nullptr) {
        return KVD_ERROR_INVALID_ARGUMENT;
    }
    if (decoder->failure.stuck != KVD_OK) {
        return decoder->failure.stuck;
    }
    return doz2era::libkvd::guarded(decoder->failure, [&] { return body(*decoder); });
}

kvd_status setSource(Decoder& d, Source source) {
    if (d.source != Source::None) {
        return d.failure.mistake(KVD_ERROR_STATE, "the input is already set");
    }
    d.source = source;
    return KVD_OK;
}

int readFile(void* user, void* buffer, std::size_t size, std::size_t* bytesRead) {
    auto* file = static_cast<std::FILE*>(user);
    *bytesRead = std::fread(buffer, 1, size, file);
    return *bytesRead < size && std::ferror(file) != 0 ? 1 : 0;
}

} // namespace

extern "C" {

kvd_status kvd_decoder_create(kvd_decoder** decoder) {
    if (decoder == nullptr) {
        return KVD_ERROR_INVALID_ARGUMENT;
    }
    *decoder = new (std::nothrow) kvd_decoder;
    return *decoder != nullptr ? KVD_OK : KVD_ERROR_OUT_OF_MEMORY;
}

void kvd_decoder_free(kvd_decoder* decoder) {
    delete decoder;
}

kvd_status kvd_decoder_set_limits(kvd_decoder* decoder, uint32_t max_width, uint32_t max_height) {
    return onDecoder(decoder, [&](Decoder& d) {
        if (d.header) {
            return d.failure.mistake(KVD_ERROR_STATE, "limits set after the header was read");
        }
        d.maxWidth = max_width;
        d.maxHeight = max_height;
        return KVD_OK;
    });
}

kvd_status kvd_decoder_set_memory(kvd_decoder* decoder, const void* bytes, size_t size) {
    return onDecoder(decoder, [&](Decoder& d) {
        if (bytes == nullptr && size > 0) {
            return d.failure.mistake(KVD_ERROR_INVALID_ARGUMENT, "no bytes");
        }
        if (const kvd_status status = setSource(d, Source::Memory); status != KVD_OK) {
            return status;
        }
        d.memory = {static_cast<const std::uint8_t*>(bytes), size};
        d.knownSize = size;
        d.inputEnded = true;
        return KVD_OK;
    });
}

kvd_status kvd_decoder_set_path(kvd_decoder* decoder, const char* path) {
    return onDecoder(decoder, [&](Decoder& d) {
        if (path == nullptr) {
            return d.failure.mistake(KVD_ERROR_INVALID_ARGUMENT, "no path");
        }
        if (d.source != Source::None) {
            return d.failure.mistake(KVD_ERROR_STATE, "the input is already set");
        }
        errno = 0;
        FilePtr file{std::fopen(path, "rb")};
        if (!file) {
            return d.failure.end(KVD_ERROR_IO, 0,
                                 "cannot open " + std::string(path) + ": " +
                                     doz2era::libkvd::systemError(errno));
        }
        d.source = Source::Reader;
        d.knownSize = doz2era::libkvd::regularFileSize(file.get());
        d.read = readFile;
        d.user = file.get();
        d.file = std::move(file);
        return KVD_OK;
    });
}

kvd_status kvd_decoder_set_read_fn(kvd_decoder* decoder, kvd_read_fn read, void* user,
                                   uint64_t total_size) {
    return onDecoder(decoder, [&](Decoder& d) {
        if (read == nullptr) {
            return d.failure.mistake(KVD_ERROR_INVALID_ARGUMENT, "no read function");
        }
        if (const kvd_status status = setSource(d, Source::Reader); status != KVD_OK) {
            return status;
        }
        d.read = read;
        d.user = user;
        if (total_size != KVD_SIZE_UNKNOWN) {
            d.knownSize = total_size;
        }
        return KVD_OK;
    });
}

kvd_status kvd_decoder_push(kvd_decoder* decoder, const void* bytes, size_t size) {
    return onDecoder(decoder, [&](Decoder& d) {
        if (bytes == nullptr && size > 0) {
            return d.failure.mistake(KVD_ERROR_INVALID_ARGUMENT, "no bytes");
        }
        if (d.source == Source::None) {
            d.source = Source::Push;
        }
        if (d.source != Source::Push) {
            return d.failure.mistake(KVD_ERROR_STATE, "push into a decoder with another input");
        }
        if (d.inputEnded) {
            return d.failure.mistake(KVD_ERROR_STATE, "push after the end of the input");
        }
        if (size > 0) {
            reserveQueue(d, size);
            std::memcpy(d.queue.data() + d.queueEnd, bytes, size);
            d.queueEnd += size;
        }
        return KVD_OK;
    });
}

kvd_status kvd_decoder_read_header(kvd_decoder* decoder, kvd_header* header) {
    return onDecoder(decoder, [&](Decoder& d) {
        if (header == nullptr) {
            return d.failure.mistake(KVD_ERROR_INVALID_ARGUMENT, "no header to fill");
        }
        const kvd_status status = readHeader(d);
        if (status == KVD_OK) {
            *header = {d.header->bitDepth, d.header->width, d.header->height};
        }
        return status;
    });
}

kvd_status kvd_decoder_row_size(kvd_decoder* decoder, kvd_pixel_order order, size_t* size) {
    return onDecoder(decoder, [&](Decoder& d) {
        if (size == nullptr || !validOrder(order)) {
            return d.failure.mistake(KVD_ERROR_INVALID_ARGUMENT,
                                     size == nullptr ? "no size to fill" : "unknown pixel order");
        }
        const kvd_status status = readHeader(d);
        if (status == KVD_OK) {
            *size = d.header->width * channelsOf(order, d.header->bitDepth);
        }
        return status;
    });
}

kvd_status kvd_decoder_read_row(kvd_decoder* decoder, kvd_pixel_order order, void* row,
                                size_t row_size) {
    return onDecoder(decoder, [&](Decoder& d) {
        if (!validOrder(order)) {
            return d.failure.mistake(KVD_ERROR_INVALID_ARGUMENT, "unknown pixel order");
        }
        if (d.finished) {
            return d.failure.mistake(KVD_ERROR_STATE, "row asked for after finish");
        }
        if (const kvd_status status = readHeader(d); status != KVD_OK) {
            return status;
        }
        const KvdHeader& header = *d.header;
        if (d.nextRow == header.height) {
            return d.failure.mistake(KVD_ERROR_STATE, "every row has been read");
        }
        const std::size_t needed = header.width * channelsOf(order, header.bitDepth);
        if (row_size < needed) {
            return d.failure.mistake(KVD_ERROR_BUFFER_TOO_SMALL,
                                     "row buffer of " + std::to_string(row_size) +
                                         " bytes, the row needs " + std::to_string(needed));
        }
        if (row == nullptr && needed > 0) {
            return d.failure.mistake(KVD_ERROR_INVALID_ARGUMENT, "no row buffer");
        }
        auto* pixels = static_cast<std::uint8_t*>(row);
        const kvd_status status = decodeNextRow(d, {pixels, needed});
        if (status == KVD_OK) {
            reorder(pixels, header.width, header.bitDepth, order);
        }
        return status;
    });
}

kvd_status kvd_decoder_finish(kvd_decoder* decoder) {
    return onDecoder(decoder, [&](Decoder& d) {
        if (d.finished) {
            return d.failure.mistake(KVD_ERROR_STATE, "finished already");
        }
        if (d.source == Source::None) {
            return d.failure.mistake(KVD_ERROR_STATE, "no input set");
        }
        if (d.source == Source::Push) {
            d.inputEnded = true;
        }
        if (const kvd_status status = readHeader(d); status != KVD_OK) {
            return status;
        }
        const KvdHeader& header = *d.header;
        while (d.nextRow < header.height) {
            d.discarded.resize(std::size_t{header.width} * header.rule.bytesPerPixel);
            if (const kvd_status status = decodeNextRow(d, d.discarded); status != KVD_OK) {
                return status;
            }
        }
        if (!d.knownSize) {
            // Nothing may follow the last row; the bytes that do are counted for the message.
            std::uint64_t after = available(d);
            consume(d, available(d));
            while (d.source == Source::Reader && !d.inputEnded) {
                if (const kvd_status status = fetch(d, kTailChunk); status != KVD_OK) {
                    return status;
                }
                after += available(d);
                consume(d, available(d));
            }
            if (after > 0) {
                const char* where = header.fileSize == header.headerSize ? " after the header"
                                                                         : " after the last row";
                return d.failure.end(KVD_ERROR_CORRUPT, header.fileSize, byteCount(after) + where);
            }
        }
        d.finished = true;
        d.discarded = {};
        return KVD_OK;
    });
}

const char* kvd_decoder_error_message(const kvd_decoder* decoder) {
    return decoder != nullptr ? decoder->failure.message.c_str() : "";
}

uint64_t kvd_decoder_error_offset(const kvd_decoder* decoder) {
    return decoder != nullptr ? decoder->failure.offset : 0;
}

} // extern "C"
