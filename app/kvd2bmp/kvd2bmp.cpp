#include "app/kvd2bmp/kvd2bmp.h"

#include "convert/kvd_to_bmp.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace doz2era {
namespace {

constexpr const char* kUsage = "Usage: kvd2bmp [--] IN.kvd OUT.bmp\n";
constexpr const char* kTryHelp = "Try 'kvd2bmp --help' for more information.\n";
constexpr const char* kDescription =
    "Turns a KVD file of either layout back into a plain BMP picture: a 24-bit BMP from the\n"
    "24-bit layout, a 32-bit one from the 32-bit layout, with the same pixel bytes. OUT may be -\n"
    "for standard output. IN must be exactly what doz2era writes: anything else is refused, with\n"
    "the byte offset of the problem.\n"
    "\n"
    "Options:\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "  --          end of the options: the names after it may begin with -\n"
    "\n"
    "Exit status: 0 converted; 1 a file that cannot be read or written, or a refused KVD;\n"
    "2 a wrong command line.\n";
constexpr const char* kVersion = "kvd2bmp " DOZ2ERA_VERSION "\n";

// The new file beside OUT that the BMP is written to: ".kvd2bmp-" and a random part.
constexpr const char* kTemporaryPrefix = ".kvd2bmp-";

// One write per message: standard error is unbuffered, and a line written in pieces could be
// interleaved with another process's.
void print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

int wrongCommandLine(const std::string& problem) {
    print(stderr, "kvd2bmp: " + problem + "\n" + kUsage + kTryHelp);
    return kExitUsage;
}

// "kvd2bmp: NAME: TEXT" on standard error: the one line of a failed conversion.
int failed(std::string_view name, const std::string& text) {
    print(stderr, "kvd2bmp: " + std::string{name} + ": " + text + "\n");
    return kExitFailed;
}

// Converts the file `input` into `output`; the exit status.
int convertFile(const char* input, const char* output) {
    FileHandle source;
    std::uint64_t fileSize = 0;
    switch (openSource(input, source, fileSize)) {
    case SourceStatus::CannotOpen:
        return failed(input, "cannot open: " + lastErrorText());
    case SourceStatus::CannotRead:
        return failed(input, "cannot read: not a regular file");
    case SourceStatus::Opened:
        break;
    }
    // The input as OUT (a name, a link, standard output opened on it) would be overwritten
    // while it is read, or leave the user without the KVD.
    OutputOptions options;
    options.input = &source;
    options.temporaryPrefix = kTemporaryPrefix;
    OutputFile out;
    std::string error;
    if (!openOutput(output, options, out, error)) {
        return failed(out.name, error);
    }

    // The system's reason is taken at the failed call, before anything else can change it.
    std::string readError;
    std::string writeError;
    std::uint64_t written = 0;
    const ReadAt read = [&](std::uint64_t offset, std::span<std::uint8_t> into) {
        if (!readAt(source, offset, into)) {
            readError = lastErrorText();
            return false;
        }
        return true;
    };
    const WriteBytes write = [&](std::span<const std::uint8_t> bytes) {
        if (!writeAll(out.file, bytes)) {
            writeError = lastErrorText();
            return false;
        }
        written += bytes.size();
        return true;
    };
    // Set aside only once the first rows passed their checks: a forged header alone must not
    // take gigabytes of the disk.
    const FirstRowsChecked reserve = [&out](std::uint64_t bmpSize) { reserveOutput(out, bmpSize); };
    const KvdToBmpResult result = convertKvdToBmp(read, fileSize, write, kWindowBytes, reserve);
    const std::string incomplete =
        out.inPlace && written > 0 ? " (an incomplete BMP went to " + out.name + ")" : "";
    const std::string at = "offset " + std::to_string(result.problem.offset) + ": ";
    switch (result.outcome) {
    case KvdToBmpOutcome::Refused:
        return failed(input, at + result.problem.text + incomplete);
    case KvdToBmpOutcome::ReadFailed: {
        // A read that finds the end of the file early sets no error: the size tells whether the
        // file shrank, or never held what its size says (a /sys attribute of "4096" bytes).
        std::uint64_t sizeNow = 0;
        const bool shrank = currentSize(source, sizeNow) && sizeNow < fileSize;
        const std::string reason = shrank              ? "the file shrank while it was read"
                                   : readError.empty() ? "the file is shorter than its size"
                                                       : readError;
        return failed(input, at + "cannot read: " + reason + incomplete);
    }
    case KvdToBmpOutcome::WriteFailed:
        return failed(out.name, "cannot write: " + writeError + incomplete);
    case KvdToBmpOutcome::Done:
        break;
    }
    if (!commitOutput(out, options, error)) {
        return failed(out.name, error + incomplete);
    }
    return kExitSuccess;
}

} // namespace

int runKvdToBmp(int argc, const char* const* argv) {
    useBinaryStandardStreams();
    std::vector<const char*> names;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg{argv[i]};
        // "-" alone is a name (standard output), as is everything after "--".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            names.push_back(argv[i]);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            print(stdout, std::string{kUsage} + kDescription);
            return kExitSuccess;
        } else if (arg == "--version") {
            print(stdout, kVersion);
            return kExitSuccess;
        } else {
            return wrongCommandLine("unknown option " + std::string{arg});
        }
    }
    if (names.size() != 2) {
        return wrongCommandLine("2 file names expected (IN and OUT), " +
                                std::to_string(names.size()) + " given");
    }
    // The rows are read from the end of the file backwards: a pipe cannot be read that way.
    if (std::string_view{names[0]} == "-") {
        return wrongCommandLine(
            "IN must be a file, not standard input (./- names a file called -)");
    }
    return convertFile(names[0], names[1]);
}

} // namespace doz2era
