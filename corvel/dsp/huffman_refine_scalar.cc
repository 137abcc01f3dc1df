/*
 * Instantiates the shared refinement walk with the plain non-zero mask and fills the kernel table:
 * the scalar form goes in first and each later flag test overwrites it, so BMI2 wins over SSE2.
 */
#include "dsp/huffman_refine.h"

#include "core/cpu.h"
#include "dsp/huffman_refine_walk.h"

namespace corvel::detail {

uint32_t RefineStretchScalar(const RefineScan& scan, MemoryBitReader& in, uint32_t* eob_run,
                             CoefBlock* const* blocks, uint32_t count) {
  return refine::RefineStretch<refine::NonzeroMaskPlain>(scan, in, eob_run, blocks, count);
}

void InitHuffmanDsp(HuffmanDsp* dsp, unsigned cpu_flags) {
  dsp->refine_stretch = RefineStretchScalar;
#if defined(__x86_64__)
  if (cpu_flags & kCpuSse2) dsp->refine_stretch = RefineStretchSse2;
  if (cpu_flags & kCpuBmi2) dsp->refine_stretch = RefineStretchBmi2;
#else
  (void)cpu_flags;
#endif
}

}  // namespace corvel::detail
