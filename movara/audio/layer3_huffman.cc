#include "audio/layer3_huffman.h"

#include <algorithm>
#include <vector>

#include "audio/layer3_tables.h"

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
  int linbits = 0;
};

struct CodeSet {
  const uint16_t* codes;
  const uint8_t* lengths;
  int count;
  int size;  // symbols per row: symbol s is the pair (s / size, s % size)
};

// Leaves hold (x << 4) | y for pairs, the symbol itself for quadruples.
std::vector<Entry> Build(const CodeSet& set) {
  auto value = [&](int s) { return static_cast<uint16_t>(set.size ? ((s / set.size) << 4) | (s % set.size) : s); };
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
      for (int i = 0; i < (1 << (kFirstBits - len)); ++i) t[first + i] = {value(s), static_cast<uint8_t>(len), 0};
    } else {
      const Entry link = t[code >> (len - kFirstBits)];
      int rest = len - kFirstBits;
      unsigned low = code & ((1u << rest) - 1);
      int first = link.value + static_cast<int>(low << (link.link - rest));
      for (int i = 0; i < (1 << (link.link - rest)); ++i) t[first + i] = {value(s), static_cast<uint8_t>(rest), 0};
    }
  }
  return t;
}

struct Tables {
  Table big[32];
  Table quad[2];
  Tables() {
    const CodeSet sets[] = {
        {kCodes1, kLengths1, 4, 2},        {kCodes2, kLengths2, 9, 3},        {kCodes3, kLengths3, 9, 3},
        {kCodes5, kLengths5, 16, 4},       {kCodes6, kLengths6, 16, 4},       {kCodes7, kLengths7, 36, 6},
        {kCodes8, kLengths8, 36, 6},       {kCodes9, kLengths9, 36, 6},       {kCodes10, kLengths10, 64, 8},
        {kCodes11, kLengths11, 64, 8},     {kCodes12, kLengths12, 64, 8},     {kCodes13, kLengths13, 256, 16},
        {kCodes15, kLengths15, 256, 16},   {kCodes16, kLengths16, 256, 16},   {kCodes24, kLengths24, 256, 16},
    };
    const int which[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 24};
    for (int i = 0; i < 15; ++i) big[which[i]].entries = Build(sets[i]);
    const int linbits[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
    for (int i = 17; i < 32; ++i) {
      if (i == 24) continue;
      big[i].entries = big[i < 24 ? 16 : 24].entries;
    }
    for (int i = 0; i < 32; ++i) big[i].linbits = linbits[i];
    quad[0].entries = Build({kCodesQuadA, kLengthsQuadA, 16, 0});
    quad[1].entries = Build({kCodesQuadB, kLengthsQuadB, 16, 0});
  }
};

const Tables& GetTables() {
  static const Tables* tables = new Tables;
  return *tables;
}

// 64 bits from bit `pos`, top-aligned, of which at least 57 are the data's;
// zeros past the limit. The buffer keeps 8 readable bytes after the limit.
inline uint64_t Window(const uint8_t* data, int limit, int pos) {
  if (pos >= limit || pos < 0) return 0;
  uint64_t w;
  std::memcpy(&w, data + (pos >> 3), sizeof w);
  w = __builtin_bswap64(w) << (pos & 7);
  int left = limit - pos;
  if (left < 64) w &= ~uint64_t{0} << (64 - left);
  return w;
}

// |v|^(4/3) times the line's scale, negative when the next bit says so.
inline float Signed(float magnitude, uint64_t* w, int* used) {
  uint32_t sign = static_cast<uint32_t>(*w >> 63) << 31;
  *w <<= 1;
  ++*used;
  uint32_t b;
  std::memcpy(&b, &magnitude, sizeof b);
  b ^= sign;
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

}  // namespace

void InitLayer3Huffman() { GetTables(); }

int DecodeHuffman(MainDataReader* bits, const HuffmanRegions& r, const float* scale, float* xr) {
  const Tables& tables = GetTables();
  const float* pow43 = GetLayer3Tables().pow43;
  const uint8_t* data = bits->data();
  const int limit = bits->limit();
  const int end_bit = r.end_bit;
  int pos = bits->position();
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
      for (; line < end; ++line) xr[line] = 0.0f;
      continue;
    }
    const Entry* e = t.entries.data();
    const int linbits = t.linbits;
    for (; line < end; line += 2) {
      if (pos >= end_bit) {
        damaged = true;
        break;
      }
      // One window holds a whole pair: 19 code bits, 2 x 13 linbits and
      // two signs at most.
      uint64_t w = Window(data, limit, pos);
      Entry en = e[w >> (64 - kFirstBits)];
      int used = 0;
      if (en.link) {
        used = kFirstBits;
        en = e[en.value + ((w << kFirstBits) >> (64 - en.link))];
      }
      if (en.bits == 0) {
        damaged = true;
        break;
      }
      used += en.bits;
      w <<= used;
      int x = en.value >> 4, y = en.value & 15;
      float fx = 0.0f, fy = 0.0f;
      if (x) {
        if (linbits && x == 15) {
          x += static_cast<int>(w >> (64 - linbits));
          w <<= linbits;
          used += linbits;
        }
        fx = Signed(pow43[x] * scale[line], &w, &used);
      }
      if (y) {
        if (linbits && y == 15) {
          y += static_cast<int>(w >> (64 - linbits));
          w <<= linbits;
          used += linbits;
        }
        fy = Signed(pow43[y] * scale[line + 1], &w, &used);
      }
      pos += used;
      xr[line] = fx;
      xr[line + 1] = fy;
      if (x | y) last = line + 2;
    }
  }
  if (!damaged) {
    const Entry* e = tables.quad[r.count1_table].entries.data();
    while (line + 4 <= kLines && pos < end_bit) {
      uint64_t w = Window(data, limit, pos);
      Entry en = e[w >> (64 - kFirstBits)];
      int used = en.bits;
      w <<= used;
      float v[4];
      for (int q = 0; q < 4; ++q) {
        v[q] = (en.value >> (3 - q)) & 1 ? Signed(scale[line + q], &w, &used) : 0.0f;
      }
      // A quadruple that runs past the end of the granule's bits is the
      // start of the next part, not data.
      if (pos + used > end_bit) break;
      pos += used;
      for (int q = 0; q < 4; ++q) xr[line + q] = v[q];
      if (en.value) last = line + 4;
      line += 4;
    }
  }
  if (line < kLines) std::memset(xr + line, 0, sizeof(float) * (kLines - line));
  bits->set_position(end_bit);
  return last;
}

}  // namespace movara::detail
