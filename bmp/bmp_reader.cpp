#include "bmp/bmp_reader.h"

#include "bmp/bmp_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace doz2era {
namespace {

// biCompression values. 3 and 4 mean Huffman 1D and RLE24 in the 64-byte OS/2 2.x header.
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiJpeg = 4;
constexpr std::uint32_t kBiPng = 5;
constexpr std::uint32_t kBiAlphaBitfields = 6;

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kCoreHeaderSize = 12;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::size_t kLargestInfoHeader = 124;
// Everything readBmpHeader looks at before the palette: the file header, the largest info header,
// or a 40-byte one followed by four masks.
constexpr std::size_t kHeadBytes = kFileHeaderSize + kLargestInfoHeader;
static_assert(kHeadBytes >= kFileHeaderSize + kInfoHeaderSize + 16);

constexpr std::uint16_t kSignatureBM = 0x4D42; // "BM" read little-endian

std::uint16_t u16At(const std::uint8_t* bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::uint32_t u32At(const std::uint8_t* bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::string hex(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) {
        text += kDigits[(value >> shift) & 15];
    }
    return text;
}

std::optional<BmpPicture> refuse(BmpProblem& problem, BmpStatus status, std::string text) {
    problem = {status, std::move(text)};
    return std::nullopt;
}

BmpStatus fail(BmpProblem& problem, BmpStatus status, std::string text) {
    problem = {status, std::move(text)};
    return status;
}

bool knownInfoHeaderSize(std::uint32_t size) {
    switch (size) {
    case 12:  // OS/2 1.x BITMAPCOREHEADER
    case 16:  // OS/2 2.x header, shortest form
    case 40:  // BITMAPINFOHEADER
    case 52:  // BITMAPV2INFOHEADER (RGB masks)
    case 56:  // BITMAPV3INFOHEADER (RGBA masks)
    case 64:  // OS/2 2.x BITMAPINFOHEADER2
    case 108: // BITMAPV4HEADER
    case 124: // BITMAPV5HEADER
        return true;
    default:
        return false;
    }
}

// Checks a mask: 0 or one run of set bits.
bool contiguous(std::uint32_t mask) {
    if (mask == 0) {
        return true;
    }
    const std::uint64_t run = mask >> std::countr_zero(mask);
    return (run & (run + 1)) == 0;
}

} // namespace

std::optional<BmpPicture> readBmpHeader(const ReadAt& read, std::uint64_t fileSize,
                                        BmpProblem& problem) {
    problem = {};
    std::array<std::uint8_t, kHeadBytes> head{};
    const auto headSize = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kHeadBytes));
    if (fileSize < 2) {
        return refuse(problem, BmpStatus::NotBmp, "no BM signature");
    }
    if (!read(0, {head.data(), headSize})) {
        return refuse(problem, BmpStatus::ReadFailed, "the headers could not be read");
    }
    if (u16At(head.data(), 0) != kSignatureBM) {
        return refuse(problem, BmpStatus::NotBmp, "no BM signature");
    }
    if (headSize < kFileHeaderSize + 4) {
        return refuse(problem, BmpStatus::Corrupt, "file too short for the BMP headers");
    }

    BmpPicture picture;
    picture.fileSize = fileSize;
    picture.pixelOffset = u32At(head.data(), 10);
    const std::uint32_t infoSize = u32At(head.data(), kFileHeaderSize);
    if (!knownInfoHeaderSize(infoSize)) {
        return refuse(problem, BmpStatus::Unsupported,
                      "info header of " + std::to_string(infoSize) + " bytes is not supported");
    }
    if (kFileHeaderSize + infoSize > headSize) {
        return refuse(problem, BmpStatus::Corrupt, "info header cut short by the end of the file");
    }
    picture.infoHeaderSize = infoSize;
    const bool core = infoSize == kCoreHeaderSize;
    const bool os2 = infoSize == 16 || infoSize == 64;

    // The sides: 16-bit unsigned in the core header, 32-bit signed in the others, where a
    // negative height means top-down rows.
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint32_t depth = 0;
    std::uint32_t compression = kBiRgb;
    std::uint32_t colorsUsed = 0;
    if (core) {
        width = u16At(head.data(), 18);
        height = u16At(head.data(), 20);
        depth = u16At(head.data(), 24);
    } else {
        width = static_cast<std::int32_t>(u32At(head.data(), 18));
        height = static_cast<std::int32_t>(u32At(head.data(), 22));
        depth = u16At(head.data(), 28);
        if (infoSize >= 20) {
            compression = u32At(head.data(), 30);
        }
        if (infoSize >= 36) {
            colorsUsed = u32At(head.data(), 46);
        }
    }
    // biPlanes is not looked at: doz2era never did, and every file it converts must decode here
    // to the same rows.

    // The compression and the depth.
    if (os2 && compression == 3) {
        return refuse(problem, BmpStatus::Unsupported, "OS/2 Huffman compression is not supported");
    }
    if (os2 && compression == 4) {
        return refuse(problem, BmpStatus::Unsupported, "OS/2 RLE24 compression is not supported");
    }
    if (compression == kBiJpeg) {
        return refuse(problem, BmpStatus::Unsupported, "embedded JPEG is not supported");
    }
    if (compression == kBiPng) {
        return refuse(problem, BmpStatus::Unsupported, "embedded PNG is not supported");
    }
    const std::string depthText = std::to_string(depth) + "-bit pixels";
    picture.bitDepth = depth;
    switch (compression) {
    case kBiRgb:
        switch (depth) {
        case 1:
        case 2:
        case 4:
        case 8:
            picture.pixels = BmpPixels::Palette;
            break;
        case 16:
            picture.pixels = BmpPixels::Masks;
            picture.masks = {0x7C00, 0x03E0, 0x001F, 0};
            break;
        case 24:
        case 32:
            picture.pixels = BmpPixels::AsStored;
            break;
        default:
            return refuse(problem, BmpStatus::Unsupported, depthText + " are not supported");
        }
        break;
    case kBiRle8:
    case kBiRle4: {
        const bool rle8 = compression == kBiRle8;
        if (depth != (rle8 ? 8u : 4u)) {
            return refuse(problem, BmpStatus::Unsupported,
                          std::string(rle8 ? "RLE8" : "RLE4") + " compression of " + depthText +
                              " is not supported");
        }
        picture.pixels = rle8 ? BmpPixels::Rle8 : BmpPixels::Rle4;
        break;
    }
    case kBiBitfields:
    case kBiAlphaBitfields: {
        if (depth != 16 && depth != 32) {
            return refuse(problem, BmpStatus::Unsupported,
                          "bit fields of " + depthText + " are not supported");
        }
        // After a 40-byte header the masks follow it: red, green, blue, and alpha for
        // BI_ALPHABITFIELDS; the larger headers hold them (alpha from 56 bytes on).
        const bool alpha = compression == kBiAlphaBitfields;
        std::size_t count = 0;
        if (infoSize == kInfoHeaderSize) {
            count = alpha ? 4 : 3;
            if (kFileHeaderSize + kInfoHeaderSize + 4 * count > headSize) {
                return refuse(problem, BmpStatus::Corrupt,
                              "bit field masks cut short by the end of the file");
            }
        } else {
            count = infoSize >= 56 ? 4 : 3;
        }
        for (std::size_t i = 0; i < count; ++i) {
            picture.masks[i] = u32At(head.data(), kFileHeaderSize + kInfoHeaderSize + 4 * i);
        }
        picture.pixels = BmpPixels::Masks;
        break;
    }
    default:
        return refuse(problem, BmpStatus::Unsupported,
                      "compression " + std::to_string(compression) + " is not supported");
    }

    // The masks.
    if (picture.pixels == BmpPixels::Masks) {
        for (const std::uint32_t mask : picture.masks) {
            if (!contiguous(mask)) {
                return refuse(problem, BmpStatus::Corrupt,
                              "bit field mask " + hex(mask) + " is not one run of bits");
            }
            if (depth == 16 && mask > 0xFFFF) {
                return refuse(problem, BmpStatus::Corrupt,
                              "bit field mask " + hex(mask) + " lies outside the 16-bit pixel");
            }
        }
        for (std::size_t i = 0; i < 4; ++i) {
            for (std::size_t j = i + 1; j < 4; ++j) {
                if ((picture.masks[i] & picture.masks[j]) != 0) {
                    return refuse(problem, BmpStatus::Corrupt, "bit field masks overlap");
                }
            }
        }
        const auto& m = picture.masks;
        if (depth == 32 && m[0] == 0x00FF0000 && m[1] == 0x0000FF00 && m[2] == 0x000000FF &&
            (m[3] == 0 || m[3] == 0xFF000000)) {
            picture.pixels = BmpPixels::AsStored;
        }
    }
    picture.hasAlpha = depth == 32 || (picture.pixels == BmpPixels::Masks && picture.masks[3] != 0);

    // The palette: at most 2^depth entries (fewer when biClrUsed says so, or when bfOffBits leaves
    // room for fewer), right after the info header.
    if (picture.pixels == BmpPixels::Palette || picture.pixels == BmpPixels::Rle8 ||
        picture.pixels == BmpPixels::Rle4) {
        const std::uint64_t entrySize = core ? 3 : 4;
        const std::uint64_t start = kFileHeaderSize + infoSize;
        std::uint64_t entries = std::uint64_t{1} << depth;
        if (colorsUsed != 0 && colorsUsed < entries) {
            entries = colorsUsed;
        }
        if (picture.pixelOffset >= start) {
            entries = std::min(entries, (picture.pixelOffset - start) / entrySize);
        }
        if (start + entries * entrySize > fileSize) {
            return refuse(problem, BmpStatus::Corrupt, "palette cut short by the end of the file");
        }
        std::array<std::uint8_t, 256 * 4> bytes{};
        if (entries > 0 &&
            !read(start, {bytes.data(), static_cast<std::size_t>(entries * entrySize)})) {
            return refuse(problem, BmpStatus::ReadFailed, "the palette could not be read");
        }
        picture.paletteEntries = static_cast<std::uint32_t>(entries);
        for (std::size_t i = 0; i < 256; ++i) {
            // Indexes past the palette take entry 0 (black when there is none).
            const std::size_t from = i < entries ? i : 0;
            auto& entry = picture.palette[i];
            if (entries == 0) {
                entry = {0, 0, 0, 255};
            } else {
                const std::uint8_t* e = bytes.data() + from * entrySize;
                entry = {e[0], e[1], e[2], 255};
            }
        }
    }

    // The sides.
    if (width < 0) {
        return refuse(problem, BmpStatus::Corrupt, "negative width");
    }
    picture.topDown = height < 0;
    // |height| of a 32-bit signed value is at most 2^31.
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
    const bool rle = picture.pixels == BmpPixels::Rle8 || picture.pixels == BmpPixels::Rle4;
    if (rle && picture.topDown) {
        return refuse(problem, BmpStatus::Corrupt, "RLE compression with top-down rows");
    }

    // The rows of an uncompressed picture must lie in the file. The stride is below 2^37 (a width
    // below 2^31 times at most 32 bits), and height != 0 makes stride > available / height exact.
    if (!rle) {
        picture.rowStride = bmpRowStride(depth, picture.width);
        const std::uint64_t available =
            picture.pixelOffset < fileSize ? fileSize - picture.pixelOffset : 0;
        if (picture.height != 0 && picture.rowStride > available / picture.height) {
            return refuse(problem, BmpStatus::Corrupt, "pixel area shorter than the rows need");
        }
    }
    return picture;
}

namespace {

// One channel of a bit-field pixel: (pixel >> shift) & max, scaled to 8 bits through `table`
// (built when max < 2^16) or by arithmetic. A channel without a mask has max 0 and gives
// `constant` (0 for a colour, 255 for alpha).
struct Channel {
    std::uint32_t shift = 0;
    std::uint32_t max = 0;
    std::uint8_t constant = 0;
    std::vector<std::uint8_t> table;

    Channel(std::uint32_t mask, std::uint8_t absent) {
        if (mask == 0) {
            constant = absent;
            table.assign(1, absent);
            return;
        }
        shift = static_cast<std::uint32_t>(std::countr_zero(mask));
        max = mask >> shift;
        if (max <= 0xFFFF) {
            table.resize(std::size_t{max} + 1);
            for (std::uint32_t v = 0; v <= max; ++v) {
                table[v] = scale(v);
            }
        }
    }

    std::uint8_t scale(std::uint32_t v) const {
        if (max == 0) {
            return constant;
        }
        return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + max / 2) / max);
    }

    std::uint8_t valueOf(std::uint32_t pixel) const {
        const std::uint32_t v = (pixel >> shift) & max;
        return table.empty() ? scale(v) : table[v];
    }
};

// Turns one stored row (its pixel bytes) into one output row in the chosen format. The output
// buffer is reused for every row; it has slack after the row so that the 3-byte pixels of Bgr can
// be written as 4-byte copies, each overwriting the slack byte of the one before.
class RowConverter {
  public:
    RowConverter(const BmpPicture& picture, PixelFormat format)
        : picture_(picture), bgra_(format == PixelFormat::Bgra),
          outBytes_(std::size_t{picture.width} * bytesPerPixel(format)),
          out_(std::make_unique_for_overwrite<std::uint8_t[]>(outBytes_ + 4)) {
        if (picture.pixels == BmpPixels::Masks) {
            channels_.reserve(4);
            channels_.emplace_back(picture.masks[2], 0);   // blue
            channels_.emplace_back(picture.masks[1], 0);   // green
            channels_.emplace_back(picture.masks[0], 0);   // red
            channels_.emplace_back(picture.masks[3], 255); // alpha
            tables_ = std::all_of(channels_.begin(), channels_.end(),
                                  [](const Channel& c) { return !c.table.empty(); });
        }
    }

    // `in` holds the stored row's pixel bytes (for RLE: one index a byte).
    std::span<const std::uint8_t> convert(const std::uint8_t* in, std::uint32_t depth) {
        if (bgra_) {
            convertTo<4>(in, depth);
        } else {
            convertTo<3>(in, depth);
        }
        return {out_.get(), outBytes_};
    }

  private:
    template <std::size_t Bpp> void convertTo(const std::uint8_t* in, std::uint32_t depth) {
        const std::uint32_t width = picture_.width;
        std::uint8_t* out = out_.get();
        switch (picture_.pixels) {
        case BmpPixels::AsStored:
            if (depth == 24 && Bpp == 3) {
                std::memcpy(out, in, outBytes_); // (decodeUncompressed hands these over itself)
            } else if (depth == 24) {
                for (std::uint32_t x = 0; x < width; ++x) {
                    out[4 * x] = in[3 * x];
                    out[4 * x + 1] = in[3 * x + 1];
                    out[4 * x + 2] = in[3 * x + 2];
                    out[4 * x + 3] = 255;
                }
            } else if (Bpp == 3) {
                for (std::uint32_t x = 0; x < width; ++x) {
                    std::memcpy(out + 3 * x, in + 4 * x, 4);
                }
            } else {
                std::memcpy(out, in, outBytes_);
            }
            return;
        case BmpPixels::Palette:
        case BmpPixels::Rle8:
        case BmpPixels::Rle4:
            switch (depth) {
            case 1:
                return palette<Bpp, 1>(in, out);
            case 2:
                return palette<Bpp, 2>(in, out);
            case 4:
                return palette<Bpp, 4>(in, out);
            default:
                return palette<Bpp, 8>(in, out);
            }
        case BmpPixels::Masks:
            if (depth == 16) {
                return masks<Bpp, 2>(in, out);
            }
            return masks<Bpp, 4>(in, out);
        }
    }

    template <std::size_t Bpp, std::uint32_t Depth>
    void palette(const std::uint8_t* in, std::uint8_t* out) const {
        const auto& entries = picture_.palette;
        const std::uint32_t width = picture_.width;
        if constexpr (Depth == 8) {
            for (std::uint32_t x = 0; x < width; ++x) {
                std::memcpy(out + Bpp * x, entries[in[x]].data(), 4);
            }
        } else {
            constexpr std::uint32_t perByte = 8 / Depth;
            constexpr std::uint32_t low = (1u << Depth) - 1;
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint32_t shift = 8 - Depth - (x % perByte) * Depth;
                const std::uint32_t index = (in[x / perByte] >> shift) & low;
                std::memcpy(out + Bpp * x, entries[index].data(), 4);
            }
        }
    }

    template <std::size_t Bpp, std::size_t InBytes>
    void masks(const std::uint8_t* in, std::uint8_t* out) const {
        const std::uint32_t width = picture_.width;
        const Channel& b = channels_[0];
        const Channel& g = channels_[1];
        const Channel& r = channels_[2];
        const Channel& a = channels_[3];
        const auto pixelAt = [in](std::uint32_t x) {
            const std::uint8_t* p = in + InBytes * x;
            if constexpr (InBytes == 2) {
                return static_cast<std::uint32_t>(p[0] | p[1] << 8);
            } else {
                return u32At(p, 0);
            }
        };
        if (tables_) {
            const std::uint8_t* tb = b.table.data();
            const std::uint8_t* tg = g.table.data();
            const std::uint8_t* tr = r.table.data();
            const std::uint8_t* ta = a.table.data();
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint32_t p = pixelAt(x);
                std::uint8_t* o = out + Bpp * x;
                o[0] = tb[(p >> b.shift) & b.max];
                o[1] = tg[(p >> g.shift) & g.max];
                o[2] = tr[(p >> r.shift) & r.max];
                if constexpr (Bpp == 4) {
                    o[3] = ta[(p >> a.shift) & a.max];
                }
            }
        } else {
            // A mask of more than 16 bits: scaled by arithmetic.
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint32_t p = pixelAt(x);
                std::uint8_t* o = out + Bpp * x;
                o[0] = b.valueOf(p);
                o[1] = g.valueOf(p);
                o[2] = r.valueOf(p);
                if constexpr (Bpp == 4) {
                    o[3] = a.valueOf(p);
                }
            }
        }
    }

    const BmpPicture& picture_;
    bool bgra_;
    std::size_t outBytes_;
    std::unique_ptr<std::uint8_t[]> out_;
    std::vector<Channel> channels_;
    bool tables_ = false;
};

BmpStatus stopped(BmpProblem& problem) {
    return fail(problem, BmpStatus::Stopped, "the row sink stopped the decoding");
}

BmpStatus readFailed(BmpProblem& problem) {
    return fail(problem, BmpStatus::ReadFailed, "a read of the pixel rows failed");
}

// Uncompressed rows. Where whole stored rows fit the window, one read brings as many as fit:
// forwards for top-down files, from the end backwards for bottom-up ones (the last output row of
// a window lies first in the file). A row longer than the window is read in pieces into a buffer
// of one row.
BmpStatus decodeUncompressed(const BmpPicture& picture, const ReadAt& read, PixelFormat format,
                             const RowSink& sink, std::size_t window, BmpProblem& problem) {
    const std::uint32_t width = picture.width;
    const std::uint32_t height = picture.height;
    const std::uint32_t depth = picture.bitDepth;
    // Both below 2^19: the sides are at most 65535 here.
    const auto stride = static_cast<std::size_t>(picture.rowStride);
    const std::size_t pixelBytes = (std::size_t{width} * depth + 7) / 8;
    const std::size_t outBytes = std::size_t{width} * bytesPerPixel(format);
    const bool direct =
        picture.pixels == BmpPixels::AsStored && ((depth == 24 && format == PixelFormat::Bgr) ||
                                                  (depth == 32 && format == PixelFormat::Bgra));
    RowConverter converter(picture, format);
    const auto hand = [&](const std::uint8_t* row) {
        return sink(direct ? std::span<const std::uint8_t>{row, outBytes}
                           : converter.convert(row, depth));
    };

    if (stride <= window) {
        const std::size_t rowsPerWindow = std::min<std::size_t>(window / stride, height);
        const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(rowsPerWindow * stride);
        for (std::uint32_t r = 0; r < height;) {
            const auto rows =
                static_cast<std::uint32_t>(std::min<std::size_t>(rowsPerWindow, height - r));
            // Output rows r .. r + rows - 1; the stored row that comes first in the file.
            const std::uint32_t first = picture.topDown ? r : height - r - rows;
            if (!read(picture.pixelOffset + std::uint64_t{first} * stride,
                      {buffer.get(), std::size_t{rows} * stride})) {
                return readFailed(problem);
            }
            for (std::uint32_t i = 0; i < rows; ++i) {
                const std::uint32_t at = picture.topDown ? i : rows - 1 - i;
                if (!hand(buffer.get() + std::size_t{at} * stride)) {
                    return stopped(problem);
                }
            }
            r += rows;
        }
        return BmpStatus::Ok;
    }

    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(pixelBytes);
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint32_t stored = picture.topDown ? r : height - 1 - r;
        const std::uint64_t start = picture.pixelOffset + std::uint64_t{stored} * stride;
        for (std::size_t done = 0; done < pixelBytes;) {
            const std::size_t n = std::min(window, pixelBytes - done);
            if (!read(start + done, {buffer.get() + done, n})) {
                return readFailed(problem);
            }
            done += n;
        }
        if (!hand(buffer.get())) {
            return stopped(problem);
        }
    }
    return BmpStatus::Ok;
}

// The RLE codes, read through a window that moves over them: forwards for the first pass,
// backwards row by row for the second. Positions are offsets in the file; no byte at or past
// `end` (the file size) is read.
class CodeStream {
  public:
    CodeStream(const ReadAt& read, std::uint64_t begin, std::uint64_t end, std::size_t window)
        : read_(read), begin_(begin), end_(end),
          capacity_(static_cast<std::size_t>(
              std::max<std::uint64_t>(1, std::min<std::uint64_t>(window, end - begin)))),
          buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)) {}

    bool failed() const { return failed_; }

    // The byte at `pos`; false when it lies past the end of the file or the read failed.
    bool byteAt(std::uint64_t pos, std::uint8_t& value) {
        if (pos < start_ || pos - start_ >= length_) {
            if (pos >= end_ || !load(pos, static_cast<std::size_t>(
                                              std::min<std::uint64_t>(capacity_, end_ - pos)))) {
                return false;
            }
        }
        value = buffer_[static_cast<std::size_t>(pos - start_)];
        return true;
    }

    // About to decode the codes at [from, to): if they fit the window, load it so that it ends
    // at `to` and holds the rows before it too, which the second pass decodes next.
    void expect(std::uint64_t from, std::uint64_t to) {
        // Codes that reach past the file are left to byteAt, which stops at its end.
        if (from < begin_ || to > end_ || from > to) {
            return;
        }
        if ((from >= start_ && to <= start_ + length_) || to - from > capacity_) {
            return;
        }
        const std::uint64_t first = to - begin_ > capacity_ ? to - capacity_ : begin_;
        load(first, static_cast<std::size_t>(to - first));
    }

  private:
    bool load(std::uint64_t pos, std::size_t length) {
        if (!read_(pos, {buffer_.get(), length})) {
            failed_ = true;
            length_ = 0;
            return false;
        }
        start_ = pos;
        length_ = length;
        return true;
    }

    const ReadAt& read_;
    std::uint64_t begin_;
    std::uint64_t end_;
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t start_ = 0;
    std::size_t length_ = 0;
    bool failed_ = false;
};

enum class RowExit {
    EndOfLine,
    EndOfBitmap,
    Delta,     // to a later row
    EndOfData, // the file ended where a code would start
    CutShort,  // the file ended inside a code, or a read failed (CodeStream::failed)
};

struct RowEnd {
    RowExit exit = RowExit::CutShort;
    std::uint64_t next = 0; // the position after the code that left the row
    std::uint32_t x = 0;    // where the pen was then (at most the width)
    std::uint32_t dx = 0;   // a delta's move
    std::uint32_t dy = 0;
};

// Decodes the codes of one row from `pos` with the pen at `x`, up to the code that leaves the row:
// end of line, end of bitmap, or a delta to a later row. With `indexes`, the row's palette indexes
// are written there (pixels past the width are dropped); without, the codes are only followed.
// Both passes decode through this one routine, so they cannot disagree on where a row ends.
RowEnd decodeRleRow(CodeStream& codes, std::uint64_t pos, std::uint32_t x, std::uint32_t width,
                    bool rle4, std::uint8_t* indexes) {
    RowEnd end;
    for (;;) {
        std::uint8_t count = 0;
        std::uint8_t value = 0;
        if (!codes.byteAt(pos, count)) {
            if (!codes.failed()) {
                end.exit = RowExit::EndOfData;
                end.next = pos;
            }
            return end;
        }
        if (!codes.byteAt(pos + 1, value)) {
            return end;
        }
        pos += 2;
        if (count > 0) {
            // A run of `count` pixels: the value, or for RLE4 its two nibbles in turn.
            const std::uint32_t stop = std::min(x + count, width);
            if (indexes != nullptr) {
                if (rle4) {
                    const std::uint8_t pair[2] = {static_cast<std::uint8_t>(value >> 4),
                                                  static_cast<std::uint8_t>(value & 15)};
                    for (std::uint32_t i = x; i < stop; ++i) {
                        indexes[i] = pair[(i - x) & 1];
                    }
                } else {
                    std::memset(indexes + x, value, stop - x);
                }
            }
            x = stop;
            continue;
        }
        switch (value) {
        case 0:
            return {RowExit::EndOfLine, pos, x, 0, 0};
        case 1:
            return {RowExit::EndOfBitmap, pos, x, 0, 0};
        case 2: {
            std::uint8_t dx = 0;
            std::uint8_t dy = 0;
            if (!codes.byteAt(pos, dx) || !codes.byteAt(pos + 1, dy)) {
                return end;
            }
            pos += 2;
            if (dy == 0) {
                x = std::min<std::uint32_t>(x + dx, width);
                continue;
            }
            return {RowExit::Delta, pos, x, dx, dy};
        }
        default: {
            // `value` pixels as they are, one byte (RLE8) or one nibble (RLE4) each, filled up to
            // an even number of bytes.
            const std::uint32_t bytes = rle4 ? (value + 1u) / 2 : value;
            const std::uint32_t padded = bytes + (bytes & 1);
            std::uint8_t byte = 0;
            if (!codes.byteAt(pos + padded - 1, byte)) {
                return end;
            }
            const std::uint32_t stop = std::min<std::uint32_t>(x + value, width);
            if (indexes != nullptr) {
                for (std::uint32_t i = 0; x + i < stop; ++i) {
                    if (!codes.byteAt(pos + (rle4 ? i / 2 : i), byte)) {
                        return end;
                    }
                    indexes[x + i] =
                        rle4 ? static_cast<std::uint8_t>((i & 1) == 0 ? byte >> 4 : byte & 15)
                             : byte;
                }
            }
            pos += padded;
            x = stop;
        }
        }
    }
}

// Where each stored row's codes lie: [start, end), the pen at x when the row is entered. A row
// that the codes never enter (skipped by a delta, or after the end of the bitmap) has start
// kNotEntered and is all entry 0.
struct RleRow {
    std::uint64_t start;
    std::uint64_t end;
    std::uint32_t x;
};
constexpr std::uint64_t kNotEntered = std::numeric_limits<std::uint64_t>::max();

// RLE pictures, streaming in two passes with bounded memory: the first pass follows the codes from
// the first to the last (the bottom row of the picture to the top) and records where each row's
// codes lie, 24 bytes a row (at most 1.5 MiB for 65535 rows); the second decodes the rows top row
// first from those places, one row of palette indexes at a time, reading the codes through a
// window that ends at the row's last code and so also holds the rows below it. Every problem of
// the codes shows in the first pass, before any row is handed over.
BmpStatus decodeRle(const BmpPicture& picture, const ReadAt& read, PixelFormat format,
                    const RowSink& sink, std::size_t window, BmpProblem& problem) {
    const std::uint32_t width = picture.width;
    const std::uint32_t height = picture.height;
    const bool rle4 = picture.pixels == BmpPixels::Rle4;
    const std::uint64_t begin = std::min(picture.pixelOffset, picture.fileSize);
    CodeStream codes(read, begin, picture.fileSize, window);

    std::vector<RleRow> rows(height, RleRow{kNotEntered, kNotEntered, 0});
    std::uint64_t pos = picture.pixelOffset;
    std::uint32_t x = 0;
    for (std::uint32_t y = 0; y < height;) {
        rows[y].start = pos;
        rows[y].x = x;
        const RowEnd end = decodeRleRow(codes, pos, x, width, rle4, nullptr);
        if (codes.failed()) {
            return readFailed(problem);
        }
        // Codes that end with the top row miss only their end of bitmap: nothing is left out.
        if (end.exit == RowExit::CutShort || (end.exit == RowExit::EndOfData && y + 1 < height)) {
            return fail(problem, BmpStatus::Corrupt, "RLE codes cut short by the end of the file");
        }
        rows[y].end = end.next;
        pos = end.next;
        if (end.exit == RowExit::EndOfBitmap || end.exit == RowExit::EndOfData) {
            break;
        }
        if (end.exit == RowExit::EndOfLine) {
            ++y;
            x = 0;
        } else {
            // Rows y + 1 .. y + dy - 1 stay not entered.
            y = end.dy >= height - y ? height : y + end.dy;
            x = std::min(end.x + end.dx, width);
        }
    }

    RowConverter converter(picture, format);
    std::vector<std::uint8_t> indexes(width);
    for (std::uint32_t r = 0; r < height; ++r) {
        // RLE pictures are bottom-up: output row r is stored row height - 1 - r.
        const RleRow& row = rows[height - 1 - r];
        std::fill(indexes.begin(), indexes.end(), std::uint8_t{0});
        if (row.start != kNotEntered) {
            codes.expect(row.start, row.end);
            const RowEnd end = decodeRleRow(codes, row.start, row.x, width, rle4, indexes.data());
            if (end.exit == RowExit::CutShort) {
                // The first pass read these very bytes: the file changed, or a read failed.
                return readFailed(problem);
            }
        }
        if (!sink(converter.convert(indexes.data(), 8))) {
            return stopped(problem);
        }
    }
    return BmpStatus::Ok;
}

} // namespace

BmpStatus decodeBmpRows(const BmpPicture& picture, const ReadAt& read, PixelFormat format,
                        const RowSink& sink, std::size_t windowBytes, BmpProblem& problem) {
    problem = {};
    if (picture.width > kMaxBmpDecodeSide || picture.height > kMaxBmpDecodeSide) {
        return fail(problem, BmpStatus::Unsupported,
                    "pictures with a side above 65535 pixels are not supported");
    }
    // Rows of width 0 hold nothing to read.
    if (picture.width == 0) {
        for (std::uint32_t r = 0; r < picture.height; ++r) {
            if (!sink({})) {
                return stopped(problem);
            }
        }
        return BmpStatus::Ok;
    }
    const std::size_t window = std::max<std::size_t>(windowBytes, 1);
    if (picture.pixels == BmpPixels::Rle8 || picture.pixels == BmpPixels::Rle4) {
        return decodeRle(picture, read, format, sink, window, problem);
    }
    return decodeUncompressed(picture, read, format, sink, window, problem);
}

} // namespace doz2era
