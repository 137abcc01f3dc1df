/*
 * Turns the code counts and symbols of a Huffman table into the lookup forms used for decoding.
 * Code lengths are listed first and codes assigned from them; the tables that follow are all
 * derived from those codes, with p walking codes and symbols in step. Per-length limits cover
 * codes of any length, while the prefix tables answer short codes from the next few bits, some
 * together with the value bits behind the code.
 */
#include "decoder/huffman_tables.h"

#include <cstring>

#include "core/common.h"

namespace corvel::detail {

// The slot is allocated once per image and refilled on later calls, so a pointer taken from it for
// an earlier scan sees the new table.
DecodeTable* BuildDecodeTable(decompress_object* o, bool dc, int number, DecodeTable** slots) {
  if (number < 0 || number >= 4) Error(o, kMsgHuffmanTableUndefined, number);
  const huff_table_record* h = dc ? o->dc_tables[number] : o->ac_tables[number];
  if (!h) Error(o, kMsgHuffmanTableUndefined, number);
  if (!slots[number]) slots[number] = AllocSmall<DecodeTable>(o, LIFETIME_IMAGE);
  DecodeTable* t = slots[number];
  t->symbols = h->symbols;

  uint8_t sizes[257];
  int n = 0;
  for (int l = 1; l <= kMaxCodeLength; ++l) {
    int count = h->code_counts[l];
    // Keeps n at 256 or less, which leaves room in sizes for the closing zero.
    if (n + count > 256) Error(o, kMsgBadHuffmanTable);
    while (count--) sizes[n++] = static_cast<uint8_t>(l);
  }
  sizes[n] = 0;
  int codes[257];
  int code = 0, si = sizes[0], p = 0;
  // Codes count upwards within a length and gain a zero bit at each longer one: lengths 2, 2, 3
  // give 00, 01, 100.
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
      // Adding this offset to a code of length l gives its symbol index: for lengths 2, 2, 3, the
      // code 100 has offset 2 - 4 = -2 and so index 2.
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
      // A shorter code fills each entry that begins with it, whatever bits follow; entries left at
      // length 0 have no code this short.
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
            // A clear top bit means a negative value: with size 3, bits 010 give 2 - 7 = -5 and
            // bits 101 give 5.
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
        // Size 1 takes one more bit for the sign, set for +1 and clear for -1. Larger sizes keep a
        // zero entry here.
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
          // Only the l bits of the code are counted as used; the r bits that extend the run are
          // still to be read.
          for (int extra = 0; extra < (1 << spare); ++extra)
            t->fast_ac[(codes[p] << spare) | extra] = kAcEnd | (r << 8) | l;
          continue;
        }
        // A run of sixteen zeros, or a code whose value bits do not fit, keeps a zero entry in
        // fast_ac.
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

}  // namespace corvel::detail
