// The Qt 5 image format plugin for KVD pictures, over libkvd's public C API.
//
// The picture is read through QIODevice::read alone (never a seek), so a pipe or a socket works as
// well as a file. The 24-bit layout becomes Format_RGB888 (R, G, B bytes), the 32-bit layout
// Format_ARGB32 (0xAARRGGBB words: B, G, R, A bytes on a little-endian machine, as the file
// stores them). With a ScaledSize smaller than the picture, rows are averaged into the smaller
// image as they are read.
#include "kvd.h"
#include "loaders/common/box_shrinker.h"

#include <QIODevice>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QSize>
#include <QVariant>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace doz2era {
namespace {

struct DecoderDeleter {
    void operator()(kvd_decoder* decoder) const { kvd_decoder_free(decoder); }
};
using DecoderHandle = std::unique_ptr<kvd_decoder, DecoderDeleter>;

// The first bytes of each layout.
constexpr char kMagic24[] = "\xB9\xAA\xB3\xB3";
constexpr char kSignature32[] = "ZOR00000";
// Enough bytes of a file to read either header (the 32-bit one is the longer).
constexpr qint64 kLongestHeader = 48;

// The first `size` bytes of `device`, left unread, or fewer at the end of the input. A sequential
// device may hand out fewer than asked in one read, so peek again while it gives more.
QByteArray peekUpTo(QIODevice* device, qint64 size) {
    QByteArray head = device->peek(size);
    for (qint64 previous = -1; head.size() < size && head.size() > previous;) {
        previous = head.size();
        head = device->peek(size);
    }
    return head;
}

bool startsLikeKvd(const QByteArray& head) {
    return head.startsWith(QByteArray(kMagic24)) || head.startsWith(QByteArray(kSignature32));
}

// Reads the header from the first bytes of `device`, left unread. Returns false when they do not
// hold a valid KVD header.
bool peekHeader(QIODevice* device, kvd_header& header) {
    kvd_decoder* raw = nullptr;
    if (device == nullptr || kvd_decoder_create(&raw) != KVD_OK) {
        return false;
    }
    const DecoderHandle decoder(raw);
    const QByteArray head = peekUpTo(device, kLongestHeader);
    return kvd_decoder_push(raw, head.constData(), static_cast<std::size_t>(head.size())) ==
               KVD_OK &&
           kvd_decoder_read_header(raw, &header) == KVD_OK;
}

int readFromDevice(void* user, void* buffer, std::size_t size, std::size_t* bytesRead) {
    auto* device = static_cast<QIODevice*>(user);
    auto* bytes = static_cast<char*>(buffer);
    *bytesRead = 0;
    // QIODevice::read may return less than asked before the end (a pipe): keep reading.
    while (*bytesRead < size) {
        const qint64 chunk =
            device->read(bytes + *bytesRead, static_cast<qint64>(size - *bytesRead));
        if (chunk < 0) {
            return 1;
        }
        if (chunk == 0 && !device->waitForReadyRead(30000)) {
            // At the end, or a device that will give nothing more.
            return device->atEnd() || device->isSequential() ? 0 : 1;
        }
        *bytesRead += static_cast<std::size_t>(chunk);
    }
    return 0;
}

// On a big-endian machine ARGB32 words are A, R, G, B in memory; the file holds B, G, R, A.
void bgraToArgb32(uchar* row, int width) {
    if constexpr (std::endian::native == std::endian::big) {
        for (int x = 0; x < width; ++x) {
            std::reverse(row + 4 * x, row + 4 * x + 4);
        }
    } else {
        (void)row;
        (void)width;
    }
}

class KvdHandler : public QImageIOHandler {
  public:
    bool canRead() const override {
        if (device() != nullptr && startsLikeKvd(peekUpTo(device(), 8))) {
            setFormat("kvd");
            return true;
        }
        return false;
    }

    bool read(QImage* image) override;

    QVariant option(ImageOption option) const override {
        kvd_header header{};
        if (option == Size && peekHeader(device(), header)) {
            return QSize(static_cast<int>(header.width), static_cast<int>(header.height));
        }
        if (option == ImageFormat && peekHeader(device(), header)) {
            return header.layout == 32 ? QImage::Format_ARGB32 : QImage::Format_RGB888;
        }
        if (option == ScaledSize) {
            return scaledSize_;
        }
        return {};
    }

    void setOption(ImageOption option, const QVariant& value) override {
        if (option == ScaledSize) {
            scaledSize_ = value.toSize();
        }
    }

    bool supportsOption(ImageOption option) const override {
        return option == Size || option == ImageFormat || option == ScaledSize;
    }

  private:
    QSize scaledSize_;
};

bool KvdHandler::read(QImage* image) {
    QIODevice* source = device();
    kvd_decoder* raw = nullptr;
    if (image == nullptr || source == nullptr || kvd_decoder_create(&raw) != KVD_OK) {
        return false;
    }
    const DecoderHandle decoder(raw);
    const std::uint64_t size = source->isSequential()
                                   ? KVD_SIZE_UNKNOWN
                                   : static_cast<std::uint64_t>(source->size() - source->pos());
    kvd_header header{};
    if (kvd_decoder_set_read_fn(raw, readFromDevice, source, size) != KVD_OK ||
        kvd_decoder_read_header(raw, &header) != KVD_OK || header.width == 0 ||
        header.height == 0) {
        // QImage holds no empty pictures, though a KVD may be 0 pixels wide or high.
        return false;
    }
    // The pixel bytes of each layout as stored are those of the image format.
    const kvd_pixel_order order = header.layout == 32 ? KVD_ORDER_BGR : KVD_ORDER_RGB;
    const QImage::Format format =
        header.layout == 32 ? QImage::Format_ARGB32 : QImage::Format_RGB888;
    std::size_t rowSize = 0;
    if (kvd_decoder_row_size(raw, order, &rowSize) != KVD_OK) {
        return false;
    }
    // Sides are at most 65535, so they fit in an int.
    const QSize full(static_cast<int>(header.width), static_cast<int>(header.height));
    QSize target = full;
    if (scaledSize_.isValid() && !scaledSize_.isEmpty()) {
        // Shrunk while reading; what is still smaller than asked is enlarged afterwards.
        target = full.boundedTo(scaledSize_);
    }
    QImage result(target, format);
    if (result.isNull()) {
        return false;
    }
    std::unique_ptr<BoxShrinker> shrinker;
    std::unique_ptr<std::uint8_t[]> sourceRow;
    if (target != full) {
        const std::uint32_t channels = header.layout == 32 ? 4 : 3;
        shrinker.reset(new (std::nothrow) BoxShrinker(
            header.width, header.height, static_cast<std::uint32_t>(target.width()),
            static_cast<std::uint32_t>(target.height()), channels));
        sourceRow.reset(new (std::nothrow) std::uint8_t[rowSize]);
        if (shrinker == nullptr || !shrinker->ready() || sourceRow == nullptr) {
            return false;
        }
    }
    for (std::uint32_t y = 0; y < header.height; ++y) {
        if (shrinker) {
            if (kvd_decoder_read_row(raw, order, sourceRow.get(), rowSize) != KVD_OK) {
                return false;
            }
            const auto targetRow = static_cast<int>(shrinker->nextTargetRow());
            if (shrinker->addRow(sourceRow.get(), result.scanLine(targetRow)) &&
                header.layout == 32) {
                bgraToArgb32(result.scanLine(targetRow), target.width());
            }
        } else {
            uchar* row = result.scanLine(static_cast<int>(y));
            if (kvd_decoder_read_row(raw, order, row, rowSize) != KVD_OK) {
                return false;
            }
            if (header.layout == 32) {
                bgraToArgb32(row, target.width());
            }
        }
    }
    if (kvd_decoder_finish(raw) != KVD_OK) {
        return false;
    }
    if (scaledSize_.isValid() && !scaledSize_.isEmpty() && target != scaledSize_) {
        result = result.scaled(scaledSize_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    *image = std::move(result);
    return true;
}

} // namespace

class KvdImagePlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "kvd.json")

  public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override {
        if (format == "kvd") {
            return CanRead;
        }
        if (!format.isEmpty() || device == nullptr || !device->isOpen() || !device->isReadable()) {
            return {};
        }
        return startsLikeKvd(peekUpTo(device, 8)) ? Capabilities(CanRead) : Capabilities();
    }

    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override {
        auto* handler = new KvdHandler;
        handler->setDevice(device);
        handler->setFormat(format.isEmpty() ? QByteArray("kvd") : format);
        return handler;
    }
};

} // namespace doz2era

#include "kvd_image_plugin.moc"
