// The bilevel fax codecs: modified Huffman rows (scheme 2), the same on
// 16-bit boundaries (32771), Group 3 one- and two-dimensional coding (3) and
// Group 4 (4). Pixels are one bit, most significant first, 0 = white; every
// row starts white.
#ifndef BRENNIC_CODECS_FAX3_H_
#define BRENNIC_CODECS_FAX3_H_

#include <cstdint>

#include "core/handle.h"

// Pseudo tags of the fax codecs (never written to a file).
enum : uint32_t {
  TIFF_TAG_FAX_MODE = 65536,       // int: mode bits below
  TIFF_TAG_FAX_FILL_FUNC = 65540,  // TIFFFaxFillMethod
};
enum {
  FAX_MODE_NO_RTC = 1,     // no six EOLs at the end of a strip
  FAX_MODE_NO_EOL = 2,     // rows carry no EOL codes
  FAX_MODE_BYTE_ALIGN = 4, // each row starts on a byte
  FAX_MODE_WORD_ALIGN = 8, // each row starts on a 16-bit boundary
};
// Codec tags kept by the codec (numbers of the TIFF 6.0 fax tags).
enum : uint32_t {
  TIFF_TAG_BAD_FAX_LINES = 326,
  TIFF_TAG_CLEAN_FAX_DATA = 327,
  TIFF_TAG_CONSECUTIVE_BAD_FAX_LINES = 328,
};
enum { GROUP3_OPT_2D = 1, GROUP3_OPT_UNCOMPRESSED = 2, GROUP3_OPT_FILL_BITS = 4, GROUP4_OPT_UNCOMPRESSED = 2 };

// Paints one decoded row: runs[0..end) alternate white and black, starting
// white; `width` pixels. Runs that pass the width are clipped in place.
using TIFFFaxFillMethod = void (*)(uint8_t* row, uint32_t* runs, uint32_t* end, uint32_t width);

extern "C" {
int TIFFInitCCITTFax3(TIFF* tif, int scheme);
int TIFFInitCCITTFax4(TIFF* tif, int scheme);
int TIFFInitRLECodec(TIFF* tif, int scheme);
int TIFFInitRLEWCodec(TIFF* tif, int scheme);
}

namespace brennic::detail {
// The default painter. Needs room for one more run after `end`.
void TIFFFaxFillRuns(uint8_t* row, uint32_t* runs, uint32_t* end, uint32_t width);
}  // namespace brennic::detail

#endif  // BRENNIC_CODECS_FAX3_H_
