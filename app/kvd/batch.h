#pragma once

#include "convert/encode_to_kvd.h"
#include "convert/png_conversions.h"

#include <string>
#include <vector>

namespace doz2era {

// Exit statuses of kvd.
inline constexpr int kExitSuccess = 0; // every file done or skipped (or the help printed)
inline constexpr int kExitFailed = 1;  // some file failed (the others are still done)
inline constexpr int kExitUsage = 2;   // a wrong command line

enum class Command {
    Encode, // pictures -> KVD
    Decode, // KVD -> PNG or BMP
    Info,   // what a KVD file holds, checked strictly
};

// What decode writes: Auto follows -o's extension (.png, .bmp, any case), else PNG (BMP in a build
// without PNG).
enum class PictureOutput {
    Auto,
    Png,
    Bmp,
};

// A checked command line: what runBatch does.
struct BatchOptions {
    Command command = Command::Encode;
    std::vector<std::string> inputs; // files, folders (with recursive), or "-" for standard input
    std::string output;              // -o: the one output ("-" for standard output); or empty
    std::string outputFolder;        // -d: outputs under this folder; or empty
    LayoutChoice layout = LayoutChoice::Auto;
    PictureOutput format = PictureOutput::Auto; // decode
    int compression = kDefaultCompression;      // decode to PNG: zlib's level 0-9, or the default
    unsigned threads = 1; // threads in all: files converted at once, the rest shared by their work
    bool recursive = false;
    bool update = false;    // skip an input whose output exists and is not older
    bool noClobber = false; // never replace an existing output
    bool quiet = false;     // no summary, no progress
    bool verbose = false;   // a line per converted or skipped file
    bool json = false;      // info: one JSON object per file on standard output
};

// Runs the command on every input: converts (or, for info, checks) each file, prints one line on
// standard error per failed file, a progress bar while standard error is a terminal and the work
// takes a while, and a summary for more than one file. Returns the exit status.
int runBatch(const BatchOptions& options);

} // namespace doz2era
