#include "app/kvd/batch.h"

#include "app/kvd/progress.h"
#include "bmp/bmp_format.h"
#include "bmp/bmp_writer.h"
#include "convert/kvd_to_bmp.h"
#include "kvd/kvd_reader.h"
#include "platform/platform.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace doz2era {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Files up to this size are read whole in one read into the worker's buffer, which is reused from
// file to file: a batch of sprites then costs one read call and no allocation per file.
constexpr std::uint64_t kReadWholeBytes = kWindowBytes;

// The new file beside each output: this and a random part.
constexpr const char* kTemporaryPrefix = ".kvd-";

// One file of the batch.
struct Job {
    std::string input;      // as given or found by the walk; "-" is standard input
    std::string output;     // empty for info
    std::uint64_t size = 0; // for the progress bar only; 0 when it is not shown
};

enum class JobOutcome {
    Done,
    Skipped,
    Failed,
};

// What a job leaves to print, in the order of the jobs.
struct JobReport {
    JobOutcome outcome = JobOutcome::Failed;
    std::string toOutput; // info's line for standard output
    std::string toError;  // the failure line, or -v's line, for standard error
    bool finished = false;
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

fs::path pathOf(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string textOf(const fs::path& path) {
    const std::u8string utf8 = path.u8string();
    return {utf8.begin(), utf8.end()};
}

// True if a walk takes `file` as an input of `command`: *.bmp and *.png to encode, *.kvd
// otherwise, any case.
bool isWalkedInput(const fs::path& file, Command command) {
    const std::string extension = lower(textOf(file.extension()));
    if (command == Command::Encode) {
        return extension == ".bmp" || extension == ".png";
    }
    return extension == ".kvd";
}

// What decode writes into `output`: --format, else -o's extension, else PNG where it is built in.
PictureOutput decodedFormat(const BatchOptions& options, const std::string& output) {
    if (options.format != PictureOutput::Auto) {
        return options.format;
    }
    const std::string extension = lower(textOf(pathOf(output).extension()));
    if (extension == ".bmp") {
        return PictureOutput::Bmp;
    }
    if (extension == ".png") {
        return PictureOutput::Png;
    }
    return pngSupported() ? PictureOutput::Png : PictureOutput::Bmp;
}

const char* outputExtension(const BatchOptions& options) {
    if (options.command == Command::Encode) {
        return ".kvd";
    }
    return decodedFormat(options, "") == PictureOutput::Png ? ".png" : ".bmp";
}

// The output of `file`: beside it, or under `folder` keeping the path below `walked` (the folder
// the walk started from; empty for a file named on the command line), the extension replaced.
std::string outputOf(const fs::path& file, const fs::path& walked, const std::string& folder,
                     const BatchOptions& options) {
    fs::path out;
    if (folder.empty()) {
        out = file;
    } else if (walked.empty()) {
        out = pathOf(folder) / file.filename();
    } else {
        out = pathOf(folder) / file.lexically_relative(walked);
    }
    out.replace_extension(outputExtension(options));
    return textOf(out);
}

// Everything the batch shares between its workers: the jobs, their reports, the counters of the
// progress bar and the lock of standard error.
class Batch {
  public:
    explicit Batch(const BatchOptions& options) : options_(options) {}

    int run();

  private:
    struct Buffers {
        std::vector<std::uint8_t> whole; // a small file, or standard input
    };

    void addInputs();
    void work();
    JobReport runJob(const Job& job, Buffers& buffers);
    JobReport encodeOrDecode(const Job& job, Buffers& buffers);
    JobReport info(const Job& job, Buffers& buffers);
    ReadAt inputReader(bool whole, const Buffers& buffers, const FileHandle& source,
                       std::uint64_t fileSize, std::string& readError);
    void finish(std::size_t index, JobReport report);
    void fail(const std::string& name, const std::string& problem);
    void printError(const std::string& text);

    const BatchOptions& options_;
    bool showProgress_ = false;
    unsigned threadsPerFile_ = 1; // the threads that each file's conversion may use
    std::vector<Job> jobs_;
    std::vector<JobReport> reports_;
    std::size_t failedBeforeJobs_ = 0; // inputs refused while the jobs were listed
    std::atomic<std::size_t> next_{0};
    std::size_t nextToPrint_ = 0;
    std::mutex printing_;
    Progress progress_;
};

void Batch::printError(const std::string& text) {
    progress_.clear();
    // One write per line: standard error is unbuffered, and other programs may share it.
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void Batch::fail(const std::string& name, const std::string& problem) {
    printError("kvd: " + name + ": " + problem + "\n");
}

void Batch::addInputs() {
    std::set<std::string> outputs;
    const auto add = [&](const fs::path& file, const fs::path& walked, const std::string& name) {
        Job job{name, "", 0};
        if (options_.command != Command::Info) {
            job.output = !options_.output.empty()
                             ? options_.output
                             : outputOf(file, walked, options_.outputFolder, options_);
            // Two inputs of one output (a.bmp and a.BMP) would replace each other's file.
            if (job.output != "-" && !outputs.insert(job.output).second) {
                fail(name, "its output " + job.output + " is another input's output too");
                ++failedBeforeJobs_;
                return;
            }
        }
        if (showProgress_ && name != "-") {
            std::error_code ignored;
            const std::uintmax_t size = fs::file_size(file, ignored);
            job.size = size == static_cast<std::uintmax_t>(-1) ? 0 : size;
        }
        jobs_.push_back(std::move(job));
    };
    for (const std::string& input : options_.inputs) {
        if (input == "-") {
            add({}, {}, input);
            continue;
        }
        const fs::path path = pathOf(input);
        std::error_code error;
        if (!fs::is_directory(path, error)) {
            add(path, {}, input);
            continue;
        }
        if (!options_.recursive || options_.command == Command::Info) {
            fail(input, options_.command == Command::Info
                            ? "is a folder"
                            : "is a folder; give -r to convert the files in it");
            ++failedBeforeJobs_;
            continue;
        }
        std::vector<fs::path> found;
        fs::recursive_directory_iterator walk(path, fs::directory_options::skip_permission_denied,
                                              error);
        for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            std::error_code ignored;
            if (walk->is_regular_file(ignored) && isWalkedInput(walk->path(), options_.command)) {
                found.push_back(walk->path());
            }
        }
        if (error) {
            fail(textOf(walk == fs::recursive_directory_iterator() ? path : walk->path()),
                 "cannot read the folder: " + error.message());
            ++failedBeforeJobs_;
        }
        std::sort(found.begin(), found.end());
        for (const fs::path& file : found) {
            add(file, path, textOf(file));
        }
    }
}

// The system's reason for a failed read: a file that shrank sets no error.
std::string readProblem(const FileHandle& source, std::uint64_t fileSize) {
    std::uint64_t sizeNow = 0;
    if (source.isOpen() && currentSize(source, sizeNow) && sizeNow < fileSize) {
        return "cannot read: the file shrank while it was read";
    }
    return "cannot read: " + lastErrorText();
}

// Reads the input at any offset: from buffers.whole when it was read whole (standard input, a
// small file), else from `source`, counting the bytes for the progress bar. A failed read leaves
// its reason in `readError`.
ReadAt Batch::inputReader(bool whole, const Buffers& buffers, const FileHandle& source,
                          std::uint64_t fileSize, std::string& readError) {
    return [this, whole, &buffers, &source, fileSize, &readError](std::uint64_t offset,
                                                                  std::span<std::uint8_t> into) {
        if (whole) {
            const std::uint64_t size = buffers.whole.size();
            if (offset > size || into.size() > size - offset) {
                readError = "cannot read: the file shrank while it was read";
                return false;
            }
            std::copy_n(buffers.whole.data() + offset, into.size(), into.data());
            return true;
        }
        if (!readAt(source, offset, into)) {
            readError = readProblem(source, fileSize);
            return false;
        }
        progress_.addBytes(into.size());
        return true;
    };
}

// True if `output` exists and `input` is not newer (make's rule): nothing to redo.
bool upToDate(const std::string& input, const std::string& output) {
    std::error_code error;
    const fs::file_time_type outputTime = fs::last_write_time(pathOf(output), error);
    if (error) {
        return false;
    }
    const fs::file_time_type inputTime = fs::last_write_time(pathOf(input), error);
    return !error && inputTime <= outputTime;
}

bool exists(const std::string& name) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(pathOf(name), ignored));
}

JobReport skipped(const BatchOptions& options, const Job& job, const char* why) {
    JobReport report{JobOutcome::Skipped, "", "", false};
    if (options.verbose) {
        report.toError = "kvd: " + job.input + ": skipped, " + job.output + " " + why + "\n";
    }
    return report;
}

JobReport failed(const std::string& name, const std::string& problem) {
    return {JobOutcome::Failed, "", "kvd: " + name + ": " + problem + "\n", false};
}

const char* layoutText(std::uint32_t bitDepth) {
    return bitDepth == 24 ? "24-bit layout" : "32-bit layout";
}

JobReport Batch::encodeOrDecode(const Job& job, Buffers& buffers) {
    if (job.output != "-" && options_.update && upToDate(job.input, job.output)) {
        return skipped(options_, job, "is up to date");
    }
    if (job.output != "-" && options_.noClobber && exists(job.output)) {
        return skipped(options_, job, "exists");
    }

    // The input, from a file or standard input; a small file or standard input is held whole.
    FileHandle source;
    std::uint64_t fileSize = 0;
    bool whole = true;
    buffers.whole.clear();
    if (job.input == "-") {
        if (!readStandardInput(buffers.whole)) {
            return failed("standard input", "cannot read: " + lastErrorText());
        }
        fileSize = buffers.whole.size();
    } else {
        switch (openSource(job.input.c_str(), source, fileSize)) {
        case SourceStatus::CannotOpen:
            return failed(job.input, "cannot open: " + lastErrorText());
        case SourceStatus::CannotRead:
            return failed(job.input, "cannot read: not a regular file");
        case SourceStatus::Opened:
            break;
        }
        whole = fileSize <= kReadWholeBytes;
        if (whole) {
            buffers.whole.resize(static_cast<std::size_t>(fileSize));
            if (!readAt(source, 0, buffers.whole)) {
                return failed(job.input, readProblem(source, fileSize));
            }
            progress_.addBytes(fileSize);
        }
    }
    const std::string inputName = job.input == "-" ? "standard input" : job.input;

    std::string readError;
    const ReadAt read = inputReader(whole, buffers, source, fileSize, readError);

    // The input's handle: an output that is the input itself is refused, not renamed over it.
    const OutputOptions outputOptions{options_.noClobber, source.isOpen() ? &source : nullptr,
                                      kTemporaryPrefix};
    OutputFile output;
    std::string outputError; // the whole problem when the output could not be opened
    std::string writeError;  // the system's reason of a failed write
    std::uint64_t written = 0;
    std::uint64_t outputSize = 0; // set aside once the first window of the output is made
    bool reserved = false;
    const auto openTheOutput = [&]() {
        if (!options_.outputFolder.empty()) {
            std::error_code error;
            fs::create_directories(pathOf(job.output).parent_path(), error);
            if (error) {
                outputError = "cannot create its folder: " + error.message();
                return false;
            }
        }
        return openOutput(job.output.c_str(), outputOptions, output, outputError);
    };
    const WriteBytes write = [&](std::span<const std::uint8_t> bytes) {
        // decode: the KVD header was accepted, the first bytes of the BMP are ready.
        if (!output.file.isOpen() && outputError.empty() && !openTheOutput()) {
            return false;
        }
        // Not before: a header alone may claim gigabytes that the rows never fill. A PNG's
        // size is not known before its end.
        if (!reserved && written > 0) {
            if (outputSize > 0) {
                reserveOutput(output, outputSize);
            }
            reserved = true;
        }
        if (!writeAll(output.file, bytes)) {
            writeError = lastErrorText();
            return false;
        }
        written += bytes.size();
        return true;
    };
    const auto incomplete = [&]() {
        return output.inPlace && written > 0 ? " (an incomplete file went to " + output.name + ")"
                                             : std::string{};
    };
    const auto writeFailed = [&]() {
        if (!outputError.empty()) {
            return failed(job.output, outputError);
        }
        return failed(output.name, "cannot write: " + writeError + incomplete());
    };
    // A write that failed without a system error: the encoder's own reason (out of memory).
    const auto encoderFailed = [&](const std::string& problem) {
        if (!outputError.empty() || !writeError.empty()) {
            return writeFailed();
        }
        return failed(output.name.empty() ? job.output : output.name, problem + incomplete());
    };

    std::string done;
    if (options_.command == Command::Encode) {
        const OnAccepted accepted = [&](const EncodeResult& picture) {
            outputSize = picture.kvdSize;
            return openTheOutput();
        };
        const EncodeResult result = encodeToKvd(read, fileSize, options_.layout, write, accepted,
                                                kWindowBytes, threadsPerFile_);
        switch (result.outcome) {
        case EncodeOutcome::NotPicture:
        case EncodeOutcome::Unsupported:
        case EncodeOutcome::Corrupt:
        case EncodeOutcome::TooLarge:
            return failed(inputName, result.problem);
        case EncodeOutcome::ReadFailed:
            return failed(inputName, readError + incomplete());
        case EncodeOutcome::WriteFailed:
            return writeFailed();
        case EncodeOutcome::Done:
            break;
        }
        done = std::string{layoutText(result.bitDepth)} + ", " + std::to_string(result.width) +
               " x " + std::to_string(result.height);
    } else if (decodedFormat(options_, job.output) == PictureOutput::Png) {
        const PngOutputOptions png{options_.compression, threadsPerFile_};
        const KvdToPngResult result = convertKvdToPng(read, fileSize, write, png, kWindowBytes);
        const std::string at = "offset " + std::to_string(result.problem.offset) + ": ";
        switch (result.outcome) {
        case KvdToPngOutcome::Refused:
            return failed(inputName, at + result.problem.text + incomplete());
        case KvdToPngOutcome::Unsupported:
            return failed(inputName, result.problem.text + incomplete());
        case KvdToPngOutcome::ReadFailed:
            return failed(inputName, at + readError + incomplete());
        case KvdToPngOutcome::WriteFailed:
            return encoderFailed(result.problem.text);
        case KvdToPngOutcome::Done:
            break;
        }
        done = "PNG, " + std::to_string(result.header.width) + " x " +
               std::to_string(result.header.height);
    } else {
        std::array<std::uint8_t, kMaxKvdHeaderSize> head{};
        const std::span<std::uint8_t> headBytes = std::span(head).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, head.size())));
        KvdProblem ignored;
        if (read(0, headBytes)) {
            if (const std::optional<KvdHeader> header =
                    readKvdHeader(headBytes, fileSize, ignored)) {
                // Both sides are 16-bit: the product stays far below 2^64.
                outputSize = kBmpHeadersSize +
                             bmpRowStride(header->bitDepth, header->width) * header->height;
            }
        }
        const KvdToBmpResult result = convertKvdToBmp(read, fileSize, write, kWindowBytes);
        const std::string at = "offset " + std::to_string(result.problem.offset) + ": ";
        switch (result.outcome) {
        case KvdToBmpOutcome::Refused:
            return failed(inputName, at + result.problem.text + incomplete());
        case KvdToBmpOutcome::ReadFailed:
            return failed(inputName, at + readError + incomplete());
        case KvdToBmpOutcome::WriteFailed:
            return writeFailed();
        case KvdToBmpOutcome::Done:
            break;
        }
        done = "BMP, " + std::to_string(result.header.width) + " x " +
               std::to_string(result.header.height);
    }
    if (!commitOutput(output, outputOptions, outputError)) {
        return failed(output.name, outputError);
    }
    JobReport report{JobOutcome::Done, "", "", false};
    if (options_.verbose) {
        report.toError = "kvd: " + inputName + " -> " + output.name + " (" + done + ")\n";
    }
    return report;
}

JobReport Batch::info(const Job& job, Buffers& buffers) {
    const std::string name = job.input == "-" ? "standard input" : job.input;
    nlohmann::ordered_json line{{"path", name}, {"valid", false}};
    const auto refused = [&](const std::string& problem, std::optional<std::uint64_t> offset) {
        JobReport report =
            failed(name, (offset ? "offset " + std::to_string(*offset) + ": " : "") + problem);
        if (options_.json) {
            line["problem"] = problem;
            if (offset) {
                line["offset"] = *offset;
            }
            report.toOutput =
                line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            report.toOutput += "\n";
        }
        return report;
    };

    FileHandle source;
    std::uint64_t fileSize = 0;
    buffers.whole.clear();
    if (job.input == "-") {
        if (!readStandardInput(buffers.whole)) {
            return refused("cannot read: " + lastErrorText(), std::nullopt);
        }
        fileSize = buffers.whole.size();
    } else {
        switch (openSource(job.input.c_str(), source, fileSize)) {
        case SourceStatus::CannotOpen:
            return refused("cannot open: " + lastErrorText(), std::nullopt);
        case SourceStatus::CannotRead:
            return refused("cannot read: not a regular file", std::nullopt);
        case SourceStatus::Opened:
            break;
        }
    }
    std::string readError;
    const ReadAt read = inputReader(job.input == "-", buffers, source, fileSize, readError);
    // The whole file is checked as decoding checks it; the BMP itself goes nowhere.
    const WriteBytes discard = [](std::span<const std::uint8_t>) { return true; };
    const KvdToBmpResult result = convertKvdToBmp(read, fileSize, discard, kWindowBytes);
    switch (result.outcome) {
    case KvdToBmpOutcome::Refused:
        return refused(result.problem.text, result.problem.offset);
    case KvdToBmpOutcome::ReadFailed:
    case KvdToBmpOutcome::WriteFailed:
        return refused(readError, result.problem.offset);
    case KvdToBmpOutcome::Done:
        break;
    }
    const KvdHeader& header = result.header;
    JobReport report{JobOutcome::Done, "", "", false};
    if (options_.json) {
        line["valid"] = true;
        line["layout"] = header.bitDepth;
        line["width"] = header.width;
        line["height"] = header.height;
        line["bytes"] = fileSize;
        report.toOutput =
            line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } else {
        report.toOutput = name + ": " + layoutText(header.bitDepth) + ", " +
                          std::to_string(header.width) + " x " + std::to_string(header.height) +
                          ", " + std::to_string(fileSize) + " bytes";
    }
    report.toOutput += "\n";
    return report;
}

JobReport Batch::runJob(const Job& job, Buffers& buffers) {
    return options_.command == Command::Info ? info(job, buffers) : encodeOrDecode(job, buffers);
}

// Records a finished job and prints every report that is due, in the order of the jobs.
void Batch::finish(std::size_t index, JobReport report) {
    progress_.fileDone();
    const std::lock_guard lock(printing_);
    report.finished = true;
    reports_[index] = std::move(report);
    for (; nextToPrint_ < reports_.size() && reports_[nextToPrint_].finished; ++nextToPrint_) {
        JobReport& due = reports_[nextToPrint_];
        if (!due.toOutput.empty()) {
            std::fwrite(due.toOutput.data(), 1, due.toOutput.size(), stdout);
            std::fflush(stdout);
        }
        if (!due.toError.empty() && (due.outcome == JobOutcome::Failed || !options_.quiet)) {
            printError(due.toError);
        }
        // The texts are printed: their memory goes back now, not at the end of the batch.
        due.toOutput = std::string{};
        due.toError = std::string{};
    }
}

void Batch::work() {
    Buffers buffers;
    for (;;) {
        const std::size_t index = next_.fetch_add(1);
        if (index >= jobs_.size()) {
            return;
        }
        finish(index, runJob(jobs_[index], buffers));
    }
}

int Batch::run() {
    const Clock::time_point start = Clock::now();
    showProgress_ = !options_.quiet && errorIsTerminal();
    addInputs();
    reports_.resize(jobs_.size());
    std::uint64_t totalBytes = 0;
    for (const Job& job : jobs_) {
        totalBytes += job.size;
    }
    if (showProgress_) {
        progress_.start(jobs_.size(), totalBytes, printing_);
    }
    // The calling thread is one of the workers: -j 1 starts no thread.
    const std::size_t threads =
        std::clamp<std::size_t>(options_.threads, 1, std::max<std::size_t>(jobs_.size(), 1));
    // The threads left over by the files share their work: all of them for a single file (the
    // deflate strips of a PNG, or its KVD rows made beside its decoding).
    threadsPerFile_ = static_cast<unsigned>(std::max<std::size_t>(options_.threads / threads, 1));
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < threads; ++i) {
        workers.emplace_back([this] { work(); });
    }
    work();
    for (std::thread& worker : workers) {
        worker.join();
    }
    progress_.stop();

    std::size_t counts[3] = {0, 0, failedBeforeJobs_};
    for (const JobReport& report : reports_) {
        ++counts[static_cast<int>(report.outcome)];
    }
    const std::size_t files = jobs_.size() + failedBeforeJobs_;
    if (files > 1 && !options_.quiet) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        char time[32];
        std::snprintf(time, sizeof time, "%.2f s", seconds);
        const std::string summary =
            options_.command == Command::Info
                ? "kvd: " + std::to_string(counts[0]) + " valid, " + std::to_string(counts[2]) +
                      " not valid, " + time + "\n"
                : "kvd: " + std::to_string(counts[0]) + " converted, " + std::to_string(counts[1]) +
                      " skipped, " + std::to_string(counts[2]) + " failed, " + time + "\n";
        const std::lock_guard lock(printing_);
        printError(summary);
    }
    return counts[2] == 0 ? kExitSuccess : kExitFailed;
}

} // namespace

int runBatch(const BatchOptions& options) {
    Batch batch{options};
    return batch.run();
}

} // namespace doz2era
