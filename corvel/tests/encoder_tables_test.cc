/*
 * Checks the constant tables a JPEG encoder starts from and the routines that derive and build
 * Huffman codes. A quality number becomes a percentage, the percentage scales the base
 * quantization steps, and the results are compared with worked values and with the table segments
 * of corpus files. The typical Huffman tables are compared with corpus files in the same way, then
 * codes are derived from good, malformed and newly built tables. The corpus tests share one
 * segment walker and find their files through MEDIA_CORPUS_DIR.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/common.h"
#include "encoder/huffman_codes.h"
#include "encoder/standard_tables.h"

namespace corvel::detail {
namespace {

// A file that cannot be opened yields an empty vector, so callers assert that the data is not
// empty before using it.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Payloads of every segment with the given marker before the first SOS.
std::vector<std::vector<uint8_t>> Segments(const std::vector<uint8_t>& file, uint8_t marker) {
  std::vector<std::vector<uint8_t>> out;
  // Starts after the two-byte SOI. Each step needs a marker followed by a length, which holds only
  // up to SOS, since entropy-coded data has no lengths to follow.
  size_t p = 2;
  while (p + 4 <= file.size() && file[p] == 0xFF && file[p + 1] != 0xDA) {
    // The big-endian length counts its own two bytes but not the marker. A length of 67 means 65
    // payload bytes, from p + 4 up to p + 69.
    const size_t len = (file[p + 2] << 8) | file[p + 3];
    if (file[p + 1] == marker) out.emplace_back(file.begin() + p + 4, file.begin() + p + 2 + len);
    p += 2 + len;
  }
  return out;
}

TEST(QualityScaling, PercentagesAndSteps) {
  struct Case {
    int quality, percent;
  };
  // Below 50 the percentage is 5000 / quality, from 50 up it is 200 - 2 * quality: 25 gives 200,
  // 75 gives 50. Qualities outside 1..100 act like the nearest end.
  const Case cases[] = {{1, 5000}, {0, 5000}, {-20, 5000}, {10, 500}, {25, 200},
                        {50, 100}, {75, 50},  {95, 10},    {100, 0},  {101, 0}};
  for (const Case& c : cases) EXPECT_EQ(QualityToPercent(c.quality), c.percent) << c.quality;

  // Steps round to nearest by adding 50 before the division by 100: a base step of 11 at 50
  // percent gives 600 / 100 = 6.
  const unsigned q75_row0[8] = {8, 6, 5, 8, 12, 20, 26, 31};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ScaleQuantStep(kBaseLuminanceQuant[i], 50, true), q75_row0[i]);
  unsigned max_lum = 0, max_chrom = 0, max_clamped = 0;
  for (int i = 0; i < 64; ++i) {
    // Zero percent would make every step 0, which cannot serve as a divisor, so the result is
    // raised to 1.
    EXPECT_EQ(ScaleQuantStep(kBaseLuminanceQuant[i], 0, true), 1);
    EXPECT_EQ(ScaleQuantStep(kBaseChrominanceQuant[i], 100, false), kBaseChrominanceQuant[i]);
    max_lum = std::max<unsigned>(max_lum, ScaleQuantStep(kBaseLuminanceQuant[i], 5000, false));
    max_chrom = std::max<unsigned>(max_chrom, ScaleQuantStep(kBaseChrominanceQuant[i], 5000, false));
    max_clamped = std::max<unsigned>(max_clamped, ScaleQuantStep(kBaseLuminanceQuant[i], 5000, true));
    // The product of step and percent no longer fits in 32 bits here, yet the result must still
    // land on the 16-bit cap of 32767.
    EXPECT_EQ(ScaleQuantStep(kBaseLuminanceQuant[i], 2000000000, false), 32767);
  }
  EXPECT_EQ(max_lum, 6050u);
  EXPECT_EQ(max_chrom, 4950u);
  EXPECT_EQ(max_clamped, 255u);
  EXPECT_EQ(ScaleQuantStep(16, 5000, false), 800);
  EXPECT_EQ(ScaleQuantStep(16, 200, true), 32);   // quality 25
  EXPECT_EQ(ScaleQuantStep(16, 10, true), 2);     // quality 95
}

// Files from an independent encoder carry the base tables scaled by the same
// rule, in zigzag order.
TEST(QualityScaling, MatchesIndependentEncoderFiles) {
  const struct {
    const char* file;
    int quality;
  } files[] = {{"stb_cell200_q50.jpg", 50}, {"stb_text120_q97.jpg", 97}, {"stb_edges17_q20.jpg", 20}};
  for (const auto& f : files) {
    const auto data = ReadFile(std::string(MEDIA_CORPUS_DIR) + "/jpeg/" + f.file);
    ASSERT_FALSE(data.empty()) << f.file;
    // Joining the payloads makes it irrelevant whether a file puts both tables in one segment or
    // in two.
    std::vector<uint8_t> tables;
    for (const auto& seg : Segments(data, 0xDB)) tables.insert(tables.end(), seg.begin(), seg.end());
    ASSERT_EQ(tables.size(), 2u * 65) << f.file;
    const int percent = QualityToPercent(f.quality);
    for (int t = 0; t < 2; ++t) {
      // The first byte holds precision and index, so equality with t also requires 8-bit steps.
      EXPECT_EQ(tables[65 * t], t);
      const unsigned* base = t == 0 ? kBaseLuminanceQuant : kBaseChrominanceQuant;
      for (int k = 0; k < 64; ++k)
        EXPECT_EQ(tables[65 * t + 1 + k], ScaleQuantStep(base[natural_order_8[k]], percent, true))
            << f.file << " table " << t << " zigzag " << k;
    }
  }
}

// The typical tables equal, byte for byte, those an independent encoder
// writes when asked for the standard's example tables.
TEST(StandardHuffmanTables, MatchIndependentEncoderFiles) {
  const StandardHuffmanTable* by_index[2][2] = {{&kDcLuminanceTable, &kDcChrominanceTable},
                                                {&kAcLuminanceTable, &kAcChrominanceTable}};
  for (const char* name : {"ff_testsrc160_420_q12_def.jpg", "ff_grad100_444_q1_def.jpg"}) {
    const auto data = ReadFile(std::string(MEDIA_CORPUS_DIR) + "/jpeg/" + name);
    ASSERT_FALSE(data.empty()) << name;
    int seen = 0;
    for (const auto& seg : Segments(data, 0xC4)) {
      size_t p = 0;
      while (p < seg.size()) {
        const int cls = seg[p] >> 4, id = seg[p] & 15;
        // Both limits are asserted because cls and id index by_index just below.
        ASSERT_LT(cls, 2);
        ASSERT_LT(id, 2);
        const StandardHuffmanTable& t = *by_index[cls][id];
        int n = 0;
        for (int k = 1; k <= 16; ++k) {
          EXPECT_EQ(seg[p + k], t.code_counts[k]) << name << " class " << cls << " id " << id;
          n += seg[p + k];
        }
        // Fatal on a mismatch, since n bounds the reads from t.symbols.
        ASSERT_EQ(n, t.symbol_count);
        for (int i = 0; i < n; ++i) EXPECT_EQ(seg[p + 17 + i], t.symbols[i]) << i;
        // A table takes one class and id byte, 16 counts and n symbols, and a segment may hold
        // several tables back to back.
        p += 17 + n;
        ++seen;
      }
    }
    EXPECT_EQ(seen, 4) << name;
  }
}

TEST(HuffmanCodes, CanonicalCodesAndBadTables) {
  HuffmanCodes codes;
  ASSERT_EQ(DeriveHuffmanCodes(kDcLuminanceTable.code_counts, kDcLuminanceTable.symbols, true, &codes),
            HuffmanStatus::kOk);
  // Codes are indexed by symbol. The only 2-bit code is 00, so the first 3-bit code is (0 + 1) <<
  // 1 = 2.
  EXPECT_EQ(codes.lengths[0], 2);
  EXPECT_EQ(codes.codes[0], 0u);
  EXPECT_EQ(codes.lengths[1], 3);
  EXPECT_EQ(codes.codes[1], 2u);
  EXPECT_EQ(codes.lengths[11], 9);
  EXPECT_EQ(codes.codes[11], 0x1FEu);
  ASSERT_EQ(DeriveHuffmanCodes(kAcLuminanceTable.code_counts, kAcLuminanceTable.symbols, false, &codes),
            HuffmanStatus::kOk);
  EXPECT_EQ(codes.lengths[0xF0], 11);
  EXPECT_EQ(codes.codes[0xF0], 0x7F9u);
  EXPECT_EQ(codes.lengths[0x00], 4);
  EXPECT_EQ(codes.codes[0x00], 0xAu);

  uint8_t symbols[256] = {0, 1, 2, 3};
  uint8_t full[17] = {0, 2};  // two 1-bit codes would use the all-ones code
  EXPECT_EQ(DeriveHuffmanCodes(full, symbols, true, &codes), HuffmanStatus::kBogusTable);
  // Two codes for symbol 5 cannot both be kept in arrays with one entry per symbol.
  uint8_t dup[17] = {0, 0, 2};
  uint8_t dup_symbols[256] = {5, 5};
  EXPECT_EQ(DeriveHuffmanCodes(dup, dup_symbols, false, &codes), HuffmanStatus::kBogusTable);
  uint8_t big_dc[256] = {16};
  uint8_t one[17] = {0, 1};
  EXPECT_EQ(DeriveHuffmanCodes(one, big_dc, true, &codes), HuffmanStatus::kBogusTable);
  EXPECT_EQ(DeriveHuffmanCodes(one, big_dc, false, &codes), HuffmanStatus::kOk);
  // The code space has room for these lengths; the table fails because 200 + 57 = 257 symbols
  // exceed 256.
  uint8_t too_many[17] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 57};
  EXPECT_EQ(DeriveHuffmanCodes(too_many, symbols, false, &codes), HuffmanStatus::kBogusTable);
}

TEST(HuffmanCodes, OptimalTables) {
  // Ten equally frequent symbols: five 3-bit codes and five 4-bit ones (the
  // reserved symbol took a sixth 4-bit code and is removed).
  long freq[257] = {};
  for (int s = 0; s < 10; ++s) freq[s] = 5;
  uint8_t counts[17], symbols[256];
  ASSERT_EQ(BuildOptimalHuffmanTable(freq, counts, symbols), HuffmanStatus::kOk);
  EXPECT_EQ(counts[3], 5);
  EXPECT_EQ(counts[4], 5);
  for (int s = 0; s < 10; ++s) EXPECT_EQ(symbols[s], s);
  HuffmanCodes codes;
  EXPECT_EQ(DeriveHuffmanCodes(counts, symbols, true, &codes), HuffmanStatus::kOk);

  // All 256 symbols plus the reserved one, equally frequent: 8 and 9 bits.
  for (int s = 0; s < 256; ++s) freq[s] = 1;
  ASSERT_EQ(BuildOptimalHuffmanTable(freq, counts, symbols), HuffmanStatus::kOk);
  int total = 0;
  // 257 equal leaves need 255 codes of 8 bits and two of 9 (255/256 + 2/512 = 1); dropping the
  // reserved one leaves 256.
  for (int k = 1; k <= 16; ++k) {
    if (k != 8 && k != 9) {
      EXPECT_EQ(counts[k], 0) << k;
    }
    total += counts[k];
  }
  EXPECT_EQ(total, 256);
  EXPECT_EQ(DeriveHuffmanCodes(counts, symbols, false, &codes), HuffmanStatus::kOk);

  // Fibonacci frequencies make a maximally deep tree; lengths still end at 16
  // and the code stays valid.
  long fib[257] = {};
  long a = 1, b = 1;
  for (int s = 0; s < 40; ++s) {
    fib[s] = a;
    const long c = a + b;
    a = b;
    b = c;
  }
  ASSERT_EQ(BuildOptimalHuffmanTable(fib, counts, symbols), HuffmanStatus::kOk);
  total = 0;
  for (int k = 1; k <= 16; ++k) total += counts[k];
  EXPECT_EQ(total, 40);
  EXPECT_EQ(DeriveHuffmanCodes(counts, symbols, false, &codes), HuffmanStatus::kOk);
  for (int s = 0; s < 40; ++s) EXPECT_GT(codes.lengths[s], 0) << s;
}

}  // namespace
}  // namespace corvel::detail
