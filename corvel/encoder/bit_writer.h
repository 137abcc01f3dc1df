// Huffman bit packing: a 64-bit accumulator that writes whole bytes with
// 0xFF stuffing into a buffer known to have room, and the sequential block
// coder built on it (a reference and faster variants that give the same
// bytes).
//
// The routines have internal linkage on purpose: the header is compiled both
// with and without the AVX2 flags, and the linker must never pick one
// translation unit's copy for another.
#ifndef CORVEL_ENCODER_BIT_WRITER_H
#define CORVEL_ENCODER_BIT_WRITER_H

#include <cstdint>

#include "encoder/huffman_codes.h"

namespace corvel::detail {

struct BitWriter {
  uint64_t acc;  // pending bits, right-aligned
  int count;     // number of pending bits, below 32 between calls
  uint8_t* out;  // room is the caller's business
};

// Status of coding one block.
enum BlockStatus : int { kBlockOk = 0, kBlockRange = 1, kBlockNoCode = 2 };

// 8 by 8 blocks only (zigzag order of all 64 coefficients): the same bytes
// as the reference, with the non-zero coefficients found by vector compares.
int EncodeBlockAvx2(BitWriter& w, const int16_t* block, int dc_diff, const HuffmanCodes& dc, const HuffmanCodes& ac);

// For progressive AC scans of 8 by 8 blocks: zigzag-ordered masks of the
// coefficients whose magnitude shifted right by `al` is not zero, and is one.
struct ProgressiveMasks {
  uint64_t nonzero;
  uint64_t one;
};
void ProgressiveMasksAvx2(const int16_t* block, int al, ProgressiveMasks* out);
// Zigzag-ordered mask of the non-zero coefficients of an 8 by 8 block.
uint64_t NonZeroZigzagAvx2(const int16_t* block);

namespace {

inline void Drain32(BitWriter& w) {
  w.count -= 32;
  const uint32_t v = static_cast<uint32_t>(w.acc >> w.count);
  const uint32_t inv = ~v;
  if (((inv - 0x01010101u) & ~inv & 0x80808080u) == 0) {
    w.out[0] = static_cast<uint8_t>(v >> 24);
    w.out[1] = static_cast<uint8_t>(v >> 16);
    w.out[2] = static_cast<uint8_t>(v >> 8);
    w.out[3] = static_cast<uint8_t>(v);
    w.out += 4;
  } else {
    for (int s = 24; s >= 0; s -= 8) {
      const uint8_t b = static_cast<uint8_t>(v >> s);
      *w.out++ = b;
      if (b == 0xFF) *w.out++ = 0;
    }
  }
}

inline void PutBits(BitWriter& w, uint32_t bits, int n) {
  w.acc = (w.acc << n) | bits;
  w.count += n;
  if (w.count >= 32) Drain32(w);
}

// Completes the last byte with 1-bits and writes every pending byte.
inline void FlushBits(BitWriter& w) {
  const int pad = (8 - (w.count & 7)) & 7;
  if (pad) {
    w.acc = (w.acc << pad) | ((1u << pad) - 1);
    w.count += pad;
  }
  while (w.count >= 8) {
    w.count -= 8;
    const uint8_t b = static_cast<uint8_t>(w.acc >> w.count);
    *w.out++ = b;
    if (b == 0xFF) *w.out++ = 0;
  }
  w.acc = 0;
}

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

#endif  // CORVEL_ENCODER_BIT_WRITER_H
