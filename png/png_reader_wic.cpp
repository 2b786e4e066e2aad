/*
 * Reads a PNG through a caller's ReadAt in two calls that share one PngReader. openPng checks the
 * signature and IHDR, takes PLTE and tRNS into the sample rules, applies the size limits and stops
 * at the first IDAT. decodePngRows then walks the remaining chunks to IEND, hands the whole file
 * to the Windows Imaging Component (WIC) through a read-only IStream, and puts each row WIC
 * returns back into the PNG's stored byte order. convertPngRow turns that row into the caller's
 * format for the sink. When WIC refuses the data, the IDAT chunks are inflated again with zlib to
 * name the fault.
 */
#include "png/png_reader.h"

#include "png/png_chunks.h"
#include "png/png_samples.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>
// clang-format on
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// The Windows reader: the chunks are walked and checked here, with the libspng reader's rules and
// words, and the Windows Imaging Component (WIC) inflates and unfilters the image data. WIC is
// asked for each picture's own pixel format, whose samples are put back as the PNG stores them
// and converted by the same rules as on Linux.

namespace doz2era {

namespace {

// The largest chunks the header's rules allow: 256 colours of 3 bytes; an alpha per colour.
constexpr std::uint32_t kMaxPlteBytes = 3 * 256;
constexpr std::uint32_t kMaxTrnsBytes = 256;
// IHDR holds width and height of 4 bytes each, then one byte each for depth, colour type,
// compression, filter and interlace; openPng refuses any other length before reading it.
constexpr std::uint32_t kIhdrBytes = 13;

// A COM interface released when its holder goes.
template <typename T> class ComRef {
  public:
    ComRef() = default;
    // Takes over a reference the caller already owns, without AddRef: a new ReadAtStream starts at
    // a count of 1, and this holder's Release brings it to 0.
    explicit ComRef(T* pointer) : pointer_(pointer) {}
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() { reset(); }

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    // For the out parameter of a call that hands over a reference.
    T** put() {
        // Drops the reference held now, so a second call that fills the pointer does not leak the
        // first object.
        reset();
        return &pointer_;
    }
    void reset() {
        if (pointer_ != nullptr) {
            pointer_->Release();
            pointer_ = nullptr;
        }
    }

  private:
    T* pointer_ = nullptr;
};

// COM on the calling thread while the holder lives. A thread already in COM, in either apartment,
// is left as it is: WIC's objects work from both.
class ComThread {
  public:
    ComThread() {
        const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // S_OK and S_FALSE both count as success and each needs a matching CoUninitialize; the
        // destructor makes that call only in this case.
        owned_ = SUCCEEDED(result);
        // RPC_E_CHANGED_MODE means the thread is already in the other apartment; COM is usable
        // there, but this holder did not start it and so must not end it.
        usable_ = owned_ || result == RPC_E_CHANGED_MODE;
    }
    ComThread(const ComThread&) = delete;
    ComThread& operator=(const ComThread&) = delete;
    ~ComThread() {
        if (owned_) {
            CoUninitialize();
        }
    }
    bool usable() const { return usable_; }

  private:
    bool owned_ = false;
    bool usable_ = false;
};

// The file as WIC reads it: an IStream over ReadAt, read through a window as the libspng reader
// reads it. Lives on the heap, as COM counts its references.
class ReadAtStream final : public IStream {
  public:
    // Holds the ReadAt by reference: that ReadAt must outlive every reference to the stream,
    // including any that WIC's decoder keeps.
    ReadAtStream(const ReadAt& read, std::uint64_t size) : read_(read), size_(size) {}
    ReadAtStream(const ReadAtStream&) = delete;
    ReadAtStream& operator=(const ReadAtStream&) = delete;

    bool readFailed() const { return readFailed_; }
    // The window is allocated with nothrow, so a null window means out of memory; decodePngRows
    // checks this before handing the stream to WIC.
    bool allocated() const { return window_ != nullptr; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(id, IID_IUnknown) || IsEqualIID(id, IID_ISequentialStream) ||
            IsEqualIID(id, IID_IStream)) {
            *out = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = InterlockedDecrement(&references_);
        if (left == 0) {
            delete this;
        }
        return left;
    }

    // Copies from a window of up to kWindowBytes that is refilled from the current position
    // whenever the position falls outside it. A read that reaches the end of the file returns the
    // bytes it got, with S_FALSE. A failed ReadAt sets readFailed_, and that flag stays set, so
    // this call and every later one returns STG_E_READFAULT; decodePngRows uses the flag to tell
    // read errors from bad data.
    HRESULT STDMETHODCALLTYPE Read(void* into, ULONG size, ULONG* done) override {
        ULONG copied = 0;
        auto* out = static_cast<std::uint8_t*>(into);
        while (copied < size && position_ < size_) {
            // windowSize_ starts at 0, so the first read always fills the window. The left test
            // comes first, so the subtraction cannot wrap.
            if (position_ < windowStart_ || position_ - windowStart_ >= windowSize_) {
                // The fill stops at the end of the file: with 10 bytes left, only 10 bytes are
                // asked of ReadAt, whatever the window's size.
                const auto fill = static_cast<std::size_t>(
                    std::min<std::uint64_t>(kWindowBytes, size_ - position_));
                if (!read_(position_, {window_.get(), fill})) {
                    readFailed_ = true;
                    break;
                }
                windowStart_ = position_;
                windowSize_ = fill;
            }
            const auto inWindow = static_cast<std::size_t>(position_ - windowStart_);
            // Takes what is left of the request or what is left of the window, whichever is
            // smaller, so a request that crosses the window's end loops and refills at the new
            // position.
            const auto take =
                static_cast<ULONG>(std::min<std::size_t>(size - copied, windowSize_ - inWindow));
            std::memcpy(out + copied, window_.get() + inWindow, take);
            copied += take;
            position_ += take;
        }
        if (done != nullptr) {
            *done = copied;
        }
        if (readFailed_) {
            return STG_E_READFAULT;
        }
        return copied == size ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                   ULARGE_INTEGER* newPosition) override {
        std::int64_t base = 0;
        switch (origin) {
        case STREAM_SEEK_SET:
            break;
        case STREAM_SEEK_CUR:
            base = static_cast<std::int64_t>(position_);
            break;
        case STREAM_SEEK_END:
            base = static_cast<std::int64_t>(size_);
            break;
        default:
            return STG_E_INVALIDFUNCTION;
        }
        // Files are below 2^63 bytes: the sum fits, and a negative one is refused.
        if (move.QuadPart < -base) {
            return STG_E_INVALIDFUNCTION;
        }
        position_ = static_cast<std::uint64_t>(base + move.QuadPart);
        if (newPosition != nullptr) {
            newPosition->QuadPart = position_;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD /*flags*/) override {
        if (stat == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        *stat = {};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = size_;
        return S_OK;
    }

    // A read-only stream of one reader.
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override {
        return STG_E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                     ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    // Nothing is ever written, so there is nothing to commit or revert.
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

  private:
    // A private destructor means only Release can delete the stream, once its count reaches 0.
    ~ReadAtStream() = default;

    const ReadAt& read_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::unique_ptr<std::uint8_t[]> window_{new (std::nothrow) std::uint8_t[kWindowBytes]};
    std::uint64_t windowStart_ = 0;
    std::size_t windowSize_ = 0;
    bool readFailed_ = false;
    // The creator holds the first reference.
    LONG references_ = 1;
};

// A pixel format WIC may hand a PNG frame in. Samples are native-endian (little) at 16 bits.
struct NativeFormat {
    const GUID* id;
    std::uint32_t bitsPerPixel;
    std::uint32_t channels;    // 0: samples packed as the PNG stores them (grey or index)
    std::uint32_t sampleBytes; // 1 or 2 when channels != 0
    bool indexed;              // packed palette indices (grey ones for a grey picture with tRNS)
    std::array<int, 4> place;  // channel of R, G, B, A; -1 for none
};

// Maps the GUID WIC reports to its layout. Formats with channels 0 are copied byte for byte. For
// the others, place gives each sample's channel index within a pixel: in 32bppBGRA, R is channel
// 2, so it is byte 2 of each 4-byte pixel.
const NativeFormat kNativeFormats[] = {
    {&GUID_WICPixelFormatBlackWhite, 1, 0, 0, false, {}},
    {&GUID_WICPixelFormat2bppGray, 2, 0, 0, false, {}},
    {&GUID_WICPixelFormat4bppGray, 4, 0, 0, false, {}},
    {&GUID_WICPixelFormat8bppGray, 8, 0, 0, false, {}},
    {&GUID_WICPixelFormat1bppIndexed, 1, 0, 0, true, {}},
    {&GUID_WICPixelFormat2bppIndexed, 2, 0, 0, true, {}},
    {&GUID_WICPixelFormat4bppIndexed, 4, 0, 0, true, {}},
    {&GUID_WICPixelFormat8bppIndexed, 8, 0, 0, true, {}},
    {&GUID_WICPixelFormat16bppGray, 16, 1, 2, false, {0, 0, 0, -1}},
    {&GUID_WICPixelFormat24bppBGR, 24, 3, 1, false, {2, 1, 0, -1}},
    {&GUID_WICPixelFormat24bppRGB, 24, 3, 1, false, {0, 1, 2, -1}},
    {&GUID_WICPixelFormat32bppBGR, 32, 4, 1, false, {2, 1, 0, -1}},
    {&GUID_WICPixelFormat32bppBGRA, 32, 4, 1, false, {2, 1, 0, 3}},
    {&GUID_WICPixelFormat32bppRGBA, 32, 4, 1, false, {0, 1, 2, 3}},
    {&GUID_WICPixelFormat48bppRGB, 48, 3, 2, false, {0, 1, 2, -1}},
    {&GUID_WICPixelFormat48bppBGR, 48, 3, 2, false, {2, 1, 0, -1}},
    {&GUID_WICPixelFormat64bppRGBA, 64, 4, 2, false, {0, 1, 2, 3}},
    {&GUID_WICPixelFormat64bppBGRA, 64, 4, 2, false, {2, 1, 0, 3}},
};

// Whether `format` holds every stored sample of a picture of `colourType` and `bitDepth` exactly.
bool holdsSamples(const NativeFormat& format, std::uint8_t colourType, std::uint8_t bitDepth) {
    // A packed format fits only when its bits per pixel equal the PNG's bit depth. For example,
    // 4-bit grey fits 4bppGray. A palette picture needs an indexed format, while grey takes either
    // kind of packed format.
    if (format.channels == 0) {
        const bool typeFits = colourType == kPngPalette ? format.indexed : colourType == kPngGrey;
        return typeFits && format.bitsPerPixel == bitDepth;
    }
    // Channel formats never hold palette pictures, and their sample size must match the depth. A
    // 16-bit RGB picture therefore needs 48bppRGB or a 64bpp format, and 24bppBGR fits only depth
    // 8.
    if (colourType == kPngPalette || format.sampleBytes * 8 != bitDepth) {
        return false;
    }
    const bool needsAlpha = colourType == kPngGreyAlpha || colourType == kPngRgba;
    // Extra channels are allowed: 8-bit RGB fits 32bppBGRA, and its alpha is dropped. A picture
    // with alpha needs a format that has one.
    return !needsAlpha || format.place[3] >= 0;
}

struct ImageData {
    // Start of the chunk's length field; its data begin 8 bytes later, after the length and type.
    std::uint64_t start = 0; // of the chunk
    std::uint32_t length = 0;
};

} // namespace

struct PngReader {
    // walk is built from the member read, not the parameter. This works because read is declared
    // before walk, and reordering the members would hand walk an unbuilt ReadAt.
    PngReader(const ReadAt& readAt, std::uint64_t size)
        : read(readAt), fileSize(size), walk(read, size) {}

    ReadAt read;
    std::uint64_t fileSize;
    PngChunkWalk walk;
    // Header of the first IDAT, where openPng stopped; walkToEnd resumes from it.
    PngChunkHeader firstImageData;
    std::vector<ImageData> imageData;
    PngInfo info;
    PngSampleRules rules;
    // Channels times depth, for example 64 for 16-bit RGBA.
    std::uint32_t bitsPerPixel = 0;
    // One row's bytes as the PNG stores them once unfiltered, without the filter byte.
    std::uint64_t storedRowBytes = 0;
    // Set by the first decodePngRows call, so a second call is refused.
    bool decoded = false;
};

void PngReaderDeleter::operator()(PngReader* reader) const noexcept {
    delete reader;
}

namespace {

// The header's fields as PNG allows them; Corrupt otherwise.
PngStatus checkHeader(const std::vector<std::uint8_t>& ihdr, PngInfo& info, PngProblem& problem) {
    info.width = readPngU32(ihdr.data());
    info.height = readPngU32(ihdr.data() + 4);
    info.bitDepth = ihdr[8];
    info.colourType = ihdr[9];
    // Byte 8 is the depth and byte 9 the colour type; the caller has already made sure there are
    // exactly 13 bytes.
    if (info.width == 0 || info.height == 0) {
        return pngFailure(problem, PngStatus::Corrupt, "picture with a side of 0 in chunk IHDR");
    }
    if (info.width > kMaxPngValue || info.height > kMaxPngValue) {
        return pngFailure(problem, PngStatus::Corrupt, "side above 2^31 - 1 in chunk IHDR");
    }
    bool depthFits = false;
    switch (info.colourType) {
    case kPngGrey:
        depthFits = info.bitDepth == 1 || info.bitDepth == 2 || info.bitDepth == 4 ||
                    info.bitDepth == 8 || info.bitDepth == 16;
        break;
    case kPngPalette:
        depthFits =
            info.bitDepth == 1 || info.bitDepth == 2 || info.bitDepth == 4 || info.bitDepth == 8;
        break;
    case kPngRgb:
    case kPngGreyAlpha:
    case kPngRgba:
        depthFits = info.bitDepth == 8 || info.bitDepth == 16;
        break;
    default:
        return pngFailure(problem, PngStatus::Corrupt, "unknown colour type in chunk IHDR");
    }
    if (!depthFits) {
        return pngFailure(problem, PngStatus::Corrupt, "bit depth not allowed for the colour type");
    }
    // Compression and filter method must be 0, and interlace must be 0 (none) or 1 (Adam7).
    if (ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] > 1) {
        return pngFailure(problem, PngStatus::Corrupt,
                          "unknown compression, filter or interlace method in chunk IHDR");
    }
    info.interlaced = ihdr[12] == 1;
    return PngStatus::Ok;
}

// Takes PLTE or tRNS into the sample rules; the chunks' data are read and checked here.
PngStatus takeChunk(PngReader& reader, const PngChunkHeader& chunk, bool& seenPlte, bool& seenTrns,
                    PngProblem& problem) {
    const PngInfo& info = reader.info;
    PngSampleRules& rules = reader.rules;
    std::vector<std::uint8_t> data;
    if (chunk.is("PLTE")) {
        if (const PngStatus status = reader.walk.readData(chunk, kMaxPlteBytes, data, problem);
            status != PngStatus::Ok) {
            return status;
        }
        if (info.colourType != kPngPalette) {
            // A suggested palette, of no use here; libspng lets grey have one too.
            return PngStatus::Ok;
        }
        // A second PLTE for a palette picture, an empty one, or one that is not whole RGB triples
        // is refused.
        if (seenPlte || data.empty() || data.size() % 3 != 0) {
            return pngFailure(problem, PngStatus::Corrupt, "bad palette in chunk PLTE");
        }
        seenPlte = true;
        const auto entries = static_cast<std::uint32_t>(data.size() / 3);
        // For example, depth 2 allows 4 entries, so a PLTE of 15 bytes (5 entries) is refused.
        if (entries > (1u << info.bitDepth)) {
            return pngFailure(problem, PngStatus::Corrupt,
                              "palette larger than the bit depth allows");
        }
        rules.paletteSize = entries;
        for (std::uint32_t i = 0; i < entries; ++i) {
            // The PNG stores R, G, B; entries are kept as B, G, R and A, opaque until a tRNS
            // lowers the alpha.
            rules.palette[i] = {data[3 * i + 2], data[3 * i + 1], data[3 * i], 255};
        }
        return PngStatus::Ok;
    }
    // tRNS. One that does not fit the picture is passed over, as libspng passes over it: before
    // PLTE, of the wrong length, more alpha values than colours, a second one, or beside an alpha
    // channel.
    if (const PngStatus status = reader.walk.readData(chunk, kMaxTrnsBytes, data, problem);
        status != PngStatus::Ok) {
        return status;
    }
    if (seenTrns) {
        return PngStatus::Ok;
    }
    // Set before the fit is checked, so a first tRNS that is passed over still causes every later
    // one to be passed over.
    seenTrns = true;
    const auto u16 = [&](std::size_t at) {
        // PNG's 16-bit values are big-endian: the bytes 0x01 0x02 give 0x0102.
        return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
    };
    if (info.colourType == kPngGrey && data.size() == 2) {
        rules.transparentColour = true;
        rules.transparent = {u16(0), 0, 0};
    } else if (info.colourType == kPngRgb && data.size() == 6) {
        rules.transparentColour = true;
        rules.transparent = {u16(0), u16(2), u16(4)};
    } else if (info.colourType == kPngPalette && seenPlte && data.size() <= rules.paletteSize) {
        for (std::size_t i = 0; i < data.size(); ++i) {
            rules.palette[i][3] = data[i];
        }
    } else {
        return PngStatus::Ok;
    }
    // Reached only when a tRNS was taken, so the picture now has transparency.
    reader.info.hasAlpha = true;
    return PngStatus::Ok;
}

// Walks the chunks after the first IDAT up to IEND, checking the image data's CRCs and noting
// where its chunks are.
PngStatus walkToEnd(PngReader& reader, PngProblem& problem) {
    PngChunkWalk& walk = reader.walk;
    // openPng has already read this header, so the first pass of the loop handles it before next
    // is called.
    PngChunkHeader chunk = reader.firstImageData;
    bool imageDataEnded = false;
    for (;;) {
        if (chunk.is("IDAT")) {
            // Once any other chunk follows the image data, a further IDAT means the data are
            // split, which is refused.
            if (imageDataEnded) {
                return pngFailure(problem, PngStatus::Corrupt, "image data in chunks apart");
            }
            if (const PngStatus status = walk.checkData(chunk, problem); status != PngStatus::Ok) {
                return status;
            }
            // Places are noted so that explainRefusal can read the data again without walking the
            // chunks.
            reader.imageData.push_back({chunk.start, chunk.length});
        } else {
            imageDataEnded = true;
            if (chunk.is("IEND")) {
                std::vector<std::uint8_t> none;
                // The walk ends only here or on a failure; IEND's data are read with a limit of 0
                // bytes, and that result is returned.
                return walk.readData(chunk, 0, none, problem);
            }
            if (chunk.is("IHDR") || chunk.is("PLTE")) {
                return pngFailure(problem, PngStatus::Corrupt,
                                  "chunk " + chunk.name + " after the image data");
            }
            if (chunk.critical()) {
                return pngFailure(problem, PngStatus::Unsupported,
                                  "unknown critical chunk in chunk " + chunk.name);
            }
        }
        if (const PngStatus status = walk.next(chunk, problem); status != PngStatus::Ok) {
            return status;
        }
    }
}

// Rows of one Adam7 pass, or of the whole picture, as the filtered stream holds them.
struct PassRows {
    std::uint64_t rows = 0;
    std::uint64_t rowBytes = 0; // with the filter byte
};

// Gives each pass's row count and filtered row length, with the filter byte, in stream order.
// Adam7 pass p starts at column kX0 and row kY0 and steps by kDx and kDy.
std::vector<PassRows> filteredLayout(const PngReader& reader) {
    const PngInfo& info = reader.info;
    const auto rowBytesOf = [&](std::uint64_t columns) {
        // A row of 10 one-bit pixels takes 1 + (10 + 7) / 8 = 3 bytes.
        return 1 + (columns * reader.bitsPerPixel + 7) / 8;
    };
    if (!info.interlaced) {
        return {{info.height, rowBytesOf(info.width)}};
    }
    constexpr std::array<std::uint32_t, 7> kX0 = {0, 4, 0, 2, 0, 1, 0};
    constexpr std::array<std::uint32_t, 7> kY0 = {0, 0, 4, 0, 2, 0, 1};
    constexpr std::array<std::uint32_t, 7> kDx = {8, 8, 4, 4, 2, 2, 1};
    constexpr std::array<std::uint32_t, 7> kDy = {8, 8, 8, 4, 4, 2, 2};
    std::vector<PassRows> passes;
    for (std::size_t p = 0; p < kX0.size(); ++p) {
        // A pass with no pixels has no rows in the stream. For a 5 x 3 picture, pass 3 starts at
        // row 4 and is skipped, while passes 1 and 2 each hold one row of one pixel.
        if (info.width <= kX0[p] || info.height <= kY0[p]) {
            continue;
        }
        const std::uint64_t columns = (info.width - kX0[p] + kDx[p] - 1) / kDx[p];
        const std::uint64_t rows = (info.height - kY0[p] + kDy[p] - 1) / kDy[p];
        passes.push_back({rows, rowBytesOf(columns)});
    }
    return passes;
}

// Why WIC refused the image data, found by inflating it once more, as WIC tells only that it
// failed: the words of the libspng reader for broken zlib data, an unknown filter, too few rows.
PngStatus explainRefusal(const PngReader& reader, PngProblem& problem) {
    // Follows the inflated bytes through the layout by pass, row and byte within the row, so that
    // both a bad filter byte and a stream that ends too soon can be found.
    const std::vector<PassRows> layout = filteredLayout(reader);
    std::size_t pass = 0;
    std::uint64_t row = 0;
    std::uint64_t inRow = 0;
    const auto complete = [&] { return pass == layout.size(); };

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        // inflateInit failing is reported as running out of memory.
        return pngFailure(problem, PngStatus::OutOfMemory, "out of memory");
    }
    std::vector<std::uint8_t> in(std::size_t{64} << 10);
    std::vector<std::uint8_t> out(std::size_t{64} << 10);
    int result = Z_OK;
    bool badFilter = false;
    for (const ImageData& chunk : reader.imageData) {
        // Skips the chunk's length and type fields to reach its data.
        std::uint64_t at = chunk.start + 8;
        std::uint64_t left = chunk.length;
        while (left > 0 && result == Z_OK && !badFilter) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
            if (!reader.read(at, {in.data(), take})) {
                inflateEnd(&stream);
                return pngFailure(problem, PngStatus::ReadFailed, "read error");
            }
            at += take;
            left -= take;
            stream.next_in = in.data();
            stream.avail_in = static_cast<uInt>(take);
            // Keeps inflating while input is left, or while the last call filled the whole output
            // buffer, since more output may still be waiting.
            while (result == Z_OK && !badFilter && (stream.avail_in > 0 || stream.avail_out == 0)) {
                stream.next_out = out.data();
                stream.avail_out = static_cast<uInt>(out.size());
                result = inflate(&stream, Z_NO_FLUSH);
                const std::size_t produced = out.size() - stream.avail_out;
                for (std::size_t i = 0; i < produced && !complete();) {
                    // The first byte of each row is its filter type, which must be 0 to 4. Bytes
                    // after the last row are not checked.
                    if (inRow == 0 && out[i] > 4) {
                        badFilter = true;
                        break;
                    }
                    const auto step = static_cast<std::size_t>(
                        std::min<std::uint64_t>(layout[pass].rowBytes - inRow, produced - i));
                    i += step;
                    inRow += step;
                    if (inRow == layout[pass].rowBytes) {
                        inRow = 0;
                        if (++row == layout[pass].rows) {
                            row = 0;
                            ++pass;
                        }
                    }
                }
                // Z_BUF_ERROR means inflate could make no progress with this input; it is cleared
                // so the next piece of data can be fed in.
                if (result == Z_BUF_ERROR) {
                    result = Z_OK; // wants the next piece
                    break;
                }
            }
        }
    }
    inflateEnd(&stream);
    // The checks run in this order: a bad filter, then broken zlib data, then too few rows. If
    // none applies, the refusal is still reported as corrupt data.
    if (badFilter) {
        return pngFailure(problem, PngStatus::Corrupt, "unknown row filter");
    }
    if (result != Z_OK && result != Z_STREAM_END) {
        return pngFailure(problem, PngStatus::Corrupt, "broken zlib data in chunk IDAT");
    }
    if (!complete()) {
        return pngFailure(problem, PngStatus::Corrupt, "image data ends before the last row");
    }
    return pngFailure(problem, PngStatus::Corrupt,
                      "image data the Windows Imaging Component refused");
}

// The stored row `y` of `frame`, as the PNG holds it once unfiltered, into `stored`.
bool storedRow(IWICBitmapFrameDecode& frame, const NativeFormat& format, const PngReader& reader,
               std::uint32_t y, std::vector<std::uint8_t>& native, std::uint8_t* stored) {
    // Asks for one row of the full width. The buffer holds exactly one native row, so the same
    // size serves as both stride and buffer size.
    const WICRect rect = {0, static_cast<INT>(y), static_cast<INT>(reader.info.width), 1};
    if (FAILED(frame.CopyPixels(&rect, static_cast<UINT>(native.size()),
                                static_cast<UINT>(native.size()), native.data()))) {
        return false;
    }
    if (format.channels == 0) {
        // holdsSamples made the packed format's bits per pixel equal the PNG's depth, so WIC's row
        // has the stored row's length.
        std::memcpy(stored, native.data(), static_cast<std::size_t>(reader.storedRowBytes));
        return true;
    }
    // The PNG's channels in its order, taken from WIC's places.
    std::array<int, 4> order{};
    std::size_t count = 0;
    switch (reader.info.colourType) {
    case kPngGrey:
        order = {format.place[0]};
        count = 1;
        break;
    case kPngGreyAlpha:
        // For 8-bit grey and alpha in 32bppBGRA, the order is {2, 3}: grey is taken from R at byte
        // 2 and alpha from byte 3.
        order = {format.place[0], format.place[3]};
        count = 2;
        break;
    case kPngRgb:
        order = {format.place[0], format.place[1], format.place[2]};
        count = 3;
        break;
    default:
        order = format.place;
        count = 4;
        break;
    }
    // For example, 64bppRGBA gives 4 channels of 2 bytes, so 8 bytes a pixel.
    const std::size_t pixelBytes = std::size_t{format.channels} * format.sampleBytes;
    for (std::uint32_t x = 0; x < reader.info.width; ++x) {
        const std::uint8_t* pixel = native.data() + x * pixelBytes;
        for (std::size_t c = 0; c < count; ++c) {
            const std::uint8_t* sample =
                pixel + static_cast<std::size_t>(order[c]) * format.sampleBytes;
            if (format.sampleBytes == 2) {
                *stored++ = sample[1]; // little-endian in WIC, big-endian in the PNG
                *stored++ = sample[0];
            } else {
                *stored++ = sample[0];
            }
        }
    }
    return true;
}

} // namespace

PngReaderPtr openPng(const ReadAt& read, std::uint64_t fileSize, PngInfo& info, PngProblem& problem,
                     const PngLimits& limits) {
    // The caller's info is copied out again as each step completes, so an open that fails later
    // still leaves the fields found so far.
    problem = {};
    PngReaderPtr reader{new (std::nothrow) PngReader(read, fileSize)};
    if (!reader) {
        pngFailure(problem, PngStatus::OutOfMemory, "out of memory");
        return nullptr;
    }
    if (checkPngSignature(read, fileSize, problem) != PngStatus::Ok) {
        return nullptr;
    }

    PngChunkWalk& walk = reader->walk;
    PngChunkHeader chunk;
    std::vector<std::uint8_t> ihdr;
    if (walk.next(chunk, problem) != PngStatus::Ok) {
        return nullptr;
    }
    // The first chunk must be IHDR with exactly 13 bytes.
    if (!chunk.is("IHDR") || chunk.length != kIhdrBytes) {
        pngFailure(problem, PngStatus::Corrupt, "no IHDR chunk of 13 bytes first");
        return nullptr;
    }
    PngInfo& own = reader->info;
    if (walk.readData(chunk, kIhdrBytes, ihdr, problem) != PngStatus::Ok ||
        checkHeader(ihdr, own, problem) != PngStatus::Ok) {
        return nullptr;
    }
    // For example, 8-bit RGB gives 3 × 8 = 24 bits a pixel.
    reader->bitsPerPixel = pngChannels(own.colourType) * own.bitDepth;
    reader->rules.width = own.width;
    reader->rules.bitDepth = own.bitDepth;
    reader->rules.colourType = own.colourType;
    // hasAlpha starts out from the colour type; takeChunk sets it later if a tRNS is taken.
    own.hasAlpha = own.colourType == kPngGreyAlpha || own.colourType == kPngRgba;
    info = own;
    if (checkPngPictureSize(own.width, own.height, reader->bitsPerPixel, fileSize, limits.maxSide,
                            problem) != PngStatus::Ok) {
        return nullptr;
    }
    // Sides below 2^31 and at most 64 bits a pixel: the product fits in 64 bits.
    const std::uint64_t rowBits = std::uint64_t{own.width} * reader->bitsPerPixel;
    // 10 one-bit pixels take (10 + 7) / 8 = 2 bytes.
    reader->storedRowBytes = static_cast<std::uint64_t>((rowBits + 7) / 8);
    // WIC decodes every picture whole, at most as RGBA of its sample depth: sides below 2^31
    // and 8 bytes a pixel keep the product below 2^65 / 2, so in 64 bits.
    own.pictureBytes = std::uint64_t{own.width} * own.height * (own.bitDepth == 16 ? 8 : 4);
    info = own;
    if (own.pictureBytes > limits.maxInterlacedBytes) {
        pngFailure(problem, PngStatus::TooLarge,
                   "picture of " + std::to_string(own.width) + " x " + std::to_string(own.height) +
                       " pixels needs " + std::to_string(own.pictureBytes) +
                       " bytes of memory, above the limit of " +
                       std::to_string(limits.maxInterlacedBytes));
        return nullptr;
    }

    bool seenPlte = false;
    bool seenTrns = false;
    // Reads the chunks before the first IDAT. Ancillary chunks other than tRNS are passed over;
    // unknown critical chunks, a second IHDR, and IEND are refused.
    for (;;) {
        if (walk.next(chunk, problem) != PngStatus::Ok) {
            return nullptr;
        }
        if (chunk.is("IDAT")) {
            break;
        }
        if (chunk.is("PLTE") || chunk.is("tRNS")) {
            if (takeChunk(*reader, chunk, seenPlte, seenTrns, problem) != PngStatus::Ok) {
                return nullptr;
            }
        } else if (chunk.is("IHDR") || chunk.is("IEND")) {
            pngFailure(problem, PngStatus::Corrupt,
                       "chunk " + chunk.name + " before the image data");
            return nullptr;
        } else if (chunk.critical()) {
            pngFailure(problem, PngStatus::Unsupported,
                       "unknown critical chunk in chunk " + chunk.name);
            return nullptr;
        }
    }
    // A palette picture cannot be decoded without its colours.
    if (own.colourType == kPngPalette && reader->rules.paletteSize == 0) {
        pngFailure(problem, PngStatus::Corrupt, "palette picture without a PLTE chunk");
        return nullptr;
    }
    reader->firstImageData = chunk;
    info = own;
    return reader;
}

PngStatus decodePngRows(PngReader& reader, PixelFormat format, const RowSink& sink,
                        PngProblem& problem, const PngDecodeOptions& /*options*/) {
    // decoded is set before any work, so a failed attempt cannot be run again on the same reader.
    problem = {};
    if (reader.decoded) {
        return pngFailure(problem, PngStatus::Stopped, "rows already decoded");
    }
    reader.decoded = true;
    // The whole chunk stream, including the CRCs of the image data, is checked before WIC is
    // involved.
    if (const PngStatus status = walkToEnd(reader, problem); status != PngStatus::Ok) {
        return status;
    }

    // Declared before every COM holder, so it is destroyed after them and COM is left only once
    // every object has been released.
    const ComThread com;
    if (!com.usable()) {
        return pngFailure(problem, PngStatus::Unsupported,
                          "the Windows Imaging Component is missing");
    }
    ComRef<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.put())))) {
        return pngFailure(problem, PngStatus::Unsupported,
                          "the Windows Imaging Component is missing");
    }
    ComRef<IWICBitmapDecoder> decoder;
    if (FAILED(factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.put()))) {
        return pngFailure(problem, PngStatus::Unsupported,
                          "the Windows Imaging Component has no PNG decoder");
    }
    // The stream starts with one reference, owned by this holder; WIC's decoder takes its own
    // reference.
    ComRef<ReadAtStream> stream{new (std::nothrow) ReadAtStream(reader.read, reader.fileSize)};
    if (!stream.get() || !stream->allocated()) {
        return pngFailure(problem, PngStatus::OutOfMemory, "out of memory");
    }
    ComRef<IWICBitmapFrameDecode> frame;
    UINT width = 0;
    UINT height = 0;
    WICPixelFormatGUID native{};
    // Any failure here is first checked against the stream's read flag, so that a failing ReadAt
    // is reported as a read error and not as bad data.
    if (FAILED(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand)) ||
        FAILED(decoder->GetFrame(0, frame.put())) || FAILED(frame->GetSize(&width, &height)) ||
        FAILED(frame->GetPixelFormat(&native))) {
        if (stream->readFailed()) {
            return pngFailure(problem, PngStatus::ReadFailed, "read error");
        }
        return explainRefusal(reader, problem);
    }
    const PngInfo& info = reader.info;
    if (width != info.width || height != info.height) {
        return pngFailure(problem, PngStatus::Corrupt,
                          "the Windows Imaging Component read other sides");
    }
    const auto known =
        std::find_if(std::begin(kNativeFormats), std::end(kNativeFormats),
                     [&](const NativeFormat& f) { return IsEqualGUID(*f.id, native); });
    if (known == std::end(kNativeFormats) ||
        !holdsSamples(*known, info.colourType, info.bitDepth)) {
        return pngFailure(problem, PngStatus::Unsupported,
                          "the Windows Imaging Component hands this kind of PNG in a pixel format "
                          "without its samples");
    }

    // Rows of at most 2^31 - 1 pixels of 64 bits: the product fits in 64 bits.
    const std::uint64_t nativeRowBytes = (std::uint64_t{info.width} * known->bitsPerPixel + 7) / 8;
    std::vector<std::uint8_t> nativeRow;
    std::vector<std::uint8_t> stored;
    std::vector<std::uint8_t> out;
    // resize can throw bad_alloc, which is reported as running out of memory.
    try {
        nativeRow.resize(static_cast<std::size_t>(nativeRowBytes));
        stored.resize(static_cast<std::size_t>(reader.storedRowBytes));
        out.resize(std::size_t{info.width} * bytesPerPixel(format));
    } catch (const std::bad_alloc&) {
        return pngFailure(problem, PngStatus::OutOfMemory, "out of memory");
    }
    // WIC hands the picture whole, with Adam7 passes already merged, so rows reach the sink top to
    // bottom even for interlaced files.
    for (std::uint32_t y = 0; y < info.height; ++y) {
        if (!storedRow(*frame.get(), *known, reader, y, nativeRow, stored.data())) {
            if (stream->readFailed()) {
                return pngFailure(problem, PngStatus::ReadFailed, "read error");
            }
            return explainRefusal(reader, problem);
        }
        std::uint32_t badIndex = 0;
        // Fails only on a palette index beyond PLTE's entries, and badIndex then holds that index.
        if (!convertPngRow(reader.rules, stored.data(), out.data(), format, badIndex)) {
            return pngFailure(problem, PngStatus::Corrupt,
                              "palette index " + std::to_string(badIndex) + " beyond the " +
                                  std::to_string(reader.rules.paletteSize) + " colours of PLTE");
        }
        // A sink that returns false stops decoding; the rows sent before it stay delivered.
        if (!sink(out)) {
            return pngFailure(problem, PngStatus::Stopped, "stopped");
        }
    }
    return PngStatus::Ok;
}

} // namespace doz2era
