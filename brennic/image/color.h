// Colour conversions shared by the RGBA reader and the exported entry points.
#ifndef BRENNIC_IMAGE_COLOR_H_
#define BRENNIC_IMAGE_COLOR_H_

#include <cstdint>

#include "brennic.h"

namespace brennic::detail {

// The display the RGBA reader converts L*a*b* for.
extern const TIFFDisplayDesc kDefaultDisplay;

void YCbCrTablesFill(TIFFYCbCrTables* t, const float luma[3], const float refBlackWhite[6]);
void YCbCrToRGB(const TIFFYCbCrTables* t, uint32_t y, int32_t cb, int32_t cr, uint32_t* r, uint32_t* g,
                uint32_t* b);
void CIELabTablesFill(TIFFCIELabTables* t, const TIFFDisplayDesc* display, const float white[3]);
void CIELabToXYZ(const TIFFCIELabTables* t, uint32_t l, int32_t a, int32_t b, float* X, float* Y, float* Z);
void XYZToRGB(const TIFFCIELabTables* t, float X, float Y, float Z, uint32_t* r, uint32_t* g, uint32_t* b);

}  // namespace brennic::detail

#endif  // BRENNIC_IMAGE_COLOR_H_
