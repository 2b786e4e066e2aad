#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the programs need of the operating system: open a source and read it at offsets, open a
// destination that no other run writes at the same time, write it and close it; for a destination
// that must appear whole or not at all, a new file beside it that is renamed over it once complete.
// One source file per platform family implements it (platform_posix.cpp, platform_windows.cpp).
namespace doz2era {

// An open file, closed when the handle goes. `native` is a POSIX descriptor or a Windows HANDLE.
struct FileHandle {
    FileHandle() = default;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    bool isOpen() const { return native != kClosed; }

    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t native = kClosed;
};

enum class SourceStatus {
    Opened,
    CannotOpen, // the file does not exist or may not be opened
    CannotRead, // opened, but not a regular file (a directory, FIFO or device has no size to trust)
};

// Opens the regular file at `path` for reading and sets `size` to its size. Never blocks on a
// FIFO or a device.
SourceStatus openSource(const char* path, FileHandle& file, std::uint64_t& size);

// Reads exactly `into.size()` bytes at `offset`; false on an error or when the file ends first.
// When the file ends first there is no error, and lastErrorText() is empty.
bool readAt(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> into);

// How long openDestination waits for another run that holds the destination: long enough for the
// runs of a batch that name one file (pic.bmp and pic.txt) to follow each other, short enough that
// a lock held by anyone who may read the file (flock x.kvd sleep 1000) cannot stall a run.
inline constexpr int kDestinationWaitSeconds = 5;

// Opens the destination at `path` for writing, creating it if needed, without waiting for a
// reader (a FIFO that nobody reads is refused). A regular file is then taken (an advisory lock,
// held until the handle is closed), waiting at most kDestinationWaitSeconds while another run
// holds it, and only then truncated, so that two runs naming one destination never write it at
// once. A device or a FIFO is neither locked nor truncated. On a file system that refuses locks
// the file is written unlocked. False if the file cannot be opened, is held by another run past
// the wait (then it is left as it was), or cannot be truncated.
bool openDestination(const char* path, FileHandle& file);

// Tells the file system, where it can be told, that `size` bytes are about to be written to the
// destination, so that it sets the space aside in one step instead of block by block while the
// runs arrive (on Linux, fallocate without changing the file size). A hint only: the content,
// the outcome and the message are the same whether or not it is taken. Until the space is
// written or released, it stays set aside past the end of the file.
void reserveSpace(const FileHandle& file, std::uint64_t size);

// Gives back the space that reserveSpace set aside beyond what was written, after a failed
// conversion (the file keeps its size and the bytes written).
void releaseUnwritten(const FileHandle& file);

// Writes every byte of `bytes` at the current position; false if any did not go out.
bool writeAll(const FileHandle& file, std::span<const std::uint8_t> bytes);

// Closes the file now; false if the system reports that the close failed (a write that only shows
// at the close on some file systems).
bool closeFile(FileHandle& file);

// True if both paths name one existing file (the same name, a link, or another spelling of it).
bool sameFile(const char* first, const char* second);

// The system's description of the error of the last call above that failed (strerror(errno) in the
// C locale, or the text of GetLastError()), for a message: one line, no final full stop. Empty
// when that call set no error (readAt at the end of the file).
std::string lastErrorText();

// Sets `size` to the size the open file has now; false if the system cannot tell.
bool currentSize(const FileHandle& file, std::uint64_t& size);

// Deletes the file at `path`; false if it could not be deleted.
bool removeFile(const char* path);

// Makes a write to a pipe or FIFO whose reader has gone fail (EPIPE) instead of ending the process
// with SIGPIPE (nothing to do on Windows). Called once, at the start.
void ignoreBrokenPipes();

// Makes standard output and standard error binary streams, so that a byte 0x0A leaves as it is and
// not as "\r\n" (Windows; nothing to do elsewhere). Called once, before anything is printed.
void useBinaryStandardStreams();

// Sets `file` to standard output, for writing a file's bytes there with writeAll; closeFile
// closes it, and its result says whether the last bytes went out. False if there is none.
bool openStandardOutput(FileHandle& file);

// True if standard output is a terminal (a console on Windows); false for a pipe, a file or a
// device that is not a terminal.
bool outputIsTerminal();

// True if standard error is a terminal (a console on Windows): where a progress line may go.
bool errorIsTerminal();

// Appends everything that standard input holds, up to its end, to `into` (in binary mode on
// Windows). False on a read error; `into` then holds what came before it.
bool readStandardInput(std::vector<std::uint8_t>& into);

// Writes all of `text` to standard output with as few system writes as the system allows: one
// for any line of doz2era, so that runs sharing a pipe or a log file never split each other's
// lines. No stdio buffer stands between the caller and the system. A write that fails is dropped
// (doz2era's exit status never changes).
void writeOutput(std::string_view text);

// ---- Outputs that appear whole or not at all (kvd2bmp, kvd) ----

// An output being written. A regular file, new or existing, is written to a new temporary file
// beside the final target and renamed over it by commitOutput. Symbolic links at the name are
// followed, as cp and a shell redirection follow them: the file they lead to is replaced (or
// created, for a link to a missing file) and the links stay. A device, a FIFO, standard output,
// and anything reached through /dev or /proc (/dev/stdout, /dev/fd/1, /proc/self/fd/1) are
// written in place: nothing is ever created or renamed under /dev or /proc. Until commitOutput
// succeeds, the destructor closes and removes the temporary file, so an output that failed
// leaves no new file and an existing one untouched (a run killed by a signal leaves the
// temporary file behind).
struct OutputFile {
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    FileHandle file;        // where the bytes go
    std::string name;       // the name to show in messages ("standard output" for "-")
    std::string target;     // the file that commitOutput replaces: the name with links followed
    std::string temporary;  // the new file beside `target`; empty when written in place
    bool inPlace = false;   // a device, a FIFO or standard output: bytes that went out stay out
    bool replacing = false; // `target` existed when the output was opened
};

struct OutputOptions {
    // Refuse to replace an existing file: at open, and race-free at commit.
    bool noClobber = false;
    const FileHandle* input = nullptr;         // refuse an output that is this file (the input)
    const char* temporaryPrefix = ".doz2era-"; // the temporary file: this and a random part
};

// Opens `path` for writing as described at OutputFile; "-" is standard output. Refuses, before
// anything is created or written: an empty name, a folder, an existing file that the user may not
// write (the system decides, as for cp: root may write any file, even one of mode 0444), an
// existing regular file with noClobber, and an output that is the input itself (by name, link,
// or as standard output). A new temporary file is created with mode 0666 less the umask, and a
// default ACL of its folder applies, as for a file that a shell redirection creates. One that
// replaces an existing file takes that file's permission bits and access ACL at once (and, run as
// root, its owner and group; otherwise the set-user-ID, set-group-ID and sticky bits are dropped,
// as the owner changes), so that it is never readable by more users than the file it replaces. A
// regular file written in place (through /dev/stdout) is truncated, as cp truncates it. On
// Windows, where a symbolic link needs a privilege, a link to a missing file is replaced, and
// commitOutput's ReplaceFile gives the new file the attributes and ACL of the one it replaces.
// False with `error` set to a short phrase ("cannot create: Permission denied", "is the input file
// itself"); whatever `out` holds then goes with its destructor.
bool openOutput(const char* path, const OutputOptions& options, OutputFile& out,
                std::string& error);

// Sets the size of the complete output aside on the disk (see reserveSpace), for a temporary
// file only; call it once the first window of rows has been checked, not before.
void reserveOutput(const OutputFile& out, std::uint64_t size);

// Completes a written output: closes it (a failed close is a failed write: "cannot write: ...")
// and, for a temporary file, renames it over the target in one step ("cannot rename into place:
// ..."), without replacing a file that appeared meanwhile when noClobber is set. False with
// `error` set on any failure; the destructor then removes the temporary file and an existing
// target is untouched.
bool commitOutput(OutputFile& out, const OutputOptions& options, std::string& error);

} // namespace doz2era
