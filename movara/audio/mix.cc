/*
 * Mixes 16-bit samples one at a time and selects the kernel for the CPU. The vector kernels pass
 * their leftover samples to MixS16, so its rounding and clamping must agree with theirs.
 */
#include "audio/mix.h"

#include "base/cpu.h"

namespace movara::detail {

void MixS16(uint8_t* dst, const uint8_t* src, int bytes, int volume, bool big_endian) {
  if (volume <= 0 || bytes <= 0) return;
  if (volume > kMixMaxVolume) volume = kMixMaxVolume;
  const int hi = big_endian ? 0 : 1, lo = 1 - hi;
  for (int i = 0; i + 1 < bytes; i += 2) {
    int s = static_cast<int16_t>(static_cast<uint16_t>((src[i + hi] << 8) | src[i + lo]));
    int d = static_cast<int16_t>(static_cast<uint16_t>((dst[i + hi] << 8) | dst[i + lo]));
    // Division truncates toward zero where a plain shift would not: s = -3 at volume 64 gives -1,
    // not -2.
    int sum = d + s * volume / kMixMaxVolume;
    if (sum > 32767) sum = 32767;
    if (sum < -32768) sum = -32768;
    dst[i + hi] = static_cast<uint8_t>(static_cast<uint16_t>(sum) >> 8);
    dst[i + lo] = static_cast<uint8_t>(sum & 0xFF);
  }
}

void InitMixDsp(MixDsp* dsp, unsigned cpu_flags) {
  // Later assignments win, so AVX2 replaces SSE2 when both flags are set.
  dsp->mix = MixS16;
#if defined(__x86_64__) || defined(__i386__)
  if (cpu_flags & kCpuSse2) dsp->mix = MixS16Sse2;
  if (cpu_flags & kCpuAvx2) dsp->mix = MixS16Avx2;
#else
  (void)cpu_flags;
#endif
}

}  // namespace movara::detail
