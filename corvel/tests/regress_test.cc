// Inputs that once went wrong (found by fuzzing or reported), each with what
// it must do now. The files are inputs of the decoding fuzz target: the
// stream, then one byte of options that only the fuzz target reads. The
// fuzz targets also replay tests/regress/decode and tests/regress/compress
// (the latter holds compression settings, which must finish or stop through
// the error manager), so the sanitizer builds run them with every option.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/messages.h"
#include "test_support.h"

namespace {

using corvel_test::ReadFile;
using corvel_test::TestDecoder;

enum class Outcome { kDecode, kWarn, kFail };

struct Regression {
  const char* file;   // below tests/regress/
  Outcome outcome;
  int code;           // kFail: the fatal message; kWarn: a warning that must be raised
  const char* text;   // kFail: its text
  const char* story;  // what went wrong once
};

const Regression kRegressions[] = {
    {"decode/ac_selector_out_of_range.bin", Outcome::kFail, corvel::detail::kMsgHuffmanTableUndefined,
     "Huffman table 0x07 was not defined", "a scan's AC table selector out of range"},
    {"decode/one_pixel_blocks_store.bin", Outcome::kFail, corvel::detail::kMsgUnsupportedMarker,
     "Unsupported marker type 0xbe", "one-pixel stored blocks made the coefficient store slow to fill"},
};

// Named by file in test listings.
void PrintTo(const Regression& r, std::ostream* os) { *os << r.file; }

std::string RegressPath(const std::string& name) { return std::string(MEDIA_SOURCE_DIR) + "/corvel/tests/regress/" + name; }

class Regressions : public ::testing::TestWithParam<Regression> {};

TEST_P(Regressions, DoWhatTheTableSays) {
  const Regression& r = GetParam();
  std::vector<uint8_t> bytes = ReadFile(RegressPath(r.file));
  ASSERT_GT(bytes.size(), 1u) << r.file;
  bytes.pop_back();  // the fuzz target's options
  TestDecoder t;
  static std::vector<uint8_t> row;
  const int fatal = t.Run([&] {
    jpeg_mem_src(&t.d, bytes.data(), bytes.size());
    jpeg_read_header(&t.d, 1);
    jpeg_start_decompress(&t.d);
    row.assign(static_cast<size_t>(t.d.out_width) * static_cast<size_t>(t.d.out_color_count), 0);
    uint8_t* rows[1] = {row.data()};
    while (t.d.rows_read < t.d.out_height) jpeg_read_scanlines(&t.d, rows, 1);
    jpeg_finish_decompress(&t.d);
  });
  switch (r.outcome) {
    case Outcome::kDecode:
      EXPECT_EQ(fatal, 0) << t.errors.fatal_text;
      EXPECT_EQ(t.errors.warnings_seen, 0);
      break;
    case Outcome::kWarn:
      EXPECT_EQ(fatal, 0) << t.errors.fatal_text;
      EXPECT_GT(t.Count(r.code), 0);
      break;
    case Outcome::kFail:
      EXPECT_EQ(fatal, r.code);
      EXPECT_STREQ(t.errors.fatal_text, r.text);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Regressions, ::testing::ValuesIn(kRegressions),
                         [](const ::testing::TestParamInfo<Regression>& param) {
                           std::string name = param.param.file;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
