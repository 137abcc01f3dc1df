// Coefficient decoding of one block: the variable-length codes, run and
// level escapes, DC prediction and inverse quantisation. Included by the
// reference unit (macroblock.cc) and by units built for other instruction
// sets; everything here is in an unnamed namespace so that each unit keeps
// its own copy, compiled with its own flags, and calls only functions that
// are not inline (no copy compiled for another instruction set can be
// picked by the linker).
#ifndef MOVARA_VIDEO_COEFFICIENTS_H
#define MOVARA_VIDEO_COEFFICIENTS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "video/video_state.h"
#include "video/vlc_tables.h"

namespace movara::detail {
namespace {

constexpr int kMinCoefficient = -2048;
constexpr int kMaxCoefficient = 2047;

inline int Clip(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Products of the quantiser scale and each matrix entry, in scan order so
// that the lookup does not wait for the zigzag position.
void SetQuantizerTables(VideoDecoderState* s, int q) {
  for (int i = 0; i < 64; ++i) {
    s->intra_qm[i] = static_cast<uint16_t>(q * s->intra_matrix[kZigzag[i]]);
    s->non_intra_qm[i] = static_cast<uint16_t>(q * s->non_intra_matrix[kZigzag[i]]);
  }
  s->qm_scale = q;
}

// The DC coefficient of block `index` of an intra macroblock: its size
// code, the difference and the prediction from the block before, through
// the caller's reader (`peek32` gives the next 32 bits, `skip` spends n of
// them). False on a bad size code.
template <typename Peek, typename Skip>
__attribute__((always_inline)) inline bool DecodeIntraDc(VideoDecoderState* s, int index, Peek peek32, Skip skip,
                                                         int* dc) {
  const VlcTables& vlc = *s->vlc;
  VlcEntry e = index < 4 ? vlc.dc_luma[peek32() >> 23] : vlc.dc_chroma[peek32() >> 22];
  if (e.length == 0) return false;
  skip(e.length);
  const int size = e.value;
  int diff = 0;
  if (size > 0) {
    int bits = static_cast<int>(peek32() >> (32 - size));
    skip(size);
    diff = (bits >> (size - 1)) ? bits : bits - ((1 << size) - 1);
  }
  bool reset = s->mb_address - s->past_intra_address > 1;
  int* predictor = index < 4 ? &s->dc_y : (index == 4 ? &s->dc_cb : &s->dc_cr);
  if (reset && (index == 0 || index > 3)) *predictor = 1024;
  *dc = Clip(*predictor + diff * 8, kMinCoefficient, kMaxCoefficient);
  *predictor = *dc;
  return true;
}

// Decodes the coefficients of block `index` into state->block (natural
// order, cleared first). Returns the number of coefficients placed, with
// *dc_only set when the only one is at position 0; -1 on a bad code.
template <bool intra>
int DecodeCoefficientsOf(VideoDecoderState* s, int index, bool* dc_only) {
  const VlcTables& vlc = *s->vlc;
  BitReader& br = s->bits;
  int16_t* block = s->block;  // all zero on entry; the kernels clear it again
  // The reader's position lives in a register for the whole block.
  const uint8_t* buf = br.buffer;
  size_t pos = br.position;
  const size_t limit = br.valid + 8 * 1024;
  auto peek32 = [&]() {
    uint64_t w;
    std::memcpy(&w, buf + (pos >> 3), 8);
    w = __builtin_bswap64(w);
    return static_cast<uint32_t>((w << (pos & 7)) >> 32);
  };
  auto get = [&](int n) {
    uint32_t v = peek32() >> (32 - n);
    pos += static_cast<size_t>(n);
    return v;
  };
  const int q = s->quantizer_scale;
  if (q != s->qm_scale) SetQuantizerTables(s, q);
  int count = 0;
  int last_position = 0;
  int i;
  const DctEntry* table;
  if constexpr (intra) {
    int dc;
    if (!DecodeIntraDc(s, index, peek32, [&](int n) { pos += static_cast<size_t>(n); }, &dc)) return -1;
    block[0] = static_cast<int16_t>(dc);
    if (dc != 0) count = 1;
    i = 0;
    table = vlc.dct_next;
  } else {
    i = -1;
    table = vlc.dct_first;
  }
  const uint16_t* qm = intra ? s->intra_qm : s->non_intra_qm;
  for (;;) {
    if (pos > limit) {
      br.position = pos;
      std::memset(block, 0, sizeof s->block);
      return -1;
    }
    uint32_t v = peek32();
    DctEntry e;
    uint32_t top = v >> 24;
    if (top >= 4) {
      e = table[top];
    } else if (top == 0) {
      e = vlc.dct_long0[(v >> 16) & 0xFF];
    } else if (top == 1) {
      e = vlc.dct_long1[(v >> 20) & 0xF];
    } else {
      e = vlc.dct_long23[(v >> 22) & 7];
    }
    table = vlc.dct_next;
    int run, magnitude;
    bool negative;
    if (e.run < kDctEscape) {
      run = e.run;
      magnitude = e.level;
      negative = (v << e.length) & 0x80000000u;
      pos += e.length + 1u;
    } else if (e.run == kDctEnd) {
      pos += 2;
      break;
    } else if (e.run == kDctEscape) {
      pos += 6;
      run = static_cast<int>(get(6));
      int byte = static_cast<int>(get(8));
      int level;
      if (byte == 0) {
        level = static_cast<int>(get(8));
        if (level < 128) break;
      } else if (byte == 128) {
        int n = static_cast<int>(get(8));
        if (n < 1 || n > 128) break;
        level = n - 256;
      } else {
        level = static_cast<int8_t>(byte);
      }
      negative = level < 0;
      magnitude = negative ? -level : level;
    } else {
      br.position = pos;
      std::memset(block, 0, sizeof s->block);
      return -1;
    }
    i = (i + run + 1) & 63;
    int position = kZigzag[i];
    // Reconstruction on the magnitude: truncation toward zero, then odd
    // toward zero, then the range of a coefficient.
    int value;
    if constexpr (intra) {
      value = (2 * magnitude * qm[i]) >> 4;
    } else {
      value = ((2 * magnitude + 1) * qm[i]) >> 4;
    }
    if (value > 0) value = (value - 1) | 1;
    if (negative) {
      block[position] = static_cast<int16_t>(value > 2048 ? -2048 : -value);
    } else {
      block[position] = static_cast<int16_t>(value > 2047 ? 2047 : value);
    }
    last_position = position;
    ++count;
  }
  br.position = pos;
  *dc_only = count == 1 && last_position == 0;
  return count;
}

// One coefficient of `magnitude` at scan position i, as the reference
// reconstructs it: truncation toward zero, odd toward zero, then the range.
template <bool intra>
inline int Reconstruct(int magnitude, int negative, int qm) {
  int value = ((2 * magnitude + (intra ? 0 : 1)) * qm) >> 4;
  const int nonzero = value != 0;
  value = (value - nonzero) | nonzero;
  const int cap = 2047 + negative;
  value = value > cap ? cap : value;
  return (value ^ -negative) + negative;
}

template <bool intra>
[[gnu::noinline]] void BuildReconTable(VideoDecoderState* s, int q) {
  int16_t* table = s->recon[intra][q];
  const uint8_t* matrix = intra ? s->intra_matrix : s->non_intra_matrix;
  for (int i = 0; i < 64; ++i) {
    int qm = static_cast<uint16_t>(q * matrix[kZigzag[i]]);
    for (int level = 0; level < 16; ++level) {
      table[i * 16 + level] = static_cast<int16_t>(Reconstruct<intra>(level & 7, level >> 3, qm));
    }
  }
  s->recon_ready[intra] |= 1u << q;
}

template <bool intra>
inline const int16_t* ReconTable(VideoDecoderState* s, int q) {
  if (!(s->recon_ready[intra] & (1u << q))) [[unlikely]] BuildReconTable<intra>(s, q);
  return s->recon[intra][q];
}

// The same decoding with one lookup per coefficient of up to 9 bits (sign
// included) and branch-free reconstruction; escapes and long codes leave
// the fast path. Gives exactly the results of DecodeCoefficientsOf.
template <bool intra>
__attribute__((always_inline)) inline int DecodeCoefficientsFastOf(VideoDecoderState* s, int index, bool* dc_only) {
  const VlcTables& vlc = *s->vlc;
  BitReader& br = s->bits;
  int16_t* block = s->block;
  const uint8_t* buf = br.buffer;
  // The next bits wait in a register: `cache` holds at least 57 of them
  // from `base`, of which `used` are spent. Most codes then cost a shift,
  // not a load; a reload comes every few codes and off the lookups' path.
  size_t base = br.position;
  const size_t limit = br.valid + 8 * 1024;
  uint64_t cache;
  unsigned used = 0;
  // Past `limit` the reader has run off the data: `room` is how many bits
  // from `base` may still be spent, so the check is one comparison.
  ptrdiff_t room;
  auto reload = [&]() {
    base += used;
    used = 0;
    room = static_cast<ptrdiff_t>(limit) - static_cast<ptrdiff_t>(base);
    uint64_t w;
    std::memcpy(&w, buf + (base >> 3), 8);
    cache = __builtin_bswap64(w) << (base & 7);
  };
  reload();
  auto peek32 = [&]() { return static_cast<uint32_t>((cache << used) >> 32); };
  auto get = [&](int n) {
    uint32_t v = peek32() >> (32 - n);
    used += static_cast<unsigned>(n);
    return v;
  };
  const int q = s->quantizer_scale;
  if (q != s->qm_scale) SetQuantizerTables(s, q);
  int count = 0;
  int last_position = 0;
  unsigned i;  // scan position; all ones before the first coefficient
  if constexpr (intra) {
    int dc;
    if (!DecodeIntraDc(s, index, peek32, [&](int n) { used += static_cast<unsigned>(n); }, &dc)) return -1;
    block[0] = static_cast<int16_t>(dc);
    if (dc != 0) count = 1;
    i = 0;
  } else {
    i = ~0u;
  }
  const uint16_t* qm = intra ? s->intra_qm : s->non_intra_qm;
  const int16_t* recon = ReconTable<intra>(s, q);
  // Escapes, long codes and the end of the block: 0 when a coefficient was
  // placed, 1 at the end, -1 on a bad code.
  auto slow = [&](uint32_t v, DctFast f) -> int {
    int magnitude, negative;
    if (f.kind == kDctFastEnd) {
      used += 2;
      return 1;
    }
    if (f.kind == kDctFastEscape) {
      used += 6;
      int run = static_cast<int>(get(6));
      int byte = static_cast<int>(get(8));
      int level;
      if (byte == 0) {
        level = static_cast<int>(get(8));
        if (level < 128) return 1;
      } else if (byte == 128) {
        int n = static_cast<int>(get(8));
        if (n < 1 || n > 128) return 1;
        level = n - 256;
      } else {
        level = static_cast<int8_t>(byte);
      }
      negative = level < 0;
      magnitude = negative ? -level : level;
      i = (i + static_cast<unsigned>(run) + 1) & 63;
    } else {
      uint32_t top = v >> 24;
      DctEntry e;
      if (top == 0) {
        e = vlc.dct_long0[(v >> 16) & 0xFF];
      } else if (top == 1) {
        e = vlc.dct_long1[(v >> 20) & 0xF];
      } else if (top < 4) {
        e = vlc.dct_long23[(v >> 22) & 7];
      } else {
        e = (i == ~0u ? vlc.dct_first : vlc.dct_next)[top];
      }
      if (e.run >= kDctEscape) {
        br.position = base + used;
        std::memset(block, 0, sizeof s->block);
        return -1;
      }
      negative = (v << e.length) >> 31;
      magnitude = e.level;
      used += e.length + 1u;
      i = (i + e.run + 1u) & 63;
    }
    const int position = kZigzag[i];
    block[position] = static_cast<int16_t>(Reconstruct<intra>(magnitude, negative, qm[i]));
    last_position = position;
    ++count;
    return 0;
  };
  auto step = [&](const DctFast* codes) __attribute__((always_inline)) -> int {
    if (static_cast<ptrdiff_t>(used) > room) [[unlikely]] {
      br.position = base + used;
      std::memset(block, 0, sizeof s->block);
      return -1;
    }
    // 33 bits left at least: the longest code (an escape with a long
    // level, 28 bits) fits.
    if (used > 24) reload();
    const uint32_t v = peek32();
    const DctFast f = codes[v >> 22];
    if (f.kind < kDctFastSpecial) [[likely]] {
      used += f.length;
      i = (i + f.kind) & 63;
      const unsigned position = kZigzag[i];
      block[position] = recon[(i << 4) | f.level];
      last_position = position;
      ++count;
      return 0;
    }
    return slow(v, f);
  };
  // The first code of a non-intra block has a table of its own; the rest
  // of the block runs with one table in a register.
  int state = intra ? 0 : step(vlc.dct_fast_first);
  const DctFast* const next = vlc.dct_fast_next;
  while (state == 0) state = step(next);
  if (state < 0) return -1;
  br.position = base + used;
  *dc_only = count == 1 && last_position == 0;
  return count;
}

uint8_t* BlockDestination(VideoDecoderState* s, int index, int mx, int my, int* stride) {
  const int pw = s->mb_width * 16;
  FrameImage* cur = s->current;
  if (index < 4) {
    *stride = pw;
    return cur->luminance + (my * 16 + (index & 2) * 4) * pw + mx * 16 + (index & 1) * 8;
  }
  *stride = pw / 2;
  uint8_t* plane = index == 4 ? cur->cb : cur->cr;
  return plane + my * 8 * (pw / 2) + mx * 8;
}

// The coded blocks of the macroblock at (mx, my), `pattern` bit 5 first:
// coefficients, then (when `transform`) the residual into the picture. The
// coefficient decoder is inlined, so that a block costs no call. 0, or -1
// on a bad code.
template <bool intra, bool fast>
int DecodeBlocksOf(VideoDecoderState* s, int pattern, int mx, int my, bool transform) {
  const VideoDsp& dsp = s->dsp;
  for (int i = 0; i < 6; ++i) {
    if (!(pattern & (32 >> i))) continue;
    bool dc_only = false;
    int count;
    if constexpr (fast) {
      count = DecodeCoefficientsFastOf<intra>(s, i, &dc_only);
    } else {
      count = DecodeCoefficientsOf<intra>(s, i, &dc_only);
    }
    if (count < 0) return -1;
    if (!transform) {
      std::memset(s->block, 0, sizeof s->block);
      continue;
    }
    int stride;
    uint8_t* dst = BlockDestination(s, i, mx, my, &stride);
    if constexpr (intra) {
      if (dc_only || count == 0) {
        dsp.dc_put(s->block, dst, stride);
      } else {
        dsp.idct_put(s->block, dst, stride);
      }
    } else if (dc_only) {
      dsp.dc_add(s->block, dst, stride);
    } else if (count > 0) {
      dsp.idct_add(s->block, dst, stride);
    }
  }
  return 0;
}

}  // namespace
}  // namespace movara::detail

#endif  // MOVARA_VIDEO_COEFFICIENTS_H
