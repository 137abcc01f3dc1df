// Colour conversions of the RGBA reader: YCbCr to RGB through integer
// tables, and CIE L*a*b* through XYZ to the RGB of a display.
//
// The coefficients and reference values come from the file, so every float
// that becomes an integer is first brought into a range where the
// conversion is defined (NaN becomes 0) and table entries stay small enough
// that their sums cannot overflow.
#include <cmath>
#include <cstring>

#include "brennic.h"
#include "image/color.h"

namespace brennic::detail {
namespace {

// Converts YCbCr and CIE L*a*b* samples to RGB codes in two stages: a fill function turns the
// file's coefficients into lookup tables, and per-pixel functions then read them. The tables must
// be filled before any conversion. YCbCr needs one integer step, while L*a*b* goes through XYZ and
// then the display's matrix and gamma tables. Out-of-range or NaN intermediate values are clamped
// before they serve as table indices or integer results.
constexpr double kTableLimit = 268435456.0;  // 2^28

// (int)x for any double: NaN gives 0, the rest saturates at +-2^28.
int32_t SafeInt(double x) {
  if (!(x == x)) return 0;
  if (x > kTableLimit) return static_cast<int32_t>(kTableLimit);
  if (x < -kTableLimit) return -static_cast<int32_t>(kTableLimit);
  return static_cast<int32_t>(x);
}

// The 64-bit counterpart for products: two factors of at most 2^28 multiply to at most 2^56, which
// int64_t holds before this cuts it back.
int32_t Clamp28(int64_t v) {
  if (v > static_cast<int64_t>(kTableLimit)) return static_cast<int32_t>(kTableLimit);
  if (v < -static_cast<int64_t>(kTableLimit)) return -static_cast<int32_t>(kTableLimit);
  return static_cast<int32_t>(v);
}

// Fixed point 16.16, rounded.
int32_t Fix(double x) { return SafeInt(x * 65536.0 + 0.5); }

// A divisor that is never 0 (nor NaN).
double NonZero(double d) { return (d == 0.0 || !(d == d)) ? 1.0 : d; }

uint32_t Clamp255(int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

void YCbCrTablesFill(TIFFYCbCrTables* t, const float luma[3], const float rbw[6]) {
  // Lays out 256 zeros, the identity 0 to 255, then 512 entries of 255. With clampTable pointing
  // at the identity part, indices from -256 to 767 clamp without a branch.
  std::memset(t->clampArea, 0, 256);
  for (int i = 0; i < 256; ++i) t->clampArea[256 + i] = static_cast<uint8_t>(i);
  std::memset(t->clampArea + 512, 255, 512);
  t->clampTable = t->clampArea + 256;
  // Five tables of 256 entries share tableArea. The pointers lead into that area, so they are good
  // only as long as it is.
  t->crToR = t->tableArea;
  t->cbToB = t->tableArea + 256;
  t->crToG = t->tableArea + 512;
  t->cbToG = t->tableArea + 768;
  t->lumaTable = t->tableArea + 1024;

  const double red = luma[0], green = luma[1], blue = luma[2];
  // The inverse of the luma equation. With weights 0.299, 0.587 and 0.114, d1 is 1.402, d3 is
  // 1.772, d2 about 0.714 and d4 about 0.344.
  const double d1 = 2.0 - 2.0 * red;
  const double d3 = 2.0 - 2.0 * blue;
  const double d2 = red * d1 / NonZero(green);
  const double d4 = blue * d3 / NonZero(green);
  const int64_t f1 = Fix(d1), f2 = Fix(d2), f3 = Fix(d3), f4 = Fix(d4);
  // The reference array holds black and white pairs for Y, Cb and Cr in that order; the chroma
  // ones are shifted by 128 to be centred on zero.
  const int32_t cr_black = SafeInt(static_cast<double>(rbw[4]) - 128.0);
  const int32_t cb_black = SafeInt(static_cast<double>(rbw[2]) - 128.0);
  const double cr_span = NonZero((static_cast<double>(rbw[5]) - 128.0) - (static_cast<double>(rbw[4]) - 128.0));
  const double cb_span = NonZero((static_cast<double>(rbw[3]) - 128.0) - (static_cast<double>(rbw[2]) - 128.0));
  const int32_t y_black = SafeInt(rbw[0]);
  const double y_span = NonZero(static_cast<double>(rbw[1]) - static_cast<double>(rbw[0]));
  for (int i = 0; i < 256; ++i) {
    const int32_t x = i - 128;
    // Stretches chroma so that its reference white lands on 127. With black 128 and white 255 the
    // offset is 0 and the span 127, which leaves x unchanged.
    const int64_t cr = SafeInt(static_cast<double>(static_cast<int64_t>(x) - cr_black) * 127.0 / cr_span);
    const int64_t cb = SafeInt(static_cast<double>(static_cast<int64_t>(x) - cb_black) * 127.0 / cb_span);
    // Red and blue depend on one chroma value each, so they are rounded to whole numbers here: for
    // Cr 255, (91881 * 127 + 32768) >> 16 = 178.
    t->crToR[i] = Clamp28((f1 * cr + 32768) >> 16);
    t->cbToB[i] = Clamp28((f3 * cb + 32768) >> 16);
    // The green parts keep their 16 fraction bits, because YCbCrToRGB adds both before shifting.
    // Only cbToG carries the rounding half of 32768, so the sum is rounded once.
    t->crToG[i] = Clamp28(-f2 * cr);
    t->cbToG[i] = Clamp28(-f4 * cb + 32768);
    // Maps reference black to 0 and reference white to 255: with 16 and 235, code 126 gives 110 *
    // 255 / 219 = 128.
    t->lumaTable[i] = SafeInt(static_cast<double>(static_cast<int64_t>(i) - y_black) * 255.0 / y_span);
  }
}

void YCbCrToRGB(const TIFFYCbCrTables* t, uint32_t y, int32_t cb, int32_t cr, uint32_t* r, uint32_t* g,
                uint32_t* b) {
  // The inputs index 256-entry tables, so they are clamped first; the chroma arguments are signed
  // and may also be negative.
  if (y > 255) y = 255;
  cb = cb < 0 ? 0 : cb > 255 ? 255 : cb;
  cr = cr < 0 ? 0 : cr > 255 ? 255 : cr;
  const int32_t l = t->lumaTable[y];
  *r = Clamp255(l + t->crToR[cr]);
  *g = Clamp255(l + ((t->cbToG[cb] + t->crToG[cr]) >> 16));
  *b = Clamp255(l + t->cbToB[cb]);
}

// Each matrix row yields one linear colour from XYZ. A white of 95.05, 100, 108.9 gives a red of
// about 100.02, which DisplayCode then limits to the display's white luminance.
const TIFFDisplayDesc kDefaultDisplay = {
    {{3.2410f, -1.5374f, -0.4986f}, {-0.9692f, 1.8760f, 0.0416f}, {0.0556f, -0.2040f, 1.0570f}},
    100.0f, 100.0f, 100.0f,
    255, 255, 255,
    1.0f, 1.0f, 1.0f,
    2.4f, 2.4f, 2.4f};

// Copies the display and the white point, so the caller's data may go away afterwards.
void CIELabTablesFill(TIFFCIELabTables* t, const TIFFDisplayDesc* display, const float white[3]) {
  t->range = TIFF_CIELAB_TABLE_RANGE;
  t->display = *display;
  const double range = t->range;
  const TIFFDisplayDesc& d = t->display;
  t->redStep = static_cast<float>((d.whiteLuminanceR - d.blackLuminanceR) / range);
  t->greenStep = static_cast<float>((d.whiteLuminanceG - d.blackLuminanceG) / range);
  t->blueStep = static_cast<float>((d.whiteLuminanceB - d.blackLuminanceB) / range);
  const double gr = 1.0 / NonZero(d.gammaR), gg = 1.0 / NonZero(d.gammaG), gb = 1.0 / NonZero(d.gammaB);
  // Runs to range inclusive, since the white luminance maps to index range itself. With gamma 2.4
  // and white code 255, the middle entry is 255 * 0.5^(1/2.4), about 191.
  for (int i = 0; i <= t->range; ++i) {
    const double v = i / range;
    t->yToRed[i] = static_cast<float>(d.whiteCodeR * std::pow(v, gr));
    t->yToGreen[i] = static_cast<float>(d.whiteCodeG * std::pow(v, gg));
    t->yToBlue[i] = static_cast<float>(d.whiteCodeB * std::pow(v, gb));
  }
  t->whiteX = white[0];
  t->whiteY = white[1];
  t->whiteZ = white[2];
}

// Scales the lightness code from 0..255 to 0..100, derives Y from it, and offsets the shared
// cube-root term tt by a and b for X and Z. Code 255 with a and b 0 gives tt = 1 and so exactly
// the reference white.
void CIELabToXYZ(const TIFFCIELabTables* t, uint32_t l_code, int32_t a, int32_t b, float* X, float* Y, float* Z) {
  const float l = static_cast<float>(l_code) * 100.0f / 255.0f;
  float y, tt;
  if (l < 8.856f) {
    y = l * t->whiteY / 903.292f;
    tt = 7.787f * y / t->whiteY + 16.0f / 116.0f;
  } else {
    tt = (l + 16.0f) / 116.0f;
    y = t->whiteY * tt * tt * tt;
  }
  // Below 0.2069 the cube gives way to a straight line. Both are about 0.00886 of the white value
  // there, so the curve has no visible jump.
  const float tx = tt + static_cast<float>(a) / 500.0f;
  *X = tx < 0.2069f ? t->whiteX * (tx - 0.13793f) / 7.787f : t->whiteX * tx * tx * tx;
  const float tz = tt - static_cast<float>(b) / 200.0f;
  *Z = tz < 0.2069f ? t->whiteZ * (tz - 0.13793f) / 7.787f : t->whiteZ * tz * tz * tz;
  *Y = y;
}

namespace {

// One colour: its luminance clamped to the display, looked up, rounded half
// away from zero and kept at most the white code.
uint32_t DisplayCode(const TIFFCIELabTables* t, float luminance, float black, float white, float step,
                     const float* table, uint32_t white_code) {
  float v = luminance;
  // NaN fails every ordering test, so it is caught explicitly and treated as black.
  if (!(v == v) || v < black) v = black;
  if (v > white) v = white;
  double index = step != 0.0f ? (v - black) / step : 0.0;
  if (!(index == index) || index < 0) index = 0;
  // Rounding in step can push the quotient slightly past range, and the table ends at that index.
  if (index > t->range) index = t->range;
  const double code = std::floor(table[static_cast<int>(index)] + 0.5);
  if (!(code >= 0)) return 0;
  return code > white_code ? white_code : static_cast<uint32_t>(code);
}

}  // namespace

// Takes the matrix product for all three colours before the lookups; values outside the display's
// luminance range, negative ones included, are clamped in DisplayCode.
void XYZToRGB(const TIFFCIELabTables* t, float X, float Y, float Z, uint32_t* r, uint32_t* g, uint32_t* b) {
  const TIFFDisplayDesc& d = t->display;
  const float yr = d.matrix[0][0] * X + d.matrix[0][1] * Y + d.matrix[0][2] * Z;
  const float yg = d.matrix[1][0] * X + d.matrix[1][1] * Y + d.matrix[1][2] * Z;
  const float yb = d.matrix[2][0] * X + d.matrix[2][1] * Y + d.matrix[2][2] * Z;
  *r = DisplayCode(t, yr, d.blackLuminanceR, d.whiteLuminanceR, t->redStep, t->yToRed, d.whiteCodeR);
  *g = DisplayCode(t, yg, d.blackLuminanceG, d.whiteLuminanceG, t->greenStep, t->yToGreen, d.whiteCodeG);
  *b = DisplayCode(t, yb, d.blackLuminanceB, d.whiteLuminanceB, t->blueStep, t->yToBlue, d.whiteCodeB);
}

}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" {

// Has no failure path: degenerate coefficients are replaced or clamped during the fill, so the
// result is 0 in each case.
int TIFFYCbCrToRGBInit(TIFFYCbCrTables* tables, float luma[3], float refBlackWhite[6]) {
  YCbCrTablesFill(tables, luma, refBlackWhite);
  return 0;
}

void TIFFYCbCrtoRGB(TIFFYCbCrTables* tables, uint32_t Y, int32_t Cb, int32_t Cr, uint32_t* r, uint32_t* g,
                    uint32_t* b) {
  YCbCrToRGB(tables, Y, Cb, Cr, r, g, b);
}

int TIFFCIELabToRGBInit(TIFFCIELabTables* tables, const TIFFDisplayDesc* display, float refWhite[3]) {
  CIELabTablesFill(tables, display, refWhite);
  return 0;
}

void TIFFCIELabToXYZ(TIFFCIELabTables* tables, uint32_t L, int32_t a, int32_t b, float* X, float* Y, float* Z) {
  CIELabToXYZ(tables, L, a, b, X, Y, Z);
}

void TIFFXYZToRGB(TIFFCIELabTables* tables, float X, float Y, float Z, uint32_t* r, uint32_t* g, uint32_t* b) {
  XYZToRGB(tables, X, Y, Z, r, g, b);
}

}  // extern "C"
