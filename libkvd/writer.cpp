// The writer of the C API over kvd/kvd_writer.h: rows in either pixel order to a file, a write
// callback or a growing block of memory.

#include "kvd/kvd_writer.h"
#include "kvd/layout.h"
#include "libkvd/internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

using doz2era::libkvd::Failure;
using doz2era::libkvd::FilePtr;

namespace {

// A block of memory that grows by doubling, from malloc so that the caller can release it with
// kvd_free once it is handed over.
class GrowingBlock {
  public:
    GrowingBlock() = default;
    // Copies are deleted because two blocks would free the same bytes_.
    GrowingBlock(const GrowingBlock&) = delete;
    GrowingBlock& operator=(const GrowingBlock&) = delete;
    // A block already handed over has a null bytes_, and free of null does nothing.
    ~GrowingBlock() { std::free(bytes_); }

    // Appends `more`; false when memory runs out (the block is unchanged).
    bool append(std::span<const std::uint8_t> more) {
        // An empty append never calls realloc, so an untouched block stays null.
        if (more.empty()) {
            return true;
        }
        // size_ never exceeds capacity_, so this difference cannot wrap.
        if (more.size() > capacity_ - size_) {
            // Compared before adding: size_ + more.size() must not wrap.
            if (more.size() > std::numeric_limits<std::size_t>::max() - size_) {
                return false;
            }
            const std::size_t needed = size_ + more.size();
            // Doubling keeps the number of reallocs logarithmic. For example, with capacity 100,
            // size 90 and 30 more bytes, needed is 120 and grown is max(200, 120) = 200. Above
            // half the range, doubling would overflow, so the block grows to exactly what is
            // needed.
            std::size_t grown = capacity_ > std::numeric_limits<std::size_t>::max() / 2
                                    ? needed
                                    : std::max(capacity_ * 2, needed);
            // realloc of null acts as malloc. On failure it keeps the old bytes, which is why the
            // block stays unchanged.
            void* moved = std::realloc(bytes_, grown);
            if (moved == nullptr) {
                return false;
            }
            bytes_ = static_cast<std::uint8_t*>(moved);
            capacity_ = grown;
        }
        std::memcpy(bytes_ + size_, more.data(), more.size());
        size_ += more.size();
        return true;
    }

    // Hands the block over: the caller owns `bytes` and frees it; the block is empty again.
    void release(void** bytes, std::size_t* size) {
        *bytes = bytes_;
        *size = size_;
        // Clearing the pointer keeps the destructor from freeing the bytes the caller now owns.
        bytes_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

  private:
    std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace

// The handle behind the C API. An output is chosen first, then the header creates the core, then
// rows are counted up to the header's height, and finish closes the output.
struct kvd_writer {
    // The output stays None until one of the set calls succeeds. A writer takes only one output.
    enum class Output { None, Path, Callback, Memory };
    Output output = Output::None;

    // Open only for the Path output, between a successful fopen and finish.
    FilePtr file;
    std::string path; // removed on release unless finished
    kvd_write_fn write = nullptr;
    void* user = nullptr;
    GrowingBlock memory;
    bool outOfMemory = false; // why the last write to `memory` failed

    // Empty until the header is written; whether it is present is how later calls tell that the
    // header has been written.
    std::optional<doz2era::KvdWriter> core;
    // A copy of the accepted header, for the row count and the bytes of a pixel.
    kvd_header header{};
    std::uint32_t rowsWritten = 0;
    std::vector<std::uint8_t> stored; // a row turned into the stored pixel order
    bool finished = false;

    // Once failure.stuck is not KVD_OK, onWriter returns it at every later call without running
    // the body.
    Failure failure;

    kvd_writer() = default;
    kvd_writer(const kvd_writer&) = delete;
    kvd_writer& operator=(const kvd_writer&) = delete;
    // finish takes the file out when it closes it, so a file still held here belongs to an output
    // that was not finished, and the partial file is deleted.
    ~kvd_writer() {
        if (file) {
            file.reset();
            if (!finished) {
                std::remove(path.c_str());
            }
        }
    }
};

namespace {

using Writer = kvd_writer;
using Output = kvd_writer::Output;

// Where the core's bytes go.
bool sendBytes(Writer& w, std::span<const std::uint8_t> bytes) {
    // The core calls this for each chunk it produces. False tells the core that the chunk was not
    // taken.
    switch (w.output) {
    case Output::Path:
        return std::fwrite(bytes.data(), 1, bytes.size(), w.file.get()) == bytes.size();
    case Output::Callback:
        // The callback reports success with 0.
        return w.write(w.user, bytes.data(), bytes.size()) == 0;
    case Output::Memory:
        // Kept so that writeFailed can tell running out of memory from other write failures.
        w.outOfMemory = !w.memory.append(bytes);
        return !w.outOfMemory;
    // The core exists only after write_header, which needs an output, so None has nowhere to send
    // bytes.
    case Output::None:
        break;
    }
    return false;
}

// Only the memory output sets outOfMemory. Every other failed send is reported as an I/O error.
kvd_status writeFailed(Writer& w) {
    if (w.outOfMemory) {
        return w.failure.end(KVD_ERROR_OUT_OF_MEMORY, 0, "out of memory");
    }
    return w.failure.end(KVD_ERROR_IO, 0, "write failed");
}

template <typename Body> kvd_status onWriter(Writer* writer, Body&& body) noexcept {
    // A null handle has no failure to record into, so it gets a bare status and no message.
    if (writer == nullptr) {
        return KVD_ERROR_INVALID_ARGUMENT;
    }
    if (writer->failure.stuck != KVD_OK) {
        return writer->failure.stuck;
    }
    return doz2era::libkvd::guarded(writer->failure, [&] { return body(*writer); });
}

// A second output is refused, so the first one stays in force.
kvd_status setOutput(Writer& w, Output output) {
    if (w.output != Output::None) {
        return w.failure.mistake(KVD_ERROR_STATE, "the output is already set");
    }
    w.output = output;
    return KVD_OK;
}

// The order comes from C callers, so any integer can arrive here.
bool validOrder(kvd_pixel_order order) {
    return order == KVD_ORDER_BGR || order == KVD_ORDER_RGB || order == KVD_ORDER_BGRA ||
           order == KVD_ORDER_RGBA;
}

// Copies `width` pixels of `row`, `inStep` bytes each in `order`, into `stored` in the stored
// order of a layout of `outStep` bytes a pixel (3: B, G, R; 4: B, G, R, A).
void toStored(const std::uint8_t* row, std::uint32_t width, std::size_t inStep,
              kvd_pixel_order order, std::size_t outStep, std::uint8_t* stored) {
    // The stored order begins with B, so RGB and RGBA swap bytes 0 and 2. An RGB pixel 10, 20, 30
    // is stored as 30, 20, 10.
    const bool swap = order == KVD_ORDER_RGB || order == KVD_ORDER_RGBA;
    for (std::size_t i = 0; i < width; ++i) {
        const std::uint8_t* in = row + inStep * i;
        std::uint8_t* out = stored + outStep * i;
        out[0] = swap ? in[2] : in[0];
        out[1] = in[1];
        out[2] = swap ? in[0] : in[2];
        // outStep is 4 only for the 32-bit layout, where inStep is also 4, so in[3] exists.
        if (outStep == 4) {
            out[3] = in[3];
        }
    }
}

} // namespace

extern "C" {

kvd_status kvd_writer_create(kvd_writer** writer) {
    if (writer == nullptr) {
        return KVD_ERROR_INVALID_ARGUMENT;
    }
    *writer = new (std::nothrow) kvd_writer;
    return *writer != nullptr ? KVD_OK : KVD_ERROR_OUT_OF_MEMORY;
}

void kvd_writer_free(kvd_writer* writer) {
    // Deleting runs the destructor, which removes the file of a Path output that was not finished.
    delete writer;
}

kvd_status kvd_writer_set_path(kvd_writer* writer, const char* path) {
    return onWriter(writer, [&](Writer& w) {
        if (path == nullptr) {
            return w.failure.mistake(KVD_ERROR_INVALID_ARGUMENT, "no path");
        }
        if (w.output != Output::None) {
            return w.failure.mistake(KVD_ERROR_STATE, "the output is already set");
        }
        // The path is saved before opening so that the error message and a later remove can name
        // it.
        w.path = path;
        // Cleared so that the errno read after a failed fopen comes from that fopen.
        errno = 0;
        w.file.reset(std::fopen(path, "wb"));
        if (!w.file) {
            return w.failure.end(KVD_ERROR_IO, 0,
                                 "cannot create " + w.path + ": " +
                                     doz2era::libkvd::systemError(errno));
        }
        // Path is set only when the file opened. This is why setOutput is not used here: it would
        // set the output before the open.
        w.output = Output::Path;
        return KVD_OK;
    });
}

kvd_status kvd_writer_set_write_fn(kvd_writer* writer, kvd_write_fn write, void* user) {
    return onWriter(writer, [&](Writer& w) {
        if (write == nullptr) {
            return w.failure.mistake(KVD_ERROR_INVALID_ARGUMENT, "no write function");
        }
        // Checked before storing write and user, so a refused second output leaves the first
        // callback in place.
        if (const kvd_status status = setOutput(w, Output::Callback); status != KVD_OK) {
            return status;
        }
        w.write = write;
        w.user = user;
        return KVD_OK;
    });
}

kvd_status kvd_writer_set_memory(kvd_writer* writer) {
    return onWriter(writer, [&](Writer& w) { return setOutput(w, Output::Memory); });
}

kvd_status kvd_writer_write_header(kvd_writer* writer, const kvd_header* header) {
    return onWriter(writer, [&](Writer& w) {
        if (header == nullptr) {
            return w.failure.mistake(KVD_ERROR_INVALID_ARGUMENT, "no header");
        }
        if (header->layout != 24 && header->layout != 32) {
            return w.failure.mistake(KVD_ERROR_INVALID_ARGUMENT,
                                     "layout " + std::to_string(header->layout) + ", not 24 or 32");
        }
        // The core sends through sendBytes, which needs an output.
        if (w.output == Output::None) {
            return w.failure.mistake(KVD_ERROR_STATE, "no output set");
        }
        if (w.core) {
            return w.failure.mistake(KVD_ERROR_STATE, "the header is already written");
        }
        // The message names the first limit crossed: the width, then the height, otherwise the
        // body length.
        if (!doz2era::fitsLayout(header->layout, header->width, header->height)) {
            const std::string text =
                header->width > doz2era::kMaxSide
                    ? "width " + std::to_string(header->width) + " above 65535"
                : header->height > doz2era::kMaxSide
                    ? "height " + std::to_string(header->height) + " above 65535"
                    : "body of " +
                          std::to_string(doz2era::bodyLength32(header->width, header->height)) +
                          " bytes, above the 32-bit header's 4294967295";
            return w.failure.mistake(KVD_ERROR_TOO_LARGE, text);
        }
        // The callback keeps the writer's address. kvd_writer cannot be copied, and the core lives
        // inside it, so the address is valid for as long as the core exists.
        Writer* self = &w;
        w.core.emplace(
            header->layout, header->width, header->height,
            [self](std::span<const std::uint8_t> bytes) { return sendBytes(*self, bytes); });
        w.header = *header;
        return KVD_OK;
    });
}

kvd_status kvd_writer_write_row(kvd_writer* writer, kvd_pixel_order order, const void* row,
                                size_t row_size) {
    return onWriter(writer, [&](Writer& w) {
        if (!validOrder(order)) {
            return w.failure.mistake(KVD_ERROR_INVALID_ARGUMENT, "unknown pixel order");
        }
        if (!w.core || w.finished) {
            return w.failure.mistake(KVD_ERROR_STATE,
                                     w.finished ? "row after finish" : "row before the header");
        }
        // Rows beyond the header's height are refused; the count only stops at height.
        if (w.rowsWritten == w.header.height) {
            return w.failure.mistake(KVD_ERROR_STATE, "every row has been written");
        }
        const std::size_t outStep = w.header.layout / 8;
        // For width 100 in RGBA order with the 24-bit layout, inStep is 4, needed is 400 bytes,
        // outStep is 3 and stored is 300 bytes.
        const std::size_t inStep = order == KVD_ORDER_BGRA || order == KVD_ORDER_RGBA ? 4 : outStep;
        const std::size_t needed = std::size_t{w.header.width} * inStep;
        // Longer rows are accepted; bytes past `needed` are ignored.
        if (row_size < needed) {
            return w.failure.mistake(KVD_ERROR_BUFFER_TOO_SMALL,
                                     "row of " + std::to_string(row_size) +
                                         " bytes, the width needs " + std::to_string(needed));
        }
        // A null row passes only when the width is 0, because then no byte is read.
        if (row == nullptr && needed > 0) {
            return w.failure.mistake(KVD_ERROR_INVALID_ARGUMENT, "no row");
        }
        const auto* pixels = static_cast<const std::uint8_t*>(row);
        // Only BGR, and BGRA for the 32-bit layout, already match the stored bytes. Every other
        // case is converted into `stored`.
        if (order != KVD_ORDER_BGR && !(order == KVD_ORDER_BGRA && outStep == 4)) {
            // resize keeps its capacity across rows, so only the first converted row allocates.
            w.stored.resize(std::size_t{w.header.width} * outStep);
            toStored(pixels, w.header.width, inStep, order, outStep, w.stored.data());
            pixels = w.stored.data();
        }
        if (!w.core->writeRow(pixels)) {
            return writeFailed(w);
        }
        // Counted only after the core accepted the row, so a failed row is not counted.
        ++w.rowsWritten;
        return KVD_OK;
    });
}

kvd_status kvd_writer_finish(kvd_writer* writer) {
    return onWriter(writer, [&](Writer& w) {
        if (!w.core || w.finished) {
            return w.failure.mistake(KVD_ERROR_STATE,
                                     w.finished ? "finished already" : "no header written");
        }
        // finish needs exactly height rows, and write_row stops at height.
        if (w.rowsWritten < w.header.height) {
            return w.failure.mistake(KVD_ERROR_STATE, std::to_string(w.rowsWritten) + " of " +
                                                          std::to_string(w.header.height) +
                                                          " rows written");
        }
        if (!w.core->finish()) {
            return writeFailed(w);
        }
        if (w.output == Output::Path) {
            // The close sends what the C library still holds: its failure is a failed write.
            const bool closed = std::fclose(w.file.release()) == 0;
            if (!closed) {
                // A file whose close failed may be incomplete, so it is deleted.
                std::remove(w.path.c_str());
                return w.failure.end(KVD_ERROR_IO, 0, "write failed on closing " + w.path);
            }
        }
        w.finished = true;
        // No row can follow finish, so the conversion buffer is given back.
        w.stored = {};
        return KVD_OK;
    });
}

kvd_status kvd_writer_take_memory(kvd_writer* writer, void** bytes, size_t* size) {
    return onWriter(writer, [&](Writer& w) {
        if (bytes == nullptr || size == nullptr) {
            return w.failure.mistake(KVD_ERROR_INVALID_ARGUMENT, "nowhere to put the block");
        }
        // The block is handed over only after finish, so the caller always gets the whole output.
        if (w.output != Output::Memory || !w.finished) {
            return w.failure.mistake(KVD_ERROR_STATE, w.output != Output::Memory
                                                          ? "not a memory output"
                                                          : "take before finish");
        }
        // The block is reset, so a second take yields null and 0.
        w.memory.release(bytes, size);
        return KVD_OK;
    });
}

const char* kvd_writer_error_message(const kvd_writer* writer) {
    // A null handle gets an empty text rather than a null pointer.
    return writer != nullptr ? writer->failure.message.c_str() : "";
}

} // extern "C"
