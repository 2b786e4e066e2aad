/*
 * Reads the structure of a PNG file through a `ReadAt` callback: the signature, a check that the
 * header's picture size fits the file, chunk headers, and each chunk's CRC. `PngChunkWalk` keeps a
 * file position; each `next` parses the 8-byte header there and then moves the position past that
 * chunk's data and CRC without reading them. For the header it just returned, the caller then uses
 * `readData` to load the data or `checkData` to verify the CRC alone. Both first confirm the chunk
 * lies inside the file. Each failure goes through `pngFailure`, which fills `problem` with a
 * status and a text.
 */
#include "png/png_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace doz2era {

namespace {

// Pieces in which a chunk is read for its CRC: a fixed amount of memory whatever its length.
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

// deflate's best ratio: a 258-byte match costs at least 2 bits, so one input byte inflates to at
// most 1032 bytes (zlib's technical notes). A header whose rows need more is a lie.
constexpr std::uint64_t kMaxInflateRatio = 1032;

} // namespace

// Big-endian, as PNG stores its numbers: the bytes 00 00 01 00 give 256.
std::uint32_t readPngU32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
           at[3];
}

// Colour type to samples per pixel. A palette pixel is one index, so it counts as one channel.
std::uint32_t pngChannels(std::uint8_t colourType) {
    switch (colourType) {
    case 2: // RGB
        return 3;
    case 4: // grey + alpha
        return 2;
    case 6: // RGBA
        return 4;
    default: // grey, palette
        return 1;
    }
}

PngStatus checkPngSignature(const ReadAt& read, std::uint64_t fileSize, PngProblem& problem) {
    std::array<std::uint8_t, kPngSignature.size()> signature{};
    // A file shorter than the signature is reported as not a PNG without any read.
    if (fileSize < signature.size()) {
        return pngFailure(problem, PngStatus::NotPng, "no PNG signature");
    }
    if (!read(0, signature)) {
        return pngFailure(problem, PngStatus::ReadFailed, "read error");
    }
    if (signature != kPngSignature) {
        return pngFailure(problem, PngStatus::NotPng, "no PNG signature");
    }
    return PngStatus::Ok;
}

PngStatus checkPngPictureSize(std::uint32_t width, std::uint32_t height, std::uint32_t bitsPerPixel,
                              std::uint64_t fileSize, std::uint32_t maxSide, PngProblem& problem) {
    if (width > maxSide || height > maxSide) {
        return pngFailure(problem, PngStatus::TooLarge,
                          "picture of " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels, sides above " + std::to_string(maxSide));
    }
    // Sides below 2^32 and at most 64 bits a pixel: below 2^128.
    __extension__ using Wide = unsigned __int128;
    // The value is the uncompressed pixel bytes. For example, 1000 x 1000 at 32 bits is 4,000,000
    // bytes, and 4,000,000 / 1032 = 3875, so any file under 3875 bytes is rejected as corrupt.
    const Wide pixelBytes = static_cast<Wide>(width) * bitsPerPixel * height / 8;
    if (pixelBytes / kMaxInflateRatio > fileSize) {
        return pngFailure(problem, PngStatus::Corrupt,
                          "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels needs more data than a file of " + std::to_string(fileSize) +
                              " bytes holds");
    }
    return PngStatus::Ok;
}

bool PngChunkHeader::is(const char* fourLetters) const {
    return std::memcmp(type.data(), fourLetters, type.size()) == 0;
}

bool PngChunkHeader::critical() const {
    // Bit 5 of the first letter clear means upper case and a critical chunk. The 'I' of IHDR is
    // critical; the 't' of tEXt is ancillary.
    constexpr std::uint8_t kAncillaryBit = 0x20; // lower-case first letter
    return (type[0] & kAncillaryBit) == 0;
}

// Any byte that is not an ASCII letter becomes '?', so messages quote only letters and '?'.
std::string pngChunkName(const std::uint8_t* type) {
    std::string name(4, '?');
    for (std::size_t i = 0; i < 4; ++i) {
        const auto c = static_cast<char>(type[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            name[i] = c;
        }
    }
    return name;
}

PngChunkHeader parsePngChunkHeader(const std::uint8_t* bytes, std::uint64_t start) {
    PngChunkHeader header;
    header.start = start;
    header.length = readPngU32(bytes);
    std::memcpy(header.type.data(), bytes + 4, header.type.size());
    header.name = pngChunkName(bytes + 4);
    return header;
}

PngStatus PngChunkWalk::next(PngChunkHeader& header, PngProblem& problem) {
    std::array<std::uint8_t, 8> bytes{};
    // Testing `position_ > fileSize_` first keeps the subtraction from wrapping. That case arises
    // only when the previous chunk's stated length ran past the end.
    if (position_ > fileSize_ || fileSize_ - position_ < bytes.size()) {
        // A chunk that ran past the end is named: its header was there.
        return pngFailure(problem, PngStatus::Corrupt,
                          lastName_.empty() || position_ <= fileSize_
                              ? "file cut short"
                              : "file cut short in chunk " + lastName_);
    }
    if (!read_(position_, bytes)) {
        return pngFailure(problem, PngStatus::ReadFailed, "read error");
    }
    header = parsePngChunkHeader(bytes.data(), position_);
    // With the step below, a 13-byte chunk whose header is at offset 8 moves the position to 8 + 8
    // + 13 + 4 = 33.
    if (header.length > kMaxPngValue) {
        return pngFailure(problem, PngStatus::Corrupt,
                          "chunk length above 2^31 - 1 in chunk " + header.name);
    }
    // Past the end of a file cut short: the next call, or the read of the data, says so.
    position_ += bytes.size() + std::uint64_t{header.length} + 4;
    // Kept so that the next call can name the chunk that overran the file.
    lastName_ = header.name;
    return PngStatus::Ok;
}

PngStatus PngChunkWalk::checkInFile(const PngChunkHeader& header, PngProblem& problem) const {
    // header.start + 8 <= fileSize_, as next read the header.
    if (fileSize_ - header.start - 8 < std::uint64_t{header.length} + 4) {
        return pngFailure(problem, PngStatus::Corrupt, "file cut short in chunk " + header.name);
    }
    return PngStatus::Ok;
}

PngStatus PngChunkWalk::readData(const PngChunkHeader& header, std::uint32_t maxLength,
                                 std::vector<std::uint8_t>& data, PngProblem& problem) {
    if (const PngStatus status = checkInFile(header, problem); status != PngStatus::Ok) {
        return status;
    }
    if (header.length > maxLength) {
        return pngFailure(problem, PngStatus::Corrupt,
                          "chunk " + header.name + " of " + std::to_string(header.length) +
                              " bytes, above the " + std::to_string(maxLength) + " it can hold");
    }
    try {
        // The CRC is read together with the data in one call and trimmed off once it has been
        // checked.
        data.resize(std::size_t{header.length} + 4);
    } catch (const std::bad_alloc&) {
        return pngFailure(problem, PngStatus::OutOfMemory, "out of memory");
    }
    if (!read_(header.start + 8, data)) {
        return pngFailure(problem, PngStatus::ReadFailed, "read error");
    }
    // The CRC covers the four type bytes and the data, not the length field.
    uLong crc = crc32(0, header.type.data(), static_cast<uInt>(header.type.size()));
    crc = crc32(crc, data.data(), header.length);
    if (crc != readPngU32(data.data() + header.length)) {
        return pngFailure(problem, PngStatus::Corrupt, "bad CRC in chunk " + header.name);
    }
    data.resize(header.length);
    return PngStatus::Ok;
}

PngStatus PngChunkWalk::checkData(const PngChunkHeader& header, PngProblem& problem) {
    if (const PngStatus status = checkInFile(header, problem); status != PngStatus::Ok) {
        return status;
    }
    // The buffer is allocated on first use and kept for later chunks, so a chunk of any length is
    // checked with 64 KiB of memory.
    if (piece_.empty()) {
        try {
            piece_.resize(kPieceBytes);
        } catch (const std::bad_alloc&) {
            return pngFailure(problem, PngStatus::OutOfMemory, "out of memory");
        }
    }
    uLong crc = crc32(0, header.type.data(), static_cast<uInt>(header.type.size()));
    std::uint64_t at = header.start + 8;
    std::uint64_t left = header.length;
    while (left > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_.size()));
        if (!read_(at, {piece_.data(), take})) {
            return pngFailure(problem, PngStatus::ReadFailed, "read error");
        }
        crc = crc32(crc, piece_.data(), static_cast<uInt>(take));
        at += take;
        left -= take;
    }
    std::array<std::uint8_t, 4> stored{};
    // After the loop, `at` is the offset just past the data, where the stored CRC begins.
    if (!read_(at, stored)) {
        return pngFailure(problem, PngStatus::ReadFailed, "read error");
    }
    if (crc != readPngU32(stored.data())) {
        return pngFailure(problem, PngStatus::Corrupt, "bad CRC in chunk " + header.name);
    }
    return PngStatus::Ok;
}

} // namespace doz2era
