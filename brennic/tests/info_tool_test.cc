// brennic-info on corpus files (every directory printed, --dir, --verify on
// a damaged file) and brennic-copy writing the PackBits and LogLuv schemes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Drives the two command-line tools as a user would, through a shell, and judges them by exit
// status and printed text. Tool paths are joined into command lines that one helper runs,
// returning the exit code with the captured output. The copy tests also reopen the written files
// with the TIFF library and compare decoded samples with the source. A shared fixture skips the
// tests when either binary cannot be executed. Redirections in each command decide whether
// messages, normal output or both reach the captured text.
std::string Tool(const std::string& name) { return std::string(MEDIA_BINARY_DIR) + "/brennic/" + name; }

struct ToolResult {
  // Stays -1 when the command could not be started or did not exit normally, so it matches neither
  // 0 nor 1.
  int status = -1;
  std::string out;
};

// Runs a shell command line; its standard output and exit status.
ToolResult Shell(const std::string& command) {
  ToolResult r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string Corpus(const std::string& leaf) { return brennic_test::CorpusDir() + "/" + leaf; }

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(Tool("brennic-info").c_str(), X_OK) != 0 || access(Tool("brennic-copy").c_str(), X_OK) != 0)
      GTEST_SKIP() << "the tools are not built";
  }
};

TEST_F(Tools, InfoPrintsEveryDirectoryAndVerifies) {
  // Only the exit status of this run is checked; its text is replaced by the next run's.
  ToolResult r = Shell(Tool("brennic-info") + " --verify " + Corpus("tw_bigtiff_ii_2dirs.tif") + " 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  const std::string golden = std::string(MEDIA_SOURCE_DIR) + "/brennic/tests/golden/tw_bigtiff_ii_2dirs.txt";
  auto bytes = brennic_test::ReadFileBytes(golden);
  std::string want(bytes.begin(), bytes.end());
  // The golden text has the strip tables, which --verify alone does not print.
  r = Shell(Tool("brennic-info") + " --strips --verify " + Corpus("tw_bigtiff_ii_2dirs.tif") + " 2>/dev/null");
  EXPECT_EQ(r.out, want);
  r = Shell(Tool("brennic-info") + " --dir 1 " + Corpus("tw_bigtiff_ii_2dirs.tif"));
  EXPECT_EQ(r.status, 0);
  // Position 0 means the output begins with this header, so nothing was printed for the directory
  // before it.
  EXPECT_EQ(r.out.find("TIFF Directory at offset 0x27a8 (10152)\n"), 0u) << r.out;
  r = Shell(Tool("brennic-info") + " --dir 5 " + Corpus("tw_bigtiff_ii_2dirs.tif") + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("has no directory 5"), std::string::npos) << r.out;
}

// A damaged strip is reported by --verify (one line naming it) with exit 1,
// and the directory is still printed.
TEST_F(Tools, VerifyReportsTheStripsThatFail) {
  // The order of redirections matters: standard error goes to the pipe first, then standard output
  // is discarded. Swapped, both would be discarded and r.out would be empty.
  ToolResult r = Shell(Tool("brennic-info") + " --verify " + Corpus("bad_lzw_corrupt_codes.tif") + " 2>&1 >/dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("bad_lzw_corrupt_codes.tif: directory 0: strip "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cannot be decoded"), std::string::npos) << r.out;
  // The same damaged file without --verify exits with 0, which ties the failure status above to
  // the strip check.
  r = Shell(Tool("brennic-info") + " " + Corpus("bad_lzw_corrupt_codes.tif") + " 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("TIFF Directory at offset"), 0u);
}

TEST_F(Tools, CopyWritesPackBits) {
  const std::string out = brennic_test::TempPath("packbits.tif");
  for (const char* leaf : {"ff_rgb24_lzw.tif", "tw_gray4_packbits.tif", "ff_rgb48le_packbits.tif"}) {
    SCOPED_TRACE(leaf);
    ToolResult r = Shell(Tool("brennic-copy") + " --quiet --compression packbits --tiles 16x16 " + Corpus(leaf) + " " + out);
    ASSERT_EQ(r.status, 0);
    TIFF* a = TIFFOpen(Corpus(leaf).c_str(), "r");
    TIFF* b = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(b, nullptr);
    // Starting from 0 makes a missing tag fail the comparison.
    uint16_t compression = 0;
    TIFFGetField(b, TIFF_TAG_COMPRESSION, &compression);
    EXPECT_EQ(compression, TIFF_COMPRESSION_PACKBITS);
    EXPECT_TRUE(brennic_test::ReadAllSamples(a) == brennic_test::ReadAllSamples(b));
    TIFFClose(a);
    TIFFClose(b);
  }
  std::remove(out.c_str());
}

// LogLuv between its schemes: 32-bit to 24-bit and back keeps the colours
// within the 24-bit encoding's steps; a non-LogLuv input is refused with one
// line.
TEST_F(Tools, CopyWritesLogLuv) {
  const std::string in = brennic_test::TempPath("luv32.tif"), mid = in + ".24.tif", back = in + ".32.tif";
  const uint32_t width = 16, height = 4;
  std::vector<float> xyz(width * height * 3);
  for (uint32_t i = 0; i < width * height; ++i) {
    // Luminance rises evenly in the exponent: i = 0 gives 0.01, i = 32 about 0.316 and i = 63
    // about 8.98. This stays between 0.0001 and 20, where the 10-bit luminance code reaches its
    // ends.
    const float y = static_cast<float>(std::pow(10.0, -2.0 + 3.0 * i / (width * height)));
    xyz[3 * i] = 0.9f * y;
    xyz[3 * i + 1] = y;
    xyz[3 * i + 2] = (i % 3 == 0 ? 0.3f : 1.0f) * y;
  }
  TIFF* w = TIFFOpen(in.c_str(), "w");
  brennic_test::SetImageTags(w, width, height, 32, 3, 1, TIFF_PHOTOMETRIC_LOGLUV);
  // One strip holds the whole image, so strip 0 is all that has to be written here and read in the
  // lambda below.
  TIFFSetField(w, TIFF_TAG_ROWS_PER_STRIP, height);
  TIFFSetField(w, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_VANTOLOG);
  // Set after the compression, because this tag belongs to the codec; it declares the buffer to be
  // float XYZ.
  TIFFSetField(w, TIFF_TAG_VANTOLOG_DATA_FMT, TIFF_VANTOLOG_FORMAT_FLOAT);
  TIFFSetField(w, TIFF_TAG_STO_NITS, 100.0);
  ASSERT_GT(TIFFWriteEncodedStrip(w, 0, xyz.data(), static_cast<int32_t>(xyz.size() * 4)), 0);
  TIFFClose(w);
  ASSERT_EQ(Shell(Tool("brennic-copy") + " --quiet --compression vantolog24 " + in + " " + mid).status, 0);
  ASSERT_EQ(Shell(Tool("brennic-copy") + " --quiet --compression vantolog " + mid + " " + back).status, 0);
  auto floats = [](const std::string& path) {
    std::vector<float> v(16 * 4 * 3);
    TIFF* r = TIFFOpen(path.c_str(), "r");
    if (r == nullptr) return std::vector<float>{};
    TIFFSetField(r, TIFF_TAG_VANTOLOG_DATA_FMT, TIFF_VANTOLOG_FORMAT_FLOAT);
    // A failed read yields an empty vector. A strip shorter than the image would leave zeros at
    // the end, which the luminance ratio below rejects.
    if (TIFFReadEncodedStrip(r, 0, v.data(), static_cast<int32_t>(v.size() * 4)) <= 0) v.clear();
    TIFFClose(r);
    return v;
  };
  const auto a = floats(in), c = floats(back);
  ASSERT_EQ(a.size(), c.size());
  // Luminance within two 24-bit steps, chromaticity within two squares
  // (24-bit files dither by default).
  for (size_t i = 0; i < a.size(); i += 3) {
    // A ratio gives dark and bright pixels the same relative tolerance, here about 0.022.
    EXPECT_NEAR(c[i + 1] / a[i + 1], 1.0, 2 * (std::exp2(1.0 / 64) - 1)) << i;
    // The sums are the denominators of u' = 4X/s and v' = 9Y/s, in which luminance cancels out.
    // For X, Y, Z in the ratio 0.9 : 1 : 1, s is 18.9, so u' is about 0.190 and v' about 0.476.
    const double sa = a[i] + 15.0 * a[i + 1] + 3.0 * a[i + 2], sc = c[i] + 15.0 * c[i + 1] + 3.0 * c[i + 2];
    EXPECT_NEAR(4 * c[i] / sc, 4 * a[i] / sa, 0.007) << i;
    EXPECT_NEAR(9 * c[i + 1] / sc, 9 * a[i + 1] / sa, 0.007) << i;
  }
  ToolResult r = Shell(Tool("brennic-info") + " " + mid);
  EXPECT_NE(r.out.find("  Compression Scheme: VantoLog24\n  Photometric Interpretation: CIE Log2(L) (u',v')\n"),
            std::string::npos)
      << r.out;
  // The factor was set only on the first file, so finding it here shows that the copy carried it
  // over.
  EXPECT_NE(r.out.find("  Sample to Nits conversion factor: 1.0000e+02\n"), std::string::npos) << r.out;
  // The intermediate file has been inspected by now, so its path can serve as the output of the
  // refused copy.
  r = Shell(Tool("brennic-copy") + " --quiet --compression vantolog " + Corpus("ff_rgb24_lzw.tif") + " " + mid +
            " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Inappropriate photometric interpretation 2 for VantoLog compression"), std::string::npos)
      << r.out;
  // Both streams are captured, so any extra line on either one breaks this count.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  for (const std::string& p : {in, mid, back}) std::remove(p.c_str());
}

}  // namespace
