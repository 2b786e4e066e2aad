#pragma once

#include "base/byte_io.h"
#include "png/png_status.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace doz2era {

// The chunk layout of a PNG, shared by the readers: each chunk is a 4-byte big-endian length, a
// 4-byte type, the data and a CRC-32 of type and data. A type whose first letter is lower case is
// ancillary: a reader may pass over it.

inline constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P',  'N',  'G',
                                                              '\r', '\n', 0x1A, '\n'};

// PNG's own limit on a side and on a chunk length.
inline constexpr std::uint32_t kMaxPngValue = 0x7FFFFFFF;

// A 4-byte big-endian number, as PNG stores its lengths and sides.
std::uint32_t readPngU32(const std::uint8_t* at);

// Samples a pixel of `colourType` holds (a palette index counts one).
std::uint32_t pngChannels(std::uint8_t colourType);

// Reads the signature at the start of the file. Returns Ok; NotPng for a file shorter than the
// signature or other bytes (so that a short file is not a PNG rather than a cut-short one);
// ReadFailed.
PngStatus checkPngSignature(const ReadAt& read, std::uint64_t fileSize, PngProblem& problem);

// Checks a header's sides against `maxSide` (TooLarge) and that a file of `fileSize` bytes could
// hold its pixels of `bitsPerPixel` bits, deflate inflating one byte to at most 1032 (Corrupt).
PngStatus checkPngPictureSize(std::uint32_t width, std::uint32_t height, std::uint32_t bitsPerPixel,
                              std::uint64_t fileSize, std::uint32_t maxSide, PngProblem& problem);

struct PngChunkHeader {
    std::uint64_t start = 0; // offset of the length field in the file
    std::uint32_t length = 0;
    std::array<std::uint8_t, 4> type{};
    std::string name; // the type as text, bytes outside A-Z and a-z shown as '?'

    bool is(const char* fourLetters) const;
    bool critical() const;
};

// The type of a chunk as text, with bytes outside A-Z and a-z shown as '?'.
std::string pngChunkName(const std::uint8_t* type);

// The length and type from the 8 bytes at the start of a chunk that starts at `start`.
PngChunkHeader parsePngChunkHeader(const std::uint8_t* bytes, std::uint64_t start);

// Walks the chunks of a PNG from the end of the signature, checking lengths and CRCs itself: for
// a decoder that is handed the file whole and says little of what it finds wrong. Problems are
// worded as the libspng reader words them ("file cut short in chunk IDAT", "bad CRC in chunk
// IHDR"); whatever `read` refers to must outlive the walk.
class PngChunkWalk {
  public:
    PngChunkWalk(const ReadAt& read, std::uint64_t fileSize) : read_(read), fileSize_(fileSize) {}

    // Reads the header of the next chunk into `header`. Returns Ok; Corrupt if the file ends
    // before the header or ended in the chunk before, or if the length is above 2^31 - 1;
    // ReadFailed. A chunk cut short is found by the read of its data or by the next call.
    PngStatus next(PngChunkHeader& header, PngProblem& problem);

    // Reads the data of the chunk `next` gave, up to `maxLength` bytes, and checks its CRC.
    // Returns Ok; Corrupt for a chunk cut short, a bad CRC or a longer chunk; ReadFailed;
    // OutOfMemory.
    PngStatus readData(const PngChunkHeader& header, std::uint32_t maxLength,
                       std::vector<std::uint8_t>& data, PngProblem& problem);

    // Checks the CRC of the chunk `next` gave, reading its data a piece at a time; the same
    // outcomes as readData.
    PngStatus checkData(const PngChunkHeader& header, PngProblem& problem);

  private:
    PngStatus checkInFile(const PngChunkHeader& header, PngProblem& problem) const;

    const ReadAt& read_;
    std::uint64_t fileSize_;
    std::uint64_t position_ = kPngSignature.size();
    std::vector<std::uint8_t> piece_;
    std::string lastName_;
};

} // namespace doz2era
