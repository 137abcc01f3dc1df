// brennic-convert on the corpus: every good file converts (or names the
// codec it lacks), the output holds the library's raster, alpha gives PAM,
// and the directory and orientation options do what they say.
#include <gtest/gtest.h>

#include <cstdlib>

#include "brennic.h"
#include "tests/test_support.h"

namespace {

// The binary comes from the build tree, so PATH plays no part in which tool is tested. Convert
// runs it and Pixels reads back what it wrote.
std::string Tool() { return std::string(MEDIA_BINARY_DIR) + "/brennic/brennic-convert"; }

struct ToolResult {
  int status = -1;
  std::string err;
};

// Hands args to the shell as they stand, so options and paths are split at spaces and a path must
// hold no space or shell character. Standard error goes through a temporary file, which is read
// and then removed.
ToolResult Convert(const std::string& args) {
  const std::string err = brennic_test::TempPath("stderr");
  ToolResult r;
  const int s = std::system((Tool() + " --quiet " + args + " 2>" + err + " >/dev/null").c_str());
  // std::system returns a wait status, not an exit code; -1 stands for a shell that did not exit
  // normally.
  r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  const auto bytes = brennic_test::ReadFileBytes(err);
  r.err.assign(bytes.begin(), bytes.end());
  std::remove(err.c_str());
  return r;
}

// The pixels of a PPM or PAM file as written by the tool (header skipped).
std::vector<uint8_t> Pixels(const std::string& path, bool* pam) {
  auto bytes = brennic_test::ReadFileBytes(path);
  *pam = bytes.size() > 2 && bytes[1] == '7';
  const std::string text(bytes.begin(), bytes.end());
  // ENDHDR and its newline are seven bytes, so adding 7 gives the first raster byte however many
  // header lines come before.
  size_t at = *pam ? text.find("ENDHDR\n") + 7 : 0;
  if (!*pam) {
    // A PPM header from the tool is three lines, so the raster starts after the third newline: the
    // lines P6, 5 3 and 255 take 3 + 4 + 4 bytes, and at ends on 11.
    for (int newlines = 0; newlines < 3 && at < text.size(); ++at)
      if (text[at] == '\n') ++newlines;
  }
  return std::vector<uint8_t>(bytes.begin() + std::min(at, bytes.size()), bytes.end());
}

bool AllCodecsBuilt(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  bool built = true;
  // TIFFOpen has already read the first directory, so the check comes before the step to the next
  // one. One unconfigured codec in any directory gives false.
  do {
    uint16_t c = 1;
    TIFFGetFieldDefaulted(tif, TIFF_TAG_COMPRESSION, &c);
    built = built && TIFFIsCODECConfigured(c);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return built;
}

TEST(ConvertTool, EveryGoodCorpusFile) {
  brennic_test::MessageLog quiet;
  for (const auto& row : brennic_test::ReadManifest()) {
    const std::string file = row["file"];
    if (file.rfind("bad_", 0) == 0) continue;
    const std::string in = brennic_test::CorpusDir() + "/" + file;
    const std::string stem = brennic_test::TempPath("convert");
    const ToolResult r = Convert("--all " + in + " " + stem + ".ppm");
    const int dirs = std::atoi(row["directories"].c_str());
    for (int d = 0; d < dirs; ++d) {
      std::remove((stem + "-" + std::to_string(d) + ".ppm").c_str());
      // Whether a directory came out as PPM or PAM depends on its alpha, so both names are tried;
      // removing a name that does not exist merely fails.
      std::remove((stem + "-" + std::to_string(d) + ".pam").c_str());
    }
    // Failures are one line (warnings aside) with the reader's reason.
    size_t failure_lines = 0;
    for (size_t at = 0; at < r.err.size();) {
      const size_t end = r.err.find('\n', at);
      // The prefix is 26 characters long, and a line counts as a failure unless it starts with it.
      if (r.err.compare(at, 26, "brennic-convert: warning: ") != 0) ++failure_lines;
      at = end == std::string::npos ? r.err.size() : end + 1;
    }
    const char* reason = nullptr;
    // The order matters for a file with both problems: 32-bit samples are expected to be reported
    // ahead of a codec that is not built.
    if (row["bits_per_sample"].rfind("32", 0) == 0) {
      reason = "Sorry, can not handle images with 32-bit samples";
    } else if (!AllCodecsBuilt(in)) {
      reason = "Sorry, requested compression method is not configured";
    }
    if (reason == nullptr) {
      EXPECT_EQ(r.status, 0) << file << ": " << r.err;
      EXPECT_EQ(failure_lines, 0u) << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << file;
      EXPECT_NE(r.err.find(reason), std::string::npos) << file << ": " << r.err;
      EXPECT_EQ(failure_lines, 1u) << r.err;
    }
  }
}

TEST(ConvertTool, OutputHoldsTheReferencePixels) {
  const std::string dir = brennic_test::CorpusDir();
  const auto ref = brennic_test::ReadFileBytes(dir + "/ff_rgb24_lzw.p0.rgba");
  const std::string stem = brennic_test::TempPath("rgb");
  ASSERT_EQ(Convert(dir + "/ff_rgb24_lzw.tif " + stem + ".pam").status, 0);
  bool pam = true;
  const auto got = Pixels(stem + ".ppm", &pam);  // no alpha: PPM, whatever the name said
  std::remove((stem + ".ppm").c_str());
  EXPECT_FALSE(pam);
  ASSERT_EQ(got.size(), ref.size() / 4 * 3);
  for (size_t i = 0; i < got.size() / 3; ++i)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(got[3 * i + c], ref[4 * i + c]) << i;

  // Bottom-left: the same rows in reverse order.
  ASSERT_EQ(Convert("--orientation bottom-left " + dir + "/ff_rgb24_lzw.tif " + stem + ".ppm").status, 0);
  const auto flipped = Pixels(stem + ".ppm", &pam);
  std::remove((stem + ".ppm").c_str());
  // The image is 203 pixels wide, so a row is 609 bytes; the first flipped row must equal the last
  // row of the default output.
  const size_t row = 203 * 3;
  ASSERT_EQ(flipped.size(), got.size());
  EXPECT_TRUE(std::equal(flipped.begin(), flipped.begin() + row, got.end() - row));
}

TEST(ConvertTool, AlphaGivesPamAndDirChoosesTheDirectory) {
  const std::string dir = brennic_test::CorpusDir();
  const std::string stem = brennic_test::TempPath("alpha");
  ASSERT_EQ(Convert(dir + "/utif_rgba_raw_mm.tif " + stem + ".ppm").status, 0);
  bool pam = false;
  const auto got = Pixels(stem + ".pam", &pam);
  std::remove((stem + ".pam").c_str());
  EXPECT_TRUE(pam);
  EXPECT_EQ(got.size(), size_t{45} * 33 * 4);

  ASSERT_EQ(Convert("--dir 1 " + dir + "/tw_bigtiff_ii_2dirs.tif " + stem + ".ppm").status, 0);
  const auto second = Pixels(stem + ".ppm", &pam);
  std::remove((stem + ".ppm").c_str());
  const auto ref = brennic_test::ReadFileBytes(dir + "/tw_bigtiff_ii_2dirs.p1.rgba");
  ASSERT_EQ(second.size(), ref.size() / 4 * 3);
  // Byte 3i of the PPM and byte 4i of the reference are both red; the other two channels are not
  // compared here.
  for (size_t i = 0; i < second.size() / 3; ++i) ASSERT_EQ(second[3 * i], ref[4 * i]) << i;

  const ToolResult none = Convert("--dir 5 " + dir + "/tw_bigtiff_ii_2dirs.tif " + stem + ".ppm");
  EXPECT_EQ(none.status, 1);
  // Status 2 marks a command the tool will not take, here for its output extension, as against
  // status 1 for a directory that is not there.
  EXPECT_EQ(Convert(dir + "/ff_rgb24_lzw.tif " + stem + ".png").status, 2);
}

}  // namespace
