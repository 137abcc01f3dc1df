// Forward DCT kernels and the quantizer that follows them. Each kernel reads
// one block of 8-bit samples (h wide, v high) from row pointers starting at a
// column, removes the level shift of 128 itself, and writes 64 coefficients in
// natural order, scaled so that a flat block of value s gives a DC of
// 64 * (s - 128) in every size.
#ifndef CORVEL_DSP_FDCT_H
#define CORVEL_DSP_FDCT_H

#include <cstdint>

namespace corvel::detail {

using FdctIntKernel = void (*)(int32_t* out, const uint8_t* const* rows, unsigned col);
using FdctFloatKernel = void (*)(float* out, const uint8_t* const* rows, unsigned col);

// Quantizes 64 workspace values with 64 divisors (step times the kernel's
// scale): the quotient rounded to nearest, halves away from zero.
using QuantizeIntKernel = void (*)(int16_t* out, const int32_t* workspace, const int32_t* divisors);
// out = (int)(x * reciprocal + 16384.5) - 16384.
using QuantizeFloatKernel = void (*)(int16_t* out, const float* workspace, const float* reciprocals);

void FdctAccurateScalar(int32_t* out, const uint8_t* const* rows, unsigned col);
void FdctFastScalar(int32_t* out, const uint8_t* const* rows, unsigned col);
void FdctFloatScalar(float* out, const uint8_t* const* rows, unsigned col);
void QuantizeIntScalar(int16_t* out, const int32_t* workspace, const int32_t* divisors);
void QuantizeFloatScalar(int16_t* out, const float* workspace, const float* reciprocals);

// The kernel for a block of h by v samples other than the 8 by 8 variants, or
// null when the pair is not supported.
FdctIntKernel ScaledFdctScalar(int h, int v);

// The fast kernel leaves output (u, w) scaled by f(u) f(w), f(0) = 1 and
// f(k) = sqrt(2) cos(k pi / 16); its divisors carry the same factors.
extern const double kAanScale[8];

// Basis constants of the 16-point reduced transform: round(2^13 a_u(x) / 2),
// u = 0..7, x = 0..15 (SIMD variants share them with the reference).
extern const int32_t (&kFdctBasis16)[8][16];

// x86 variants (dsp/x86/), identical to the reference kernels.
#if defined(__x86_64__) || defined(__i386__)
void FdctAccurateAvx2(int32_t* out, const uint8_t* const* rows, unsigned col);
void FdctFastAvx2(int32_t* out, const uint8_t* const* rows, unsigned col);
void FdctFloatAvx2(float* out, const uint8_t* const* rows, unsigned col);
void FdctScaled16x16Avx2(int32_t* out, const uint8_t* const* rows, unsigned col);
void QuantizeIntAvx2(int16_t* out, const int32_t* workspace, const int32_t* divisors);
void QuantizeFloatAvx2(int16_t* out, const float* workspace, const float* reciprocals);
void FdctAccurateSse2(int32_t* out, const uint8_t* const* rows, unsigned col);
void QuantizeIntSse2(int16_t* out, const int32_t* workspace, const int32_t* divisors);
#endif

struct FdctDsp {
  FdctIntKernel accurate;
  FdctIntKernel fast;
  FdctFloatKernel floating;
  QuantizeIntKernel quantize;
  QuantizeFloatKernel quantize_float;
  // 16 by 16 blocks (chroma reduced inside the transform); the scalar table
  // serves every other scaled size.
  FdctIntKernel scaled_16x16;
};

// Picks the kernels for the given CPU flags, the reference ones first.
void InitFdctDsp(FdctDsp* dsp, unsigned cpu_flags);

// The kernel for (h, v) with the given 8 by 8 variant (0 accurate, 1 fast);
// null for a pair that is not supported or for the float variant.
FdctIntKernel FdctKernelFor(const FdctDsp& dsp, int h, int v, int kind);

}  // namespace corvel::detail

#endif  // CORVEL_DSP_FDCT_H
