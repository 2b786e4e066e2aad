#include "bmp_builder.h"
#include "conversions.h"
#include "convert/encode_to_kvd.h"
#include "convert/png_conversions.h"
#include "folder_test.h"
#include "png_builder.h"
#include "run_program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace doz2era {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

const std::string kUsageStart = "Usage: kvd encode|decode [OPTIONS] INPUT...\n";
const std::string kTryHelp = "Try 'kvd --help' for more information.\n";

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The command-line tests of kvd: the real executable in a fresh folder.
class KvdCommandLine : public test::FolderTest {
  protected:
    test::ProgramResult kvd(const std::vector<std::string>& args) {
        return test::runProgram(KVD_EXE, args, dir_);
    }

    // Writes a random BMP as `name` and gives the KVD that doz2era's writers make of it.
    Bytes picture(const std::string& name, std::uint32_t width = 7, int depth = 24) {
        const Bytes bmp = test::randomBmp(width, 5, depth, rng_);
        write(name, bmp);
        return *test::convertToKvd(bmp);
    }

    // Writes a random PNG as `name` and returns its bytes.
    Bytes pngPicture(const std::string& name, std::uint8_t colourType = 6,
                     std::uint8_t bitDepth = 8, bool interlaced = false) {
        const Bytes png = test::encodePng(test::randomPicture(
            13, 6, colourType, bitDepth, interlaced, rng_, colourType == 3 ? 1u << bitDepth : 0));
        write(name, png);
        return png;
    }

    // Ages a file by `seconds`, or makes it newer with a negative count.
    void age(const std::string& name, int seconds) {
        fs::last_write_time(at(name),
                            fs::last_write_time(at(name)) - std::chrono::seconds(seconds));
    }
};

// Every file is converted that can be; each failure is one line naming its file, in the order of
// the inputs, then the summary; exit status 1; nothing is left of the failed files.
TEST_F(KvdCommandLine, ConvertsWhatItCanAndNamesEveryFailure) {
    const Bytes first = picture("first.bmp");
    write("junk.bmp", {'h', 'e', 'l', 'l', 'o'});
    const Bytes last = picture("last.bmp", 300, 32);
    write("short.bmp", test::prefix(test::randomBmp(4, 4, 24, rng_), 70));
    fs::create_directory(at("folder"));
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string{"-j "} + jobs);
        const test::ProgramResult result = kvd({"encode", "-j", jobs, "first.bmp", "junk.bmp",
                                                "missing.bmp", "folder", "short.bmp", "last.bmp"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, "");
        const std::vector<std::string> lines = linesOf(result.error);
        ASSERT_EQ(lines.size(), 5u) << result.error;
        // The folder is refused while the inputs are listed, before any file is converted.
        EXPECT_EQ(lines[0], "kvd: folder: is a folder; give -r to convert the files in it");
        EXPECT_EQ(lines[1], "kvd: junk.bmp: not a BMP or PNG picture");
        EXPECT_EQ(lines[2].rfind("kvd: missing.bmp: cannot open: ", 0), 0u) << lines[2];
        EXPECT_EQ(lines[3], "kvd: short.bmp: pixel area shorter than the rows need");
        EXPECT_EQ(lines[4].rfind("kvd: 2 converted, 0 skipped, 4 failed, ", 0), 0u) << lines[4];
        EXPECT_EQ(read("first.kvd"), first);
        EXPECT_EQ(read("last.kvd"), last);
        const std::vector<std::string> expected{"first.bmp", "first.kvd", "folder",   "junk.bmp",
                                                "last.bmp",  "last.kvd",  "short.bmp"};
        EXPECT_EQ(files(), expected);
        fs::remove(at("first.kvd"));
        fs::remove(at("last.kvd"));
    }
}

// A failure leaves an existing output as it was and makes no new file; -q keeps the failure
// line and drops the summary.
TEST_F(KvdCommandLine, FailureLeavesTheOutputUntouched) {
    const Bytes old{'o', 'l', 'd'};
    write("pic.kvd", old);
    write("pic.bmp", test::bmpFile(3, 3, 24, 10)); // rows cut short
    write("other.bmp", {'B', 'M'});
    const test::ProgramResult result = kvd({"encode", "-q", "pic.bmp", "other.bmp"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(linesOf(result.error).size(), 2u) << result.error;
    EXPECT_EQ(read("pic.kvd"), old);
    const std::vector<std::string> expected{"other.bmp", "pic.bmp", "pic.kvd"};
    EXPECT_EQ(files(), expected);

    // A KVD refused in its rows, once the BMP's first bytes were written: its output goes too.
    fs::remove(at("pic.bmp"));
    fs::remove(at("other.bmp"));
    const Bytes good = *test::convertToKvd(test::randomBmp(260, 3, 24, rng_));
    write("pic.kvd", test::with(good, 790, {0x03}));
    const Bytes oldBmp{'o', 'l', 'd', 'b', 'm', 'p'};
    write("kept.bmp", oldBmp);
    for (const char* output : {"pic.bmp", "kept.bmp"}) {
        SCOPED_TRACE(output);
        const test::ProgramResult decoded = kvd({"decode", "-o", output, "pic.kvd"});
        EXPECT_EQ(decoded.exitCode, 1);
        EXPECT_EQ(decoded.error, "kvd: pic.kvd: offset 790: run byte 0x03 outside 5..255\n");
        const std::vector<std::string> left{"kept.bmp", "pic.kvd"};
        EXPECT_EQ(files(), left);
        EXPECT_EQ(read("kept.bmp"), oldBmp);
    }
}

#ifndef _WIN32
// Two inputs of one output (names that differ in case only, on a system that tells them apart):
// the first is converted, the second refused, not written over the first's output.
TEST_F(KvdCommandLine, RefusesTwoInputsOfOneOutput) {
    const Bytes first = picture("a.bmp");
    picture("a.BMP");
    const test::ProgramResult result = kvd({"encode", "-q", "a.bmp", "a.BMP"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.error, "kvd: a.BMP: its output a.kvd is another input's output too\n");
    EXPECT_EQ(read("a.kvd"), first);
}
#endif

// -r walks folders for *.bmp and *.png in any case and -d keeps the tree below the walked folder;
// a file named on its own goes straight under -d.
TEST_F(KvdCommandLine, WalksFoldersIntoTheOutputTree) {
    const Bytes a = picture("in/a.bmp");
    const Bytes b = picture("in/sub/b.BMP", 3, 32);
    const Bytes c = picture("in/sub/deeper/c.Bmp");
    const Bytes loose = picture("loose.bmp");
    const bool png = pngSupported();
    if (png) {
        pngPicture("in/sub/e.Png");
    }
    write("in/notes.txt", {'x'});
    write("in/sub/picture.bmp.txt", {'x'});
    const test::ProgramResult result = kvd({"encode", "-r", "-v", "-d", "out", "in", "loose.bmp"});
    EXPECT_EQ(result.exitCode, 0) << result.error;
    EXPECT_EQ(read("out/a.kvd"), a);
    EXPECT_EQ(read("out/sub/b.kvd"), b);
    EXPECT_EQ(read("out/sub/deeper/c.kvd"), c);
    EXPECT_EQ(read("out/loose.kvd"), loose);
    EXPECT_EQ(exists("out/sub/e.kvd"), png);
    // -v: a line per file, and the summary. Paths are shown with the system's separator.
    std::string error = result.error;
    std::replace(error.begin(), error.end(), '\\', '/');
    EXPECT_EQ(linesOf(error).size(), png ? 6u : 5u) << error;
    EXPECT_NE(error.find("kvd: in/sub/b.BMP -> out/sub/b.kvd (32-bit layout, 3 x 5)\n"),
              std::string::npos)
        << error;

    // Decoding the tree back: *.kvd only.
    const test::ProgramResult back = kvd({"decode", "-r", "-q", "-f", "bmp", "-d", "back", "out"});
    EXPECT_EQ(back.exitCode, 0) << back.error;
    EXPECT_EQ(back.error, "");
    EXPECT_TRUE(exists("back/sub/deeper/c.bmp"));
    EXPECT_EQ(*test::convertToKvd(read("back/sub/b.bmp")), b);
}

// -u skips an output that is not older than its input; -n any existing output. Both count as
// done (exit status 0), and a skipped output keeps its bytes.
TEST_F(KvdCommandLine, UpdateAndNoClobberSkipExistingOutputs) {
    struct Case {
        const char* name;
        const char* option;
        int outputAge; // seconds older than the input; negative: newer
        bool converted;
    };
    const Case cases[] = {
        {"-u, output newer", "-u", -100, false},     {"-u, output older", "-u", 100, true},
        {"-n, output newer", "-n", -100, false},     {"-n, output older", "-n", 100, false},
        {"neither, output newer", "-q", -100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = picture("pic.bmp");
        const Bytes old{'o', 'l', 'd'};
        write("pic.kvd", old);
        age("pic.kvd", c.outputAge);
        write("new.bmp", test::randomBmp(2, 2, 24, rng_));
        const test::ProgramResult run = kvd({"encode", c.option, "pic.bmp", "new.bmp"});
        EXPECT_EQ(run.exitCode, 0) << run.error;
        EXPECT_EQ(read("pic.kvd"), c.converted ? expected : old);
        EXPECT_TRUE(exists("new.kvd"));
        if (std::string{c.option} != "-q") {
            EXPECT_EQ(linesOf(run.error).back().rfind(c.converted
                                                          ? "kvd: 2 converted, 0 skipped, 0 failed"
                                                          : "kvd: 1 converted, 1 skipped, 0 failed",
                                                      0),
                      0u)
                << run.error;
        }
        fs::remove(at("new.kvd"));
    }
}

// -o writes the one output where asked, "-" standard output; the output may not be the input.
TEST_F(KvdCommandLine, WritesToTheNamedOutput) {
    const Bytes expected = picture("pic.bmp", 9, 32);
    test::ProgramResult result = kvd({"encode", "-o", "-", "pic.bmp"});
    EXPECT_EQ(result.exitCode, 0) << result.error;
    EXPECT_EQ(Bytes(result.output.begin(), result.output.end()), expected);
    EXPECT_EQ(result.error, "");

    result = kvd({"encode", "-l", "24", "-o", "sub/x.kvd", "pic.bmp"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.error.rfind("kvd: sub/x.kvd: cannot create: ", 0), 0u) << result.error;

    // A BMP named .kvd would be replaced by its own KVD.
    write("trap.kvd", test::randomBmp(2, 2, 24, rng_));
    result = kvd({"encode", "trap.kvd"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.error, "kvd: trap.kvd: is the input file itself\n");

    result = kvd({"decode", "-o", "-", "missing.kvd"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "");
}

TEST_F(KvdCommandLine, WrongCommandLinesExitWith2) {
    write("a.bmp", test::randomBmp(2, 2, 24, rng_));
    write("b.bmp", test::randomBmp(2, 2, 24, rng_));
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"nothing", {}},
        {"unknown subcommand", {"convert", "a.bmp"}},
        {"no input", {"encode"}},
        {"unknown option", {"encode", "--fast", "a.bmp"}},
        {"-o with two inputs", {"encode", "-o", "x.kvd", "a.bmp", "b.bmp"}},
        {"standard input without -o", {"encode", "-"}},
        {"-o and -d", {"encode", "-o", "x.kvd", "-d", "out", "a.bmp"}},
        {"layout 16", {"encode", "-l", "16", "a.bmp"}},
        {"no threads", {"encode", "-j", "0", "a.bmp"}},
        {"-j not a number", {"encode", "-j", "many", "a.bmp"}},
        {"-q and -v", {"encode", "-q", "-v", "a.bmp"}},
        {"layout for decode", {"decode", "-l", "24", "a.kvd"}},
        {"format gif", {"decode", "-f", "gif", "a.kvd"}},
        {"compression 10", {"decode", "--compression", "10", "a.kvd"}},
        {"compression for encode", {"encode", "-c", "1", "a.bmp"}},
        {"help of nothing known", {"help", "convert"}},
        {"info without a file", {"info", "--json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ProgramResult result = kvd(c.args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.error.rfind("kvd: ", 0), 0u) << result.error;
        EXPECT_NE(result.error.find("\n" + kUsageStart), std::string::npos) << result.error;
        EXPECT_EQ(result.error.substr(result.error.size() - kTryHelp.size()), kTryHelp);
    }
    EXPECT_FALSE(exists("a.kvd"));
    EXPECT_FALSE(exists("x.kvd"));
}

TEST_F(KvdCommandLine, PrintsHelpAndVersion) {
    test::ProgramResult result = kvd({"--version"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "kvd " DOZ2ERA_VERSION "\n");
    EXPECT_EQ(result.error, "");

    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* mentions; // an option of that help
    };
    const Case cases[] = {
        {"--help", {"--help"}, "encode"},
        {"help", {"help"}, "decode"},
        {"encode --help", {"encode", "--help"}, "--layout"},
        {"help encode", {"help", "encode"}, "--layout"},
        {"decode -h", {"decode", "-h"}, "--output-dir"},
        {"help info", {"help", "info"}, "--json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        result = kvd(c.args);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.error, "");
        // Examples first, then the usage and the options.
        const std::size_t examples = result.output.find("Examples:\n");
        const std::size_t usage = result.output.find("Usage: kvd");
        ASSERT_NE(examples, std::string::npos) << result.output;
        ASSERT_NE(usage, std::string::npos) << result.output;
        EXPECT_LT(examples, usage);
        EXPECT_NE(result.output.find(c.mentions, usage), std::string::npos) << result.output;
    }
    EXPECT_EQ(kvd({"help", "encode"}).output, kvd({"encode", "--help"}).output);
}

// info --json: one object per file and line, in the order of the files, that a JSON parser
// reads back; exit status 1 when any file is not a valid KVD.
TEST_F(KvdCommandLine, InfoJsonParsesBack) {
    write("a24.kvd", picture("a.bmp", 300, 24));
    write("b32.kvd", picture("b.bmp", 5, 32));
    const Bytes good = *test::convertToKvd(test::randomBmp(260, 3, 24, rng_));
    write("bad.kvd", test::with(good, 790, {0x03})); // a run byte below 5
    const test::ProgramResult result =
        kvd({"info", "--json", "a24.kvd", "b32.kvd", "bad.kvd", "missing.kvd"});
    EXPECT_EQ(result.exitCode, 1);
    const std::vector<std::string> lines = linesOf(result.output);
    ASSERT_EQ(lines.size(), 4u) << result.output;
    std::vector<nlohmann::json> objects;
    for (const std::string& line : lines) {
        objects.push_back(nlohmann::json::parse(line));
    }
    EXPECT_EQ(objects[0], nlohmann::json::parse(R"({"path": "a24.kvd", "valid": true,
        "layout": 24, "width": 300, "height": 5, "bytes": 4518})"));
    EXPECT_EQ(objects[1], nlohmann::json::parse(R"({"path": "b32.kvd", "valid": true,
        "layout": 32, "width": 5, "height": 5, "bytes": 153})"));
    EXPECT_EQ(objects[2], nlohmann::json::parse(R"({"path": "bad.kvd", "valid": false,
        "problem": "run byte 0x03 outside 5..255", "offset": 790})"));
    EXPECT_EQ(objects[3]["valid"], false);
    EXPECT_FALSE(objects[3].contains("offset"));
    EXPECT_EQ(objects[3]["problem"].get<std::string>().rfind("cannot open: ", 0), 0u);
    // The failures are named on standard error too, and the summary follows.
    EXPECT_NE(result.error.find("kvd: bad.kvd: offset 790: run byte 0x03 outside 5..255\n"),
              std::string::npos)
        << result.error;

    const test::ProgramResult text = kvd({"info", "a24.kvd"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.output, "a24.kvd: 24-bit layout, 300 x 5, 4518 bytes\n");
    EXPECT_EQ(text.error, "");
}

#ifndef _WIN32
// A run of kvd with `input` on its standard input, written `delay` after the start, and its
// standard error on a pseudo-terminal when `terminal` is set.
using FedRun = test::ProgramResult;

// Nothing when no pseudo-terminal can be had (some containers have none).
std::optional<FedRun> runFed(const std::vector<std::string>& args, const fs::path& workDir,
                             const Bytes& input, std::chrono::milliseconds delay, bool terminal) {
    int errorRead = -1;
    int errorWrite = -1;
    if (terminal) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            return std::nullopt;
        }
        const char* name = ::ptsname(master);
        errorWrite = name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (errorWrite < 0) {
            ::close(master);
            return std::nullopt;
        }
        errorRead = master;
    } else {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return std::nullopt;
        }
        errorRead = fds[0];
        errorWrite = fds[1];
    }
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> argStrings{KVD_EXE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(workDir.c_str()) != 0 || ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 ||
            ::dup2(errorWrite, 2) < 0) {
            ::_exit(126);
        }
        ::alarm(test::kRunTimeLimitSeconds);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(errorWrite);
    ::signal(SIGPIPE, SIG_IGN);
    std::this_thread::sleep_for(delay);
    for (std::size_t done = 0; done < input.size();) {
        const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // A terminal whose last writer closed answers EIO, which ends its reading as the end does.
    test::RunningProgram running{child, out[0], errorRead};
    return test::finishProgram(running);
}

// Standard input, read to its end: encode needs -o; decode and info read it too.
TEST_F(KvdCommandLine, ReadsStandardInput) {
    const Bytes kvd = picture("pic.bmp", 20, 32);
    const Bytes bmp = read("pic.bmp");
    std::optional<FedRun> run =
        runFed({"encode", "-o", "-", "-"}, dir_, bmp, std::chrono::milliseconds(0), false);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exitCode, 0) << run->error;
    EXPECT_EQ(Bytes(run->output.begin(), run->output.end()), kvd);

    run = runFed({"decode", "-o", "back.bmp", "-"}, dir_, kvd, std::chrono::milliseconds(0), false);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exitCode, 0) << run->error;
    EXPECT_EQ(*test::convertToKvd(read("back.bmp")), kvd);

    run = runFed({"info", "--json", "-"}, dir_, kvd, std::chrono::milliseconds(0), false);
    ASSERT_TRUE(run);
    EXPECT_EQ(nlohmann::json::parse(run->output)["path"], "standard input");

    run = runFed({"encode", "-o", "x.kvd", "-"}, dir_, {'n', 'o'}, std::chrono::milliseconds(0),
                 false);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exitCode, 1);
    EXPECT_EQ(run->error, "kvd: standard input: not a BMP or PNG picture\n");
    EXPECT_FALSE(exists("x.kvd"));
}

// The progress bar: on standard error when it is a terminal and the work takes a while (here a
// slow standard input), never in a pipe, and not with -q.
TEST_F(KvdCommandLine, ShowsProgressOnlyOnATerminal) {
    const Bytes kvd = picture("pic.bmp", 20, 24);
    const Bytes bmp = read("pic.bmp");
    struct Case {
        const char* name;
        bool terminal;
        bool quiet;
        bool barExpected;
    };
    const Case cases[] = {
        {"terminal", true, false, true},
        {"terminal, -q", true, true, false},
        {"pipe", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"encode", "-o", "out.kvd", "-"};
        if (c.quiet) {
            args.insert(args.begin() + 1, "-q");
        }
        const std::optional<FedRun> run =
            runFed(args, dir_, bmp, std::chrono::milliseconds(1000), c.terminal);
        if (!run) {
            GTEST_SKIP() << "no pseudo-terminal here";
        }
        EXPECT_EQ(run->exitCode, 0) << run->error;
        EXPECT_EQ(read("out.kvd"), kvd);
        EXPECT_EQ(run->error.find("0/1 files") != std::string::npos, c.barExpected) << run->error;
        if (!c.barExpected) {
            EXPECT_EQ(run->error, "");
        }
        fs::remove(at("out.kvd"));
    }
}
#endif

// What kvd makes of the PNG or BMP `picture` (layout auto), converted in this process.
Bytes kvdOf(const Bytes& picture) {
    Bytes kvd;
    const EncodeResult result = encodeToKvd(test::readerOf(picture), picture.size(),
                                            LayoutChoice::Auto, test::appenderTo(kvd));
    EXPECT_EQ(result.outcome, EncodeOutcome::Done) << result.problem;
    return kvd;
}

const Bytes kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool isPng(const Bytes& file) {
    return file.size() > 26 && std::equal(kPngSignature.begin(), kPngSignature.end(), file.begin());
}

// A PNG through the command, and back: PNG -> KVD -> PNG -> KVD gives the same KVD, for kinds
// whose samples are scaled (16-bit, palette with tRNS, Adam7, grey of 2 bits).
TEST_F(KvdCommandLine, PngToKvdAndBackIsExact) {
    if (!pngSupported()) {
        GTEST_SKIP() << kPngMissingText;
    }
    struct Case {
        const char* name;
        std::uint8_t colourType;
        std::uint8_t bitDepth;
        bool interlaced;
        const char* layout; // in the -v line
    };
    const Case cases[] = {
        {"RGBA 16, Adam7", 6, 16, true, "32-bit layout"},
        {"palette 4", 3, 4, false, "24-bit layout"},
        {"grey 2, Adam7", 0, 2, true, "24-bit layout"},
        {"RGB 8", 2, 8, false, "24-bit layout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes png = pngPicture("pic.png", c.colourType, c.bitDepth, c.interlaced);
        test::ProgramResult result = kvd({"encode", "-v", "pic.png"});
        EXPECT_EQ(result.exitCode, 0) << result.error;
        EXPECT_EQ(result.error,
                  std::string{"kvd: pic.png -> pic.kvd ("} + c.layout + ", 13 x 6)\n");
        const Bytes first = read("pic.kvd");
        EXPECT_EQ(first, kvdOf(png));
        result = kvd({"decode", "-o", "back.png", "pic.kvd"});
        EXPECT_EQ(result.exitCode, 0) << result.error;
        result = kvd({"encode", "-o", "again.kvd", "back.png"});
        EXPECT_EQ(result.exitCode, 0) << result.error;
        EXPECT_EQ(read("again.kvd"), first);
    }
}

// A damaged or hostile PNG: one line naming the file, exit status 1, no output, an existing one
// untouched. A build without PNG refuses every PNG so.
TEST_F(KvdCommandLine, RefusesDamagedPngs) {
    const Bytes good = test::encodePng(test::randomPicture(300, 200, 6, 8, false, rng_));
    Bytes badCrc = good;
    badCrc[good.size() - 13] ^= 1;
    Bytes huge = good;
    test::putU32be(huge, 16, 65535);
    test::putU32be(huge, 20, 65535);
    test::fixCrc(huge, 8);
    struct Case {
        const char* name;
        Bytes png;
        std::string problem;
    };
    const std::vector<Case> damaged = {
        {"cut in the image data", test::prefix(good, good.size() / 2),
         "file cut short in chunk IDAT"},
        {"bad CRC", badCrc, "bad CRC in chunk IDAT"},
        {"65535 x 65535 in a small file", huge,
         "a picture of 65535 x 65535 pixels needs more data than a file of " +
             std::to_string(huge.size()) + " bytes holds"},
    };
    const std::vector<Case> withoutPng = {{"a good PNG", good, kPngMissingText}};
    const Bytes old{'o', 'l', 'd'};
    for (const Case& c : pngSupported() ? damaged : withoutPng) {
        SCOPED_TRACE(c.name);
        write("bad.png", c.png);
        for (const bool existing : {false, true}) {
            if (existing) {
                write("bad.kvd", old);
            }
            const test::ProgramResult result = kvd({"encode", "bad.png"});
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.error, "kvd: bad.png: " + c.problem + "\n");
            const std::vector<std::string> left =
                existing ? std::vector<std::string>{"bad.kvd", "bad.png"}
                         : std::vector<std::string>{"bad.png"};
            EXPECT_EQ(files(), left);
            if (existing) {
                EXPECT_EQ(read("bad.kvd"), old);
            }
        }
        fs::remove(at("bad.kvd"));
    }
}

// decode writes what --format says, else what -o's extension says, else a PNG; standard output
// too. Every output decodes back to the same KVD.
TEST_F(KvdCommandLine, DecodesToTheFormatAsked) {
    if (!pngSupported()) {
        GTEST_SKIP() << kPngMissingText;
    }
    const Bytes original = picture("pic.bmp", 40, 32);
    fs::remove(at("pic.bmp"));
    write("pic.kvd", original);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* output; // "-" standard output
        bool png;
    };
    const Case cases[] = {
        {"beside the input", {}, "pic.png", true},
        {"under -d", {"-d", "out"}, "out/pic.png", true},
        {"--format bmp", {"--format", "bmp"}, "pic.bmp", false},
        {"-o .PNG", {"-o", "x.PNG"}, "x.PNG", true},
        {"-o .Bmp", {"-o", "x.Bmp"}, "x.Bmp", false},
        {"-o another extension", {"-o", "x.img"}, "x.img", true},
        {"-f png over -o .bmp", {"-f", "png", "-o", "x.bmp"}, "x.bmp", true},
        {"standard output", {"-o", "-"}, "-", true},
        {"standard output, -f bmp", {"-f", "bmp", "-o", "-"}, "-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"decode"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("pic.kvd");
        const test::ProgramResult result = kvd(args);
        EXPECT_EQ(result.exitCode, 0) << result.error;
        EXPECT_EQ(result.error, "");
        const Bytes out = std::string{c.output} == "-"
                              ? Bytes(result.output.begin(), result.output.end())
                              : read(c.output);
        EXPECT_EQ(isPng(out), c.png);
        if (c.png) {
            EXPECT_EQ(out[25], 6); // RGBA: alpha kept
        }
        EXPECT_EQ(kvdOf(out), original);
        if (std::string{c.output} != "-") {
            fs::remove(at(c.output));
        }
    }
    const std::vector<std::string> left{"out", "pic.kvd"};
    EXPECT_EQ(files(), left);

    // A KVD of no pixels has no PNG form, and says so; a BMP holds it.
    write("empty.kvd", *test::convertToKvd(test::randomBmp(0, 3, 24, rng_)));
    test::ProgramResult result = kvd({"decode", "empty.kvd"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.error,
              "kvd: empty.kvd: a picture of no pixels has no PNG form (a BMP can hold it)\n");
    EXPECT_FALSE(exists("empty.png"));
    result = kvd({"decode", "-f", "bmp", "empty.kvd"});
    EXPECT_EQ(result.exitCode, 0) << result.error;
}

// --compression: 0 stores the rows, 9 is smaller than the default on a smooth picture; every
// level gives back the same pixels, with one thread or two.
TEST_F(KvdCommandLine, CompressionSetsTheLevel) {
    if (!pngSupported()) {
        GTEST_SKIP() << kPngMissingText;
    }
    test::SamplePicture smooth{256, 64, 2, 8, false, {}, {}, {}, {}};
    for (std::uint32_t y = 0; y < smooth.height; ++y) {
        for (std::uint32_t x = 0; x < smooth.width; ++x) {
            smooth.samples.push_back(static_cast<std::uint16_t>(x));
            smooth.samples.push_back(static_cast<std::uint16_t>((x + y) % 256));
            smooth.samples.push_back(static_cast<std::uint16_t>((x * y / 64) % 256));
        }
    }
    write("pic.png", test::encodePng(smooth));
    ASSERT_EQ(kvd({"encode", "pic.png"}).exitCode, 0);
    const Bytes kvdBytes = read("pic.kvd");
    std::vector<std::size_t> sizes;
    for (const char* level : {"0", "9", ""}) {
        for (const char* threads : {"1", "2"}) {
            SCOPED_TRACE(std::string{"level "} + level + ", -j " + threads);
            std::vector<std::string> args{"decode", "-j", threads, "-o", "out.png"};
            if (*level != '\0') {
                args.insert(args.end(), {"--compression", level});
            }
            args.push_back("pic.kvd");
            const test::ProgramResult result = kvd(args);
            EXPECT_EQ(result.exitCode, 0) << result.error;
            const Bytes png = read("out.png");
            EXPECT_EQ(kvdOf(png), kvdBytes);
            sizes.push_back(png.size());
        }
    }
    ASSERT_EQ(sizes.size(), 6u);
    EXPECT_GT(sizes[0], std::size_t{256} * 64 * 3); // stored: every row and its filter byte
    EXPECT_LT(sizes[2], sizes[4]);
    EXPECT_EQ(sizes[4], sizes[5]); // the threads do not change the file
}

} // namespace
} // namespace doz2era
