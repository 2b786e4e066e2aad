// The plugin as Qt programs use it: QImageReader finding it in the build tree's plugin folder
// (QT_PLUGIN_PATH, set by main below) and telling KVD files by their content.
#include "loaders/tests/kvd_pictures.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace doz2era::testing {
namespace {

// A device that cannot seek and hands out at most 7 bytes per read, as a pipe may.
class TrickleDevice : public QIODevice {
  public:
    // Opened read-only at once, so a reader can use the device straight away.
    explicit TrickleDevice(const std::vector<std::uint8_t>& bytes)
        : bytes_(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())) {
        open(QIODevice::ReadOnly);
    }
    // Being sequential, the plugin gets no size and no seeking and must rely on peek and read
    // alone.
    bool isSequential() const override { return true; }
    // Bytes not yet handed out plus those QIODevice already buffered, for example by a peek.
    qint64 bytesAvailable() const override {
        return bytes_.size() - offset_ + QIODevice::bytesAvailable();
    }

  protected:
    // At most 7 bytes per call. Asked for 20 with 10 left it gives 7, then 3, then 0 at the end.
    qint64 readData(char* data, qint64 size) override {
        const qint64 count = std::min<qint64>({size, 7, bytes_.size() - offset_});
        std::copy_n(bytes_.constData() + offset_, count, data);
        offset_ += count;
        return count;
    }
    // Writes are refused; the device is only opened for reading.
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    QByteArray bytes_;
    qint64 offset_ = 0;
};

// Checks that `image` holds `picture` exactly, in the format of its layout.
void expectPicture(const QImage& image, const Picture& picture) {
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.width(), static_cast<int>(picture.width));
    ASSERT_EQ(image.height(), static_cast<int>(picture.height));
    // The format must follow the layout: ARGB32 for 32-bit, RGB888 for 24-bit.
    ASSERT_EQ(image.format(), picture.layout == 32 ? QImage::Format_ARGB32 : QImage::Format_RGB888);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            // pixel() gives the stored ARGB word, not premultiplied in either format.
            const QRgb pixel = image.pixel(static_cast<int>(x), static_cast<int>(y));
            const Rgba actual{
                static_cast<std::uint8_t>(qRed(pixel)), static_cast<std::uint8_t>(qGreen(pixel)),
                static_cast<std::uint8_t>(qBlue(pixel)), static_cast<std::uint8_t>(qAlpha(pixel))};
            ASSERT_EQ(actual, patternPixel(picture, x, y)) << "pixel " << x << ", " << y;
        }
    }
    // The second pixel's bytes sit at offsets 3 to 5, so this needs a width above 1.
    if (picture.layout == 24 && picture.width > 1) {
        // RGB888 rows are R, G, B bytes.
        const uchar* row = image.constScanLine(0);
        const Rgba first = patternPixel(picture, 1, 0);
        EXPECT_EQ((Rgba{row[3], row[4], row[5], 255}), first);
    }
}

// Reads through a fresh reader on `device`, with no format given.
QImage readFrom(QIODevice* device, QSize scaled = {}) {
    // With no format given, the reader must find the plugin by the device's content.
    QImageReader reader(device);
    // The default QSize is invalid, so no scaling is asked for.
    if (scaled.isValid()) {
        reader.setScaledSize(scaled);
    }
    return reader.read();
}

// Each test gets its own QTemporaryDir, removed with its files when the fixture is destroyed.
class QtPluginTest : public ::testing::Test {
  protected:
    QString path(const char* name) const { return folder_.filePath(QString::fromUtf8(name)); }
    static bool writeAt(const QString& file, const std::vector<std::uint8_t>& bytes) {
        return writeFile(file.toStdString(), bytes);
    }
    QTemporaryDir folder_;
};

TEST_F(QtPluginTest, ReadsEveryPictureFromAFileAndASequentialDevice) {
    // Creating the temporary folder can fail; the test stops if it did.
    ASSERT_TRUE(folder_.isValid());
    for (const Picture& picture : kPictures) {
        SCOPED_TRACE(picture.name);
        const std::vector<std::uint8_t> bytes = writeKvd(picture);
        // Named .bin: only the content says KVD.
        const QString file = path("x.bin");
        ASSERT_TRUE(writeAt(file, bytes));
        QImageReader reader(file);
        // Taken from the content, as the name ends in .bin.
        EXPECT_EQ(reader.format(), "kvd");
        // The size comes from the header alone, before the pixels are read.
        EXPECT_EQ(reader.size(),
                  QSize(static_cast<int>(picture.width), static_cast<int>(picture.height)));
        expectPicture(reader.read(), picture);

        // The same bytes again, 7 at a time and without seeking.
        TrickleDevice trickle(bytes);
        expectPicture(readFrom(&trickle), picture);
    }
}

TEST_F(QtPluginTest, RefusesDamagedFiles) {
    ASSERT_TRUE(folder_.isValid());
    for (const DamagedFile& damaged : kDamagedFiles) {
        SCOPED_TRACE(damaged.name);
        const std::vector<std::uint8_t> bytes = damagedFile(damaged);
        const QString file = path("damaged.kvd");
        ASSERT_TRUE(writeAt(file, bytes));
        // The format is forced, so damaged files reach the plugin even if their first bytes no
        // longer look like KVD.
        QImageReader reader(file, "kvd");
        EXPECT_TRUE(reader.read().isNull());

        TrickleDevice trickle(bytes);
        QImageReader sequential(&trickle, "kvd");
        EXPECT_TRUE(sequential.read().isNull());
    }
}

// A QBuffer is not sequential, so here the plugin knows the input size.
TEST_F(QtPluginTest, ScaledSizeShrinksWhileReading) {
    struct Case {
        const char* name;
        const char* picture;
        QSize asked;
    };
    const Case cases[] = {
        {"24, to a third", "24-300x257", {100, 86}},
        {"32, to 1x1", "32-300x257", {1, 1}},
        {"32, one side only", "32-245x1-two-runs", {100, 1}},
        {"24, uneven counts", "24-5x3", {2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture& picture = pictureNamed(c.picture);
        QByteArray bytes;
        for (const std::uint8_t byte : writeKvd(picture)) {
            bytes.append(static_cast<char>(byte));
        }
        QBuffer buffer(&bytes);
        ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
        // Every asked size is no larger than the picture on either side, so the plugin's target
        // equals it and no later scaling pass changes the averaged pixels. For example 245 by 1
        // asked as 100 by 1.
        const QImage image = readFrom(&buffer, c.asked);
        ASSERT_EQ(image.size(), c.asked);
        const auto tw = static_cast<std::uint32_t>(c.asked.width());
        const auto th = static_cast<std::uint32_t>(c.asked.height());
        for (std::uint32_t ty = 0; ty < th; ++ty) {
            for (std::uint32_t tx = 0; tx < tw; ++tx) {
                const QRgb pixel = image.pixel(static_cast<int>(tx), static_cast<int>(ty));
                const Rgba actual{static_cast<std::uint8_t>(qRed(pixel)),
                                  static_cast<std::uint8_t>(qGreen(pixel)),
                                  static_cast<std::uint8_t>(qBlue(pixel)),
                                  static_cast<std::uint8_t>(qAlpha(pixel))};
                ASSERT_EQ(actual, boxAverage(picture, tw, th, tx, ty)) << tx << ", " << ty;
            }
        }
    }
}

} // namespace
} // namespace doz2era::testing

// Set before the application object and any reader exist, so the plugin is found in the build
// tree.
int main(int argc, char** argv) {
    // The plugin from the build tree, as an installed one would be found.
    qputenv("QT_PLUGIN_PATH", KVD_QT_PLUGIN_PATH);
    // Created before InitGoogleTest, which then sees whatever arguments Qt left.
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
