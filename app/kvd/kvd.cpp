/*
 * Reads the kvd command line with CLI11 into a BatchOptions and hands it to runBatch. Encode and
 * decode get their shared options from addBatchOptions, plus one option each; info and help are
 * built directly in runKvd. Help, version and parse errors end the run during parsing. After
 * parsing, the --layout and --format strings become enums, and checkInputs applies the rules the
 * parser cannot. Its own work runs in a fixed order: parse, handle the help subcommand, set the
 * command, check the inputs, run.
 */
#include "app/kvd/kvd.h"

#include "app/kvd/batch.h"
#include "platform/platform.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace doz2era {
namespace {

constexpr const char* kUsage = "Usage: kvd encode|decode [OPTIONS] INPUT...\n"
                               "       kvd info [--json] FILE...\n";
constexpr const char* kTryHelp = "Try 'kvd --help' for more information.\n";
// DOZ2ERA_VERSION must expand to a string literal, since it is joined to "kvd " and "\n" by
// literal concatenation.
constexpr const char* kVersion = "kvd " DOZ2ERA_VERSION "\n";

constexpr const char* kDescription =
    "kvd turns pictures into KVD files and KVD files back into pictures, many at once.\n"
    "\n"
    "Examples:\n"
    "  kvd encode logo.png                 write logo.kvd beside logo.png\n"
    "  kvd encode -r sprites -d out        every *.bmp and *.png under sprites/ into out/\n"
    "  kvd encode -l 32 -o - pic.bmp > pic.kvd\n"
    "  kvd decode pic.kvd                  write pic.png beside pic.kvd\n"
    "  kvd decode -o pic.bmp pic.kvd       a BMP, told by the extension\n"
    "  kvd info --json *.kvd               one JSON object per file\n"
    "  kvd help encode                     the options of encode\n";

// What `kvd SUBCOMMAND --help` and `kvd help SUBCOMMAND` show before the options.
constexpr const char* kEncodeExamples =
    "Turns pictures into KVD files, each beside its INPUT with the extension replaced by .kvd.\n"
    "The format is told by the content. Reads BMP and PNG files.\n"
    "\n"
    "Examples:\n"
    "  kvd encode logo.png                 write logo.kvd\n"
    "  kvd encode -r sprites -d out        every *.bmp and *.png under sprites/ into out/\n"
    "  kvd encode -u -r sprites            only the pictures newer than their KVD file\n"
    "  kvd encode -l 32 -o - pic.bmp > pic.kvd\n"
    "  cat pic.bmp | kvd encode -o pic.kvd -\n"
    "\n";
constexpr const char* kDecodeExamples =
    "Turns KVD files back into pictures, each beside its INPUT with the extension replaced by\n"
    ".png (or .bmp with --format bmp). With -o, the extension .png or .bmp (any case) tells the\n"
    "format; any other name, and standard output, get a PNG unless --format says otherwise.\n"
    "\n"
    "Examples:\n"
    "  kvd decode pic.kvd                  write pic.png\n"
    "  kvd decode -o pic.bmp pic.kvd       write a BMP\n"
    "  kvd decode -r levels -d png         every *.kvd under levels/ into png/, same folders\n"
    "  kvd decode --compression 9 pic.kvd  a smaller PNG, written more slowly\n"
    "  kvd decode -o - pic.kvd | display\n"
    "\n";
constexpr const char* kInfoExamples =
    "Checks KVD files strictly (every header byte, every run byte, the size) and prints the\n"
    "layout, width, height and size of each, one line per file on standard output.\n"
    "\n"
    "Examples:\n"
    "  kvd info pic.kvd\n"
    "  kvd info --json *.kvd | jq .width\n"
    "\n";

// Set as the main help's footer in runKvd.
constexpr const char* kFooter =
    "Exit status: 0 every file done (skipped ones included); 1 a file failed (the others are\n"
    "still done) or, for info, is not a valid KVD; 2 a wrong command line.";

// One fwrite of the exact size, so the message goes out in one call.
void print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

// Returns kExitUsage (2) so that every caller can return its result directly.
int wrongCommandLine(const std::string& problem) {
    print(stderr, "kvd: " + problem + "\n" + kUsage + kTryHelp);
    return kExitUsage;
}

// hardware_concurrency gives 0 when it cannot tell; 1 thread is used then. Set before parsing, so
// -j replaces it.
unsigned defaultThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

// The options that encode and decode share, the same letters meaning the same things.
void addBatchOptions(CLI::App& command, BatchOptions& options, const char* inputText) {
    // Required, so encode or decode without INPUT is a parse error and exit 2; every positional
    // goes into inputs.
    command.add_option("INPUT", options.inputs, inputText)->required()->type_name("");
    CLI::Option* output = command
                              .add_option("-o,--output", options.output,
                                          "write to PATH (one INPUT only; - is standard output)")
                              ->type_name("PATH");
    // With excludes, giving both -d and -o is a parse error.
    command
        .add_option("-d,--output-dir", options.outputFolder,
                    "write the outputs under DIR, keeping the folders below a walked INPUT")
        ->type_name("DIR")
        ->excludes(output);
    command.add_flag("-r,--recursive", options.recursive, "walk the folders given as INPUT");
    // The range refuses 0 threads as a wrong command line.
    command
        .add_option("-j,--jobs", options.threads,
                    "threads in all: files at once, the rest share each file's work "
                    "(default: the cores)")
        ->type_name("N")
        ->check(CLI::Range(1u, 1024u));
    command.add_flag("-u,--update", options.update,
                     "skip an input whose output exists and is not older");
    command.add_flag("-n,--no-clobber", options.noClobber, "never replace an existing output");
    CLI::Option* quiet =
        command.add_flag("-q,--quiet", options.quiet, "no summary and no progress bar");
    // Giving -v together with -q is a parse error.
    command.add_flag("-v,--verbose", options.verbose, "a line for every converted file")
        ->excludes(quiet);
}

// What the parser cannot tell: the rules between INPUT, -o and standard input. Empty if none
// is broken, else what is wrong.
std::string checkInputs(const BatchOptions& options) {
    // Counts the "-" entries; the count is checked only after the -o rules, so with -o, "- -" is
    // refused as two INPUTs.
    std::size_t standardInputs = 0;
    for (const std::string& input : options.inputs) {
        standardInputs += input == "-" ? 1 : 0;
    }
    if (!options.output.empty()) {
        if (options.inputs.size() != 1) {
            return "-o takes one INPUT, " + std::to_string(options.inputs.size()) + " given";
        }
        // The error_code form returns false, not throwing, for a path that cannot be examined.
        std::error_code ignored;
        if (std::filesystem::is_directory(options.inputs[0], ignored)) {
            return "-o takes one file, and " + options.inputs[0] + " is a folder";
        }
    } else if (standardInputs > 0 && options.command != Command::Info) {
        return "standard input (-) needs -o";
    }
    if (standardInputs > 1) {
        return "standard input (-) given more than once";
    }
    return {};
}

// The help of a subcommand: what it does and examples first, then the options.
std::string helpOf(CLI::App& command) {
    // A name other than the three gets no examples, only the options.
    const std::string& name = command.get_name();
    const char* examples = name == "encode"   ? kEncodeExamples
                           : name == "decode" ? kDecodeExamples
                           : name == "info"   ? kInfoExamples
                                              : "";
    // The text of the examples ends in a blank line, which separates it from CLI11's help.
    return examples + command.help("kvd");
}

} // namespace

int runKvd(int argc, const char* const* argv) {
    // Switches the standard streams to binary, for pictures and KVD data read from "-" or written
    // with "-o -".
    useBinaryStandardStreams();
    BatchOptions options;
    options.threads = defaultThreads();
    // Stays "auto" unless -l is given; it becomes LayoutChoice::Auto below.
    std::string layout = "auto";

    CLI::App app{kDescription, "kvd"};
    app.footer(kFooter);
    // Exactly one subcommand; none, or a second, is a parse error.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string{"kvd "} + DOZ2ERA_VERSION,
                         "print the version and exit");

    CLI::App* encode = app.add_subcommand("encode", "pictures (BMP, PNG) -> KVD files");
    addBatchOptions(*encode, options,
                    "pictures, folders with -r (for *.bmp and *.png), - standard input");
    encode
        ->add_option("-l,--layout", layout,
                     "auto (32 when the picture has alpha, else 24), 24 or 32")
        ->type_name("LAYOUT")
        ->check(CLI::IsMember({"auto", "24", "32"}));

    CLI::App* decode = app.add_subcommand("decode", "KVD files -> pictures (PNG, BMP)");
    addBatchOptions(*decode, options, "KVD files, folders with -r (for *.kvd), - standard input");
    // "auto" is not among the accepted values, so it can only come from this default.
    std::string format = "auto";
    decode->add_option("-f,--format", format, "png or bmp (default: -o's extension, else png)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"png", "bmp"}));
    decode
        ->add_option("-c,--compression", options.compression,
                     "zlib level of a PNG, 0 (stored) to 9 (smallest); default: the fastest")
        ->type_name("0-9")
        ->check(CLI::Range(0, 9));

    CLI::App* info = app.add_subcommand("info", "what KVD files hold, checked strictly");
    // Shares options.inputs with encode and decode; only one subcommand is ever parsed, so they
    // never mix.
    info->add_option("FILE", options.inputs, "KVD files; - standard input")
        ->required()
        ->type_name("");
    info->add_flag("--json", options.json,
                   "one JSON object per file and line: path, valid, layout, width, height, "
                   "bytes, or problem and offset");
    info->add_flag("-q,--quiet", options.quiet, "no summary");

    // The name is optional: "kvd help" alone shows the main help.
    CLI::App* help = app.add_subcommand("help", "the help of a subcommand");
    std::string helpName;
    help->add_option("SUBCOMMAND", helpName, "encode, decode or info")->type_name("");

    // Before parsing: once a subcommand is parsed, help() shows that subcommand's.
    const std::string mainHelp = app.help();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // The subcommands parsed so far: "kvd decode --help" shows decode's examples and options,
        // and "kvd --help" the main help.
        const std::vector<CLI::App*> chosen = app.get_subcommands();
        print(stdout, chosen.empty() ? app.help() : helpOf(*chosen.front()));
        return kExitSuccess;
    } catch (const CLI::CallForAllHelp&) {
        print(stdout, app.help("", CLI::AppFormatMode::All));
        return kExitSuccess;
    } catch (const CLI::CallForVersion&) {
        print(stdout, kVersion);
        return kExitSuccess;
    } catch (const CLI::ParseError& error) {
        // CLI11's message, such as an unknown option or a missing INPUT, then the usage and a
        // hint.
        return wrongCommandLine(error.what());
    }
    if (help->parsed()) {
        // mainHelp is used here because it was captured before parsing.
        if (helpName.empty()) {
            print(stdout, mainHelp);
            return kExitSuccess;
        }
        // "kvd help decode" prints decode's help; "kvd help foo" is a wrong command line (exit 2).
        for (CLI::App* command : {encode, decode, info}) {
            if (command->get_name() == helpName) {
                print(stdout, helpOf(*command));
                return kExitSuccess;
            }
        }
        return wrongCommandLine("no subcommand " + helpName + " (encode, decode, info)");
    }

    // Help returned above and exactly one subcommand was parsed, so neither encode nor decode
    // means info.
    options.command = encode->parsed()   ? Command::Encode
                      : decode->parsed() ? Command::Decode
                                         : Command::Info;
    // The check on -l already limits it to auto, 24 and 32, so anything other than 24 or 32 is
    // "auto".
    options.layout = layout == "24"   ? LayoutChoice::Force24
                     : layout == "32" ? LayoutChoice::Force32
                                      : LayoutChoice::Auto;
    // Decode's check allows only png and bmp, so any other value is the "auto" default, which
    // encode and info always keep.
    options.format = format == "png"   ? PictureOutput::Png
                     : format == "bmp" ? PictureOutput::Bmp
                                       : PictureOutput::Auto;
    // Runs after options.command is set, because the standard-input rule differs for info.
    if (const std::string problem = checkInputs(options); !problem.empty()) {
        return wrongCommandLine(problem);
    }
    // The batch's own status: 0 when every file is done or skipped, 1 when one failed.
    return runBatch(options);
}

} // namespace doz2era
