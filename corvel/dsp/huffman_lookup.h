// Decoding Huffman symbols and coefficient values with a bit reader (see
// bit_reader.h), through the look-up tables decoder/huffman_tables.cc builds.
// Kept apart from the decoder so that kernels (dsp/x86/) can use them.
#ifndef CORVEL_DSP_HUFFMAN_LOOKUP_H
#define CORVEL_DSP_HUFFMAN_LOOKUP_H

#include <cstdint>

#include "dsp/bit_reader.h"

namespace corvel::detail {

inline constexpr int kLookaheadBits = 8;
inline constexpr int kFastBits = 10;
// AC coefficients whose code and value bits together fit this many bits
// decode with one look-up (see DecodeTable::fast_ac).
inline constexpr int kAcBits = 11;
inline constexpr int kMaxCodeLength = 16;
inline constexpr int32_t kAcEnd = 1 << 12;      // fast_ac: an end-of-block code (value 0)
inline constexpr int32_t kRefineEnd = 1 << 12;  // refine_ac: an end-of-band run

struct DecodeTable {
  int max_code[18];
  int value_offset[17];
  const uint8_t* symbols;  // of the table this was built from, in code order
  int lookahead_bits[1 << kLookaheadBits];
  uint8_t lookahead_symbol[1 << kLookaheadBits];
  // Memory readers look further ahead: for each kFastBits prefix,
  // length << 8 | symbol of the code it begins, or 0 when that is longer.
  uint16_t fast_lookup[1 << kFastBits];
  // For each kAcBits prefix that holds a whole code and its value bits:
  // AC tables: value << 16 | run << 8 | the bits used for a coefficient
  // (s > 0), kAcEnd | run << 8 | the length for an end-of-block code (in
  // progressive scans, a run of 2^run blocks and more); DC tables: the
  // difference << 16 | the bits used; 0 otherwise. One look-up and one
  // shift per coefficient keep the bit position off the slow chain of
  // separate code and value reads.
  int32_t fast_ac[1 << kAcBits];
  // AC tables, for refinement scans, where a symbol with s = 1 is followed
  // by one sign bit: +-1 (0 for a zero run) << 16 | kRefineEnd for an
  // end-of-band run | run << 8 | the bits used; 0 for longer codes and for
  // symbols a refinement scan cannot hold.
  int32_t refine_ac[1 << kAcBits];
};

inline int Extend(int r, int s) { return r < (1 << (s - 1)) ? r - ((1 << s) - 1) : r; }

template <typename Reader>
[[gnu::always_inline]] inline bool GetBits(Reader& in, int n, int* value) {
  if (!in.Ensure(n)) return false;
  *value = in.Peek(n);
  in.Drop(n);
  return true;
}

// Decodes one symbol with the short look-ahead, for any reader; bad codes
// are reported to the reader and give symbol 0. An abandoned reader
// decodes only symbol 0 from then on: symbols made of its stand-in zero
// bits must not place coefficients anywhere.
template <typename Reader>
inline bool DecodeSymbol(Reader& in, const DecodeTable* t, int* symbol) {
  int l;
  if (in.bits < kLookaheadBits) {
    if (!in.Refill()) return false;
    if (in.Abandoned()) {
      *symbol = 0;
      return true;
    }
  }
  if (in.bits >= kLookaheadBits) {
    int look = in.Peek(kLookaheadBits);
    int nb = t->lookahead_bits[look];
    if (nb) {
      in.Drop(nb);
      *symbol = t->lookahead_symbol[look];
      return true;
    }
    l = kLookaheadBits + 1;
  } else {
    l = 1;
  }
  int code;
  if (!GetBits(in, l, &code)) return false;
  while (code > t->max_code[l]) {
    int bit;
    if (!GetBits(in, 1, &bit)) return false;
    code = (code << 1) | bit;
    ++l;
  }
  if (in.Abandoned()) {
    *symbol = 0;
    return true;
  }
  int index = t->value_offset[l > 16 ? 0 : l] + code;
  if (l > kMaxCodeLength || index < 0 || index > 255) {
    in.BadCode();
    *symbol = 0;
    return true;
  }
  *symbol = t->symbols[index];
  return true;
}

// Receives an s-bit value (s 1..15) and extends its sign.
template <typename Reader>
[[gnu::always_inline]] inline bool Receive(Reader& in, int s, int* value) {
  int r;
  if (!GetBits(in, s, &r)) return false;
  *value = Extend(r, s);
  return true;
}

// A memory reader's symbol: one refill check per symbol and its value bits
// (32 bits cover a 17-bit code and 15 value bits), and the wide look-up.
// Leaves at least 15 bits unless the reader has given up.
[[gnu::always_inline]] inline int FastSymbol(MemoryBitReader& in, const DecodeTable* t) {
  if (in.bits < 32) {
    Fill(in);
    if (in.src.abandoned) return 0;  // see DecodeSymbol
  }
  int entry = t->fast_lookup[in.Peek(kFastBits)];
  if (entry) {
    in.Drop(entry >> 8);
    return entry & 0xFF;
  }
  int l = kFastBits + 1;
  int code = in.Peek(l);
  while (code > t->max_code[l]) {
    ++l;
    code = in.Peek(l);
  }
  int index = l <= kMaxCodeLength ? t->value_offset[l] + code : -1;
  if (index < 0 || index > 255) {
    in.Drop(kMaxCodeLength + 1);
    in.BadCode();
    return 0;
  }
  in.Drop(l);
  return t->symbols[index];
}

// An s-bit value (s 1..15) already in the buffer, its sign extended.
[[gnu::always_inline]] inline int FastValue(MemoryBitReader& in, int s) {
  int v = in.Peek(s);
  in.Drop(s);
  int t = v - (1 << (s - 1));
  return v + ((t >> 31) & (1 - (1 << s)));
}

// What ReadAc found.
enum class AcCode { kValue, kZeroRun, kEnd, kSuspend };

// The next AC coefficient: its zero run and value (kValue), a run of
// sixteen zeros (kZeroRun), or the end of the block (kEnd, `run` the
// exponent of an end-of-band run); kSuspend when the source suspended. An
// abandoned reader ends every block.
template <typename Reader>
[[gnu::always_inline]] inline AcCode ReadAc(Reader& in, const DecodeTable* t, int* run, int* value) {
  int sym;
  if (!DecodeSymbol(in, t, &sym)) return AcCode::kSuspend;
  *run = sym >> 4;
  const int s = sym & 15;
  if (s) return Receive(in, s, value) ? AcCode::kValue : AcCode::kSuspend;
  return *run == 15 ? AcCode::kZeroRun : AcCode::kEnd;
}
// A memory reader's next AC coefficient, its value computed only when kKeep.
template <bool kKeep>
[[gnu::always_inline]] inline AcCode NextAc(MemoryBitReader& in, const DecodeTable* t, int* run, int* value) {
  if (in.bits < 32) {
    Fill(in);
    if (in.src.abandoned) {  // see DecodeSymbol
      *run = 0;
      return AcCode::kEnd;
    }
  }
  if (const int32_t entry = t->fast_ac[in.Peek(kAcBits)]) {
    in.Drop(entry & 0xFF);
    *run = (entry >> 8) & 15;
    if (entry & kAcEnd) return AcCode::kEnd;
    if constexpr (kKeep) *value = entry >> 16;
    return AcCode::kValue;
  }
  const int sym = FastSymbol(in, t);
  *run = sym >> 4;
  const int s = sym & 15;
  if (s) {
    if constexpr (kKeep) {
      *value = FastValue(in, s);
    } else {
      in.Drop(s);
    }
    return AcCode::kValue;
  }
  return *run == 15 ? AcCode::kZeroRun : AcCode::kEnd;
}
[[gnu::always_inline]] inline AcCode ReadAc(MemoryBitReader& in, const DecodeTable* t, int* run, int* value) {
  return NextAc<true>(in, t, run, value);
}

// As ReadAc, for a coefficient that is not kept: its value bits are only
// passed over.
template <typename Reader>
[[gnu::always_inline]] inline AcCode SkipAc(Reader& in, const DecodeTable* t, int* run) {
  int sym;
  if (!DecodeSymbol(in, t, &sym)) return AcCode::kSuspend;
  *run = sym >> 4;
  const int s = sym & 15;
  if (s) {
    if (!in.Ensure(s)) return AcCode::kSuspend;
    in.Drop(s);
    return AcCode::kValue;
  }
  return *run == 15 ? AcCode::kZeroRun : AcCode::kEnd;
}
[[gnu::always_inline]] inline AcCode SkipAc(MemoryBitReader& in, const DecodeTable* t, int* run) {
  return NextAc<false>(in, t, run, nullptr);
}

// The next DC difference; false when the source suspended.
template <typename Reader>
[[gnu::always_inline]] inline bool ReadDc(Reader& in, const DecodeTable* t, int* diff) {
  int s;
  if (!DecodeSymbol(in, t, &s)) return false;
  *diff = 0;
  return s == 0 || Receive(in, s, diff);
}
[[gnu::always_inline]] inline bool ReadDc(MemoryBitReader& in, const DecodeTable* t, int* diff) {
  if (in.bits < 32) Fill(in);  // a reader that gives up decodes zeros, see DecodeSymbol
  if (const int32_t entry = in.src.abandoned ? 0 : t->fast_ac[in.Peek(kAcBits)]) {
    in.Drop(entry & 0xFF);
    *diff = entry >> 16;
  } else {
    const int s = FastSymbol(in, t);
    *diff = s ? FastValue(in, s) : 0;
  }
  return true;
}

// Extra bits after a symbol (an end-of-band run length, 14 at most). A
// memory reader holds them already: a symbol leaves at least 15 bits.
template <typename Reader>
[[gnu::always_inline]] inline bool ReadRunBits(Reader& in, int n, int* value) {
  return GetBits(in, n, value);
}
[[gnu::always_inline]] inline bool ReadRunBits(MemoryBitReader& in, int n, int* value) {
  *value = in.Peek(n);
  in.Drop(n);
  return true;
}

}  // namespace corvel::detail

#endif  // CORVEL_DSP_HUFFMAN_LOOKUP_H
