// libFuzzer target: arbitrary bytes as a KVD file through libkvd's decoders. The push decoder gets
// them in chunks whose sizes come from the bytes themselves, a stream decoder (a read callback
// without the size) in reads of sizes taken likewise, the pull decoder from memory; rows are read
// in all four pixel orders in turn. All three must accept the same files with the same rows as the
// project's reader; the two without the size must report the same failure, code, text and offset;
// the pull decoder must name the reader's problem; every refusal must name a place inside the
// file; and an accepted file written again by libkvd's writer must give the same bytes. Any
// broken promise aborts, and libFuzzer keeps the input.

#include "fuzz_check.h"
#include "kvd.h"
#include "kvd/kvd_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

using namespace doz2era;
using fuzz::check;

const char* const doz2era::fuzz::kTargetName = "libkvd_fuzz";

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr kvd_pixel_order kOrders[] = {KVD_ORDER_BGR, KVD_ORDER_RGB, KVD_ORDER_BGRA,
                                       KVD_ORDER_RGBA};

// A chunk or read size for the bytes from `at` on, taken from the byte there: mostly small, at
// times up to a few thousand bytes, never 0 so that every input moves on.
std::size_t sizeAt(std::span<const std::uint8_t> bytes, std::size_t at, std::uint8_t salt) {
    if (at >= bytes.size()) {
        return 1;
    }
    const auto b = static_cast<std::uint8_t>(bytes[at] ^ salt);
    return (b & 0x80) != 0 ? std::size_t{1} + std::size_t{b & 0x7Fu} * 37 : std::size_t{1} + b % 13;
}

struct Outcome {
    kvd_status status = KVD_OK;
    std::string message;
    std::uint64_t offset = 0;
    kvd_header header{};
    std::vector<Bytes> rows; // in the stored order, B, G, R[, A]
    Bytes row;               // the buffer each row is read into
};

// Turns a row read in `order` back into the stored order, checking the alpha added to 24-bit rows.
Bytes toStored(const Bytes& row, std::uint32_t layout, kvd_pixel_order order) {
    const std::size_t in = order == KVD_ORDER_BGRA || order == KVD_ORDER_RGBA ? 4 : layout / 8;
    const bool swap = order == KVD_ORDER_RGB || order == KVD_ORDER_RGBA;
    Bytes stored;
    for (std::size_t i = 0; i + in <= row.size(); i += in) {
        stored.push_back(row[i + (swap ? 2 : 0)]);
        stored.push_back(row[i + 1]);
        stored.push_back(row[i + (swap ? 0 : 2)]);
        if (layout == 32) {
            stored.push_back(row[i + 3]);
        } else if (in == 4) {
            check(row[i + 3] == 0xFF, "alpha other than 255 from the 24-bit layout");
        }
    }
    return stored;
}

// Reads the rows that are ready, each in the next order; false once a call failed.
bool readReadyRows(kvd_decoder* d, Outcome& out) {
    for (;;) {
        kvd_status s = kvd_decoder_read_header(d, &out.header);
        if (s == KVD_NEED_MORE_INPUT) {
            return true;
        }
        if (s == KVD_OK && out.rows.size() == out.header.height) {
            return true;
        }
        const kvd_pixel_order order = kOrders[out.rows.size() % 4];
        std::size_t size = 0;
        if (s == KVD_OK) {
            s = kvd_decoder_row_size(d, order, &size);
        }
        // One buffer for all rows: a fresh one for each try would cost more than the decoding.
        Bytes& row = out.row;
        row.resize(size);
        if (s == KVD_OK) {
            s = kvd_decoder_read_row(d, order, row.data(), row.size());
        }
        if (s == KVD_NEED_MORE_INPUT) {
            return true;
        }
        if (s != KVD_OK) {
            out.status = s;
            return false;
        }
        out.rows.push_back(toStored(row, out.header.layout, order));
    }
}

void finish(kvd_decoder* d, bool going, Outcome& out) {
    if (going) {
        out.status = kvd_decoder_finish(d);
    }
    out.message = kvd_decoder_error_message(d);
    out.offset = kvd_decoder_error_offset(d);
    kvd_decoder_free(d);
}

kvd_decoder* newDecoder() {
    kvd_decoder* d = nullptr;
    check(kvd_decoder_create(&d) == KVD_OK, "decoder not created");
    return d;
}

Outcome pull(std::span<const std::uint8_t> file) {
    kvd_decoder* d = newDecoder();
    Outcome out;
    check(kvd_decoder_set_memory(d, file.data(), file.size()) == KVD_OK, "memory input refused");
    finish(d, readReadyRows(d, out), out);
    return out;
}

Outcome push(std::span<const std::uint8_t> file) {
    kvd_decoder* d = newDecoder();
    Outcome out;
    // An empty push first: an empty file is still a push decoder's input.
    bool going = kvd_decoder_push(d, file.data(), 0) == KVD_OK;
    for (std::size_t at = 0; going && at < file.size();) {
        const std::size_t chunk = std::min(sizeAt(file, at, 0), file.size() - at);
        const kvd_status s = kvd_decoder_push(d, file.data() + at, chunk);
        if (s != KVD_OK) {
            out.status = s;
            going = false;
        }
        going = going && readReadyRows(d, out);
        at += chunk;
    }
    finish(d, going && readReadyRows(d, out), out);
    return out;
}

struct Stream {
    std::span<const std::uint8_t> file;
    std::size_t at = 0;
};

int readStream(void* user, void* buffer, std::size_t size, std::size_t* bytesRead) {
    auto* s = static_cast<Stream*>(user);
    const std::size_t count =
        std::min({size, sizeAt(s->file, s->at, 0x5A), s->file.size() - s->at});
    if (count > 0) {
        std::memcpy(buffer, s->file.data() + s->at, count);
    }
    s->at += count;
    *bytesRead = count;
    return 0;
}

Outcome stream(std::span<const std::uint8_t> file) {
    kvd_decoder* d = newDecoder();
    Outcome out;
    Stream source{file};
    check(kvd_decoder_set_read_fn(d, readStream, &source, KVD_SIZE_UNKNOWN) == KVD_OK,
          "read callback refused");
    finish(d, readReadyRows(d, out), out);
    return out;
}

bool refusal(kvd_status status) {
    return status == KVD_ERROR_NOT_KVD || status == KVD_ERROR_CORRUPT ||
           status == KVD_ERROR_TRUNCATED;
}

void checkRefusal(const Outcome& out, std::size_t size) {
    check(refusal(out.status), "a failure other than a refusal over memory");
    check(out.offset <= size, "problem offset past the end of the file");
    check(!out.message.empty(), "refusal without a text");
}

int appendTo(void* user, const void* bytes, std::size_t size) {
    auto* out = static_cast<Bytes*>(user);
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    out->insert(out->end(), first, first + size);
    return 0;
}

// Writes the rows again, each handed over in the next order.
Bytes rewrite(const Outcome& in) {
    kvd_writer* w = nullptr;
    check(kvd_writer_create(&w) == KVD_OK, "writer not created");
    Bytes out;
    check(kvd_writer_set_write_fn(w, appendTo, &out) == KVD_OK, "write callback refused");
    check(kvd_writer_write_header(w, &in.header) == KVD_OK, "header of an accepted file refused");
    for (std::size_t r = 0; r < in.rows.size(); ++r) {
        const kvd_pixel_order order = kOrders[(r + 1) % 4];
        const Bytes& stored = in.rows[r];
        const std::size_t step = in.header.layout / 8;
        Bytes row;
        for (std::size_t i = 0; i < stored.size(); i += step) {
            const bool swap = order == KVD_ORDER_RGB || order == KVD_ORDER_RGBA;
            row.push_back(stored[i + (swap ? 2 : 0)]);
            row.push_back(stored[i + 1]);
            row.push_back(stored[i + (swap ? 0 : 2)]);
            if (step == 4 || order == KVD_ORDER_BGRA || order == KVD_ORDER_RGBA) {
                row.push_back(step == 4 ? stored[i + 3] : 0x00);
            }
        }
        check(kvd_writer_write_row(w, order, row.data(), row.size()) == KVD_OK, "row refused");
    }
    check(kvd_writer_finish(w) == KVD_OK, "finish failed");
    kvd_writer_free(w);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    KvdProblem problem;
    const std::optional<DecodedKvd> oracle = decodeKvd(file, problem);
    const Outcome pulled = pull(file);
    const Outcome pushed = push(file);
    const Outcome streamed = stream(file);

    check(pushed.status == streamed.status && pushed.message == streamed.message &&
              pushed.offset == streamed.offset && pushed.rows == streamed.rows,
          "push and the stream without a size disagree");
    // With the size known, the checks and their order are the reader's own.
    check(oracle || (pulled.message == problem.text && pulled.offset == problem.offset),
          "the pull decoder names another problem than the reader");
    for (const Outcome* out : {&pulled, &pushed}) {
        if (!oracle) {
            checkRefusal(*out, size);
            continue;
        }
        check(out->status == KVD_OK, "a file the reader accepts is refused");
        check(out->header.layout == oracle->bitDepth && out->header.width == oracle->width &&
                  out->header.height == oracle->height,
              "another header than the reader's");
        check(out->rows == oracle->rows, "other rows than the reader's");
    }
    if (oracle) {
        const Bytes again = rewrite(pulled);
        check(again.size() == size && std::equal(again.begin(), again.end(), data),
              "the rows written again give other bytes");
    }
    return 0;
}
