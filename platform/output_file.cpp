// The outputs that appear whole or not at all (platform.h, its last part), written over the file
// calls of platform_posix.cpp and platform_windows.cpp, the same for both families.

#include "platform/platform.h"

#include <filesystem>
#include <system_error>

namespace doz2era {
namespace {

namespace fs = std::filesystem;

// The new file beside the target: ".kvd-" and a random part.
constexpr const char* kTemporaryPrefix = ".kvd-";

// Links followed through at most this many steps, as the systems limit them (ELOOP).
constexpr int kMaxLinks = 40;

// `path` with symbolic links at its last part followed: the file a rename must replace so that
// the link keeps pointing at the new content, as cp and a shell redirection write through it.
fs::path linkTarget(fs::path path) {
    std::error_code error;
    for (int i = 0; i < kMaxLinks && fs::is_symlink(fs::symlink_status(path, error)); ++i) {
        const fs::path next = fs::read_symlink(path, error);
        if (error) {
            break;
        }
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

} // namespace

OutputFile::~OutputFile() {
    if (!temporary.empty()) {
        // Closed first: Windows only marks an open file for deletion.
        if (file.isOpen()) {
            closeFile(file);
        }
        removeFile(temporary.c_str());
    }
}

bool openOutput(const char* path, const OutputOptions& options, OutputFile& out,
                std::string& error) {
    const std::string_view name{path};
    if (name.empty()) {
        error = "cannot create: empty file name";
        return false;
    }
    if (name == "-") {
        out.name = "standard output";
        out.inPlace = true;
        if (!openStandardOutput(out.file)) {
            error = "cannot write: " + lastErrorText();
            return false;
        }
        return true;
    }
    out.name = path;
    out.target = linkTarget(fs::path(std::u8string(name.begin(), name.end()))).string();
    std::error_code ignored;
    const fs::file_status status = fs::status(out.target, ignored);
    if (fs::is_directory(status)) {
        error = "cannot create: is a folder";
        return false;
    }
    if (fs::exists(status) && options.noClobber) {
        error = "already exists";
        return false;
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        // A device or a FIFO takes the bytes as they come; a rename would replace it.
        out.inPlace = true;
        if (!openDestination(out.target.c_str(), out.file)) {
            error = "cannot create: " + lastErrorText();
            return false;
        }
        return true;
    }
    if (!createFileBeside(out.target.c_str(), kTemporaryPrefix, out.file, out.temporary)) {
        error = "cannot create: " + lastErrorText();
        return false;
    }
    return true;
}

void reserveOutput(const OutputFile& out, std::uint64_t size) {
    if (!out.temporary.empty()) {
        reserveSpace(out.file, size);
    }
}

bool commitOutput(OutputFile& out, const OutputOptions& options, std::string& error) {
    if (out.file.isOpen() && !closeFile(out.file)) {
        error = "cannot write: " + lastErrorText();
        return false;
    }
    if (out.temporary.empty()) {
        return true;
    }
    std::error_code ignored;
    const fs::file_status status = fs::status(out.target, ignored);
    if (fs::exists(status)) {
        if (options.noClobber) {
            error = "already exists";
            return false;
        }
        fs::permissions(out.temporary, status.permissions(), ignored);
    }
    if (!replaceFile(out.temporary.c_str(), out.target.c_str())) {
        error = "cannot rename into place: " + lastErrorText();
        return false;
    }
    out.temporary.clear();
    return true;
}

} // namespace doz2era
