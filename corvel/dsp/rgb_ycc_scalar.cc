/*
 * Builds fixed-point tables, converts packed RGB rows to Y, Cb and Cr planes through them, halves
 * sample rows, and picks row kernels by CPU flags. The tables must be filled before the scalar
 * conversion runs, since each output is a sum of three entries shifted down by 16. The
 * downsamplers keep no state, so their bias pattern restarts with every call.
 */
#include "dsp/rgb_ycc.h"

#include "core/cpu.h"

namespace corvel::detail {

void BuildRgbYccTables(int32_t* t) {
  // 0.299, 0.587, 0.114, 0.16874, 0.33126, 0.5, 0.41869, 0.08131 times 2^16;
  // 8421375 = 128 * 2^16 + 32767 adds the chroma offset and rounds with one
  // half less one unit, so that no result exceeds 255.
  for (int32_t i = 0; i < 256; ++i) {
    t[0 * 256 + i] = 19595 * i;
    t[1 * 256 + i] = 38470 * i;
    t[2 * 256 + i] = 7471 * i + 32768;
    t[3 * 256 + i] = -11059 * i;
    t[4 * 256 + i] = -21709 * i;
    // With i = 255 and the other two channels 0, the sum is 16777215, which shifts to 255; one
    // more would give 256 and wrap to 0.
    t[5 * 256 + i] = 32768 * i + 8421375;
    t[6 * 256 + i] = -27439 * i;
    t[7 * 256 + i] = -5329 * i;
  }
}

void RgbToYccRowScalar(const int32_t* t, const uint8_t* rgb, uint8_t* y, uint8_t* cb, uint8_t* cr,
                       uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, rgb += 3) {
    const int r = rgb[0], g = rgb[1], b = rgb[2];
    y[i] = static_cast<uint8_t>((t[r] + t[256 + g] + t[512 + b]) >> 16);
    cb[i] = static_cast<uint8_t>((t[768 + r] + t[1024 + g] + t[1280 + b]) >> 16);
    cr[i] = static_cast<uint8_t>((t[1280 + r] + t[1536 + g] + t[1792 + b]) >> 16);
  }
}

void DownsampleH2V1Scalar(const uint8_t* in, uint8_t* out, uint32_t out_width) {
  // Reads 2 * out_width samples. A pair 10, 11 gives 10 at even i and 11 at odd i, so halves don't
  // drift one way.
  for (uint32_t i = 0; i < out_width; ++i) out[i] = static_cast<uint8_t>((in[2 * i] + in[2 * i + 1] + (i & 1)) >> 1);
}

void DownsampleH2V2Scalar(const uint8_t* in0, const uint8_t* in1, uint8_t* out, uint32_t out_width) {
  for (uint32_t i = 0; i < out_width; ++i) {
    out[i] = static_cast<uint8_t>((in0[2 * i] + in0[2 * i + 1] + in1[2 * i] + in1[2 * i + 1] + 1 + (i & 1)) >> 2);
  }
}

void InitRgbYccDsp(RgbYccDsp* dsp, unsigned cpu_flags) {
  dsp->rgb_to_ycc = RgbToYccRowScalar;
  dsp->h2v1 = DownsampleH2V1Scalar;
  dsp->h2v2 = DownsampleH2V2Scalar;
#if defined(__x86_64__) || defined(__i386__)
  if (cpu_flags & kCpuSse2) {
    dsp->h2v1 = DownsampleH2V1Sse2;
    dsp->h2v2 = DownsampleH2V2Sse2;
  }
  if (cpu_flags & kCpuSsse3) dsp->rgb_to_ycc = RgbToYccRowSsse3;
  // Tested last so that its kernels replace the narrower ones set above.
  if (cpu_flags & kCpuAvx2) {
    dsp->rgb_to_ycc = RgbToYccRowAvx2;
    dsp->h2v1 = DownsampleH2V1Avx2;
    dsp->h2v2 = DownsampleH2V2Avx2;
  }
#else
  (void)cpu_flags;
#endif
}

}  // namespace corvel::detail
