#include "encoder/huffman_codes.h"

namespace corvel::detail {

HuffmanStatus DeriveHuffmanCodes(const uint8_t code_counts[17], const uint8_t symbols[256], bool is_dc,
                                 HuffmanCodes* out) {
  uint8_t sizes[257];
  int total = 0;
  for (int k = 1; k <= 16; ++k) {
    const int n = code_counts[k];
    if (total + n > 256) return HuffmanStatus::kBogusTable;
    for (int i = 0; i < n; ++i) sizes[total++] = static_cast<uint8_t>(k);
  }
  uint32_t codes[256];
  uint32_t code = 0;
  int p = 0;
  int size = total > 0 ? sizes[0] : 0;
  while (p < total) {
    while (p < total && sizes[p] == size) codes[p++] = code++;
    // The all-ones code of a length stays unused, so the next code must
    // still fit in the length just finished.
    if (code >= (1u << size)) return HuffmanStatus::kBogusTable;
    code <<= 1;
    ++size;
  }
  for (int s = 0; s < 256; ++s) out->lengths[s] = 0;
  const int max_symbol = is_dc ? 15 : 255;
  for (int i = 0; i < total; ++i) {
    const int sym = symbols[i];
    if (sym > max_symbol || out->lengths[sym] != 0) return HuffmanStatus::kBogusTable;
    out->codes[sym] = codes[i];
    out->lengths[sym] = sizes[i];
  }
  return HuffmanStatus::kOk;
}

HuffmanStatus BuildOptimalHuffmanTable(long freq[257], uint8_t code_counts[17], uint8_t symbols[256]) {
  int code_size[257];
  int chain[257];
  int bits[33];
  for (int i = 0; i < 257; ++i) {
    code_size[i] = 0;
    chain[i] = -1;
  }
  for (int i = 0; i < 33; ++i) bits[i] = 0;
  freq[256] = 1;

  for (;;) {
    // The two least frequent live symbols; ties go to the higher number.
    int c1 = -1;
    long v = 1000000000L;
    for (int i = 0; i <= 256; ++i) {
      if (freq[i] && freq[i] <= v) {
        v = freq[i];
        c1 = i;
      }
    }
    int c2 = -1;
    v = 1000000000L;
    for (int i = 0; i <= 256; ++i) {
      if (freq[i] && freq[i] <= v && i != c1) {
        v = freq[i];
        c2 = i;
      }
    }
    if (c2 < 0) break;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    ++code_size[c1];
    while (chain[c1] >= 0) {
      c1 = chain[c1];
      ++code_size[c1];
    }
    chain[c1] = c2;
    ++code_size[c2];
    while (chain[c2] >= 0) {
      c2 = chain[c2];
      ++code_size[c2];
    }
  }

  for (int i = 0; i <= 256; ++i) {
    if (code_size[i]) {
      if (code_size[i] > 32) return HuffmanStatus::kCodeSizeOverflow;
      ++bits[code_size[i]];
    }
  }
  // Move pairs of over-long codes up: a prefix one shorter takes one of them
  // and a shorter code splits to hold the other two.
  for (int i = 32; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int i = 16;
  while (bits[i] == 0) --i;
  bits[i] -= 1;

  for (int k = 0; k <= 16; ++k) code_counts[k] = static_cast<uint8_t>(bits[k]);
  int p = 0;
  for (int len = 1; len <= 32; ++len) {
    for (int s = 0; s <= 255; ++s) {
      if (code_size[s] == len) symbols[p++] = static_cast<uint8_t>(s);
    }
  }
  return HuffmanStatus::kOk;
}

}  // namespace corvel::detail
