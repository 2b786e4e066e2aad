#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

namespace doz2era {
namespace {

int descriptor(const FileHandle& file) {
    return static_cast<int>(file.native);
}

// One read() or write() moves at most this much: Linux caps a call just below 2 GiB anyway.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;

// Calls `call(done, count)`, one read or write of `count` bytes from byte `done` on that returns
// how many moved, until all `size` bytes have; again after a signal. False on an error, or when a
// call moves nothing (the end of the file, a device that takes no more).
template <typename Call> bool moveAll(std::size_t size, Call call) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = call(done, std::min(size - done, kMaxCall));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

FileHandle::~FileHandle() {
    if (isOpen()) {
        ::close(descriptor(*this));
    }
}

SourceStatus openSource(const char* path, FileHandle& file, std::uint64_t& size) {
    // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return SourceStatus::CannotOpen;
    }
    file.native = fd;
    struct stat info {};
    // Only a regular file has a size to trust: a directory, FIFO or device (/dev/zero) has none.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        return SourceStatus::CannotRead;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return SourceStatus::Opened;
}

bool readAt(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> into) {
    // A read that finds the end of the file sets no error: errno stays 0 then.
    errno = 0;
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - into.size()) {
        return false;
    }
    // 0 bytes read: the file ends before the bytes asked for (it shrank since its size was taken).
    return moveAll(into.size(), [&](std::size_t done, std::size_t count) {
        return ::pread(descriptor(file), into.data() + done, count,
                       static_cast<off_t>(offset + done));
    });
}

namespace {

// Takes the lock on the regular file `fd`, trying again every few milliseconds while another run
// holds it. True once it is held, and at once where the file system has no locks (ENOLCK,
// EOPNOTSUPP, EINVAL on some network mounts: the file is then written unprotected); false if it
// is still held by another after `seconds`.
bool lockWithin(int fd, int seconds) {
    constexpr auto kRetryEvery = std::chrono::milliseconds(10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kRetryEvery);
    }
}

} // namespace

bool openDestination(const char* path, FileHandle& file) {
    // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of waiting for one. No
    // O_TRUNC: the file is truncated only once this run holds the lock.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    file.native = fd;
    // The writes themselves may wait (a FIFO whose reader is slow). F_SETFL changes only the
    // status flags (O_NONBLOCK, O_APPEND and the like), none of which this run wants.
    if (::fcntl(fd, F_SETFL, 0) != 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return false;
    }
    // A FIFO or a device (/dev/null) is shared by unrelated runs, which must not queue behind each
    // other, and has nothing to truncate.
    if (!S_ISREG(info.st_mode)) {
        return true;
    }
    if (!lockWithin(fd, kDestinationWaitSeconds) || ::fstat(fd, &info) != 0) {
        return false;
    }
    // A new file has nothing to truncate. An empty file with blocks still holds space that a
    // killed run set aside: the truncation frees it.
    const bool empty = info.st_size == 0 && info.st_blocks == 0;
    return empty || ::ftruncate(fd, 0) == 0;
}

#if defined(__linux__)
void reserveSpace(const FileHandle& file, std::uint64_t size) {
    // Without it, ext4 and others reserve and map the destination block by block as the writes
    // arrive, a sixth of the time a large picture takes. A file under 1 MiB leaves in a few
    // writes: not worth the call.
    constexpr std::uint64_t kWorthReserving = std::uint64_t{1} << 20;
    if (size <= kWorthReserving ||
        size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return;
    }
    const int fd = descriptor(file);
    struct stat info {};
    struct statfs fileSystem {};
    // Only a regular file has blocks; tmpfs has none to set aside and would only fill memory
    // pages ahead of the writes.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fstatfs(fd, &fileSystem) != 0 ||
        fileSystem.f_type == TMPFS_MAGIC) {
        return;
    }
    // FALLOC_FL_KEEP_SIZE: the file size stays as written. A refusal (a file system without the
    // call, no space left) is ignored: the writes then decide.
    static_cast<void>(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)));
}

void releaseUnwritten(const FileHandle& file) {
    const int fd = descriptor(file);
    struct stat info {};
    // Truncating a file to its own size frees the blocks set aside past its end.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        static_cast<void>(::ftruncate(fd, info.st_size));
    }
}
#else
void reserveSpace(const FileHandle&, std::uint64_t) {}

void releaseUnwritten(const FileHandle&) {}
#endif

bool writeAll(const FileHandle& file, std::span<const std::uint8_t> bytes) {
    return moveAll(bytes.size(), [&](std::size_t done, std::size_t count) {
        return ::write(descriptor(file), bytes.data() + done, count);
    });
}

bool closeFile(FileHandle& file) {
    const int fd = descriptor(file);
    file.native = FileHandle::kClosed;
    // After close() the descriptor is gone whatever it returns (even EINTR on Linux): no retry.
    return ::close(fd) == 0;
}

bool sameFile(const char* first, const char* second) {
    struct stat a {};
    struct stat b {};
    return ::stat(first, &a) == 0 && ::stat(second, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::string lastErrorText() {
    // The program never calls setlocale: the texts are those of the C locale, in English.
    return errno == 0 ? std::string{} : std::strerror(errno);
}

bool currentSize(const FileHandle& file, std::uint64_t& size) {
    struct stat info {};
    if (::fstat(descriptor(file), &info) != 0 || info.st_size < 0) {
        return false;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

bool removeFile(const char* path) {
    return ::unlink(path) == 0;
}

void ignoreBrokenPipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

void useBinaryStandardStreams() {
    // POSIX streams do not translate line ends.
}

bool openStandardOutput(FileHandle& file) {
    if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        return false;
    }
    file.native = STDOUT_FILENO;
    return true;
}

bool outputIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool errorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

bool readStandardInput(std::vector<std::uint8_t>& into) {
    constexpr std::size_t kChunk = std::size_t{64} << 10;
    for (;;) {
        const std::size_t used = into.size();
        into.resize(used + kChunk);
        const ssize_t n = ::read(STDIN_FILENO, into.data() + used, kChunk);
        if (n < 0 && errno == EINTR) {
            into.resize(used);
            continue;
        }
        into.resize(used + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n <= 0) {
            return n == 0;
        }
    }
}

void writeOutput(std::string_view text) {
    // One write of at most PIPE_BUF bytes (4096 on Linux, far above the longest line) into a pipe
    // is never mixed with another process's write; on a file opened for appending, one write lands
    // whole at the end. Only a signal or a full device leaves a part for a second write.
    static_cast<void>(moveAll(text.size(), [&](std::size_t done, std::size_t count) {
        return ::write(STDOUT_FILENO, text.data() + done, count);
    }));
}

// ---- Outputs that appear whole or not at all ----

namespace {

// Links followed from one name before giving up, as the kernel's own limit (ELOOP).
constexpr int kMaxLinks = 40;

// Names of a temporary file tried before giving up: a name is taken only by a file made in
// between.
constexpr int kNameAttempts = 100;

// The folder part of `path`, up to and including its last '/'; empty for a bare name.
std::string folderOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string{slash == std::string_view::npos ? std::string_view{}
                                                       : path.substr(0, slash + 1)};
}

// True if the folder holding `path`, with its links resolved, is /dev or /proc or lies below
// them: what is there belongs to the system (devices, the descriptors of a process), and is
// written in place, never created or replaced.
bool inSystemFolder(const std::string& path) {
    const std::string folder = folderOf(path);
    char* real = ::realpath(folder.empty() ? "." : folder.c_str(), nullptr);
    if (real == nullptr) {
        return false;
    }
    const std::string_view resolved{real};
    bool system = false;
    for (const std::string_view root : {std::string_view{"/dev"}, std::string_view{"/proc"}}) {
        system = system || resolved == root ||
                 (resolved.starts_with(root) && resolved[root.size()] == '/');
    }
    std::free(real);
    return system;
}

// Where a name leads once its symbolic links are followed.
struct LinkEnd {
    std::string path;    // the last name reached
    bool exists = false; // something other than a link is there (`info`)
    bool system = false; // the links reach into /dev or /proc: written in place by the first name
    struct stat info {};
};

// Follows the symbolic links from `name` as open() would, stopping at a missing file (a new
// output, or a link that dangles) and at the system folders. False with errno set if a link
// cannot be read, the links loop, or a folder on the way cannot be searched.
bool followLinks(const char* name, LinkEnd& end) {
    std::string current = name;
    for (int links = 0;; ++links) {
        end.path = current;
        if (inSystemFolder(current)) {
            end.system = true;
            return true;
        }
        if (::lstat(current.c_str(), &end.info) != 0) {
            return errno == ENOENT;
        }
        if (!S_ISLNK(end.info.st_mode)) {
            end.exists = true;
            return true;
        }
        if (links == kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        std::string text(PATH_MAX, '\0');
        const ssize_t length = ::readlink(current.c_str(), text.data(), text.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<std::size_t>(length) == text.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        text.resize(static_cast<std::size_t>(length));
        // A relative link is relative to the folder that holds it.
        current = text.starts_with('/') ? text : folderOf(current) + text;
    }
}

// True if `info` describes the open file `file` (the same device and inode).
bool isOpenFile(const struct stat& info, const FileHandle* file) {
    struct stat other {};
    return file != nullptr && file->isOpen() && ::fstat(descriptor(*file), &other) == 0 &&
           other.st_dev == info.st_dev && other.st_ino == info.st_ino;
}

// A random part for a temporary file's name. Where getrandom() fails (a kernel before 3.17, or one
// whose pool is not ready yet) the time and the process id still make a name that O_EXCL checks.
std::uint64_t randomPart() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        value = static_cast<std::uint64_t>(
                    std::chrono::steady_clock::now().time_since_epoch().count()) ^
                (static_cast<std::uint64_t>(::getpid()) << 32);
    }
    return value;
}

// Creates the temporary file beside `target`. Mode 0666 less the umask, and a default ACL of the
// folder applies: what a shell redirection would give a new file of that name.
bool createBeside(const std::string& target, const char* prefix, OutputFile& out) {
    const std::string folder = folderOf(target);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char part[20];
        std::snprintf(part, sizeof part, "%016llx", static_cast<unsigned long long>(randomPart()));
        std::string name = folder + prefix + part;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            out.file.native = fd;
            out.temporary = std::move(name);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// Gives the temporary file `fd` what the file it replaces has, as cp writing into that file would
// leave it: the permission bits and the access ACL, and, for root, the owner and the group.
void takeAttributesOf(int fd, const struct stat& replaced, const std::string& target) {
    mode_t mode = replaced.st_mode & 07777;
    // Before the mode: a change of owner clears the set-user-ID and set-group-ID bits. Without the
    // old owner (not root, or a file system that keeps none) those bits would grant this user's
    // rights, and go.
    if (::geteuid() != 0 || ::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
        mode &= 0777;
    }
#if defined(__linux__)
    // An access ACL of the replaced file comes along; one that the folder's default ACL gave the
    // new file goes, so that no user reads the new file who could not read the old one.
    constexpr const char* kAccessAcl = "system.posix_acl_access";
    char acl[4096];
    const ssize_t length = ::getxattr(target.c_str(), kAccessAcl, acl, sizeof acl);
    if (length > 0) {
        static_cast<void>(::fsetxattr(fd, kAccessAcl, acl, static_cast<std::size_t>(length), 0));
    } else {
        static_cast<void>(::fremovexattr(fd, kAccessAcl));
    }
#else
    static_cast<void>(target);
#endif
    static_cast<void>(::fchmod(fd, mode));
}

bool failWith(std::string& error, const char* what) {
    error = std::string{what} + lastErrorText();
    return false;
}

// Opens an existing device, FIFO or file of the system folders for writing where it is.
bool openInPlace(const char* path, const OutputOptions& options, OutputFile& out,
                 std::string& error) {
    // No O_CREAT: nothing is created under /dev or /proc, and everything else written in place
    // exists. O_NONBLOCK: a FIFO without a reader is refused at once (ENXIO) instead of waiting.
    const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return failWith(error, "cannot create: ");
    }
    out.file.native = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
        return failWith(error, "cannot create: ");
    }
    // Before the truncation below: /dev/stdout may be the input itself.
    if (isOpenFile(info, options.input)) {
        error = "is the input file itself";
        return false;
    }
    // A file behind /dev/stdout starts anew, as cp and a redirection start it.
    if (S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0) {
        return failWith(error, "cannot create: ");
    }
    out.target = path;
    out.inPlace = true;
    return true;
}

} // namespace

OutputFile::~OutputFile() {
    if (!temporary.empty()) {
        if (file.isOpen()) {
            closeFile(file);
        }
        ::unlink(temporary.c_str());
    }
}

bool openOutput(const char* path, const OutputOptions& options, OutputFile& out,
                std::string& error) {
    const std::string_view name{path};
    out.name = name == "-" ? "standard output" : path;
    if (name == "-") {
        struct stat info {};
        if (::fstat(STDOUT_FILENO, &info) != 0) {
            return failWith(error, "cannot write: ");
        }
        if (isOpenFile(info, options.input)) {
            error = "is the input file itself";
            return false;
        }
        out.file.native = STDOUT_FILENO;
        out.inPlace = true;
        return true;
    }
    if (name.empty()) {
        errno = ENOENT;
        return failWith(error, "cannot create: ");
    }
    LinkEnd end;
    if (!followLinks(path, end)) {
        return failWith(error, "cannot create: ");
    }
    // A folder fails to open there, with the system's reason.
    if (end.system || (end.exists && !S_ISREG(end.info.st_mode))) {
        return openInPlace(path, options, out, error);
    }
    if (end.exists) {
        if (isOpenFile(end.info, options.input)) {
            error = "is the input file itself";
            return false;
        }
        if (options.noClobber) {
            errno = EEXIST;
            return failWith(error, "cannot create: ");
        }
        // The system decides, as it does for cp: the permission bits, an ACL, a read-only mount.
        // Root passes the bits, and replaces a file of mode 0444 as cp does.
        if (::faccessat(AT_FDCWD, end.path.c_str(), W_OK, AT_EACCESS) != 0) {
            return failWith(error, "cannot create: ");
        }
    }
    if (!createBeside(end.path, options.temporaryPrefix, out)) {
        return failWith(error, "cannot create: ");
    }
    if (end.exists) {
        takeAttributesOf(descriptor(out.file), end.info, end.path);
    }
    out.target = end.path;
    out.replacing = end.exists;
    return true;
}

void reserveOutput(const OutputFile& out, std::uint64_t size) {
    if (!out.temporary.empty() && out.file.isOpen()) {
        reserveSpace(out.file, size);
    }
}

namespace {

// Renames `from` to `to` unless `to` exists, in one step: a file that appears at `to` meanwhile is
// never replaced.
bool renameWithoutReplacing(const char* from, const char* to) {
#if defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
#endif
    // A file system without the flag: link() fails as well if `to` exists.
    if (::link(from, to) != 0) {
        return false;
    }
    ::unlink(from);
    return true;
}

} // namespace

bool commitOutput(OutputFile& out, const OutputOptions& options, std::string& error) {
    // Some file systems report a failed write only when the file is closed.
    if (out.file.isOpen() && !closeFile(out.file)) {
        return failWith(error, "cannot write: ");
    }
    if (out.temporary.empty()) {
        return true;
    }
    const bool renamed = options.noClobber
                             ? renameWithoutReplacing(out.temporary.c_str(), out.target.c_str())
                             : ::rename(out.temporary.c_str(), out.target.c_str()) == 0;
    if (!renamed) {
        return failWith(error, "cannot rename into place: ");
    }
    out.temporary.clear();
    return true;
}

} // namespace doz2era
