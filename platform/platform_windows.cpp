#include "platform/platform.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <io.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// Paths are passed to the ...A calls as they are: the application manifest makes UTF-8 the
// process code page, so any name opens.
namespace doz2era {
namespace {

HANDLE handleOf(const FileHandle& file) {
    return reinterpret_cast<HANDLE>(file.native);
}

// One ReadFile or WriteFile moves at most this much (its count is a DWORD).
constexpr DWORD kMaxCall = DWORD{1} << 30;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Names of a temporary file tried before giving up: a name is taken only by a file made in
// between.
constexpr int kNameAttempts = 100;

// How often openDestination tries again for a destination that another run holds.
constexpr DWORD kRetryEveryMilliseconds = 10;

// Writes all `size` bytes at `at` to `handle`, as many calls as it takes; false if one fails.
bool writeAllTo(HANDLE handle, const void* at, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(at);
    while (size > 0) {
        const DWORD want = size < kMaxCall ? static_cast<DWORD>(size) : kMaxCall;
        DWORD put = 0;
        if (!::WriteFile(handle, bytes, want, &put, nullptr) || put == 0) {
            return false;
        }
        bytes += put;
        size -= put;
    }
    return true;
}

HANDLE standardOutputHandle() {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(1));
}

} // namespace

FileHandle::~FileHandle() {
    if (isOpen()) {
        ::CloseHandle(handleOf(*this));
    }
}

SourceStatus openSource(const char* path, FileHandle& file, std::uint64_t& size) {
    // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS: "can not open", as before.
    const HANDLE handle = ::CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return SourceStatus::CannotOpen;
    }
    file.native = reinterpret_cast<std::intptr_t>(handle);
    // Only a disk file has a size to trust: a device (NUL, CON, COM1, in any folder and with any
    // extension) or a pipe has none.
    LARGE_INTEGER bytes{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileSizeEx(handle, &bytes) ||
        bytes.QuadPart < 0) {
        return SourceStatus::CannotRead;
    }
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return SourceStatus::Opened;
}

bool readAt(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> into) {
    // A read that finds the end of the file sets no error: the last error is 0 then.
    ::SetLastError(0);
    std::uint8_t* at = into.data();
    std::size_t left = into.size();
    while (left > 0) {
        // On a handle opened without FILE_FLAG_OVERLAPPED the offset in OVERLAPPED positions the
        // read and the call waits for it.
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(offset);
        position.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD want = left < kMaxCall ? static_cast<DWORD>(left) : kMaxCall;
        DWORD got = 0;
        // 0 bytes: the file ends before the bytes asked for (it shrank since its size was taken).
        if (!::ReadFile(handleOf(file), at, want, &got, &position) || got == 0) {
            if (::GetLastError() == ERROR_HANDLE_EOF) {
                ::SetLastError(0);
            }
            return false;
        }
        at += got;
        left -= got;
        offset += got;
    }
    return true;
}

bool openDestination(const char* path, FileHandle& file) {
    // OPEN_ALWAYS: created if missing, but not truncated before this run holds the lock.
    const HANDLE handle = ::CreateFileA(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    file.native = reinterpret_cast<std::intptr_t>(handle);
    // A device (NUL) has nothing to lock or truncate.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        return true;
    }
    // Waits, a bounded time, while another run writes this destination: the whole range, from
    // offset 0 on. A file system without locks gets its conversion, unprotected.
    const ULONGLONG deadline = ::GetTickCount64() + ULONGLONG{kDestinationWaitSeconds} * 1000;
    for (;;) {
        OVERLAPPED whole{};
        if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                         MAXDWORD, &whole) ||
            ::GetLastError() != ERROR_LOCK_VIOLATION) {
            break;
        }
        if (::GetTickCount64() >= deadline) {
            return false;
        }
        ::Sleep(kRetryEveryMilliseconds);
    }
    LARGE_INTEGER start{};
    return ::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(handle);
}

// Nothing is set aside on Windows: NTFS allocates as the writes arrive.
void reserveSpace(const FileHandle&, std::uint64_t) {}

void releaseUnwritten(const FileHandle&) {}

bool writeAll(const FileHandle& file, std::span<const std::uint8_t> bytes) {
    return writeAllTo(handleOf(file), bytes.data(), bytes.size());
}

bool closeFile(FileHandle& file) {
    const HANDLE handle = handleOf(file);
    file.native = FileHandle::kClosed;
    // Closing releases a lock only some time later: let the next run in at once.
    OVERLAPPED whole{};
    static_cast<void>(::UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole));
    return ::CloseHandle(handle) != 0;
}

bool sameFile(const char* first, const char* second) {
    std::error_code error;
    return std::filesystem::equivalent(first, second, error) && !error;
}

std::string lastErrorText() {
    const DWORD code = ::GetLastError();
    if (code == 0) {
        return {};
    }
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string result = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
    ::LocalFree(text);
    // The system's texts end in ".\r\n" and may hold line breaks: one line, as POSIX gives it.
    for (char& c : result) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    while (!result.empty() && (result.back() == ' ' || result.back() == '.')) {
        result.pop_back();
    }
    return result;
}

bool currentSize(const FileHandle& file, std::uint64_t& size) {
    LARGE_INTEGER bytes{};
    if (!::GetFileSizeEx(handleOf(file), &bytes) || bytes.QuadPart < 0) {
        return false;
    }
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return true;
}

bool removeFile(const char* path) {
    return ::DeleteFileA(path) != 0;
}

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails.
void ignoreBrokenPipes() {}

void useBinaryStandardStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool openStandardOutput(FileHandle& file) {
    const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        return false;
    }
    file.native = reinterpret_cast<std::intptr_t>(handle);
    return true;
}

bool outputIsTerminal() {
    // A console answers GetConsoleMode; a pipe, a file or NUL (which _isatty takes for a
    // terminal) does not.
    DWORD mode = 0;
    return ::GetConsoleMode(standardOutputHandle(), &mode) != 0;
}

bool errorIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(reinterpret_cast<HANDLE>(::_get_osfhandle(2)), &mode) != 0;
}

bool readStandardInput(std::vector<std::uint8_t>& into) {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    constexpr DWORD kChunk = DWORD{64} << 10;
    for (;;) {
        const std::size_t used = into.size();
        into.resize(used + kChunk);
        DWORD got = 0;
        const BOOL ok = ::ReadFile(input, into.data() + used, kChunk, &got, nullptr);
        into.resize(used + got);
        if (!ok) {
            // The writer of a pipe closed its end: the input is complete.
            return ::GetLastError() == ERROR_BROKEN_PIPE;
        }
        if (got == 0) {
            return true;
        }
    }
}

void writeOutput(std::string_view text) {
    // Straight to the handle: no C runtime translation of "\n" stands in the way.
    static_cast<void>(writeAllTo(standardOutputHandle(), text.data(), text.size()));
}

// ---- Outputs that appear whole or not at all ----

namespace {

bool failWith(std::string& error, const char* what) {
    error = std::string{what} + lastErrorText();
    return false;
}

// True if `handle` is the open file `file`: the same volume and file index.
bool isOpenFile(HANDLE handle, const FileHandle* file) {
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    return file != nullptr && file->isOpen() && ::GetFileInformationByHandle(handle, &a) &&
           ::GetFileInformationByHandle(handleOf(*file), &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// The name a symbolic link at `path` leads to, from the open file it leads to; `path` itself when
// it is no link (or the system cannot tell).
std::string linkEnd(const char* path, HANDLE opened) {
    const DWORD attributes = ::GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return path;
    }
    char resolved[MAX_PATH + 8];
    const DWORD length =
        ::GetFinalPathNameByHandleA(opened, resolved, sizeof resolved, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= sizeof resolved) {
        return path;
    }
    // "\\?\C:\folder\name" or "\\?\UNC\server\share\name": the prefix goes, for the ...A
    // calls that take the name.
    const std::string_view name{resolved, length};
    if (name.starts_with("\\\\?\\UNC\\")) {
        return "\\\\" + std::string{name.substr(8)};
    }
    return std::string{name.starts_with("\\\\?\\") ? name.substr(4) : name};
}

// Creates the temporary file beside `target`, with the permissions a new file there gets.
bool createBeside(const std::string& target, const char* prefix, OutputFile& out) {
    // The folder ends at the last separator, or after the drive of a name like "C:picture.bmp".
    const std::size_t separator = target.find_last_of("/\\:");
    const std::string folder =
        separator == std::string::npos ? std::string{} : target.substr(0, separator + 1);
    std::random_device source;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char part[20];
        std::snprintf(part, sizeof part, "%08x%08x", static_cast<unsigned>(source()),
                      static_cast<unsigned>(source()));
        std::string name = folder + prefix + part;
        // CREATE_NEW fails if the name is taken, so no other file is ever opened.
        const HANDLE handle = ::CreateFileA(name.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            out.file.native = reinterpret_cast<std::intptr_t>(handle);
            out.temporary = std::move(name);
            return true;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

} // namespace

OutputFile::~OutputFile() {
    if (!temporary.empty()) {
        // Closed first: Windows only marks an open file for deletion.
        if (file.isOpen()) {
            closeFile(file);
        }
        ::DeleteFileA(temporary.c_str());
    }
}

bool openOutput(const char* path, const OutputOptions& options, OutputFile& out,
                std::string& error) {
    const std::string_view name{path};
    out.name = name == "-" ? "standard output" : path;
    if (name == "-") {
        const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
        if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
            return failWith(error, "cannot write: ");
        }
        if (isOpenFile(handle, options.input)) {
            error = "is the input file itself";
            return false;
        }
        out.file.native = reinterpret_cast<std::intptr_t>(handle);
        out.inPlace = true;
        return true;
    }
    if (name.empty()) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return failWith(error, "cannot create: ");
    }
    // What is there, links followed: nothing, a disk file, a folder or a device. No access is
    // asked for, only the kind; FILE_FLAG_BACKUP_SEMANTICS opens a folder too.
    FileHandle existing;
    const HANDLE probe = ::CreateFileA(path, 0, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        existing.native = reinterpret_cast<std::intptr_t>(probe);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool special = existing.isOpen() && (::GetFileType(probe) != FILE_TYPE_DISK ||
                                               !::GetFileInformationByHandle(probe, &info) ||
                                               (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY));
    if (special) {
        // A device (NUL, CON) takes the bytes in place; a folder fails to open, with the reason.
        const HANDLE handle = ::CreateFileA(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return failWith(error, "cannot create: ");
        }
        out.file.native = reinterpret_cast<std::intptr_t>(handle);
        out.target = path;
        out.inPlace = true;
        return true;
    }
    const bool exists = existing.isOpen();
    const std::string target = exists ? linkEnd(path, probe) : std::string{path};
    if (exists) {
        if (isOpenFile(probe, options.input)) {
            error = "is the input file itself";
            return false;
        }
        if (options.noClobber) {
            ::SetLastError(ERROR_FILE_EXISTS);
            return failWith(error, "cannot create: ");
        }
        // The system decides, as for copy: a read-only file, the file's ACL.
        const HANDLE writable = ::CreateFileA(target.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (writable == INVALID_HANDLE_VALUE) {
            return failWith(error, "cannot create: ");
        }
        ::CloseHandle(writable);
    }
    if (!createBeside(target, options.temporaryPrefix, out)) {
        return failWith(error, "cannot create: ");
    }
    out.target = target;
    out.replacing = exists;
    return true;
}

// Nothing is set aside on Windows (see reserveSpace).
void reserveOutput(const OutputFile&, std::uint64_t) {}

namespace {

// The full path of `path`, or `path` itself if the system cannot tell. ReplaceFile takes the
// folder of its names apart, and Wine's refuses a bare file name ("Directory name invalid").
std::string fullPathOf(const std::string& path) {
    const DWORD size = ::GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return path;
    }
    std::string full(size, '\0');
    const DWORD length = ::GetFullPathNameA(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return path;
    }
    full.resize(length);
    return full;
}

} // namespace

bool commitOutput(OutputFile& out, const OutputOptions& options, std::string& error) {
    if (out.file.isOpen() && !closeFile(out.file)) {
        return failWith(error, "cannot write: ");
    }
    if (out.temporary.empty()) {
        return true;
    }
    const char* from = out.temporary.c_str();
    const char* to = out.target.c_str();
    bool moved = false;
    if (options.noClobber) {
        // Without MOVEFILE_REPLACE_EXISTING the move fails if `to` exists, in one step.
        moved = ::MoveFileExA(from, to, 0) != 0;
    } else if (out.replacing) {
        // ReplaceFile keeps what the replaced file had: its attributes, its ACL, its owner where
        // this user may set it.
        moved = ::ReplaceFileA(fullPathOf(out.target).c_str(), fullPathOf(out.temporary).c_str(),
                               nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
        if (!moved && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
            moved = ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
        }
    } else {
        moved = ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
    }
    if (!moved) {
        return failWith(error, "cannot rename into place: ");
    }
    out.temporary.clear();
    return true;
}

} // namespace doz2era
