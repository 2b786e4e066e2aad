// libkvd through its public header, as another program uses it: every input and output kind,
// every pixel order, the refusals of the KVD reader with their codes, texts and offsets, and the
// caller's mistakes. The project's own reader (kvd/kvd_reader.h, linked statically) is the oracle
// for what a refusal says.

#include "bmp_builder.h"
#include "folder_test.h"
#include "kvd.h"
#include "kvd/kvd_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Counts what operator new hands out while `armed`, to show that a decoder holds no more than a
// row whatever its header says. Replacing it here replaces it for libkvd.so too. Not under
// AddressSanitizer, whose runtime brings its own.
namespace {
// Set only around the decode calls in RefusesAHugeHeaderOverAFewBytesWithoutTakingMemory, so
// allocations made by gtest and by the rest of the test are not counted.
bool armed = false;
// Sums the sizes requested while `armed`, never subtracting freed blocks, so it measures
// everything requested over the call rather than the peak held.
std::size_t allocatedBytes = 0;
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
// On Windows kvd.dll carries its own C++ runtime, whose allocations this count never sees.
#define KVD_TEST_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Switching the count off leaves the global operators alone; the test then skips its bound but
// still checks the status, text and offset.
#define KVD_TEST_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef KVD_TEST_COUNTS_ALLOCATIONS
// No sanitizer and not Windows: operator new and delete are replaced below.
#define KVD_TEST_COUNTS_ALLOCATIONS 1
#endif

#if KVD_TEST_COUNTS_ALLOCATIONS
// The default array new forwards to this operator, so `new T[n]` inside the library is counted as
// well.
void* operator new(std::size_t size) {
    if (armed) {
        allocatedBytes += size;
    }
    // A zero-byte request still has to return a distinct non-null pointer, so it asks malloc for
    // one byte.
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    // Failure throws, as operator new must, rather than returning null.
    throw std::bad_alloc();
}

// Blocks come from std::malloc, so both delete forms hand them to std::free; replacing only the
// unsized form would leave sized deletes on the default allocator.
void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
#endif

extern "C" int kvdCheckFromC(const unsigned char* kvd, size_t size, unsigned char* firstPixel);

namespace doz2era {
namespace {

using test::Bytes;
using test::plus;
using test::prefix;
using test::with;
using test::withLe;

// Each order a caller can pass; the tests loop over all four for both writing and reading.
constexpr kvd_pixel_order kOrders[] = {KVD_ORDER_BGR, KVD_ORDER_RGB, KVD_ORDER_BGRA,
                                       KVD_ORDER_RGBA};

const char* nameOf(kvd_pixel_order order) {
    constexpr const char* kNames[] = {"BGR", "RGB", "BGRA", "RGBA"};
    // Indexes by the order's numeric value, so kNames lists the four names in enum order, and
    // callers pass only values from kOrders.
    return kNames[order];
}

// Deleters that let unique_ptr release a handle through the library's own free function, so each
// early ASSERT return still frees it.
struct DecoderFree {
    void operator()(kvd_decoder* d) const { kvd_decoder_free(d); }
};
struct WriterFree {
    void operator()(kvd_writer* w) const { kvd_writer_free(w); }
};
using DecoderPtr = std::unique_ptr<kvd_decoder, DecoderFree>;
using WriterPtr = std::unique_ptr<kvd_writer, WriterFree>;

DecoderPtr newDecoder() {
    kvd_decoder* d = nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void; a failure still hands back whatever pointer was set.
    EXPECT_EQ(kvd_decoder_create(&d), KVD_OK);
    return DecoderPtr(d);
}

WriterPtr newWriter() {
    kvd_writer* w = nullptr;
    EXPECT_EQ(kvd_writer_create(&w), KVD_OK);
    return WriterPtr(w);
}

// A picture in the stored order: B, G, R (24) or B, G, R, A (32), top row first.
struct Picture {
    std::uint32_t layout, width, height;
    std::vector<Bytes> rows;
};

Picture randomPicture(std::uint32_t layout, std::uint32_t width, std::uint32_t height,
                      std::mt19937& rng) {
    Picture p{layout, width, height, {}};
    for (std::uint32_t r = 0; r < height; ++r) {
        // Width 0 still yields `height` empty rows, which is what the decoder is expected to give
        // back for such a picture.
        Bytes row(std::size_t{width} * (layout / 8));
        std::generate(row.begin(), row.end(), [&] { return static_cast<std::uint8_t>(rng()); });
        p.rows.push_back(row);
    }
    return p;
}

// A stored row in `order`; a 24-bit row given 4 channels gets `alpha`.
Bytes inOrder(const Bytes& stored, std::uint32_t layout, kvd_pixel_order order,
              std::uint8_t alpha = 0xFF) {
    const std::size_t in = layout / 8;
    // A 32-bit picture keeps four bytes a pixel even in BGR or RGB, with alpha last; only a 24-bit
    // picture read as BGRA or RGBA gains a fourth byte, set to `alpha`. A stored 32-bit pixel
    // {B,G,R,A} in RGB therefore becomes {R,G,B,A}.
    const std::size_t out = order == KVD_ORDER_BGRA || order == KVD_ORDER_RGBA ? 4 : in;
    const bool swap = order == KVD_ORDER_RGB || order == KVD_ORDER_RGBA;
    Bytes row;
    for (std::size_t i = 0; i < stored.size(); i += in) {
        // Swapping picks byte 2 first and byte 0 last, turning stored B,G,R into R,G,B; byte 1
        // (green) never moves.
        row.push_back(stored[i + (swap ? 2 : 0)]);
        row.push_back(stored[i + 1]);
        row.push_back(stored[i + (swap ? 0 : 2)]);
        if (out == 4) {
            row.push_back(in == 4 ? stored[i + 3] : alpha);
        }
    }
    return row;
}

enum class Output { Memory, Callback, Path };

// Write callback for the library: appends each block to the Bytes behind `user` and returns 0,
// which the library takes as success; a nonzero return, as in the failing callback below, becomes
// KVD_ERROR_IO.
int appendTo(void* user, const void* bytes, size_t size) {
    auto* out = static_cast<Bytes*>(user);
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    out->insert(out->end(), first, first + size);
    return 0;
}

// Writes `p` with rows handed over in `order`; fails the test unless every call succeeds.
Bytes writeKvd(const Picture& p, kvd_pixel_order order, Output output = Output::Memory,
               const std::string& path = {}) {
    WriterPtr w = newWriter();
    Bytes out;
    switch (output) {
    case Output::Memory:
        EXPECT_EQ(kvd_writer_set_memory(w.get()), KVD_OK);
        break;
    case Output::Callback:
        EXPECT_EQ(kvd_writer_set_write_fn(w.get(), appendTo, &out), KVD_OK);
        break;
    case Output::Path:
        EXPECT_EQ(kvd_writer_set_path(w.get(), path.c_str()), KVD_OK);
        break;
    }
    // The header fields are layout, width and height in that order, matching the three-value
    // initializers used throughout.
    const kvd_header header{p.layout, p.width, p.height};
    EXPECT_EQ(kvd_writer_write_header(w.get(), &header), KVD_OK);
    for (const Bytes& stored : p.rows) {
        // Alpha that the 24-bit layout must drop.
        const Bytes row = inOrder(stored, p.layout, order, 0x5A);
        EXPECT_EQ(kvd_writer_write_row(w.get(), order, row.data(), row.size()), KVD_OK);
    }
    // The writer's own message is streamed so that a refused finish shows its reason in the test
    // log.
    EXPECT_EQ(kvd_writer_finish(w.get()), KVD_OK) << kvd_writer_error_message(w.get());
    if (output == Output::Memory) {
        void* bytes = nullptr;
        size_t size = 0;
        // Memory output is collected only after finish; the block belongs to the caller, who must
        // release it with kvd_free.
        EXPECT_EQ(kvd_writer_take_memory(w.get(), &bytes, &size), KVD_OK);
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        out.assign(first, first + size);
        kvd_free(bytes);
    } else if (output == Output::Path) {
        // The writer is freed before the file is read back; a finished file stays on disk, unlike
        // the unfinished one in ReportsFailedReadsAndWritesAsInputOutputErrors.
        w.reset();
        out = test::readFile(path);
    }
    return out;
}

// The ways into a decoder.
enum class Input {
    Memory,
    Path,
    CallbackWithSize,
    CallbackWithoutSize,
    PushBytes, // one byte a push
    // Pushes seven bytes at a time, so pushes end at points that cut both the header and the runs.
    PushSevens,
    // Pushes between 0 and 1499 bytes at a time, drawn from a generator seeded by `seed`,
    // including empty pushes.
    PushRandom,
};

const char* nameOf(Input input) {
    constexpr const char* kNames[] = {
        "memory",      "path",         "callback with size", "callback without size",
        "push 1 byte", "push 7 bytes", "push random"};
    // Like the order names, this indexes by the enumerator's value, so kNames follows the
    // declaration order of Input.
    return kNames[static_cast<int>(input)];
}

constexpr Input kInputs[] = {
    Input::Memory,    Input::Path,       Input::CallbackWithSize, Input::CallbackWithoutSize,
    Input::PushBytes, Input::PushSevens, Input::PushRandom};

// Memory, a path and a callback given the total size let the decoder check sizes at the header; a
// push or a callback with KVD_SIZE_UNKNOWN learns the size only as the input ends.
bool knowsTheSize(Input input) {
    return input == Input::Memory || input == Input::Path || input == Input::CallbackWithSize;
}

// Hands out the bytes of `file` in reads of at most `maxRead`, as a device would.
struct Source {
    const Bytes* file;
    std::size_t at = 0;
    // Caps each read, so a file larger than 5000 bytes arrives over several calls.
    std::size_t maxRead = 5000;
    // SIZE_MAX means no read fails.
    std::size_t failAt = SIZE_MAX; // a read that reaches this byte fails
};

int readSource(void* user, void* buffer, size_t size, size_t* bytesRead) {
    auto* s = static_cast<Source*>(user);
    // Hands out the least of what was asked, the cap and what is left; at the end of the file this
    // is 0, which the decoder sees as the input ending.
    const std::size_t count = std::min({size, s->maxRead, s->file->size() - s->at});
    // Fails any read whose span would pass `failAt`, and a zero-byte read at exactly `failAt`.
    // With failAt 75, a read of bytes 70 to 100 fails, while a read that ends at byte 74 succeeds.
    if (s->failAt < s->at + count || (count == 0 && s->failAt == s->at)) {
        return 1;
    }
    if (count > 0) {
        std::memcpy(buffer, s->file->data() + s->at, count);
    }
    s->at += count;
    *bytesRead = count;
    return 0;
}

// What a decoder made of a file: the first failure (or KVD_OK) and the rows before it.
struct Decoded {
    // Stays KVD_OK unless a call fails; on success it holds finish's result.
    kvd_status status = KVD_OK;
    std::string message;
    // Copied from the decoder after the run, so on success it is whatever the decoder reports with
    // no error.
    std::uint64_t offset = 0;
    kvd_header header{};
    std::vector<Bytes> rows;
    Bytes row; // the buffer each row is read into
};

// Reads every row that is ready; false once a call failed (recorded in `result`).
bool readReadyRows(kvd_decoder* d, kvd_pixel_order order, Decoded& result) {
    for (;;) {
        // Asks for the header on every pass, so one loop serves a push decoder whose header may
        // still be arriving; once all header.height rows are read it stops, which for height 0 is
        // at once.
        kvd_status s = kvd_decoder_read_header(d, &result.header);
        if (s == KVD_OK && result.rows.size() == result.header.height) {
            return true;
        }
        size_t size = 0;
        if (s == KVD_OK) {
            s = kvd_decoder_row_size(d, order, &size);
        }
        // One buffer for every row, so that the test itself allocates little.
        result.row.resize(size);
        if (s == KVD_OK) {
            s = kvd_decoder_read_row(d, order, result.row.data(), result.row.size());
        }
        // With pushed input this means the decoder has read all it can for now; returning true
        // lets the caller push more and call again.
        if (s == KVD_NEED_MORE_INPUT) {
            return true;
        }
        if (s != KVD_OK) {
            result.status = s;
            return false;
        }
        // The shared buffer is copied into `rows`, so the next read can reuse it.
        result.rows.push_back(result.row);
    }
}

Decoded decode(const Bytes& file, Input input, kvd_pixel_order order, const std::string& path = {},
               unsigned seed = 1) {
    DecoderPtr d = newDecoder();
    Decoded result;
    // Lives until decode returns, as the read callback keeps a pointer to it through the whole
    // run.
    Source source{&file};
    switch (input) {
    case Input::Memory:
        EXPECT_EQ(kvd_decoder_set_memory(d.get(), file.data(), file.size()), KVD_OK);
        break;
    case Input::Path:
        EXPECT_EQ(kvd_decoder_set_path(d.get(), path.c_str()), KVD_OK);
        break;
    case Input::CallbackWithSize:
    case Input::CallbackWithoutSize:
        EXPECT_EQ(kvd_decoder_set_read_fn(d.get(), readSource, &source,
                                          input == Input::CallbackWithSize ? file.size()
                                                                           : KVD_SIZE_UNKNOWN),
                  KVD_OK);
        break;
    default:
        break;
    }
    bool going = true;
    if (input == Input::PushBytes || input == Input::PushSevens || input == Input::PushRandom) {
        std::mt19937 rng(seed);
        // `<=` adds one last pass at the end of the file that pushes zero bytes, so an empty file
        // still gets a push and a read, and every file ends with an empty push. Seven-byte pushes
        // of a 61-byte file go 8 × 7, then 5, then 0.
        for (std::size_t at = 0; going && at <= file.size();) {
            std::size_t chunk = input == Input::PushBytes    ? 1
                                : input == Input::PushSevens ? 7
                                                             : rng() % 1500;
            // Never past the end; for an empty file data() may be null with a chunk of 0, which
            // kvd_decoder_push accepts (see RefusesNullArgumentsAndUnknownOrders).
            chunk = std::min(chunk, file.size() - at);
            const kvd_status s = kvd_decoder_push(d.get(), file.data() + at, chunk);
            if (s != KVD_OK) {
                result.status = s;
                going = false;
            }
            // Short-circuits after a failed push, so no row is read from a decoder that has
            // already failed.
            going = going && readReadyRows(d.get(), order, result);
            if (at == file.size()) {
                break;
            }
            at += chunk;
        }
    } else {
        going = readReadyRows(d.get(), order, result);
    }
    if (going) {
        // Only a decoder that never failed is finished; finish is where a push decoder learns that
        // its input has ended and judges whether it was complete.
        result.status = kvd_decoder_finish(d.get());
    }
    // Message and offset are read on every path, including success, so the tests can compare them
    // against the oracle's.
    result.message = kvd_decoder_error_message(d.get());
    result.offset = kvd_decoder_error_offset(d.get());
    return result;
}

class Libkvd : public test::FolderTest {
  protected:
    // Writes `file` into the test folder and returns its path.
    std::string saved(const Bytes& file) {
        // Always the same name, so each call replaces the file saved before it.
        write("in.kvd", file);
        return at("in.kvd").string();
    }
};

TEST_F(Libkvd, RoundTripsBothLayoutsInEveryOrderThroughEveryInputAndOutput) {
    std::mt19937 rng(5);
    struct Size {
        std::uint32_t width, height;
    };
    // Around the run lengths of both layouts (244 and 251), and empty pictures.
    const Size sizes[] = {{0, 0}, {0, 3}, {3, 0}, {1, 1}, {5, 3}, {245, 2}, {252, 2}, {503, 1}};
    for (const std::uint32_t layout : {24u, 32u}) {
        for (const Size& size : sizes) {
            const Picture p = randomPicture(layout, size.width, size.height, rng);
            const std::string name = std::to_string(layout) + "-bit " + std::to_string(p.width) +
                                     "x" + std::to_string(p.height);
            SCOPED_TRACE(name);
            // The same file whatever order the rows come in and wherever it goes; the project's
            // reader gives back the stored rows.
            const Bytes kvd = writeKvd(p, KVD_ORDER_BGR);
            // The project's reader is the oracle: the library's file has to decode, through the
            // separate implementation, to exactly the rows that were written.
            const std::optional<DecodedKvd> oracle = decodeKvd(kvd);
            ASSERT_TRUE(oracle.has_value());
            EXPECT_EQ(oracle->rows, p.rows);
            for (const kvd_pixel_order order : kOrders) {
                SCOPED_TRACE(std::string("written from ") + nameOf(order));
                // Each order must give byte for byte the same file; for a 24-bit picture the RGBA
                // case also shows that the 0x5A alpha is dropped.
                EXPECT_EQ(writeKvd(p, order), kvd);
            }
            EXPECT_EQ(writeKvd(p, KVD_ORDER_RGB, Output::Callback), kvd);
            EXPECT_EQ(writeKvd(p, KVD_ORDER_RGBA, Output::Path, at("out.kvd").string()), kvd);

            // Saved once per picture for the Path input; the other inputs read `kvd` from memory.
            const std::string path = saved(kvd);
            for (const Input input : kInputs) {
                for (const kvd_pixel_order order : kOrders) {
                    SCOPED_TRACE(std::string(nameOf(input)) + ", read as " + nameOf(order));
                    const Decoded d = decode(kvd, input, order, path);
                    ASSERT_EQ(d.status, KVD_OK) << d.message;
                    EXPECT_EQ(d.header.layout, layout);
                    EXPECT_EQ(d.header.width, p.width);
                    EXPECT_EQ(d.header.height, p.height);
                    ASSERT_EQ(d.rows.size(), p.rows.size());
                    for (std::size_t r = 0; r < p.rows.size(); ++r) {
                        // Rows come back in the requested order, with alpha 0xFF added where a
                        // 24-bit picture is read with four channels.
                        ASSERT_EQ(d.rows[r], inOrder(p.rows[r], layout, order)) << "row " << r;
                    }
                }
            }
        }
    }
}

TEST(LibkvdFromC, ReadsAFileThroughTheHeaderCompiledAsC99) {
    std::mt19937 rng(7);
    Picture p = randomPicture(24, 2, 2, rng);
    // Only the first pixel is fixed: B 0x10 and R 0x30, so the RGBA copy must show R first and B
    // third.
    p.rows[0][0] = 0x10; // B
    p.rows[0][2] = 0x30; // R
    const Bytes kvd = writeKvd(p, KVD_ORDER_BGR);
    unsigned char rgba[4] = {};
    EXPECT_EQ(kvdCheckFromC(kvd.data(), kvd.size(), rgba), 0);
    EXPECT_EQ(rgba[0], 0x30);
    EXPECT_EQ(rgba[2], 0x10);
    // A 24-bit picture has no alpha, so reading RGBA supplies 0xFF.
    EXPECT_EQ(rgba[3], 0xFF);
    // One byte short, the C caller's first failing status comes back as its int value.
    EXPECT_EQ(kvdCheckFromC(kvd.data(), kvd.size() - 1, rgba), KVD_ERROR_TRUNCATED);
}

struct Damage {
    const char* name;
    Bytes file;
    // The status when the size is known in advance: memory, a path, or a callback given the size.
    kvd_status pullStatus;
    // When the size is not known (push, a callback without it), what depends on the size is found
    // only as the bytes arrive; the rest as with a known size (pushText empty).
    kvd_status pushStatus;
    std::uint64_t pushOffset;
    const char* pushText;
};

std::vector<Damage> damagedFiles() {
    std::mt19937 rng(13);
    // 24-bit 260 x 3: rows of 782 bytes from offset 8, each a run of 251 pixels (run byte 0xFF at
    // 0 into the row) and one of 9 (0x0D at 754); the file is 2354 bytes.
    const Bytes k24 = writeKvd(randomPicture(24, 260, 3, rng), KVD_ORDER_BGR);
    // 32-bit 245 x 2: rows of 982 bytes from offset 48, runs of 244 (0xFF) and 1 (0x0C at 977
    // into the row); body length 1964 at offset 20, the file 2012 bytes.
    const Bytes k32 = writeKvd(randomPicture(32, 245, 2, rng), KVD_ORDER_BGR);
    // Width 0, height 5: a header alone, 8 bytes, which lets a case place stray bytes right after
    // the header.
    const Bytes empty24 = writeKvd(randomPicture(24, 0, 5, rng), KVD_ORDER_BGR);
    // The start of a BMP file, to show that a file of another kind is refused as not KVD.
    const Bytes bmp = {'B', 'M', 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36, 0};
    // In "32-bit cut short", a known size of 2002 disagrees with the header's body length 1964 (48
    // + 1964 = 2012), so it is corrupt at offset 20; pushed, the bytes just stop at 2002, inside
    // row 1.
    return {
        {"empty file", {}, KVD_ERROR_TRUNCATED, KVD_ERROR_TRUNCATED, 0, ""},
        {"a BMP", bmp, KVD_ERROR_NOT_KVD, KVD_ERROR_NOT_KVD, 0, ""},
        {"24-bit magic with its last byte changed", with(k24, 3, {0xB4}), KVD_ERROR_NOT_KVD,
         KVD_ERROR_NOT_KVD, 0, ""},
        {"24-bit header cut short", prefix(k24, 7), KVD_ERROR_TRUNCATED, KVD_ERROR_TRUNCATED, 7,
         ""},
        {"32-bit header cut short", prefix(k32, 47), KVD_ERROR_TRUNCATED, KVD_ERROR_TRUNCATED, 47,
         ""},
        {"32-bit fixed header byte", with(k32, 16, {0x31}), KVD_ERROR_CORRUPT, KVD_ERROR_CORRUPT,
         16, ""},
        {"body length one more", withLe(k32, 20, 1965, 4), KVD_ERROR_CORRUPT, KVD_ERROR_CORRUPT, 20,
         "body length 1965 in the header where the width and height need 1964"},
        {"32-bit cut short, body length not updated", prefix(k32, 2002), KVD_ERROR_CORRUPT,
         KVD_ERROR_TRUNCATED, 2002, "file cut short in row 1"},
        {"24-bit run byte 0x03 in the second row", with(k24, 8 + 782, {0x03}), KVD_ERROR_CORRUPT,
         KVD_ERROR_CORRUPT, 790, ""},
        {"32-bit final run one pixel long", with(k32, 48 + 982 + 977, {0x0D}), KVD_ERROR_CORRUPT,
         KVD_ERROR_CORRUPT, 2007, ""},
        {"24-bit row cut short", prefix(k24, 2254), KVD_ERROR_TRUNCATED, KVD_ERROR_TRUNCATED, 2254,
         ""},
        {"24-bit, 12 bytes after the last row", plus(k24, 12), KVD_ERROR_CORRUPT, KVD_ERROR_CORRUPT,
         2354, ""},
        {"32-bit, bytes after the last row, body length not updated", plus(k32, 3),
         KVD_ERROR_CORRUPT, KVD_ERROR_CORRUPT, 2012, "3 bytes after the last row"},
        {"24-bit width 0, 4 bytes after the header", plus(empty24, 4), KVD_ERROR_CORRUPT,
         KVD_ERROR_CORRUPT, 8, ""},
        {"height 65535 with 3 rows", withLe(k24, 6, 65535, 2), KVD_ERROR_TRUNCATED,
         KVD_ERROR_TRUNCATED, 2354, ""},
        {"width one less: rows of 779 bytes", withLe(k24, 4, 259, 2), KVD_ERROR_CORRUPT,
         KVD_ERROR_CORRUPT, 762, "run byte 0x0D where the width requires 0x0C"},
    };
}

TEST_F(Libkvd, RefusesWhatTheReaderRefusesWithItsCodeTextAndOffset) {
    for (const Damage& c : damagedFiles()) {
        SCOPED_TRACE(c.name);
        // Fills in the reader's offset and text, which the known-size inputs must reproduce
        // exactly.
        KvdProblem problem;
        ASSERT_FALSE(decodeKvd(c.file, problem).has_value());
        const std::string path = saved(c.file);
        for (const Input input : kInputs) {
            SCOPED_TRACE(nameOf(input));
            const Decoded d = decode(c.file, input, KVD_ORDER_RGBA, path);
            // `pushText[0] == '\0'` marks a case where an unknown size changes nothing, so every
            // input is held to the oracle.
            if (knowsTheSize(input) || c.pushText[0] == '\0') {
                EXPECT_EQ(d.status, knowsTheSize(input) ? c.pullStatus : c.pushStatus);
                EXPECT_EQ(d.offset, problem.offset);
                EXPECT_EQ(d.message, problem.text);
            } else {
                EXPECT_EQ(d.status, c.pushStatus);
                EXPECT_EQ(d.offset, c.pushOffset);
                EXPECT_EQ(d.message, c.pushText);
            }
            // A message beginning with "run byte" marks a fault found inside a row; every other
            // refusal with a known size comes from checks made on the header, so no row can have
            // been returned.
            if (knowsTheSize(input) && problem.text.rfind("run byte", 0) != 0) {
                EXPECT_TRUE(d.rows.empty()) << "refused at the header, before any row";
            }
        }
    }
}

TEST(LibkvdDecoder, RefusesAHugeHeaderOverAFewBytesWithoutTakingMemory) {
    // 65535 x 65535 in the 24-bit layout, then 10 bytes: a row alone would be 192 KiB, the
    // picture 12 GiB.
    const Bytes file = plus({0xB9, 0xAA, 0xB3, 0xB3, 0xFF, 0xFF, 0xFF, 0xFF}, 10);
    // One input each of: a known size, a callback without the size, and pushes.
    for (const Input input : {Input::Memory, Input::CallbackWithoutSize, Input::PushSevens}) {
        SCOPED_TRACE(nameOf(input));
        // Reset per input, so each decoder's allocations are counted alone.
        allocatedBytes = 0;
        armed = true;
        const Decoded d = decode(file, input, KVD_ORDER_RGBA);
        armed = false;
        EXPECT_EQ(d.status, KVD_ERROR_TRUNCATED);
        EXPECT_EQ(d.message, "file cut short in row 0");
        // The 8-byte header plus 10 bytes: the input ends 18 bytes in, inside row 0.
        EXPECT_EQ(d.offset, 18u);
        EXPECT_TRUE(d.rows.empty());
        // The test's row buffer (256 KiB) and a fetched row (192 KiB) at most.
        if (KVD_TEST_COUNTS_ALLOCATIONS) {
            // A buffer sized for the whole picture would far exceed 1 MiB; the rows alone would
            // need 12 GiB.
            EXPECT_LT(allocatedBytes, std::size_t{1} << 20);
        }
    }
}

TEST(LibkvdDecoder, LimitsRefuseALargerHeader) {
    std::mt19937 rng(3);
    const Bytes kvd = writeKvd(randomPicture(32, 20, 30, rng), KVD_ORDER_BGR);
    struct Case {
        const char* name;
        std::uint32_t maxWidth, maxHeight;
        kvd_status expected;
        std::uint64_t offset;
    };
    // The width and height fields sit at offsets 8 and 10 of the 32-bit header, so each refusal
    // points at the field that passed its limit.
    const Case cases[] = {{"exactly the size", 20, 30, KVD_OK, 0},
                          {"too wide", 19, 30, KVD_ERROR_TOO_LARGE, 8},
                          {"too high", 20, 29, KVD_ERROR_TOO_LARGE, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderPtr d = newDecoder();
        ASSERT_EQ(kvd_decoder_set_limits(d.get(), c.maxWidth, c.maxHeight), KVD_OK);
        ASSERT_EQ(kvd_decoder_set_memory(d.get(), kvd.data(), kvd.size()), KVD_OK);
        kvd_header header{};
        EXPECT_EQ(kvd_decoder_read_header(d.get(), &header), c.expected);
        EXPECT_EQ(kvd_decoder_error_offset(d.get()), c.offset);
        if (c.expected == KVD_OK) {
            // Limits apply only before the header is read; afterwards the call is out of order.
            EXPECT_EQ(kvd_decoder_set_limits(d.get(), 1, 1), KVD_ERROR_STATE);
        }
    }
}

TEST(LibkvdDecoder, ARowBufferTooSmallIsRefusedAndTheRightOneThenReads) {
    std::mt19937 rng(21);
    const Picture p = randomPicture(24, 7, 2, rng);
    const Bytes kvd = writeKvd(p, KVD_ORDER_BGR);
    DecoderPtr d = newDecoder();
    ASSERT_EQ(kvd_decoder_set_memory(d.get(), kvd.data(), kvd.size()), KVD_OK);
    size_t size = 0;
    ASSERT_EQ(kvd_decoder_row_size(d.get(), KVD_ORDER_RGBA, &size), KVD_OK);
    // Seven pixels of four bytes for RGBA; a 24-bit row grows to four channels here.
    ASSERT_EQ(size, 28u);
    Bytes row(size + 1, 0xEE);
    // A failed read with a small buffer consumes no row: the next call still reads row 0.
    EXPECT_EQ(kvd_decoder_read_row(d.get(), KVD_ORDER_RGBA, row.data(), 27),
              KVD_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(kvd_decoder_error_message(d.get()), "row buffer of 27 bytes, the row needs 28");
    // The 3-byte order fits; the byte past the row is left alone.
    ASSERT_EQ(kvd_decoder_read_row(d.get(), KVD_ORDER_RGBA, row.data(), row.size()), KVD_OK);
    EXPECT_EQ(Bytes(row.begin(), row.end() - 1), inOrder(p.rows[0], 24, KVD_ORDER_RGBA));
    EXPECT_EQ(row.back(), 0xEE);
    // BGR needs 7 × 3 = 21 bytes, and this reads row 1, the last of the two.
    ASSERT_EQ(kvd_decoder_read_row(d.get(), KVD_ORDER_BGR, row.data(), 21), KVD_OK);
    // Both rows are read, so a further row is out of order rather than truncated input.
    EXPECT_EQ(kvd_decoder_read_row(d.get(), KVD_ORDER_BGR, row.data(), 21), KVD_ERROR_STATE);
    EXPECT_EQ(kvd_decoder_finish(d.get()), KVD_OK);
    // After a successful finish the decoder takes no further call.
    EXPECT_EQ(kvd_decoder_finish(d.get()), KVD_ERROR_STATE);

    WriterPtr w = newWriter();
    ASSERT_EQ(kvd_writer_set_memory(w.get()), KVD_OK);
    const kvd_header header{32, 7, 1};
    ASSERT_EQ(kvd_writer_write_header(w.get(), &header), KVD_OK);
    // A 32-bit picture takes four bytes a pixel even from RGB, 28 for 7 pixels, so 27 is too
    // small.
    EXPECT_EQ(kvd_writer_write_row(w.get(), KVD_ORDER_RGB, row.data(), 27),
              KVD_ERROR_BUFFER_TOO_SMALL);
}

TEST(LibkvdDecoder, FinishChecksTheRowsNotReadAndAPushedStreamsEnd) {
    std::mt19937 rng(27);
    // A 4-pixel 24-bit row is one run byte and 12 pixel bytes; with 5 rows and the 8-byte header
    // the file is 73 bytes.
    const Bytes kvd = writeKvd(randomPicture(24, 4, 5, rng), KVD_ORDER_BGR); // rows of 13 bytes
    struct Case {
        const char* name;
        Bytes file;
        bool push;
        kvd_status expected;
        std::uint64_t offset;
    };
    // Row 4 starts at 8 + 4 × 13 = 60; the file truncated by one ends at 72, and with only row 0
    // it ends at 21.
    const Case cases[] = {
        {"whole file, pulled", kvd, false, KVD_OK, 0},
        {"whole file, pushed", kvd, true, KVD_OK, 0},
        {"bad run byte in the last row, pulled", with(kvd, 8 + 4 * 13, {0x07}), false,
         KVD_ERROR_CORRUPT, 60},
        {"bad run byte in the last row, pushed", with(kvd, 8 + 4 * 13, {0x07}), true,
         KVD_ERROR_CORRUPT, 60},
        {"last byte missing, pushed", prefix(kvd, kvd.size() - 1), true, KVD_ERROR_TRUNCATED, 72},
        {"second row missing, pushed", prefix(kvd, 8 + 13), true, KVD_ERROR_TRUNCATED, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderPtr d = newDecoder();
        if (c.push) {
            ASSERT_EQ(kvd_decoder_push(d.get(), c.file.data(), c.file.size()), KVD_OK);
        } else {
            ASSERT_EQ(kvd_decoder_set_memory(d.get(), c.file.data(), c.file.size()), KVD_OK);
        }
        Bytes row(12);
        // Only the first row is read; the rest is left for finish to check, so a fault in row 4
        // surfaces there.
        ASSERT_EQ(kvd_decoder_read_row(d.get(), KVD_ORDER_BGR, row.data(), row.size()), KVD_OK);
        EXPECT_EQ(kvd_decoder_finish(d.get()), c.expected);
        EXPECT_EQ(kvd_decoder_error_offset(d.get()), c.offset);
        // A failure ends the decoder; success ends the input.
        EXPECT_EQ(kvd_decoder_push(d.get(), row.data(), 1),
                  c.expected != KVD_OK ? c.expected : KVD_ERROR_STATE);
    }
}

TEST(LibkvdDecoder, ANeedForMoreInputComesOnlyFromAPushDecoder) {
    std::mt19937 rng(29);
    // 48-byte header plus one row: a run byte and 3 × 4 pixel bytes, 61 bytes in all.
    const Bytes kvd = writeKvd(randomPicture(32, 3, 1, rng), KVD_ORDER_BGR); // 48 + 13 bytes
    DecoderPtr d = newDecoder();
    kvd_header header{};
    // Before any input the decoder has no source, so the call is out of order, not a need for more
    // bytes.
    EXPECT_EQ(kvd_decoder_read_header(d.get(), &header), KVD_ERROR_STATE) << "no input yet";
    ASSERT_EQ(kvd_decoder_push(d.get(), kvd.data(), 47), KVD_OK);
    EXPECT_EQ(kvd_decoder_read_header(d.get(), &header), KVD_NEED_MORE_INPUT);
    // Bytes 47 to 59 complete the header but not the row, which ends at byte 60.
    ASSERT_EQ(kvd_decoder_push(d.get(), kvd.data() + 47, 13), KVD_OK);
    ASSERT_EQ(kvd_decoder_read_header(d.get(), &header), KVD_OK);
    EXPECT_EQ(header.layout, 32u);
    Bytes row(12);
    EXPECT_EQ(kvd_decoder_read_row(d.get(), KVD_ORDER_BGR, row.data(), row.size()),
              KVD_NEED_MORE_INPUT);
    // Once input is pushed, the decoder cannot switch to another source.
    EXPECT_EQ(kvd_decoder_set_memory(d.get(), kvd.data(), kvd.size()), KVD_ERROR_STATE);
    ASSERT_EQ(kvd_decoder_push(d.get(), kvd.data() + 60, 1), KVD_OK);
    EXPECT_EQ(kvd_decoder_read_row(d.get(), KVD_ORDER_BGR, row.data(), row.size()), KVD_OK);
    EXPECT_EQ(kvd_decoder_finish(d.get()), KVD_OK);
}

TEST_F(Libkvd, ReportsFailedReadsAndWritesAsInputOutputErrors) {
    std::mt19937 rng(31);
    // Rows of one run byte and 30 pixel bytes; with the header the file is 8 + 4 × 31 = 132 bytes.
    const Bytes kvd = writeKvd(randomPicture(24, 10, 4, rng), KVD_ORDER_BGR); // rows of 31 bytes

    struct ReadCase {
        const char* name;
        std::uint64_t totalSize;
        std::size_t failAt;   // the read reaching this byte fails
        std::size_t fileSize; // bytes the callback has
        std::uint64_t offset;
        const char* text;
    };
    // The failure offset is the start of the row being read: row 2 starts at 70, while the failing
    // read reaches byte 75.
    const ReadCase reads[] = {
        {"a failed read in the third row", kvd.size(), 8 + 2 * 31 + 5, kvd.size(), 8 + 2 * 31,
         "read failed"},
        {"a failed read of the header", KVD_SIZE_UNKNOWN, 3, kvd.size(), 0, "read failed"},
        {"the input ends before its size", kvd.size(), SIZE_MAX, kvd.size() - 1, kvd.size() - 1,
         "input ended after 131 bytes, before its size 132"},
    };
    for (const ReadCase& c : reads) {
        SCOPED_TRACE(c.name);
        Bytes file = prefix(kvd, c.fileSize);
        Source source{&file, 0, 5000, c.failAt};
        DecoderPtr d = newDecoder();
        ASSERT_EQ(kvd_decoder_set_read_fn(d.get(), readSource, &source, c.totalSize), KVD_OK);
        Decoded result;
        // Its return value is unused; the status in `result` says whether a call failed.
        readReadyRows(d.get(), KVD_ORDER_BGR, result);
        // When every row was read, only finish can notice that the input stopped before its stated
        // size.
        if (result.status == KVD_OK) {
            result.status = kvd_decoder_finish(d.get());
        }
        EXPECT_EQ(result.status, KVD_ERROR_IO);
        EXPECT_EQ(kvd_decoder_error_offset(d.get()), c.offset);
        EXPECT_STREQ(kvd_decoder_error_message(d.get()), c.text);
    }

    DecoderPtr d = newDecoder();
    const std::string missing = at("missing.kvd").string();
    EXPECT_EQ(kvd_decoder_set_path(d.get(), missing.c_str()), KVD_ERROR_IO);
    // The text ends with the operating system's description of the missing file.
    EXPECT_EQ(kvd_decoder_error_message(d.get()),
              "cannot open " + missing + ": No such file or directory");

    // A write callback that fails: the header and the rows go out in one block at finish, so the
    // failure shows there.
    int calls = 0;
    // Captures nothing, so it converts to a plain function pointer; it fails only on the first
    // call and succeeds after that.
    const kvd_write_fn failing = [](void* user, const void*, size_t) {
        return ++*static_cast<int*>(user) == 1 ? 1 : 0;
    };
    WriterPtr w = newWriter();
    ASSERT_EQ(kvd_writer_set_write_fn(w.get(), failing, &calls), KVD_OK);
    const kvd_header header{24, 1, 1};
    ASSERT_EQ(kvd_writer_write_header(w.get(), &header), KVD_OK);
    const std::uint8_t pixel[3] = {1, 2, 3};
    ASSERT_EQ(kvd_writer_write_row(w.get(), KVD_ORDER_BGR, pixel, 3), KVD_OK);
    EXPECT_EQ(kvd_writer_finish(w.get()), KVD_ERROR_IO);
    EXPECT_STREQ(kvd_writer_error_message(w.get()), "write failed");
    // A second finish reports the same failure rather than trying again.
    EXPECT_EQ(kvd_writer_finish(w.get()), KVD_ERROR_IO) << "the failure stays";

    // A file the writer does not finish is removed; an unwritable one fails at once.
    WriterPtr unfinished = newWriter();
    const std::string out = at("out.kvd").string();
    ASSERT_EQ(kvd_writer_set_path(unfinished.get(), out.c_str()), KVD_OK);
    ASSERT_EQ(kvd_writer_write_header(unfinished.get(), &header), KVD_OK);
    // The file exists as soon as the header is written.
    EXPECT_TRUE(exists("out.kvd"));
    unfinished.reset();
    EXPECT_FALSE(exists("out.kvd"));
    WriterPtr unwritable = newWriter();
    const std::string nowhere = at("no-folder/out.kvd").string();
    // The folder does not exist, so opening fails at set_path instead of at the first write.
    EXPECT_EQ(kvd_writer_set_path(unwritable.get(), nowhere.c_str()), KVD_ERROR_IO);
}

TEST(LibkvdWriter, RefusesWhatNoLayoutHoldsAndCallsOutOfOrder) {
    struct Case {
        const char* name;
        kvd_header header;
        kvd_status expected;
    };
    const Case cases[] = {
        {"layout 16", {16, 1, 1}, KVD_ERROR_INVALID_ARGUMENT},
        {"width 65536", {24, 65536, 1}, KVD_ERROR_TOO_LARGE},
        {"height 65536", {32, 1, 65536}, KVD_ERROR_TOO_LARGE},
        // 262409 bytes a row: the body passes 2^32 - 1 from 16368 rows on.
        {"32-bit body above 4 GiB", {32, 65535, 16368}, KVD_ERROR_TOO_LARGE},
        {"32-bit body just fitting", {32, 65535, 16367}, KVD_OK},
        {"24-bit largest", {24, 65535, 65535}, KVD_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriterPtr w = newWriter();
        // No case reaches finish, so appendTo never runs with its null `user`.
        ASSERT_EQ(kvd_writer_set_write_fn(w.get(), appendTo, nullptr), KVD_OK);
        EXPECT_EQ(kvd_writer_write_header(w.get(), &c.header), c.expected);
    }

    WriterPtr w = newWriter();
    const kvd_header header{24, 1, 2};
    const std::uint8_t pixel[3] = {1, 2, 3};
    // Any header before an output is set is out of order.
    EXPECT_EQ(kvd_writer_write_header(w.get(), &header), KVD_ERROR_STATE) << "no output";
    ASSERT_EQ(kvd_writer_set_memory(w.get()), KVD_OK);
    EXPECT_EQ(kvd_writer_set_memory(w.get()), KVD_ERROR_STATE);
    EXPECT_EQ(kvd_writer_write_row(w.get(), KVD_ORDER_BGR, pixel, 3), KVD_ERROR_STATE);
    ASSERT_EQ(kvd_writer_write_header(w.get(), &header), KVD_OK);
    ASSERT_EQ(kvd_writer_write_row(w.get(), KVD_ORDER_BGR, pixel, 3), KVD_OK);
    // The refusal leaves the writer usable: the second row is accepted below and finish then
    // succeeds.
    EXPECT_EQ(kvd_writer_finish(w.get()), KVD_ERROR_STATE) << "a row missing";
    EXPECT_STREQ(kvd_writer_error_message(w.get()), "1 of 2 rows written");
    void* bytes = nullptr;
    size_t size = 0;
    // Memory can be taken only after a successful finish.
    EXPECT_EQ(kvd_writer_take_memory(w.get(), &bytes, &size), KVD_ERROR_STATE);
    ASSERT_EQ(kvd_writer_write_row(w.get(), KVD_ORDER_BGR, pixel, 3), KVD_OK);
    EXPECT_EQ(kvd_writer_write_row(w.get(), KVD_ORDER_BGR, pixel, 3), KVD_ERROR_STATE);
    ASSERT_EQ(kvd_writer_finish(w.get()), KVD_OK);
    ASSERT_EQ(kvd_writer_take_memory(w.get(), &bytes, &size), KVD_OK);
    // The 24-bit layout for 1 × 2: the magic, width 1 and height 2 as little-endian 16-bit values,
    // then each row as run byte 5 (one pixel) followed by B, G, R.
    const Bytes expected = {0xB9, 0xAA, 0xB3, 0xB3, 1, 0, 2, 0, 5, 1, 2, 3, 5, 1, 2, 3};
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(bytes), static_cast<std::uint8_t*>(bytes) + size),
              expected);
    kvd_free(bytes);
    // The block was handed over by the first take, so a second one yields null and 0.
    EXPECT_EQ(kvd_writer_take_memory(w.get(), &bytes, &size), KVD_OK);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(LibkvdApi, RefusesNullArgumentsAndUnknownOrders) {
    DecoderPtr d = newDecoder();
    WriterPtr w = newWriter();
    kvd_header header{24, 1, 1};
    std::uint8_t byte = 0;
    size_t size = 0;
    void* bytes = nullptr;
    // No order has value 7, so calls that take an order must refuse it.
    const auto badOrder = static_cast<kvd_pixel_order>(7);
    struct Case {
        const char* name;
        kvd_status status;
    };
    // Each call runs as the array is built, in the order listed, before any check.
    const Case cases[] = {
        {"decoder_create(NULL)", kvd_decoder_create(nullptr)},
        {"writer_create(NULL)", kvd_writer_create(nullptr)},
        {"decoder_set_memory on NULL", kvd_decoder_set_memory(nullptr, &byte, 1)},
        {"decoder_set_memory(NULL, 1)", kvd_decoder_set_memory(d.get(), nullptr, 1)},
        {"decoder_set_path(NULL)", kvd_decoder_set_path(d.get(), nullptr)},
        {"decoder_set_read_fn(NULL)", kvd_decoder_set_read_fn(d.get(), nullptr, nullptr, 0)},
        {"decoder_push(NULL, 1)", kvd_decoder_push(d.get(), nullptr, 1)},
        {"decoder_read_header(NULL)", kvd_decoder_read_header(d.get(), nullptr)},
        {"decoder_row_size(NULL)", kvd_decoder_row_size(d.get(), KVD_ORDER_BGR, nullptr)},
        {"decoder_row_size, order 7", kvd_decoder_row_size(d.get(), badOrder, &size)},
        {"decoder_read_row, order 7", kvd_decoder_read_row(d.get(), badOrder, &byte, 1)},
        {"decoder_finish on NULL", kvd_decoder_finish(nullptr)},
        {"decoder_set_limits on NULL", kvd_decoder_set_limits(nullptr, 1, 1)},
        {"writer_set_path(NULL)", kvd_writer_set_path(w.get(), nullptr)},
        {"writer_set_write_fn(NULL)", kvd_writer_set_write_fn(w.get(), nullptr, nullptr)},
        {"writer_set_memory on NULL", kvd_writer_set_memory(nullptr)},
        {"writer_write_header(NULL)", kvd_writer_write_header(w.get(), nullptr)},
        {"writer_write_row on NULL", kvd_writer_write_row(nullptr, KVD_ORDER_BGR, &byte, 1)},
        {"writer_write_row, order 7", kvd_writer_write_row(w.get(), badOrder, &byte, 1)},
        {"writer_finish on NULL", kvd_writer_finish(nullptr)},
        {"writer_take_memory(NULL)", kvd_writer_take_memory(w.get(), nullptr, &size)},
        {"writer_take_memory(, NULL)", kvd_writer_take_memory(w.get(), &bytes, nullptr)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, KVD_ERROR_INVALID_ARGUMENT);
    }
    // None of these mistakes ended the handles.
    ASSERT_EQ(kvd_writer_set_memory(w.get()), KVD_OK);
    ASSERT_EQ(kvd_writer_write_header(w.get(), &header), KVD_OK);
    // A null row with a nonzero size is refused even on a writer that is ready for rows.
    EXPECT_EQ(kvd_writer_write_row(w.get(), KVD_ORDER_BGR, nullptr, 3), KVD_ERROR_INVALID_ARGUMENT);
    // A null pointer with zero bytes is an empty push, which succeeds.
    EXPECT_EQ(kvd_decoder_push(d.get(), nullptr, 0), KVD_OK);

    // Null handles give an empty message and offset 0, and the free functions accept null.
    EXPECT_STREQ(kvd_decoder_error_message(nullptr), "");
    EXPECT_EQ(kvd_decoder_error_offset(nullptr), 0u);
    EXPECT_STREQ(kvd_writer_error_message(nullptr), "");
    kvd_decoder_free(nullptr);
    kvd_writer_free(nullptr);
    kvd_free(nullptr);
}

TEST(LibkvdApi, NamesEveryStatusAndItsVersion) {
    // Every integer between the lowest and the highest status code must have a name of its own.
    for (int code = KVD_ERROR_INTERNAL; code <= KVD_NEED_MORE_INPUT; ++code) {
        SCOPED_TRACE(code);
        EXPECT_STRNE(kvd_strerror(static_cast<kvd_status>(code)), "unknown status");
    }
    EXPECT_STREQ(kvd_strerror(static_cast<kvd_status>(-99)), "unknown status");
    // The version reported by the library must match the one in the header the test was built
    // with.
    EXPECT_EQ(kvd_version(), static_cast<std::uint32_t>(KVD_VERSION));
}

} // namespace
} // namespace doz2era
