// Writes that cannot succeed: data laid out for another YCbCr subsampling
// than the directory says, and a file whose writes start failing. Each must
// fail with a clear message, a bounded number of them, and never touch
// memory past the caller's buffer.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

namespace {

using brennic_test::MemFile;
using brennic_test::MessageLog;
using brennic_test::OpenMem;

// A 16x16 8-bit YCbCr directory; `subsampling` 0 leaves the tag unset (2, 2).
void SetUpYCbCr(TIFF* tif, uint16_t subsampling, bool tiled) {
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, 16u);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, 16u);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 8);
  TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 3);
  TIFFSetField(tif, TIFF_TAG_PLANAR_CONFIG, TIFF_PLANAR_CONTIG);
  TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, TIFF_PHOTOMETRIC_YCBCR);
  TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_NONE);
  if (subsampling != 0) TIFFSetField(tif, TIFF_TAG_YCBCR_SUBSAMPLING, subsampling, subsampling);
  if (tiled) {
    TIFFSetField(tif, TIFF_TAG_TILE_WIDTH, 16u);
    TIFFSetField(tif, TIFF_TAG_TILE_LENGTH, 16u);
  } else {
    TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, 16u);
  }
}

// 4:4:4 rows (768 bytes for 16x16) given to a directory that says 2:2
// (384-byte strips and tiles): the strip write is refused, the tile write
// takes the tile's size only; with 1,1 set the same data is written whole.
// The buffer is exactly the data's size, so a read past it is caught by the
// address sanitizer build.
TEST(MismatchedSubsampling, IsRefusedOrClampedNeverOverrun) {
  const std::vector<uint8_t> rows(16 * 16 * 3, 0x5A);
  for (bool tiled : {false, true}) {
    SCOPED_TRACE(tiled ? "tiles" : "strips");
    for (uint16_t subsampling : {0, 1}) {
      MemFile f;
      TIFF* tif = OpenMem(f, "w");
      ASSERT_NE(tif, nullptr);
      SetUpYCbCr(tif, subsampling, tiled);
      std::vector<uint8_t> data(rows);
      MessageLog log;
      const int32_t n = tiled ? TIFFWriteEncodedTile(tif, 0, data.data(), static_cast<int32_t>(data.size()))
                              : TIFFWriteEncodedStrip(tif, 0, data.data(), static_cast<int32_t>(data.size()));
      if (subsampling == 1) {
        EXPECT_EQ(n, 768) << log.All();
        EXPECT_TRUE(log.errors.empty()) << log.All();
      } else if (tiled) {
        EXPECT_EQ(n, 384);
      } else {
        EXPECT_EQ(n, -1);
        EXPECT_TRUE(log.HasError("768 bytes given for strip 0, which holds at most 384")) << log.All();
      }
      TIFFClose(tif);
    }
  }
}

// What one failing-write scenario reported.
struct FaultOutcome {
  int messages = 0;
  int failed_calls = 0;
  uint32_t strips = 0;
};

enum class WriteBy { kScanline, kStrip };

FaultOutcome WriteUntilTheFileFails(uint16_t compression, WriteBy by) {
  MemFile f;
  f.fail_after = 10000;
  FaultOutcome o;
  MessageLog log;
  TIFF* tif = OpenMem(f, "w");
  if (tif == nullptr) return o;
  const uint32_t width = 2000, height = 2000, rps = 64;
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, width);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, height);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 8);
  TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 1);
  TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  TIFFSetField(tif, TIFF_TAG_COMPRESSION, compression);
  TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, rps);
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * rps);
  // Noise that LZW cannot squeeze into its buffer.
  uint32_t seed = 12345;
  for (uint8_t& p : pixels) {
    seed = seed * 1103515245u + 12345u;
    p = static_cast<uint8_t>(seed >> 24);
  }
  o.strips = (height + rps - 1) / rps;
  if (by == WriteBy::kScanline) {
    for (uint32_t y = 0; y < height; ++y)
      if (TIFFWriteScanline(tif, pixels.data() + (y % rps) * width, y, 0) <= 0) ++o.failed_calls;
  } else {
    for (uint32_t s = 0; s < o.strips; ++s) {
      std::vector<uint8_t> copy(pixels);
      if (TIFFWriteEncodedStrip(tif, s, copy.data(), static_cast<int32_t>(copy.size())) <= 0) ++o.failed_calls;
    }
  }
  TIFFClose(tif);
  o.messages = static_cast<int>(log.errors.size());
  return o;
}

struct FaultCase {
  const char* name;
  uint16_t compression;
  WriteBy by;
};

class FailingWrites : public ::testing::TestWithParam<FaultCase> {};

// A file that stops taking bytes after 10 kB: every strip after that fails
// and says so, but once per strip (plus the close), not once per scanline.
TEST_P(FailingWrites, ReportOncePerStrip) {
  const FaultCase& c = GetParam();
  FaultOutcome o = WriteUntilTheFileFails(c.compression, c.by);
  ASSERT_EQ(o.strips, 32u);
  EXPECT_GT(o.failed_calls, 0);
  EXPECT_GT(o.messages, 0);
  EXPECT_LE(o.messages, static_cast<int>(o.strips) + 2);
}

INSTANTIATE_TEST_SUITE_P(All, FailingWrites,
                         ::testing::Values(FaultCase{"none_scanlines", TIFF_COMPRESSION_NONE, WriteBy::kScanline},
                                           FaultCase{"none_strips", TIFF_COMPRESSION_NONE, WriteBy::kStrip},
                                           FaultCase{"lzw_scanlines", TIFF_COMPRESSION_LZW, WriteBy::kScanline},
                                           FaultCase{"lzw_strips", TIFF_COMPRESSION_LZW, WriteBy::kStrip}),
                         [](const auto& p) { return std::string(p.param.name); });

// After a failed strip the handle still writes: a strip that fits once the
// file takes bytes again is written, and reads back.
TEST(FailingWrites, LaterStripsStillWriteWhenTheFileRecovers) {
  MemFile f;
  TIFF* tif = OpenMem(f, "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, 64u);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, 16u);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 8);
  TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, 8u);
  std::vector<uint8_t> strip(64 * 8, 7);
  {
    MessageLog log;
    f.fail_after = 0;
    EXPECT_LE(TIFFWriteEncodedStrip(tif, 0, strip.data(), static_cast<int32_t>(strip.size())), 0);
    EXPECT_EQ(log.errors.size(), 1u) << log.All();
  }
  f.fail_after = -1;
  EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, strip.data(), static_cast<int32_t>(strip.size())), 512);
  EXPECT_EQ(TIFFWriteEncodedStrip(tif, 1, strip.data(), static_cast<int32_t>(strip.size())), 512);
  TIFFClose(tif);
  tif = OpenMem(f, "r");
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(brennic_test::ReadAllSamples(tif), std::vector<uint8_t>(64 * 16, 7));
  TIFFClose(tif);
}

}  // namespace
