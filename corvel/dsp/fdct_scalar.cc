// Reference forward DCT kernels. The 8 by 8 kernels follow fixed flow graphs
// whose every rounding step is part of the contract (SIMD variants must give
// the same bits); the scaled sizes are direct separable products with 13-bit
// basis constants, descaled in the same places as the accurate 8 by 8 kernel.
#include "dsp/fdct.h"

#include <type_traits>

#include "core/cpu.h"

namespace corvel::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrt2 = 1.41421356237309504880;

// Sums the Taylor series of the cosine so that the basis tables can be built in constant
// expressions. The angle is first brought within pi of zero, where 29 terms after the leading 1
// are ample for double precision.
constexpr double ConstCos(double x) {
  while (x > kPi) x -= 2 * kPi;
  while (x < -kPi) x += 2 * kPi;
  double term = 1.0;
  double sum = 1.0;
  for (int i = 1; i < 30; ++i) {
    term *= -x * x / ((2.0 * i - 1.0) * (2.0 * i));
    sum += term;
  }
  return sum;
}

// The cast truncates toward zero, so the half is added to the magnitude: -2.5 becomes -3, just as
// 2.5 becomes 3.
constexpr int32_t RoundToInt(double x) {
  return x >= 0 ? static_cast<int32_t>(x + 0.5) : -static_cast<int32_t>(-x + 0.5);
}

// Basis rows a_u(x) of an N-point transform times 8/N, with 13 fraction bits,
// for the 8 lowest frequencies (or N when N is smaller).
struct Basis {
  // Indexed by frequency, then sample; entries beyond an N-point transform stay zero.
  int32_t c[8][16];
};

constexpr Basis MakeBasis(int n) {
  Basis b{};
  const int outs = n < 8 ? n : 8;
  for (int u = 0; u < outs; ++u) {
    for (int x = 0; x < n; ++x) {
      const double a = u == 0 ? 1.0 : kSqrt2 * ConstCos((2.0 * x + 1.0) * u * kPi / (2.0 * n));
      // The factor 8/N makes up for the number of samples summed, so the DC gain is the same in
      // every size: the DC row holds 8192 for N = 8, 4096 for N = 16 and 16384 for N = 4.
      b.c[u][x] = RoundToInt(8192.0 * a * 8.0 / n);
    }
  }
  return b;
}

// Indexed directly by N; entry 0 is only a placeholder.
constexpr Basis kBasis[17] = {
    Basis{},      MakeBasis(1),  MakeBasis(2),  MakeBasis(3),  MakeBasis(4),  MakeBasis(5),
    MakeBasis(6), MakeBasis(7),  MakeBasis(8),  MakeBasis(9),  MakeBasis(10), MakeBasis(11),
    MakeBasis(12), MakeBasis(13), MakeBasis(14), MakeBasis(15), MakeBasis(16)};

// Extra fraction bits between the passes: two in the accurate 8 by 8 kernel;
// the scaled kernels keep three, which holds every size within one unit of
// the definition while the column sums still fit 32 bits (and the row
// results 16, for the SIMD variants).
constexpr int kPass1Bits = 2;
constexpr int kScaledPass1Bits = 3;

// Transforms the V rows into tmp, then the columns of tmp into out, keeping at most the 8 lowest
// frequencies each way. For a flat 16 by 16 block of 129, each row sums to 16 * 4096 = 65536 and
// descales to 64, which is 8 with three fraction bits. The column sum 16 * 64 * 4096 then descales
// by 16 bits to a DC of 64.
template <int H, int V>
void FdctScaled(int32_t* out, const uint8_t* const* rows, unsigned col) {
  constexpr int kOutH = H < 8 ? H : 8;
  constexpr int kOutV = V < 8 ? V : 8;
  constexpr const Basis& bh = kBasis[H];
  constexpr const Basis& bv = kBasis[V];
  int32_t tmp[V][kOutH];
  for (int y = 0; y < V; ++y) {
    const uint8_t* s = rows[y] + col;
    int32_t d[H];
    for (int x = 0; x < H; ++x) d[x] = static_cast<int32_t>(s[x]) - 128;
    for (int u = 0; u < kOutH; ++u) {
      int32_t acc = 0;
      for (int x = 0; x < H; ++x) acc += d[x] * bh.c[u][x];
      tmp[y][u] = (acc + (1 << (12 - kScaledPass1Bits))) >> (13 - kScaledPass1Bits);
    }
  }
  // A transform with fewer than 8 outputs in a direction fills only the top left corner, so the
  // rest of the 64 coefficients is cleared first. Larger sizes write every coefficient and skip
  // this.
  if constexpr (kOutH < 8 || kOutV < 8) {
    for (int i = 0; i < 64; ++i) out[i] = 0;
  }
  for (int u = 0; u < kOutH; ++u) {
    for (int w = 0; w < kOutV; ++w) {
      int32_t acc = 0;
      for (int y = 0; y < V; ++y) acc += tmp[y][u] * bv.c[w][y];
      out[8 * w + u] = (acc + (1 << (12 + kScaledPass1Bits))) >> (13 + kScaledPass1Bits);
    }
  }
}

struct ScaledEntry {
  int h, v;
  FdctIntKernel kernel;
};

// Holds the square sizes and the 2:1 and 1:2 shapes. The pair 8 by 8 is left out because
// FdctKernelFor takes it from the dispatch table.
constexpr ScaledEntry kScaled[] = {
    {1, 1, FdctScaled<1, 1>},     {2, 2, FdctScaled<2, 2>},     {3, 3, FdctScaled<3, 3>},
    {4, 4, FdctScaled<4, 4>},     {5, 5, FdctScaled<5, 5>},     {6, 6, FdctScaled<6, 6>},
    {7, 7, FdctScaled<7, 7>},     {9, 9, FdctScaled<9, 9>},     {10, 10, FdctScaled<10, 10>},
    {11, 11, FdctScaled<11, 11>}, {12, 12, FdctScaled<12, 12>}, {13, 13, FdctScaled<13, 13>},
    {14, 14, FdctScaled<14, 14>}, {15, 15, FdctScaled<15, 15>}, {16, 16, FdctScaled<16, 16>},
    {16, 8, FdctScaled<16, 8>},   {14, 7, FdctScaled<14, 7>},   {12, 6, FdctScaled<12, 6>},
    {10, 5, FdctScaled<10, 5>},   {8, 4, FdctScaled<8, 4>},     {6, 3, FdctScaled<6, 3>},
    {4, 2, FdctScaled<4, 2>},     {2, 1, FdctScaled<2, 1>},     {8, 16, FdctScaled<8, 16>},
    {7, 14, FdctScaled<7, 14>},   {6, 12, FdctScaled<6, 12>},   {5, 10, FdctScaled<5, 10>},
    {4, 8, FdctScaled<4, 8>},     {3, 6, FdctScaled<3, 6>},     {2, 4, FdctScaled<2, 4>},
    {1, 2, FdctScaled<1, 2>},
};

// Accurate kernel constants: round(2^13 * c).
constexpr int32_t kFix0541 = 4433;
// MakeMatrix in fdct_matrix.h repeats these constants as plain numbers, so a change here must be
// made there too, or the matrices stop matching this kernel.
constexpr int32_t kFix0765 = 6270;
constexpr int32_t kFix1847 = 15137;
constexpr int32_t kFix1175 = 9633;
constexpr int32_t kFix0390 = 3196;
constexpr int32_t kFix1961 = 16069;
constexpr int32_t kFix0899 = 7373;
constexpr int32_t kFix2562 = 20995;
constexpr int32_t kFix1501 = 12299;
constexpr int32_t kFix3072 = 25172;
constexpr int32_t kFix2053 = 16819;
constexpr int32_t kFix0298 = 2446;

// Eight samples times the level shift.
constexpr int32_t kRowLevelShift = 8 * 128;

}  // namespace

// Gives the 16-point table external linkage without copying it, as kBasis itself is local to this
// file.
const int32_t (&kFdctBasis16)[8][16] = kBasis[16].c;

// Entry 4 is 1 because sqrt(2) cos(pi / 4) is 1. Output (1, 1) of the fast kernel, for instance,
// is 1.387039845 squared, about 1.924, times its unscaled value.
const double kAanScale[8] = {1.0, 1.387039845, 1.306562965, 1.175875602,
                             1.0, 0.785694958, 0.541196100, 0.275899379};

// Runs a row pass from the samples into out, then a column pass in place. The row pass leaves two
// extra fraction bits that the column pass removes. A flat block of 129 gives a row DC of (1032 -
// 1024) * 4 = 32, and the column pass makes (8 * 32 + 2) >> 2 = 64 of it.
void FdctAccurateScalar(int32_t* out, const uint8_t* const* rows, unsigned col) {
  int32_t* p = out;
  for (int r = 0; r < 8; ++r, p += 8) {
    const uint8_t* s = rows[r] + col;
    const int32_t d0 = s[0], d1 = s[1], d2 = s[2], d3 = s[3];
    const int32_t d4 = s[4], d5 = s[5], d6 = s[6], d7 = s[7];
    const int32_t tmp0 = d0 + d7, tmp1 = d1 + d6, tmp2 = d2 + d5, tmp3 = d3 + d4;
    const int32_t tmp10 = tmp0 + tmp3, tmp12 = tmp0 - tmp3;
    const int32_t tmp11 = tmp1 + tmp2, tmp13 = tmp1 - tmp2;
    const int32_t e0 = d0 - d7, e1 = d1 - d6, e2 = d2 - d5, e3 = d3 - d4;
    // Only the DC needs the level shift removed, since in the other outputs a constant offset
    // cancels out. Multiplying instead of shifting left keeps negative values well defined in
    // older language standards.
    p[0] = (tmp10 + tmp11 - kRowLevelShift) * (1 << kPass1Bits);
    p[4] = (tmp10 - tmp11) * (1 << kPass1Bits);
    // The rounding term travels inside z1, and below inside z, so that it enters each output
    // exactly once. Shifting by 11 rather than 13 leaves the two extra bits.
    const int32_t z1 = (tmp12 + tmp13) * kFix0541 + (1 << 10);
    p[2] = (z1 + tmp12 * kFix0765) >> 11;
    p[6] = (z1 - tmp13 * kFix1847) >> 11;
    const int32_t z = (e0 + e1 + e2 + e3) * kFix1175 + (1 << 10);
    const int32_t t12 = z - (e0 + e2) * kFix0390;
    const int32_t t13 = z - (e1 + e3) * kFix1961;
    const int32_t t10 = (e0 + e3) * -kFix0899;
    const int32_t t11 = (e1 + e2) * -kFix2562;
    p[1] = (e0 * kFix1501 + t10 + t12) >> 11;
    p[3] = (e1 * kFix3072 + t11 + t13) >> 11;
    p[5] = (e2 * kFix2053 + t11 + t12) >> 11;
    p[7] = (e3 * kFix0298 + t10 + t13) >> 11;
  }
  // All eight values of a column are loaded before the first store, so the pass can overwrite its
  // own input.
  for (int c = 0; c < 8; ++c) {
    p = out + c;
    const int32_t d0 = p[0], d1 = p[8], d2 = p[16], d3 = p[24];
    const int32_t d4 = p[32], d5 = p[40], d6 = p[48], d7 = p[56];
    const int32_t tmp0 = d0 + d7, tmp1 = d1 + d6, tmp2 = d2 + d5, tmp3 = d3 + d4;
    const int32_t tmp10 = tmp0 + tmp3, tmp12 = tmp0 - tmp3;
    const int32_t tmp11 = tmp1 + tmp2, tmp13 = tmp1 - tmp2;
    const int32_t e0 = d0 - d7, e1 = d1 - d6, e2 = d2 - d5, e3 = d3 - d4;
    p[0] = (tmp10 + tmp11 + 2) >> 2;
    p[32] = (tmp10 - tmp11 + 2) >> 2;
    // The shift by 15 drops the 13 constant bits and the 2 bits kept by the row pass; 1 << 14 is
    // half of that unit.
    const int32_t z1 = (tmp12 + tmp13) * kFix0541 + (1 << 14);
    p[16] = (z1 + tmp12 * kFix0765) >> 15;
    p[48] = (z1 - tmp13 * kFix1847) >> 15;
    const int32_t z = (e0 + e1 + e2 + e3) * kFix1175 + (1 << 14);
    const int32_t t12 = z - (e0 + e2) * kFix0390;
    const int32_t t13 = z - (e1 + e3) * kFix1961;
    const int32_t t10 = (e0 + e3) * -kFix0899;
    const int32_t t11 = (e1 + e2) * -kFix2562;
    p[8] = (e0 * kFix1501 + t10 + t12) >> 15;
    p[24] = (e1 * kFix3072 + t11 + t13) >> 15;
    p[40] = (e2 * kFix2053 + t11 + t12) >> 15;
    p[56] = (e3 * kFix0298 + t10 + t13) >> 15;
  }
}

namespace {

// One pass of the scaled (Arai-Agui-Nakajima) flow graph over 8 values at
// stride `step`; T is int32_t (fast kernel, constants times 2^8, truncating
// products) or float.
template <typename T>
inline T MulConst(T x, double c) {
  if constexpr (std::is_integral_v<T>) {
    // The constant is rounded to 8 fraction bits, so 0.707106781 becomes 181. The shift rounds the
    // product down, not toward zero: -3 * 181 = -543 gives -3. Other variants must round the same
    // way to match.
    return (x * static_cast<int32_t>(c * 256 + 0.5)) >> 8;
  } else {
    return x * static_cast<T>(c);
  }
}

// Works in place: the sums and differences take in all eight values before anything is stored. The
// outputs keep the factors described by kAanScale, which the divisors have to absorb.
template <typename T>
inline void AanPass(T* p, int step, T level_shift) {
  const T tmp0 = p[0] + p[7 * step], tmp7 = p[0] - p[7 * step];
  const T tmp1 = p[step] + p[6 * step], tmp6 = p[step] - p[6 * step];
  const T tmp2 = p[2 * step] + p[5 * step], tmp5 = p[2 * step] - p[5 * step];
  const T tmp3 = p[3 * step] + p[4 * step], tmp4 = p[3 * step] - p[4 * step];
  T tmp10 = tmp0 + tmp3;
  const T tmp13 = tmp0 - tmp3;
  T tmp11 = tmp1 + tmp2;
  T tmp12 = tmp1 - tmp2;
  p[0] = tmp10 + tmp11 - level_shift;
  p[4 * step] = tmp10 - tmp11;
  const T z1 = MulConst(tmp12 + tmp13, 0.707106781);
  p[2 * step] = tmp13 + z1;
  p[6 * step] = tmp13 - z1;
  // The odd half reuses tmp10 to tmp12, so it must come after the even outputs that still need
  // their old values.
  tmp10 = tmp4 + tmp5;
  tmp11 = tmp5 + tmp6;
  tmp12 = tmp6 + tmp7;
  // z5 is shared by z2 and z4, which saves a multiplication in the rotation. In the integer form
  // it is rounded down once, before both uses, so regrouping would change results.
  const T z5 = MulConst(tmp10 - tmp12, 0.382683433);
  const T z2 = MulConst(tmp10, 0.541196100) + z5;
  const T z4 = MulConst(tmp12, 1.306562965) + z5;
  const T z3 = MulConst(tmp11, 0.707106781);
  const T z11 = tmp7 + z3;
  const T z13 = tmp7 - z3;
  p[5 * step] = z13 + z2;
  p[3 * step] = z13 - z2;
  p[step] = z11 + z4;
  p[7 * step] = z11 - z4;
}

}  // namespace

void FdctFastScalar(int32_t* out, const uint8_t* const* rows, unsigned col) {
  for (int r = 0; r < 8; ++r) {
    const uint8_t* s = rows[r] + col;
    int32_t* p = out + 8 * r;
    for (int i = 0; i < 8; ++i) p[i] = s[i];
    AanPass<int32_t>(p, 1, kRowLevelShift);
  }
  // The row pass has already removed the level shift, so the columns subtract nothing.
  for (int c = 0; c < 8; ++c) AanPass<int32_t>(out + c, 8, 0);
}

// Follows the same graph as the fast kernel without its integer rounding. The order of operations
// still matters, because regrouping float sums can change the last bits.
void FdctFloatScalar(float* out, const uint8_t* const* rows, unsigned col) {
  for (int r = 0; r < 8; ++r) {
    const uint8_t* s = rows[r] + col;
    float* p = out + 8 * r;
    for (int i = 0; i < 8; ++i) p[i] = static_cast<float>(s[i]);
    AanPass<float>(p, 1, static_cast<float>(kRowLevelShift));
  }
  for (int c = 0; c < 8; ++c) AanPass<float>(out + c, 8, 0.0f);
}

void QuantizeIntScalar(int16_t* out, const int32_t* workspace, const int32_t* divisors) {
  for (int i = 0; i < 64; ++i) {
    const int32_t q = divisors[i];
    const int32_t x = workspace[i];
    // Division truncates toward zero, so half the divisor is added to the magnitude and the sign
    // restored afterwards: with q = 16, 24 gives 2, -24 gives -2 and 23 gives 1. Divisors must be
    // positive.
    out[i] = static_cast<int16_t>(x < 0 ? -((-x + (q >> 1)) / q) : (x + (q >> 1)) / q);
  }
}

void QuantizeFloatScalar(int16_t* out, const float* workspace, const float* reciprocals) {
  for (int i = 0; i < 64; ++i) {
    // The offset keeps the sum positive, so the truncating cast rounds down. Halves therefore go
    // upward, unlike in QuantizeIntScalar: 2.5 gives 3 but -2.5 gives -2. This holds only while
    // the product stays above -16384.5.
    out[i] = static_cast<int16_t>(static_cast<int>(workspace[i] * reciprocals[i] + 16384.5f) - 16384);
  }
}

FdctIntKernel ScaledFdctScalar(int h, int v) {
  for (const ScaledEntry& e : kScaled) {
    if (e.h == h && e.v == v) return e.kernel;
  }
  return nullptr;
}

void InitFdctDsp(FdctDsp* dsp, unsigned cpu_flags) {
  dsp->accurate = FdctAccurateScalar;
  dsp->fast = FdctFastScalar;
  dsp->floating = FdctFloatScalar;
  dsp->quantize = QuantizeIntScalar;
  dsp->quantize_float = QuantizeFloatScalar;
  dsp->scaled_16x16 = ScaledFdctScalar(16, 16);
#if defined(__x86_64__) || defined(__i386__)
  if (cpu_flags & kCpuSse2) {
    dsp->accurate = FdctAccurateSse2;
    dsp->quantize = QuantizeIntSse2;
  }
  // Tested after SSE2 so that AVX2 wins where both flags are set. With SSE2 alone, the fast, float
  // and 16 by 16 entries stay scalar.
  if (cpu_flags & kCpuAvx2) {
    dsp->accurate = FdctAccurateAvx2;
    dsp->fast = FdctFastAvx2;
    dsp->floating = FdctFloatAvx2;
    dsp->quantize = QuantizeIntAvx2;
    dsp->quantize_float = QuantizeFloatAvx2;
    dsp->scaled_16x16 = FdctScaled16x16Avx2;
  }
#else
  (void)cpu_flags;
#endif
}

// kind matters only for 8 by 8 blocks and is ignored for other sizes. The float kernel has a
// different signature, so it cannot be returned here.
FdctIntKernel FdctKernelFor(const FdctDsp& dsp, int h, int v, int kind) {
  if (h == 8 && v == 8) {
    if (kind == 0) return dsp.accurate;
    if (kind == 1) return dsp.fast;
    return nullptr;
  }
  if (h == 16 && v == 16) return dsp.scaled_16x16;
  return ScaledFdctScalar(h, v);
}

}  // namespace corvel::detail
