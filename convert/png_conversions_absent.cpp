/*
 * Serves builds without libspng: pngSupported is false, and both conversions return Unsupported
 * with kPngMissingText without calling read or write.
 */
#include "convert/png_conversions.h"

// The build without libspng: PNG is refused, by name.

namespace doz2era {

bool pngSupported() {
    return false;
}

EncodeResult encodePngToKvd(const ReadAt&, std::uint64_t, LayoutChoice, const WriteBytes&,
                            const OnAccepted&, unsigned) {
    EncodeResult result;
    result.outcome = EncodeOutcome::Unsupported;
    result.problem = kPngMissingText;
    return result;
}

KvdToPngResult convertKvdToPng(const ReadAt&, std::uint64_t, const WriteBytes&,
                               const PngOutputOptions&, std::size_t) {
    KvdToPngResult result;
    result.outcome = KvdToPngOutcome::Unsupported;
    result.problem = {0, kPngMissingText};
    return result;
}

} // namespace doz2era
