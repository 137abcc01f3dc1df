// The reference refinement walk with the block's non-zero mask found by SSE2.
#include "dsp/huffman_refine.h"
#include "dsp/huffman_refine_walk.h"
#include "dsp/x86/nonzero_mask_sse2.h"

namespace corvel::detail {

uint32_t RefineStretchSse2(const RefineScan& scan, MemoryBitReader& in, uint32_t* eob_run,
                           CoefBlock* const* blocks, uint32_t count) {
  return refine::RefineStretch<NonzeroMaskSse2>(scan, in, eob_run, blocks, count);
}

}  // namespace corvel::detail
