// Entropy decoding, coefficient buffering and the output passes of the
// master, checked through the coefficients of the corpus files and their
// lossless rewrites, damaged streams, suspension and buffered-image output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/cpu.h"
#include "core/memory_manager.h"
#include "test_support.h"

using namespace corvel::detail;
using corvel_test::Coefficients;
using corvel_test::CorpusPath;
using corvel_test::Feed;
using corvel_test::ReadCoefficients;
using corvel_test::ExposeOneMore;
using corvel_test::InstallTrickle;
using corvel_test::ReadFile;
using corvel_test::StreamBuilder;
using corvel_test::TestDecoder;
using corvel_test::TrickleSource;

namespace {

// Every file here must decode without a warning, as several tests walk the whole list. The raw
// plane test also expects at least 25 of them to have a reference plane file beside them, so
// removing entries can make it fail.
const char* const kGoodFiles[] = {
    "ff_testsrc256_420_q2_opt.jpg", "ff_testsrc160_420_q12_def.jpg", "ff_grad333_422_q4_opt.jpg",
    "ff_grad100_444_q1_def.jpg", "ff_noise64_444_q31_opt.jpg", "ff_noise64_420_q1_def.jpg",
    "ff_edges17_420_q3_opt.jpg", "ff_edges17_422_q3_def.jpg", "ff_px1_420_q2_opt.jpg", "ff_px1_444_q2_def.jpg",
    "ff_text320_420_q5_opt.jpg", "ff_smpte160_422_q6_def.jpg", "ff_mandel256_444_q8_opt.jpg",
    "ff_bars40_420_q2_def.jpg", "stb_cell200_q50.jpg", "stb_text120_q97.jpg", "stb_edges17_q20.jpg",
    "js_grad100_q75.jpg", "js_smpte160_q10.jpg", "js_edges17_q100.jpg", "gz_smpte160_q90.jpg",
    "gz_zone128_gray_q85.jpg", "xf_testsrc256_420_rst1.jpg", "xf_grad333_422_rst7_sof1_nonint.jpg",
    "xf_textg1021_gray_seq.jpg", "xf_mandel256_gray_seq.jpg", "xf_zone128_gray_rst3.jpg",
    "xf_blobs96_adobe_rgb.jpg", "xf_blobs96_adobe_cmyk.jpg", "xf_blobs96_jfif_thumb.jpg",
    "prog_testsrc256_420_simple.jpg", "prog_grad333_422_spectral.jpg", "prog_edges17_420_deepsa.jpg",
    "prog_text320_420_dcsplit_rst2.jpg", "prog_zone128_gray_simple.jpg", "prog_px1_420_simple.jpg",
    "prog_smpte160_gz_deepsa_rst5.jpg"};

// Every good file: the same coefficients whatever the source and the kernels.
class GoodFile : public ::testing::TestWithParam<const char*> {};

// The decode from memory sets the expected coefficients. The other feeds interrupt the entropy
// decoder in the middle of codes and markers, where any state not saved before a suspension would
// change a plane or raise a warning.
TEST_P(GoodFile, SuspendingSourcesAgreeWithMemory) {
  const char* file = GetParam();
  std::vector<uint8_t> bytes = ReadFile(CorpusPath(file));
  Coefficients memory = ReadCoefficients(bytes);
  ASSERT_EQ(memory.fatal, 0);
  EXPECT_EQ(memory.warnings, 0);
  // Without BMI2 the refinement scans take their other fast form.
  SetCpuFlagsMask(0);
  Coefficients plain = ReadCoefficients(bytes);
  // The mask is shared by the whole process, so it goes back to full before the remaining feeds
  // and later tests run.
  SetCpuFlagsMask(~0u);
  EXPECT_EQ(plain.planes, memory.planes);
  if (bytes.size() > 60000) return;  // byte-by-byte suspension of the largest file adds nothing
  Coefficients suspended = ReadCoefficients(bytes, Feed::kSuspendEveryByte);
  ASSERT_EQ(suspended.fatal, 0);
  EXPECT_EQ(suspended.warnings, 0);
  EXPECT_EQ(suspended.planes, memory.planes);
  Coefficients one_byte = ReadCoefficients(bytes, Feed::kOneByte);
  EXPECT_EQ(one_byte.planes, memory.planes);
  Coefficients pieces = ReadCoefficients(bytes, Feed::kPieces);
  EXPECT_EQ(pieces.planes, memory.planes);
  EXPECT_EQ(pieces.warnings, 0);
}

INSTANTIATE_TEST_SUITE_P(Coefficients, GoodFile, ::testing::ValuesIn(kGoodFiles));

// Each refinement kernel decodes the same coefficients as the plain one.
class RefinementKernels : public ::testing::TestWithParam<const char*> {};

// The run with all flags masked off is the reference. Warnings are compared along with the planes,
// so a faster kernel may not report trouble the plain one does not see.
TEST_P(RefinementKernels, AgreeWithTheReference) {
  std::vector<uint8_t> bytes = ReadFile(CorpusPath(GetParam()));
  SetCpuFlagsMask(0);
  Coefficients plain = ReadCoefficients(bytes);
  ASSERT_EQ(plain.fatal, 0);
  for (unsigned flags : {unsigned{kCpuSse2}, unsigned{kCpuSse2 | kCpuBmi2}}) {
    SCOPED_TRACE(flags);
    SetCpuFlagsMask(flags);
    Coefficients fast = ReadCoefficients(bytes);
    EXPECT_EQ(fast.planes, plain.planes);
    EXPECT_EQ(fast.warnings, plain.warnings);
  }
  SetCpuFlagsMask(~0u);
}

INSTANTIATE_TEST_SUITE_P(Progressive, RefinementKernels,
                         ::testing::Values("prog_testsrc256_420_simple.jpg", "prog_grad333_422_spectral.jpg",
                                           "prog_edges17_420_deepsa.jpg", "prog_text320_420_dcsplit_rst2.jpg",
                                           "prog_smpte160_gz_deepsa_rst5.jpg"));

// Rewrites of the same coefficients: progressive scripts, restart
// intervals, non-interleaved scans, extended sequential frames.
struct Rewrite {
  const char* a;
  const char* b;
  // Components from this index on are not compared, and greyscale pairs use 1.
  int components;  // compared components
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct, which are only pointers.
void PrintTo(const Rewrite& r, std::ostream* os) { *os << r.a << " vs " << r.b; }

class Rewrites : public ::testing::TestWithParam<Rewrite> {};

TEST_P(Rewrites, EqualTheirOriginals) {
  const Rewrite& p = GetParam();
  SCOPED_TRACE(std::string(p.a) + " vs " + p.b);
  Coefficients a = ReadCoefficients(ReadFile(CorpusPath(p.a)));
  Coefficients b = ReadCoefficients(ReadFile(CorpusPath(p.b)));
  ASSERT_EQ(a.fatal, 0);
  ASSERT_EQ(b.fatal, 0);
  // Whole vectors are compared, so a difference in plane size fails as well as a difference in
  // value. Equal quantization tables are needed too, since equal coefficients alone would not give
  // the same image.
  for (int ci = 0; ci < p.components; ++ci) {
    EXPECT_EQ(a.planes[ci], b.planes[ci]) << "component " << ci;
    EXPECT_EQ(a.quant[ci], b.quant[ci]);
  }
}

INSTANTIATE_TEST_SUITE_P(Coefficients, Rewrites,
                         ::testing::Values(Rewrite{"prog_testsrc256_420_simple.jpg", "xf_testsrc256_420_rst1.jpg", 3},
                                           Rewrite{"prog_grad333_422_spectral.jpg", "xf_grad333_422_rst7_sof1_nonint.jpg", 3},
                                           Rewrite{"prog_zone128_gray_simple.jpg", "xf_zone128_gray_rst3.jpg", 1},
                                           Rewrite{"prog_edges17_420_deepsa.jpg", "ff_edges17_420_q3_opt.jpg", 3},
                                           Rewrite{"prog_px1_420_simple.jpg", "ff_px1_420_q2_opt.jpg", 3},
                                           Rewrite{"prog_smpte160_gz_deepsa_rst5.jpg", "gz_smpte160_q90.jpg", 3},
                                           Rewrite{"xf_blobs96_adobe_rgb.jpg", "xf_blobs96_jfif_thumb.jpg", 3},
                                           Rewrite{"xf_blobs96_adobe_cmyk.jpg", "xf_blobs96_jfif_thumb.jpg", 3}));

// Compares block by block with the undamaged original; returns the number
// of MCUs (16x16 luma areas of a 4:2:0 image) that differ.
int DifferingMcus(const Coefficients& damaged, const Coefficients& good) {
  // Works only for 4:2:0 with three components, where each MCU has one block per chroma plane, so
  // the chroma block grid is also the MCU grid. The damaged planes must be as large as the good
  // ones, because std::equal does not check the length of its second range.
  int differing = 0;
  uint32_t mcus_wide = good.blocks_wide[1], mcus_high = good.blocks_high[1];
  for (uint32_t my = 0; my < mcus_high; ++my) {
    for (uint32_t mx = 0; mx < mcus_wide; ++mx) {
      bool same = true;
      for (uint32_t by = 0; by < 2; ++by)
        for (uint32_t bx = 0; bx < 2; ++bx) {
          // Blocks are stored row by row with 64 coefficients each. With 32 luma blocks across,
          // MCU row 1, column 2, upper right block is (2 * 32 + 5) * 64 = 4416.
          size_t block = ((my * 2 + by) * good.blocks_wide[0] + mx * 2 + bx) * 64;
          same &= std::equal(good.planes[0].begin() + block, good.planes[0].begin() + block + 64,
                             damaged.planes[0].begin() + block);
        }
      for (int ci = 1; ci < 3; ++ci) {
        size_t block = (my * good.blocks_wide[ci] + mx) * 64;
        same &= std::equal(good.planes[ci].begin() + block, good.planes[ci].begin() + block + 64,
                           damaged.planes[ci].begin() + block);
      }
      // An MCU counts once however many of its six blocks differ.
      differing += !same;
    }
  }
  return differing;
}

// Counts repeats, so a test can require that a warning is raised exactly once and not once per
// damaged MCU.
int CountCode(const Coefficients& c, int code) {
  int n = 0;
  for (int w : c.warning_codes) n += w == code;
  return n;
}

TEST(DamagedData, WarnsResynchronisesAndKeepsFullSize) {
  Coefficients good = ReadCoefficients(ReadFile(CorpusPath("xf_testsrc256_420_rst1.jpg")));
  ASSERT_EQ(good.fatal, 0);

  Coefficients corrupt = ReadCoefficients(ReadFile(CorpusPath("bad_corrupt_in_rst_interval.jpg")));
  ASSERT_EQ(corrupt.fatal, 0);
  // The flipped bits still form valid codes: one MCU (one interval) changes.
  EXPECT_EQ(DifferingMcus(corrupt, good), 1);

  // An interval cut short: its data ends at the next restart marker.
  std::vector<uint8_t> bytes = ReadFile(CorpusPath("xf_testsrc256_420_rst1.jpg"));
  // Returns the offset of the 0xFF byte, or the size of the data when the marker is absent.
  auto find = [&](int marker) {
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
      if (bytes[i] == 0xFF && bytes[i + 1] == marker) return i;
    return bytes.size();
  };
  // The range is the entropy data between RST1 and RST2: it starts after the first marker's two
  // bytes and ends at the second marker's 0xFF.
  size_t from = find(0xD1) + 2, to = find(0xD2);
  ASSERT_LT(from + 4, to);
  // Drops the second half of the interval and keeps RST2 in place. From ten bytes the first five
  // stay, so the decoder runs into the marker in the middle of the MCU.
  bytes.erase(bytes.begin() + static_cast<long>(from + (to - from) / 2), bytes.begin() + static_cast<long>(to));
  Coefficients short_interval = ReadCoefficients(bytes);
  ASSERT_EQ(short_interval.fatal, 0);
  // The decoder warns once, fills in the rest of the MCU, and picks up again at RST2, so the
  // damage stays within one interval.
  EXPECT_EQ(CountCode(short_interval, kMsgPrematureEndOfSegment), 1);
  EXPECT_EQ(DifferingMcus(short_interval, good), 1);

  Coefficients missing = ReadCoefficients(ReadFile(CorpusPath("bad_missing_rst_marker.jpg")));
  ASSERT_EQ(missing.fatal, 0);
  EXPECT_EQ(CountCode(missing, kMsgWrongRestartMarker), 1);
  int bad = DifferingMcus(missing, good);
  // One or two MCUs may suffer from the lost marker. More would mean that the decoder stayed out
  // of step with the marker numbering after the gap.
  EXPECT_GE(bad, 1);
  EXPECT_LE(bad, 2);

  Coefficients cut = ReadCoefficients(ReadFile(CorpusPath("bad_trunc_mid_entropy.jpg")));
  ASSERT_EQ(cut.fatal, 0);
  // Both warnings come once, although many MCUs remain to be filled after the end of the data.
  EXPECT_EQ(CountCode(cut, kMsgPrematureEndOfFile), 1);
  EXPECT_EQ(CountCode(cut, kMsgPrematureEndOfSegment), 1);
  ASSERT_EQ(cut.planes[0].size(), good.planes[0].size());
  // The MCUs after the cut are empty: the last block row is all zeros.
  const std::vector<int16_t>& luma = cut.planes[0];
  // The last block row starts blocks_wide * 64 coefficients before the end of the plane.
  size_t last_row = luma.size() - good.blocks_wide[0] * 64;
  EXPECT_TRUE(std::all_of(luma.begin() + static_cast<long>(last_row), luma.end(), [](int16_t v) { return v == 0; }));

  Coefficients prog_cut = ReadCoefficients(ReadFile(CorpusPath("bad_trunc_progressive.jpg")));
  ASSERT_EQ(prog_cut.fatal, 0);
  EXPECT_GT(prog_cut.warnings, 0);
  ASSERT_EQ(prog_cut.planes.size(), 3u);
  // The DC scan came whole: every DC equals the final one up to the bits
  // of the refinement scans not yet received.
  Coefficients prog = ReadCoefficients(ReadFile(CorpusPath("prog_testsrc256_420_simple.jpg")));
  // Every 64th coefficient is a DC term. A difference of 1 is one missing low bit: a final value
  // of 5 is held as 4 until its refinement scan arrives.
  for (size_t i = 0; i < prog.planes[0].size(); i += 64) EXPECT_LE(std::abs(prog.planes[0][i] - prog_cut.planes[0][i]), 1);
}

// Bytes held by the library's open temporary files.
long TemporaryFileBytes() {
  long total = 0;
  // Lists the process's own descriptors through /proc, so this works on Linux only. It sees open
  // files whose directory entry has already been removed.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error-code form keeps a descriptor that cannot be read from throwing; such an entry is
    // skipped.
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    // Matches only the start of the name, because the link text of a removed file ends in an added
    // " (deleted)".
    if (ec || target.filename().string().rfind("JPG", 0) != 0) continue;
    struct stat info;
    // stat on the /proc entry follows it to the open file itself, so the size is right even when
    // the name no longer exists.
    if (stat(entry.path().c_str(), &info) == 0) total += static_cast<long>(info.st_size);
  }
  return total;
}

// A tiny stream claiming a large progressive image ends at once: the rest
// of the scan is not written out to the spilled coefficient store.
TEST(DamagedData, TruncatedLargeProgressiveWritesNoStore) {
  StreamBuilder b;
  // 4000 by 4000 in one component is 500 * 500 blocks. The scan is a DC scan of a progressive
  // frame, so the decoder has to keep coefficients for the whole image.
  b.Soi().Dqt(0).StandardDht().Sof(0xC2, 4000, 4000, {{1, 1, 1, 0}}).Sos({{1, 0, 0}}, 0, 0, 0, 0);
  b.Bytes({0x12, 0x34}).Eoi();
  std::vector<uint8_t> bytes = b.data();
  TestDecoder t;
  // Starts at -1 so that the later lower bound fails if the measurement was never reached.
  long stored = -1;
  ASSERT_EQ(t.Run([&] {
    jpeg_mem_src(&t.d, bytes.data(), bytes.size());
    jpeg_read_header(&t.d, 1);
    ASSERT_NE(jpeg_read_coefficients(&t.d), nullptr);
    // Measured while the decoder is still active, before finishing lets it give up its storage.
    stored = TemporaryFileBytes();
    jpeg_finish_decompress(&t.d);
  }),
            0);
  EXPECT_GE(stored, 0);
  // The full store is 250000 blocks * 64 coefficients * 2 bytes = 32000000 bytes, so the limit
  // leaves room for a small part of it only.
  EXPECT_LT(stored, 1000000);  // the whole store would be 32 MB
  EXPECT_EQ(t.Count(kMsgPrematureEndOfSegment), 1);
}

// ---- Table and scan checks ----------------------------------------------------------

std::vector<uint8_t> SmallImage(const std::vector<uint8_t>& dht, std::vector<uint8_t> data, int sof = 0xC0,
                                int se = 63) {
  // One 8x8 grey block with the caller's Huffman tables. The data goes in as given, so callers
  // write the stuffed zero after each 0xFF themselves.
  StreamBuilder b;
  b.Soi().Dqt(0).Segment(0xC4, dht).Sof(sof, 8, 8, {{1, 1, 1, 0}}).Sos({{1, 0, 0}}, 0, se).Raw(data).Eoi();
  return b.data();
}

// DC table 0 and AC table 0 with the given counts (lengths 1..16) and symbols.
std::vector<uint8_t> Dht(std::vector<int> dc_counts, std::vector<int> dc_symbols, std::vector<int> ac_counts,
                         std::vector<int> ac_symbols) {
  std::vector<uint8_t> d;
  auto add = [&](int index, std::vector<int> counts, const std::vector<int>& symbols) {
    // Short lists are padded with zeros to the 16 counts the segment needs. {1, 1} therefore means
    // one code of length 1, one of length 2 and nothing longer.
    counts.resize(16);
    d.push_back(static_cast<uint8_t>(index));
    for (int c : counts) d.push_back(static_cast<uint8_t>(c));
    for (int s : symbols) d.push_back(static_cast<uint8_t>(s));
  };
  // The high four bits of the index byte give the class: 0x00 is DC table 0 and 0x10 is AC table
  // 0.
  add(0x00, dc_counts, dc_symbols);
  add(0x10, ac_counts, ac_symbols);
  return d;
}

// Counts of {1, 1} assign codes 0 and 10 and leave 11 free. The symbol limit differs by class: 16
// is too large for a DC difference size, but is an ordinary run and size byte for AC.
TEST(HuffmanTables, CodeSpaceAndSymbolChecks) {
  struct Case {
    const char* name;
    std::vector<uint8_t> dht;
    int fatal;
  } cases[] = {
      // One code of length 1 and one of length 2 leave room: accepted.
      {"one_and_two", Dht({1, 1}, {0, 1}, {1, 1}, {0, 1}), 0},
      // Two codes of length 1 fill the space, leaving no all-ones code.
      {"two_of_length_one", Dht({2}, {0, 1}, {1}, {0}), kMsgBadHuffmanTable},
      {"dc_symbol_16", Dht({1, 1}, {0, 16}, {1}, {0}), kMsgBadHuffmanTable},
      {"ac_symbol_16_is_fine", Dht({1}, {0}, {1, 1}, {0, 16}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All-zero data: DC code 0 (difference 0), AC code 0 (EOB).
    Coefficients r = ReadCoefficients(SmallImage(c.dht, {0x00, 0x00}));
    EXPECT_EQ(r.fatal, c.fatal);
  }
}

TEST(HuffmanTables, SeventeenOnesIsABadCode) {
  // DC: symbol 0 has code 0; AC: symbol 0 (EOB) has code 0. Data of ones.
  Coefficients r = ReadCoefficients(SmallImage(Dht({1}, {0}, {1}, {0}), {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}));
  ASSERT_EQ(r.fatal, 0);
  // The three 0xFF bytes give 24 one bits, while the only defined code is a single 0, so no code
  // length matches. The decoder must warn and go on with a zero instead of stopping.
  EXPECT_GE(CountCode(r, kMsgBadHuffmanCode), 1);
  EXPECT_EQ(r.planes[0][0], 0);
}

TEST(HuffmanTables, MissingTableAndBadSequentialScan) {
  StreamBuilder b;
  // The scan selects table slot 1, where no table has been defined, and that ends the decode
  // because no code could be read at all.
  b.Soi().Dqt(0).StandardDht().Sof(0xC0, 8, 8, {{1, 1, 1, 0}}).Sos({{1, 1, 0}}).Bytes({0, 0}).Eoi();
  EXPECT_EQ(ReadCoefficients(b.data()).fatal, kMsgHuffmanTableUndefined);
  // Baseline with Se 62: warned, decoded anyway.
  Coefficients r = ReadCoefficients(SmallImage(Dht({1}, {0}, {1}, {0}), {0x00, 0x00}, 0xC0, 62));
  EXPECT_EQ(r.fatal, 0);
  EXPECT_EQ(CountCode(r, kMsgBadSequentialScan), 1);
}

TEST(ProgressiveScans, ParameterChecks) {
  // Builds a two-component progressive file with a single scan from the given parameters. It
  // returns the full result, as some bad scripts are fatal and others only raise a warning.
  auto prog = [](std::vector<std::array<int, 3>> comps, int ss, int se, int ah, int al) {
    StreamBuilder b;
    b.Soi().Dqt(0).StandardDht().Sof(0xC2, 16, 16, {{1, 1, 1, 0}, {2, 1, 1, 0}});
    b.Sos(comps, ss, se, ah, al).Bytes({0, 0}).Eoi();
    return ReadCoefficients(b.data());
  };
  EXPECT_EQ(prog({{1, 0, 0}, {2, 0, 0}}, 1, 5, 0, 0).fatal, kMsgBadProgression);  // AC with two components
  EXPECT_EQ(prog({{1, 0, 0}}, 0, 5, 0, 0).fatal, kMsgBadProgression);             // DC scan with Se
  EXPECT_EQ(prog({{1, 0, 0}}, 1, 5, 2, 0).fatal, kMsgBadProgression);             // Al not Ah - 1
  Coefficients no_dc = prog({{1, 0, 0}}, 1, 5, 0, 0);                              // AC before any DC
  // Sending AC before DC breaks the expected order but can still be decoded, so it is reported as
  // a warning.
  EXPECT_EQ(no_dc.fatal, 0);
  EXPECT_GE(CountCode(no_dc, kMsgInconsistentProgression), 1);
}

// ---- Output dimensions ----------------------------------------------------------------

TEST(OutputDimensions, EveryScale) {
  // The stream stops after the SOS header. That is enough, since reading the header ends there and
  // output sizes need no image data.
  StreamBuilder b;
  b.Soi().Dqt(0).StandardDht().Sof(0xC0, 640, 480, {{1, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}});
  b.Sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  std::vector<uint8_t> bytes = b.data();
  // k is the output size of an 8x8 block, 8 * num / den rounded up and held within 1..16. 1/3
  // gives 2.67, so 3, and a width of 640 * 3 / 8 = 240; 5/1 would give 40 and stops at 16.
  struct Case {
    uint32_t num, den;
    int k;
    uint32_t w, h;
  } cases[] = {{1, 2, 4, 320, 240},  {1, 3, 3, 240, 180},  {3, 2, 12, 960, 720},
               {5, 1, 16, 1280, 960}, {1, 16, 1, 80, 60}, {1, 1, 8, 640, 480}};
  for (const Case& c : cases) {
    TestDecoder t;
    ASSERT_EQ(t.ReadHeader(bytes), 0);
    t.d.scale_numerator = c.num;
    t.d.scale_denominator = c.den;
    ASSERT_EQ(t.Run([&] { jpeg_calc_output_dimensions(&t.d); }), 0);
    EXPECT_EQ(t.d.min_h_block_size, c.k);
    EXPECT_EQ(t.d.out_width, c.w);
    EXPECT_EQ(t.d.out_height, c.h);
  }
  // 4:2:0: the inverse DCT doubles the chroma when smoothing is asked for.
  TestDecoder t;
  ASSERT_EQ(t.ReadHeader(bytes), 0);
  jpeg_calc_output_dimensions(&t.d);
  EXPECT_EQ(t.d.components[0].h_block_size, 8);
  // The chroma blocks come out of the transform at 16x16 and already cover the full 640 columns,
  // so no separate upsampling step is left for them.
  EXPECT_EQ(t.d.components[1].h_block_size, 16);
  EXPECT_EQ(t.d.components[1].v_block_size, 16);
  EXPECT_EQ(t.d.components[1].sampled_width, 640u);
  // Turning smoothing off brings the chroma back to 8x8 blocks; calculating again must replace the
  // earlier sizes.
  t.d.smooth_upsampling = 0;
  jpeg_calc_output_dimensions(&t.d);
  EXPECT_EQ(t.d.components[1].h_block_size, 8);
  EXPECT_EQ(t.d.recommended_rows, 2);  // merged upsampling
  EXPECT_EQ(t.Run([&] {
    // Sets the state by hand to show that the calculation is refused once scanlines are being
    // produced.
    t.d.state = DECODER_SCANLINES;
    jpeg_calc_output_dimensions(&t.d);
  }),
            kMsgBadState);

  // Chroma 1x2 under 2x2 luma at 1/8: 2 wide, 1 high.
  StreamBuilder c;
  c.Soi().Dqt(0).StandardDht().Sof(0xC0, 64, 64, {{1, 2, 2, 0}, {2, 1, 2, 0}, {3, 1, 2, 0}});
  c.Sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  TestDecoder u;
  ASSERT_EQ(u.ReadHeader(c.data()), 0);
  // The luma block shrinks to 1x1. Chroma has half the luma's horizontal factor and the same
  // vertical one, so it doubles in width only.
  u.d.scale_denominator = 64;
  jpeg_calc_output_dimensions(&u.d);
  EXPECT_EQ(u.d.components[1].h_block_size, 2);
  EXPECT_EQ(u.d.components[1].v_block_size, 1);
}

// ---- Full decodes ----------------------------------------------------------------------

struct Image {
  // Holds the fatal message code, or 0. The sizes stay zero when the decode fails before output
  // starts.
  int fatal = 0;
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
  long warnings = 0;
};

// Decodes to the default output space, whole or (buffered) scan by scan.
Image Decode(const std::vector<uint8_t>& bytes, bool buffered = false, int* passes = nullptr) {
  Image img;
  TestDecoder t;
  img.fatal = t.Run([&] {
    jpeg_mem_src(&t.d, bytes.data(), bytes.size());
    jpeg_read_header(&t.d, 1);
    // Has to be set after the header and before the start call, which chooses between the one-pass
    // and the buffered path.
    t.d.buffered_mode = buffered;
    jpeg_start_decompress(&t.d);
    img.width = t.d.out_width;
    img.height = t.d.out_height;
    img.channels = t.d.out_color_count;
    size_t stride = static_cast<size_t>(img.width) * static_cast<size_t>(img.channels);
    img.pixels.assign(stride * img.height, 0);
    auto read_all = [&] {
      while (t.d.rows_read < t.d.out_height) {
        uint8_t* rows[4];
        for (int i = 0; i < 4; ++i)
          rows[i] = img.pixels.data() + std::min<size_t>(t.d.rows_read + i, img.height - 1) * stride;
        jpeg_read_scanlines(&t.d, rows, 4);
      }
    };
    if (!buffered) {
      read_all();
    } else {
      int n = 0;
      // Each pass shows the scan that input has reached, and producing its rows can pull in more
      // of the file. The loop ends once input has reached the end of the image.
      while (!jpeg_input_complete(&t.d)) {
        jpeg_start_output(&t.d, t.d.input_scan);
        read_all();
        jpeg_finish_output(&t.d);
        ++n;
      }
      jpeg_start_output(&t.d, t.d.input_scan);  // the final pass shows the last scan
      read_all();
      jpeg_finish_output(&t.d);
      // Adds the final pass after the loop to those counted inside it.
      if (passes) *passes = n + 1;
    }
    jpeg_finish_decompress(&t.d);
  });
  // Copied outside the trapped call, so the count is also filled in when the decode ended in a
  // fatal error.
  img.warnings = t.errors.warnings_seen;
  return img;
}

TEST(FullDecode, EveryGoodFileGivesAllRows) {
  for (const char* file : kGoodFiles) {
    SCOPED_TRACE(file);
    Image img = Decode(ReadFile(CorpusPath(file)));
    ASSERT_EQ(img.fatal, 0);
    EXPECT_EQ(img.warnings, 0);
    EXPECT_GT(img.width, 0u);
  }
}

// Grey files against the reference decode: the output side's rounding only.
TEST(FullDecode, GreyFilesMatchTheReference) {
  for (const char* base : {"xf_zone128_gray_rst3", "prog_zone128_gray_simple", "gz_zone128_gray_q85"}) {
    SCOPED_TRACE(base);
    Image img = Decode(ReadFile(CorpusPath(std::string(base) + ".jpg")));
    ASSERT_EQ(img.fatal, 0);
    std::vector<uint8_t> pgm = ReadFile(CorpusPath(std::string(base) + ".pgm"));
    // Guards the subtraction below, which would wrap around if the reference were shorter than the
    // decoded image.
    ASSERT_GT(pgm.size(), img.pixels.size());
    // The samples are the last bytes of a PGM file, so counting back from its end avoids parsing
    // the text header.
    const uint8_t* ref = pgm.data() + (pgm.size() - img.pixels.size());
    int max_diff = 0;
    for (size_t i = 0; i < img.pixels.size(); ++i) max_diff = std::max(max_diff, std::abs(img.pixels[i] - ref[i]));
    EXPECT_LE(max_diff, 3);
  }
}

TEST(FullDecode, BufferedImageEndsWithTheSameImage) {
  std::vector<uint8_t> bytes = ReadFile(CorpusPath("prog_testsrc256_420_simple.jpg"));
  Image whole = Decode(bytes);
  int passes = 0;
  Image buffered = Decode(bytes, true, &passes);
  ASSERT_EQ(whole.fatal, 0);
  ASSERT_EQ(buffered.fatal, 0);
  // With a single pass the comparison would show nothing about buffered output, so at least one
  // earlier pass is required.
  EXPECT_GE(passes, 2);
  EXPECT_EQ(whole.pixels, buffered.pixels);
}

TEST(FullDecode, ReadingPastTheEndWarns) {
  std::vector<uint8_t> bytes = ReadFile(CorpusPath("ff_px1_444_q2_def.jpg"));
  TestDecoder t;
  // Starts at a value the call cannot return here, so the 0 checked below must come from the
  // second read.
  uint32_t extra = 99;
  ASSERT_EQ(t.Run([&] {
    jpeg_mem_src(&t.d, bytes.data(), bytes.size());
    jpeg_read_header(&t.d, 1);
    jpeg_start_decompress(&t.d);
    uint8_t pixel[3];
    uint8_t* row = pixel;
    jpeg_read_scanlines(&t.d, &row, 1);
    // The image has one row, already delivered. The extra call returns 0 rows with a warning and
    // leaves rows_read at 1.
    extra = jpeg_read_scanlines(&t.d, &row, 1);
  }),
            0);
  EXPECT_EQ(extra, 0u);
  EXPECT_EQ(t.Count(kMsgTooManyScanlines), 1);
  EXPECT_EQ(t.d.rows_read, 1u);
  // Output passes can only be started in buffered mode, which this decode did not ask for.
  EXPECT_EQ(t.Run([&] { jpeg_start_output(&t.d, 1); }), kMsgBadState);
}

// Raw component planes against the reference decoder's planes: the same
// coefficients through an accurate inverse DCT differ by at most 1.
TEST(RawOutput, PlanesMatchTheReference) {
  int checked = 0;
  for (const char* file : kGoodFiles) {
    std::string base(file);
    // Drops the four characters of ".jpg" to get the stem the reference names are built on.
    base.resize(base.size() - 4);
    std::string ref_name;
    for (const char* fmt : {"yuvj420p", "yuvj422p", "yuvj444p"}) {
      std::string candidate = base + ".planes." + fmt;
      if (!ReadFile(CorpusPath(candidate)).empty()) ref_name = candidate;
    }
    // Files without a reference are passed over. The count checked at the end keeps the test from
    // passing when references go missing.
    if (ref_name.empty()) continue;
    SCOPED_TRACE(file);
    std::vector<uint8_t> bytes = ReadFile(CorpusPath(file));
    std::vector<uint8_t> ref = ReadFile(CorpusPath(ref_name));
    TestDecoder t;
    std::vector<std::vector<uint8_t>> planes;
    std::vector<uint32_t> strides;
    ASSERT_EQ(t.Run([&] {
      jpeg_mem_src(&t.d, bytes.data(), bytes.size());
      jpeg_read_header(&t.d, 1);
      t.d.raw_output = 1;
      t.d.smooth_upsampling = 0;  // planes at their stored size
      jpeg_start_decompress(&t.d);
      int n = t.d.component_count;
      // Number of rows a raw read must deliver at once, one iMCU row: 2 * 8 = 16 for 4:2:0.
      uint32_t group = static_cast<uint32_t>(t.d.max_v_factor * t.d.min_v_block_size);
      std::vector<std::vector<uint8_t*>> rows(static_cast<size_t>(n));
      for (int ci = 0; ci < n; ++ci) {
        const component_record& c = t.d.components[ci];
        // Raw output writes whole blocks, so rows are as wide as the block grid and not the
        // visible width. The plane height is likewise rounded up to whole iMCU rows.
        strides.push_back(c.blocks_wide * static_cast<uint32_t>(c.h_block_size));
        planes.emplace_back(static_cast<size_t>(strides[ci]) * c.v_factor * c.v_block_size * t.d.imcu_rows);
      }
      for (uint32_t row = 0; t.d.rows_read < t.d.out_height; ++row) {
        uint8_t** per_component[10];
        for (int ci = 0; ci < n; ++ci) {
          const component_record& c = t.d.components[ci];
          // A component's share of the group: for 4:2:0 luma has 2 * 8 = 16 rows and chroma 1 * 8
          // = 8, so row * rows_per is its first row in the plane.
          uint32_t rows_per = static_cast<uint32_t>(c.v_factor * c.v_block_size);
          rows[ci].resize(rows_per);
          for (uint32_t r = 0; r < rows_per; ++r)
            rows[ci][r] = planes[ci].data() + static_cast<size_t>(row * rows_per + r) * strides[ci];
          per_component[ci] = rows[ci].data();
        }
        // A short count would put every later group at the wrong place, since row advances by one
        // on each call.
        ASSERT_EQ(jpeg_read_raw_data(&t.d, per_component, group), group);
      }
      jpeg_finish_decompress(&t.d);
    }),
              0);
    size_t offset = 0;
    // Component sizes from the header of a fresh read.
    TestDecoder h;
    ASSERT_EQ(h.ReadHeader(bytes), 0);
    h.d.smooth_upsampling = 0;
    jpeg_calc_output_dimensions(&h.d);
    int max_diff = 0;
    for (size_t ci = 0; ci < planes.size(); ++ci) {
      const component_record& c = h.d.components[ci];
      // Only the visible part of each padded plane is compared. The reference holds the planes one
      // after another without padding, which is why offset simply runs on.
      for (uint32_t y = 0; y < c.sampled_height; ++y) {
        for (uint32_t x = 0; x < c.sampled_width; ++x) {
          ASSERT_LT(offset, ref.size());
          int diff = std::abs(planes[ci][static_cast<size_t>(y) * strides[ci] + x] - ref[offset++]);
          max_diff = std::max(max_diff, diff);
        }
      }
    }
    // The reference must be used up exactly; otherwise the two decoders disagree about a
    // component's size even if the samples read so far matched.
    EXPECT_EQ(offset, ref.size());
    EXPECT_LE(max_diff, 1);
    ++checked;
  }
  EXPECT_GE(checked, 25);
}

// Grey output of a colour file: the chroma is decoded but never transformed,
// and the luma equals the reference's Y plane.
TEST(FullDecode, GreyOutputOfAColourFileIsItsLuma) {
  std::vector<uint8_t> bytes = ReadFile(CorpusPath("ff_testsrc256_420_q2_opt.jpg"));
  std::vector<uint8_t> ref = ReadFile(CorpusPath("ff_testsrc256_420_q2_opt.planes.yuvj420p"));
  TestDecoder t;
  // Sized for this 256 by 192 image. The reference begins with its Y plane, so comparing its first
  // 49152 bytes covers the luma alone.
  std::vector<uint8_t> grey(256 * 192);
  ASSERT_EQ(t.Run([&] {
    jpeg_mem_src(&t.d, bytes.data(), bytes.size());
    jpeg_read_header(&t.d, 1);
    t.d.output_space = COLOR_GRAY;
    jpeg_start_decompress(&t.d);
    while (t.d.rows_read < t.d.out_height) {
      uint8_t* row = grey.data() + t.d.rows_read * 256;
      jpeg_read_scanlines(&t.d, &row, 1);
    }
    // Checked before finishing, while the component records still describe this decode.
    EXPECT_EQ(t.d.components[1].needed, 0);
    jpeg_finish_decompress(&t.d);
  }),
            0);
  int max_diff = 0;
  for (size_t i = 0; i < grey.size(); ++i) max_diff = std::max(max_diff, std::abs(grey[i] - ref[i]));
  EXPECT_LE(max_diff, 1);
}

// Block smoothing makes an image shown after its first scans closer to the
// finished one; buffered output asks for scans beyond the end get the last.
TEST(BufferedImage, SmoothingAndScanNumbers) {
  std::vector<uint8_t> bytes = ReadFile(CorpusPath("prog_testsrc256_420_simple.jpg"));
  Image final_image = Decode(bytes);
  ASSERT_EQ(final_image.fatal, 0);
  // Sums the squared differences between the image shown after the first scan and the finished
  // one, with block smoothing on or off, and returns the sum for comparison.
  auto first_pass_error = [&](bool smoothing) {
    TestDecoder t;
    double error = 0;
    int shown = 0;
    EXPECT_EQ(t.Run([&] {
      jpeg_mem_src(&t.d, bytes.data(), bytes.size());
      jpeg_read_header(&t.d, 1);
      t.d.buffered_mode = 1;
      t.d.block_smoothing = smoothing;
      jpeg_start_decompress(&t.d);
      jpeg_start_output(&t.d, 1);  // the DC scan alone
      size_t stride = static_cast<size_t>(t.d.out_width) * 3;
      std::vector<uint8_t> row(stride);
      uint8_t* rows[1] = {row.data()};
      while (t.d.rows_read < t.d.out_height) {
        // Taken before the read, because the call advances rows_read and the comparison needs the
        // row just delivered.
        size_t y = t.d.rows_read;
        jpeg_read_scanlines(&t.d, rows, 1);
        for (size_t i = 0; i < stride; ++i) {
          double d = row[i] - final_image.pixels[y * stride + i];
          error += d * d;
        }
      }
      jpeg_finish_output(&t.d);
      jpeg_start_output(&t.d, 99);
      shown = t.d.output_scan;
      while (t.d.rows_read < t.d.out_height) jpeg_read_scanlines(&t.d, rows, 1);
      jpeg_finish_output(&t.d);
      jpeg_finish_decompress(&t.d);
    }),
              0);
    EXPECT_EQ(shown, 99);  // before EOI the request stands; EOI lowers it
    return error;
  };
  double smooth = first_pass_error(true);
  double blocky = first_pass_error(false);
  // Asks for at least 10 percent less error with smoothing, so a setting that has no effect would
  // fail.
  EXPECT_LT(smooth, blocky * 0.9);
}

// pub must stay the first member. The library holds a pointer to it, and the callback casts that
// pointer back to the whole log.
struct ProgressLog {
  progress_record pub;
  int calls = 0;
  long last_done = 0, last_total = 0;
  int passes_total = 0;
};

void OnProgress(common_object* o) {
  auto* p = reinterpret_cast<ProgressLog*>(o->progress_monitor);
  p->calls++;
  // Overwritten on each call, so after the decode these fields hold what the last call reported.
  p->last_done = p->pub.units_done;
  p->last_total = p->pub.units_total;
  p->passes_total = p->pub.passes_total;
  EXPECT_LE(p->pub.units_done, p->pub.units_total);
}

TEST(Progress, CountsRowsAndPasses) {
  std::vector<uint8_t> bytes = ReadFile(CorpusPath("prog_testsrc256_420_simple.jpg"));
  {
    TestDecoder t;
    ProgressLog log;
    log.pub = {OnProgress, 0, 0, 0, 0};
    ASSERT_EQ(t.Run([&] {
      jpeg_mem_src(&t.d, bytes.data(), bytes.size());
      jpeg_read_header(&t.d, 1);
      t.d.progress_monitor = &log.pub;
      jpeg_read_coefficients(&t.d);
    }),
              0);
    EXPECT_EQ(log.passes_total, 1);
    // The number of scans is not known in advance, so the total is an estimate for three
    // components: 3 * 3 + 2 = 11 scans, with one unit per iMCU row in each.
    EXPECT_GE(log.last_total, static_cast<long>(t.d.imcu_rows) * (3 * 3 + 2));
    EXPECT_GT(log.calls, 100);
  }
  TestDecoder t;
  ProgressLog log;
  log.pub = {OnProgress, 0, 0, 0, 0};
  ASSERT_EQ(t.Run([&] {
    jpeg_mem_src(&t.d, bytes.data(), bytes.size());
    jpeg_read_header(&t.d, 1);
    t.d.progress_monitor = &log.pub;
    jpeg_start_decompress(&t.d);
    EXPECT_EQ(t.d.progress_monitor->passes_total, 2);  // input pass and output pass
    // Starting a progressive file reads all of its scans first, so the input pass is already done
    // and only the output pass remains.
    EXPECT_EQ(t.d.progress_monitor->passes_done, 1);
    uint8_t row[256 * 3];
    uint8_t* rows[1] = {row};
    while (t.d.rows_read < t.d.out_height) jpeg_read_scanlines(&t.d, rows, 1);
    jpeg_finish_decompress(&t.d);
  }),
            0);
  EXPECT_EQ(log.last_total, 192);
  // The monitor is called before a row is produced, so the last call reports 191 of 192.
  EXPECT_EQ(log.last_done, 191);
}

// A heap refusal at any point of a decode leaves the object destroyable
// with nothing leaked (the sanitizer build checks the leaks).
TEST(FullDecode, HeapRefusalAnywhereRecovers) {
  for (const char* file : {"prog_text320_420_dcsplit_rst2.jpg", "xf_grad333_422_rst7_sof1_nonint.jpg"}) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> bytes = ReadFile(CorpusPath(file));
    bool finished = false;
    // Each round lets one more allocation succeed than the round before, which moves the refusal
    // through the whole decode. The sweep ends with the first round that completes.
    for (long granted = 0; granted < 5000 && !finished; ++granted) {
      TestDecoder t;
      int fatal = t.Run([&] {
        // Set inside the trapped call, after the decoder object exists, so that the refusals hit
        // the decode itself.
        corvel::detail::SetAllocationFailureAfter(granted);
        jpeg_mem_src(&t.d, bytes.data(), bytes.size());
        jpeg_read_header(&t.d, 1);
        jpeg_start_decompress(&t.d);
        // Allocated by hand because a fatal error can leave this function without running
        // destructors. A local vector would then leak.
        std::vector<uint8_t>* row = new std::vector<uint8_t>(t.d.out_width * 3u);
        uint8_t* rows[1] = {row->data()};
        // Owned outside the library's pools: freed below on both paths.
        t.d.user_data = row;
        while (t.d.rows_read < t.d.out_height) jpeg_read_scanlines(&t.d, rows, 1);
        jpeg_finish_decompress(&t.d);
      });
      // Switches the refusals off before anything outside the decode allocates again.
      corvel::detail::SetAllocationFailureAfter(-1);
      // Still null when the decode failed before the row buffer was made, and deleting null does
      // nothing.
      delete static_cast<std::vector<uint8_t>*>(t.d.user_data);
      t.d.user_data = nullptr;
      // Only a complete decode or a clean out-of-memory report is accepted. Another code would
      // mean that the refusal was taken for a different error.
      ASSERT_TRUE(fatal == 0 || fatal == kMsgOutOfMemory) << fatal << " " << t.errors.fatal_text;
      finished = fatal == 0;
    }
    // Without this the test could reach the limit of 5000 rounds and pass without one complete
    // decode.
    EXPECT_TRUE(finished);
  }
}

}  // namespace

// Scans passed over at 1/8 size (restart markers and stuffed bytes inside
// them included) must come out the same whether the bytes arrive at once,
// one per fill, or with a suspension before every byte.
TEST(Coefficients, PassedOverScansAgreeAcrossSources) {
  for (const char* file : {"prog_smpte160_gz_deepsa_rst5.jpg", "prog_text320_420_dcsplit_rst2.jpg"}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = ReadFile(CorpusPath(file));
    std::vector<uint8_t> want;
    // Memory has to come first, because its pixels are what the two trickling sources are compared
    // with.
    for (Feed feed : {Feed::kMemory, Feed::kOneByte, Feed::kSuspendEveryByte}) {
      TestDecoder t;
      TrickleSource trickle;
      std::vector<uint8_t> pixels;
      // A reader that loses its place would wait for ever: give up instead.
      size_t exposed = 0;
      // Makes one more byte available and returns true, until the limit is reached. It then
      // returns false without exposing anything, and the waiting loop leaves the decode.
      auto more = [&] { return ++exposed < 4 * bytes.size() + 100 && (ExposeOneMore(&trickle), true); };
      ASSERT_EQ(t.Run([&] {
        if (feed == Feed::kMemory)
          jpeg_mem_src(&t.d, bytes.data(), bytes.size());
        else
          InstallTrickle(&trickle, &t.d, &bytes, feed == Feed::kSuspendEveryByte);
        while (jpeg_read_header(&t.d, 1) == SUSPENDED && more()) {
        }
        t.d.scale_numerator = 1;
        t.d.scale_denominator = 8;
        // A return of 0 means that the source ran dry. The same call is repeated after another
        // byte arrives and must continue where it stopped.
        while (!jpeg_start_decompress(&t.d))
          if (!more()) return;
        const size_t stride = static_cast<size_t>(t.d.out_width) * static_cast<size_t>(t.d.out_color_count);
        pixels.resize(stride * t.d.out_height);
        while (t.d.rows_read < t.d.out_height) {
          // Worked out again on each turn. A suspended read delivers no row and leaves rows_read
          // unchanged, so the retry writes to the same place.
          uint8_t* row = pixels.data() + stride * t.d.rows_read;
          if (!jpeg_read_scanlines(&t.d, &row, 1) && !more()) return;
        }
        while (!jpeg_finish_decompress(&t.d))
          if (!more()) return;
      }), 0);
      // Giving up returns normally and looks like success to Run, so the count is what tells a
      // stuck decoder from a finished one.
      ASSERT_LT(exposed, 4 * bytes.size() + 100) << "stuck";
      EXPECT_EQ(t.errors.warnings_seen, 0);
      if (feed == Feed::kMemory)
        want = pixels;
      else
        EXPECT_TRUE(pixels == want) << static_cast<int>(feed);
    }
  }
}
