#include "app/kvd/progress.h"

#include <algorithm>
#include <cstdio>

namespace doz2era {
namespace {

using namespace std::chrono_literals;

// A quick run shows no bar at all; after that it moves often enough to look alive.
constexpr auto kFirstDraw = 500ms;
constexpr auto kRedraw = 200ms;
constexpr std::size_t kBarCells = 20;

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

std::string minutes(double seconds) {
    const auto whole = static_cast<unsigned long long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    return text;
}

} // namespace

void Progress::start(std::size_t files, std::uint64_t bytes, std::mutex& printing) {
    printing_ = &printing;
    files_ = files;
    bytes_ = bytes;
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] {
        std::unique_lock lock(waiting_);
        if (wake_.wait_for(lock, kFirstDraw, [this] { return stopping_; })) {
            return;
        }
        do {
            draw();
        } while (!wake_.wait_for(lock, kRedraw, [this] { return stopping_; }));
    });
}

std::string Progress::line() const {
    const std::size_t files = filesDone_.load(std::memory_order_relaxed);
    const std::uint64_t bytes = std::min(bytesDone_.load(std::memory_order_relaxed), bytes_);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // The share done by bytes when they are known (one large file moves too), else by files.
    const double done = bytes_ > 0 ? static_cast<double>(bytes) / static_cast<double>(bytes_)
                                   : static_cast<double>(files) /
                                         static_cast<double>(std::max<std::size_t>(files_, 1));
    const auto cells = std::min(kBarCells, static_cast<std::size_t>(done * kBarCells));
    const auto rate =
        static_cast<std::uint64_t>(static_cast<double>(bytes) / std::max(seconds, 1e-3));
    // Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) on a chain of + from a literal.
    std::string text;
    text += '[';
    text.append(cells, '#');
    text.append(kBarCells - cells, ' ');
    text += "] ";
    text += std::to_string(files);
    text += '/';
    text += std::to_string(files_);
    text += " files, ";
    text += megabytes(bytes);
    text += " of ";
    text += megabytes(bytes_);
    text += ", ";
    text += megabytes(rate);
    text += "/s";
    if (done > 0) {
        text += ", " + minutes(seconds * (1 - done) / done) + " left";
    }
    return text;
}

void Progress::draw() {
    const std::string text = line();
    const std::lock_guard lock(*printing_);
    // Spaces over the rest of a longer bar drawn before; the cursor stays at the start.
    std::string shown;
    shown += '\r';
    shown += text;
    shown.append(drawnWidth_ > text.size() ? drawnWidth_ - text.size() : 0, ' ');
    shown += '\r';
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    drawnWidth_ = text.size();
}

void Progress::clear() {
    if (drawnWidth_ == 0) {
        return;
    }
    std::string blank;
    blank += '\r';
    blank.append(drawnWidth_, ' ');
    blank += '\r';
    std::fwrite(blank.data(), 1, blank.size(), stderr);
    drawnWidth_ = 0;
}

void Progress::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(waiting_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    const std::lock_guard lock(*printing_);
    clear();
}

} // namespace doz2era
