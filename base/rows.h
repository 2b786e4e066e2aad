#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace doz2era {

// How pixels travel between the formats: whole rows, top row first, each row `width` pixels of
// blue, green, red (Bgr, 3 bytes) or blue, green, red, alpha (Bgra, 4 bytes), alpha 255 opaque.
// These are the two pixel layouts of the KVD files, so a decoder that delivers them hands its rows
// to the KVD writer without another copy.
enum class PixelFormat {
    Bgr,
    Bgra,
};

constexpr std::uint32_t bytesPerPixel(PixelFormat format) {
    return format == PixelFormat::Bgr ? 3 : 4;
}

// Takes the next row, top row first: width * bytesPerPixel bytes, valid only during the call.
// Returns false to stop the decoder (the output failed); the decoder then returns at once.
using RowSink = std::function<bool(std::span<const std::uint8_t> row)>;

// Fills `row` (width * bytesPerPixel bytes) with the next row, top row first; false if it cannot
// (the input failed or was refused), which ends the encoding.
using RowSource = std::function<bool(std::span<std::uint8_t> row)>;

} // namespace doz2era
