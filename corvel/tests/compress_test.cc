// The compression object through its public calls: parameters and their
// checks, per-image geometry, and the streams it writes (decoded by an
// independent decoder where one is installed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "encoder_test_util.h"

namespace {

using corvel_test::Compress;
using corvel_test::ErrorTrap;
using corvel_test::Image;
using corvel_test::Job;

// A smooth image (no sharp edges), for accuracy checks.
Image SmoothImage(int w, int h, int channels) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.pixels.resize(static_cast<size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int ch = 0; ch < channels; ++ch) {
        // The product of sine and cosine stays within -1 to 1, so v lies between 38 and 218 and
        // the cast to a byte cannot wrap. The frequencies depend on ch, which keeps the channels
        // from being copies of each other.
        const double v = 128 + 90 * std::sin(x * (0.05 + 0.02 * ch) + y * 0.03) * std::cos(y * (0.04 - 0.01 * ch));
        img.pixels[(static_cast<size_t>(y) * w + x) * channels + ch] = static_cast<uint8_t>(std::lround(v));
      }
  return img;
}

struct Stats {
  int max_diff = 0;
  double psnr = 0;
};

// Reports the largest single difference and the PSNR over the samples both vectors have. Samples
// past the shorter vector are not looked at, so equal length is a separate check for the caller. A
// difference of 1 in every sample gives a mean square of 1 and about 48.1 dB.
Stats Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  Stats s;
  double se = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const int d = std::abs(a[i] - b[i]);
    s.max_diff = std::max(s.max_diff, d);
    se += d * d;
  }
  // Identical input would divide by zero, so it reports a fixed 99 dB, which clears the PSNR
  // thresholds used below.
  s.psnr = se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(a.size())));
  return s;
}

// Segments of a stream up to SOS: (marker, length field).
std::vector<std::pair<int, int>> Layout(const std::vector<uint8_t>& s) {
  std::vector<std::pair<int, int>> out;
  // The first two bytes are the SOI marker, which has no length field and is therefore not listed.
  size_t p = 2;
  // Four bytes are needed for a marker and its length. A stream that holds tables alone ends in a
  // bare two-byte EOI, and this bound stops the walk there.
  while (p + 4 <= s.size() && s[p] == 0xFF) {
    const int marker = s[p + 1];
    const int len = (s[p + 2] << 8) | s[p + 3];
    out.emplace_back(marker, len);
    // Entropy-coded data without a length field follows the SOS header, so the walk cannot step
    // over it.
    if (marker == 0xDA) break;
    // The length field counts its own two bytes but not the marker's two: the 16-byte APP0 segment
    // at offset 2 puts the next marker at 2 + 2 + 16 = 20.
    p += 2 + static_cast<size_t>(len);
  }
  return out;
}

int CountMarkers(const std::vector<uint8_t>& s, int marker) {
  // Whole stream: markers stand after 0xFF bytes that are not stuffing.
  int n = 0;
  // Comparing i + 1 with the size, rather than i with size() - 1, keeps an empty vector from
  // wrapping around to a huge bound.
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] == marker) ++n;
  return n;
}

// Changes component 0 alone; the subsampling follows from its ratio to the other components. With
// chroma at 1x1, (1, 1) means 4:4:4, (2, 1) means 4:2:2 and (1, 2) means 4:4:0. The component
// array must exist already, so call it after the defaults are set.
void SetSampling(compress_object* c, int h0, int v0) {
  c->components[0].h_factor = h0;
  c->components[0].v_factor = v0;
}

// ---------------------------------------------------------------- params

TEST(CompressParameters, QualityTablesThroughTheApi) {
  struct Case {
    int quality;
    bool baseline;
    int table, index;
    int expected;
  };
  // The rows cover the limits of the scaling as well as its middle. At quality 1 the first luma
  // step is 800, which the baseline clamp cuts to 255; at quality 100 the steps bottom out at 1,
  // since a step of 0 could not be divided by. Between them, index 63 of the chroma table goes
  // from 198 at quality 25 to 50 at quality 75.
  const Case cases[] = {
      {1, true, 0, 0, 255},   {1, false, 0, 0, 800},  {1, false, 0, 62, 5150}, {25, true, 1, 63, 198},
      {50, true, 0, 63, 99},  {50, true, 1, 0, 17},   {75, true, 0, 1, 6},     {75, true, 1, 63, 50},
      {95, true, 0, 0, 2},    {95, false, 0, 55, 10},  {100, true, 0, 0, 1},    {100, false, 1, 63, 1},
  };
  for (const Case& k : cases) {
    Job job;
    job.image = SmoothImage(8, 8, 3);
    // No row expects -1, so the test also fails if the configure callback never runs.
    int step = -1;
    job.configure = [&](compress_object* c) {
      jpeg_set_quality(c, k.quality, k.baseline);
      // Copied out while the callback has the live object, because c is not available once
      // Compress has returned.
      step = c->quant_tables[k.table]->steps[k.index];
      EXPECT_EQ(c->quant_tables[k.table]->emitted, 0);
    };
    std::vector<uint8_t> out;
    ASSERT_EQ(Compress(job, &out), 0);
    EXPECT_EQ(step, k.expected) << "quality " << k.quality << " table " << k.table << " index " << k.index;
  }
}

TEST(CompressParameters, DefaultsAndScripts) {
  ErrorTrap trap;
  compress_object c;
  corvel_test::InstallTrap(&c, &trap);
  jpeg_create_compress(&c);
  c.input_space = COLOR_RGB;
  c.input_channels = 3;
  jpeg_set_defaults(&c);
  // These addresses are kept to show that a second jpeg_set_defaults reuses the component array
  // and the tables instead of allocating new ones.
  component_record* comps = c.components;
  quant_table_record* q0 = c.quant_tables[0];
  huff_table_record* ac1 = c.ac_tables[1];
  EXPECT_EQ(c.coded_space, COLOR_YCC);
  EXPECT_EQ(c.component_count, 3);
  EXPECT_EQ(comps[0].h_factor, 2);
  EXPECT_EQ(comps[2].quant_selector, 1);
  EXPECT_EQ(c.emit_jfif, 1);
  // Marks the table as already written, so that the zero expected after the next call can only
  // come from jpeg_set_defaults clearing the flag.
  q0->emitted = 1;
  jpeg_set_defaults(&c);
  EXPECT_EQ(c.components, comps);
  EXPECT_EQ(c.quant_tables[0], q0);
  EXPECT_EQ(c.ac_tables[1], ac1);
  EXPECT_EQ(q0->emitted, 0);

  struct ScriptCase {
    int space, channels, scans;
  };
  // Up to four components share their two DC scans and take four AC scans apiece: 2 + 4 * 1 = 6
  // for grey, 14 for three and 18 for four. Beyond four they cannot share a scan, so it is six per
  // component: 30 for five and 60 for ten. YCbCr has a script of its own with 10 scans.
  const ScriptCase scripts[] = {{COLOR_GRAY, 1, 6}, {COLOR_YCC, 3, 10}, {COLOR_RGB, 3, 14}, {COLOR_CMYK, 4, 18},
                                {COLOR_UNKNOWN, 5, 30}, {COLOR_UNKNOWN, 10, 60}};
  for (const ScriptCase& s : scripts) {
    c.input_channels = s.channels;
    jpeg_set_colorspace(&c, s.space);
    jpeg_simple_progression(&c);
    EXPECT_EQ(c.scan_count, s.scans) << s.space << "/" << s.channels;
  }
  // The loop ended on the 60-scan script, so this storage is large enough for the 10 scans
  // requested next, and the pointer must not change.
  scan_entry* storage = c.script_storage;
  EXPECT_GE(c.script_storage_entries, 60);
  jpeg_set_colorspace(&c, COLOR_YCC);
  jpeg_simple_progression(&c);
  EXPECT_EQ(c.script_storage, storage);
  EXPECT_EQ(c.scan_script[0].comps, 3);
  // Chroma component 2 already has its scan at index 2, and scan 5 has Ah 2, which makes it a
  // refinement of coefficients sent earlier rather than a first pass.
  EXPECT_EQ(c.scan_script[2].comp_index[0], 2);
  EXPECT_EQ(c.scan_script[5].Ah, 2);
  jpeg_destroy_compress(&c);
}

// Each misuse or impossible request stops compression with its message.
static const scan_entry kDuplicate[] = {{1, {0}, 0, 63, 0, 0}, {1, {0}, 0, 63, 0, 0}};
// The last entry is the wrong one. The third scan has already refined the band from bit 2 to bit
// 1, so the next must start from 1, but it claims to go from 2 to 0.
static const scan_entry kBadRefine[] = {
    {1, {0}, 0, 0, 0, 1}, {1, {0}, 1, 63, 0, 2}, {1, {0}, 1, 63, 2, 1}, {1, {0}, 1, 63, 2, 0}};
// In a progressive file the DC scan of a component has to come before its AC scans; here the two
// are swapped.
static const scan_entry kAcBeforeDc[] = {{1, {0}, 1, 63, 0, 0}, {1, {0}, 0, 0, 0, 0}};
// Valid as a scan, but in a three-component image it leaves components 1 and 2 without any data.
static const scan_entry kIncomplete[] = {{1, {0}, 0, 63, 0, 0}};
// JPEG allows four components in a scan. The count says 5 while the index list has four entries,
// so the count has to be rejected before the list is walked.
static const scan_entry kFiveComps[] = {{5, {0, 1, 2, 3}, 0, 63, 0, 0}};
// The components of a scan must follow their order in the frame, and 1 before 0 breaks that.
static const scan_entry kDescending[] = {{2, {1, 0}, 0, 63, 0, 0}};

// One row of the error table: a change to an otherwise valid setup and the message code that must
// stop it. configure is a plain function pointer, so the lambdas in the table cannot capture
// anything. The default channels and space let rows for RGB input leave both out.
struct BadSetting {
  const char* name;
  int expected;
  void (*configure)(compress_object*);
  int channels = 3;
  int space = COLOR_RGB;
};
// Googletest finds this overload by its name and argument type and prints the row's name in its
// messages in place of the raw bytes of the struct.
void PrintTo(const BadSetting& b, std::ostream* os) { *os << b.name; }

// Some rows fail inside the call they make, such as jpeg_set_colorspace; others store a bad field
// that is noticed only when compression goes ahead. Sampling 4x3 is too much because luma alone
// takes 12 blocks, and an interleaved MCU may hold 10. Luma 3 against chroma 2 is refused as a
// ratio of 1.5. The rows with hand-made one-component scripts use grey input, so that the fault in
// the script is the one reported and not a missing component.
const BadSetting kBadSettings[] = {
    {"bad jpeg colorspace", 11, [](compress_object* c) { jpeg_set_colorspace(c, 9); }},
    {"bad input colorspace", 10, [](compress_object* c) { c->input_space = 7; jpeg_default_colorspace(c); }},
    {"eleven unknown channels", 27, [](compress_object* c) { c->input_channels = 11; jpeg_set_colorspace(c, COLOR_UNKNOWN); }},
    {"sampling factor 5", 19, [](compress_object* c) { SetSampling(c, 5, 1); }},
    {"sampling factor 0", 19, [](compress_object* c) { SetSampling(c, 0, 1); }},
    {"too wide", 42, [](compress_object* c) { c->width = 70000; }},
    {"too wide for the counter", 42, [](compress_object* c) { c->width = 1u << 24; }},
    {"empty", 33, [](compress_object* c) { c->height = 0; }},
    {"precision", 16, [](compress_object* c) { c->precision = 12; }},
    {"dqt index", 32, [](compress_object* c) { jpeg_set_linear_quality(c, 50, 1); jpeg_add_quant_table(c, 4, nullptr, 50, 1); }},
    {"missing quant table", 54, [](compress_object* c) { c->components[1].quant_selector = 3; }},
    {"missing huffman table", 52, [](compress_object* c) { c->components[1].dc_selector = 2; }},
    {"mcu too large", 14, [](compress_object* c) { SetSampling(c, 4, 3); }},
    {"fractional sampling", 39, [](compress_object* c) { SetSampling(c, 3, 1); c->components[1].h_factor = 2; c->dct_scaled_chroma = 0; }},
    {"ccir601", 26, [](compress_object* c) { c->ccir601 = 1; }},
    {"dct size 17", 7, [](compress_object* c) { c->dct_size = 17; }},
    {"arithmetic statistics pass", 49, [](compress_object* c) { c->arithmetic = 1; c->optimize_tables = 1; }},
    {"arithmetic table 16", 50, [](compress_object* c) { c->arithmetic = 1; c->components[0].ac_selector = 16; }},
    {"dct kind", 49, [](compress_object* c) { c->dct_kind = 3; }},
    {"duplicate component", 20, [](compress_object* c) { c->scan_script = kDuplicate; c->scan_count = 2; }, 1, COLOR_GRAY},
    {"refinement by two bits", 18, [](compress_object* c) { c->scan_script = kBadRefine; c->scan_count = 4; }, 1, COLOR_GRAY},
    {"ac before dc", 18, [](compress_object* c) { c->scan_script = kAcBeforeDc; c->scan_count = 2; }, 1, COLOR_GRAY},
    {"incomplete", 46, [](compress_object* c) { c->scan_script = kIncomplete; c->scan_count = 1; }},
    {"five in one scan", 27, [](compress_object* c) { c->scan_script = kFiveComps; c->scan_count = 1; }},
    {"descending components", 20, [](compress_object* c) { c->scan_script = kDescending; c->scan_count = 1; }},
    {"empty script", 20, [](compress_object* c) { c->scan_script = kIncomplete; c->scan_count = 0; }},
    {"conversion", 28, [](compress_object* c) { jpeg_set_colorspace(c, COLOR_CMYK); }},
    {"wrong state", 21, [](compress_object* c) { c->state = ENCODER_SCANLINES; jpeg_set_defaults(c); }},};

class BadSettings : public ::testing::TestWithParam<BadSetting> {};

TEST_P(BadSettings, ErrorsCarryTheirMessages) {
  const BadSetting& k = GetParam();
  Job job;
  // The picture must have the channel count of the row, because the grey rows describe
  // one-component images.
  job.image = SmoothImage(16, 16, k.channels);
  job.input_space = k.space;
  job.configure = k.configure;
  std::vector<uint8_t> out;
  EXPECT_EQ(Compress(job, &out), k.expected) << k.name;
}

INSTANTIATE_TEST_SUITE_P(CompressParameters, BadSettings, ::testing::ValuesIn(kBadSettings),
                         [](const ::testing::TestParamInfo<BadSetting>& param) {
                           // Googletest accepts letters, digits and underscores in these names, so
                           // "dct size 17" becomes dct_size_17. Two rows whose names differ in
                           // punctuation alone would collide.
                           std::string name = param.param.name;
                           // The cast matters because isalnum is undefined for negative values,
                           // which a plain char can have.
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Calls out of order, and row counts that do not add up.
int MisuseCode(int which) {
  // longjmp leaves automatic variables that changed after setjmp with indeterminate values.
  // Everything the error branch reads is static for that reason.
  static ErrorTrap trap;
  // Being static, the trap keeps its code and message counts from the call before, so it is reset
  // on entry.
  trap = ErrorTrap();
  static compress_object c;
  static uint8_t* buffer;
  static unsigned long size;
  static uint8_t row[48];
  static uint8_t* rows[1] = {row};
  buffer = nullptr;
  size = 0;
  corvel_test::InstallTrap(&c, &trap);
  // Returns 0 when armed and nonzero when the library reports an error and the trap jumps back
  // here. Cleanup then runs in one place for all the misuse cases, and the recorded code becomes
  // the result.
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return trap.code;
  }
  jpeg_create_compress(&c);
  c.width = 16;
  c.height = 2;
  c.input_channels = 3;
  c.input_space = COLOR_RGB;
  jpeg_set_defaults(&c);
  jpeg_mem_dest(&c, &buffer, &size);
  // Each value of which switches on one wrong call, and the jump then skips the rest. The other
  // lines form a correct two-row compression, which which == 5 runs from start to finish.
  if (which == 0) jpeg_write_scanlines(&c, rows, 1);
  jpeg_start_compress(&c, 1);
  static uint8_t marker_data[65534];
  // The 16-bit length field counts itself, so the largest payload is 65535 - 2 = 65533 bytes. This
  // call is one byte over, and the next one fits exactly.
  if (which == 1) jpeg_write_marker(&c, 0xE1, marker_data, 65534);
  jpeg_write_marker(&c, 0xE1, marker_data, 65533);
  jpeg_write_scanlines(&c, rows, 1);
  if (which == 2) jpeg_write_marker(&c, 0xFE, marker_data, 1);
  // One of the two declared rows has been written at this point.
  if (which == 3) jpeg_finish_compress(&c);
  if (which == 4) jpeg_start_compress(&c, 1);
  jpeg_write_scanlines(&c, rows, 1);
  const uint32_t extra = jpeg_write_scanlines(&c, rows, 1);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  // The row beyond the height must be refused with a count of 0 and leave message 126 recorded
  // once. The result -1 cannot be confused with the library's positive message codes.
  return extra == 0 && trap.traces[126] == 1 ? 0 : -1;
}

TEST(CompressApi, MisuseIsReported) {
  EXPECT_EQ(MisuseCode(0), 21);   // rows before start
  EXPECT_EQ(MisuseCode(1), 12);   // a segment of 65534 data bytes
  EXPECT_EQ(MisuseCode(2), 21);   // a marker after the first row
  EXPECT_EQ(MisuseCode(3), 69);   // finishing one row short
  EXPECT_EQ(MisuseCode(4), 21);   // starting twice
  EXPECT_EQ(MisuseCode(5), 0);    // a third row is refused with a warning
}

// Starts a compression with the given settings, runs `check` on the object,
// and abandons the image.
void RunGeometryCase(const char* name, uint32_t w, uint32_t h, const std::function<void(compress_object*)>& configure,
                     const std::function<void(const compress_object*)>& check) {
  // Static for the same reason as in MisuseCode: the branch after the jump still needs the object
  // and the trap.
  static ErrorTrap trap;
  static compress_object c;
  static uint8_t* buffer;
  static unsigned long size;
  buffer = nullptr;
  size = 0;
  corvel_test::InstallTrap(&c, &trap);
  if (setjmp(trap.jump)) {
    // No geometry case is meant to fail, so an error is turned into a test failure with the name
    // of the case, and the remaining cases still run.
    ADD_FAILURE() << name << ": error " << trap.message;
    jpeg_destroy_compress(&c);
    return;
  }
  jpeg_create_compress(&c);
  c.width = w;
  c.height = h;
  c.input_channels = 3;
  c.input_space = COLOR_RGB;
  jpeg_set_defaults(&c);
  // A case without changes passes nullptr, and calling an empty std::function would throw.
  if (configure) configure(&c);
  jpeg_mem_dest(&c, &buffer, &size);
  jpeg_start_compress(&c, 1);
  // The derived sizes are filled in by jpeg_start_compress, so the check has to come after it. No
  // rows are written; destroying the object drops the unfinished image.
  check(&c);
  jpeg_destroy_compress(&c);
  std::free(buffer);
}

// Geometry after jpeg_start_compress, for sizes and settings at the edges.
TEST(CompressApi, Geometry) {
  struct Case {
    const char* name;
    uint32_t w, h;
    std::function<void(compress_object*)> configure;
    std::function<void(const compress_object*)> check;
  };
  const Case cases[] = {
      {"1x1 scaled chroma", 1, 1, nullptr,
       [](const compress_object* c) {
         EXPECT_EQ(c->imcu_rows, 1u);
         EXPECT_EQ(c->components[0].blocks_wide, 1u);
         EXPECT_EQ(c->components[1].blocks_wide, 1u);
         // Half-resolution chroma is coded with a 16x16 transform over full-size samples instead
         // of being averaged down first, so a chroma block covers 16 pixels each way. With
         // dct_scaled_chroma off, the next case expects 8.
         EXPECT_EQ(c->components[1].h_block_size, 16);
         EXPECT_EQ(c->components[1].v_block_size, 16);
       }},
      {"1x1 plain chroma", 1, 1, [](compress_object* c) { c->dct_scaled_chroma = 0; },
       [](const compress_object* c) { EXPECT_EQ(c->components[1].h_block_size, 8); }},
      {"17 wide", 17, 8, nullptr,
       [](const compress_object* c) {
         // 17 pixels need three 8-pixel luma blocks but two 16-pixel MCUs. The second MCU
         // therefore has one real luma block, 3 - 2 = 1, and the other one is padding.
         EXPECT_EQ(c->components[0].blocks_wide, 3u);
         EXPECT_EQ(c->mcu_columns, 2u);
         EXPECT_EQ(c->components[0].last_column_blocks, 1);
       }},
      {"half scale", 100, 50, [](compress_object* c) { c->scale_numerator = 1; c->scale_denominator = 2; },
       [](const compress_object* c) {
         // At half scale 16x16 pixels become one 8x8 block of coefficients, so 100x50 is coded as
         // 50x25.
         EXPECT_EQ(c->min_h_block_size, 16);
         EXPECT_EQ(c->coded_width, 50u);
         EXPECT_EQ(c->coded_height, 25u);
       }},
      {"double scale", 100, 50, [](compress_object* c) { c->scale_numerator = 2; c->scale_denominator = 1; },
       [](const compress_object* c) {
         EXPECT_EQ(c->min_h_block_size, 4);
         EXPECT_EQ(c->coded_width, 200u);
       }},
      {"eightfold", 10, 10, [](compress_object* c) { c->scale_numerator = 8; c->scale_denominator = 1; jpeg_set_colorspace(c, COLOR_GRAY); },
       [](const compress_object* c) {
         // Enlarging eight times makes a block out of a single pixel: 10 pixels become 80 coded
         // samples.
         EXPECT_EQ(c->min_h_block_size, 1);
         EXPECT_EQ(c->coded_width, 80u);
       }},
      {"restart rows", 1000, 64, [](compress_object* c) { c->restart_rows = 3; },
       [](const compress_object* c) {
         // An MCU is 16 pixels wide, so 1000 pixels take 63 columns, and three MCU rows make a
         // restart interval of 3 * 63 = 189.
         EXPECT_EQ(c->mcu_columns, 63u);
         EXPECT_EQ(c->restart_mcus, 189u);
       }},
      {"dct size 4 progressive", 32, 32, [](compress_object* c) { c->dct_size = 4; jpeg_simple_progression(c); },
       [](const compress_object* c) {
         // A 4x4 transform has 16 coefficients, so the last index is 15. The script was written
         // for index 63, and its bands have to be cut to 15 without any scan being dropped, hence
         // the unchanged count of 10.
         EXPECT_EQ(c->max_coef_index, 15);
         // Nothing in this case asks for optimised tables; progressive mode switches them on.
         EXPECT_EQ(c->optimize_tables, 1);
         for (int i = 0; i < c->scan_count; ++i) {
           EXPECT_LE(c->scan_script[i].Ss, 15);
           EXPECT_LE(c->scan_script[i].Se, 15);
         }
         EXPECT_EQ(c->scan_count, 10);
       }},
  };
  for (const Case& k : cases) RunGeometryCase(k.name, k.w, k.h, k.configure, k.check);
}

// ---------------------------------------------------------------- streams

TEST(CompressStream, SegmentLayout) {
  Job job;
  job.image = SmoothImage(40, 30, 3);
  std::vector<uint8_t> out;
  ASSERT_EQ(Compress(job, &out), 0);
  // The lengths follow from the contents: a quantisation table is 2 + 1 + 64 = 67, the frame
  // header 8 + 3 * 3 = 17, the scan header 6 + 2 * 3 = 12, and the Huffman tables 2 + 1 + 16 plus
  // 12 DC or 162 AC symbols, 31 and 181.
  const std::vector<std::pair<int, int>> expected = {{0xE0, 16},  {0xDB, 67}, {0xDB, 67},  {0xC0, 17}, {0xC4, 31},
                                                     {0xC4, 181}, {0xC4, 31}, {0xC4, 181}, {0xDA, 12}};
  EXPECT_EQ(Layout(out), expected);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xD8);
  EXPECT_EQ(out[out.size() - 2], 0xFF);
  EXPECT_EQ(out[out.size() - 1], 0xD9);
  EXPECT_EQ(CountMarkers(out, 0xDD), 0);

  // The caller's segments land after the file header, before the tables.
  job.after_start = [](compress_object* c) {
    const uint8_t data[4] = {'E', 'x', 'i', 'f'};
    jpeg_write_marker(c, 0xE1, data, 4);
    // The header announces three bytes, so exactly three jpeg_write_m_byte calls have to follow.
    // The length field then reads 2 + 3 = 5.
    jpeg_write_m_header(c, 0xE2, 3);
    for (int v : {7, 8, 9}) jpeg_write_m_byte(c, v);
  };
  ASSERT_EQ(Compress(job, &out), 0);
  auto with_markers = Layout(out);
  ASSERT_GE(with_markers.size(), 4u);
  EXPECT_EQ(with_markers[1], std::make_pair(0xE1, 6));
  EXPECT_EQ(with_markers[2], std::make_pair(0xE2, 5));
  EXPECT_EQ(with_markers[3], std::make_pair(0xDB, 67));
  job.after_start = nullptr;

  // Coarse tables without the baseline clamp need 16-bit steps.
  job.configure = [](compress_object* c) { jpeg_set_quality(c, 10, 0); };
  ErrorTrap trap;
  ASSERT_EQ(Compress(job, &out, &trap), 0);
  const auto layout = Layout(out);
  ASSERT_GE(layout.size(), 4u);
  // With two bytes per step the segment grows to 2 + 1 + 128 = 131.
  EXPECT_EQ(layout[1], std::make_pair(0xDB, 131));
  EXPECT_EQ(layout[2], std::make_pair(0xDB, 131));
  // Baseline frames allow 8-bit steps only, so the frame header has to change from SOF0 to SOF1.
  EXPECT_EQ(layout[3].first, 0xC1);
  EXPECT_EQ(trap.traces[77], 1);

  // Grey and RGB get their own header segments and identifiers.
  job.configure = [](compress_object* c) { jpeg_set_colorspace(c, COLOR_RGB); };
  ASSERT_EQ(Compress(job, &out), 0);
  // RGB data must not be announced as JFIF, which implies YCbCr, so an APP14 segment stands where
  // APP0 was.
  EXPECT_EQ(Layout(out)[0], std::make_pair(0xEE, 14));
  const uint8_t sof[2] = {0xFF, 0xC0};
  const auto pos = std::search(out.begin(), out.end(), sof, sof + 2);
  ASSERT_NE(pos, out.end());
  // Ten bytes come before the first component: marker 2, length 2, precision 1, height 2, width 2
  // and count 1. The entries are three bytes long, so the identifiers are at 10, 13 and 16 and
  // spell R, G, B.
  EXPECT_EQ(pos[10], 0x52);
  EXPECT_EQ(pos[13], 0x47);
  EXPECT_EQ(pos[16], 0x42);
}

TEST(CompressStream, TablesOnlyThenAbbreviatedImage) {
  static ErrorTrap trap;
  static compress_object c;
  static uint8_t* tables;
  static unsigned long tables_size;
  static uint8_t* image;
  static unsigned long image_size;
  tables = image = nullptr;
  tables_size = image_size = 0;
  Image img = SmoothImage(16, 16, 3);
  corvel_test::InstallTrap(&c, &trap);
  // RunTrapped gives false when the library reports an error, so the destroy call below is reached
  // either way and the verdict waits until after it.
  const bool done = corvel_support::RunTrapped(&trap, [&] {
    jpeg_create_compress(&c);
    c.width = c.height = 16;
    c.input_channels = 3;
    c.input_space = COLOR_RGB;
    jpeg_set_defaults(&c);
    jpeg_mem_dest(&c, &tables, &tables_size);
    // Writes a complete stream that has tables but no image, and leaves the tables marked as
    // emitted.
    jpeg_write_tables(&c);
    jpeg_mem_dest(&c, &image, &image_size);
    // The 0 keeps those emitted marks, so the image stream omits its tables. The other tests pass
    // 1, which writes them again.
    jpeg_start_compress(&c, 0);
    for (int y = 0; y < 16; ++y) {
      uint8_t* row = img.Row(y);
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
  });
  jpeg_destroy_compress(&c);
  ASSERT_TRUE(done) << trap.message;
  // Copied into vectors first, so that the two buffers can be freed before any assertion is able
  // to leave the test.
  std::vector<uint8_t> t(tables, tables + tables_size), s(image, image + image_size);
  std::free(tables);
  std::free(image);
  const std::vector<std::pair<int, int>> table_layout = {{0xDB, 67}, {0xDB, 67}, {0xC4, 31}, {0xC4, 181},
                                                         {0xC4, 31}, {0xC4, 181}};
  auto lt = Layout(t);
  // Taking the minimum avoids padding a list that is too short; such a list stays short and fails
  // the comparison.
  lt.resize(std::min<size_t>(6, lt.size()));
  EXPECT_EQ(lt, table_layout);
  EXPECT_EQ(CountMarkers(s, 0xDB), 0);
  EXPECT_EQ(CountMarkers(s, 0xC4), 0);
  EXPECT_EQ(CountMarkers(s, 0xC0), 1);
}

// The configurations every later test below runs through.
struct Config {
  // More than a label: Expected picks its reference by this name, and the decoder comparison looks
  // for "444", "grey" and "rgb_coded" in it to choose a tolerance. Renaming a configuration can
  // change what is checked.
  const char* name;
  int channels;
  int space;
  std::function<void(compress_object*)> configure;
  const char* pix_fmt;  // how ffmpeg should hand back the pixels
};

// Successive approximation over several bit planes, bands split unevenly.
const scan_entry kDeepScript[] = {
    {1, {0}, 0, 0, 0, 2},  {1, {0}, 1, 2, 0, 3},  {1, {0}, 3, 63, 0, 3}, {1, {0}, 0, 0, 2, 1},
    {1, {0}, 1, 63, 3, 2}, {1, {0}, 1, 40, 2, 1}, {1, {0}, 41, 63, 2, 1}, {1, {0}, 0, 0, 1, 0},
    {1, {0}, 1, 63, 1, 0},
};

// The list is built on the first call and shared by the tests after that, so the reference stays
// valid for the whole run.
const std::vector<Config>& Configs() {
  static const std::vector<Config> configs = {
      {"baseline_420", 3, COLOR_RGB, nullptr, "rgb24"},
      {"baseline_444", 3, COLOR_RGB, [](compress_object* c) { SetSampling(c, 1, 1); }, "rgb24"},
      {"baseline_422", 3, COLOR_RGB, [](compress_object* c) { SetSampling(c, 2, 1); }, "rgb24"},
      {"baseline_440", 3, COLOR_RGB, [](compress_object* c) { SetSampling(c, 1, 2); }, "rgb24"},
      {"plain_chroma_420", 3, COLOR_RGB, [](compress_object* c) { c->dct_scaled_chroma = 0; }, "rgb24"},
      {"optimized_420", 3, COLOR_RGB, [](compress_object* c) { c->optimize_tables = 1; }, "rgb24"},
      {"progressive_420", 3, COLOR_RGB, [](compress_object* c) { jpeg_simple_progression(c); }, "rgb24"},
      {"progressive_444_restart", 3, COLOR_RGB,
       [](compress_object* c) { SetSampling(c, 1, 1); jpeg_simple_progression(c); c->restart_mcus = 5; }, "rgb24"},
      {"restart_rows_420", 3, COLOR_RGB, [](compress_object* c) { c->restart_rows = 1; }, "rgb24"},
      {"restart_mcus_optimized", 3, COLOR_RGB, [](compress_object* c) { c->restart_mcus = 3; c->optimize_tables = 1; }, "rgb24"},
      {"fast_dct", 3, COLOR_RGB, [](compress_object* c) { c->dct_kind = DCT_FAST_INT; }, "rgb24"},
      {"float_dct", 3, COLOR_RGB, [](compress_object* c) { c->dct_kind = DCT_FLOAT; }, "rgb24"},
      {"smoothed", 3, COLOR_RGB, [](compress_object* c) { c->smoothing = 20; c->dct_scaled_chroma = 0; }, "rgb24"},
      {"grey", 1, COLOR_GRAY, nullptr, "gray"},
      {"grey_progressive", 1, COLOR_GRAY, [](compress_object* c) { jpeg_simple_progression(c); }, "gray"},
      {"grey_deep_progressive", 1, COLOR_GRAY,
       [](compress_object* c) {
         c->scan_script = kDeepScript;
         // Must equal the number of entries in kDeepScript, because the library receives the array
         // as a bare pointer.
         c->scan_count = 9;
         // A restart also ends a pending end-of-band run, so the interval of 7 mixes short runs
         // into the refinement scans.
         c->restart_mcus = 7;
       },
       "gray"},
      {"grey_from_rgb", 3, COLOR_RGB, [](compress_object* c) { jpeg_set_colorspace(c, COLOR_GRAY); }, "gray"},
      {"rgb_coded", 3, COLOR_RGB, [](compress_object* c) { jpeg_set_colorspace(c, COLOR_RGB); }, "rgb24"},
      {"half_scale", 3, COLOR_RGB, [](compress_object* c) { c->scale_numerator = 1; c->scale_denominator = 2; }, "rgb24"},
  };
  return configs;
}

// Reference pixels for a configuration: the input itself, its luminance for
// grey coded from RGB, or its 2:1 reduction for the half-scale file.
std::vector<uint8_t> Expected(const Config& k, const Image& img) {
  if (std::string(k.name) == "grey_from_rgb") {
    std::vector<uint8_t> y(static_cast<size_t>(img.width) * img.height);
    for (size_t i = 0; i < y.size(); ++i) {
      const uint8_t* p = &img.pixels[3 * i];
      // Fixed-point luminance: the weights add up to 65536, so white stays 255, and 32768 rounds
      // to nearest. Pure red gives (19595 * 255 + 32768) >> 16 = 76.
      y[i] = static_cast<uint8_t>((19595 * p[0] + 38470 * p[1] + 7471 * p[2] + 32768) >> 16);
    }
    return y;
  }
  if (std::string(k.name) == "half_scale") {
    // Odd sizes round up, so 61x47 is reduced to 31x24.
    const int w = (img.width + 1) / 2, h = (img.height + 1) / 2;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          int s = 0;
          for (int d = 0; d < 4; ++d) {
            // d / 2 selects the row and d % 2 the column of a 2x2 square. At an odd edge the last
            // pixel is repeated: for width 61 and x = 30, columns 60 and 61 both read 60.
            const int yy = std::min(2 * y + d / 2, img.height - 1), xx = std::min(2 * x + d % 2, img.width - 1);
            s += img.pixels[(static_cast<size_t>(yy) * img.width + xx) * 3 + ch];
          }
          out[(static_cast<size_t>(y) * w + x) * 3 + ch] = static_cast<uint8_t>((s + 2) / 4);
        }
    return out;
  }
  return img.pixels;
}

// Every kind of file decodes in an independent decoder close to the input.
TEST(CompressStream, IndependentDecoderReadsEveryKind) {
  if (!corvel_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  for (const Config& k : Configs()) {
    // None of these sizes fills its last MCU. 17x13 is one pixel wider than a 16-pixel MCU, and
    // 1x1 is almost entirely padding.
    for (const auto& size : {std::make_pair(61, 47), std::make_pair(1, 1), std::make_pair(17, 13)}) {
      Job job;
      job.image = SmoothImage(size.first, size.second, k.channels);
      job.input_space = k.space;
      job.configure = [&](compress_object* c) {
        if (k.configure) k.configure(c);
        jpeg_set_quality(c, 95, 1);
      };
      std::vector<uint8_t> out;
      ASSERT_EQ(Compress(job, &out), 0) << k.name;
      const std::string name = std::string(k.name) + "_" + std::to_string(size.first);
      const auto decoded = corvel_test::FfmpegDecode(out, k.pix_fmt, name);
      const auto expected = Expected(k, job.image);
      // Compare would accept a truncated picture, because it stops at the shorter vector.
      ASSERT_EQ(decoded.size(), expected.size()) << name;
      const Stats s = Compare(decoded, expected);
      // 34 dB is a mean squared error of about 26, or roughly 5 levels of typical error. That
      // leaves room for chroma lost to subsampling but not for a wrong table or a shifted block.
      EXPECT_GT(s.psnr, 34.0) << name << " max " << s.max_diff;
    }
  }
}

// The project's own decoder reads every kind of file to the pixels the
// independent decoder gives: within the references' own agreement (3) where
// chroma is full size, and closely where the two upsample chroma in their
// own ways.
TEST(CompressStream, ProjectDecoderAgreesWithIndependentDecoder) {
  if (!corvel_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  for (const Config& k : Configs()) {
    Job job;
    job.image = SmoothImage(61, 47, k.channels);
    job.input_space = k.space;
    job.configure = [&](compress_object* c) {
      if (k.configure) k.configure(c);
      jpeg_set_quality(c, 90, 1);
    };
    std::vector<uint8_t> out, ours;
    ASSERT_EQ(Compress(job, &out), 0) << k.name;
    ASSERT_EQ(corvel_test::DecodeWithCorvel(out, &ours), 0) << k.name;
    const auto theirs = corvel_test::FfmpegDecode(out, k.pix_fmt, std::string("own_") + k.name);
    ASSERT_EQ(ours.size(), theirs.size()) << k.name;
    const Stats s = Compare(ours, theirs);
    const std::string name = k.name;
    std::printf("%-26s ours vs ffmpeg: max %d, PSNR %.1f dB\n", k.name, s.max_diff, s.psnr);
    // Grey output counts as full chroma because it has none to upsample. The test on the name is
    // needed for grey_from_rgb, whose input has three channels.
    const bool full_chroma = k.channels == 1 || name.find("444") != std::string::npos ||
                             name.find("grey") != std::string::npos || name == "rgb_coded";
    if (full_chroma) {
      EXPECT_LE(s.max_diff, 3) << k.name;
    } else {
      // 38 dB allows a mean squared error of about 10. The largest difference is not limited here,
      // since two ways of upsampling can disagree strongly at single pixels.
      EXPECT_GT(s.psnr, 38.0) << k.name << " max " << s.max_diff;
    }
  }
}

// With the finest tables, full-resolution chroma and the accurate DCT, a
// re-encoded image stays within the rounding of the colour conversions.
TEST(CompressStream, Quality100Is444Lossless) {
  if (!corvel_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  Job job;
  job.image = corvel_test::MakeImage(96, 64, 3, 9);
  job.configure = [](compress_object* c) {
    jpeg_set_quality(c, 100, 1);
    SetSampling(c, 1, 1);
  };
  std::vector<uint8_t> out;
  ASSERT_EQ(Compress(job, &out), 0);
  // The coded planes match the converted input within one level; the
  // decoder's conversion back to RGB adds its own rounding.
  const auto planes = corvel_test::FfmpegDecode(out, "yuvj444p", "q100p");
  const size_t n = static_cast<size_t>(96) * 64;
  ASSERT_EQ(planes.size(), 3 * n);
  // Planar, to match the yuvj444p output: all Y samples, then all Cb, then all Cr.
  std::vector<uint8_t> ycc(3 * n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &job.image.pixels[3 * i];
    ycc[i] = static_cast<uint8_t>((19595 * p[0] + 38470 * p[1] + 7471 * p[2] + 32768) >> 16);
    // 8421375 is 128 * 65536 + 32767, the centre plus one less than a half. Pure blue then gives
    // 32768 * 255 + 8421375 = 16777215, which shifts down to 255; a full half would reach 256 and
    // wrap to 0 in a byte. The three weights add up to 0, so any grey pixel gives 128.
    ycc[n + i] = static_cast<uint8_t>((-11059 * p[0] - 21709 * p[1] + 32768 * p[2] + 8421375) >> 16);
    ycc[2 * n + i] = static_cast<uint8_t>((32768 * p[0] - 27439 * p[1] - 5329 * p[2] + 8421375) >> 16);
  }
  EXPECT_LE(Compare(planes, ycc).max_diff, 1);
  const auto decoded = corvel_test::FfmpegDecode(out, "rgb24", "q100");
  ASSERT_EQ(decoded.size(), job.image.pixels.size());
  const Stats s = Compare(decoded, job.image.pixels);
  EXPECT_LE(s.max_diff, 4);
  RecordProperty("max_diff", s.max_diff);
  // Grey goes through no colour conversion: within one level.
  job.image = corvel_test::MakeImage(96, 64, 1, 9);
  job.input_space = COLOR_GRAY;
  job.configure = [](compress_object* c) { jpeg_set_quality(c, 100, 1); };
  ASSERT_EQ(Compress(job, &out), 0);
  const Stats g = Compare(corvel_test::FfmpegDecode(out, "gray", "q100g"), job.image.pixels);
  EXPECT_LE(g.max_diff, 1);
}

// Reads a binary PPM with 8-bit samples. A missing file, an unexpected header or a short read
// leaves the pixel vector empty, so callers test that instead of a status.
Image ReadPpm(const std::string& path) {
  Image img;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return img;
  int maxval = 0;
  if (std::fscanf(f, "P6 %d %d %d", &img.width, &img.height, &maxval) == 3 && maxval == 255) {
    // A single whitespace byte separates the header from the pixels. Skipping more would lose
    // pixels whose value happens to equal a whitespace character.
    std::fgetc(f);
    img.pixels.resize(static_cast<size_t>(img.width) * img.height * 3);
    if (std::fread(img.pixels.data(), 1, img.pixels.size(), f) != img.pixels.size()) img.pixels.clear();
  }
  std::fclose(f);
  return img;
}

TEST(CompressStream, Quality75OnACorpusImage) {
  if (!corvel_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  Job job;
  job.image = ReadPpm(std::string(MEDIA_CORPUS_DIR) + "/jpeg/ff_mandel256_444_q8_opt.ppm");
  ASSERT_FALSE(job.image.pixels.empty());
  std::vector<uint8_t> out;
  ASSERT_EQ(Compress(job, &out), 0);
  const Stats s = Compare(corvel_test::FfmpegDecode(out, "rgb24", "q75"), job.image.pixels);
  std::printf("quality 75, 4:2:0 (mandelbrot), %dx%d: %zu bytes, PSNR %.2f dB, max %d\n", job.image.width, job.image.height,
              out.size(), s.psnr, s.max_diff);
  RecordProperty("psnr", std::to_string(s.psnr));
  EXPECT_GT(s.psnr, 22.0);  // an independent encoder gets 24.8 dB at this size
}

// Same input, same bytes, whichever kernels the processor allows; and
// optimised tables never cost bytes.
TEST(CompressStream, DeterministicAcrossKernelsAndOptimisedNeverLarger) {
  for (const Config& k : Configs()) {
    Job job;
    job.image = corvel_test::MakeImage(83, 45, k.channels, 3);
    job.input_space = k.space;
    job.configure = k.configure;
    std::vector<uint8_t> all, again, plain;
    ASSERT_EQ(Compress(job, &all), 0) << k.name;
    ASSERT_EQ(Compress(job, &again), 0) << k.name;
    EXPECT_EQ(all, again) << k.name;
    // With no processor features visible, the next Compress falls back to the reference kernels.
    // The mask outlives this test, so it is restored before the ASSERT below has a chance to
    // return.
    corvel::detail::SetCpuFlagsMask(0);
    const int rc = Compress(job, &plain);
    corvel::detail::SetCpuFlagsMask(~0u);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(all, plain) << k.name << ": SIMD and reference kernels differ";

    std::vector<uint8_t> optimised;
    job.configure = [&](compress_object* c) {
      if (k.configure) k.configure(c);
      c->optimize_tables = 1;
    };
    ASSERT_EQ(Compress(job, &optimised), 0) << k.name;
    // Equality has to be allowed: some configurations already use optimised tables, progressive
    // ones among them, and give the same file both times.
    EXPECT_LE(optimised.size(), all.size()) << k.name;
  }
}

// ------------------------------------------------------------ destinations

struct SuspendingDest {
  // Has to stay the first member: the library knows only this record, and the callbacks cast its
  // address back to the whole struct.
  destination_record pub;
  uint8_t buffer[6000];
  std::vector<uint8_t>* sink;
  // Flips with each flush request, so refused and accepted requests alternate.
  bool refuse_next;
  int suspensions;
};

void SuspendOpen(compress_object* c) {
  auto* d = reinterpret_cast<SuspendingDest*>(c->destination);
  // The library writes at next_output and counts space_left down, so the two are always reset
  // together.
  d->pub.next_output = d->buffer;
  d->pub.space_left = sizeof d->buffer;
}
// Refuses every other request; the caller then drains what is before the
// cursor and calls again.
uint8_t SuspendFlush(compress_object* c) {
  auto* d = reinterpret_cast<SuspendingDest*>(c->destination);
  if (d->refuse_next) {
    d->refuse_next = false;
    ++d->suspensions;
    // A zero tells the library to suspend. Nothing is saved or reset here, because the bytes after
    // the last completed position will be produced again.
    return 0;
  }
  d->refuse_next = true;
  // The library asks for a flush when the buffer is full, so all 6000 bytes are output and the
  // cursor is not consulted.
  d->sink->insert(d->sink->end(), d->buffer, d->buffer + sizeof d->buffer);
  d->pub.next_output = d->buffer;
  d->pub.space_left = sizeof d->buffer;
  return 1;
}
void Drain(SuspendingDest* d) {
  // Takes the bytes before the cursor and no others. After a suspension the rest of the buffer
  // belongs to unfinished work that will be repeated, and saving it would put those bytes in the
  // stream twice.
  d->sink->insert(d->sink->end(), d->buffer, d->pub.next_output);
  d->pub.next_output = d->buffer;
  d->pub.space_left = sizeof d->buffer;
}
void SuspendClose(compress_object* c) { Drain(reinterpret_cast<SuspendingDest*>(c->destination)); }

int CompressSuspending(const Image& img, std::vector<uint8_t>* out, int* suspensions) {
  static ErrorTrap trap;
  static compress_object c;
  static SuspendingDest dest;
  trap = ErrorTrap();
  corvel_test::InstallTrap(&c, &trap);
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&c);
    return trap.code;
  }
  jpeg_create_compress(&c);
  c.width = static_cast<uint32_t>(img.width);
  c.height = static_cast<uint32_t>(img.height);
  c.input_channels = 3;
  c.input_space = COLOR_RGB;
  jpeg_set_defaults(&c);
  c.restart_mcus = 2;
  dest.pub.open_output = SuspendOpen;
  dest.pub.flush_output = SuspendFlush;
  dest.pub.close_output = SuspendClose;
  dest.sink = out;
  // Starts with a refusal, so a stream that fills the buffer even once goes through the suspension
  // path.
  dest.refuse_next = true;
  dest.suspensions = 0;
  c.destination = &dest.pub;
  // The headers are written without a chance to retry, so they must fit in the empty buffer. Going
  // by the layout tested above they take about 630 bytes of the 6000.
  jpeg_start_compress(&c, 1);
  // next_row moves on for accepted rows only. Rebuilding the row pointers from it sends refused
  // rows again and skips none.
  while (c.next_row < c.height) {
    uint8_t* rows[5];
    uint32_t n = std::min<uint32_t>(5, c.height - c.next_row);
    for (uint32_t i = 0; i < n; ++i) rows[i] = const_cast<uint8_t*>(&img.pixels[(c.next_row + i) * img.width * 3]);
    // A count below n means the destination refused a flush. Without draining, the retry would
    // find the same full buffer.
    if (jpeg_write_scanlines(&c, rows, n) < n) Drain(&dest);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  *suspensions = dest.suspensions;
  return 0;
}

TEST(CompressDestinations, SuspendingEqualsMemory) {
  Image img = corvel_test::MakeImage(301, 203, 3, 4);
  std::vector<uint8_t> suspended;
  int suspensions = 0;
  ASSERT_EQ(CompressSuspending(img, &suspended, &suspensions), 0);
  // Shows that the refusal path really ran; without it, equal streams would prove nothing about
  // suspending.
  EXPECT_GE(suspensions, 2);
  Job job;
  job.image = img;
  job.configure = [](compress_object* c) { c->restart_mcus = 2; };
  std::vector<uint8_t> memory;
  ASSERT_EQ(Compress(job, &memory), 0);
  EXPECT_EQ(suspended, memory);
}

TEST(CompressDestinations, FileAndCallerBuffer) {
  Job job;
  job.image = corvel_test::MakeImage(64, 64, 3, 5);
  std::vector<uint8_t> memory;
  ASSERT_EQ(Compress(job, &memory), 0);

  static ErrorTrap trap;
  static compress_object c;
  static uint8_t caller_buffer[100];
  static uint8_t* buffer;
  static unsigned long size;
  std::memset(caller_buffer, 0xAB, sizeof caller_buffer);
  buffer = caller_buffer;
  // The headers alone exceed 100 bytes, so the memory destination is certain to outgrow this
  // buffer.
  size = sizeof caller_buffer;
  const std::string path = corvel_test::TempDir() + "/file_dest.jpg";
  static FILE* file;
  file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  corvel_test::InstallTrap(&c, &trap);
  const bool done = corvel_support::RunTrapped(&trap, [&] {
    jpeg_create_compress(&c);
    // One object writes both images, first to the file and then to memory, so changing the kind of
    // destination between images is covered too.
    for (int round = 0; round < 2; ++round) {
      c.width = c.height = 64;
      c.input_channels = 3;
      c.input_space = COLOR_RGB;
      jpeg_set_defaults(&c);
      if (round == 0) {
        jpeg_stdio_dest(&c, file);
      } else {
        jpeg_mem_dest(&c, &buffer, &size);
      }
      jpeg_start_compress(&c, 1);
      for (int y = 0; y < 64; ++y) {
        uint8_t* row = job.image.Row(y);
        jpeg_write_scanlines(&c, &row, 1);
      }
      jpeg_finish_compress(&c);
    }
  });
  jpeg_destroy_compress(&c);
  ASSERT_TRUE(done) << trap.message;
  std::fclose(file);
  // The caller's small buffer was copied into a library buffer and left alone.
  ASSERT_NE(buffer, caller_buffer);
  // The first byte of SOI has replaced the 0xAB fill, and byte 99 matches the stream, so the
  // caller's buffer was filled to its end before the output moved elsewhere.
  EXPECT_EQ(caller_buffer[0], 0xFF);
  EXPECT_EQ(caller_buffer[99], memory[99]);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), memory);
  // The final buffer is the caller's to free; caller_buffer is static storage and must not be
  // passed to free.
  std::free(buffer);
  file = std::fopen(path.c_str(), "rb");
  // The ten spare bytes let a file that is too long show up as a larger read instead of being cut
  // to the expected size.
  std::vector<uint8_t> from_file(memory.size() + 10);
  from_file.resize(std::fread(from_file.data(), 1, from_file.size(), file));
  std::fclose(file);
  EXPECT_EQ(from_file, memory);
}

// Raw planes in give the same stream as the same planes passed as YCbCr
// scanlines.
TEST(CompressApi, RawDataMatchesScanlines) {
  Image img = corvel_test::MakeImage(40, 24, 3, 6);
  Job job;
  job.image = img;
  job.input_space = COLOR_YCC;
  // With luma at 1x1 the three planes have equal size, so the raw path can take the scanline
  // samples unchanged.
  job.configure = [](compress_object* c) { SetSampling(c, 1, 1); };
  std::vector<uint8_t> scanlines;
  ASSERT_EQ(Compress(job, &scanlines), 0);

  static ErrorTrap trap;
  static compress_object c;
  static uint8_t* buffer;
  static unsigned long size;
  static std::vector<uint8_t> planes[3];
  buffer = nullptr;
  size = 0;
  for (int ch = 0; ch < 3; ++ch) {
    planes[ch].assign(40 * 24, 0);
    for (int i = 0; i < 40 * 24; ++i) planes[ch][i] = img.pixels[3 * i + ch];
  }
  static int state_after_start;
  static uint32_t rows_written[3];
  corvel_test::InstallTrap(&c, &trap);
  const bool done = corvel_support::RunTrapped(&trap, [&] {
    jpeg_create_compress(&c);
    c.width = 40;
    c.height = 24;
    c.input_channels = 3;
    c.input_space = COLOR_YCC;
    jpeg_set_defaults(&c);
    SetSampling(&c, 1, 1);
    // Must be set before jpeg_start_compress, which chooses between raw data and scanlines and
    // shows the choice in the state.
    c.raw_input = 1;
    jpeg_mem_dest(&c, &buffer, &size);
    jpeg_start_compress(&c, 1);
    state_after_start = c.state;
    // Raw data goes in whole MCU rows, eight lines at this sampling. 40 and 24 are both multiples
    // of 8, so the planes need no padding.
    for (uint32_t row = 0; row < 24; row += 8) {
      // jpeg_write_raw_data takes an array of components, each an array of row pointers, so
      // nothing is copied.
      uint8_t* ptrs[3][8];
      uint8_t** comps[3];
      for (int ch = 0; ch < 3; ++ch) {
        for (int r = 0; r < 8; ++r) ptrs[ch][r] = &planes[ch][(row + r) * 40];
        comps[ch] = ptrs[ch];
      }
      rows_written[row / 8] = jpeg_write_raw_data(&c, comps, 8);
    }
    jpeg_finish_compress(&c);
  });
  jpeg_destroy_compress(&c);
  ASSERT_TRUE(done) << trap.message;
  EXPECT_EQ(state_after_start, ENCODER_RAW);
  for (uint32_t written : rows_written) EXPECT_EQ(written, 8u);
  std::vector<uint8_t> raw(buffer, buffer + size);
  std::free(buffer);
  EXPECT_EQ(raw, scanlines);
}

TEST(CompressStream, RestartIntervalsPerScan) {
  Job job;
  job.image = SmoothImage(64, 48, 3);
  job.configure = [](compress_object* c) {
    jpeg_simple_progression(c);
    c->restart_rows = 1;
  };
  std::vector<uint8_t> out;
  ASSERT_EQ(Compress(job, &out), 0);
  // Interleaved DC scans have 4 MCUs a row, luma AC scans 8 and chroma AC
  // scans 4: each change of interval gets its own DRI.
  EXPECT_GE(CountMarkers(out, 0xDD), 5);
  // An interval could be declared and then ignored, so this looks for an actual RST0 in the data.
  EXPECT_GT(CountMarkers(out, 0xD0), 0);
  job.configure = [](compress_object* c) { c->restart_mcus = 0; };
  ASSERT_EQ(Compress(job, &out), 0);
  EXPECT_EQ(CountMarkers(out, 0xDD), 0);
}

}  // namespace

namespace {

// Progressive scans, optimised tables and restart markers change how the
// coefficients are coded, never what they are: an independent decoder must
// give exactly the pixels of the plain baseline file.
TEST(CompressStream, CodingVariantsCarryTheSameCoefficients) {
  if (!corvel_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  struct Variant {
    const char* name;
    std::function<void(compress_object*)> configure;
  };
  const Variant variants[] = {
      {"optimized", [](compress_object* c) { c->optimize_tables = 1; }},
      {"progressive", [](compress_object* c) { jpeg_simple_progression(c); }},
      {"progressive_restart", [](compress_object* c) { jpeg_simple_progression(c); c->restart_mcus = 3; }},
      {"restart_rows", [](compress_object* c) { c->restart_rows = 2; }},
  };
  // 0 is the default subsampled colour, 1 is 4:4:4 and 2 is grey.
  for (int sampling = 0; sampling < 3; ++sampling) {
    Job job;
    job.image = corvel_test::MakeImage(77, 51, sampling == 2 ? 1 : 3, 12);
    job.input_space = sampling == 2 ? COLOR_GRAY : COLOR_RGB;
    const char* fmt = sampling == 2 ? "gray" : "rgb24";
    auto base_config = [sampling](compress_object* c) {
      jpeg_set_quality(c, 80, 1);
      if (sampling == 1) SetSampling(c, 1, 1);
    };
    job.configure = base_config;
    std::vector<uint8_t> base;
    ASSERT_EQ(Compress(job, &base), 0);
    const auto expected = corvel_test::FfmpegDecode(base, fmt, "variant_base");
    // A failed decode gives an empty result, and two failures would otherwise compare as equal.
    ASSERT_FALSE(expected.empty());
    for (const Variant& v : variants) {
      job.configure = [&](compress_object* c) {
        // Runs first so that a variant shares the quality and sampling of the base file; different
        // steps would change the coefficients themselves.
        base_config(c);
        v.configure(c);
      };
      std::vector<uint8_t> out;
      ASSERT_EQ(Compress(job, &out), 0) << v.name;
      // A variant whose setting was ignored would match the pixels trivially, so its bytes have to
      // differ.
      EXPECT_NE(out, base) << v.name;
      EXPECT_EQ(corvel_test::FfmpegDecode(out, fmt, std::string("variant_") + v.name), expected)
          << v.name << " sampling " << sampling;
    }
  }
}

}  // namespace

namespace {

// Smoothing weights add up to one: a flat picture comes out unchanged, so
// its file equals the unsmoothed one byte for byte.
TEST(CompressStream, SmoothingLeavesFlatPicturesAlone) {
  for (int scaled = 0; scaled < 2; ++scaled) {
    Job job;
    job.image = corvel_test::MakeImage(37, 29, 3, 1);
    // Overwrites the generated picture with one colour, (60, 100, 140), so every neighbour that
    // smoothing averages has the same value.
    for (size_t i = 0; i < job.image.pixels.size(); ++i) job.image.pixels[i] = static_cast<uint8_t>(60 + 40 * (i % 3));
    job.configure = [scaled](compress_object* c) { c->dct_scaled_chroma = static_cast<uint8_t>(scaled); };
    std::vector<uint8_t> plain, smoothed;
    ASSERT_EQ(Compress(job, &plain), 0);
    job.configure = [scaled](compress_object* c) {
      c->dct_scaled_chroma = static_cast<uint8_t>(scaled);
      c->smoothing = 10;
    };
    ASSERT_EQ(Compress(job, &smoothed), 0);
    EXPECT_EQ(plain, smoothed) << "scaled chroma " << scaled;
  }
}

}  // namespace

namespace {

// Four-component files: CMYK stored as is, and CMYK coded as YCCK (inverted
// C, M, Y converted like RGB, K kept), read back by the project's decoder.
TEST(CompressStream, CmykAndYcckRoundTrip) {
  for (int coded : {COLOR_CMYK, COLOR_YCCK}) {
    Job job;
    job.image = SmoothImage(40, 24, 4);
    job.input_space = COLOR_CMYK;
    job.configure = [coded](compress_object* c) {
      jpeg_set_colorspace(c, coded);
      // Equal sampling for all four components means none is averaged down, which is what allows a
      // bound as tight as 3 at quality 100.
      for (int i = 0; i < 4; ++i) c->components[i].h_factor = c->components[i].v_factor = 1;
      jpeg_set_quality(c, 100, 1);
    };
    std::vector<uint8_t> out, decoded;
    ASSERT_EQ(Compress(job, &out), 0);
    EXPECT_EQ(Layout(out)[0], std::make_pair(0xEE, 14));
    ASSERT_EQ(corvel_test::DecodeWithCorvel(out, &decoded), 0) << coded;
    ASSERT_EQ(decoded.size(), job.image.pixels.size()) << coded;
    EXPECT_LE(Compare(decoded, job.image.pixels).max_diff, 3) << coded;
  }
}

}  // namespace

namespace {

// Raw 4:2:0 planes, averaged here the way the downsampler averages, give the
// stream that the same YCbCr picture gives through scanlines.
int CompressRaw420(const Image& img, const std::vector<uint8_t>* planes, int chroma_width, std::vector<uint8_t>* out) {
  static ErrorTrap trap;
  static compress_object c;
  static uint8_t* buffer;
  static unsigned long size;
  buffer = nullptr;
  size = 0;
  trap = ErrorTrap();
  corvel_test::InstallTrap(&c, &trap);
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return trap.code;
  }
  jpeg_create_compress(&c);
  c.width = static_cast<uint32_t>(img.width);
  c.height = static_cast<uint32_t>(img.height);
  c.input_channels = 3;
  c.input_space = COLOR_YCC;
  jpeg_set_defaults(&c);
  // With ordinary 8x8 chroma blocks an MCU row takes 16 luma lines and 8 lines of each chroma
  // plane, the shape passed below.
  c.dct_scaled_chroma = 0;
  c.raw_input = 1;
  jpeg_mem_dest(&c, &buffer, &size);
  jpeg_start_compress(&c, 1);
  for (uint32_t row = 0; row < c.height; row += 16) {
    uint8_t* luma[16];
    uint8_t* cb[8];
    uint8_t* cr[8];
    // Reads 16 full lines at a stride equal to the image width, so the height must be a multiple
    // of 16 unless the plane is padded.
    for (int r = 0; r < 16; ++r) luma[r] = const_cast<uint8_t*>(&planes[0][(row + r) * img.width]);
    for (int r = 0; r < 8; ++r) {
      cb[r] = const_cast<uint8_t*>(&planes[1][(row / 2 + r) * chroma_width]);
      cr[r] = const_cast<uint8_t*>(&planes[2][(row / 2 + r) * chroma_width]);
    }
    uint8_t** comps[3] = {luma, cb, cr};
    if (jpeg_write_raw_data(&c, comps, 16) != 16) return -1;
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  out->assign(buffer, buffer + size);
  std::free(buffer);
  return 0;
}

TEST(CompressApi, Raw420MatchesScanlines) {
  // The chroma planes are padded to whole blocks: 40 / 2 = 20 samples round up to 24, while 32 / 2
  // = 16 lines already fit.
  const int w = 40, h = 32, cw = 24, chh = 16;
  Image img = corvel_test::MakeImage(w, h, 3, 21);
  Job job;
  job.image = img;
  job.input_space = COLOR_YCC;
  job.configure = [](compress_object* c) { c->dct_scaled_chroma = 0; };
  std::vector<uint8_t> scanlines, raw;
  ASSERT_EQ(Compress(job, &scanlines), 0);
  std::vector<uint8_t> planes[3];
  planes[0].resize(static_cast<size_t>(w) * h);
  for (int i = 0; i < w * h; ++i) planes[0][i] = img.pixels[3 * i];
  for (int ch = 1; ch < 3; ++ch) {
    planes[ch].resize(static_cast<size_t>(cw) * chh);
    for (int y = 0; y < chh; ++y)
      for (int x = 0; x < cw; ++x) {
        int s = 0;
        for (int d = 0; d < 4; ++d) {
          // Columns 20 to 23 lie past the picture and repeat its last column, 39. Rows need no
          // limit, because 2 * 15 + 1 = 31 is the last line.
          const int xx = std::min(2 * x + d % 2, w - 1), yy = 2 * y + d / 2;
          s += img.pixels[(static_cast<size_t>(yy) * w + xx) * 3 + ch];
        }
        // The rounding term alternates between 1 and 2 along the row so that halves do not all go
        // the same way: a sum of 6 gives 7 >> 2 = 1 in an even column and 8 >> 2 = 2 in an odd
        // one. A fixed term would not match the scanline stream.
        planes[ch][y * cw + x] = static_cast<uint8_t>((s + 1 + (x & 1)) >> 2);
      }
  }
  ASSERT_EQ(CompressRaw420(img, planes, cw, &raw), 0);
  EXPECT_EQ(raw, scanlines);
}

}  // namespace

namespace {

struct ProgressLog {
  // Must stay first, because OnProgress casts the record's address back to the log.
  progress_record record;
  int calls = 0;
  int passes_total = 0;
  int max_pass = -1;
  long last_total = 0;
};

void OnProgress(common_object* o) {
  auto* log = reinterpret_cast<ProgressLog*>(o->progress_monitor);
  ++log->calls;
  // Copied at every report, so after compression the log holds the values of the last one.
  log->passes_total = log->record.passes_total;
  log->max_pass = std::max(log->max_pass, log->record.passes_done);
  log->last_total = log->record.units_total;
}

// The pass counts the controller announces: one for plain sequential work,
// two with optimised tables, two per scan for progressive Huffman scripts.
TEST(CompressApi, ProgressAndPassCounts) {
  struct Case {
    const char* name;
    std::function<void(compress_object*)> configure;
    int passes;
  };
  const Case cases[] = {
      {"sequential", nullptr, 1},
      {"optimized", [](compress_object* c) { c->optimize_tables = 1; }, 2},
      {"progressive", [](compress_object* c) { jpeg_simple_progression(c); }, 20},
  };
  for (const Case& k : cases) {
    static ProgressLog log;
    log = ProgressLog();
    // Has to follow the reset above, which would otherwise clear the callback.
    log.record.on_progress = OnProgress;
    Job job;
    job.image = SmoothImage(48, 32, 3);
    job.configure = [&](compress_object* c) {
      if (k.configure) k.configure(c);
      c->progress_monitor = &log.record;
    };
    std::vector<uint8_t> out;
    ASSERT_EQ(Compress(job, &out), 0) << k.name;
    EXPECT_EQ(log.passes_total, k.passes) << k.name;
    EXPECT_GT(log.calls, 0) << k.name;
    // The last report of a multi-pass image counts MCU rows (2), of a
    // single pass image rows (32).
    EXPECT_EQ(log.last_total, k.passes > 1 ? 2 : 32) << k.name;
  }
}

}  // namespace

namespace {

// Multi-pass work with a memory budget far below the whole-image arrays:
// they live in temporary files, nothing is left for recording the symbols
// of the statistics passes (the output passes walk the blocks again), and
// the stream is the same byte for byte.
TEST(CompressStream, SpilledCoefficientArraysGiveTheSameStream) {
  for (bool progressive : {false, true}) {
    Job job;
    job.image = corvel_test::MakeImage(203, 131, 3, 14);
    auto configure = [progressive](compress_object* c) {
      c->optimize_tables = 1;
      if (progressive) jpeg_simple_progression(c);
    };
    job.configure = configure;
    std::vector<uint8_t> in_memory, spilled;
    ASSERT_EQ(Compress(job, &in_memory), 0);
    job.configure = [configure](compress_object* c) {
      configure(c);
      // Set before compression starts, when the arrays are allocated. The luma plane alone has 203
      // * 131 = 26593 samples, so the coefficients cannot fit in 20000 bytes.
      c->memory->memory_limit = 20000;
    };
    ErrorTrap trap;
    ASSERT_EQ(Compress(job, &spilled, &trap), 0);
    // Message 109 marks the opening of a temporary file. Without this check the test would still
    // pass if the limit had no effect.
    EXPECT_GT(trap.traces[109], 0) << "no temporary file was opened";
    EXPECT_EQ(spilled, in_memory) << (progressive ? "progressive" : "optimised");
  }
}

}  // namespace

namespace {

// A grey picture of flat 8x8 blocks has no AC data at all: each AC scan is
// one end-of-band run over all 33124 blocks, longer than a run can say, so
// the encoder must cut it at 32767. The file must still decode to exactly
// the pixels of its baseline twin.
TEST(CompressStream, EndOfBandRunsLongerThanTheLimit) {
  if (!corvel_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  Job job;
  // 182 blocks each way make 182 * 182 = 33124, just above 32767, so a run has to be split into
  // 32767 and 357.
  const int side = 182 * 8;
  job.image.width = job.image.height = side;
  job.image.channels = 1;
  job.image.pixels.resize(static_cast<size_t>(side) * side);
  // The value depends on x / 8 and y / 8 alone, so it is constant inside a block and changes from
  // one block to the next. DC coding stays busy while the AC coefficients are all zero.
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      job.image.pixels[static_cast<size_t>(y) * side + x] = static_cast<uint8_t>(100 + (x / 8 + y / 8) % 50);
  job.input_space = COLOR_GRAY;
  job.rows_per_call = 64;
  std::vector<uint8_t> baseline, progressive;
  ASSERT_EQ(Compress(job, &baseline), 0);
  job.configure = [](compress_object* c) { jpeg_simple_progression(c); };
  ASSERT_EQ(Compress(job, &progressive), 0);
  const auto expected = corvel_test::FfmpegDecode(baseline, "gray", "eob_base");
  // A full-size baseline decode is required first, so that two failed decodes cannot count as a
  // match.
  ASSERT_EQ(expected.size(), job.image.pixels.size());
  EXPECT_EQ(corvel_test::FfmpegDecode(progressive, "gray", "eob_prog"), expected);
}

}  // namespace
