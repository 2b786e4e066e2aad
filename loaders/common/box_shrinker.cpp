/*
 * Shrinks rows as they arrive. The constructor works out the source column bounds of each target
 * column and zeroes one row of 64-bit sums. Each addRow adds the bytes of one source row into the
 * sums of the columns they fall on. When the source row count reaches the first source row of the
 * next target row, it divides each sum by its pixel count, writes the target row and clears the
 * sums. Rows must come top first, one call per source row.
 */
#include "box_shrinker.h"

#include <algorithm>
#include <new>

namespace doz2era {
namespace {

// The first source index that falls on target index `t`: the least s with s * target / source >= t,
// that is ceil(t * source / target). Sides fit in 16 bits, so the product fits in 64.
std::uint32_t firstSourceOf(std::uint32_t t, std::uint32_t source, std::uint32_t target) {
    // For source 5 and target 2, t = 1 gives ceil(5 / 2) = 3 and t = 2 gives 5, so columns 0 to 2
    // average into target 0 and columns 3 to 4 into target 1.
    const std::uint64_t product = std::uint64_t{t} * source;
    return static_cast<std::uint32_t>((product + target - 1) / target);
}

} // namespace

BoxShrinker::BoxShrinker(std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                         std::uint32_t targetWidth, std::uint32_t targetHeight,
                         std::uint32_t channels)
    : sourceHeight_(sourceHeight), targetWidth_(targetWidth), targetHeight_(targetHeight),
      channels_(channels) {
    // Refused sizes leave both arrays null, so ready() reports false.
    if (targetWidth == 0 || targetHeight == 0 || targetWidth > sourceWidth ||
        targetHeight > sourceHeight || channels == 0 || channels > 4) {
        return;
    }
    const std::size_t sumCount = std::size_t{targetWidth} * channels;
    // The () zeroes the sums, which the first row adds into.
    sums_.reset(new (std::nothrow) std::uint64_t[sumCount]());
    columnStart_.reset(new (std::nothrow) std::uint32_t[std::size_t{targetWidth} + 1]);
    if (columnStart_ != nullptr) {
        for (std::uint32_t t = 0; t <= targetWidth; ++t) {
            columnStart_[t] = firstSourceOf(t, sourceWidth, targetWidth);
        }
    }
}

bool BoxShrinker::addRow(const std::uint8_t* source, std::uint8_t* target) {
    if (targetRow_ == targetHeight_) {
        return false;
    }
    const std::uint32_t channels = channels_;
    std::uint64_t* sum = sums_.get();
    for (std::uint32_t t = 0; t < targetWidth_; ++t, sum += channels) {
        const std::uint8_t* pixel = source + std::size_t{columnStart_[t]} * channels;
        const std::uint8_t* end = source + std::size_t{columnStart_[t + 1]} * channels;
        for (; pixel != end; pixel += channels) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                sum[c] += pixel[c];
            }
        }
    }
    ++sourceRow_;
    ++rowsInTarget_;
    // With source height 5 and target height 2, target row 0 completes after source row 3, when
    // sourceRow_ equals ceil(1 * 5 / 2).
    if (sourceRow_ != firstSourceOf(targetRow_ + 1, sourceHeight_, targetHeight_)) {
        return false;
    }
    sum = sums_.get();
    for (std::uint32_t t = 0; t < targetWidth_; ++t, sum += channels) {
        const std::uint64_t count =
            std::uint64_t{columnStart_[t + 1] - columnStart_[t]} * rowsInTarget_;
        for (std::uint32_t c = 0; c < channels; ++c) {
            // The average of bytes is a byte.
            target[std::size_t{t} * channels + c] =
                static_cast<std::uint8_t>((sum[c] + count / 2) / count);
            sum[c] = 0;
        }
    }
    rowsInTarget_ = 0;
    ++targetRow_;
    return true;
}

} // namespace doz2era
