// Huffman entropy decoding of sequential and progressive scans.
//
// The state that must survive a suspension (bit buffer, end-of-band run,
// DC predictions) is copied into locals at the start of each MCU and written
// back only when the whole MCU is decoded, together with the source
// position; a suspended MCU is simply decoded again later.
//
// Sequential MCUs take a fast path when the source holds enough bytes for
// the worst case of the whole MCU and no marker is pending: bytes are read
// straight from the buffer without refill checks. Meeting a marker there
// abandons the attempt and the MCU is decoded again by the careful path,
// which stores exactly the same coefficients and does the bookkeeping.
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/common.h"
#include "core/cpu.h"
#include "decoder/decoder_modules.h"
#include "decoder/markers.h"

namespace corvel::detail {
namespace {

constexpr int kLookaheadBits = 8;
constexpr int kFastBits = 10;
// AC coefficients whose code and value bits together fit this many bits
// decode with one look-up (see DecodeTable::fast_ac).
constexpr int kAcBits = 11;
constexpr int kMaxCodeLength = 16;
// The fast path reads at most this far past its position in one refill
// (eight bytes at once, or up to eight stuffed bytes and a peek), so it
// stops short of the end of the buffer by that much.
constexpr size_t kFastReadAhead = 24;
// Below this many buffered bytes the fast path is not tried at all.
constexpr size_t kFastMinimum = 256;
constexpr int kFillTarget = 57;  // bytes are added while 8 more still fit

// zigzag_position_k: for each natural index (row * k + col) of a k x k
// block, its position in the zigzag order of natural_order_k.
struct ZigzagPositions {
  int pos[9][64];
  constexpr ZigzagPositions() : pos{} {
    // Built from the standard zigzag walk, restricted to the k x k corner.
    int order[64] = {};
    int n = 0;
    for (int s = 0; s < 15; ++s) {
      for (int i = 0; i <= s; ++i) {
        int r = (s % 2 == 0) ? s - i : i;
        int c = s - r;
        if (r < 8 && c < 8) order[n++] = r * 8 + c;
      }
    }
    for (int k = 2; k <= 8; ++k) {
      int z = 0;
      for (int i = 0; i < 64; ++i) {
        int r = order[i] / 8, c = order[i] % 8;
        if (r < k && c < k) pos[k][r * k + c] = z++;
      }
    }
  }
};
constexpr ZigzagPositions kZigzag;
static_assert(kZigzag.pos[8][1] == 1 && kZigzag.pos[8][2] == 5 && kZigzag.pos[8][3] == 6 &&
              kZigzag.pos[8][4] == 14 && kZigzag.pos[8][7] == 28 && kZigzag.pos[8][8] == 2);

struct DecodeTable {
  int max_code[18];
  int value_offset[17];
  const huff_table_record* source;
  int lookahead_bits[1 << kLookaheadBits];
  uint8_t lookahead_symbol[1 << kLookaheadBits];
  // The fast path looks further ahead: for each kFastBits prefix,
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
constexpr int32_t kAcEnd = 1 << 12;       // fast_ac: an end-of-block code (value 0)
constexpr int32_t kRefineEnd = 1 << 12;  // refine_ac: an end-of-band run

struct SavedState {
  uint64_t bit_buffer;
  int bits_left;
  uint32_t eob_run;
  int last_dc[kMaxScanComponents];
};

struct HuffmanDecoder {
  entropy_decoder pub;
  SavedState state;
  uint32_t restarts_left;
  DecodeTable* dc_tables[4];
  DecodeTable* ac_tables[4];
  // Sequential: per block of the MCU.
  DecodeTable* block_dc[kMaxBlocksInMcu];
  DecodeTable* block_ac[kMaxBlocksInMcu];
  int coef_limit[kMaxBlocksInMcu];
  DecodeTable* scan_ac;  // progressive AC scans
  // For each natural index, its place in coef_order; usable only when that
  // order is a permutation of the 64 indices.
  uint8_t order_position[64];
  bool order_is_permutation;
  // With such an order: for each row of a block and each pattern of
  // non-zero coefficients in it, those coefficients' zigzag positions as bits.
  uint64_t (*zigzag_rows)[256];
  bool bmi2;
  bool skip_after_ff;  // skipping a scan: the last byte passed was 0xFF
};

HuffmanDecoder* Decoder(decompress_object* o) { return reinterpret_cast<HuffmanDecoder*>(o->entropy); }

// ---- Tables ----------------------------------------------------------------------

// Builds (or rebuilds) the decode table of DC or AC table `number` in its
// slot of `slots` and returns it.
DecodeTable* BuildTable(decompress_object* o, bool dc, int number, DecodeTable** slots) {
  if (number < 0 || number >= 4) Error(o, kMsgHuffmanTableUndefined, number);
  const huff_table_record* h = dc ? o->dc_tables[number] : o->ac_tables[number];
  if (!h) Error(o, kMsgHuffmanTableUndefined, number);
  if (!slots[number]) slots[number] = AllocSmall<DecodeTable>(o, LIFETIME_IMAGE);
  DecodeTable* t = slots[number];
  t->source = h;

  uint8_t sizes[257];
  int n = 0;
  for (int l = 1; l <= kMaxCodeLength; ++l) {
    int count = h->code_counts[l];
    if (n + count > 256) Error(o, kMsgBadHuffmanTable);
    while (count--) sizes[n++] = static_cast<uint8_t>(l);
  }
  sizes[n] = 0;
  int codes[257];
  int code = 0, si = sizes[0], p = 0;
  while (sizes[p]) {
    while (sizes[p] == si) codes[p++] = code++;
    // A code of all one bits would be left only if the counts overfill the space.
    if (code >= (1 << si)) Error(o, kMsgBadHuffmanTable);
    code <<= 1;
    si++;
  }
  p = 0;
  for (int l = 1; l <= kMaxCodeLength; ++l) {
    if (h->code_counts[l]) {
      t->value_offset[l] = p - codes[p];
      p += h->code_counts[l];
      t->max_code[l] = codes[p - 1];
    } else {
      t->value_offset[l] = 0;
      t->max_code[l] = -1;
    }
  }
  t->value_offset[0] = 0;
  t->max_code[0] = -1;
  t->max_code[17] = 0xFFFFF;  // ends the search for a code in any case

  std::memset(t->lookahead_bits, 0, sizeof(t->lookahead_bits));
  p = 0;
  for (int l = 1; l <= kLookaheadBits; ++l) {
    for (int i = 1; i <= h->code_counts[l]; ++i, ++p) {
      int prefix = codes[p] << (kLookaheadBits - l);
      for (int ctr = 1 << (kLookaheadBits - l); ctr > 0; --ctr, ++prefix) {
        t->lookahead_bits[prefix] = l;
        t->lookahead_symbol[prefix] = h->symbols[p];
      }
    }
  }
  std::memset(t->fast_lookup, 0, sizeof(t->fast_lookup));
  p = 0;
  for (int l = 1; l <= kFastBits; ++l) {
    for (int i = 1; i <= h->code_counts[l]; ++i, ++p) {
      int prefix = codes[p] << (kFastBits - l);
      for (int ctr = 1 << (kFastBits - l); ctr > 0; --ctr, ++prefix)
        t->fast_lookup[prefix] = static_cast<uint16_t>((l << 8) | h->symbols[p]);
    }
  }
  if (dc) {
    for (int i = 0; i < n; ++i)
      if (h->symbols[i] > 15) Error(o, kMsgBadHuffmanTable);
    // DC tables: the difference << 16 | the bits used, for codes whose
    // value bits fit too.
    std::memset(t->fast_ac, 0, sizeof(t->fast_ac));
    p = 0;
    for (int l = 1; l <= kAcBits; ++l) {
      for (int i = 1; i <= h->code_counts[l]; ++i, ++p) {
        const int size = h->symbols[p];
        if (l + size > kAcBits) continue;
        const int spare = kAcBits - l;
        for (int extra = 0; extra < (1 << spare); ++extra) {
          int value = 0;
          if (size) {
            const int bits = (extra >> (spare - size)) & ((1 << size) - 1);
            value = bits < (1 << (size - 1)) ? bits - ((1 << size) - 1) : bits;
          }
          t->fast_ac[(codes[p] << spare) | extra] = static_cast<int32_t>(static_cast<uint32_t>(value) << 16) | (l + size);
        }
      }
    }
  } else {
    std::memset(t->fast_ac, 0, sizeof(t->fast_ac));
    std::memset(t->refine_ac, 0, sizeof(t->refine_ac));
    p = 0;
    for (int l = 1; l <= kAcBits; ++l) {
      for (int i = 1; i <= h->code_counts[l]; ++i, ++p) {
        const int r = h->symbols[p] >> 4, size = h->symbols[p] & 15;
        const int spare = kAcBits - l;
        if (size <= 1 && l + size <= kAcBits) {
          for (int extra = 0; extra < (1 << spare); ++extra) {
            int32_t entry = (r << 8) | (l + size);
            if (size == 1)
              entry |= static_cast<int32_t>(static_cast<uint32_t>((extra >> (spare - 1)) & 1 ? 1 : -1) << 16);
            else if (r != 15)
              entry |= kRefineEnd;
            t->refine_ac[(codes[p] << spare) | extra] = entry;
          }
        }
        if (size == 0 && r != 15) {  // end of block, or of a run of bands
          for (int extra = 0; extra < (1 << spare); ++extra)
            t->fast_ac[(codes[p] << spare) | extra] = kAcEnd | (r << 8) | l;
          continue;
        }
        if (size == 0 || l + size > kAcBits) continue;
        const int base = codes[p] << spare;
        for (int extra = 0; extra < (1 << spare); ++extra) {
          const int bits = (extra >> (spare - size)) & ((1 << size) - 1);
          const int value = bits < (1 << (size - 1)) ? bits - ((1 << size) - 1) : bits;
          t->fast_ac[base | extra] =
              static_cast<int32_t>(static_cast<uint32_t>(value) << 16) | (r << 8) | (l + size);
        }
      }
    }
  }
  return t;
}

// ---- Bit readers -----------------------------------------------------------------
//
// Both readers keep the oldest unread bits at the top of the low `bits`
// bits of `buffer`. Ensure(n) makes at least n bits available (n <= 32),
// returning false only when the source suspends.

// Appends whole bytes at once when the next eight hold no 0xFF (no stuffing,
// no marker): the common case. Both readers keep their bits at the top of
// `buffer` (oldest at bit 63, zeros below), which saves a mask on every look.
[[gnu::always_inline]] inline bool WordFill(const uint8_t*& next, uint64_t& buffer, int& bits) {
  uint64_t w;
  std::memcpy(&w, next, sizeof(w));
  w = __builtin_bswap64(w);
  uint64_t inverted = ~w;
  if (((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0) return false;
  int n = (64 - bits) >> 3;
  uint64_t add = w >> bits;
  int end = bits + 8 * n;
  if (end < 64) add &= ~((uint64_t{1} << (64 - end)) - 1);
  buffer |= add;
  bits = end;
  next += n;
  return true;
}

// Reads through the source, handling markers, suspension and the zero bits
// that stand in for missing data.
struct CarefulReader {
  decompress_object* o;
  HuffmanDecoder* e;
  const uint8_t* next;
  size_t left;
  uint64_t buffer;
  int bits;

  CarefulReader(decompress_object* object, HuffmanDecoder* entropy)
      : o(object),
        e(entropy),
        next(object->source->next_byte),
        left(object->source->bytes_available),
        buffer(entropy->state.bits_left ? entropy->state.bit_buffer << (64 - entropy->state.bits_left) : 0),
        bits(entropy->state.bits_left) {}

  bool Fill(int n) {
    if (o->pending_marker == 0) {
      while (bits < kFillTarget) {
        if (left >= 8) {
          const uint8_t* start = next;
          if (WordFill(next, buffer, bits)) {
            left -= static_cast<size_t>(next - start);
            continue;
          }
        }
        if (left == 0) {
          if (!o->source->fill(o)) return false;
          next = o->source->next_byte;
          left = o->source->bytes_available;
        }
        int c = *next++;
        --left;
        if (c == 0xFF) {
          do {
            if (left == 0) {
              if (!o->source->fill(o)) return false;
              next = o->source->next_byte;
              left = o->source->bytes_available;
            }
            c = *next++;
            --left;
          } while (c == 0xFF);
          if (c != 0) {
            o->pending_marker = c;  // the data of this segment ends here
            break;
          }
          c = 0xFF;
        }
        buffer |= static_cast<uint64_t>(c) << (56 - bits);
        bits += 8;
      }
    }
    if (bits < n) {
      if (!e->pub.out_of_data) {
        Warn(o, kMsgPrematureEndOfSegment);
        e->pub.out_of_data = 1;
      }
      bits = kFillTarget;  // zeros stand in for the missing data
    }
    return true;
  }
  bool Ensure(int n) { return bits >= n || Fill(n); }
  bool Refill() { return Fill(0); }
  int Peek(int n) const { return static_cast<int>(buffer >> (64 - n)); }
  void Drop(int n) {
    buffer <<= n;
    bits -= n;
  }
  void BadCode() { Warn(o, kMsgBadHuffmanCode); }
  static constexpr bool Abandoned() { return false; }
  void Commit(SavedState* s) {
    o->source->next_byte = next;
    o->source->bytes_available = left;
    s->bit_buffer = bits ? buffer >> (64 - bits) : 0;
    s->bits_left = bits;
  }
};

// Reads straight from the source's buffer without refilling it; gives up
// (and feeds zeros) at a marker or near the end of the buffer, leaving the
// MCU to the careful reader.
struct FastReader {
  const uint8_t* next;
  const uint8_t* limit;  // no refill starts at or past this point
  uint64_t buffer;       // the next `bits` bits, oldest at bit 63; below, zeros or the bits that follow
  int bits;
  bool abandoned = false;
  int bad_codes = 0;  // warned about only if this attempt stands

  FastReader(const uint8_t* p, size_t available, const SavedState& s)
      : next(p),
        limit(p + available - kFastReadAhead),
        buffer(s.bits_left ? s.bit_buffer << (64 - s.bits_left) : 0),
        bits(s.bits_left) {}

  // From here on every refill gives up again and every symbol is 0, so
  // nothing made of bits that are not there reaches a block.
  [[gnu::always_inline]] void GiveUp() {
    abandoned = true;
    limit = next;
    bits = 0;
  }

  void Save(SavedState* s) const {
    s->bit_buffer = bits ? buffer >> (64 - bits) : 0;
    s->bits_left = bits;
  }
  // Where the reader is, to go back to after an attempt that gives up.
  struct Mark {
    const uint8_t* next;
    uint64_t buffer;
    int bits, bad_codes;
  };
  Mark Here() const { return {next, buffer, bits, bad_codes}; }
  void Rewind(const Mark& m) {
    next = m.next;
    buffer = m.buffer;
    bits = m.bits;
    bad_codes = m.bad_codes;
  }
  [[gnu::always_inline]] void Fill() {
    if (next >= limit) return GiveUp();
    uint64_t w;
    std::memcpy(&w, next, sizeof(w));
    w = __builtin_bswap64(w);
    const uint64_t inverted = ~w;
    if (((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0) [[likely]] {
      // No 0xFF among the next eight bytes: take the whole bytes that fit.
      // The bits below come from the byte taken next time, which adds them
      // again in the same places: they may stay, and no mask is needed.
      buffer |= w >> bits;
      next += (63 - bits) >> 3;
      bits |= 56;
      return;
    }
    while (bits < kFillTarget) {
      int c = *next;
      if (c == 0xFF) {
        if (next[1] != 0) return GiveUp();  // a marker: the careful path handles it
        ++next;
      }
      ++next;
      buffer |= static_cast<uint64_t>(c) << (56 - bits);
      bits += 8;
    }
  }
  bool Ensure(int n) {
    if (bits < n) Fill();
    return true;
  }
  bool Refill() {
    Fill();
    return true;
  }
  int Peek(int n) const { return static_cast<int>(buffer >> (64 - n)); }
  void Drop(int n) {
    buffer <<= n;
    bits -= n;
  }
  void BadCode() { ++bad_codes; }
  bool Abandoned() const { return abandoned; }
};

inline int Extend(int r, int s) { return r < (1 << (s - 1)) ? r - ((1 << s) - 1) : r; }

template <typename Reader>
inline bool GetBits(Reader& in, int n, int* value) {
  if (!in.Ensure(n)) return false;
  *value = in.Peek(n);
  in.Drop(n);
  return true;
}

// Decodes one symbol; bad codes give warning 121 and symbol 0.
// An abandoned fast attempt decodes only symbol 0 from then on: symbols made
// of its stand-in zero bits must not place coefficients anywhere.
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
  *symbol = t->source->symbols[index];
  return true;
}

// Receives an s-bit value (s 1..15) and extends its sign.
template <typename Reader>
inline bool Receive(Reader& in, int s, int* value) {
  int r;
  if (!GetBits(in, s, &r)) return false;
  *value = Extend(r, s);
  return true;
}

// ---- Sequential --------------------------------------------------------------------

template <typename Reader>
bool DecodeSequentialMcu(decompress_object* o, HuffmanDecoder* e, Reader& in, SavedState* st, coef_block** blocks) {
  const int* order = o->coef_order;
  const int max_index = o->max_coef_index;
  for (int b = 0; b < o->mcu_block_total; ++b) {
    int16_t* block = *blocks[b];
    const int ci = o->mcu_block_owner[b];
    const int limit = e->coef_limit[b];
    int s;
    if (!DecodeSymbol(in, e->block_dc[b], &s)) return false;
    if (s) {
      int diff;
      if (!Receive(in, s, &diff)) return false;
      if (limit) {
        st->last_dc[ci] += diff;
        block[0] = static_cast<int16_t>(st->last_dc[ci]);
      }
    } else if (limit) {
      block[0] = static_cast<int16_t>(st->last_dc[ci]);
    }
    if (max_index == 0) continue;
    const DecodeTable* ac = e->block_ac[b];
    int k = 1;
    bool ended = false;
    for (; k < limit; ++k) {
      int sym;
      if (!DecodeSymbol(in, ac, &sym)) return false;
      int r = sym >> 4;
      s = sym & 15;
      if (s) {
        k += r;
        int v;
        if (!Receive(in, s, &v)) return false;
        block[order[k]] = static_cast<int16_t>(v);
      } else if (r == 15) {
        k += 15;
      } else {
        ended = true;
        break;
      }
    }
    if (ended) continue;
    // Coefficients a reduced-size transform would not use: decoded, not kept.
    for (; k <= max_index; ++k) {
      int sym;
      if (!DecodeSymbol(in, ac, &sym)) return false;
      int r = sym >> 4;
      s = sym & 15;
      if (s) {
        k += r;
        if (!in.Ensure(s)) return false;
        in.Drop(s);
      } else if (r == 15) {
        k += 15;
      } else {
        break;
      }
    }
  }
  return true;
}

// The fast path's version of the above: one refill check per symbol and
// its value bits (32 bits cover a 17-bit code and 15 value bits).
[[gnu::always_inline]] inline int FastSymbol(FastReader& in, const DecodeTable* t) {
  if (in.bits < 32) {
    in.Fill();
    if (in.abandoned) return 0;  // see DecodeSymbol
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
  return t->source->symbols[index];
}

[[gnu::always_inline]] inline int FastValue(FastReader& in, int s) {
  int v = in.Peek(s);
  in.Drop(s);
  int t = v - (1 << (s - 1));
  return v + ((t >> 31) & (1 - (1 << s)));
}

[[gnu::always_inline]] inline void DecodeSequentialFastBody(decompress_object* o, HuffmanDecoder* e, FastReader& in, SavedState* st,
                            coef_block** blocks) {
  const int* order = o->coef_order;
  const int max_index = o->max_coef_index;
  for (int b = 0; b < o->mcu_block_total; ++b) {
    int16_t* block = *blocks[b];
    const int ci = o->mcu_block_owner[b];
    const int limit = e->coef_limit[b];
    int s, diff;
    if (in.bits < 32) in.Fill();  // an attempt that gives up decodes zeros, see DecodeSymbol
    const DecodeTable* dc = e->block_dc[b];
    if (const int32_t entry = in.abandoned ? 0 : dc->fast_ac[in.Peek(kAcBits)]) {
      in.Drop(entry & 0xFF);
      diff = entry >> 16;
    } else {
      s = FastSymbol(in, dc);
      diff = s ? FastValue(in, s) : 0;
    }
    if (limit) {
      st->last_dc[ci] += diff;
      block[0] = static_cast<int16_t>(st->last_dc[ci]);
    }
    if (max_index == 0) continue;
    const DecodeTable* ac = e->block_ac[b];
    int k = 1;
    for (; k < limit; ++k) {
      if (in.bits < 32) {
        in.Fill();
        if (in.abandoned) goto next_block;  // see DecodeSymbol
      }
      if (const int32_t entry = ac->fast_ac[in.Peek(kAcBits)]) {
        in.Drop(entry & 0xFF);
        if (entry & kAcEnd) goto next_block;
        k += (entry >> 8) & 15;
        block[order[k]] = static_cast<int16_t>(entry >> 16);
        continue;
      }
      int sym = FastSymbol(in, ac);
      int r = sym >> 4;
      s = sym & 15;
      if (s) {
        k += r;
        block[order[k]] = static_cast<int16_t>(FastValue(in, s));
      } else if (r == 15) {
        k += 15;
      } else {
        goto next_block;
      }
    }
    for (; k <= max_index; ++k) {
      if (in.bits < 32) {
        in.Fill();
        if (in.abandoned) break;
      }
      if (const int32_t entry = ac->fast_ac[in.Peek(kAcBits)]) {
        in.Drop(entry & 0xFF);
        if (entry & kAcEnd) break;
        k += (entry >> 8) & 15;
        continue;
      }
      int sym = FastSymbol(in, ac);
      int r = sym >> 4;
      s = sym & 15;
      if (s) {
        k += r;
        in.Drop(s);
      } else if (r == 15) {
        k += 15;
      } else {
        break;
      }
    }
  next_block:;
  }
}


// ---- Progressive ---------------------------------------------------------------------

template <typename Reader>
bool DecodeDcFirst(decompress_object* o, HuffmanDecoder* e, Reader& in, SavedState* st, coef_block** blocks) {
  const int al = o->scan_Al;
  for (int b = 0; b < o->mcu_block_total; ++b) {
    const int ci = o->mcu_block_owner[b];
    const component_record* comp = o->scan_components[ci];
    int s;
    if (!DecodeSymbol(in, e->dc_tables[comp->dc_selector], &s)) return false;
    if (s) {
      int diff;
      if (!Receive(in, s, &diff)) return false;
      st->last_dc[ci] += diff;
    }
    (*blocks[b])[0] = static_cast<int16_t>(static_cast<unsigned>(st->last_dc[ci]) << al);
  }
  return true;
}

template <typename Reader>
bool DecodeAcFirst(decompress_object* o, HuffmanDecoder* e, Reader& in, SavedState* st, coef_block** blocks) {
  if (st->eob_run > 0) {
    st->eob_run--;
    return true;
  }
  const int se = o->scan_Se, al = o->scan_Al;
  const int* order = o->coef_order;
  int16_t* block = *blocks[0];
  for (int k = o->scan_Ss; k <= se; ++k) {
    int sym;
    if (!DecodeSymbol(in, e->scan_ac, &sym)) return false;
    int r = sym >> 4, s = sym & 15;
    if (s) {
      k += r;
      int v;
      if (!Receive(in, s, &v)) return false;
      block[order[k]] = static_cast<int16_t>(static_cast<unsigned>(v) << al);
    } else if (r == 15) {
      k += 15;
    } else {
      uint32_t run = 1u << r;
      if (r) {
        int extra;
        if (!GetBits(in, r, &extra)) return false;
        run += static_cast<uint32_t>(extra);
      }
      st->eob_run = run - 1;  // this block is the first of the run
      break;
    }
  }
  return true;
}

template <typename Reader>
bool DecodeDcRefine(decompress_object* o, HuffmanDecoder*, Reader& in, SavedState*, coef_block** blocks) {
  const int p1 = 1 << o->scan_Al;
  for (int b = 0; b < o->mcu_block_total; ++b) {
    int bit;
    if (!GetBits(in, 1, &bit)) return false;
    if (bit) (*blocks[b])[0] = static_cast<int16_t>((*blocks[b])[0] | p1);
  }
  return true;
}

// Gives a coefficient that is already non-zero its correction bit.
template <typename Reader>
inline bool Correct(Reader& in, int16_t* coef, int p1, int m1) {
  int bit;
  if (!GetBits(in, 1, &bit)) return false;
  if (bit && (*coef & p1) == 0) *coef = static_cast<int16_t>(*coef + (*coef >= 0 ? p1 : m1));
  return true;
}

template <typename Reader>
bool DecodeAcRefine(decompress_object* o, HuffmanDecoder* e, Reader& in, SavedState* st, coef_block** blocks,
                    int* new_nonzero, int* new_count) {
  const int se = o->scan_Se;
  const int p1 = 1 << o->scan_Al;
  const int m1 = -p1;
  const int* order = o->coef_order;
  int16_t* block = *blocks[0];
  int k = o->scan_Ss;
  if (st->eob_run == 0) {
    for (; k <= se; ++k) {
      int sym;
      if (!DecodeSymbol(in, e->scan_ac, &sym)) return false;
      int r = sym >> 4, s = sym & 15;
      if (s) {
        if (s != 1) Warn(o, kMsgBadHuffmanCode);
        int bit;
        if (!GetBits(in, 1, &bit)) return false;
        s = bit ? p1 : m1;
      } else if (r != 15) {
        st->eob_run = 1u << r;
        if (r) {
          int extra;
          if (!GetBits(in, r, &extra)) return false;
          st->eob_run += static_cast<uint32_t>(extra);
        }
        break;
      }
      // Walk to the r-th zero-history position, correcting non-zero ones.
      do {
        int16_t* coef = block + order[k];
        if (*coef != 0) {
          if (!Correct(in, coef, p1, m1)) return false;
        } else if (--r < 0) {
          break;
        }
        ++k;
      } while (k <= se);
      if (s) {
        int pos = order[k];
        block[pos] = static_cast<int16_t>(s);
        new_nonzero[(*new_count)++] = pos;
      }
    }
  }
  if (st->eob_run > 0) {
    for (; k <= se; ++k) {
      int16_t* coef = block + order[k];
      if (*coef != 0 && !Correct(in, coef, p1, m1)) return false;
    }
    st->eob_run--;
  }
  return true;
}

// The fast path's first scans: the wide look-up table, one refill check per
// symbol and its value bits.
[[gnu::always_inline]] inline void DecodeDcFirstFastBody(decompress_object* o, HuffmanDecoder* e, FastReader& in, SavedState* st,
                            coef_block** blocks) {
  const int al = o->scan_Al;
  for (int b = 0; b < o->mcu_block_total; ++b) {
    const int ci = o->mcu_block_owner[b];
    const DecodeTable* table = e->dc_tables[o->scan_components[ci]->dc_selector];
    if (in.bits < 32) in.Fill();
    if (const int32_t entry = in.abandoned ? 0 : table->fast_ac[in.Peek(kAcBits)]) {
      in.Drop(entry & 0xFF);
      st->last_dc[ci] += entry >> 16;
    } else if (const int s = FastSymbol(in, table)) {
      st->last_dc[ci] += FastValue(in, s);
    }
    (*blocks[b])[0] = static_cast<int16_t>(static_cast<unsigned>(st->last_dc[ci]) << al);
  }
}


[[gnu::always_inline]] inline void DecodeAcFirstFastBody(decompress_object* o, HuffmanDecoder* e, FastReader& in, SavedState* st,
                            int16_t* block) {
  if (st->eob_run > 0) {
    st->eob_run--;
    return;
  }
  const int se = o->scan_Se, al = o->scan_Al;
  const int* order = o->coef_order;
  const DecodeTable* table = e->scan_ac;
  for (int k = o->scan_Ss; k <= se; ++k) {
    if (in.bits < 32) {
      in.Fill();
      if (in.abandoned) return;  // see DecodeSymbol
    }
    if (const int32_t entry = table->fast_ac[in.Peek(kAcBits)]) {
      in.Drop(entry & 0xFF);
      if (entry & kAcEnd) {
        const int r = (entry >> 8) & 15;
        uint32_t run = 1u << r;
        if (r) {  // at least 21 bits are left
          run += static_cast<uint32_t>(in.Peek(r));
          in.Drop(r);
        }
        st->eob_run = run - 1;  // this block is the first of the run
        break;
      }
      k += (entry >> 8) & 15;
      block[order[k]] = static_cast<int16_t>(static_cast<unsigned>(entry >> 16) << al);
      continue;
    }
    const int sym = FastSymbol(in, table);
    const int r = sym >> 4, s = sym & 15;
    if (s) {
      k += r;
      block[order[k]] = static_cast<int16_t>(static_cast<unsigned>(FastValue(in, s)) << al);
    } else if (r == 15) {
      k += 15;
    } else {
      uint32_t run = 1u << r;
      if (r) {  // FastSymbol leaves at least 15 bits
        run += static_cast<uint32_t>(in.Peek(r));
        in.Drop(r);
      }
      st->eob_run = run - 1;  // this block is the first of the run
      break;
    }
  }
}


// Bit i of the result: coefficient i (natural order) is non-zero.
inline uint64_t NonzeroMask(const int16_t* block) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  uint64_t zeros = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i + 8));
    __m128i eq = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(eq))) << (16 * i);
  }
  return ~zeros;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(block[i] != 0) << i;
  return mask;
#endif
}

// What the fast refinements read of the scan: its last position, the bit
// it refines (plus and minus) and how positions map to the block.
struct RefineScan {
  int se, p1, m1;
  const int* order;
  const DecodeTable* table;
  static RefineScan Of(const decompress_object* o, const HuffmanDecoder* e) {
    const int p1 = 1 << o->scan_Al;
    return {o->scan_Se, p1, -p1, o->coef_order, e->scan_ac};
  }
};

// Bit z: the coefficient at zigzag position z is non-zero.
inline uint64_t ZigzagNonzero(const HuffmanDecoder* e, const int16_t* block) {
  const uint64_t natural = NonzeroMask(block);
  uint64_t zigzag = 0;
  for (int row = 0; row < 8; ++row) zigzag |= e->zigzag_rows[row][(natural >> (8 * row)) & 0xFF];
  return zigzag;
}

// Zigzag positions 0..last as bits.
inline uint64_t ZigzagUpTo(int last) { return last >= 63 ? ~uint64_t{0} : (uint64_t{1} << (last + 1)) - 1; }

// Gives each coefficient marked in `zigzag` (bits by zigzag position) one
// correction bit from the stream, in zigzag order. A stand-in zero after the
// attempt has given up: the caller undoes the block then.
[[gnu::always_inline]] inline void CorrectMarked(FastReader& in, int16_t* block, const int* order, uint64_t zigzag,
                                                 int p1) {
  while (zigzag) {
    if (in.bits < 32) in.Fill();
    uint64_t buffer = in.buffer;
    int used = 0;
    do {
      int16_t* coef = block + order[__builtin_ctzll(zigzag)];
      zigzag &= zigzag - 1;
      int v = *coef;
      // Only a coefficient without the bit yet moves away from zero by p1.
      int take = -static_cast<int>((buffer >> 63) & ((v & p1) == 0));
      *coef = static_cast<int16_t>(v + ((v >= 0 ? p1 : -p1) & take));
      buffer <<= 1;
      ++used;
    } while (zigzag && used < 32);
    in.buffer = buffer;
    in.bits -= used;
  }
}

// The lowest set bit of `bits` after its r lowest are cleared (0 if none).
inline uint64_t SelectBit(uint64_t bits, int r) {
  for (int i = 0; i < r && bits; ++i) bits &= bits - 1;
  return bits & (0 - bits);
}

// Bit instructions of processors with BMI2 (which all have POPCNT too);
// only called when CpuFlags() reports BMI2.
#if defined(__x86_64__)
inline uint64_t Deposit(uint64_t source, uint64_t mask) {
  uint64_t result;
  __asm__("pdepq %2, %1, %0" : "=r"(result) : "r"(source), "rm"(mask));
  return result;
}
inline int PopCount(uint64_t bits) {
  uint64_t count;
  __asm__("popcntq %1, %0" : "=r"(count) : "rm"(bits));
  return static_cast<int>(count);
}
#else
inline uint64_t Deposit(uint64_t source, uint64_t mask) {
  uint64_t result = 0;
  for (uint64_t bit = 1; mask; bit <<= 1, mask &= mask - 1)
    if (source & bit) result |= mask & (0 - mask);
  return result;
}
inline int PopCount(uint64_t bits) { return __builtin_popcountll(bits); }
#endif

inline uint64_t ReverseBits(uint64_t x) {
  x = __builtin_bswap64(x);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  return ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
}

// Reads the correction bits of the coefficients marked in `zigzag` (one
// at least) and returns those whose bit is one. Bits come in zigzag order:
// reversed, the first one read lands on the lowest position of the mask,
// so a deposit puts every bit in its place at once.
[[gnu::always_inline]] inline uint64_t TakeCorrections(FastReader& in, uint64_t zigzag) {
  const int n = PopCount(zigzag);
  if (n <= 32) [[likely]] {
    if (in.bits < n) in.Fill();
    const uint64_t bits = in.buffer >> (64 - n);
    in.Drop(n);
    return Deposit(ReverseBits(bits) >> (64 - n), zigzag);
  }
  uint64_t ones = 0;
  while (zigzag) {
    const uint64_t lowest = zigzag & (0 - zigzag);
    zigzag ^= lowest;
    if (in.bits < 1) in.Fill();
    if (in.Peek(1)) ones |= lowest;
    in.Drop(1);
  }
  return ones;
}

// The refinement on processors with BMI2: as DecodeAcRefineFast, but the
// correction bits are gathered into one mask with a deposit per run and
// applied when the block is done (corrections never change which
// coefficients are zero, so nothing read in between depends on them). An
// attempt that gives up leaves the block as it was.
[[gnu::always_inline]] inline void RefineBlockBmi2(const RefineScan& scan, int ss, const HuffmanDecoder* e,
                                                   FastReader& in, uint32_t& eob_run, int16_t* block) {
  const auto [se, p1, m1, order, table] = scan;
  int k = ss;
  const uint64_t nonzero = ZigzagNonzero(e, block) & ZigzagUpTo(se);
  const uint64_t zero = ~nonzero & ZigzagUpTo(se);
  uint64_t ones = 0;  // positions whose correction bit is one
  if (eob_run == 0) {
    for (; k <= se; ++k) {
      if (in.bits < 32) in.Fill();  // after giving up the block is undone below
      int r, value;
      if (const int32_t entry = table->refine_ac[in.Peek(kAcBits)]) [[likely]] {
        in.Drop(entry & 0xFF);
        r = (entry >> 8) & 15;
        if (entry & kRefineEnd) {
          eob_run = 1u << r;
          if (r) {  // at least 21 bits are left
            eob_run += static_cast<uint32_t>(in.Peek(r));
            in.Drop(r);
          }
          break;
        }
        value = (entry >> 16) * p1;
      } else {
        const int sym = FastSymbol(in, table);
        r = sym >> 4;
        const int s = sym & 15;
        if (s == 0 && r != 15) {
          eob_run = 1u << r;
          if (r) {
            eob_run += static_cast<uint32_t>(in.Peek(r));
            in.Drop(r);
          }
          break;
        }
        if (s > 1) in.BadCode();
        const int coded = s != 0;
        value = (in.Peek(1) ? p1 : m1) & -coded;
        in.Drop(coded);
      }
      // The (r+1)-th position from k that is still zero; the non-zero
      // ones before it take their correction bits.
      const uint64_t ahead = ~uint64_t{0} << k;
      const uint64_t target = Deposit(uint64_t{1} << r, zero & ahead);
      if (target) [[likely]] {
        if (const uint64_t passed = nonzero & ahead & (target - 1)) ones |= TakeCorrections(in, passed);
        k = __builtin_ctzll(target);  // positions before k never matter again
        block[order[k]] = static_cast<int16_t>(block[order[k]] | value);  // the position is zero
      } else {
        if (const uint64_t passed = nonzero & ahead) ones |= TakeCorrections(in, passed);
        k = se + 1;
        // Past the band the position may hold a coefficient: written only
        // once nothing more is read for the block, so there is nothing to undo.
        if (value && !in.abandoned) block[order[k]] = static_cast<int16_t>(value);
      }
    }
  }
  if (eob_run > 0) {
    if (k <= se)
      if (const uint64_t passed = nonzero & (~uint64_t{0} << k)) ones |= TakeCorrections(in, passed);
    eob_run--;
  }
  if (in.abandoned) [[unlikely]] {
    // Only positions that were zero have been written.
    for (uint64_t z = zero; z; z &= z - 1) block[order[__builtin_ctzll(z)]] = 0;
    return;
  }
  while (ones) {
    int16_t* coef = block + order[__builtin_ctzll(ones)];
    ones &= ones - 1;
    const int v = *coef;
    const int sign = v >> 31;
    // Only a coefficient without the bit yet moves away from zero by p1.
    const int take = -static_cast<int>((v & p1) == 0);
    *coef = static_cast<int16_t>(v + (((p1 ^ sign) - sign) & take));
  }
}


#if defined(__x86_64__)
// Up to `count` blocks of a refinement scan (one per MCU) in one call, so
// that the reader and the scan's parameters stay in registers from block to
// block (a copy per block cost more than the refinement saved). Returns the
// blocks done; `reader` and `st` are left after the last of them, and a
// block the attempt gave up in is as it was. Built for BMI2, variable
// shifts need no count register.
[[gnu::target("bmi,bmi2,popcnt")]] uint32_t RefineStretchBmi2(decompress_object* o, HuffmanDecoder* e,
                                                             FastReader& reader, SavedState* st, coef_block** blocks,
                                                             uint32_t count) {
  FastReader in = reader;
  const RefineScan scan = RefineScan::Of(o, e);
  const int ss = o->scan_Ss;
  uint32_t eob_run = st->eob_run;
  uint32_t done = 0;
  for (; done < count; ++done) {
    int16_t* block = *blocks[done];
    const uint32_t run_before = eob_run;
    const FastReader::Mark before = in.Here();
    RefineBlockBmi2(scan, ss, e, in, eob_run, block);
    if (in.abandoned) [[unlikely]] {
      in.Rewind(before);
      eob_run = run_before;
      break;
    }
  }
  reader = in;
  st->eob_run = eob_run;
  return done;
}
#endif

// The fast path's refinement: the same walk as the careful one, done on a
// mask of the block's non-zero coefficients in zigzag order, so the zero
// positions to skip and the coefficients to correct are found with bit
// operations instead of a branch per coefficient. A bad code is only
// counted (see FastReader); an abandoned attempt leaves garbage the caller
// undoes.
void DecodeAcRefineFast(decompress_object* o, HuffmanDecoder* e, FastReader& in, SavedState* st, int16_t* block) {
  const auto [se, p1, m1, order, table] = RefineScan::Of(o, e);
  int k = o->scan_Ss;
  const uint64_t nonzero = ZigzagNonzero(e, block);
  const uint64_t band_end = ZigzagUpTo(se);
  if (st->eob_run == 0) {
    for (; k <= se; ++k) {
      // FastSymbol leaves at least 15 bits: enough for the sign or the run length.
      int sym = FastSymbol(in, table);
      int r = sym >> 4, s = sym & 15;
      if (s) {
        if (s != 1) in.BadCode();
        s = in.Peek(1) ? p1 : m1;
        in.Drop(1);
      } else if (r != 15) {
        st->eob_run = 1u << r;
        if (r) {
          st->eob_run += static_cast<uint32_t>(in.Peek(r));
          in.Drop(r);
        }
        break;
      }
      // The (r+1)-th position from k that is still zero; the non-zero
      // ones before it get their correction bits.
      const uint64_t ahead = band_end & (~uint64_t{0} << k);
      const uint64_t target = SelectBit(~nonzero & ahead, r);
      if (target) [[likely]] {
        const int t = __builtin_ctzll(target);
        CorrectMarked(in, block, order, nonzero & ahead & ((uint64_t{1} << t) - 1), p1);
        k = t;  // positions before k never matter again
        // The position is zero: or-ing places a new coefficient and leaves
        // it as it is after a zero run (s == 0), without a branch.
        block[order[k]] = static_cast<int16_t>(block[order[k]] | s);
      } else {
        CorrectMarked(in, block, order, nonzero & ahead, p1);
        k = se + 1;
        if (s) block[order[k]] = static_cast<int16_t>(s);
      }
    }
  }
  if (st->eob_run > 0) {
    if (k <= se) CorrectMarked(in, block, order, nonzero & band_end & (~uint64_t{0} << k), p1);
    st->eob_run--;
  }
}

// ---- decode_mcu --------------------------------------------------------------------

enum class ScanKind { kSequential, kDcFirst, kAcFirst, kDcRefine, kAcRefine };

bool ProcessRestart(decompress_object* o, HuffmanDecoder* e) {
  o->marker->discarded += static_cast<unsigned>(e->state.bits_left / 8);
  e->state.bits_left = 0;
  if (!o->marker->read_restart(o)) return false;
  for (int& dc : e->state.last_dc) dc = 0;
  e->state.eob_run = 0;
  e->restarts_left = o->restart_mcus;
  // Damaged data before this marker no longer matters; a marker still
  // pending means this segment is empty too.
  if (o->pending_marker == 0) e->pub.out_of_data = 0;
  return true;
}

template <ScanKind kKind, typename Reader>
bool DecodeKind(decompress_object* o, HuffmanDecoder* e, Reader& in, SavedState* st, coef_block** blocks,
                int* new_nonzero, int* new_count) {
  if constexpr (kKind == ScanKind::kSequential)
    return DecodeSequentialMcu(o, e, in, st, blocks);
  else if constexpr (kKind == ScanKind::kDcFirst)
    return DecodeDcFirst(o, e, in, st, blocks);
  else if constexpr (kKind == ScanKind::kAcFirst)
    return DecodeAcFirst(o, e, in, st, blocks);
  else if constexpr (kKind == ScanKind::kDcRefine)
    return DecodeDcRefine(o, e, in, st, blocks);
  else
    return DecodeAcRefine(o, e, in, st, blocks, new_nonzero, new_count);
}

// MCUs one after the other on the fast reader, all in registers; returns
// how many were done, with `in` and `st` left after the last of them. An
// attempt that gives up leaves its MCU to decode_mcu: what it wrote came
// from bits that were there, and the retry writes the same.
template <ScanKind kKind>
[[gnu::always_inline]] inline uint32_t FastStretch(decompress_object* o, HuffmanDecoder* e, FastReader& in,
                                                   SavedState* st, coef_block** blocks, uint32_t count) {
  const int per_mcu = o->mcu_block_total;
  uint32_t done = 0;
  for (; done < count; ++done, blocks += per_mcu) {
    if constexpr (kKind == ScanKind::kAcFirst) {
      if (st->eob_run > 0) {  // inside an end-of-band run nothing is read
        st->eob_run--;
        continue;
      }
    }
    const FastReader::Mark mark = in.Here();
    const SavedState before = *st;
    if constexpr (kKind == ScanKind::kSequential) {
      DecodeSequentialFastBody(o, e, in, st, blocks);
    } else if constexpr (kKind == ScanKind::kDcFirst) {
      DecodeDcFirstFastBody(o, e, in, st, blocks);
    } else if constexpr (kKind == ScanKind::kAcFirst) {
      DecodeAcFirstFastBody(o, e, in, st, *blocks[0]);
    } else if constexpr (kKind == ScanKind::kAcRefine) {
      // Corrections change coefficients already there: a retry needs the block as it was.
      coef_block saved;
      std::memcpy(saved, *blocks[0], sizeof(saved));
      DecodeAcRefineFast(o, e, in, st, *blocks[0]);
      if (in.abandoned) std::memcpy(*blocks[0], saved, sizeof(saved));
    } else if constexpr (kKind == ScanKind::kDcRefine) {
      // One bit per block, all taken at once; nothing is written unless
      // they are all there.
      if (in.bits < per_mcu) in.Fill();
      if (done + 4 < count)
        for (int b = 0; b < per_mcu; ++b) __builtin_prefetch(*blocks[4 * per_mcu + b], 1);
      if (!in.abandoned) {
        const uint32_t taken = static_cast<uint32_t>(in.buffer >> (64 - per_mcu));
        in.Drop(per_mcu);
        const int p1 = 1 << o->scan_Al;
        for (int b = 0; b < per_mcu; ++b)
          (*blocks[b])[0] =
              static_cast<int16_t>((*blocks[b])[0] | (p1 & -static_cast<int>((taken >> (per_mcu - 1 - b)) & 1)));
      }
    }
    if (in.abandoned) [[unlikely]] {
      in.Rewind(mark);
      *st = before;
      break;
    }
  }
  return done;
}

// Up to `count` MCUs on a fast reader started from `st`: the source and `st`
// move past those done, whose bad codes are warned about. Returns how many.
template <ScanKind kKind>
[[gnu::always_inline]] inline uint32_t RunFast(decompress_object* o, HuffmanDecoder* e, SavedState* st,
                                               coef_block** blocks, uint32_t count) {
  source_record* src = o->source;
  FastReader fast(src->next_byte, src->bytes_available, *st);
  uint32_t done;
#if defined(__x86_64__)
  if (kKind == ScanKind::kAcRefine && e->bmi2)
    done = RefineStretchBmi2(o, e, fast, st, blocks, count);
  else
#endif
    done = FastStretch<kKind>(o, e, fast, st, blocks, count);
  for (int i = 0; i < fast.bad_codes; ++i) Warn(o, kMsgBadHuffmanCode);
  src->bytes_available -= static_cast<size_t>(fast.next - src->next_byte);
  src->next_byte = fast.next;
  fast.Save(st);
  return done;
}

// One attempt on the fast path; false when a marker interrupted it, in
// which case the state is as it was and the MCU is left to the careful path.
template <ScanKind kKind>
bool TryFast(decompress_object* o, HuffmanDecoder* e, SavedState* st, coef_block** blocks) {
  // DC refinement MCUs are a few bits: they stay on the careful path.
  if constexpr (kKind == ScanKind::kDcRefine) return false;
  if constexpr (kKind == ScanKind::kAcRefine) {
    if (!e->zigzag_rows || !e->order_is_permutation) return false;
  }
  if (o->pending_marker != 0 || o->source->bytes_available < kFastMinimum) return false;
  // The last MCU of a restart interval ends a few bytes before its marker,
  // where an attempt would almost always give up and be decoded twice.
  if (o->restart_mcus && e->restarts_left <= 1) return false;
  return RunFast<kKind>(o, e, st, blocks, 1) == 1;
}

template <ScanKind kKind>
uint8_t DecodeMcu(decompress_object* o, coef_block** blocks) {
  HuffmanDecoder* e = Decoder(o);
  if (o->restart_mcus && e->restarts_left == 0 && !ProcessRestart(o, e)) return 0;
  if constexpr (kKind == ScanKind::kAcFirst) {
    // Inside an end-of-band run nothing is read at all.
    if (e->state.eob_run > 0 && !e->pub.out_of_data) {
      e->state.eob_run--;
      e->restarts_left--;
      return 1;
    }
  }
  if (!e->pub.out_of_data || kKind == ScanKind::kDcRefine) {
    SavedState st = e->state;
    if (!TryFast<kKind>(o, e, &st, blocks)) {
      CarefulReader in(o, e);
      int new_nonzero[64];
      int new_count = 0;
      if (!DecodeKind<kKind>(o, e, in, &st, blocks, new_nonzero, &new_count)) {
        // The retry must find the block as it was.
        while (new_count > 0) (*blocks[0])[new_nonzero[--new_count]] = 0;
        return 0;
      }
      in.Commit(&st);
    }
    e->state = st;
  }
  e->restarts_left--;
  return 1;
}

// Many MCUs on one fast reader: the per-MCU set-up is paid once, and an
// attempt that gives up costs only the MCU it was in (decode_mcu then takes
// over from there).
template <ScanKind kKind>
uint32_t DecodeMcus(decompress_object* o, coef_block** blocks, uint32_t count) {
  HuffmanDecoder* e = Decoder(o);
  source_record* src = o->source;
  if constexpr (kKind == ScanKind::kAcRefine) {
    if (!e->zigzag_rows || !e->order_is_permutation) return 0;
  }
  if (e->pub.out_of_data || o->pending_marker != 0 || src->bytes_available < kFastMinimum) return 0;
  // Restarts, and the MCU before each (see TryFast), go to decode_mcu.
  if (o->restart_mcus) count = e->restarts_left > 1 ? std::min(count, e->restarts_left - 1) : 0;
  SavedState st = e->state;
  const uint32_t done = RunFast<kKind>(o, e, &st, blocks, count);
  e->restarts_left -= done;
  e->state = st;
  return done;
}

// Passes over the entropy-coded data of the scan, restart markers
// included, up to the marker that ends it, which becomes the pending marker
// as if the data had been decoded.
uint8_t SkipScan(decompress_object* o) {
  HuffmanDecoder* e = Decoder(o);
  source_record* src = o->source;
  while (o->pending_marker == 0) {
    if (src->bytes_available == 0 && !src->fill(o)) return 0;
    if (e->skip_after_ff) {
      const int c = *src->next_byte++;
      --src->bytes_available;
      if (c == 0xFF) continue;  // fill bytes before a marker
      e->skip_after_ff = false;
      if (c != 0 && (c < kMarkerRst0 || c > kMarkerRst0 + 7)) o->pending_marker = c;
      continue;
    }
    const auto* ff = static_cast<const uint8_t*>(std::memchr(src->next_byte, 0xFF, src->bytes_available));
    const size_t passed = ff ? static_cast<size_t>(ff - src->next_byte) + 1 : src->bytes_available;
    src->next_byte += passed;
    src->bytes_available -= passed;
    e->skip_after_ff = ff != nullptr;
  }
  return 1;
}

// ---- begin_pass ----------------------------------------------------------------------

// The stored block size for a given last coefficient index.
int StoredBlockSize(int max_coef_index) {
  switch (max_coef_index) {
    case 3: return 2;
    case 8: return 3;
    case 15: return 4;
    case 24: return 5;
    case 35: return 6;
    case 48: return 7;
    default: return 8;
  }
}

// How many coefficients (in zigzag order) of a block of `c` the inverse
// transform uses: a reduced block size leaves the higher ones out, and a
// component that is not output uses none.
int CoefficientLimit(const decompress_object* o, const component_record* c) {
  if (!c->needed) return 0;
  if (o->max_coef_index == 0) return 1;
  const int k = StoredBlockSize(o->max_coef_index);
  int v = c->v_block_size, h = c->h_block_size;
  if (v < 1 || v > k) v = k;
  if (h < 1 || h > k) h = k;
  return kZigzag.pos[k][(v - 1) * k + (h - 1)] + 1;
}

// Whether the scan can be passed over: every component in it is either not
// output, or output from DC alone while this is an AC scan. Scans whose
// coefficients lie only beyond a larger limit must still be decoded: a
// later refinement scan reaching below the limit reads its correction bits
// by the history of every coefficient in its band.
bool ScanUnused(const decompress_object* o) {
  for (int i = 0; i < o->scan_component_count; ++i) {
    const int limit = CoefficientLimit(o, o->scan_components[i]);
    if (limit > 1 || (limit == 1 && o->scan_Ss == 0)) return false;
  }
  return true;
}

void BeginSequential(decompress_object* o) {
  HuffmanDecoder* e = Decoder(o);
  if (o->scan_Ss != 0 || o->scan_Ah != 0 || o->scan_Al != 0 ||
      ((o->is_baseline || o->scan_Se < 64) && o->scan_Se != o->max_coef_index))
    Warn(o, kMsgBadSequentialScan);
  e->pub.decode_mcu = DecodeMcu<ScanKind::kSequential>;
  e->pub.decode_mcus = DecodeMcus<ScanKind::kSequential>;
  for (int i = 0; i < o->scan_component_count; ++i) {
    component_record* c = o->scan_components[i];
    BuildTable(o, true, c->dc_selector, e->dc_tables);
    if (o->max_coef_index) BuildTable(o, false, c->ac_selector, e->ac_tables);
    e->state.last_dc[i] = 0;
  }
  for (int b = 0; b < o->mcu_block_total; ++b) {
    component_record* c = o->scan_components[o->mcu_block_owner[b]];
    e->block_dc[b] = e->dc_tables[c->dc_selector];
    e->block_ac[b] = o->max_coef_index ? e->ac_tables[c->ac_selector] : nullptr;
    e->coef_limit[b] = CoefficientLimit(o, c);
  }
}

void BeginProgressive(decompress_object* o) {
  HuffmanDecoder* e = Decoder(o);
  const int ss = o->scan_Ss, se = o->scan_Se, ah = o->scan_Ah, al = o->scan_Al;
  bool bad = false;
  if (ss == 0) {
    bad = se != 0;
  } else {
    bad = se < ss || se > o->max_coef_index || o->scan_component_count != 1;
  }
  if ((ah != 0 && al != ah - 1) || al > 13) bad = true;
  if (bad) Error(o, kMsgBadProgression, ss, se, ah, al);

  for (int i = 0; i < o->scan_component_count; ++i) {
    int c = o->scan_components[i]->index;
    int* bits = o->coefficient_bits[c];
    if (ss != 0 && bits[0] < 0) Warn(o, kMsgInconsistentProgression, c, 0);
    for (int j = ss; j <= se; ++j) {
      int expected = bits[j] < 0 ? 0 : bits[j];
      if (ah != expected) Warn(o, kMsgInconsistentProgression, c, j);
      bits[j] = al;
    }
  }
  if (ss == 0) {
    e->pub.decode_mcu = ah == 0 ? DecodeMcu<ScanKind::kDcFirst> : DecodeMcu<ScanKind::kDcRefine>;
    e->pub.decode_mcus = ah == 0 ? DecodeMcus<ScanKind::kDcFirst> : DecodeMcus<ScanKind::kDcRefine>;
  } else {
    e->pub.decode_mcu = ah == 0 ? DecodeMcu<ScanKind::kAcFirst> : DecodeMcu<ScanKind::kAcRefine>;
    e->pub.decode_mcus = ah == 0 ? DecodeMcus<ScanKind::kAcFirst> : DecodeMcus<ScanKind::kAcRefine>;
  }

  uint64_t seen = 0;
  for (int k = 0; k < 64; ++k) {
    int n = o->coef_order[k];
    if (n < 0 || n > 63) break;
    seen |= uint64_t{1} << n;
    e->order_position[n] = static_cast<uint8_t>(k);
  }
  e->order_is_permutation = seen == ~uint64_t{0};
  if (e->order_is_permutation && ss != 0 && ah != 0) {
    if (!e->zigzag_rows) e->zigzag_rows = AllocSmall<uint64_t[256]>(o, LIFETIME_IMAGE, 8);
    for (int row = 0; row < 8; ++row)
      for (int pattern = 0; pattern < 256; ++pattern) {
        uint64_t bits = 0;
        for (int col = 0; col < 8; ++col)
          if (pattern & (1 << col)) bits |= uint64_t{1} << e->order_position[row * 8 + col];
        e->zigzag_rows[row][pattern] = bits;
      }
  }

  for (int i = 0; i < o->scan_component_count; ++i) {
    component_record* c = o->scan_components[i];
    if (ss == 0) {
      if (ah == 0) BuildTable(o, true, c->dc_selector, e->dc_tables);
    } else {
      e->scan_ac = BuildTable(o, false, c->ac_selector, e->ac_tables);
    }
    e->state.last_dc[i] = 0;
  }
}

void BeginPass(decompress_object* o) {
  HuffmanDecoder* e = Decoder(o);
  if (o->is_progressive)
    BeginProgressive(o);
  else
    BeginSequential(o);
  // Tables are still built and checked above, as for any scan.
  e->pub.skip_scan = ScanUnused(o) ? SkipScan : nullptr;
  e->skip_after_ff = false;
  e->state.eob_run = 0;
  e->state.bit_buffer = 0;
  e->state.bits_left = 0;
  e->pub.out_of_data = 0;
  e->restarts_left = o->restart_mcus;
}

}  // namespace

void InitHuffmanDecoder(decompress_object* o) {
  auto* e = AllocSmall<HuffmanDecoder>(o, LIFETIME_IMAGE);
  std::memset(e, 0, sizeof(*e));
  o->entropy = &e->pub;
  e->pub.begin_pass = BeginPass;
  e->bmi2 = (CpuFlags() & kCpuBmi2) != 0;
  if (o->is_progressive) {
    auto* bits = AllocSmall<int[64]>(o, LIFETIME_IMAGE, static_cast<size_t>(o->component_count));
    for (int c = 0; c < o->component_count; ++c)
      for (int i = 0; i < 64; ++i) bits[c][i] = -1;
    o->coefficient_bits = bits;
  }
}

}  // namespace corvel::detail
