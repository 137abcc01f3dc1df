// Inverse DCT kernels: one 8x8 block of quantized coefficients (natural
// order) becomes a W x H rectangle of 8-bit samples. Dequantization is folded
// in through a 64-entry multiplier table; clamping goes through the sample
// range-limit table. The kernels know nothing of the decompression object, so
// tests and benchmarks drive them on plain data.
#ifndef CORVEL_DSP_IDCT_H
#define CORVEL_DSP_IDCT_H

#include <cstdint>

namespace corvel::detail {

// The range-limit table is 1408 bytes; callers pass a pointer to byte 256 of
// it. Integer kernels index it at +128 with (result & 1023), so results in
// -128..127 map to 0..255 and anything up to +-512 saturates.
inline constexpr int kRangeLimitTableSize = 1408;
inline constexpr int kRangeLimitOffset = 256;
void BuildRangeLimitTable(uint8_t* table);

// Multiplier table layouts. Method 0 (accurate integer and every scaled size)
// holds the steps as int32, then for the 16-bit SIMD paths 16 times the steps
// as int16 and two tables of per-coefficient bounds (see below); method 1 (fast
// integer) holds int32 steps scaled by the AAN factors with 2 fraction bits;
// method 2 (float) holds float steps scaled by the AAN factors and the final
// 1/8. Every table takes kIdctMultiplierBytes.
enum IdctMethod : int { kIdctMethodAccurate = 0, kIdctMethodFast = 1, kIdctMethodFloat = 2 };
void BuildIdctMultipliers(int method, const uint16_t* steps, void* table);
inline constexpr int kIdctMultiplierBytes = 640;

// The bounds of method 0: a block whose every |coefficient| is at most its
// bound (uint16, natural order) has dequantized values of at most
// kIdctNarrowRow0 (coefficient row 0) or IdctNarrowRest(points) (other rows),
// and then every first-pass result of a `points`-point column transform
// (8: the butterfly and the 8-point matrix, 16: the 16-point matrix) lies in
// -32751..32751, so that 16-bit lanes carry both passes exactly.
inline constexpr int kIdctSteps16Offset = 256;
inline constexpr int kIdctBounds8Offset = 384;
inline constexpr int kIdctBounds16Offset = 512;
inline constexpr int32_t kIdctNarrowRow0 = 1280;
int32_t IdctNarrowRest(int points);

// multipliers: 64 entries (int32 or float, by method); coef: 64 coefficients
// in natural order; rows: at least H row pointers; col: first output column.
// The kernel writes exactly W samples of each of the first H rows.
using IdctKernel = void (*)(const void* multipliers, const int16_t* coef, uint8_t* const* rows,
                            unsigned col, const uint8_t* range_limit);

void IdctAccurate8x8Scalar(const void*, const int16_t*, uint8_t* const*, unsigned, const uint8_t*);
void IdctFast8x8Scalar(const void*, const int16_t*, uint8_t* const*, unsigned, const uint8_t*);
void IdctFloat8x8Scalar(const void*, const int16_t*, uint8_t* const*, unsigned, const uint8_t*);

// The plain kernel of a W x H output (null when that size is not supported).
// For 8 x 8 this is the accurate integer kernel.
IdctKernel IdctScaledScalar(int width, int height);

// True when the inverse DCTs can produce a W x H block: the squares 1..16 and
// the 2:1 and 1:2 rectangles whose smaller side is 1..8.
bool IdctSizeSupported(int width, int height);

// The 13-bit fixed-point cosine matrix of an N-point transform evaluated at
// the centres of N samples: entry [x][u] = round(8192 * sqrt(2) *
// cos((2x + 1) u pi / 2N)) for u >= 1, and 8192 for u = 0. Rows x < N,
// columns u < min(N, 8).
const int32_t* IdctCosineMatrix(int n);  // row stride 8

#if defined(__x86_64__) || defined(__i386__)
void IdctAccurate8x8Avx2(const void*, const int16_t*, uint8_t* const*, unsigned, const uint8_t*);
void Idct16x16Avx2(const void*, const int16_t*, uint8_t* const*, unsigned, const uint8_t*);
void Idct16x8Avx2(const void*, const int16_t*, uint8_t* const*, unsigned, const uint8_t*);
void Idct8x16Avx2(const void*, const int16_t*, uint8_t* const*, unsigned, const uint8_t*);
void Idct4x4Avx2(const void*, const int16_t*, uint8_t* const*, unsigned, const uint8_t*);
#endif

// The kernels of the sizes and kinds that have faster forms; every other
// size takes its plain kernel (IdctScaledScalar).
struct IdctDsp {
  IdctKernel accurate_8x8;
  IdctKernel fast_8x8;
  IdctKernel float_8x8;
  IdctKernel size_16x16;
  IdctKernel size_16x8;
  IdctKernel size_8x16;
  IdctKernel size_4x4;
};

// Picks the kernels for the given CPU flags, the reference ones first.
void InitIdctDsp(IdctDsp* dsp, unsigned cpu_flags);

// The kernel of the table for a W x H output: for 8 x 8 the one of
// `dct_kind` (0 accurate, 1 fast, 2 float); null when the size or the kind
// is not supported. `method` receives the multiplier layout.
IdctKernel IdctKernelFor(const IdctDsp& dsp, int width, int height, int dct_kind, int* method);

}  // namespace corvel::detail

#endif  // CORVEL_DSP_IDCT_H
