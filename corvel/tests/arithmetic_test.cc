// Arithmetic-coded streams: the corpus files written by an independent
// encoder against their Huffman-coded sources, the encoder against the
// Huffman encoder on the same pixels, damaged data and suspension.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/cpu.h"
#if defined(__x86_64__)
#include "dsp/x86/zigzag_mask_avx2.h"
#endif
#include "encoder_test_util.h"
#include "test_support.h"

using namespace corvel::detail;
using corvel_test::Coefficients;
using corvel_test::CorpusPath;
using corvel_test::Feed;
using corvel_test::ReadCoefficients;
using corvel_test::ExposeOneMore;
using corvel_test::InstallTrickle;
using corvel_test::ReadFile;
using corvel_test::TestDecoder;
using corvel_test::TrickleSource;

namespace {

struct ArithRow {
  std::string file, source, variant;
};

std::vector<ArithRow> ArithManifest() {
  std::vector<ArithRow> rows;
  for (const auto& cols : corvel_test::ReadTsvRows(CorpusPath("MANIFEST_arith.tsv")))
    if (cols.size() >= 3) rows.push_back({cols[0], cols[1], cols[2]});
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
    // The plain decision kernels, and those without vector shuffles, decode
    // the same as the ones chosen here.
    for (unsigned mask : {0u, ~unsigned{kCpuAvx2}}) {
      SetCpuFlagsMask(mask);
      Coefficients other = ReadCoefficients(ar);
      SetCpuFlagsMask(~0u);
      EXPECT_TRUE(other.planes == a.planes) << "cpu mask " << mask;
    }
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

#if defined(__x86_64__)
[[gnu::target("avx2")]] uint64_t ShuffledMask(const int16_t* block, const ZigzagShuffles& s) {
  return ZigzagNonzeroAvx2(block, s);
}

// The zigzag mask of refinement scans made with byte shuffles, for the usual
// order and a scrambled one, on blocks of every density.
TEST(ArithmeticKernels, ShuffledZigzagMaskMatchesReference) {
  if (!(CpuFlags() & kCpuAvx2)) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(5);
  int scrambled[64];
  for (int i = 0; i < 64; ++i) scrambled[i] = i;
  std::shuffle(scrambled, scrambled + 64, rng);
  for (const int* order : {natural_order_8, static_cast<const int*>(scrambled)}) {
    ZigzagShuffles shuffles;
    MakeZigzagShuffles(order, &shuffles);
    for (int rep = 0; rep < 2000; ++rep) {
      int16_t block[64] = {};
      const int density = rep % 9;
      for (int i = 0; i < 64; ++i)
        if (static_cast<int>(rng() % 8) < density) block[i] = static_cast<int16_t>(rng() & 1 ? rng() % 3 + 1 : -32768);
      if (rep == 1) std::fill_n(block, 64, int16_t{-1});
      uint64_t expect = 0;
      for (int z = 0; z < 64; ++z) expect |= static_cast<uint64_t>(block[order[z]] != 0) << z;
      ASSERT_EQ(ShuffledMask(block, shuffles), expect) << rep;
    }
  }
}
#endif

// ------------------------------------------------------------------ encoder

struct RoundTrip {
  const char* name;
  int width, height, channels, input_space;
  void (*configure)(compress_object*);
};

void SetSampling(compress_object* c, int h, int v) {
  c->components[0].h_factor = h;
  c->components[0].v_factor = v;
}

// Successive approximation over several bit planes, bands split unevenly:
// every scan kind, refinements of more than one band.
const scan_entry kDeepScript[] = {
    {1, {0}, 0, 0, 0, 2},  {1, {0}, 1, 2, 0, 3},  {1, {0}, 3, 63, 0, 3}, {1, {0}, 0, 0, 2, 1},
    {1, {0}, 1, 63, 3, 2}, {1, {0}, 1, 40, 2, 1}, {1, {0}, 41, 63, 2, 1}, {1, {0}, 0, 0, 1, 0},
    {1, {0}, 1, 63, 1, 0},
};

void Conditioning(compress_object* c) {
  c->arith_dc_low[0] = 2;
  c->arith_dc_high[0] = 4;
  c->arith_dc_low[1] = 0;
  c->arith_dc_high[1] = 0;
  c->arith_ac_split[0] = 1;
  c->arith_ac_split[1] = 63;
}

const RoundTrip kRoundTrips[] = {
    {"grey_sequential", 37, 29, 1, COLOR_GRAY, nullptr},
    {"grey_8x8_restart_1", 8, 8, 1, COLOR_GRAY, [](compress_object* c) { c->restart_mcus = 1; }},
    {"grey_deep_script_restart_1", 45, 23, 1, COLOR_GRAY,
     [](compress_object* c) {
       c->scan_script = kDeepScript;
       c->scan_count = 9;
       c->restart_mcus = 1;
     }},
    {"grey_deep_script_conditioning", 61, 50, 1, COLOR_GRAY,
     [](compress_object* c) {
       c->scan_script = kDeepScript;
       c->scan_count = 9;
       Conditioning(c);
     }},
    {"444_sequential_restart_1", 29, 19, 3, COLOR_RGB,
     [](compress_object* c) {
       SetSampling(c, 1, 1);
       c->restart_mcus = 1;
     }},
    {"444_progressive", 50, 41, 3, COLOR_RGB,
     [](compress_object* c) {
       SetSampling(c, 1, 1);
       jpeg_simple_progression(c);
     }},
    {"422_progressive_restart_rows", 83, 45, 3, COLOR_RGB,
     [](compress_object* c) {
       SetSampling(c, 2, 1);
       jpeg_simple_progression(c);
       c->restart_rows = 2;
     }},
    {"420_sequential", 101, 75, 3, COLOR_RGB, nullptr},
    {"420_sequential_conditioning", 101, 75, 3, COLOR_RGB, Conditioning},
    {"420_progressive", 90, 67, 3, COLOR_RGB, [](compress_object* c) { jpeg_simple_progression(c); }},
    {"420_progressive_conditioning_restart", 90, 67, 3, COLOR_RGB,
     [](compress_object* c) {
       jpeg_simple_progression(c);
       Conditioning(c);
       c->restart_mcus = 3;
     }},
    {"420_high_table_numbers", 40, 40, 3, COLOR_RGB,
     [](compress_object* c) {
       // Conditioning tables 0..15 are all usable with arithmetic coding.
       c->components[0].dc_selector = 5;
       c->components[0].ac_selector = 15;
       c->arith_dc_low[5] = 1;
       c->arith_dc_high[5] = 3;
       c->arith_ac_split[15] = 20;
     }},
    {"cmyk_sequential", 35, 22, 4, COLOR_CMYK, [](compress_object* c) { c->restart_rows = 1; }},
    {"cmyk_progressive", 35, 22, 4, COLOR_CMYK, [](compress_object* c) { jpeg_simple_progression(c); }},
    {"420_block_size_4", 45, 38, 3, COLOR_RGB, [](compress_object* c) { c->dct_size = 4; }},
    {"420_block_size_4_progressive", 45, 38, 3, COLOR_RGB,
     [](compress_object* c) {
       c->dct_size = 4;
       jpeg_simple_progression(c);
     }},
    {"quality_100", 48, 33, 3, COLOR_RGB,
     [](compress_object* c) {
       jpeg_set_quality(c, 100, 1);
       jpeg_simple_progression(c);
     }},
    // Long enough for every kind of byte the coder holds back: carries into
    // runs of 0xFF bytes, zeros, several bytes completed at once.
    {"420_quality_100_large", 397, 211, 3, COLOR_RGB, [](compress_object* c) { jpeg_set_quality(c, 100, 1); }},
    {"grey_quality_98_large_deep_script_restart_40", 263, 190, 1, COLOR_GRAY,
     [](compress_object* c) {
       jpeg_set_quality(c, 98, 1);
       c->scan_script = kDeepScript;
       c->scan_count = 9;
       c->restart_mcus = 40;
     }},
};

std::vector<uint8_t> Encode(const RoundTrip& rt, bool arithmetic) {
  corvel_test::Job job;
  job.image = corvel_test::MakeImage(rt.width, rt.height, rt.channels, 7);
  job.input_space = rt.input_space;
  job.configure = [&](compress_object* c) {
    if (rt.configure) rt.configure(c);
    c->arithmetic = arithmetic ? 1 : 0;
  };
  std::vector<uint8_t> out;
  EXPECT_EQ(corvel_test::Compress(job, &out), 0) << (arithmetic ? "arithmetic" : "huffman");
  return out;
}

size_t FirstScanData(const std::vector<uint8_t>& b) {
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) return i + 2 + (b[i + 2] << 8 | b[i + 3]);
  return b.size();
}

class ArithmeticRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Entropy coding is lossless: the same pixels coded both ways give the same
// coefficients and pixels.
TEST_P(ArithmeticRoundTrip, SameCoefficientsAsHuffman) {
  const RoundTrip& rt = GetParam();
  if (std::string(rt.name) == "420_high_table_numbers") {
    // Huffman tables stop at 3: compare with the default table numbers.
    RoundTrip plain = rt;
    plain.configure = nullptr;
    Coefficients a = ReadCoefficients(Encode(rt, true)), h = ReadCoefficients(Encode(plain, false));
    ASSERT_EQ(a.fatal, 0);
    EXPECT_EQ(a.warnings, 0);
    EXPECT_TRUE(a.planes == h.planes);
    return;
  }
  const std::vector<uint8_t> arith = Encode(rt, true), huff = Encode(rt, false);
  ASSERT_FALSE(arith.empty());
  Coefficients a = ReadCoefficients(arith), h = ReadCoefficients(huff);
  ASSERT_EQ(a.fatal, 0);
  ASSERT_EQ(h.fatal, 0);
  EXPECT_EQ(a.frame_marker, 1);
  EXPECT_EQ(a.warnings, 0);
  EXPECT_TRUE(a.planes == h.planes);
  std::vector<uint8_t> pa, ph;
  ASSERT_EQ(corvel_test::DecodeWithCorvel(arith, &pa), 0);
  ASSERT_EQ(corvel_test::DecodeWithCorvel(huff, &ph), 0);
  EXPECT_TRUE(pa == ph);
  Coefficients one = ReadCoefficients(arith, Feed::kOneByte);
  EXPECT_TRUE(one.planes == a.planes);
  // No restart interval and no last scan ends in a zero byte that is not a
  // stuffing byte: the decoder supplies those zeros itself.
  for (size_t i = FirstScanData(arith); i + 2 < arith.size(); ++i) {
    const int m = arith[i + 2];
    if (arith[i + 1] == 0xFF && ((m & 0xF8) == 0xD0 || m == 0xD9)) {
      EXPECT_FALSE(arith[i] == 0 && arith[i - 1] != 0xFF) << "zero byte before the marker at " << i + 1;
    }
  }
}

// The encoder's walks over a block follow masks from the kernels this
// processor allows; the plain kernels give the same bytes.
TEST_P(ArithmeticRoundTrip, SameBytesWithReferenceKernels) {
  const RoundTrip& rt = GetParam();
  const std::vector<uint8_t> fast = Encode(rt, true);
  SetCpuFlagsMask(0);
  const std::vector<uint8_t> plain = Encode(rt, true);
  SetCpuFlagsMask(~0u);
  ASSERT_FALSE(fast.empty());
  EXPECT_TRUE(fast == plain);
}

INSTANTIATE_TEST_SUITE_P(Arithmetic, ArithmeticRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTrip>& p) { return std::string(p.param.name); });

// The stream carries SOF9 or SOF10 and a DAC before each scan.
TEST(ArithmeticEncoder, FrameAndConditioningSegments) {
  const RoundTrip seq{"seq", 16, 16, 1, COLOR_GRAY, Conditioning};
  const RoundTrip prog{"prog", 16, 16, 3, COLOR_RGB, [](compress_object* c) { jpeg_simple_progression(c); }};
  auto count = [](const std::vector<uint8_t>& b, int marker) {
    int n = 0;
    for (size_t i = 0; i + 1 < b.size(); ++i) n += b[i] == 0xFF && b[i + 1] == marker;
    return n;
  };
  const std::vector<uint8_t> s = Encode(seq, true), p = Encode(prog, true);
  EXPECT_EQ(count(s, 0xC9), 1);
  EXPECT_EQ(count(s, 0xC4), 0);
  EXPECT_EQ(count(s, 0xCC), 1);
  // DC table 0 with L=2, U=4 and AC table 0 with Kx=1.
  const uint8_t dac[] = {0xFF, 0xCC, 0x00, 0x06, 0x00, 0x42, 0x10, 0x01};
  EXPECT_NE(std::search(s.begin(), s.end(), std::begin(dac), std::end(dac)), s.end());
  EXPECT_EQ(count(p, 0xCA), 1);
  EXPECT_EQ(count(p, 0xCC), 9);  // one per scan of the script but the DC refinement, which has no table
}

// ------------------------------------------------------------------ damage

struct Decoded {
  int fatal = 0;
  int warnings = 0;
  std::vector<int> codes;
  uint32_t width = 0, height = 0, rows = 0;
};

// Decodes at scale_num/8; the rows go to *pixels when given.
Decoded DecodeCounting(const std::vector<uint8_t>& bytes, unsigned scale_num = 8,
                       std::vector<uint8_t>* pixels = nullptr) {
  Decoded out;
  TestDecoder t;
  std::vector<uint8_t> row(4 * 4096);
  uint8_t* rowp = row.data();
  out.fatal = t.Run([&] {
    jpeg_mem_src(&t.d, bytes.data(), bytes.size());
    jpeg_read_header(&t.d, 1);
    t.d.scale_numerator = scale_num;
    t.d.scale_denominator = 8;
    jpeg_start_decompress(&t.d);
    out.width = t.d.out_width;
    out.height = t.d.out_height;
    const size_t stride = static_cast<size_t>(t.d.out_width) * static_cast<size_t>(t.d.out_color_count);
    while (t.d.rows_read < t.d.out_height) {
      out.rows += jpeg_read_scanlines(&t.d, &rowp, 1);
      if (pixels) pixels->insert(pixels->end(), row.begin(), row.begin() + static_cast<long>(stride));
    }
    jpeg_finish_decompress(&t.d);
  });
  out.warnings = static_cast<int>(t.errors.warnings_seen);
  out.codes = t.codes;
  return out;
}

bool Has(const Decoded& d, int code) { return std::find(d.codes.begin(), d.codes.end(), code) != d.codes.end(); }

// Damaged data: warnings, a full-size image, no fatal error, no hang.
TEST(ArithmeticDamage, FullSizeOutputWithWarnings) {
  bool bad_code = false;
  for (const RoundTrip& rt : {kRoundTrips[7], kRoundTrips[10], kRoundTrips[2]}) {
    SCOPED_TRACE(rt.name);
    const std::vector<uint8_t> good = Encode(rt, true);
    const size_t data = FirstScanData(good);
    ASSERT_LT(data + 20, good.size());
    // Cut inside the first scan.
    {
      std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(data + (good.size() - data) / 3));
      Decoded d = DecodeCounting(cut);
      EXPECT_EQ(d.fatal, 0);
      EXPECT_EQ(d.rows, d.height);
      EXPECT_EQ(d.height, static_cast<uint32_t>(rt.height));
      EXPECT_TRUE(Has(d, kMsgPrematureEndOfFile)) << "premature end";
    }
    // Flipped bytes all along the first scan's data: many decodes, at least
    // one of them reporting a bad arithmetic code.
    size_t end = data;
    while (end + 1 < good.size() && !(good[end] == 0xFF && good[end + 1] != 0 && (good[end + 1] & 0xF8) != 0xD0)) ++end;
    for (size_t pos = data; pos + 2 < end; pos += 1 + (end - data) / 60) {
      // Markers made by the damage would be errors of their own.
      if (good[pos] == 0xFF || good[pos + 1] == 0xFF || (good[pos] ^ 0x5A) == 0xFF || (good[pos + 1] ^ 0xA5) == 0xFF)
        continue;
      std::vector<uint8_t> flipped = good;
      flipped[pos] ^= 0x5A;
      flipped[pos + 1] ^= 0xA5;
      Decoded d = DecodeCounting(flipped);
      EXPECT_EQ(d.fatal, 0) << pos;
      EXPECT_EQ(d.rows, d.height);
      bad_code |= Has(d, kMsgBadArithmeticCode);
      // Damaged data takes the same course through both decision kernels.
      Coefficients fast = ReadCoefficients(flipped);
      SetCpuFlagsMask(0);
      Coefficients plain = ReadCoefficients(flipped);
      SetCpuFlagsMask(~0u);
      EXPECT_TRUE(plain.planes == fast.planes) << pos;
      EXPECT_EQ(plain.warnings, fast.warnings) << pos;
    }
  }
  EXPECT_TRUE(bad_code);
}

// A grey image at 1/8 size uses DC alone: its AC scans are passed over,
// not decoded, so that garbage in them (restart markers kept) changes
// nothing, while the full-size decode meets it.
TEST(ArithmeticDamage, UnusedScansArePassedOver) {
  const std::vector<uint8_t> good = Encode(kRoundTrips[2], true);
  std::vector<uint8_t> bad = good;
  uint32_t noise = 12345;
  int ac_scans = 0;
  for (size_t i = 0; i + 4 < bad.size(); ++i) {
    if (bad[i] != 0xFF || bad[i + 1] != 0xDA) continue;
    const size_t header = static_cast<size_t>(bad[i + 2] << 8 | bad[i + 3]);
    const size_t ss = i + 2 + header - 3;  // Ss, Se, Ah/Al end the header
    if (bad[ss] == 0) continue;
    ++ac_scans;
    for (size_t j = i + 2 + header; j + 1 < bad.size(); ++j) {
      if (bad[j] == 0xFF) {
        if (bad[j + 1] == 0) {  // stuffed: keep the pair
          ++j;
          continue;
        }
        if ((bad[j + 1] & 0xF8) == 0xD0) {  // a restart marker
          ++j;
          continue;
        }
        break;
      }
      noise = noise * 1103515245u + 12345u;
      bad[j] = static_cast<uint8_t>((noise >> 16) % 0xFF);
    }
  }
  ASSERT_GT(ac_scans, 0);
  std::vector<uint8_t> want, got;
  ASSERT_EQ(DecodeCounting(good, 1, &want).fatal, 0);
  const Decoded d = DecodeCounting(bad, 1, &got);
  EXPECT_EQ(d.fatal, 0);
  EXPECT_EQ(d.warnings, 0);
  EXPECT_TRUE(got == want);
  EXPECT_GT(DecodeCounting(bad).warnings, 0);
}

// A restart marker out of sequence is resynchronised with a warning.
TEST(ArithmeticDamage, BadRestartMarker) {
  const std::vector<uint8_t> good = Encode(kRoundTrips[4], true);
  std::vector<uint8_t> bad = good;
  int changed = 0;
  for (size_t i = FirstScanData(bad); i + 1 < bad.size(); ++i)
    if (bad[i] == 0xFF && bad[i + 1] == 0xD3 && changed++ == 0) bad[i + 1] = 0xD6;
  ASSERT_GT(changed, 0);
  Decoded d = DecodeCounting(bad);
  EXPECT_EQ(d.fatal, 0);
  EXPECT_EQ(d.rows, d.height);
  EXPECT_TRUE(Has(d, kMsgWrongRestartMarker));
}

// A DAC index or value out of range is an error, a table number above 15
// in a scan of an arithmetic frame too.
TEST(ArithmeticDamage, BadConditioningSegments) {
  const std::vector<uint8_t> good = Encode(kRoundTrips[0], true);
  size_t dac = 0;
  for (size_t i = 0; i + 1 < good.size(); ++i)
    if (good[i] == 0xFF && good[i + 1] == 0xCC) dac = i;
  ASSERT_GT(dac, 0u);
  std::vector<uint8_t> bad = good;
  bad[dac + 4] = 40;  // index above 31
  EXPECT_EQ(DecodeCounting(bad).fatal, kMsgBadDacIndex);
  bad = good;
  bad[dac + 5] = 0x13;  // lower bound 3 above upper bound 1
  EXPECT_EQ(DecodeCounting(bad).fatal, kMsgBadDacValue);
  // Upper bound 15: legal, and decoding goes on.
  bad = good;
  bad[dac + 5] = 0xF0;
  Decoded d = DecodeCounting(bad);
  EXPECT_EQ(d.fatal, 0);
  EXPECT_EQ(d.rows, d.height);
}

}  // namespace
