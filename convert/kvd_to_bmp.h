#pragma once

#include "base/byte_io.h"
#include "kvd/kvd_reader.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace doz2era {

// How a conversion of a KVD into a BMP ended.
enum class KvdToBmpOutcome {
    Done,        // the whole BMP was written
    Refused,     // the KVD is not one the writers make: problem says what and where
    ReadFailed,  // a read of the KVD failed (an I/O error, or the file shrank after its size was
                 // taken): problem.offset is where that read started
    WriteFailed, // a write of the BMP failed: problem.offset is the BMP offset it started at
};

struct KvdToBmpResult {
    KvdToBmpOutcome outcome = KvdToBmpOutcome::Done;
    // Refused: the problem as described above. ReadFailed and WriteFailed: the offset, with the
    // text "read failed" or "write failed". Done: empty.
    KvdProblem problem;
    // The accepted header; all zero when the header was refused or could not be read.
    KvdHeader header;
};

// Told the size of the whole BMP once the first block of rows has passed its checks: the moment
// to set the output's space aside, and not before, since a header alone can promise 12.9 GB.
using FirstRowsChecked = std::function<void(std::uint64_t bmpSize)>;

// Turns the KVD file of `fileSize` bytes that `read` gives into a BMP (see bmp/bmp_writer.h)
// passed to `write`: the headers, then the rows bottom row first, with the same pixel bytes, so
// that converting that BMP gives back the same KVD. The header, the fixed bytes and the exact
// file size are all checked before the first byte is written; the run bytes of each row are
// checked just before it is written, so a refused or failed conversion may already have written
// part of the BMP, and the caller discards it.
//
// The rows are read from the last backwards, as many whole rows per read as `windowBytes` holds
// (at least one), and written in blocks of as many whole BMP rows as `windowBytes` holds (at
// least one): memory stays below 2 * windowBytes plus one encoded and one BMP row, whatever the
// picture. When several rows are damaged, the one nearest the end of the file is named. `read` is
// never asked for a byte outside the first fileSize bytes. `firstRowsChecked`, when given, is
// called at most once, after the first block of rows read has passed its checks (never for a
// picture without rows).
KvdToBmpResult convertKvdToBmp(const ReadAt& read, std::uint64_t fileSize, const WriteBytes& write,
                               std::size_t windowBytes = kWindowBytes,
                               const FirstRowsChecked& firstRowsChecked = {});

} // namespace doz2era
