// The LogLuv codec: the encodings' known values (from their formulas),
// round trips through files in every data form of LogL, LogLuv32 and
// LogLuv24, the refusals with their messages, a change of data form between
// strips, and damaged data.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "codecs/logluv.h"
#include "test_support.h"

namespace {

using brennic_test::MemFile;
namespace bd = brennic::detail;

constexpr double kUNeutral = 0.210526316, kVNeutral = 0.473684211;

void Chromaticity(const float xyz[3], double* u, double* v) {
  const double s = xyz[0] + 15.0 * xyz[1] + 3.0 * xyz[2];
  *u = 4.0 * xyz[0] / s;
  *v = 9.0 * xyz[1] / s;
}

TEST(LogLuvValues, LogL16) {
  EXPECT_EQ(bd::LogL16fromY(1.0, 0), 0x4000);
  EXPECT_NEAR(bd::LogL16toY(0x4000), std::exp2(0.5 / 256), 1e-12);
  EXPECT_EQ(bd::LogL16fromY(0.0, 0), 0);  // black
  EXPECT_EQ(bd::LogL16toY(0), 0.0);
  EXPECT_EQ(bd::LogL16fromY(2.0, 0), 0x4000 + 256);
  EXPECT_EQ(bd::LogL16fromY(0.5, 0), 0x4000 - 256);
  EXPECT_EQ(bd::LogL16fromY(-1.0, 0), 0xC000);
  EXPECT_LT(bd::LogL16toY(0xC000), 0.0);
  EXPECT_EQ(bd::LogL16fromY(1e20, 0), 0x7FFF);
  EXPECT_EQ(bd::LogL16fromY(-1e20, 0), 0xFFFF);
  EXPECT_EQ(bd::LogL16fromY(1e-20, 0), 0);
  // Luminance across 36 decades keeps within one step (2^(1/256)).
  for (int k = -18; k <= 18; ++k) {
    const double y = std::pow(10.0, k);
    const int le = bd::LogL16fromY(y, 0);
    EXPECT_EQ(le, static_cast<int>(256.0 * (std::log2(y) + 64.0))) << y;
    EXPECT_NEAR(bd::LogL16toY(le) / y, 1.0, std::exp2(1.0 / 256) - 1) << y;
  }
}

TEST(LogLuvValues, LogL10) {
  EXPECT_EQ(bd::LogL10fromY(1.0, 0), 768);
  EXPECT_EQ(bd::LogL10fromY(20.0, 0), 1023);
  EXPECT_EQ(bd::LogL10fromY(0.0001, 0), 0);
  for (int k = -3; k <= 1; ++k) {
    const double y = std::pow(10.0, k);
    EXPECT_NEAR(bd::LogL10toY(bd::LogL10fromY(y, 0)) / y, 1.0, std::exp2(1.0 / 64) - 1) << y;
  }
}

struct Colour {
  const char* name;
  float xyz[3];
};

class LogLuvColours : public ::testing::TestWithParam<Colour> {};

// The white point, saturated colours and a dim and a bright grey come back
// with their luminance within one step and their chromaticity within one
// square (24-bit) or one index (32-bit).
TEST_P(LogLuvColours, BothEncodingsKeepLuminanceAndChromaticity) {
  const Colour& c = GetParam();
  double u, v;
  Chromaticity(c.xyz, &u, &v);
  float back[3];
  double bu, bv;
  bd::LogLuv24toXYZ(bd::LogLuv24fromXYZ(c.xyz, 0), back);
  Chromaticity(back, &bu, &bv);
  EXPECT_NEAR(back[1] / c.xyz[1], 1.0, std::exp2(1.0 / 64) - 1);
  EXPECT_NEAR(bu, u, 0.0035);
  EXPECT_NEAR(bv, v, 0.0035);
  bd::LogLuv32toXYZ(bd::LogLuv32fromXYZ(c.xyz, 0), back);
  Chromaticity(back, &bu, &bv);
  EXPECT_NEAR(back[1] / c.xyz[1], 1.0, std::exp2(1.0 / 256) - 1);
  EXPECT_NEAR(bu, u, 1.0 / 410);
  EXPECT_NEAR(bv, v, 1.0 / 410);
  const uint32_t p32 = bd::LogLuv32fromXYZ(c.xyz, 0);
  EXPECT_EQ((p32 >> 8) & 0xFF, static_cast<uint32_t>(410 * u));
  EXPECT_EQ(p32 & 0xFF, static_cast<uint32_t>(410 * v));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogLuvColours,
    ::testing::Values(Colour{"white_d65", {0.9505f, 1.0f, 1.089f}}, Colour{"red", {0.4124f, 0.2126f, 0.0193f}},
                      Colour{"green", {0.3576f, 0.7152f, 0.1192f}}, Colour{"blue", {0.1805f, 0.0722f, 0.9505f}},
                      Colour{"dim_grey", {0.0095f, 0.01f, 0.0109f}}, Colour{"bright_grey", {9.505f, 10.0f, 10.89f}}),
    [](const ::testing::TestParamInfo<Colour>& p) { return std::string(p.param.name); });

TEST(LogLuvValues, BlackAndNeutral) {
  const float black[3] = {0, 0, 0};
  const uint32_t p24 = bd::LogLuv24fromXYZ(black, 0);
  EXPECT_EQ(p24 >> 14, 0u);
  EXPECT_EQ(static_cast<int>(p24 & 0x3FFF), bd::LogLuvUvEncode(kUNeutral, kVNeutral, 0));
  EXPECT_EQ(bd::LogLuv32fromXYZ(black, 0), (86u << 8) | 194u);  // 410 u', 410 v' of the neutral point
  float back[3] = {1, 1, 1};
  bd::LogLuv24toXYZ(p24, back);
  EXPECT_EQ(back[0], 0.0f);
  EXPECT_EQ(back[1], 0.0f);
  // The neutral point's square holds it.
  double u, v;
  ASSERT_EQ(bd::LogLuvUvDecode(&u, &v, bd::LogLuvUvEncode(kUNeutral, kVNeutral, 0)), 0);
  EXPECT_NEAR(u, kUNeutral, 0.0035);
  EXPECT_NEAR(v, kVNeutral, 0.0035);
  EXPECT_EQ(bd::LogLuvUvDecode(&u, &v, 16289), -1);
  EXPECT_EQ(bd::LogLuvUvDecode(&u, &v, 0), 0);
  EXPECT_NEAR(u, 0.247663 + 0.00175, 1e-6);
  EXPECT_NEAR(v, 0.01694 + 0.00175, 1e-6);
}

// A chromaticity outside the table takes a square of about the same hue.
TEST(LogLuvValues, OutOfGamutKeepsTheHue) {
  for (double angle = -3.0; angle < 3.14; angle += 0.5) {
    const double u = kUNeutral + 0.5 * std::cos(angle), v = kVNeutral + 0.5 * std::sin(angle);
    double du, dv;
    ASSERT_EQ(bd::LogLuvUvDecode(&du, &dv, bd::LogLuvUvEncode(u, v, 0)), 0);
    double diff = std::atan2(dv - kVNeutral, du - kUNeutral) - angle;
    diff = std::remainder(diff, 2 * M_PI);
    EXPECT_LT(std::fabs(diff), 0.2) << angle;
  }
}

TEST(LogLuvValues, DisplayTransform) {
  const float white[3] = {0.9505f, 1.0f, 1.089f};
  uint8_t rgb[3];
  bd::LogLuvXYZtoRGB24(white, rgb);
  // R = 2.690 X - 1.276 Y - 0.414 Z and so on, then 256 sqrt.
  const double r = 2.690 * 0.9505 - 1.276 - 0.414 * 1.089;
  EXPECT_EQ(rgb[0], r >= 1 ? 255 : static_cast<int>(256 * std::sqrt(r)));
  const float black[3] = {0, 0, 0};
  bd::LogLuvXYZtoRGB24(black, rgb);
  EXPECT_EQ(rgb[0] + rgb[1] + rgb[2], 0);
}

// ---- Files ----

constexpr uint32_t kWidth = 23, kHeight = 6, kRowsPerStrip = 3;

// A test image of luminance from deep shadow to highlights and varied
// chromaticity, as float XYZ.
std::vector<float> TestXYZ() {
  std::vector<float> xyz(kWidth * kHeight * 3);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      const double lum = std::pow(10.0, -3.0 + 4.0 * x / (kWidth - 1));
      const double u = 0.17 + 0.02 * y, v = 0.42 + 0.01 * (x % 5);
      // XYZ from Y, u', v'.
      const double s = 1.0 / (6 * u - 16 * v + 12), cx = 9 * u * s, cy = 4 * v * s;
      float* p = &xyz[(y * kWidth + x) * 3];
      p[0] = static_cast<float>(cx / cy * lum);
      p[1] = static_cast<float>(lum);
      p[2] = static_cast<float>((1 - cx - cy) / cy * lum);
    }
  // A flat stretch, so that the byte planes hold runs.
  for (uint32_t x = 0; x < 10; ++x)
    for (int c = 0; c < 3; ++c) xyz[(2 * kWidth + x) * 3 + c] = xyz[2 * kWidth * 3 + c];
  return xyz;
}

// The tags of a written LogL or LogLuv image, in the order a writer sets
// them: the compression last, so that the codec's own tags can follow.
// `tile` 0 lays the image out in strips of `rows_per_strip` rows.
void SetLogLuvTags(TIFF* w, uint32_t width, uint32_t height, uint16_t photometric, uint16_t spp, uint16_t scheme,
                   uint32_t rows_per_strip, uint32_t tile = 0, int planar = 1) {
  TIFFSetField(w, TIFF_TAG_IMAGE_WIDTH, width);
  TIFFSetField(w, TIFF_TAG_IMAGE_LENGTH, height);
  TIFFSetField(w, TIFF_TAG_PHOTOMETRIC, photometric);
  TIFFSetField(w, TIFF_TAG_PLANAR_CONFIG, planar);
  TIFFSetField(w, TIFF_TAG_SAMPLES_PER_PIXEL, spp);
  if (tile == 0) {
    TIFFSetField(w, TIFF_TAG_ROWS_PER_STRIP, rows_per_strip);
  } else {
    TIFFSetField(w, TIFF_TAG_TILE_WIDTH, tile);
    TIFFSetField(w, TIFF_TAG_TILE_LENGTH, tile);
  }
  TIFFSetField(w, TIFF_TAG_COMPRESSION, scheme);
}

// Writes an image in the given data form (scanline by scanline for float
// data, by strips for the rest); 1 on success.
bool WriteImage(MemFile& f, uint16_t scheme, uint16_t photometric, int format, const void* data, size_t pixel_bytes,
                uint16_t spp, int planar = 1, std::string* error = nullptr, int dither = -1) {
  f = MemFile{};
  brennic_test::MessageLog log;
  TIFF* w = brennic_test::OpenMem(f, "w");
  SetLogLuvTags(w, kWidth, kHeight, photometric, spp, scheme, kRowsPerStrip, 0, planar);
  bool ok = TIFFSetField(w, TIFF_TAG_VANTOLOG_DATA_FMT, format) == 1;
  if (dither >= 0) ok = ok && TIFFSetField(w, TIFF_TAG_VANTOLOG_ENCODE, dither) == 1;
  TIFFSetField(w, TIFF_TAG_STO_NITS, 179.0);
  auto* bytes = static_cast<uint8_t*>(const_cast<void*>(data));
  const size_t row = kWidth * pixel_bytes;
  const bool by_rows = format == TIFF_VANTOLOG_FORMAT_FLOAT;
  for (uint32_t y = 0; by_rows && ok && y < kHeight; ++y) ok = TIFFWriteScanline(w, bytes + y * row, y, 0) == 1;
  for (uint32_t s = 0; !by_rows && ok && s * kRowsPerStrip < kHeight; ++s)
    ok = TIFFWriteEncodedStrip(w, s, bytes + s * kRowsPerStrip * row, static_cast<int32_t>(kRowsPerStrip * row)) > 0;
  TIFFClose(w);
  if (error != nullptr) *error = log.All();
  return ok && log.errors.empty();
}

// The test image, given as float XYZ, in LogLuv coded by `scheme`.
bool WriteTestImage(MemFile& f, uint16_t scheme = TIFF_COMPRESSION_VANTOLOG) {
  const std::vector<float> xyz = TestXYZ();
  return WriteImage(f, scheme, TIFF_PHOTOMETRIC_LOGLUV, TIFF_VANTOLOG_FORMAT_FLOAT, xyz.data(), 12, 3);
}

// The whole image in a data form (-1: the codec's guess), strip by strip.
std::vector<uint8_t> ReadImage(MemFile& f, int format, size_t pixel_bytes) {
  TIFF* r = brennic_test::OpenMem(f, "r");
  if (r == nullptr) return {};
  if (format >= 0 && !TIFFSetField(r, TIFF_TAG_VANTOLOG_DATA_FMT, format)) {
    TIFFClose(r);
    return {};
  }
  std::vector<uint8_t> out(kWidth * kHeight * pixel_bytes);
  const size_t strip = kWidth * kRowsPerStrip * pixel_bytes;
  for (uint32_t s = 0; s * kRowsPerStrip < kHeight; ++s)
    if (TIFFReadEncodedStrip(r, s, out.data() + s * strip, static_cast<int32_t>(strip)) != static_cast<int32_t>(strip)) {
      TIFFClose(r);
      return {};
    }
  TIFFClose(r);
  return out;
}

const float* AsFloats(const std::vector<uint8_t>& v) { return reinterpret_cast<const float*>(v.data()); }

struct SchemeCase {
  const char* name;
  uint16_t scheme;
  double y_step;   // relative luminance step
  double uv_step;  // chromaticity step
};

class LogLuvFiles : public ::testing::TestWithParam<SchemeCase> {};

// Float XYZ in, float XYZ out within the encoding's quantisation; the raw
// words and 16-bit Luv survive another round exactly (or within one step);
// 8-bit display values equal the display transform of the float read.
TEST_P(LogLuvFiles, RoundTripsInEveryDataForm) {
  const SchemeCase& c = GetParam();
  const std::vector<float> xyz = TestXYZ();
  MemFile f;
  std::string why;
  ASSERT_TRUE(WriteImage(f, c.scheme, TIFF_PHOTOMETRIC_LOGLUV, TIFF_VANTOLOG_FORMAT_FLOAT, xyz.data(), 12, 3, 1, &why))
      << why;
  {
    TIFF* r = brennic_test::OpenMem(f, "r");
    ASSERT_NE(r, nullptr);
    uint16_t bps = 0, spp = 0, format = 0;
    double nits = 0;
    TIFFGetField(r, TIFF_TAG_BITS_PER_SAMPLE, &bps);
    TIFFGetField(r, TIFF_TAG_SAMPLES_PER_PIXEL, &spp);
    TIFFGetField(r, TIFF_TAG_SAMPLE_FORMAT, &format);
    TIFFGetField(r, TIFF_TAG_STO_NITS, &nits);
    EXPECT_EQ(bps, 16);  // the stored form, not the caller's
    EXPECT_EQ(spp, 3);
    EXPECT_EQ(format, TIFF_SAMPLE_FORMAT_INT);
    EXPECT_EQ(nits, 179.0);
    TIFFClose(r);
  }
  const auto floats = ReadImage(f, TIFF_VANTOLOG_FORMAT_FLOAT, 12);
  ASSERT_EQ(floats.size(), xyz.size() * 4);
  for (size_t i = 0; i < kWidth * kHeight; ++i) {
    const float* got = AsFloats(floats) + 3 * i;
    double u, v, gu, gv;
    Chromaticity(&xyz[3 * i], &u, &v);
    Chromaticity(got, &gu, &gv);
    ASSERT_NEAR(got[1] / xyz[3 * i + 1], 1.0, c.y_step) << i;
    ASSERT_NEAR(gu, u, c.uv_step) << i;
    ASSERT_NEAR(gv, v, c.uv_step) << i;
  }
  // Raw words: written back as read, they read the same.
  const auto raw = ReadImage(f, TIFF_VANTOLOG_FORMAT_RAW, 4);
  ASSERT_FALSE(raw.empty());
  MemFile g;
  ASSERT_TRUE(WriteImage(g, c.scheme, TIFF_PHOTOMETRIC_LOGLUV, TIFF_VANTOLOG_FORMAT_RAW, raw.data(), 4, 1, 1, &why))
      << why;
  EXPECT_EQ(ReadImage(g, TIFF_VANTOLOG_FORMAT_RAW, 4), raw);
  // 16-bit Luv, the default form for reading: again a fixed point.
  const auto luv = ReadImage(f, -1, 6);
  ASSERT_FALSE(luv.empty());
  EXPECT_EQ(ReadImage(f, TIFF_VANTOLOG_FORMAT_16BIT, 6), luv);
  MemFile h;
  // (Without dithering, which 24-bit files have by default.)
  ASSERT_TRUE(
      WriteImage(h, c.scheme, TIFF_PHOTOMETRIC_LOGLUV, TIFF_VANTOLOG_FORMAT_16BIT, luv.data(), 6, 3, 1, &why, 0))
      << why;
  EXPECT_EQ(ReadImage(h, TIFF_VANTOLOG_FORMAT_RAW, 4), raw);
  // 8-bit display values.
  const auto rgb = ReadImage(f, TIFF_VANTOLOG_FORMAT_8BIT, 3);
  ASSERT_FALSE(rgb.empty());
  for (size_t i = 0; i < kWidth * kHeight; ++i) {
    uint8_t want[3];
    bd::LogLuvXYZtoRGB24(AsFloats(floats) + 3 * i, want);
    ASSERT_EQ(std::vector<uint8_t>(rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3), std::vector<uint8_t>(want, want + 3));
  }
}

// The RGBA reader shows a LogLuv image through the codec's 8-bit display
// form: the raster holds those values, opaque, rows from the bottom.
TEST_P(LogLuvFiles, RGBAImageShowsTheDisplayValues) {
  const std::vector<float> xyz = TestXYZ();
  MemFile f;
  std::string why;
  ASSERT_TRUE(WriteImage(f, GetParam().scheme, TIFF_PHOTOMETRIC_LOGLUV, TIFF_VANTOLOG_FORMAT_FLOAT, xyz.data(), 12, 3,
                         1, &why))
      << why;
  const auto rgb = ReadImage(f, TIFF_VANTOLOG_FORMAT_8BIT, 3);
  ASSERT_FALSE(rgb.empty());
  TIFF* r = brennic_test::OpenMem(f, "r");
  ASSERT_NE(r, nullptr);
  char reason[1024] = "";
  ASSERT_EQ(1, TIFFRGBAImageOK(r, reason)) << reason;
  std::vector<uint32_t> raster(kWidth * kHeight, 0);
  ASSERT_EQ(1, TIFFReadRGBAImage(r, kWidth, kHeight, raster.data(), 1));
  TIFFClose(r);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint32_t p = raster[(kHeight - 1 - y) * kWidth + x];
      const uint8_t* want = &rgb[(y * kWidth + x) * 3];
      ASSERT_EQ(TIFFGetR(p), want[0]) << x << "," << y;
      ASSERT_EQ(TIFFGetG(p), want[1]) << x << "," << y;
      ASSERT_EQ(TIFFGetB(p), want[2]) << x << "," << y;
      ASSERT_EQ(TIFFGetA(p), 255u) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, LogLuvFiles,
                         ::testing::Values(SchemeCase{"LogLuv32", TIFF_COMPRESSION_VANTOLOG, std::exp2(1.0 / 256) - 1,
                                                      1.0 / 410},
                                           SchemeCase{"LogLuv24", TIFF_COMPRESSION_VANTOLOG24,
                                                      std::exp2(1.0 / 64) - 1, 0.0035}),
                         [](const ::testing::TestParamInfo<SchemeCase>& p) { return std::string(p.param.name); });

TEST(LogLFiles, RoundTripsInEveryDataForm) {
  const std::vector<float> xyz = TestXYZ();
  std::vector<float> y(kWidth * kHeight);
  for (size_t i = 0; i < y.size(); ++i) y[i] = xyz[3 * i + 1];
  y[5] = -2.5f;  // LogL keeps the sign
  MemFile f;
  std::string why;
  ASSERT_TRUE(WriteImage(f, TIFF_COMPRESSION_VANTOLOG, TIFF_PHOTOMETRIC_LOGL, TIFF_VANTOLOG_FORMAT_FLOAT, y.data(), 4, 1,
                         1, &why))
      << why;
  const auto floats = ReadImage(f, TIFF_VANTOLOG_FORMAT_FLOAT, 4);
  ASSERT_EQ(floats.size(), y.size() * 4);
  for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(AsFloats(floats)[i] / y[i], 1.0, std::exp2(1.0 / 256) - 1) << i;
  const auto words = ReadImage(f, -1, 2);  // guessed: 16-bit
  ASSERT_FALSE(words.empty());
  MemFile g;
  ASSERT_TRUE(WriteImage(g, TIFF_COMPRESSION_VANTOLOG, TIFF_PHOTOMETRIC_LOGL, TIFF_VANTOLOG_FORMAT_16BIT, words.data(),
                         2, 1, 1, &why))
      << why;
  EXPECT_EQ(ReadImage(g, TIFF_VANTOLOG_FORMAT_16BIT, 2), words);
  const auto grey = ReadImage(f, TIFF_VANTOLOG_FORMAT_8BIT, 1);
  ASSERT_FALSE(grey.empty());
  for (size_t i = 0; i < y.size(); ++i) {
    const double yy = AsFloats(floats)[i];
    EXPECT_EQ(grey[i], yy <= 0 ? 0 : yy >= 1 ? 255 : static_cast<int>(256 * std::sqrt(yy))) << i;
  }
}

// The form the caller reads in may change between strips: the next strip is
// delivered in the new form.
TEST(LogLuvFiles, DataFormChangeBetweenStrips) {
  MemFile f;
  ASSERT_TRUE(WriteTestImage(f));
  const auto rgb = ReadImage(f, TIFF_VANTOLOG_FORMAT_8BIT, 3);
  TIFF* r = brennic_test::OpenMem(f, "r");
  ASSERT_TRUE(TIFFSetField(r, TIFF_TAG_VANTOLOG_DATA_FMT, TIFF_VANTOLOG_FORMAT_FLOAT));
  std::vector<float> strip(kWidth * kRowsPerStrip * 3);
  ASSERT_GT(TIFFReadEncodedStrip(r, 0, strip.data(), -1), 0);
  ASSERT_TRUE(TIFFSetField(r, TIFF_TAG_VANTOLOG_DATA_FMT, TIFF_VANTOLOG_FORMAT_8BIT));
  int format = -1;
  ASSERT_TRUE(TIFFGetField(r, TIFF_TAG_VANTOLOG_DATA_FMT, &format));
  EXPECT_EQ(format, TIFF_VANTOLOG_FORMAT_8BIT);
  EXPECT_EQ(TIFFStripSize(r), static_cast<int32_t>(kWidth * kRowsPerStrip * 3));
  std::vector<uint8_t> second(kWidth * kRowsPerStrip * 3);
  ASSERT_EQ(TIFFReadEncodedStrip(r, 1, second.data(), -1), static_cast<int32_t>(second.size()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), rgb.begin() + second.size()));
  TIFFClose(r);
}

TEST(LogLuvFiles, Refusals) {
  brennic_test::MessageLog log;
  MemFile f;
  TIFF* w = brennic_test::OpenMem(f, "w");
  ASSERT_TRUE(TIFFSetField(w, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_VANTOLOG));
  EXPECT_FALSE(TIFFSetField(w, TIFF_TAG_VANTOLOG_ENCODE, 2));
  EXPECT_TRUE(log.HasError("LogLuvVSetField: Unknown encoding 2 for LogLuv compression")) << log.All();
  EXPECT_FALSE(TIFFSetField(w, TIFF_TAG_VANTOLOG_DATA_FMT, 7));
  EXPECT_TRUE(log.HasError("mem.tif: Unknown data format 7 for LogLuv compression")) << log.All();
  TIFFClose(w);

  const std::vector<float> xyz = TestXYZ();
  std::string why;
  EXPECT_FALSE(WriteImage(f, TIFF_COMPRESSION_VANTOLOG, TIFF_PHOTOMETRIC_LOGLUV, TIFF_VANTOLOG_FORMAT_FLOAT, xyz.data(),
                          4, 3, 2, &why));
  EXPECT_NE(why.find("LogLuvInitState: VantoLog compression cannot handle non-contiguous data"), std::string::npos)
      << why;
  EXPECT_FALSE(WriteImage(f, TIFF_COMPRESSION_VANTOLOG, TIFF_PHOTOMETRIC_LOGLUV, TIFF_VANTOLOG_FORMAT_8BIT, xyz.data(),
                          3, 3, 1, &why));
  EXPECT_NE(why.find("VantoLog compression supported only for XYZ, Luv, or raw data"), std::string::npos) << why;
  EXPECT_FALSE(WriteImage(f, TIFF_COMPRESSION_VANTOLOG, TIFF_PHOTOMETRIC_LOGL, TIFF_VANTOLOG_FORMAT_RAW, xyz.data(), 4,
                          1, 1, &why));
  EXPECT_NE(why.find("No support for converting user data format to LogL"), std::string::npos) << why;
  EXPECT_FALSE(WriteImage(f, TIFF_COMPRESSION_VANTOLOG, TIFF_PHOTOMETRIC_RGB, TIFF_VANTOLOG_FORMAT_FLOAT, xyz.data(),
                          12, 3, 1, &why));
  EXPECT_NE(why.find("LogLuvSetupEncode: Inappropriate photometric interpretation 2 for VantoLog compression; must "
                     "be either LogLUV or LogL"),
            std::string::npos)
      << why;
}

// Cut planes and cut 3-byte pixels end the read with an error, and nothing
// is written past the caller's buffer (the sanitizer build checks).
TEST(LogLuvFiles, CutDataIsAnError) {
  for (uint16_t scheme : {TIFF_COMPRESSION_VANTOLOG, TIFF_COMPRESSION_VANTOLOG24}) {
    MemFile f;
    ASSERT_TRUE(WriteTestImage(f, scheme));
    TIFF* r = brennic_test::OpenMem(f, "r");
    std::vector<uint8_t> raw(4096);
    const int32_t n = TIFFReadRawStrip(r, 0, raw.data(), static_cast<int32_t>(raw.size()));
    ASSERT_GT(n, 10);
    TIFFClose(r);
    for (int32_t cut : {1, n / 3, n - 1}) {
      MemFile g;
      TIFF* w = brennic_test::OpenMem(g, "w");
      TIFFSetField(w, TIFF_TAG_BITS_PER_SAMPLE, 16);
      SetLogLuvTags(w, kWidth, kRowsPerStrip, TIFF_PHOTOMETRIC_LOGLUV, 3, scheme, kRowsPerStrip);
      TIFFWriteRawStrip(w, 0, raw.data(), cut);
      TIFFClose(w);
      brennic_test::MessageLog log;
      r = brennic_test::OpenMem(g, "r");
      ASSERT_NE(r, nullptr);
      std::vector<float> out(kWidth * kRowsPerStrip * 3);
      EXPECT_TRUE(TIFFSetField(r, TIFF_TAG_VANTOLOG_DATA_FMT, TIFF_VANTOLOG_FORMAT_FLOAT));
      EXPECT_EQ(TIFFReadEncodedStrip(r, 0, out.data(), static_cast<int32_t>(out.size() * 4)), -1);
      EXPECT_TRUE(log.HasError("Not enough data at row")) << log.All();
      TIFFClose(r);
    }
  }
}

}  // namespace

namespace {

// Tiles go row by row through the codec too, with the translation buffer
// sized for a whole tile; edge tiles come back as written.
TEST(LogLuvFiles, TilesRoundTrip) {
  const uint32_t width = 40, height = 20, tile = 16;
  MemFile f;
  TIFF* w = brennic_test::OpenMem(f, "w");
  SetLogLuvTags(w, width, height, TIFF_PHOTOMETRIC_LOGLUV, 1, TIFF_COMPRESSION_VANTOLOG, 0, tile);
  ASSERT_TRUE(TIFFSetField(w, TIFF_TAG_VANTOLOG_DATA_FMT, TIFF_VANTOLOG_FORMAT_RAW));
  std::vector<std::vector<uint32_t>> tiles;
  uint32_t seed = 3;
  for (uint32_t ty = 0; ty < height; ty += tile)
    for (uint32_t tx = 0; tx < width; tx += tile) {
      std::vector<uint32_t> t(tile * tile);
      for (auto& word : t) {
        seed = seed * 1103515245u + 12345u;
        word = (seed % 5 == 0) ? 0x40005A6Au : seed;  // runs and noise in every plane
      }
      ASSERT_GT(TIFFWriteTile(w, t.data(), tx, ty, 0, 0), 0);
      tiles.push_back(t);
    }
  TIFFClose(w);
  TIFF* r = brennic_test::OpenMem(f, "r");
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(TIFFSetField(r, TIFF_TAG_VANTOLOG_DATA_FMT, TIFF_VANTOLOG_FORMAT_RAW));
  std::vector<uint32_t> t(tile * tile);
  for (uint32_t i = 0; i < tiles.size(); ++i) {
    ASSERT_EQ(TIFFReadEncodedTile(r, i, t.data(), -1), static_cast<int32_t>(t.size() * 4));
    EXPECT_EQ(t, tiles[i]) << "tile " << i;
  }
  TIFFClose(r);
}

}  // namespace

namespace {

// Writing may change the caller's form between strips as well: each strip
// is encoded from the form set when it was written.
TEST(LogLuvFiles, DataFormChangeBetweenWrittenStrips) {
  MemFile f;
  ASSERT_TRUE(WriteTestImage(f));
  const auto raw = ReadImage(f, TIFF_VANTOLOG_FORMAT_RAW, 4);
  const auto luv = ReadImage(f, TIFF_VANTOLOG_FORMAT_16BIT, 6);
  ASSERT_FALSE(raw.empty());
  MemFile g;
  TIFF* w = brennic_test::OpenMem(g, "w");
  SetLogLuvTags(w, kWidth, kHeight, TIFF_PHOTOMETRIC_LOGLUV, 3, TIFF_COMPRESSION_VANTOLOG, kRowsPerStrip);
  ASSERT_TRUE(TIFFSetField(w, TIFF_TAG_VANTOLOG_DATA_FMT, TIFF_VANTOLOG_FORMAT_RAW));
  const size_t pixels = kWidth * kRowsPerStrip;
  ASSERT_GT(TIFFWriteEncodedStrip(w, 0, const_cast<uint8_t*>(raw.data()), static_cast<int32_t>(pixels * 4)), 0);
  ASSERT_TRUE(TIFFSetField(w, TIFF_TAG_VANTOLOG_DATA_FMT, TIFF_VANTOLOG_FORMAT_16BIT));
  ASSERT_GT(TIFFWriteEncodedStrip(w, 1, const_cast<uint8_t*>(luv.data() + pixels * 6), static_cast<int32_t>(pixels * 6)),
            0);
  TIFFClose(w);
  EXPECT_EQ(ReadImage(g, TIFF_VANTOLOG_FORMAT_RAW, 4), raw);
}

}  // namespace

namespace {

// The codec converts the caller's samples itself: a big-endian file holds
// the same coded bytes as a little-endian one, and reads back the same.
TEST(LogLuvFiles, ByteOrderOfTheFileDoesNotMatter) {
  const std::vector<float> xyz = TestXYZ();
  auto write = [&](const char* mode, bool by_rows) {
    MemFile f;
    TIFF* w = brennic_test::OpenMem(f, mode);
    SetLogLuvTags(w, kWidth, kHeight, TIFF_PHOTOMETRIC_LOGLUV, 3, TIFF_COMPRESSION_VANTOLOG, kRowsPerStrip);
    TIFFSetField(w, TIFF_TAG_VANTOLOG_DATA_FMT, TIFF_VANTOLOG_FORMAT_FLOAT);
    std::vector<float> copy = xyz;  // the writer may not change the caller's data either way
    if (by_rows) {
      for (uint32_t y = 0; y < kHeight; ++y) EXPECT_EQ(TIFFWriteScanline(w, copy.data() + y * kWidth * 3, y, 0), 1);
    } else {
      const size_t strip = kWidth * kRowsPerStrip * 3;
      for (uint32_t s = 0; s * kRowsPerStrip < kHeight; ++s)
        EXPECT_GT(TIFFWriteEncodedStrip(w, s, copy.data() + s * strip, static_cast<int32_t>(strip * 4)), 0);
    }
    EXPECT_EQ(copy, xyz);
    TIFFClose(w);
    return f;
  };
  for (bool by_rows : {false, true}) {
    MemFile little = write("wl", by_rows), big = write("wb", by_rows);
    const auto a = ReadImage(little, TIFF_VANTOLOG_FORMAT_FLOAT, 12);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(ReadImage(big, TIFF_VANTOLOG_FORMAT_FLOAT, 12), a);
    EXPECT_EQ(ReadImage(big, TIFF_VANTOLOG_FORMAT_16BIT, 6), ReadImage(little, TIFF_VANTOLOG_FORMAT_16BIT, 6));
  }
}

}  // namespace
