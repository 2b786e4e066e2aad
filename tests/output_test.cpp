#include "folder_test.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace doz2era {
namespace {

using test::Bytes;

// The outputs of the platform layer, driven directly: what a program that refuses to replace a
// file (noClobber) and one that gives up half-way leave behind.
class Output : public test::FolderTest {
  protected:
    std::string path(const std::string& name) const { return at(name).string(); }

    static bool writeBytes(OutputFile& out, const Bytes& bytes) {
        return writeAll(out.file, std::span<const std::uint8_t>(bytes));
    }

    static bool startsWith(const std::string& text, const std::string& start) {
        return text.substr(0, start.size()) == start;
    }
};

TEST_F(Output, NoClobberNeverReplacesAFileNotEvenOneThatAppearsMeanwhile) {
    const Bytes earlier(300, 0x55);
    const Bytes bytes(1000, 0xAA);
    OutputOptions options;
    options.noClobber = true;
    std::string error;

    write("old.bmp", earlier);
    {
        OutputFile out;
        EXPECT_FALSE(openOutput(path("old.bmp").c_str(), options, out, error));
        EXPECT_TRUE(startsWith(error, "cannot create: ")) << error;
    }
    EXPECT_EQ(read("old.bmp"), earlier);

    // Another program creates the file between the open and the commit.
    {
        OutputFile out;
        ASSERT_TRUE(openOutput(path("raced.bmp").c_str(), options, out, error)) << error;
        EXPECT_FALSE(out.temporary.empty());
        ASSERT_TRUE(writeBytes(out, bytes));
        write("raced.bmp", earlier);
        EXPECT_FALSE(commitOutput(out, options, error));
        EXPECT_TRUE(startsWith(error, "cannot rename into place: ")) << error;
    }
    EXPECT_EQ(read("raced.bmp"), earlier);

    {
        OutputFile out;
        ASSERT_TRUE(openOutput(path("new.bmp").c_str(), options, out, error)) << error;
        ASSERT_TRUE(writeBytes(out, bytes));
        EXPECT_TRUE(commitOutput(out, options, error)) << error;
    }
    EXPECT_EQ(read("new.bmp"), bytes);
    EXPECT_EQ(files(), (std::vector<std::string>{"new.bmp", "old.bmp", "raced.bmp"}));
}

// An output given up before its commit (a refused input, a failed write) leaves no new file and
// an existing one as it was; one committed replaces it.
TEST_F(Output, OnlyACommittedOutputReplacesTheFile) {
    const Bytes earlier(300, 0x55);
    const Bytes bytes(1000, 0xAA);
    const OutputOptions options;
    std::string error;
    write("out.bmp", earlier);
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        {
            OutputFile out;
            ASSERT_TRUE(openOutput(path("out.bmp").c_str(), options, out, error)) << error;
            EXPECT_FALSE(out.inPlace);
            EXPECT_TRUE(out.replacing);
            ASSERT_TRUE(writeBytes(out, bytes));
            reserveOutput(out, std::uint64_t{8} << 20);
            EXPECT_EQ(read("out.bmp"), earlier);
            if (commit) {
                EXPECT_TRUE(commitOutput(out, options, error)) << error;
            }
        }
        EXPECT_EQ(read("out.bmp"), commit ? bytes : earlier);
        EXPECT_EQ(files(), std::vector<std::string>{"out.bmp"});
    }
}

} // namespace
} // namespace doz2era
