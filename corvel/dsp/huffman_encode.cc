/*
 * Condenses a block of 64 coefficients into 64-bit masks, with bit k standing for
 * block[natural_order_8[k]], and fills the table of encoder kernels.
 */
#include "dsp/huffman_encode.h"

#include "core/common.h"
#include "core/cpu.h"

namespace corvel::detail {

void ProgressiveMasksReference(const int16_t* block, int al, ProgressiveMasks* out) {
  out->nonzero = 0;
  out->one = 0;
  out->low = 0;
  for (int k = 0; k < 64; ++k) {
    const int x = block[natural_order_8[k]];
    // The magnitude is taken before the shift, so values shrink toward zero: -5 with al = 1 gives
    // 2, which sets only the nonzero bit.
    const int m = (x < 0 ? -x : x) >> al;
    if (m != 0) out->nonzero |= 1ull << k;
    if (m == 1) out->one |= 1ull << k;
    if (m & 1) out->low |= 1ull << k;
  }
}

uint64_t NonZeroShiftedReference(const int16_t* block, int al) {
  ProgressiveMasks masks;
  ProgressiveMasksReference(block, al, &masks);
  return masks.nonzero;
}

uint64_t NonZeroZigzagReference(const int16_t* block) {
  uint64_t mask = 0;
  for (int k = 0; k < 64; ++k)
    if (block[natural_order_8[k]] != 0) mask |= 1ull << k;
  return mask;
}

void InitHuffmanEncodeDsp(HuffmanEncodeDsp* dsp, unsigned cpu_flags) {
  // Unlike the other dispatch tables here, no plain kernel is stored, so without AVX2 the entries
  // stay null and callers must check them.
  dsp->block_coder = nullptr;
  dsp->progressive_masks = nullptr;
  dsp->nonzero_zigzag = nullptr;
  dsp->nonzero_shifted = nullptr;
  dsp->block_recorder = nullptr;
#if defined(__x86_64__) || defined(__i386__)
  if (cpu_flags & kCpuAvx2) {
    dsp->block_coder = EncodeBlockAvx2;
    dsp->progressive_masks = ProgressiveMasksAvx2;
    dsp->nonzero_zigzag = NonZeroZigzagAvx2;
    dsp->nonzero_shifted = NonZeroShiftedAvx2;
    dsp->block_recorder = RecordBlockAvx2;
  }
#else
  (void)cpu_flags;
#endif
}

}  // namespace corvel::detail
