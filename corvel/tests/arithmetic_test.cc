// Arithmetic-coded streams: the corpus files written by an independent
// encoder against their Huffman-coded sources, the encoder against the
// Huffman encoder on the same pixels, damaged data and suspension.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/common.h"
#include "encoder_test_util.h"
#include "test_support.h"

using namespace corvel::detail;
using corvel_test::CorpusPath;
using corvel_test::ExposeOneMore;
using corvel_test::InstallTrickle;
using corvel_test::ReadFile;
using corvel_test::TestDecoder;
using corvel_test::TrickleSource;

namespace {

enum class Feed { kMemory, kOneByte, kSuspendEveryByte };

struct Coefficients {
  int fatal = 0;
  int warnings = 0;
  std::vector<int> warning_codes;
  int frame_marker = 0;  // 1 = arithmetic
  std::vector<std::vector<int16_t>> planes;  // per component, blocks in raster order
  std::vector<std::vector<uint16_t>> quant;
};

Coefficients ReadCoefficients(const std::vector<uint8_t>& bytes, Feed feed = Feed::kMemory) {
  Coefficients out;
  TestDecoder t;
  TrickleSource trickle;
  virtual_array** arrays = nullptr;
  out.fatal = t.Run([&] {
    if (feed == Feed::kMemory)
      jpeg_mem_src(&t.d, bytes.data(), bytes.size());
    else
      InstallTrickle(&trickle, &t.d, &bytes, feed == Feed::kSuspendEveryByte);
    while (jpeg_read_header(&t.d, 1) == SUSPENDED) ExposeOneMore(&trickle);
    out.frame_marker = t.d.is_arithmetic;
    while (!(arrays = jpeg_read_coefficients(&t.d))) ExposeOneMore(&trickle);
    for (int ci = 0; ci < t.d.component_count; ++ci) {
      const component_record& c = t.d.components[ci];
      out.quant.emplace_back(c.quant ? c.quant->steps : nullptr, c.quant ? c.quant->steps + 64 : nullptr);
      std::vector<int16_t> plane;
      for (uint32_t row = 0; row < c.blocks_high; ++row) {
        coef_block** r = t.d.memory->access_virtual_blocks(t.common(), arrays[ci], row, 1, 0);
        for (uint32_t x = 0; x < c.blocks_wide; ++x) plane.insert(plane.end(), r[0][x], r[0][x] + 64);
      }
      out.planes.push_back(std::move(plane));
    }
    while (!jpeg_finish_decompress(&t.d)) ExposeOneMore(&trickle);
  });
  out.warnings = static_cast<int>(t.errors.warnings_seen);
  for (size_t i = 0; i < t.codes.size(); ++i)
    if (t.codes[i] >= kMsgUnknownAdobeTransform) out.warning_codes.push_back(t.codes[i]);
  return out;
}

struct ArithRow {
  std::string file, source, variant;
};

std::vector<ArithRow> ArithManifest() {
  std::vector<ArithRow> rows;
  std::ifstream f(CorpusPath("MANIFEST_arith.tsv"));
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    if (cols.size() < 3) continue;
    rows.push_back({cols[0], cols[1], cols[2]});
  }
  return rows;
}

// Each corpus file decodes to exactly the coefficients and pixels of its
// source, which the pixel tests hold against the independent references.
TEST(ArithmeticCorpus, MatchesItsHuffmanSource) {
  const std::vector<ArithRow> rows = ArithManifest();
  ASSERT_GE(rows.size(), 19u);
  for (const ArithRow& row : rows) {
    SCOPED_TRACE(row.file);
    const std::vector<uint8_t> ar = ReadFile(CorpusPath(row.file));
    const std::vector<uint8_t> src = ReadFile(CorpusPath(row.source));
    ASSERT_FALSE(ar.empty());
    Coefficients a = ReadCoefficients(ar), s = ReadCoefficients(src);
    ASSERT_EQ(a.fatal, 0);
    ASSERT_EQ(s.fatal, 0);
    EXPECT_EQ(a.frame_marker, 1);
    EXPECT_EQ(a.warnings, 0);
    EXPECT_EQ(a.quant, s.quant);
    EXPECT_TRUE(a.planes == s.planes);
    std::vector<uint8_t> pa, ps;
    ASSERT_EQ(corvel_test::DecodeWithCorvel(ar, &pa), 0);
    ASSERT_EQ(corvel_test::DecodeWithCorvel(src, &ps), 0);
    EXPECT_TRUE(pa == ps);
    // Bytes one at a time decode the same; suspension inside arithmetic
    // data is refused.
    if (ar.size() < 40000) {
      Coefficients one = ReadCoefficients(ar, Feed::kOneByte);
      EXPECT_EQ(one.fatal, 0);
      EXPECT_TRUE(one.planes == a.planes);
      Coefficients suspended = ReadCoefficients(ar, Feed::kSuspendEveryByte);
      EXPECT_EQ(suspended.fatal, kMsgCannotSuspend);
    }
  }
}

}  // namespace
