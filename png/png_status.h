#pragma once

#include <string>
#include <utility>

namespace doz2era {

// Outcome of reading or writing a PNG.
enum class PngStatus {
    Ok,
    NotPng,      // no PNG signature
    Unsupported, // a valid PNG this program does not take (an unknown critical chunk)
    Corrupt,     // malformed: cut short, bad CRC, broken zlib data, bad header fields
    TooLarge,    // valid, but above a named limit (sides, memory of an interlaced picture)
    ReadFailed,  // the input could not be read (ReadAt, or the RowSource of the writer)
    WriteFailed, // an output write did not take every byte
    OutOfMemory, // an allocation failed
    Stopped,     // the RowSink asked to stop
};

// What went wrong: `text` is a short lower-case phrase such as "bad CRC in chunk IDAT", "file cut
// short" or "broken zlib data", meant to follow "FILE: ".
struct PngProblem {
    PngStatus status = PngStatus::Ok;
    std::string text;
};

// Sets `problem` and returns its status.
inline PngStatus pngFailure(PngProblem& problem, PngStatus status, std::string text) {
    problem.status = status;
    problem.text = std::move(text);
    return status;
}

} // namespace doz2era
