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

constexpr int kFirstBits = 10;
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
        {kCodes1, kLengths1, 4, 2},      {kCodes2, kLengths2, 9, 3},      {kCodes3, kLengths3, 9, 3},
        {kCodes5, kLengths5, 16, 4},     {kCodes6, kLengths6, 16, 4},     {kCodes7, kLengths7, 36, 6},
        {kCodes8, kLengths8, 36, 6},     {kCodes9, kLengths9, 36, 6},     {kCodes10, kLengths10, 64, 8},
        {kCodes11, kLengths11, 64, 8},   {kCodes12, kLengths12, 64, 8},   {kCodes13, kLengths13, 256, 16},
        {kCodes15, kLengths15, 256, 16}, {kCodes16, kLengths16, 256, 16}, {kCodes24, kLengths24, 256, 16},
    };
    const int which[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 24};
    for (int i = 0; i < 15; ++i) big[which[i]].entries = Build(sets[i]);
    const int linbits[32] = {0, 0, 0, 0, 0, 0, 0,  0,  0, 0, 0, 0, 0, 0, 0,  0,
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

// The main data as a run of bits in a register: `buf` holds the next
// `avail` bits top-aligned. A refill keeps at least 56 there, enough for a
// whole pair; past the limit it reads zeros.
struct BitCache {
  const uint8_t* data;
  int bytes;  // readable bytes (the limit)
  int next;   // next byte to load
  uint64_t buf;
  int avail;
  int pos;  // bits consumed from the start of the data

  BitCache(const uint8_t* d, int limit_bits, int position)
      : data(d), bytes(limit_bits >> 3), next(position >> 3), buf(0), avail(0), pos(position) {
    if (position < 0) next = bytes;
    Refill();
    int skip = position & 7;
    buf <<= skip;
    avail -= skip;
  }
  void Refill() {
    uint64_t w = 0;
    if (next >= 0 && next + 8 <= bytes) {
      std::memcpy(&w, data + next, sizeof w);
      w = __builtin_bswap64(w);
    } else {
      for (int i = 0; i < 8; ++i) w = (w << 8) | (next + i >= 0 && next + i < bytes ? data[next + i] : 0u);
    }
    buf |= w >> avail;
    next += (63 - avail) >> 3;
    avail |= 56;
  }
  void Consume(int n) {
    buf <<= n;
    avail -= n;
    pos += n;
  }
};

// Applies the sign bit at the top of *w to a non-zero line's value, and
// consumes it; a zero line (present 0) takes no bit. No branches: signs
// are coin tosses.
inline float Signed(float magnitude, uint32_t present, uint64_t* w, int* used) {
  uint32_t sign = (static_cast<uint32_t>(*w >> 63) & present) << 31;
  *w <<= present;
  *used += static_cast<int>(present);
  uint32_t b;
  std::memcpy(&b, &magnitude, sizeof b);
  b ^= sign;
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// Big-value pairs of one region, from `line` to `end`; false for a damaged
// code or a region that runs past the granule's bits.
template <bool kLinbits>
bool DecodePairs(const Entry* e, int linbits, const float* pow43, const float* scale, int end_bit, BitCache* bc,
                 int* line_io, int end, float* xr, int* last) {
  BitCache c = *bc;
  int line = *line_io;
  bool ok = true;
  for (; line < end; line += 2) {
    if (c.pos >= end_bit) {
      ok = false;
      break;
    }
    // A pair takes 19 code bits, 2 x 13 linbits and two signs at most.
    if (c.avail < 47) c.Refill();
    uint64_t w = c.buf;
    Entry en = e[w >> (64 - kFirstBits)];
    int used = 0;
    if (en.link) {
      used = kFirstBits;
      en = e[en.value + ((w << kFirstBits) >> (64 - en.link))];
    }
    if (en.bits == 0) {
      ok = false;
      break;
    }
    used += en.bits;
    w <<= used;
    int x = en.value >> 4, y = en.value & 15;
    if constexpr (kLinbits) {
      if (x == 15) {
        x += static_cast<int>(w >> (64 - linbits));
        w <<= linbits;
        used += linbits;
      }
    }
    float fx = Signed(pow43[x] * scale[line], x != 0, &w, &used);
    if constexpr (kLinbits) {
      if (y == 15) {
        y += static_cast<int>(w >> (64 - linbits));
        w <<= linbits;
        used += linbits;
      }
    }
    float fy = Signed(pow43[y] * scale[line + 1], y != 0, &w, &used);
    c.buf = w;
    c.avail -= used;
    c.pos += used;
    xr[line] = fx;
    xr[line + 1] = fy;
    if (x | y) *last = line + 2;
  }
  *bc = c;
  *line_io = line;
  return ok;
}

}  // namespace

void InitLayer3Huffman() { GetTables(); }

int DecodeHuffman(MainDataReader* bits, const HuffmanRegions& r, const float* scale, float* xr) {
  const Tables& tables = GetTables();
  const float* pow43 = GetLayer3Tables().pow43;
  BitCache c(bits->data(), bits->limit(), bits->position());
  const int end_bit = r.end_bit;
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
    bool ok = t.linbits ? DecodePairs<true>(e, t.linbits, pow43, scale, end_bit, &c, &line, end, xr, &last)
                        : DecodePairs<false>(e, 0, pow43, scale, end_bit, &c, &line, end, xr, &last);
    if (!ok) damaged = true;
  }
  if (!damaged) {
    const Entry* e = tables.quad[r.count1_table].entries.data();
    while (line + 4 <= kLines && c.pos < end_bit) {
      if (c.avail < 10) c.Refill();
      uint64_t w = c.buf;
      Entry en = e[w >> (64 - kFirstBits)];
      int used = en.bits;
      w <<= used;
      float v[4];
      for (int q = 0; q < 4; ++q) {
        uint32_t present = (en.value >> (3 - q)) & 1;
        v[q] = Signed(scale[line + q] * static_cast<float>(present), present, &w, &used);
      }
      // A quadruple that runs past the end of the granule's bits is the
      // start of the next part, not data.
      if (c.pos + used > end_bit) break;
      c.buf = w;
      c.avail -= used;
      c.pos += used;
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
