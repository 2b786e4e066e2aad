// The loader as viewers use it: through GdkPixbuf, with the loaders cache and the MIME database
// made from the build tree (set up by main below), so the module is found as an installed one is.
#include "loaders/tests/kvd_pictures.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace doz2era::testing {
namespace {

// The handle only calls this when it holds an error, so an ErrorHandle left null after a
// successful call frees nothing.
struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorHandle = std::unique_ptr<GError, GErrorDeleter>;

// Each handle owns exactly one reference and drops it with g_object_unref, so a borrowed object
// such as the loader's pixbuf must be referenced before it is stored in one.
struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using PixbufHandle = std::unique_ptr<GdkPixbuf, ObjectDeleter>;
using LoaderHandle = std::unique_ptr<GdkPixbufLoader, ObjectDeleter>;

// Inside this namespace GString names this owning pointer to a g_malloc'd character string, not
// GLib's GString struct.
struct GFreeDeleter {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GString = std::unique_ptr<gchar, GFreeDeleter>;

// A fresh folder for the files of one test, removed with everything in it.
class PixbufLoaderTest : public ::testing::Test {
  protected:
    // g_dir_make_tmp replaces the XXXXXX with a unique suffix and returns a newly allocated path,
    // which is copied into folder_ and then released by the handle.
    void SetUp() override {
        GError* error = nullptr;
        GString made(g_dir_make_tmp("kvd-pixbuf-XXXXXX", &error));
        // The message is only streamed when the assertion fails, which is exactly when error was
        // set. A fatal failure here skips the test body and leaves folder_ empty for TearDown.
        ASSERT_NE(made, nullptr) << error->message;
        folder_ = made.get();
    }
    // Runs even after a failed SetUp, hence the empty check. The path is wrapped in single quotes
    // so the shell sees it as one word.
    void TearDown() override {
        if (!folder_.empty()) {
            const std::string command = "rm -rf '" + folder_ + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
    }
    // Files of a test all land in its own folder, so reusing a name between iterations overwrites
    // the earlier file.
    std::string path(const std::string& name) const { return folder_ + "/" + name; }

    std::string folder_;
};

// Checks that `pixbuf` holds `picture` exactly: RGB for the 24-bit layout, RGBA for the 32-bit.
void expectPicture(GdkPixbuf* pixbuf, const Picture& picture) {
    // ASSERT in a void helper returns from the helper only; the calling test records the failure
    // and goes on.
    ASSERT_NE(pixbuf, nullptr);
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), static_cast<int>(picture.width));
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), static_cast<int>(picture.height));
    // The 32-bit layout maps to a pixbuf with alpha, any other layout to plain RGB.
    const bool alpha = picture.layout == 32;
    ASSERT_EQ(gdk_pixbuf_get_has_alpha(pixbuf), alpha);
    ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), alpha ? 4 : 3);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // GdkPixbuf rows may be padded past width times channels, so each row start comes from the
    // rowstride rather than the width.
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const std::size_t channels = alpha ? 4 : 3;
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            // For example pixel (2, 1) of an RGB pixbuf starts one stride plus 6 bytes into the
            // data.
            const guchar* at = pixels + y * stride + x * channels;
            const Rgba expected = patternPixel(picture, x, y);
            // Without an alpha channel the pixel is taken as opaque, so one Rgba comparison serves
            // both layouts.
            const Rgba actual{at[0], at[1], at[2], alpha ? at[3] : guchar{255}};
            ASSERT_EQ(actual, expected) << "pixel " << x << ", " << y;
        }
    }
}

// What a GdkPixbufLoader gives for `bytes` written in pieces of `chunk` bytes, with the signals it
// sent on the way.
struct ChunkedLoad {
    PixbufHandle pixbuf; // null unless close succeeded
    ErrorHandle error;
    std::string format;
    // Times area-prepared fired, the signal sent once the loader knows the size and has allocated
    // the pixbuf.
    int prepared = 0;
    // Sum of width times height over all area-updated signals, kept in 64 bits so large pictures
    // cannot overflow it.
    std::uint64_t updatedPixels = 0;
};

// A width above zero asks the loader to scale to width by height; zero keeps the picture's own
// size.
ChunkedLoad loadInChunks(const std::vector<std::uint8_t>& bytes, std::size_t chunk, int width = 0,
                         int height = 0) {
    ChunkedLoad load;
    // No type is given, so the loader picks its module from the first bytes written.
    LoaderHandle loader(gdk_pixbuf_loader_new());
    if (width > 0) {
        // Set before the first write, so the size already applies when the header is read.
        gdk_pixbuf_loader_set_size(loader.get(), width, height);
    }
    // The unary + turns each captureless lambda into the plain function pointer G_CALLBACK needs.
    // The handlers write through raw pointers into load, and every write and close that emits them
    // happens before load is returned.
    g_signal_connect(
        loader.get(), "area-prepared",
        G_CALLBACK(+[](GdkPixbufLoader*, gpointer count) { ++*static_cast<int*>(count); }),
        &load.prepared);
    // area-updated passes the updated rectangle as x, y, width and height; only the area is added.
    g_signal_connect(loader.get(), "area-updated",
                     G_CALLBACK(+[](GdkPixbufLoader*, int, int, int w, int h, gpointer pixels) {
                         *static_cast<std::uint64_t*>(pixels) +=
                             std::uint64_t(w) * std::uint64_t(h);
                     }),
                     &load.updatedPixels);
    GError* error = nullptr;
    bool ok = true;
    // Stops at the first failed write. For example 20 bytes in chunks of 7 go as writes of 7, 7
    // and 6.
    for (std::size_t offset = 0; ok && offset < bytes.size(); offset += chunk) {
        const std::size_t size = std::min(chunk, bytes.size() - offset);
        ok = gdk_pixbuf_loader_write(loader.get(), bytes.data() + offset, size, &error);
    }
    // After a failed write the loader is closed already; a second close reports nothing new.
    if (ok) {
        ok = gdk_pixbuf_loader_close(loader.get(), &error);
    }
    // Takes ownership of whichever call set the error; stays null only when every write and the
    // close succeeded.
    load.error.reset(error);
    // The format is known once a module was chosen, even when loading later failed. Its name is a
    // new string, freed by the GString handle after copying.
    if (GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader.get())) {
        GString name(gdk_pixbuf_format_get_name(format));
        load.format = name.get();
    }
    // Only a successful close yields a pixbuf, so pixbuf stays null whenever error is set.
    if (ok) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
        // The loader owns the pixbuf it returns; the extra reference keeps it alive after the
        // loader handle unreferences the loader when this function returns.
        load.pixbuf.reset(pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr);
    }
    return load;
}

// gdk_pixbuf_new_from_file goes through the same module found via the loaders cache set in main.
TEST_F(PixbufLoaderTest, LoadsEveryPictureWholeFromAFile) {
    for (const Picture& picture : kPictures) {
        SCOPED_TRACE(picture.name);
        const std::string file = path(std::string(picture.name) + ".kvd");
        ASSERT_TRUE(writeFile(file, writeKvd(picture)));
        GError* error = nullptr;
        PixbufHandle pixbuf(gdk_pixbuf_new_from_file(file.c_str(), &error));
        // Owned from here so the error is freed even when an assertion below returns early.
        ErrorHandle owned(error);
        ASSERT_EQ(error, nullptr) << error->message;
        expectPicture(pixbuf.get(), picture);
    }
}

// Chunks of 1 byte split the data at every boundary, 7 bytes at odd offsets, and 65536 bytes
// deliver a file no larger than that in one write.
TEST(PixbufLoader, LoadsEveryPictureFedInSmallChunks) {
    for (const Picture& picture : kPictures) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
            SCOPED_TRACE(std::string(picture.name) + ", chunks of " + std::to_string(chunk));
            const ChunkedLoad load = loadInChunks(writeKvd(picture), chunk);
            ASSERT_EQ(load.error, nullptr) << load.error->message;
            EXPECT_EQ(load.format, "kvd");
            expectPicture(load.pixbuf.get(), picture);
            // One area-prepared per load, however the bytes were split.
            EXPECT_EQ(load.prepared, 1);
            // Every pixel reported once as its row completes.
            EXPECT_EQ(load.updatedPixels, std::uint64_t{picture.width} * picture.height);
        }
    }
}

// Each damaged file must fail both from a file and fed incrementally, always with an error in the
// GdkPixbuf domain.
TEST_F(PixbufLoaderTest, RefusesDamagedFilesWithAnError) {
    for (const DamagedFile& damaged : kDamagedFiles) {
        SCOPED_TRACE(damaged.name);
        const std::vector<std::uint8_t> bytes = damagedFile(damaged);
        const std::string file = path("damaged.kvd");
        ASSERT_TRUE(writeFile(file, bytes));
        GError* error = nullptr;
        PixbufHandle pixbuf(gdk_pixbuf_new_from_file(file.c_str(), &error));
        ErrorHandle owned(error);
        EXPECT_EQ(pixbuf, nullptr);
        // ASSERT rather than EXPECT, so the domain below is never read through a null error.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, GDK_PIXBUF_ERROR);

        for (const std::size_t chunk : {std::size_t{7}, std::size_t{65536}}) {
            SCOPED_TRACE("chunks of " + std::to_string(chunk));
            const ChunkedLoad load = loadInChunks(bytes, chunk);
            EXPECT_EQ(load.pixbuf, nullptr);
            ASSERT_NE(load.error, nullptr);
            EXPECT_EQ(load.error->domain, GDK_PIXBUF_ERROR);
        }
    }
}

// Content guessing uses the MIME database under XDG_DATA_HOME, set in main to the build tree.
TEST_F(PixbufLoaderTest, FindsTheTypeByContentAndByName) {
    const Picture& picture24 = pictureNamed("24-5x3");
    const Picture& picture32 = pictureNamed("32-3x2");
    for (const Picture* picture : {&picture24, &picture32}) {
        SCOPED_TRACE(picture->name);
        const std::vector<std::uint8_t> bytes = writeKvd(*picture);
        // Starts TRUE so the check below shows the guess itself cleared it.
        gboolean uncertain = TRUE;
        GString byContent(g_content_type_guess(nullptr, bytes.data(), bytes.size(), &uncertain));
        EXPECT_STREQ(byContent.get(), "image/x-kvd");
        EXPECT_FALSE(uncertain);

        // A KVD under another name is still read by content.
        const std::string file = path("x.bin");
        ASSERT_TRUE(writeFile(file, bytes));
        int width = 0;
        int height = 0;
        // Reads only enough of the file to give the format and size. The returned format is not
        // freed here; only the copied name is.
        GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file.c_str(), &width, &height);
        ASSERT_NE(format, nullptr);
        GString name(gdk_pixbuf_format_get_name(format));
        EXPECT_STREQ(name.get(), "kvd");
        EXPECT_EQ(width, static_cast<int>(picture->width));
        EXPECT_EQ(height, static_cast<int>(picture->height));
        GError* error = nullptr;
        // expectPicture fails on a null pixbuf, so a failed load is still caught.
        PixbufHandle pixbuf(gdk_pixbuf_new_from_file(file.c_str(), &error));
        ErrorHandle owned(error);
        expectPicture(pixbuf.get(), *picture);
    }
    // No data and a length of zero, so only the file name's extension can decide the type.
    GString byName(g_content_type_guess("holiday.kvd", nullptr, 0, nullptr));
    EXPECT_STREQ(byName.get(), "image/x-kvd");
}

// The loader is asked for a smaller size and its result is compared pixel by pixel with boxAverage
// over the same source.
TEST(PixbufLoader, ShrinksToTheAskedSizeAveragingPixels) {
    struct Case {
        const char* name;
        const char* picture;
        int askedWidth;
        int askedHeight;
    };
    // The sizes do not divide evenly in most cases, e.g. 5 by 3 to 2 by 2, so some target pixels
    // average more source pixels than others.
    const Case cases[] = {
        {"24, to a third", "24-300x257", 100, 86},           {"32, to 1x1", "32-300x257", 1, 1},
        {"32, one side only", "32-245x1-two-runs", 100, 1},  {"24, uneven counts", "24-5x3", 2, 2},
        {"32, fed in 7-byte chunks", "32-300x257", 37, 129},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture& picture = pictureNamed(c.picture);
        // Every case is fed in 7-byte chunks, so shrinking happens while rows arrive in pieces.
        const ChunkedLoad load = loadInChunks(writeKvd(picture), 7, c.askedWidth, c.askedHeight);
        ASSERT_EQ(load.error, nullptr) << load.error->message;
        GdkPixbuf* pixbuf = load.pixbuf.get();
        ASSERT_NE(pixbuf, nullptr);
        ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), c.askedWidth);
        ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), c.askedHeight);
        // Three or four channels depending on the layout; both are read the same way below.
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        const auto tw = static_cast<std::uint32_t>(c.askedWidth);
        const auto th = static_cast<std::uint32_t>(c.askedHeight);
        for (std::uint32_t ty = 0; ty < th; ++ty) {
            for (std::uint32_t tx = 0; tx < tw; ++tx) {
                const guchar* at =
                    gdk_pixbuf_read_pixels(pixbuf) +
                    ty * static_cast<std::uint32_t>(gdk_pixbuf_get_rowstride(pixbuf)) +
                    tx * static_cast<std::uint32_t>(channels);
                const Rgba actual{at[0], at[1], at[2], channels == 4 ? at[3] : guchar{255}};
                ASSERT_EQ(actual, boxAverage(picture, tw, th, tx, ty)) << tx << ", " << ty;
            }
        }
    }
}

// The average rounds halves up: red (0 + 7) / 2 = 3.5 gives 4, blue (255 + 254) / 2 gives 255,
// alpha (0 + 13) / 2 gives 7.
TEST(PixbufLoader, ShrinksByHandWorkedExample) {
    // Source columns 0 and 1 fall on target column 0, column 2 alone on target column 1.
    const Picture picture{"32-3x1", 32, 3, 1};
    // Fed one byte at a time and shrunk to 2 by 1.
    const ChunkedLoad load = loadInChunks(writeKvd(picture), 1, 2, 1);
    ASSERT_NE(load.pixbuf, nullptr);
    const guchar* at = gdk_pixbuf_read_pixels(load.pixbuf.get());
    // Pattern: (0,0) = 0,11,255,0; (1,0) = 7,11,254,13; (2,0) = 14,11,253,26.
    const std::vector<guchar> expected{4, 11, 255, 7, 14, 11, 253, 26};
    // The first 8 bytes are the two RGBA pixels of the single row.
    EXPECT_EQ(std::vector<guchar>(at, at + 8), expected);
}

// The thumbnailer entry's Exec line, run as a file manager runs it: %s the size, %u the file's
// URI, %o the output PNG.
TEST_F(PixbufLoaderTest, ThumbnailerEntryMakesAThumbnail) {
    // GLib allocates contents; the temporary GString handle below frees it once the std::string
    // has copied it.
    gchar* contents = nullptr;
    ASSERT_TRUE(g_file_get_contents(KVD_THUMBNAILER_ENTRY, &contents, nullptr, nullptr));
    const std::string entry(GString(contents).get());
    // Matching from the newline finds the Exec key only at the start of a line, so a TryExec line
    // is not taken.
    const std::size_t execAt = entry.find("\nExec=");
    ASSERT_NE(execAt, std::string::npos);
    // The 6 skips the newline and "Exec=". If no newline follows, substr clamps the huge length to
    // the rest of the entry.
    std::string command = entry.substr(execAt + 6, entry.find('\n', execAt + 1) - execAt - 6);

    // Four blocks of 64 x 64 pixels in a 256 x 128 picture, each of one colour, so the averages of
    // a 128 x 64 thumbnail are the block colours.
    const Picture picture{"32-256x128", 32, 256, 128};
    kvd_writer* writer = nullptr;
    ASSERT_EQ(kvd_writer_create(&writer), KVD_OK);
    const std::string file = path("blocks.kvd");
    ASSERT_EQ(kvd_writer_set_path(writer, file.c_str()), KVD_OK);
    const kvd_header header{picture.layout, picture.width, picture.height};
    ASSERT_EQ(kvd_writer_write_header(writer, &header), KVD_OK);
    // Blocks are 64 pixels on a side: x / 64 picks the column block, y / 64 the row block. For x =
    // 200, y = 100 that gives 180, 200, 105, 255.
    const auto blockColour = [](std::uint32_t x, std::uint32_t y) {
        return Rgba{static_cast<std::uint8_t>(x / 64 * 60), static_cast<std::uint8_t>(y / 64 * 200),
                    static_cast<std::uint8_t>(255 - x / 64 * 50), 255};
    };
    // Four bytes per pixel, in the order KVD_ORDER_RGBA tells the writer.
    std::vector<std::uint8_t> row(picture.width * 4);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            const Rgba colour = blockColour(x, y);
            std::copy(colour.begin(), colour.end(), row.begin() + x * 4);
        }
        ASSERT_EQ(kvd_writer_write_row(writer, KVD_ORDER_RGBA, row.data(), row.size()), KVD_OK);
    }
    ASSERT_EQ(kvd_writer_finish(writer), KVD_OK);
    kvd_writer_free(writer);

    // The entry's %u field wants a URI, not a plain path.
    GString uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
    const std::string output = path("thumbnail.png");
    // Each field is replaced once, its value in single quotes for the shell.
    const std::pair<const char*, std::string> fields[] = {
        {"%s", "128"}, {"%u", uri.get()}, {"%o", output}};
    for (const auto& [field, value] : fields) {
        const std::size_t at = command.find(field);
        ASSERT_NE(at, std::string::npos) << field;
        // Two characters: the percent sign and its letter.
        command.replace(at, 2, "'" + value + "'");
    }
    // Empty in ordinary builds, so the command runs unchanged.
    if (std::string preload = KVD_SANITIZER_PRELOAD; !preload.empty()) {
        // A sanitizer build: the module needs the runtime that the thumbnailer lacks.
        command = "LD_PRELOAD='" + preload + "' " + command;
    }
    // The command inherits the loaders cache and MIME data set in main, and must exit with status
    // 0.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    GError* error = nullptr;
    PixbufHandle thumbnail(gdk_pixbuf_new_from_file(output.c_str(), &error));
    ErrorHandle owned(error);
    // The message is read only on failure, when error is set.
    ASSERT_NE(thumbnail, nullptr) << error->message;
    ASSERT_EQ(gdk_pixbuf_get_width(thumbnail.get()), 128);
    ASSERT_EQ(gdk_pixbuf_get_height(thumbnail.get()), 64);
    const int channels = gdk_pixbuf_get_n_channels(thumbnail.get());
    const int stride = gdk_pixbuf_get_rowstride(thumbnail.get());
    // The thumbnail is half of each side, so pixel (x, y) lies in the block of source (2x, 2y).
    // For (90, 50) that is source (180, 100): block column 2, row 1, colour 120, 200, 155.
    for (const auto& [x, y] : {std::pair{0, 0}, {127, 0}, {0, 63}, {127, 63}, {40, 20}, {90, 50}}) {
        SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
        const guchar* at = gdk_pixbuf_read_pixels(thumbnail.get()) + y * stride + x * channels;
        const Rgba expected =
            blockColour(static_cast<std::uint32_t>(x * 2), static_cast<std::uint32_t>(y * 2));
        // Alpha is set to 255 so only red, green and blue are compared.
        EXPECT_EQ((Rgba{at[0], at[1], at[2], 255}), expected);
    }
}

} // namespace
} // namespace doz2era::testing

// Both variables are set before any test runs gdk-pixbuf or GIO, so they see the build tree's
// files.
int main(int argc, char** argv) {
    // The module and the MIME type from the build tree, as installed ones would be found; the
    // thumbnailer run by a test inherits them.
    setenv("GDK_PIXBUF_MODULE_FILE", KVD_LOADERS_CACHE, 1);
    // The shared MIME data read by g_content_type_guess is looked up under this folder.
    setenv("XDG_DATA_HOME", KVD_XDG_DATA_HOME, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
