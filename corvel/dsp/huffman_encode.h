// Sequential block coding on the bit writer: the reference coder, which
// takes any coefficient order and block size, and the kernels for 8 by 8
// blocks in the standard zigzag order, chosen once from the CPU flags. The
// kernels give the same bytes as the reference.
//
// The inline routines have internal linkage for the reason bit_writer.h gives.
#ifndef CORVEL_DSP_HUFFMAN_ENCODE_H
#define CORVEL_DSP_HUFFMAN_ENCODE_H

#include <cstdint>

#include "dsp/bit_writer.h"

namespace corvel::detail {

// Code value and length per symbol; length 0 means the symbol has no code.
struct HuffmanCodes {
  uint32_t codes[256];
  uint8_t lengths[256];
};

// Status of coding one block.
enum BlockStatus : int { kBlockOk = 0, kBlockRange = 1, kBlockNoCode = 2 };

// For progressive AC scans of 8 by 8 blocks: zigzag-ordered masks of the
// coefficients whose magnitude shifted right by `al` is not zero, is one,
// and is odd (the bit a refinement scan sends).
struct ProgressiveMasks {
  uint64_t nonzero;
  uint64_t one;
  uint64_t low;
};

using BlockCoderKernel = int (*)(BitWriter& w, const int16_t* block, int dc_diff, const HuffmanCodes& dc,
                                 const HuffmanCodes& ac);
using ProgressiveMasksKernel = void (*)(const int16_t* block, int al, ProgressiveMasks* out);
// Zigzag-ordered mask of the non-zero coefficients of an 8 by 8 block.
using NonzeroZigzagKernel = uint64_t (*)(const int16_t* block);
// The same for magnitudes shifted right by `al` (the `nonzero` of
// ProgressiveMasks alone, for first AC scans).
using NonzeroShiftedKernel = uint64_t (*)(const int16_t* block, int al);

// Plain forms of the mask kernels, which the faster ones must equal.
void ProgressiveMasksReference(const int16_t* block, int al, ProgressiveMasks* out);
uint64_t NonZeroZigzagReference(const int16_t* block);
uint64_t NonZeroShiftedReference(const int16_t* block, int al);

#if defined(__x86_64__) || defined(__i386__)
int EncodeBlockAvx2(BitWriter& w, const int16_t* block, int dc_diff, const HuffmanCodes& dc, const HuffmanCodes& ac);
void ProgressiveMasksAvx2(const int16_t* block, int al, ProgressiveMasks* out);
uint64_t NonZeroZigzagAvx2(const int16_t* block);
uint64_t NonZeroShiftedAvx2(const int16_t* block, int al);
#endif

// Kernels for 8 by 8 blocks in the standard zigzag order. A slot is null
// where this processor has no faster form: the encoder's general walks
// (EncodeBlockReference and its counting and progressive twins) serve then.
struct HuffmanEncodeDsp {
  BlockCoderKernel block_coder;
  ProgressiveMasksKernel progressive_masks;
  NonzeroZigzagKernel nonzero_zigzag;
  NonzeroShiftedKernel nonzero_shifted;
};

void InitHuffmanEncodeDsp(HuffmanEncodeDsp* dsp, unsigned cpu_flags);

namespace {

inline int Category(int v) {
  const unsigned m = static_cast<unsigned>(v < 0 ? -v : v);
  return m == 0 ? 0 : 32 - __builtin_clz(m);
}

// Extra bits of a value in its category: the value, or value - 1 when
// negative, cut to n bits.
inline uint32_t ExtraBits(int v, int n) { return static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << n) - 1); }

inline int PutDc(BitWriter& w, int dc_diff, const HuffmanCodes& dc) {
  const int n = Category(dc_diff);
  if (n > 11) return kBlockRange;
  if (dc.lengths[n] == 0) return kBlockNoCode;
  PutBits(w, dc.codes[n], dc.lengths[n]);
  if (n) PutBits(w, ExtraBits(dc_diff, n), n);
  return kBlockOk;
}

// One sequential block: the DC difference, then runs and sizes of the AC
// coefficients in zigzag order up to `last_index`. Returns a BlockStatus.
inline int EncodeBlockReference(BitWriter& w, const int16_t* block, int dc_diff, const HuffmanCodes& dc,
                                const HuffmanCodes& ac, const int* order, int last_index) {
  const int status = PutDc(w, dc_diff, dc);
  if (status != kBlockOk) return status;
  int bad = 0;
  int run = 0;
  for (int k = 1; k <= last_index; ++k) {
    const int v = block[order[k]];
    if (v == 0) {
      ++run;
      continue;
    }
    while (run > 15) {
      bad |= ac.lengths[0xF0] == 0;
      PutBits(w, ac.codes[0xF0], ac.lengths[0xF0]);
      run -= 16;
    }
    const int n = Category(v);
    if (n > 10) return kBlockRange;
    const int sym = (run << 4) + n;
    bad |= ac.lengths[sym] == 0;
    PutBits(w, (ac.codes[sym] << n) | ExtraBits(v, n), ac.lengths[sym] + n);
    run = 0;
  }
  if (run > 0) {
    bad |= ac.lengths[0] == 0;
    PutBits(w, ac.codes[0], ac.lengths[0]);
  }
  return bad ? kBlockNoCode : kBlockOk;
}

}  // namespace
}  // namespace corvel::detail

#endif  // CORVEL_DSP_HUFFMAN_ENCODE_H
