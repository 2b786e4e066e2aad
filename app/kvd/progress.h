#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace doz2era {

// The progress bar of a batch on standard error: files done of the total, bytes read, the rate
// and the time left, redrawn in place a few times a second by a thread of its own. It appears
// only once the work has taken half a second, so a quick run prints nothing. The caller decides
// whether it is shown at all (standard error a terminal, not -q). No colour: nothing for
// NO_COLOR to turn off.
class Progress {
  public:
    Progress() = default;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress() { stop(); }

    // Starts drawing for `files` files of `bytes` bytes in all (0 if unknown). The bar is drawn
    // holding `printing`, the lock that every other writer of standard error holds too.
    void start(std::size_t files, std::uint64_t bytes, std::mutex& printing);

    // Counts bytes of the inputs read, and a file finished; from any thread.
    void addBytes(std::uint64_t bytes) { bytesDone_.fetch_add(bytes, std::memory_order_relaxed); }
    void fileDone() { filesDone_.fetch_add(1, std::memory_order_relaxed); }

    // Erases the bar before another line is written; the caller holds the printing lock. The
    // next tick draws it again below that line.
    void clear();

    // Stops the thread and erases the bar; nothing once stopped or never started.
    void stop();

  private:
    void draw();
    std::string line() const;

    std::thread thread_;
    std::mutex waiting_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::mutex* printing_ = nullptr;
    std::chrono::steady_clock::time_point started_;
    std::size_t files_ = 0;
    std::uint64_t bytes_ = 0;
    std::atomic<std::size_t> filesDone_{0};
    std::atomic<std::uint64_t> bytesDone_{0};
    std::size_t drawnWidth_ = 0; // characters of the bar on the screen; 0 when none
};

} // namespace doz2era
