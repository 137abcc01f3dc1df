#include "audio/layer3_huffman.h"

#include <algorithm>
#include <vector>

namespace movara::detail {

namespace {

#include "audio/layer3_huffman_codes.inc"

// A lookup entry: a leaf gives the symbol and the bits its code takes at
// this level; a link names a second-level table (its offset and the bits
// it indexes). Entries no code reaches stay {0, 0, 0}: a damaged code.
struct Entry {
  uint16_t value;
  uint8_t bits;
  uint8_t link;  // bits of the second-level table, 0 for a leaf
};

constexpr int kFirstBits = 8;
constexpr int kLines = 576;

struct Table {
  std::vector<Entry> entries;
  int size = 0;     // symbols per row (x and y run 0..size-1)
  int linbits = 0;
};

struct CodeSet {
  const uint16_t* codes;
  const uint8_t* lengths;
  int count;
};

std::vector<Entry> Build(const CodeSet& set) {
  std::vector<Entry> t(1 << kFirstBits);
  // Second-level tables are sized by the longest code under each prefix.
  int sub_bits[1 << kFirstBits] = {};
  for (int s = 0; s < set.count; ++s) {
    int len = set.lengths[s];
    if (len > kFirstBits) {
      int prefix = set.codes[s] >> (len - kFirstBits);
      sub_bits[prefix] = std::max(sub_bits[prefix], len - kFirstBits);
    }
  }
  for (int p = 0; p < (1 << kFirstBits); ++p) {
    if (sub_bits[p] == 0) continue;
    t[p] = {static_cast<uint16_t>(t.size()), kFirstBits, static_cast<uint8_t>(sub_bits[p])};
    t.resize(t.size() + (size_t{1} << sub_bits[p]));
  }
  for (int s = 0; s < set.count; ++s) {
    int len = set.lengths[s];
    unsigned code = set.codes[s];
    if (len <= kFirstBits) {
      int first = code << (kFirstBits - len);
      for (int i = 0; i < (1 << (kFirstBits - len)); ++i) t[first + i] = {static_cast<uint16_t>(s), static_cast<uint8_t>(len), 0};
    } else {
      const Entry link = t[code >> (len - kFirstBits)];
      int rest = len - kFirstBits;
      unsigned low = code & ((1u << rest) - 1);
      int first = link.value + static_cast<int>(low << (link.link - rest));
      for (int i = 0; i < (1 << (link.link - rest)); ++i) t[first + i] = {static_cast<uint16_t>(s), static_cast<uint8_t>(rest), 0};
    }
  }
  return t;
}

struct Tables {
  Table big[32];
  Table quad[2];
  Tables() {
    const CodeSet sets[] = {
        {kCodes1, kLengths1, 4},      {kCodes2, kLengths2, 9},      {kCodes3, kLengths3, 9},
        {kCodes5, kLengths5, 16},     {kCodes6, kLengths6, 16},     {kCodes7, kLengths7, 36},
        {kCodes8, kLengths8, 36},     {kCodes9, kLengths9, 36},     {kCodes10, kLengths10, 64},
        {kCodes11, kLengths11, 64},   {kCodes12, kLengths12, 64},   {kCodes13, kLengths13, 256},
        {kCodes15, kLengths15, 256},  {kCodes16, kLengths16, 256},  {kCodes24, kLengths24, 256},
    };
    const int which[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 24};
    for (int i = 0; i < 15; ++i) {
      Table& t = big[which[i]];
      t.entries = Build(sets[i]);
      t.size = sets[i].count == 4 ? 2 : sets[i].count == 9 ? 3 : sets[i].count == 16 ? 4 : sets[i].count == 36 ? 6
               : sets[i].count == 64 ? 8 : 16;
    }
    const int linbits[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
    for (int i = 17; i < 32; ++i) {
      if (i == 24) continue;
      big[i].entries = big[i < 24 ? 16 : 24].entries;
      big[i].size = 16;
    }
    for (int i = 0; i < 32; ++i) big[i].linbits = linbits[i];
    quad[0].entries = Build({kCodesQuadA, kLengthsQuadA, 16});
    quad[1].entries = Build({kCodesQuadB, kLengthsQuadB, 16});
  }
};

const Tables& GetTables() {
  static const Tables* tables = new Tables;
  return *tables;
}

// One symbol; false for a damaged code.
inline bool DecodeSymbol(MainDataReader* bits, const Entry* t, int* symbol) {
  uint32_t w = bits->Peek32();
  Entry e = t[w >> (32 - kFirstBits)];
  if (e.link) {
    bits->Skip(kFirstBits);
    w = bits->Peek32();
    e = t[e.value + (w >> (32 - e.link))];
  }
  if (e.bits == 0) return false;
  bits->Skip(e.bits);
  *symbol = e.value;
  return true;
}

}  // namespace

void InitLayer3Huffman() { GetTables(); }

int DecodeHuffman(MainDataReader* bits, const HuffmanRegions& r, int32_t* out) {
  const Tables& tables = GetTables();
  int line = 0;
  int last = 0;  // one past the last non-zero line
  bool damaged = false;
  const int bounds[3] = {std::min(r.region1_start, r.big_end), std::min(r.region2_start, r.big_end), r.big_end};
  for (int region = 0; region < 3 && !damaged; ++region) {
    const Table& t = tables.big[r.table[region]];
    const int end = bounds[region];
    if (line >= end) continue;
    if (t.entries.empty()) {
      // Table 0 codes zeros; tables 4 and 14 do not exist, and a granule
      // that names one is not decoded further.
      if (r.table[region] != 0) damaged = true;
      for (; line < end; ++line) out[line] = 0;
      continue;
    }
    const Entry* e = t.entries.data();
    const int size = t.size;
    const int linbits = t.linbits;
    for (; line < end; line += 2) {
      if (bits->position() >= r.end_bit) {
        damaged = true;
        break;
      }
      int s;
      if (!DecodeSymbol(bits, e, &s)) {
        damaged = true;
        break;
      }
      int x = s / size, y = s % size;
      if (linbits && x == 15) x += static_cast<int>(bits->Get(linbits));
      if (x && bits->Get(1)) x = -x;
      if (linbits && y == 15) y += static_cast<int>(bits->Get(linbits));
      if (y && bits->Get(1)) y = -y;
      out[line] = x;
      out[line + 1] = y;
      if (x | y) last = line + 2;
    }
  }
  if (!damaged) {
    const Entry* e = tables.quad[r.count1_table].entries.data();
    while (line + 4 <= kLines && bits->position() < r.end_bit) {
      int s;
      if (!DecodeSymbol(bits, e, &s)) break;
      int v[4] = {(s >> 3) & 1, (s >> 2) & 1, (s >> 1) & 1, s & 1};
      for (int& q : v) {
        if (q && bits->Get(1)) q = -q;
      }
      // A quadruple that runs past the end of the granule's bits is the
      // start of the next part, not data.
      if (bits->position() > r.end_bit) break;
      for (int q = 0; q < 4; ++q) out[line + q] = v[q];
      if (v[0] | v[1] | v[2] | v[3]) last = line + 4;
      line += 4;
    }
  }
  if (line < kLines) std::memset(out + line, 0, sizeof(int32_t) * (kLines - line));
  bits->set_position(r.end_bit);
  return last;
}

}  // namespace movara::detail
