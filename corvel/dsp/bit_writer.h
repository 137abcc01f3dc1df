// The bit-packing primitive of entropy-coded data: a 64-bit accumulator that
// writes whole bytes with 0xFF stuffing into a buffer known to have room.
//
// The routines have internal linkage on purpose: the header is compiled both
// with and without the AVX2 flags, and the linker must never pick one
// translation unit's copy for another.
#ifndef CORVEL_DSP_BIT_WRITER_H
#define CORVEL_DSP_BIT_WRITER_H

#include <cstdint>

namespace corvel::detail {

struct BitWriter {
  uint64_t acc;  // pending bits, right-aligned
  int count;     // number of pending bits, below 32 between calls
  uint8_t* out;  // room is the caller's business
};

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

}  // namespace
}  // namespace corvel::detail

#endif  // CORVEL_DSP_BIT_WRITER_H
