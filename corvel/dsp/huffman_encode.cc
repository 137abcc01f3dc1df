#include "dsp/huffman_encode.h"

#include "core/cpu.h"

namespace corvel::detail {

void InitHuffmanEncodeDsp(HuffmanEncodeDsp* dsp, unsigned cpu_flags) {
  dsp->block_coder = nullptr;
  dsp->progressive_masks = nullptr;
  dsp->nonzero_zigzag = nullptr;
#if defined(__x86_64__) || defined(__i386__)
  if (cpu_flags & kCpuAvx2) {
    dsp->block_coder = EncodeBlockAvx2;
    dsp->progressive_masks = ProgressiveMasksAvx2;
    dsp->nonzero_zigzag = NonZeroZigzagAvx2;
  }
#else
  (void)cpu_flags;
#endif
}

}  // namespace corvel::detail
