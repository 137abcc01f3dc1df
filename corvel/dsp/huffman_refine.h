// AC refinement scans of progressive images on a memory reader: the kernel
// that decodes a stretch of blocks (one per MCU), chosen once from the CPU
// flags. A coefficient already non-zero gets a correction bit, a zero one
// may become +-1; the walk over zero and non-zero positions is done on
// masks of the block's non-zero coefficients in zigzag order.
#ifndef CORVEL_DSP_HUFFMAN_REFINE_H
#define CORVEL_DSP_HUFFMAN_REFINE_H

#include <cstdint>

#include "dsp/bit_reader.h"
#include "dsp/huffman_lookup.h"

namespace corvel::detail {

using CoefBlock = int16_t[64];

// What the refinement reads of the scan.
struct RefineScan {
  int ss, se;             // its band, in zigzag positions
  int p1, m1;             // the bit it refines, plus and minus
  const int* order;       // zigzag position to natural index (a permutation)
  const DecodeTable* table;
  // For each row of a block and each pattern of non-zero coefficients in
  // it, those coefficients' zigzag positions as bits.
  const uint64_t (*zigzag_rows)[256];
};

// Up to `count` blocks in one call, so that the reader and the scan's
// parameters stay in registers from block to block. Returns the blocks
// done; `in` and `eob_run` are left after the last of them, and a block
// the reader gave up in is as it was (the caller decodes it again with a
// careful reader). Bad codes are counted by the reader.
using RefineStretchKernel = uint32_t (*)(const RefineScan& scan, MemoryBitReader& in, uint32_t* eob_run,
                                         CoefBlock* const* blocks, uint32_t count);

uint32_t RefineStretchScalar(const RefineScan&, MemoryBitReader&, uint32_t*, CoefBlock* const*, uint32_t);
#if defined(__x86_64__)
uint32_t RefineStretchSse2(const RefineScan&, MemoryBitReader&, uint32_t*, CoefBlock* const*, uint32_t);
uint32_t RefineStretchBmi2(const RefineScan&, MemoryBitReader&, uint32_t*, CoefBlock* const*, uint32_t);
#endif

struct HuffmanDsp {
  RefineStretchKernel refine_stretch;
};

// Picks the kernels for the given CPU flags, the reference ones first.
void InitHuffmanDsp(HuffmanDsp* dsp, unsigned cpu_flags);

}  // namespace corvel::detail

#endif  // CORVEL_DSP_HUFFMAN_REFINE_H
