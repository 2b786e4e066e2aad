// The gdk-pixbuf loader module for KVD pictures, over libkvd's public C API.
//
// Rows go straight from libkvd into the pixbuf's own rows in the pixbuf's byte order (R, G, B[,
// A]): no copy of the file, no second pass. Pushed bytes are read as rows before the next push, so
// besides the pixbuf the loader holds one chunk and one row. When the caller asks for a smaller
// size (a thumbnailer), the pixbuf has that size and the rows are averaged into it as they come.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>

#include "kvd.h"
#include "loaders/common/box_shrinker.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

namespace doz2era {
namespace {

struct DecoderDeleter {
    void operator()(kvd_decoder* decoder) const { kvd_decoder_free(decoder); }
};
using DecoderHandle = std::unique_ptr<kvd_decoder, DecoderDeleter>;

struct PixbufDeleter {
    void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufHandle = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

// Returns a new decoder, or nullptr with `error` set.
DecoderHandle createDecoder(GError** error) {
    kvd_decoder* decoder = nullptr;
    if (kvd_decoder_create(&decoder) != KVD_OK) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "Not enough memory to open a KVD file");
    }
    return DecoderHandle(decoder);
}

GdkPixbufError pixbufErrorOf(kvd_status status) {
    switch (status) {
    case KVD_ERROR_NOT_KVD:
        return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case KVD_ERROR_OUT_OF_MEMORY:
        return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    case KVD_ERROR_CORRUPT:
    case KVD_ERROR_TRUNCATED:
    case KVD_ERROR_TOO_LARGE:
        return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    default:
        return GDK_PIXBUF_ERROR_FAILED;
    }
}

// Sets `error` from the decoder's last failure, `status`. Returns false, for the callers' returns.
bool failFromDecoder(const kvd_decoder* decoder, kvd_status status, GError** error) {
    g_set_error(error, GDK_PIXBUF_ERROR, pixbufErrorOf(status), "KVD file refused at byte %llu: %s",
                static_cast<unsigned long long>(kvd_decoder_error_offset(decoder)),
                kvd_decoder_error_message(decoder));
    return false;
}

bool fail(GdkPixbufError code, const char* text, GError** error) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, text);
    return false;
}

// Asks for huge pages for the whole pages of a large block not yet touched: filling 64 MiB then
// takes a few dozen page faults instead of 16384, which saves about a third of the time of loading
// a large picture.
void adviseHugePages(void* block, std::size_t size) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (size < 2 * kHugePage) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) / page * page;
    // Only advice: where the system has no huge pages to give, nothing changes.
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// The pixbuf of a picture of `header`'s layout at width × height: RGB for the 24-bit layout, RGBA
// for the 32-bit one. Returns nullptr with `error` set when it cannot be made.
PixbufHandle createPixbuf(const kvd_header& header, int width, int height, GError** error) {
    if (width <= 0 || height <= 0) {
        // GdkPixbuf holds no empty pictures, though a KVD may be 0 pixels wide or high.
        fail(GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "The KVD picture is empty (width or height 0)", error);
        return nullptr;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, header.layout == 32, 8, width, height);
    if (pixbuf == nullptr) {
        fail(GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Not enough memory to load the KVD picture",
             error);
        return nullptr;
    }
    adviseHugePages(gdk_pixbuf_get_pixels(pixbuf), gdk_pixbuf_get_byte_length(pixbuf));
    return PixbufHandle(pixbuf);
}

guchar* pixbufRow(GdkPixbuf* pixbuf, std::uint32_t row) {
    return gdk_pixbuf_get_pixels(pixbuf) +
           static_cast<std::size_t>(row) *
               static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
}

// A picture being loaded by begin_load, load_increment and stop_load.
struct IncrementalLoad {
    GdkPixbufModuleSizeFunc sizeFunc = nullptr;
    GdkPixbufModulePreparedFunc preparedFunc = nullptr;
    GdkPixbufModuleUpdatedFunc updatedFunc = nullptr;
    gpointer userData = nullptr;

    DecoderHandle decoder;
    PixbufHandle pixbuf;
    kvd_header header{};
    bool headerRead = false;
    std::uint32_t rowsRead = 0;
    std::size_t rowSize = 0; // bytes of a source row in KVD_ORDER_RGB
    // Only when shrinking: the source row and the shrinker it goes through.
    std::unique_ptr<std::uint8_t[]> sourceRow;
    std::unique_ptr<BoxShrinker> shrinker;
};

// Reads the header, asks the caller for the size, makes the pixbuf and announces it. False with
// `error` set when the picture cannot be loaded.
bool startPicture(IncrementalLoad& load, GError** error) {
    const kvd_header& header = load.header;
    kvd_status status = kvd_decoder_row_size(load.decoder.get(), KVD_ORDER_RGB, &load.rowSize);
    if (status != KVD_OK) {
        return failFromDecoder(load.decoder.get(), status, error);
    }
    // Sides are at most 65535, so they fit in an int.
    int width = static_cast<int>(header.width);
    int height = static_cast<int>(header.height);
    if (load.sizeFunc != nullptr && width > 0 && height > 0) {
        load.sizeFunc(&width, &height, load.userData);
        if (width <= 0 || height <= 0) {
            return fail(GDK_PIXBUF_ERROR_FAILED, "The KVD picture was asked for at size 0", error);
        }
        // Only shrinking is done here; GdkPixbufLoader enlarges what is still smaller than asked.
        width = std::min(width, static_cast<int>(header.width));
        height = std::min(height, static_cast<int>(header.height));
    }
    load.pixbuf = createPixbuf(header, width, height, error);
    if (load.pixbuf == nullptr) {
        return false;
    }
    const auto targetWidth = static_cast<std::uint32_t>(width);
    const auto targetHeight = static_cast<std::uint32_t>(height);
    if (targetWidth != header.width || targetHeight != header.height) {
        const std::uint32_t channels = header.layout == 32 ? 4 : 3;
        load.shrinker.reset(new (std::nothrow) BoxShrinker(header.width, header.height, targetWidth,
                                                           targetHeight, channels));
        load.sourceRow.reset(new (std::nothrow) std::uint8_t[load.rowSize]);
        if (load.shrinker == nullptr || !load.shrinker->ready() || load.sourceRow == nullptr) {
            return fail(GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                        "Not enough memory to load the KVD picture", error);
        }
    }
    // Not cleared: a header may promise a picture whose bytes never come, and clearing would take
    // all of its memory at once. Viewers draw the rows reported as updated.
    if (load.preparedFunc != nullptr) {
        load.preparedFunc(load.pixbuf.get(), nullptr, load.userData);
    }
    return true;
}

// Reads every row the pushed bytes complete and reports the pixbuf rows they finished. False with
// `error` set when the file is refused.
bool readReadyRows(IncrementalLoad& load, GError** error) {
    kvd_decoder* decoder = load.decoder.get();
    if (!load.headerRead) {
        const kvd_status status = kvd_decoder_read_header(decoder, &load.header);
        if (status == KVD_NEED_MORE_INPUT) {
            return true;
        }
        if (status != KVD_OK) {
            return failFromDecoder(decoder, status, error);
        }
        load.headerRead = true;
        if (!startPicture(load, error)) {
            return false;
        }
    }
    GdkPixbuf* pixbuf = load.pixbuf.get();
    std::uint32_t firstDone = load.shrinker ? load.shrinker->nextTargetRow() : load.rowsRead;
    while (load.rowsRead < load.header.height) {
        guchar* row = load.shrinker ? load.sourceRow.get() : pixbufRow(pixbuf, load.rowsRead);
        const kvd_status status = kvd_decoder_read_row(decoder, KVD_ORDER_RGB, row, load.rowSize);
        if (status == KVD_NEED_MORE_INPUT) {
            break;
        }
        if (status != KVD_OK) {
            return failFromDecoder(decoder, status, error);
        }
        if (load.shrinker) {
            load.shrinker->addRow(row, pixbufRow(pixbuf, load.shrinker->nextTargetRow()));
        }
        ++load.rowsRead;
    }
    const std::uint32_t done = load.shrinker ? load.shrinker->nextTargetRow() : load.rowsRead;
    if (done > firstDone && load.updatedFunc != nullptr) {
        load.updatedFunc(pixbuf, 0, static_cast<int>(firstDone), gdk_pixbuf_get_width(pixbuf),
                         static_cast<int>(done - firstDone), load.userData);
    }
    return true;
}

gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
    auto* load = new (std::nothrow) IncrementalLoad;
    if (load == nullptr) {
        fail(GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Not enough memory to open a KVD file", error);
        return nullptr;
    }
    load->sizeFunc = sizeFunc;
    load->preparedFunc = preparedFunc;
    load->updatedFunc = updatedFunc;
    load->userData = userData;
    load->decoder = createDecoder(error);
    if (load->decoder == nullptr) {
        delete load;
        return nullptr;
    }
    return load;
}

gboolean loadIncrement(gpointer context, const guchar* bytes, guint size, GError** error) {
    auto& load = *static_cast<IncrementalLoad*>(context);
    const kvd_status status = kvd_decoder_push(load.decoder.get(), bytes, size);
    if (status != KVD_OK) {
        return failFromDecoder(load.decoder.get(), status, error);
    }
    return readReadyRows(load, error);
}

// The end of the input: the picture counts as loaded only if the whole file was accepted.
gboolean stopLoad(gpointer context, GError** error) {
    std::unique_ptr<IncrementalLoad> load(static_cast<IncrementalLoad*>(context));
    kvd_decoder* decoder = load->decoder.get();
    const kvd_status status = kvd_decoder_finish(decoder);
    if (status != KVD_OK) {
        return failFromDecoder(decoder, status, error);
    }
    if (load->pixbuf == nullptr) {
        return fail(GDK_PIXBUF_ERROR_FAILED, "The KVD picture was not loaded", error);
    }
    return TRUE;
}

int readFromFile(void* user, void* buffer, std::size_t size, std::size_t* bytesRead) {
    auto* file = static_cast<FILE*>(user);
    *bytesRead = std::fread(buffer, 1, size, file);
    return *bytesRead < size && std::ferror(file) != 0 ? 1 : 0;
}

// A read-only mapping of the rest of a regular file: the rows are decoded from the page cache
// without a copy into a buffer first.
class FileMapping {
  public:
    // Maps `size` bytes from `offset` (a multiple of the page size or not); empty() on failure.
    FileMapping(int descriptor, std::uint64_t offset, std::uint64_t size) {
        const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        const std::uint64_t start = offset - offset % page;
        const std::uint64_t length = size + (offset - start);
        if (size == 0 || length > SIZE_MAX) {
            return;
        }
        void* at = mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE,
                        descriptor, static_cast<off_t>(start));
        if (at == MAP_FAILED) {
            return;
        }
        // Read once, front to back.
        madvise(at, static_cast<std::size_t>(length), MADV_SEQUENTIAL);
        mapping_ = at;
        length_ = static_cast<std::size_t>(length);
        bytes_ = static_cast<const std::uint8_t*>(at) + (offset - start);
        size_ = static_cast<std::size_t>(size);
    }
    ~FileMapping() {
        if (mapping_ != nullptr) {
            munmap(mapping_, length_);
        }
    }
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    bool empty() const { return mapping_ == nullptr; }
    const std::uint8_t* bytes() const { return bytes_; }
    std::size_t size() const { return size_; }

  private:
    void* mapping_ = nullptr;
    std::size_t length_ = 0;
    const std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
};

// The whole file in one call (gdk_pixbuf_new_from_file): rows decoded from the mapped file (or
// read from the FILE when it cannot be mapped) straight into the pixbuf, with the size known in
// advance so that a file of the wrong length is refused before a row is read.
GdkPixbuf* loadFile(FILE* file, GError** error) {
    DecoderHandle decoder = createDecoder(error);
    if (decoder == nullptr) {
        return nullptr;
    }
    std::uint64_t size = KVD_SIZE_UNKNOWN;
    std::uint64_t position = 0;
    struct stat status {};
    const off_t told = ftello(file);
    if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) && told >= 0 &&
        told <= status.st_size) {
        position = static_cast<std::uint64_t>(told);
        size = static_cast<std::uint64_t>(status.st_size) - position;
    }
    std::unique_ptr<FileMapping> mapping;
    if (size != KVD_SIZE_UNKNOWN) {
        mapping.reset(new (std::nothrow) FileMapping(fileno(file), position, size));
    }
    kvd_status result =
        mapping != nullptr && !mapping->empty()
            ? kvd_decoder_set_memory(decoder.get(), mapping->bytes(), mapping->size())
            : kvd_decoder_set_read_fn(decoder.get(), readFromFile, file, size);
    kvd_header header{};
    if (result == KVD_OK) {
        result = kvd_decoder_read_header(decoder.get(), &header);
    }
    std::size_t rowSize = 0;
    if (result == KVD_OK) {
        result = kvd_decoder_row_size(decoder.get(), KVD_ORDER_RGB, &rowSize);
    }
    if (result != KVD_OK) {
        failFromDecoder(decoder.get(), result, error);
        return nullptr;
    }
    PixbufHandle pixbuf = createPixbuf(header, static_cast<int>(header.width),
                                       static_cast<int>(header.height), error);
    if (pixbuf == nullptr) {
        return nullptr;
    }
    for (std::uint32_t y = 0; y < header.height && result == KVD_OK; ++y) {
        result =
            kvd_decoder_read_row(decoder.get(), KVD_ORDER_RGB, pixbufRow(pixbuf.get(), y), rowSize);
    }
    if (result == KVD_OK) {
        result = kvd_decoder_finish(decoder.get());
    }
    if (result != KVD_OK) {
        failFromDecoder(decoder.get(), result, error);
        return nullptr;
    }
    return pixbuf.release();
}

} // namespace
} // namespace doz2era

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->load = doz2era::loadFile;
    module->begin_load = doz2era::beginLoad;
    module->stop_load = doz2era::stopLoad;
    module->load_increment = doz2era::loadIncrement;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    // The first bytes of each layout: B9 AA B3 B3 (24-bit), "ZOR00000" (32-bit).
    static char magic24[] = "\xB9\xAA\xB3\xB3";
    static char magic32[] = "ZOR00000";
    static GdkPixbufModulePattern signature[] = {
        {magic24, nullptr, 100},
        {magic32, nullptr, 100},
        {nullptr, nullptr, 0},
    };
    static char name[] = "kvd";
    static char description[] = "KVD picture";
    static char mimeType[] = "image/x-kvd";
    static gchar* mimeTypes[] = {mimeType, nullptr};
    static char extension[] = "kvd";
    static gchar* extensions[] = {extension, nullptr};
    static char license[] = "MIT";
    info->name = name;
    info->signature = signature;
    info->description = description;
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = license;
}

} // extern "C"
