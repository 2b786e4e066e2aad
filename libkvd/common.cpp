/*
 * Helpers the C API shares: the size of an opened file if it is a regular file, the text for an
 * errno value, and the exported version, status texts and free function. The decoder takes its
 * known input size from regularFileSize, so any other file is read as a stream of unknown length.
 */
#include "libkvd/internal.h"

#include <cstdlib>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

namespace doz2era::libkvd {

#ifdef _WIN32
// Windows form: _fstat64 on the stream's descriptor; nothing when the call fails, the file is not
// regular, or the size is negative.
std::optional<std::uint64_t> regularFileSize(std::FILE* file) {
    struct _stat64 status {};
    if (_fstat64(_fileno(file), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG ||
        status.st_size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_size);
}
#else
// POSIX form, same rules; nothing makes the decoder check the length only at kvd_decoder_finish.
std::optional<std::uint64_t> regularFileSize(std::FILE* file) {
    struct stat status {};
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_size);
}
#endif

std::string systemError(int errorNumber) {
    return std::generic_category().message(errorNumber);
}

} // namespace doz2era::libkvd

extern "C" {

uint32_t kvd_version(void) {
    return KVD_VERSION;
}

const char* kvd_strerror(kvd_status status) {
    switch (status) {
    case KVD_OK:
        return "ok";
    case KVD_NEED_MORE_INPUT:
        return "more input needed";
    case KVD_ERROR_INVALID_ARGUMENT:
        return "invalid argument";
    case KVD_ERROR_STATE:
        return "call out of order";
    case KVD_ERROR_NOT_KVD:
        return "not a KVD file";
    case KVD_ERROR_CORRUPT:
        return "damaged KVD file";
    case KVD_ERROR_TRUNCATED:
        return "KVD file cut short";
    case KVD_ERROR_IO:
        return "input/output error";
    case KVD_ERROR_OUT_OF_MEMORY:
        return "out of memory";
    case KVD_ERROR_BUFFER_TOO_SMALL:
        return "buffer too small";
    case KVD_ERROR_TOO_LARGE:
        return "picture too large";
    case KVD_ERROR_INTERNAL:
        return "internal error";
    }
    // Reached for a value outside the listed statuses, as the switch has no default.
    return "unknown status";
}

void kvd_free(void* bytes) {
    std::free(bytes);
}

} // extern "C"
