#pragma once

// What the decoder and the writer of the C API share: the record of the last failure, the guard
// that keeps exceptions inside the library, and files opened by path.

#include "kvd.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace doz2era::libkvd {

// The last failure of a handle. `stuck` is set by failures that end the handle (a refused file,
// a failed read or write, memory running out): every later call returns it. A caller's mistake
// sets the message but not `stuck`.
struct Failure {
    kvd_status stuck = KVD_OK;
    std::string message;
    std::uint64_t offset = 0;

    // Records a failure that ends the handle; returns its status.
    kvd_status end(kvd_status status, std::uint64_t at, std::string text) {
        stuck = status;
        message = std::move(text);
        offset = at;
        return status;
    }

    // Records a caller's mistake; returns its status.
    kvd_status mistake(kvd_status status, std::string text) {
        message = std::move(text);
        offset = 0;
        return status;
    }
};

// Runs `body` and returns its status; an exception becomes KVD_ERROR_OUT_OF_MEMORY
// (std::bad_alloc) or KVD_ERROR_INTERNAL, recorded in `failure` as ending the handle.
template <typename Body> kvd_status guarded(Failure& failure, Body&& body) noexcept {
    kvd_status status = KVD_ERROR_INTERNAL;
    const char* text = "internal error";
    try {
        return body();
    } catch (const std::bad_alloc&) {
        status = KVD_ERROR_OUT_OF_MEMORY;
        text = "out of memory";
    } catch (...) {
    }
    failure.stuck = status;
    failure.offset = 0;
    try {
        failure.message = text; // short enough to need no allocation, but a string may throw
    } catch (...) {
        failure.message.clear();
    }
    return status;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The size of an open regular file; nothing for a pipe, a device or when it cannot be taken.
std::optional<std::uint64_t> regularFileSize(std::FILE* file);

// The system's text for the error number `errorNumber`, e.g. "No such file or directory".
std::string systemError(int errorNumber);

} // namespace doz2era::libkvd
