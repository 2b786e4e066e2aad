#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace doz2era {

// Shrinks a picture while its rows arrive, top row first: each target pixel is the average of the
// source pixels that fall on it, channel by channel. Source column x falls on target column
// x * targetWidth / sourceWidth (rounded down), source row y on target row
// y * targetHeight / sourceHeight, so every target pixel gets at least one source pixel and the
// counts differ by at most one. Memory: one row of 64-bit sums and the column bounds, whatever the
// source size.
class BoxShrinker {
  public:
    // Sides from 1 to 65535, each target side at most its source side; `channels` from 1 to 4.
    BoxShrinker(std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t targetWidth,
                std::uint32_t targetHeight, std::uint32_t channels);

    // False when the sums could not be allocated; nothing else may be called then.
    bool ready() const { return sums_ != nullptr && columnStart_ != nullptr; }

    // Adds the next source row (sourceWidth * channels bytes). When it is the last source row of a
    // target row, writes that target row (targetWidth * channels bytes) into `target` and returns
    // true; otherwise leaves `target` alone and returns false.
    bool addRow(const std::uint8_t* source, std::uint8_t* target);

    // The target row the next completed row will be (0 first).
    std::uint32_t nextTargetRow() const { return targetRow_; }

  private:
    std::uint32_t sourceHeight_;
    std::uint32_t targetWidth_;
    std::uint32_t targetHeight_;
    std::uint32_t channels_;
    std::unique_ptr<std::uint64_t[]> sums_;        // targetWidth * channels
    std::unique_ptr<std::uint32_t[]> columnStart_; // targetWidth + 1 source column bounds
    std::uint32_t sourceRow_ = 0;
    std::uint32_t targetRow_ = 0;
    std::uint32_t rowsInTarget_ = 0; // source rows summed into the current target row
};

} // namespace doz2era
