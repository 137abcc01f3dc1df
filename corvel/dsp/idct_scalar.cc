/*
 * Turns blocks of quantized coefficients into clamped 8-bit samples in portable code, and builds
 * the multiplier and range-limit tables that the kernels read. The two-pass kernels dequantize
 * while they transform columns into a workspace, then transform its rows and clamp through the
 * range-limit table; the smallest sizes need no workspace. The multiplier table travels as an
 * untyped pointer, so it must be built for the method of the kernel that receives it. InitIdctDsp
 * fills the dispatch table, and IdctKernelFor picks a kernel from it and reports which multiplier
 * layout goes with it.
 */
#include "idct.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/cpu.h"
#include "dsp/idct_cosine.h"

namespace corvel::detail {
namespace {

// All integer kernels compute modulo 2^32: corrupt streams can carry
// coefficients whose products overflow, and the result must then be garbage
// that the SIMD kernels reproduce bit for bit, not undefined behaviour.
using U32 = uint32_t;
// The conversion to signed comes before the shift so that negative sums keep their sign: -8
// shifted by 3 gives -1, where an unsigned shift would give 536870911.
inline int32_t Sar(U32 v, int s) { return static_cast<int32_t>(v) >> s; }
inline U32 Mul(U32 a, int32_t c) { return a * static_cast<U32>(c); }

constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;
constexpr U32 kPass1Round = 1u << (kConstBits - kPass1Bits - 1);       // 1024
// A row input still carries a factor of 4 from the first pass and the division by 8 is yet to
// come, 32 in all; 16 is half of that, and the shift brings it to the scale of the products:
// 131072, half of 2^18.
constexpr U32 kPass2Round = 16u << kConstBits;                          // 0.5 at the final shift
constexpr int kPass1Shift = kConstBits - kPass1Bits;                    // 11
constexpr int kPass2Shift = kConstBits + kPass1Bits + 3;                // 18

// Each constant is the decimal in its name times 8192, rounded: 0.298631336 * 8192 = 2446.39 gives
// 2446.
constexpr int32_t kFix0298631336 = 2446;
constexpr int32_t kFix0390180644 = 3196;
constexpr int32_t kFix0541196100 = 4433;
constexpr int32_t kFix0765366865 = 6270;
constexpr int32_t kFix0899976223 = 7373;
constexpr int32_t kFix1175875602 = 9633;
constexpr int32_t kFix1501321110 = 12299;
constexpr int32_t kFix1847759065 = 15137;
constexpr int32_t kFix1961570560 = 16069;
constexpr int32_t kFix2053119869 = 16819;
constexpr int32_t kFix2562915447 = 20995;
constexpr int32_t kFix3072711026 = 25172;

// rl128 points at byte 384 of the range-limit table, which adds the level shift of 128: result 0
// reads 128, and -128 becomes index 896 and reads 0. The mask keeps even garbage results inside
// the table.
inline uint8_t Limit(const uint8_t* rl128, int32_t v) { return rl128[v & 1023]; }

// Rows 1..7 of coefficient column c are all zero.
inline bool ColumnAcZero(const int16_t* coef, int c) {
  return (coef[8 + c] | coef[16 + c] | coef[24 + c] | coef[32 + c] | coef[40 + c] | coef[48 + c] | coef[56 + c]) == 0;
}

// One 8-point accurate butterfly; x0's term gets `dc_bias` added (the
// rounding of the following shift). Outputs in natural order, unshifted.
inline void Butterfly8(const U32* x, U32 dc_bias, U32* out) {
  // Even half: inputs 2 and 6 are rotated with three multiplications by sharing z1. Multiplied
  // out, t2 is 1.307 * x[2] + 0.541 * x[6] and t3 is 0.541 * x[2] - 1.307 * x[6].
  U32 z1 = Mul(x[2] + x[6], kFix0541196100);
  U32 t2 = z1 + Mul(x[2], kFix0765366865);
  U32 t3 = z1 - Mul(x[6], kFix1847759065);
  // The bias enters through x[0], which has weight +1 in both t0 and t1, so it reaches all eight
  // outputs exactly once.
  U32 z2 = (x[0] << kConstBits) + dc_bias;
  U32 z3 = x[4] << kConstBits;
  U32 t0 = z2 + z3, t1 = z2 - z3;
  U32 e10 = t0 + t2, e13 = t0 - t2, e11 = t1 + t3, e12 = t1 - t3;

  // Odd half: the products in z1, z2 and z3 are shared between the four outputs o0..o3. z1 is
  // reused for three different products, so the order of these statements matters.
  U32 y0 = x[7], y1 = x[5], y2 = x[3], y3 = x[1];
  z2 = y0 + y2;
  z3 = y1 + y3;
  z1 = Mul(z2 + z3, kFix1175875602);
  z2 = z1 - Mul(z2, kFix1961570560);
  z3 = z1 - Mul(z3, kFix0390180644);
  z1 = Mul(0u - (y0 + y3), kFix0899976223);
  U32 o0 = Mul(y0, kFix0298631336) + z1 + z2;
  U32 o3 = Mul(y3, kFix1501321110) + z1 + z3;
  z1 = Mul(0u - (y1 + y2), kFix2562915447);
  U32 o1 = Mul(y1, kFix2053119869) + z1 + z3;
  U32 o2 = Mul(y2, kFix3072711026) + z1 + z2;

  // Outputs k and 7 - k share the same even part, and the odd part changes sign between them.
  out[0] = e10 + o3;
  out[7] = e10 - o3;
  out[1] = e11 + o2;
  out[6] = e11 - o2;
  out[2] = e12 + o1;
  out[5] = e12 - o1;
  out[3] = e13 + o0;
  out[4] = e13 - o0;
}


// The largest sum of |weights| of inputs 1..7 over the outputs of a column
// transform: the butterfly's weights come from running it on unit inputs.
int64_t RestWeight(int points) {
  // The sum of |weights| bounds how far inputs 1..7 can push an output when each has magnitude 1,
  // so the largest sum over the outputs is the worst case for the whole transform.
  int64_t worst = 0;
  for (int k = 0; k < points; ++k) {
    int64_t sum = 0;
    for (int r = 1; r < 8; ++r) {
      int32_t w = IdctCosineMatrix(points)[k * 8 + r];
      if (points == 8) {
        // The butterfly is linear when its bias is 0, so feeding it a single 1 returns that
        // input's weight in each output. Its rounded constants can differ slightly from the matrix
        // entries; the larger magnitude is taken so that the bound holds for both forms.
        U32 unit[8] = {}, out[8];
        unit[r] = 1;
        Butterfly8(unit, 0, out);
        w = std::max(std::abs(w), std::abs(static_cast<int32_t>(out[k])));
      }
      sum += std::abs(w);
    }
    worst = std::max(worst, sum);
  }
  return worst;
}

}  // namespace

int32_t IdctNarrowRest(int points) {
  // Every input's weight in output 0 is 8192, and (sum + 1024) >> 11 stays
  // within +-32751 while |sum| <= 32751 * 2048 + 1023.
  static const int32_t rest[2] = {
      static_cast<int32_t>((int64_t{32751} * 2048 + 1023 - int64_t{8192} * kIdctNarrowRow0) / RestWeight(8)),
      static_cast<int32_t>((int64_t{32751} * 2048 + 1023 - int64_t{8192} * kIdctNarrowRow0) / RestWeight(16))};
  // Only 16 selects the second limit; every other argument gets the 8-point one.
  return rest[points == 16];
}

// Seen from byte 384, where the integer kernels index, 0..127 give 128..255, 128..511 give 255,
// 512..895 give 0 and 896..1023 (the masked negatives -128..-1) give 0..127. Seen from byte 256,
// where the float kernel indexes, 0..255 map to themselves, 256..639 give 255 and 640..1023 give
// 0.
void BuildRangeLimitTable(uint8_t* table) {
  std::memset(table, 0, 256);
  for (int i = 0; i < 256; ++i) table[256 + i] = static_cast<uint8_t>(i);
  std::memset(table + 512, 255, 384);
  std::memset(table + 896, 0, 384);
  for (int i = 0; i < 128; ++i) table[1280 + i] = static_cast<uint8_t>(i);
}

// The steps must be in natural order, like the coefficients, because index i is split into row i
// >> 3 and column i & 7. In the fast layout the scales have 14 fraction bits and the shift by 12
// leaves 2: a step of 16 at position 0 becomes (262144 + 2048) >> 12 = 64, four times the step.
void BuildIdctMultipliers(int method, const uint16_t* steps, void* table) {
  // round(16384 * a(row) * a(col)), a(0) = 1, a(k) = sqrt(2) cos(k pi / 16).
  static constexpr int16_t kAanScales[64] = {
      16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,  22725, 31521, 29692,
      26722, 22725, 17855, 12299, 6270,  21407, 29692, 27969, 25172, 21407, 16819,
      11585, 5906,  19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315,  16384,
      22725, 21407, 19266, 16384, 12873, 8867,  4520,  12873, 17855, 16819, 15137,
      12873, 10114, 6967,  3552,  8867,  12299, 11585, 10426, 8867,  6967,  4799,
      2446,  4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247};
  static constexpr double kAanFactors[8] = {1.0,         1.387039845, 1.306562965, 1.175875602,
                                            1.0,         0.785694958, 0.541196100, 0.275899379};
  if (method == kIdctMethodFloat) {
    float* f = static_cast<float*>(table);
    for (int i = 0; i < 64; ++i)
      f[i] = static_cast<float>(steps[i] * kAanFactors[i >> 3] * kAanFactors[i & 7] * 0.125);
    return;
  }
  int32_t* m = static_cast<int32_t*>(table);
  for (int i = 0; i < 64; ++i) {
    if (method == kIdctMethodFast)
      m[i] = static_cast<int32_t>((int64_t{steps[i]} * kAanScales[i] + 2048) >> 12);
    else
      m[i] = steps[i];
  }
  // The three 16-bit tables exist only in the accurate layout. They follow the 256 bytes of int32
  // steps and end at byte 640, the full size of the table.
  if (method != kIdctMethodAccurate) return;
  uint8_t* bytes = static_cast<uint8_t*>(table);
  for (int i = 0; i < 64; ++i) {
    // A step beyond the bound gets bound 0, so only zero coefficients pass
    // and its truncated 16-bit multiple never matters.
    const uint16_t step16 = static_cast<uint16_t>(steps[i] << 4);
    // Copying bytes lets the 16-bit entries share one buffer with the int32 steps without a store
    // through a mismatched pointer type.
    std::memcpy(bytes + kIdctSteps16Offset + 2 * i, &step16, 2);
    for (int points : {8, 16}) {
      // Indices below 8 are coefficient row 0, which has its own, fixed limit. A step of 16 there
      // gives the bound 1280 / 16 = 80, and a coefficient of 80 dequantizes to exactly 1280. A
      // zero step turns any coefficient into 0, so its bound lets everything pass and the division
      // by zero is avoided.
      const int32_t limit = i < 8 ? kIdctNarrowRow0 : IdctNarrowRest(points);
      const uint16_t bound = steps[i] == 0 ? 0xFFFF : static_cast<uint16_t>(std::min(0xFFFF, limit / steps[i]));
      std::memcpy(bytes + (points == 8 ? kIdctBounds8Offset : kIdctBounds16Offset) + 2 * i, &bound, 2);
    }
  }
}

// The size is used directly as an index, so callers must pass one that has a matrix.
const int32_t* IdctCosineMatrix(int n) { return kIdctCosine[n]; }

void IdctAccurate8x8Scalar(const void* multipliers, const int16_t* coef, uint8_t* const* rows,
                           unsigned col, const uint8_t* range_limit) {
  const int32_t* m = static_cast<const int32_t*>(multipliers);
  const uint8_t* rl = range_limit + 128;
  U32 ws[64];
  for (int c = 0; c < 8; ++c) {
    // With only row 0 present the butterfly would give the same value in every row: for a
    // dequantized 10, (10 * 8192 + 1024) >> 11 = 40, which is 10 << 2. The shortcut skips that
    // work.
    if (ColumnAcZero(coef, c)) {
      U32 dc = Mul(static_cast<U32>(coef[c]), m[c]) << kPass1Bits;
      for (int r = 0; r < 8; ++r) ws[8 * r + c] = dc;
      continue;
    }
    U32 x[8], out[8];
    for (int r = 0; r < 8; ++r) x[r] = Mul(static_cast<U32>(coef[8 * r + c]), m[8 * r + c]);
    Butterfly8(x, kPass1Round, out);
    // The shifted value goes back to unsigned with its sign bits intact, so the modular products
    // of the row pass still come out right for negative values.
    for (int r = 0; r < 8; ++r) ws[8 * r + c] = static_cast<U32>(Sar(out[r], kPass1Shift));
  }
  for (int r = 0; r < 8; ++r) {
    const U32* w = ws + 8 * r;
    uint8_t* dst = rows[r] + col;
    // A row with only its first term is flat. Adding 16 and shifting by 5 is the full row pass
    // with the factor 8192 cancelled: 40 gives 56 >> 5 = 1, which Limit turns into sample 129.
    if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
      uint8_t v = Limit(rl, Sar(w[0] + 16, kPass1Bits + 3));
      std::memset(dst, v, 8);
      continue;
    }
    U32 out[8];
    Butterfly8(w, kPass2Round, out);
    for (int i = 0; i < 8; ++i) dst[i] = Limit(rl, Sar(out[i], kPass2Shift));
  }
}

namespace {

// Constants of the AAN flow graph in 8-bit fixed point, applied without
// rounding: the speed of this kernel is bought with its accuracy.
constexpr int32_t kAan1082392200 = 277;
constexpr int32_t kAan1414213562 = 362;
constexpr int32_t kAan1847759065 = 473;
constexpr int32_t kAan2613125930 = 669;
// The shift rounds towards minus infinity: 3 * 362 = 1086 gives 4, while -1086 gives -5. A faster
// form has to round the same way to match.
inline U32 FastMul(U32 v, int32_t c) { return static_cast<U32>(Sar(Mul(v, c), 8)); }

// One 8-point AAN transform with five multiplications, for either modular integers or floats. The
// inputs must already carry the AAN scale factors, which BuildIdctMultipliers puts into the
// multiplier table; with plain steps the output would be wrong. mul takes the index of a constant,
// not its value.
template <typename T, typename MulFn>
inline void Aan8(const T* x, T* out, MulFn mul) {
  T t10 = x[0] + x[4], t11 = x[0] - x[4];
  T t13 = x[2] + x[6];
  T t12 = mul(x[2] - x[6], 1) - t13;
  T e0 = t10 + t13, e3 = t10 - t13, e1 = t11 + t12, e2 = t11 - t12;
  T z13 = x[5] + x[3], z10 = x[5] - x[3], z11 = x[1] + x[7], z12 = x[1] - x[7];
  T t7 = z11 + z13;
  T o11 = mul(z11 - z13, 1);
  T z5 = mul(z10 + z12, 2);
  T o10 = mul(z12, 0) - z5;
  T o12 = mul(z10, 3) + z5;
  // Each of these terms is built from the one before it, so t6, t5 and t4 must be computed in this
  // order.
  T t6 = o12 - t7;
  T t5 = o11 - t6;
  T t4 = o10 + t5;
  out[0] = e0 + t7;
  out[7] = e0 - t7;
  out[1] = e1 + t6;
  out[6] = e1 - t6;
  out[2] = e2 + t5;
  out[5] = e2 - t5;
  // t4 comes out with the opposite sign to the other odd terms, so here the sum belongs to output
  // 4 and the difference to output 3.
  out[4] = e3 + t4;
  out[3] = e3 - t4;
}

// The AAN constants by index for the mul() callbacks: 1.082, 1.414, 1.848, -2.613.
inline U32 FastMulIndexed(U32 v, int which) {
  // The minus sign is part of the last constant because negating after the shift would round
  // differently: 1 * -669 >> 8 is -3, but -(669 >> 8) is -2.
  static constexpr int32_t k[4] = {kAan1082392200, kAan1414213562, kAan1847759065, -kAan2613125930};
  return FastMul(v, k[which]);
}
inline float FloatMulIndexed(float v, int which) {
  static constexpr float k[4] = {1.082392200f, 1.414213562f, 1.847759065f, -2.613125930f};
  return v * k[which];
}

}  // namespace

void IdctFast8x8Scalar(const void* multipliers, const int16_t* coef, uint8_t* const* rows,
                       unsigned col, const uint8_t* range_limit) {
  const int32_t* m = static_cast<const int32_t*>(multipliers);
  const uint8_t* rl = range_limit + 128;
  U32 ws[64];
  for (int c = 0; c < 8; ++c) {
    if (ColumnAcZero(coef, c)) {
      // The multipliers already contain the two fraction bits, so unlike the accurate kernel this
      // one does not shift between its passes.
      U32 dc = Mul(static_cast<U32>(coef[c]), m[c]);
      for (int r = 0; r < 8; ++r) ws[8 * r + c] = dc;
      continue;
    }
    U32 x[8], out[8];
    for (int r = 0; r < 8; ++r) x[r] = Mul(static_cast<U32>(coef[8 * r + c]), m[8 * r + c]);
    Aan8(x, out, FastMulIndexed);
    for (int r = 0; r < 8; ++r) ws[8 * r + c] = out[r];
  }
  for (int r = 0; r < 8; ++r) {
    const U32* w = ws + 8 * r;
    uint8_t* dst = rows[r] + col;
    if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
      // No rounding term is added, just as in the full row pass below, so a flat row gives the
      // same samples on both paths: 64 >> 5 = 2, sample 130.
      std::memset(dst, Limit(rl, Sar(w[0], kPass1Bits + 3)), 8);
      continue;
    }
    U32 out[8];
    Aan8(w, out, FastMulIndexed);
    for (int i = 0; i < 8; ++i) dst[i] = Limit(rl, Sar(out[i], kPass1Bits + 3));
  }
}

void IdctFloat8x8Scalar(const void* multipliers, const int16_t* coef, uint8_t* const* rows,
                        unsigned col, const uint8_t* range_limit) {
  const float* m = static_cast<const float*>(multipliers);
  float ws[64];
  for (int c = 0; c < 8; ++c) {
    // The test looks at the integer coefficients, so it is exact and needs no tolerance for float
    // values.
    if (ColumnAcZero(coef, c)) {
      float dc = coef[c] * m[c];
      for (int r = 0; r < 8; ++r) ws[8 * r + c] = dc;
      continue;
    }
    float x[8], out[8];
    for (int r = 0; r < 8; ++r) x[r] = coef[8 * r + c] * m[8 * r + c];
    Aan8(x, out, FloatMulIndexed);
    for (int r = 0; r < 8; ++r) ws[8 * r + c] = out[r];
  }
  for (int r = 0; r < 8; ++r) {
    float x[8], out[8];
    for (int i = 0; i < 8; ++i) x[i] = ws[8 * r + i];
    // The first input reaches every output with weight 1, so this single addition applies the
    // level shift of 128 and the 0.5 that makes the later truncation round to nearest.
    x[0] += 128.5f;
    Aan8(x, out, FloatMulIndexed);
    uint8_t* dst = rows[r] + col;
    for (int i = 0; i < 8; ++i) {
      // Only corrupt coefficients leave this range; converting such a value
      // to int unclamped would be undefined.
      float v = std::fmax(-1048576.0f, std::fmin(1048576.0f, out[i]));
      // The level shift is already in the value, so the table is indexed without the extra 128:
      // 300.7 becomes 300 and reads 255, and -5.2 becomes -5, index 1019, and reads 0.
      dst[i] = range_limit[static_cast<int32_t>(v) & 1023];
    }
  }
}

namespace {

// The smallest sizes fold both passes into one expression; the 2-point
// transform needs no multiplication (sqrt(2) cos(pi/4) = 1).
void Idct1x1(const void* mp, const int16_t* coef, uint8_t* const* rows, unsigned col,
             const uint8_t* range_limit) {
  const int32_t* m = static_cast<const int32_t*>(mp);
  // Only the first coefficient counts, and the block's mean is an eighth of it: a dequantized 20
  // gives (20 + 4) >> 3 = 3, sample 131.
  U32 dc = Mul(static_cast<U32>(coef[0]), m[0]);
  rows[0][col] = Limit(range_limit + 128, Sar(dc + 4, 3));
}

void Idct2x1(const void* mp, const int16_t* coef, uint8_t* const* rows, unsigned col,
             const uint8_t* range_limit) {
  const int32_t* m = static_cast<const int32_t*>(mp);
  const uint8_t* rl = range_limit + 128;
  // The rounding 4 goes into a, which is added in both outputs. In b it would be subtracted again
  // for the second sample.
  U32 a = Mul(static_cast<U32>(coef[0]), m[0]) + 4, b = Mul(static_cast<U32>(coef[1]), m[1]);
  rows[0][col] = Limit(rl, Sar(a + b, 3));
  rows[0][col + 1] = Limit(rl, Sar(a - b, 3));
}

void Idct1x2(const void* mp, const int16_t* coef, uint8_t* const* rows, unsigned col,
             const uint8_t* range_limit) {
  const int32_t* m = static_cast<const int32_t*>(mp);
  const uint8_t* rl = range_limit + 128;
  // Coefficient 8 is the first one of row 1, the lowest vertical frequency.
  U32 a = Mul(static_cast<U32>(coef[0]), m[0]) + 4, b = Mul(static_cast<U32>(coef[8]), m[8]);
  rows[0][col] = Limit(rl, Sar(a + b, 3));
  rows[1][col] = Limit(rl, Sar(a - b, 3));
}

void Idct2x2(const void* mp, const int16_t* coef, uint8_t* const* rows, unsigned col,
             const uint8_t* range_limit) {
  const int32_t* m = static_cast<const int32_t*>(mp);
  const uint8_t* rl = range_limit + 128;
  // x00 enters all four samples with a plus sign, so its 4 rounds each of them once.
  U32 x00 = Mul(static_cast<U32>(coef[0]), m[0]) + 4, x01 = Mul(static_cast<U32>(coef[1]), m[1]);
  U32 x10 = Mul(static_cast<U32>(coef[8]), m[8]), x11 = Mul(static_cast<U32>(coef[9]), m[9]);
  U32 top0 = x00 + x10, top1 = x01 + x11;  // row 0 of the vertical 2-point
  U32 bot0 = x00 - x10, bot1 = x01 - x11;
  rows[0][col] = Limit(rl, Sar(top0 + top1, 3));
  rows[0][col + 1] = Limit(rl, Sar(top0 - top1, 3));
  rows[1][col] = Limit(rl, Sar(bot0 + bot1, 3));
  rows[1][col + 1] = Limit(rl, Sar(bot0 - bot1, 3));
}

// With one multiplying pass the sum carries a single factor of 8192 and the division by 8,
// together 2^16; the rounding term is half of that, 32768.
constexpr U32 kSinglePassRound = 4u << kConstBits;
constexpr int kSinglePassShift = kConstBits + 3;

// 4 x 2: the two rows combine exactly, then one 4-point pass across.
void Idct4x2(const void* mp, const int16_t* coef, uint8_t* const* rows, unsigned col,
             const uint8_t* range_limit) {
  const int32_t* m = static_cast<const int32_t*>(mp);
  const int32_t* cx = IdctCosineMatrix(4);
  const uint8_t* rl = range_limit + 128;
  for (int y = 0; y < 2; ++y) {
    U32 r[4];
    for (int u = 0; u < 4; ++u) {
      U32 a = Mul(static_cast<U32>(coef[u]), m[u]);
      U32 b = Mul(static_cast<U32>(coef[8 + u]), m[8 + u]);
      // The 2-point vertical transform is a plain sum for the upper row and a difference for the
      // lower one, so no precision is lost before the horizontal pass.
      r[u] = y == 0 ? a + b : a - b;
    }
    for (int x = 0; x < 4; ++x) {
      U32 acc = (r[0] << kConstBits) + kSinglePassRound;
      // The matrix has a row stride of 8 even for 4 points. Column 0 is exactly 8192 and is
      // covered by the shift above, so the loop starts at 1.
      for (int u = 1; u < 4; ++u) acc += Mul(r[u], cx[x * 8 + u]);
      rows[y][col + x] = Limit(rl, Sar(acc, kSinglePassShift));
    }
  }
}

// The transposed twin of Idct4x2: columns 0 and 1 are combined exactly for the left or right half,
// then one 4-point pass runs down each output column.
void Idct2x4(const void* mp, const int16_t* coef, uint8_t* const* rows, unsigned col,
             const uint8_t* range_limit) {
  const int32_t* m = static_cast<const int32_t*>(mp);
  const int32_t* cy = IdctCosineMatrix(4);
  const uint8_t* rl = range_limit + 128;
  for (int x = 0; x < 2; ++x) {
    U32 c[4];
    for (int v = 0; v < 4; ++v) {
      U32 a = Mul(static_cast<U32>(coef[8 * v]), m[8 * v]);
      U32 b = Mul(static_cast<U32>(coef[8 * v + 1]), m[8 * v + 1]);
      c[v] = x == 0 ? a + b : a - b;
    }
    for (int y = 0; y < 4; ++y) {
      U32 acc = (c[0] << kConstBits) + kSinglePassRound;
      for (int v = 1; v < 4; ++v) acc += Mul(c[v], cy[y * 8 + v]);
      rows[y][col + x] = Limit(rl, Sar(acc, kSinglePassShift));
    }
  }
}

// Every other size: the 8x8 basis evaluated at the centres of a W x H grid,
// as two passes of a cosine-matrix product. Integer sums are exact, so any
// faster variant that forms the same products and sums (in any order, with
// any even/odd folding) reproduces these results bit for bit.
template <int W, int H>
void IdctScaled(const void* mp, const int16_t* coef, uint8_t* const* rows, unsigned col,
                const uint8_t* range_limit) {
  // A block has 8 frequencies each way, so larger outputs still read 8, while smaller ones drop
  // the frequencies they cannot show: a 6 x 3 output reads 6 columns of the first 3 rows.
  constexpr int kCols = W < 8 ? W : 8;
  constexpr int kRows = H < 8 ? H : 8;
  const int32_t* m = static_cast<const int32_t*>(mp);
  const int32_t* cx = kIdctCosine[W];
  const int32_t* cy = kIdctCosine[H];
  const uint8_t* rl = range_limit + 128;
  // The column pass already brings the height to H, so the workspace has output rows but
  // coefficient columns.
  U32 ws[H][kCols];
  for (int u = 0; u < kCols; ++u) {
    U32 x[kRows];
    for (int v = 0; v < kRows; ++v) x[v] = Mul(static_cast<U32>(coef[8 * v + u]), m[8 * v + u]);
    for (int y = 0; y < H; ++y) {
      U32 acc = (x[0] << kConstBits) + kPass1Round;
      for (int v = 1; v < kRows; ++v) acc += Mul(x[v], cy[y * 8 + v]);
      // As in the 8 x 8 kernel, two fraction bits survive this shift, and the shift of the row
      // pass removes them.
      ws[y][u] = static_cast<U32>(Sar(acc, kPass1Shift));
    }
  }
  for (int y = 0; y < H; ++y) {
    uint8_t* dst = rows[y] + col;
    for (int x = 0; x < W; ++x) {
      U32 acc = (ws[y][0] << kConstBits) + kPass2Round;
      for (int u = 1; u < kCols; ++u) acc += Mul(ws[y][u], cx[x * 8 + u]);
      dst[x] = Limit(rl, Sar(acc, kPass2Shift));
    }
  }
}

}  // namespace

bool IdctSizeSupported(int w, int h) {
  // The range test comes first, so the ratio tests below see only sides of 1..16: 10 x 5 passes
  // and 9 x 5 does not.
  if (w < 1 || h < 1 || w > 16 || h > 16) return false;
  if (w == h) return true;
  if (w == 2 * h) return h <= 8;
  if (h == 2 * w) return w <= 8;
  return false;
}

IdctKernel IdctScaledScalar(int w, int h) {
  if (!IdctSizeSupported(w, h)) return nullptr;
  // Heights stay below 100, so the key is unique: 16 x 8 gives 1608 and 8 x 16 gives 816. Each
  // size that IdctSizeSupported accepts has a case; one added there alone would fall to the
  // default and yield null.
  switch (w * 100 + h) {
    case 101: return Idct1x1;
    case 201: return Idct2x1;
    case 102: return Idct1x2;
    case 202: return Idct2x2;
    case 402: return Idct4x2;
    case 204: return Idct2x4;
    case 808: return IdctAccurate8x8Scalar;
#define CORVEL_SCALED(W, H) \
  case W * 100 + H: return IdctScaled<W, H>;
    CORVEL_SCALED(3, 3) CORVEL_SCALED(4, 4) CORVEL_SCALED(5, 5) CORVEL_SCALED(6, 6)
    CORVEL_SCALED(7, 7) CORVEL_SCALED(9, 9) CORVEL_SCALED(10, 10) CORVEL_SCALED(11, 11)
    CORVEL_SCALED(12, 12) CORVEL_SCALED(13, 13) CORVEL_SCALED(14, 14) CORVEL_SCALED(15, 15)
    CORVEL_SCALED(16, 16) CORVEL_SCALED(6, 3) CORVEL_SCALED(8, 4) CORVEL_SCALED(10, 5)
    CORVEL_SCALED(12, 6) CORVEL_SCALED(14, 7) CORVEL_SCALED(16, 8) CORVEL_SCALED(3, 6)
    CORVEL_SCALED(4, 8) CORVEL_SCALED(5, 10) CORVEL_SCALED(6, 12) CORVEL_SCALED(7, 14)
    CORVEL_SCALED(8, 16)
#undef CORVEL_SCALED
    default: return nullptr;
  }
}

void InitIdctDsp(IdctDsp* dsp, unsigned cpu_flags) {
  // Every slot gets a scalar kernel before any flag is tested, so none stays unset. The fast and
  // float slots keep theirs even with AVX2.
  dsp->accurate_8x8 = IdctAccurate8x8Scalar;
  dsp->fast_8x8 = IdctFast8x8Scalar;
  dsp->float_8x8 = IdctFloat8x8Scalar;
  dsp->size_16x16 = IdctScaledScalar(16, 16);
  dsp->size_16x8 = IdctScaledScalar(16, 8);
  dsp->size_8x16 = IdctScaledScalar(8, 16);
  dsp->size_4x4 = IdctScaledScalar(4, 4);
#if defined(__x86_64__) || defined(__i386__)
  if (cpu_flags & kCpuAvx2) {
    dsp->accurate_8x8 = IdctAccurate8x8Avx2;
    dsp->size_16x16 = Idct16x16Avx2;
    dsp->size_16x8 = Idct16x8Avx2;
    dsp->size_8x16 = Idct8x16Avx2;
    dsp->size_4x4 = Idct4x4Avx2;
  }
#else
  (void)cpu_flags;
#endif
}

IdctKernel IdctKernelFor(const IdctDsp& dsp, int w, int h, int dct_kind, int* method) {
  *method = kIdctMethodAccurate;
  // This look-up both rejects unsupported sizes and supplies the kernel for those without a slot.
  // The method is stored before it, so the caller gets a defined value even with a null result.
  IdctKernel k = IdctScaledScalar(w, h);
  if (!k) return nullptr;
  if (w == 8 && h == 8) {
    // The kind matters only for 8 x 8. A 16 x 16 request with kind 2 still gets an integer kernel
    // and the accurate layout, so the table must be built from the returned method, not from the
    // kind.
    switch (dct_kind) {
      case 0: return dsp.accurate_8x8;
      case 1: *method = kIdctMethodFast; return dsp.fast_8x8;
      case 2: *method = kIdctMethodFloat; return dsp.float_8x8;
      default: return nullptr;
    }
  }
  if (w == 16 && h == 16) return dsp.size_16x16;
  if (w == 16 && h == 8) return dsp.size_16x8;
  if (w == 8 && h == 16) return dsp.size_8x16;
  if (w == 4 && h == 4) return dsp.size_4x4;
  return k;
}

}  // namespace corvel::detail
