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

// Symbols recorded by a statistics pass for an output pass that only maps
// them to codes: one 32-bit entry a symbol, a piece of raw bits or a restart
// marker, in sending order. Bits 0-7 hold the symbol (a marker's second
// byte), 8-11 the kind, 12-15 the count of bits that follow the code, 16-31
// those bits.
enum EntryKind : uint32_t {
  kEntryDc = 0,  // + table 0-3
  kEntryAc = 4,  // + table 0-3
  kEntryRaw = 8,
  kEntryRestart = 9,
};

// Records one sequential 8 by 8 block in the standard zigzag order (DC
// difference, AC runs and sizes): its entries from `out` on. Returns the
// entry after the last, or null when a value is beyond what the codes can
// say. Writes at most 68 entries.
using BlockRecorderKernel = uint32_t* (*)(uint32_t* out, const int16_t* block, int dc_diff, uint32_t dc_kind,
                                          uint32_t ac_kind);

// Plain forms of the mask kernels, which the faster ones must equal.
void ProgressiveMasksReference(const int16_t* block, int al, ProgressiveMasks* out);
uint64_t NonZeroZigzagReference(const int16_t* block);
uint64_t NonZeroShiftedReference(const int16_t* block, int al);

#if defined(__x86_64__) || defined(__i386__)
int EncodeBlockAvx2(BitWriter& w, const int16_t* block, int dc_diff, const HuffmanCodes& dc, const HuffmanCodes& ac);
uint32_t* RecordBlockAvx2(uint32_t* out, const int16_t* block, int dc_diff, uint32_t dc_kind, uint32_t ac_kind);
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
  BlockRecorderKernel block_recorder;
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

inline uint32_t MakeEntry(uint32_t kind, uint32_t symbol, uint32_t bits, int n) {
  return symbol | kind << 8 | static_cast<uint32_t>(n) << 12 | bits << 16;
}

// The reference recorder, for any coefficient order and block size: the
// entries of the symbols EncodeBlockReference would code, in its order.
inline uint32_t* RecordBlockReference(uint32_t* out, const int16_t* block, int dc_diff, uint32_t dc_kind,
                                      uint32_t ac_kind, const int* order, int last_index) {
  int n = Category(dc_diff);
  if (n > 11) return nullptr;
  *out++ = MakeEntry(dc_kind, static_cast<uint32_t>(n), ExtraBits(dc_diff, n), n);
  int run = 0;
  for (int k = 1; k <= last_index; ++k) {
    const int v = block[order[k]];
    if (v == 0) {
      ++run;
      continue;
    }
    while (run > 15) {
      *out++ = MakeEntry(ac_kind, 0xF0, 0, 0);
      run -= 16;
    }
    n = Category(v);
    if (n > 10) return nullptr;
    *out++ = MakeEntry(ac_kind, static_cast<uint32_t>((run << 4) + n), ExtraBits(v, n), n);
    run = 0;
  }
  if (run > 0) *out++ = MakeEntry(ac_kind, 0, 0, 0);
  return out;
}

}  // namespace
}  // namespace corvel::detail

#endif  // CORVEL_DSP_HUFFMAN_ENCODE_H
