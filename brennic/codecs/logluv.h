// The LogLuv codec (schemes 34676 and 34677): high-dynamic-range luminance
// (LogL, 16 bits) and colour (LogLuv, 24 or 32 bits) pixels. Scheme 34676
// run-length codes each byte plane of a row; 34677 stores 3-byte pixels.
// The caller chooses the form it reads and writes through the pseudo tag
// VantoLogDataFmt: float XYZ (or Y), 16-bit Luv (or L), 8-bit display values
// (reading only) or the raw encoded words.
#ifndef BRENNIC_CODECS_LOGLUV_H_
#define BRENNIC_CODECS_LOGLUV_H_

#include <cstdint>

#include "core/handle.h"

// Installs the codec's hooks, state and pseudo tags; 1, or 0 after
// reporting. Found by the codec table under schemes 34676 and 34677.
extern "C" int TIFFInitVantoLog(TIFF* tif, int scheme);

namespace brennic::detail {

// The encodings' conversions (em: 1 to dither when quantising).
double LogL16toY(int p16);
int LogL16fromY(double y, int em);
double LogL10toY(int p10);
int LogL10fromY(double y, int em);
// 0 and (u', v'), or -1 for an index outside the table.
int LogLuvUvDecode(double* u, double* v, int c);
// The 14-bit index of (u', v'), the out-of-gamut sector's index when it
// lies outside the table.
int LogLuvUvEncode(double u, double v, int em);
void LogLuv24toXYZ(uint32_t p, float xyz[3]);
uint32_t LogLuv24fromXYZ(const float xyz[3], int em);
void LogLuv32toXYZ(uint32_t p, float xyz[3]);
uint32_t LogLuv32fromXYZ(const float xyz[3], int em);
// The display transform: XYZ to three 8-bit values.
void LogLuvXYZtoRGB24(const float xyz[3], uint8_t rgb[3]);

}  // namespace brennic::detail

#endif  // BRENNIC_CODECS_LOGLUV_H_
