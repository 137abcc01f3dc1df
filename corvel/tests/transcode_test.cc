// Transcoding: coefficients written again with other coding, scans,
// restarts, segments and orientations must come back exactly, and
// independent decoders must see the same pixels.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/memory_manager.h"
#include "encoder_test_util.h"
#include "fatal_trap.h"
#include "test_support.h"

namespace {

using corvel_test::CorpusPath;
using corvel_test::ReadFile;
using corvel_test::TempDir;

// What the library says of arithmetic coding until it has it: the decoder
// "Not implemented yet", the encoder "Requested feature was omitted".
bool NotSupported(int code) { return code == 48 || code == 49; }

// Everything a lossless transcoding must keep: the critical parameters and
// every coefficient of the image area (blocks past the edge are padding).
struct Component {
  int id, h, v, quant_index;
  uint16_t steps[64];
  uint32_t wide, high;
  std::vector<int16_t> coefs;  // wide * high blocks, row by row
  int16_t At(uint32_t bx, uint32_t by, int k) const { return coefs[(static_cast<size_t>(by) * wide + bx) * 64 + k]; }
};
struct Coefs {
  uint32_t width = 0, height = 0;
  int coded_space = 0, precision = 0;
  bool progressive = false, arithmetic = false;
  std::vector<Component> comps;
  std::vector<int16_t> padding;  // whole-MCU arrays of component 0, for the edge checks
  uint32_t padded_wide = 0, padded_high = 0;
};

bool operator==(const Component& a, const Component& b) {
  return a.id == b.id && a.h == b.h && a.v == b.v && a.quant_index == b.quant_index &&
         std::memcmp(a.steps, b.steps, sizeof a.steps) == 0 && a.wide == b.wide && a.high == b.high &&
         a.coefs == b.coefs;
}

// Reads the coefficients of a stream; returns the fatal code, 0 on success.
int ReadCoefs(const std::vector<uint8_t>& jpeg, Coefs* out) {
  static corvel_support::FatalTrap trap;
  static decompress_object d;
  d.error_handler = corvel_support::InstallFatalTrap(&trap, corvel_support::TrapEmit::kDrop);
  const bool ok = corvel_support::RunTrapped(&trap, [&] {
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, 1);
    virtual_array** arrays = jpeg_read_coefficients(&d);
    out->width = d.width;
    out->height = d.height;
    out->coded_space = d.coded_space;
    out->precision = d.precision;
    out->progressive = d.is_progressive;
    out->arithmetic = d.is_arithmetic;
    out->comps.resize(static_cast<size_t>(d.component_count));
    for (int ci = 0; ci < d.component_count; ++ci) {
      const component_record& s = d.components[ci];
      Component& c = out->comps[static_cast<size_t>(ci)];
      c.id = s.id;
      c.h = s.h_factor;
      c.v = s.v_factor;
      c.quant_index = s.quant_selector;
      std::memcpy(c.steps, d.quant_tables[s.quant_selector]->steps, sizeof c.steps);
      c.wide = s.blocks_wide;
      c.high = s.blocks_high;
      c.coefs.resize(static_cast<size_t>(c.wide) * c.high * 64);
      const uint32_t padded_wide = static_cast<uint32_t>(jround_up(s.blocks_wide, s.h_factor));
      const uint32_t padded_high = static_cast<uint32_t>(jround_up(s.blocks_high, s.v_factor));
      if (ci == 0) {
        out->padded_wide = padded_wide;
        out->padded_high = padded_high;
        out->padding.resize(static_cast<size_t>(padded_wide) * padded_high * 64);
      }
      for (uint32_t y = 0; y < (ci == 0 ? padded_high : c.high); ++y) {
        coef_block* row = d.memory->access_virtual_blocks(reinterpret_cast<common_object*>(&d), arrays[ci], y, 1, 0)[0];
        if (y < c.high) std::memcpy(&c.coefs[static_cast<size_t>(y) * c.wide * 64], row, c.wide * sizeof(coef_block));
        if (ci == 0) std::memcpy(&out->padding[static_cast<size_t>(y) * padded_wide * 64], row, padded_wide * sizeof(coef_block));
      }
    }
    jpeg_finish_decompress(&d);
  });
  jpeg_destroy_decompress(&d);
  return ok ? 0 : trap.code;
}

struct TranscodeJob {
  std::function<void(compress_object*)> configure;            // after jpeg_copy_critical_parameters
  std::function<void(compress_object*, decompress_object*)> after_write;  // markers
  std::function<void(decompress_object*, virtual_array**)> touch_source;  // before writing
  bool save_markers = false;
};

// Transcodes through the library; returns the fatal code (0 on success).
int Transcode(const std::vector<uint8_t>& jpeg, const TranscodeJob& job, std::vector<uint8_t>* out) {
  static corvel_support::FatalTrap trap;
  static decompress_object d;
  static compress_object c;
  static uint8_t* buffer;
  static unsigned long size;
  buffer = nullptr;
  size = 0;
  d.error_handler = corvel_support::InstallFatalTrap(&trap, corvel_support::TrapEmit::kDrop);
  c.error_handler = &trap.err;
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  const bool ok = corvel_support::RunTrapped(&trap, [&] {
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    if (job.save_markers) {
      jpeg_save_markers(&d, 0xFE, 0xFFFF);
      for (int m = 0xE0; m <= 0xEF; ++m) jpeg_save_markers(&d, m, 0xFFFF);
    }
    jpeg_read_header(&d, 1);
    virtual_array** arrays = jpeg_read_coefficients(&d);
    if (job.touch_source) job.touch_source(&d, arrays);
    jpeg_copy_critical_parameters(&d, &c);
    if (job.configure) job.configure(&c);
    jpeg_mem_dest(&c, &buffer, &size);
    jpeg_write_coefficients(&c, arrays);
    if (job.after_write) job.after_write(&c, &d);
    jpeg_finish_compress(&c);
    jpeg_finish_decompress(&d);
  });
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  if (ok) out->assign(buffer, buffer + size);
  std::free(buffer);
  return ok ? 0 : trap.code;
}

std::vector<std::string> GoodCorpusFiles() {
  std::vector<std::string> files;
  for (const char* manifest : {"MANIFEST.tsv", "MANIFEST_arith.tsv"}) {
    std::ifstream in(CorpusPath(manifest));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      const std::string name = line.substr(0, line.find('\t'));
      if (!name.empty() && name.rfind("bad_", 0) != 0) files.push_back(name);
    }
  }
  return files;
}

std::string PixFormat(const Coefs& c) { return c.comps.size() == 1 ? "gray" : c.comps.size() == 4 ? "rgba" : "rgb24"; }

struct Mode {
  const char* name;
  std::function<void(compress_object*)> configure;
  bool arithmetic;
  bool ffmpeg_every_file;  // else every fourth file: the pixel checks are slow
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class LosslessTranscode : public testing::TestWithParam<Mode> {};

TEST_P(LosslessTranscode, EveryCorpusFileKeepsItsCoefficients) {
  const Mode& mode = GetParam();
  int checked = 0, unreadable = 0, index = 0;
  for (const std::string& name : GoodCorpusFiles()) {
    SCOPED_TRACE(name);
    const auto source = ReadFile(CorpusPath(name));
    Coefs want;
    if (NotSupported(ReadCoefs(source, &want))) {
      ++unreadable;  // an arithmetic-coded source the decoder cannot read yet
      continue;
    }
    TranscodeJob job;
    job.configure = mode.configure;
    std::vector<uint8_t> out;
    int code = Transcode(source, job, &out);
    if (mode.arithmetic && NotSupported(code)) GTEST_SKIP() << "arithmetic coding not supported yet";
    ASSERT_EQ(code, 0);
    if (mode.arithmetic) {  // and back to Huffman
      std::vector<uint8_t> back;
      TranscodeJob huffman;
      huffman.configure = [](compress_object* c) { c->arithmetic = 0; };
      ASSERT_EQ(Transcode(out, huffman, &back), 0);
      out = back;
    }
    Coefs got;
    ASSERT_EQ(ReadCoefs(out, &got), 0);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.coded_space, want.coded_space);
    EXPECT_EQ(got.precision, want.precision);
    ASSERT_EQ(got.comps.size(), want.comps.size());
    for (size_t i = 0; i < want.comps.size(); ++i) EXPECT_TRUE(got.comps[i] == want.comps[i]) << "component " << i;
    ++checked;
    if (!corvel_test::HaveFfmpeg() || want.arithmetic || (!mode.ffmpeg_every_file && index++ % 4 != 0)) continue;
    const std::string fmt = PixFormat(want);
    const auto a = corvel_test::FfmpegDecode(source, fmt.c_str(), "src");
    const auto b = corvel_test::FfmpegDecode(out, fmt.c_str(), "out");
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "ffmpeg decodes the transcoded file to other pixels";
  }
  EXPECT_GE(checked, 30);
  EXPECT_LE(unreadable, 20);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LosslessTranscode,
    testing::Values(Mode{"progressive", [](compress_object* c) { jpeg_simple_progression(c); }, false, true},
                    Mode{"optimised_baseline", [](compress_object* c) { c->optimize_tables = 1; }, false, false},
                    Mode{"restart_rows", [](compress_object* c) { c->restart_rows = 1; }, false, false},
                    Mode{"restart_mcus_progressive",
                         [](compress_object* c) {
                           c->restart_mcus = 3;
                           jpeg_simple_progression(c);
                         },
                         false, false},
                    Mode{"arithmetic_and_back", [](compress_object* c) { c->arithmetic = 1; }, true, false},
                    Mode{"arithmetic_progressive_and_back",
                         [](compress_object* c) {
                           c->arithmetic = 1;
                           jpeg_simple_progression(c);
                         },
                         true, false}),
    [](const testing::TestParamInfo<Mode>& param) { return std::string(param.param.name); });

// The entropy coder's kernels (vector masks, bit gathers) against its plain
// walks: each scan script, on sources from sparse to dense, gives the same
// bytes under every subset of the processor's features.
struct ScriptCase {
  const char* name;
  bool optimise;
  uint32_t restart_mcus;
  bool deep;  // successive approximation down from Al 3, split bands; else the simple progression
};

// DC at Al 2 then refined twice; per component the AC bands 1-5 and 6-63 at
// Al 3, refined band by band to Al 2, then whole to Al 1 and 0.
std::vector<scan_entry> DeepScript(int components) {
  std::vector<scan_entry> script;
  auto add = [&](std::vector<int> comps, int ss, int se, int ah, int al) {
    scan_entry e{};
    e.comps = static_cast<int>(comps.size());
    for (size_t i = 0; i < comps.size(); ++i) e.comp_index[i] = comps[i];
    e.Ss = ss;
    e.Se = se;
    e.Ah = ah;
    e.Al = al;
    script.push_back(e);
  };
  std::vector<int> all;
  for (int i = 0; i < components; ++i) all.push_back(i);
  add(all, 0, 0, 0, 2);
  for (int i = 0; i < components; ++i) {
    add({i}, 1, 5, 0, 3);
    add({i}, 6, 63, 0, 3);
    add({i}, 1, 5, 3, 2);
    add({i}, 6, 63, 3, 2);
    add({i}, 1, 63, 2, 1);
  }
  add(all, 0, 0, 2, 1);
  for (int i = 0; i < components; ++i) add({i}, 1, 63, 1, 0);
  add(all, 0, 0, 1, 0);
  return script;
}

void PrintTo(const ScriptCase& sc, std::ostream* os) { *os << sc.name; }

class KernelsAgree : public testing::TestWithParam<ScriptCase> {};

TEST_P(KernelsAgree, EveryFeatureSubsetGivesTheSameBytes) {
  const ScriptCase& sc = GetParam();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sources;
  for (const char* name : {"ff_testsrc256_420_q2_opt.jpg", "gz_zone128_gray_q85.jpg", "js_edges17_q100.jpg",
                           "ff_smpte160_422_q6_def.jpg", "xf_blobs96_adobe_cmyk.jpg", "stb_text120_q97.jpg"}) {
    sources.emplace_back(name, ReadFile(CorpusPath(name)));
  }
  // Noise at three qualities: long zero runs and end-of-band runs at the low
  // end, stretches of correction bits longer than a word at the high end.
  for (const int quality : {8, 60, 97}) {
    corvel_test::Job job;
    job.image = corvel_test::MakeImage(203, 77, 3, 5);
    job.configure = [quality](compress_object* c) { jpeg_set_quality(c, quality, 1); };
    std::vector<uint8_t> jpeg;
    ASSERT_EQ(corvel_test::Compress(job, &jpeg), 0);
    sources.emplace_back("noise_q" + std::to_string(quality), jpeg);
  }
  using corvel::detail::kCpuAvx2;
  using corvel::detail::kCpuSse2;
  const unsigned subsets[] = {0u, kCpuSse2 | kCpuAvx2, ~0u};
  for (const auto& [name, jpeg] : sources) {
    ASSERT_FALSE(jpeg.empty()) << name;
    std::vector<scan_entry> script;
    TranscodeJob job;
    job.configure = [&](compress_object* c) {
      if (sc.deep) {
        script = DeepScript(c->component_count);
        c->scan_script = script.data();
        c->scan_count = static_cast<int>(script.size());
      } else {
        jpeg_simple_progression(c);
      }
      c->optimize_tables = sc.optimise ? 1 : 0;
      c->restart_mcus = sc.restart_mcus;
    };
    std::vector<uint8_t> outputs[3];
    for (int i = 0; i < 3; ++i) {
      corvel::detail::SetCpuFlagsMask(subsets[i]);
      const int rc = Transcode(jpeg, job, &outputs[i]);
      corvel::detail::SetCpuFlagsMask(~0u);
      ASSERT_EQ(rc, 0) << name;
    }
    EXPECT_EQ(outputs[0], outputs[1]) << name << ": vector masks differ from the plain walks";
    EXPECT_EQ(outputs[0], outputs[2]) << name << ": bit gathers differ from the plain walks";
    Coefs before, after;
    ASSERT_EQ(ReadCoefs(jpeg, &before), 0) << name;
    ASSERT_EQ(ReadCoefs(outputs[2], &after), 0) << name;
    EXPECT_TRUE(before.comps == after.comps) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, KernelsAgree,
                         testing::Values(ScriptCase{"simple", false, 0, false}, ScriptCase{"simple_optimised", true, 0, false},
                                         ScriptCase{"deep", false, 0, true}, ScriptCase{"deep_optimised", true, 0, true},
                                         ScriptCase{"deep_optimised_restarts", true, 5, true}),
                         [](const testing::TestParamInfo<ScriptCase>& param) { return std::string(param.param.name); });

// The output passes replay the symbols their statistics passes recorded
// while the writer's memory budget allows, and walk the blocks again when it
// does not: no budget, a budget spent in the middle of a scan (the large
// source needs more than one 4 MB chunk of entries) and a generous one give
// the same bytes.
struct RecordCase {
  const char* name;
  bool progressive;
  bool deep;
  int restart_rows;
  uint32_t restart_mcus;
};

void PrintTo(const RecordCase& rc, std::ostream* os) { *os << rc.name; }

class RecordedSymbols : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordedSymbols, EveryBudgetGivesTheSameStream) {
  const RecordCase& rc = GetParam();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sources;
  // Nearly every coefficient non-zero: some 64 entries a block, 1.3 million.
  corvel_test::Job big;
  big.image = corvel_test::MakeImage(1024, 1280, 1, 3);
  big.input_space = COLOR_GRAY;
  big.configure = [](compress_object* c) { jpeg_set_quality(c, 100, 1); };
  std::vector<uint8_t> jpeg;
  ASSERT_EQ(corvel_test::Compress(big, &jpeg), 0);
  sources.emplace_back("gray_noise_q100", jpeg);
  corvel_test::Job small;
  small.image = corvel_test::MakeImage(203, 77, 3, 5);
  small.configure = [](compress_object* c) { jpeg_set_quality(c, 75, 1); };
  ASSERT_EQ(corvel_test::Compress(small, &jpeg), 0);
  sources.emplace_back("color_noise_q75", jpeg);
  enum Budget { kNone, kOneChunk, kAmple };
  for (const auto& [name, source] : sources) {
    std::vector<uint8_t> outputs[3];
    for (const Budget budget : {kNone, kOneChunk, kAmple}) {
      std::vector<scan_entry> script;
      TranscodeJob job;
      job.configure = [&](compress_object* c) {
        if (rc.deep) {
          script = DeepScript(c->component_count);
          c->scan_script = script.data();
          c->scan_count = static_cast<int>(script.size());
        } else if (rc.progressive) {
          jpeg_simple_progression(c);
        }
        c->optimize_tables = 1;
        c->restart_rows = rc.restart_rows;
        c->restart_mcus = rc.restart_mcus;
        const long used = corvel::detail::BytesAllocated(reinterpret_cast<common_object*>(c));
        c->memory->memory_limit = budget == kNone ? 0 : budget == kOneChunk ? used + (4L << 20) + (256L << 10) : 1L << 30;
      };
      ASSERT_EQ(Transcode(source, job, &outputs[budget]), 0) << name;
    }
    EXPECT_EQ(outputs[kNone], outputs[kAmple]) << name;
    EXPECT_EQ(outputs[kNone], outputs[kOneChunk]) << name;
    Coefs before, after;
    ASSERT_EQ(ReadCoefs(source, &before), 0) << name;
    ASSERT_EQ(ReadCoefs(outputs[kAmple], &after), 0) << name;
    EXPECT_TRUE(before.comps == after.comps) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Codings, RecordedSymbols,
                         testing::Values(RecordCase{"sequential", false, false, 0, 0},
                                         RecordCase{"sequential_restart_rows", false, false, 3, 0},
                                         RecordCase{"progressive", true, false, 0, 0},
                                         RecordCase{"deep_restart_mcus", true, true, 0, 7}),
                         [](const testing::TestParamInfo<RecordCase>& param) { return std::string(param.param.name); });

// A 4:2:0 image 17 luminance blocks wide and high: the last MCU column and
// row hold dummy blocks. Whatever the source stored there, the output's
// dummies are flat and carry the DC of the block before them in the MCU.
TEST(TranscodeEdges, DummyBlocksCarryTheDcBeforeThem) {
  corvel_test::Job job;
  job.image = corvel_test::MakeImage(136, 130, 3, 7);  // 17 x 17 luminance blocks
  std::vector<uint8_t> source;
  ASSERT_EQ(corvel_test::Compress(job, &source), 0);
  Coefs want;
  ASSERT_EQ(ReadCoefs(source, &want), 0);
  ASSERT_EQ(want.comps[0].wide, 17u);
  ASSERT_EQ(want.comps[0].high, 17u);
  for (const bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "sequential");
    TranscodeJob t;
    // Garbage in the stored padding must not reach the output.
    t.touch_source = [](decompress_object* d, virtual_array** arrays) {
      for (uint32_t y = 0; y < 18; ++y) {
        coef_block* row = d->memory->access_virtual_blocks(reinterpret_cast<common_object*>(d), arrays[0], y, 1, 1)[0];
        for (uint32_t x = 0; x < 18; ++x)
          if (x == 17 || y == 17)
            for (int k = 0; k < 64; ++k) row[x][k] = static_cast<int16_t>(k + 5);
      }
    };
    if (progressive) t.configure = [](compress_object* c) { jpeg_simple_progression(c); };
    std::vector<uint8_t> out;
    ASSERT_EQ(Transcode(source, t, &out), 0);
    Coefs got;
    ASSERT_EQ(ReadCoefs(out, &got), 0);
    for (size_t i = 0; i < want.comps.size(); ++i) EXPECT_TRUE(got.comps[i] == want.comps[i]) << "component " << i;
    ASSERT_EQ(got.padded_wide, 18u);
    ASSERT_EQ(got.padded_high, 18u);
    auto at = [&](uint32_t x, uint32_t y, int k) { return got.padding[(static_cast<size_t>(y) * 18 + x) * 64 + k]; };
    for (uint32_t y = 0; y < 18; ++y) {
      for (uint32_t x = 0; x < 18; ++x) {
        if (x < 17 && y < 17) continue;
        SCOPED_TRACE(testing::Message() << "block " << x << "," << y);
        // Before it in the MCU's list: the block to its left, or the last
        // block of the row above when it starts its row.
        const int16_t before = x % 2 == 1 ? at(x - 1, y, 0) : at(x + 1, y - 1, 0);
        EXPECT_EQ(at(x, y, 0), before);
        if (!progressive) {  // a progressive stream codes no AC for padding at all
          for (int k = 1; k < 64; ++k) ASSERT_EQ(at(x, y, k), 0);
        }
      }
    }
  }
}

TEST(TranscodeParameters, RgbAndCmykSourcesStayAsCoded) {
  for (const char* name : {"xf_blobs96_adobe_rgb.jpg", "xf_blobs96_adobe_cmyk.jpg", "gz_smpte160_q90.jpg"}) {
    SCOPED_TRACE(name);
    const auto source = ReadFile(CorpusPath(name));
    Coefs want, got;
    ASSERT_EQ(ReadCoefs(source, &want), 0);
    std::vector<uint8_t> out;
    ASSERT_EQ(Transcode(source, {}, &out), 0);
    ASSERT_EQ(ReadCoefs(out, &got), 0);
    EXPECT_EQ(got.coded_space, want.coded_space);
    ASSERT_EQ(got.comps.size(), want.comps.size());
    for (size_t i = 0; i < want.comps.size(); ++i) EXPECT_EQ(got.comps[i].id, want.comps[i].id);
  }
}

// Two components that share table 0, redefined between their scans.
std::vector<uint8_t> RedefinedTableStream() {
  corvel_test::StreamBuilder b;
  // One block per scan: DC difference 0 ("00"), end of block ("1010"), padded with ones.
  b.Soi().Dqt(0, 1).Sof(0xC0, 8, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}}).StandardDht();
  b.Sos({{1, 0, 0}}).Bytes({0x2B}).Dqt(0, 2).Sos({{2, 0, 0}}).Bytes({0x2B}).Eoi();
  return b.data();
}

TEST(TranscodeParameters, Errors) {
  std::vector<uint8_t> out;
  EXPECT_EQ(Transcode(RedefinedTableStream(), {}, &out), 45);
  // The same stream without the redefinition transcodes.
  corvel_test::StreamBuilder b;
  b.Soi().Dqt(0, 1).Sof(0xC0, 8, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}}).StandardDht();
  b.Sos({{1, 0, 0}}).Bytes({0x2B}).Sos({{2, 0, 0}}).Bytes({0x2B}).Eoi();
  EXPECT_EQ(Transcode(b.data(), {}, &out), 0);
  // Parameters are copied only before compression starts.
  TranscodeJob late;
  late.after_write = [](compress_object* c, decompress_object* d) { jpeg_copy_critical_parameters(d, c); };
  EXPECT_EQ(Transcode(ReadFile(CorpusPath("ff_bars40_420_q2_def.jpg")), late, &out), 21);
}

// The density travels; a JFIF version other than 1.x becomes 1.01.
TEST(TranscodeParameters, JfifVersionAndDensity) {
  struct Case {
    int major, minor, want_major, want_minor;
  };
  for (const Case& k : {Case{1, 2, 1, 2}, Case{2, 1, 1, 1}}) {
    corvel_test::StreamBuilder b;
    b.Soi().Jfif(k.major, k.minor).Dqt(0, 1).Sof(0xC0, 8, 8, {{1, 1, 1, 0}}).StandardDht();
    b.Sos({{1, 0, 0}}).Bytes({0x2B}).Eoi();
    std::vector<uint8_t> out;
    ASSERT_EQ(Transcode(b.data(), {}, &out), 0);
    // SOI, then APP0: length, "JFIF\0", version, units, densities.
    ASSERT_GT(out.size(), 20u);
    ASSERT_EQ(out[2], 0xFF);
    ASSERT_EQ(out[3], 0xE0);
    EXPECT_EQ(std::memcmp(&out[6], "JFIF", 5), 0);
    EXPECT_EQ(out[11], k.want_major);
    EXPECT_EQ(out[12], k.want_minor);
    const uint8_t density[5] = {1, 0, 72, 0, 72};
    EXPECT_EQ(std::memcmp(&out[13], density, 5), 0);
  }
}

// ---- The tool ----

std::string Tool() { return std::string(MEDIA_BINARY_DIR) + "/corvel/corvel-transcode"; }

int RunTool(const std::string& args, std::string* err = nullptr) {
  const std::string err_path = TempDir() + "/transcode_stderr.txt";
  const std::string cmd = Tool() + " " + args + " > /dev/null 2> " + err_path;
  const int rc = std::system(cmd.c_str());
  if (err) {
    const auto bytes = ReadFile(err_path);
    err->assign(bytes.begin(), bytes.end());
  }
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs the tool over `in` with `args`; the output's bytes, empty on failure.
std::vector<uint8_t> ToolOutput(const std::vector<uint8_t>& in, const std::string& args) {
  static int serial = 0;
  const std::string a = TempDir() + "/tool_in" + std::to_string(serial) + ".jpg";
  const std::string b = TempDir() + "/tool_out" + std::to_string(serial++) + ".jpg";
  FILE* f = std::fopen(a.c_str(), "wb");
  std::fwrite(in.data(), 1, in.size(), f);
  std::fclose(f);
  if (RunTool(args + " " + a + " " + b) != 0) return {};
  return ReadFile(b);
}

std::vector<uint8_t> ToolOutput(const std::string& corpus_name, const std::string& args) {
  return ToolOutput(ReadFile(CorpusPath(corpus_name)), args);
}

Coefs CoefsOf(const std::vector<uint8_t>& jpeg) {
  Coefs c;
  EXPECT_EQ(ReadCoefs(jpeg, &c), 0);
  return c;
}

void ExpectSameCoefs(const Coefs& a, const Coefs& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  ASSERT_EQ(a.comps.size(), b.comps.size());
  for (size_t i = 0; i < a.comps.size(); ++i) EXPECT_TRUE(a.comps[i] == b.comps[i]) << "component " << i;
}

TEST(TranscodeTool, CodingOptionsKeepTheCoefficients) {
  const std::string scans = TempDir() + "/transcode_scans.txt";
  FILE* f = std::fopen(scans.c_str(), "w");
  std::fprintf(f, "# DC, then bands\n0,1,2: 0-0, 0, 1;\n0: 1-5, 0, 0;\n0: 6-63, 0, 0;\n1: 1-63, 0, 0;\n"
                  "2: 1-63, 0, 0;\n0,1,2: 0-0, 1, 0;\n");
  std::fclose(f);
  const std::string name = "ff_grad333_422_q4_opt.jpg";
  const Coefs want = CoefsOf(ReadFile(CorpusPath(name)));
  for (const std::string& args : std::vector<std::string>{"--progressive", "--optimize", "--restart 2", "--restart 5B --optimize",
                                 "--scans " + scans, "--arithmetic --huffman", "--copy none --verbose"}) {
    SCOPED_TRACE(args);
    const auto out = ToolOutput(name, args);
    ASSERT_FALSE(out.empty());
    ExpectSameCoefs(CoefsOf(out), want);
  }
  // Standard input and output.
  const std::string piped = TempDir() + "/transcode_piped.jpg";
  ASSERT_EQ(std::system((Tool() + " --progressive - - < " + CorpusPath(name) + " > " + piped).c_str()), 0);
  ExpectSameCoefs(CoefsOf(ReadFile(piped)), want);
  // Arithmetic output once the library codes it; a clear failure until then.
  std::string err;
  const std::string out = TempDir() + "/transcode_arith.jpg";
  const int rc = RunTool("--arithmetic " + CorpusPath(name) + " " + out, &err);
  if (rc == 0) {
    ExpectSameCoefs(CoefsOf(ToolOutput(ReadFile(out), "--huffman")), want);
  } else {
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("omitted"), std::string::npos) << err;
  }
}

TEST(TranscodeTool, DamagedInput) {
  std::string err;
  const std::string out = TempDir() + "/transcode_damaged.jpg";
  // Rejected by the library: one line, status 1, no output left.
  EXPECT_EQ(RunTool(CorpusPath("bad_sof_length_short.jpg") + " " + out, &err), 1);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("bad_sof_length_short.jpg"), std::string::npos) << err;
  EXPECT_EQ(std::fopen(out.c_str(), "rb"), nullptr);
  // Damaged but readable: written, with the warning kept on standard error.
  EXPECT_EQ(RunTool(CorpusPath("bad_trunc_mid_entropy.jpg") + " " + out, &err), 0);
  EXPECT_NE(err.find("Premature end"), std::string::npos) << err;
  // A transform that does not fit the image.
  EXPECT_EQ(RunTool("--crop 8x8+4000+0 " + CorpusPath("ff_bars40_420_q2_def.jpg") + " " + out, &err), 1);
  EXPECT_NE(err.find("crop"), std::string::npos) << err;
  EXPECT_EQ(RunTool("--rotate 45 " + CorpusPath("ff_bars40_420_q2_def.jpg") + " " + out, &err), 2);
}

// Rotations and flips undone by their inverses give the original back; on a
// file whose size is a whole number of iMCUs nothing is left at the edges.
TEST(TranscodeTool, TransformsUndoThemselves) {
  struct Case {
    const char* file;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"ff_testsrc256_420_q2_opt.jpg", {"--rotate 90", "--rotate 90", "--rotate 90", "--rotate 90"}},
      {"ff_mandel256_444_q8_opt.jpg", {"--rotate 270", "--rotate 90"}},
      {"ff_testsrc256_420_q2_opt.jpg", {"--rotate 180", "--rotate 180"}},
      {"ff_grad333_422_q4_opt.jpg", {"--flip horizontal", "--flip horizontal"}},
      {"ff_grad333_422_q4_opt.jpg", {"--flip vertical", "--flip vertical"}},
      {"ff_edges17_420_q3_opt.jpg", {"--flip horizontal", "--flip horizontal"}},
      {"ff_grad333_422_q4_opt.jpg", {"--transpose", "--transpose"}},
      {"prog_edges17_420_deepsa.jpg", {"--transpose", "--transpose"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    const auto source = ReadFile(CorpusPath(k.file));
    std::vector<uint8_t> data = source;
    for (const std::string& step : k.steps) {
      data = ToolOutput(data, step);
      ASSERT_FALSE(data.empty()) << step;
    }
    ExpectSameCoefs(CoefsOf(data), CoefsOf(source));
  }
}

// With --trim, four rotations of any file give its whole-iMCU part back.
TEST(TranscodeTool, TrimmedRotationsKeepTheWholeMcus) {
  const auto source = ReadFile(CorpusPath("ff_grad333_422_q4_opt.jpg"));  // 333x251, iMCU 16x16
  std::vector<uint8_t> data = source;
  for (int i = 0; i < 4; ++i) {
    data = ToolOutput(data, "--rotate 90 --trim");
    ASSERT_FALSE(data.empty());
  }
  const Coefs got = CoefsOf(data), want = CoefsOf(source);
  EXPECT_EQ(got.width, 320u);
  EXPECT_EQ(got.height, 240u);
  ASSERT_EQ(got.comps.size(), want.comps.size());
  for (size_t ci = 0; ci < got.comps.size(); ++ci)
    for (uint32_t y = 0; y < got.comps[ci].high; ++y)
      for (uint32_t x = 0; x < got.comps[ci].wide; ++x)
        for (int k = 0; k < 64; ++k) ASSERT_EQ(got.comps[ci].At(x, y, k), want.comps[ci].At(x, y, k));
}

// A quarter turn moves pixels as the decoder shows them, within its rounding.
TEST(TranscodeTool, QuarterTurnRotatesThePixels) {
  if (!corvel_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  for (const char* name : {"ff_testsrc256_420_q2_opt.jpg", "ff_mandel256_444_q8_opt.jpg", "xf_mandel256_gray_seq.jpg"}) {
    SCOPED_TRACE(name);
    const auto source = ReadFile(CorpusPath(name));
    const Coefs info = CoefsOf(source);
    const auto rotated = ToolOutput(source, "--rotate 90");
    ASSERT_FALSE(rotated.empty());
    const std::string fmt = PixFormat(info);
    const size_t n = fmt == "gray" ? 1 : 3;
    const auto a = corvel_test::FfmpegDecode(source, fmt.c_str(), "rot_src");
    const auto b = corvel_test::FfmpegDecode(rotated, fmt.c_str(), "rot_out");
    const size_t w = info.width, h = info.height;
    ASSERT_EQ(a.size(), w * h * n);
    ASSERT_EQ(b.size(), w * h * n);
    int worst = 0;
    double total = 0;
    // Output (x', y') of the clockwise turn shows source (y', h - 1 - x').
    for (size_t y = 0; y < w; ++y)
      for (size_t x = 0; x < h; ++x)
        for (size_t s = 0; s < n; ++s) {
          const int d = std::abs(int{b[(y * h + x) * n + s]} - int{a[((h - 1 - x) * w + y) * n + s]});
          worst = std::max(worst, d);
          total += d;
        }
    EXPECT_LE(worst, 3);
    EXPECT_LT(total / static_cast<double>(a.size()), 0.5);
  }
}

TEST(TranscodeTool, CropsKeepTheArea) {
  const std::string name = "ff_text320_420_q5_opt.jpg";  // 320x200, iMCU 16x16
  const Coefs want = CoefsOf(ReadFile(CorpusPath(name)));
  struct Case {
    const char* crop;
    uint32_t width, height, x, y;  // expected size and origin (moved to the iMCU grid)
  };
  for (const Case& k : {Case{"64x48+32+16", 64, 48, 32, 16}, Case{"50x50+37+21", 55, 55, 32, 16},
                        Case{"1000x1000+300+180", 32, 24, 288, 176}}) {
    SCOPED_TRACE(k.crop);
    const auto out = ToolOutput(name, std::string("--crop ") + k.crop);
    ASSERT_FALSE(out.empty());
    const Coefs got = CoefsOf(out);
    EXPECT_EQ(got.width, k.width);
    EXPECT_EQ(got.height, k.height);
    ASSERT_EQ(got.comps.size(), 3u);
    for (size_t ci = 0; ci < 3; ++ci) {
      const uint32_t bx = k.x / 16 * static_cast<uint32_t>(want.comps[ci].h);
      const uint32_t by = k.y / 16 * static_cast<uint32_t>(want.comps[ci].v);
      for (uint32_t y = 0; y < got.comps[ci].high; ++y)
        for (uint32_t x = 0; x < got.comps[ci].wide; ++x)
          for (int i = 0; i < 64; ++i) ASSERT_EQ(got.comps[ci].At(x, y, i), want.comps[ci].At(x + bx, y + by, i));
    }
  }
}

TEST(TranscodeTool, GrayscaleKeepsTheLuminance) {
  for (const char* name : {"ff_testsrc256_420_q2_opt.jpg", "prog_edges17_420_deepsa.jpg", "ff_grad100_444_q1_def.jpg"}) {
    SCOPED_TRACE(name);
    const Coefs want = CoefsOf(ReadFile(CorpusPath(name)));
    const Coefs got = CoefsOf(ToolOutput(name, "--grayscale"));
    EXPECT_EQ(got.coded_space, COLOR_GRAY);
    ASSERT_EQ(got.comps.size(), 1u);
    EXPECT_EQ(got.comps[0].coefs, want.comps[0].coefs);
    EXPECT_EQ(std::memcmp(got.comps[0].steps, want.comps[0].steps, sizeof got.comps[0].steps), 0);
  }
}

// The APPn and COM segments of a stream, in order, leaving out the JFIF and
// Adobe segments that the writer makes itself.
std::vector<std::pair<int, std::string>> Segments(const std::vector<uint8_t>& jpeg) {
  std::vector<std::pair<int, std::string>> found;
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const int marker = jpeg[i + 1];
    if (marker == 0xDA) break;
    const size_t length = static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3];
    const std::string data(jpeg.begin() + static_cast<long>(i) + 4, jpeg.begin() + static_cast<long>(i + 2 + length));
    const bool own = (marker == 0xE0 && data.compare(0, 5, std::string("JFIF\0", 5)) == 0) ||
                     (marker == 0xEE && data.compare(0, 5, "Adobe") == 0);
    if ((marker == 0xFE || (marker >= 0xE0 && marker <= 0xEF)) && !own) found.emplace_back(marker, data);
    i += 2 + length;
  }
  return found;
}

TEST(TranscodeTool, CopyKeepsTheChosenSegmentsInOrder) {
  // A source with a JFIF extension, its own comment and segments added here.
  TranscodeJob add;
  add.save_markers = true;
  add.after_write = [](compress_object* c, decompress_object* d) {
    for (const saved_marker* m = d->saved_markers; m; m = m->next)
      jpeg_write_marker(c, m->marker, m->data, m->saved_length);
    const uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0, 1, 2, 3};
    jpeg_write_marker(c, 0xE1, exif, sizeof exif);
    jpeg_write_marker(c, 0xFE, reinterpret_cast<const uint8_t*>("second comment"), 14);
    const uint8_t app15[] = {9, 8, 7};
    jpeg_write_marker(c, 0xEF, app15, sizeof app15);
    jpeg_write_marker(c, 0xFE, reinterpret_cast<const uint8_t*>("third"), 5);
  };
  std::vector<uint8_t> source;
  ASSERT_EQ(Transcode(ReadFile(CorpusPath("xf_blobs96_jfif_thumb.jpg")), add, &source), 0);
  const auto all = Segments(source);
  ASSERT_GE(all.size(), 5u);
  std::vector<std::pair<int, std::string>> comments;
  for (const auto& s : all)
    if (s.first == 0xFE) comments.push_back(s);
  EXPECT_EQ(Segments(ToolOutput(source, "--copy all")), all);
  EXPECT_EQ(Segments(ToolOutput(source, "--copy comments")), comments);
  EXPECT_EQ(Segments(ToolOutput(source, "")), comments);
  EXPECT_TRUE(Segments(ToolOutput(source, "--copy none")).empty());
}

}  // namespace

namespace {

// Whole-image blocks that spill to temporary files give the same stream.
TEST(TranscodeTool, SpilledBlocksGiveTheSameStream) {
  const auto source = ReadFile(CorpusPath("xf_textg1021_gray_seq.jpg"));
  for (const std::string args : {"--progressive", "--rotate 90", "--transpose --optimize"}) {
    SCOPED_TRACE(args);
    const auto in_memory = ToolOutput(source, args);
    ASSERT_FALSE(in_memory.empty());
    EXPECT_EQ(ToolOutput(source, "--max-memory 40k " + args), in_memory);
  }
}

}  // namespace
