// Preloaded into doz2era by a command-line test (LD_PRELOAD): flock() fails as it does on a file
// system that refuses locks (some network mounts), where conversions must still go through.
#include <cerrno>

extern "C" int flock(int, int) {
    errno = ENOLCK;
    return -1;
}
