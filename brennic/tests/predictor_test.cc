// The Predictor tag layer: the row transforms, their set-up checks, the tag
// methods it chains, and what it does to the caller's data and to files of
// the other byte order.
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "codecs/predictor_kernels.h"
#include "lzw_support.h"

using brennic_test::HookHandle;
using brennic_test::ImageShape;
using brennic_test::MessageLog;
using namespace brennic::detail;

namespace {

TEST(PredictorKernels, RgbRowDifferencesAndAccumulatesBack) {
  std::vector<uint8_t> row{10, 20, 30, 11, 22, 33};
  HorDifference8Scalar(row.data(), row.size(), 3);
  EXPECT_EQ(row, (std::vector<uint8_t>{10, 20, 30, 1, 2, 3}));
  HorAccumulate8Scalar(row.data(), row.size(), 3);
  EXPECT_EQ(row, (std::vector<uint8_t>{10, 20, 30, 11, 22, 33}));
  // A row of exactly one pixel is left alone by both.
  std::vector<uint8_t> one{5, 6, 7};
  HorDifference8Scalar(one.data(), 3, 3);
  HorAccumulate8Scalar(one.data(), 3, 3);
  EXPECT_EQ(one, (std::vector<uint8_t>{5, 6, 7}));
}

struct KernelCase {
  size_t bytes;
  void (*difference)(uint8_t*, size_t, size_t);
  void (*accumulate)(uint8_t*, size_t, size_t);
};

// Every sample width and stride, rows with a partial last pixel: accumulation
// is the running sum per channel (checked against a plain sum, with wrap) and
// undoes differencing.
TEST(PredictorKernels, AllWidthsAndStridesMatchRunningSums) {
  const KernelCase cases[] = {{1, HorDifference8Scalar, HorAccumulate8Scalar},
                              {2, HorDifference16Scalar, HorAccumulate16Scalar},
                              {4, HorDifference32Scalar, HorAccumulate32Scalar},
                              {8, HorDifference64Scalar, HorAccumulate64Scalar}};
  std::mt19937_64 rng(9);
  for (const KernelCase& c : cases) {
    for (size_t stride = 1; stride <= 6; ++stride) {
      for (size_t count : {stride, stride + 1, 5 * stride + 2, 64 * stride}) {
        SCOPED_TRACE(std::to_string(c.bytes) + " " + std::to_string(stride) + " " + std::to_string(count));
        std::vector<uint8_t> row(count * c.bytes);
        for (auto& b : row) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> original = row;
        c.accumulate(row.data(), row.size(), stride);
        // Reference: sample i is the wrapped sum of original samples i, i-s, ...
        for (size_t i = 0; i < count; ++i) {
          uint64_t sum = 0, got = 0;
          for (size_t k = i % stride; k <= i; k += stride) {
            uint64_t v = 0;
            std::memcpy(&v, original.data() + k * c.bytes, c.bytes);
            sum += v;
          }
          std::memcpy(&got, row.data() + i * c.bytes, c.bytes);
          uint64_t mask = c.bytes == 8 ? ~0ull : (1ull << (8 * c.bytes)) - 1;
          ASSERT_EQ(got, sum & mask) << "sample " << i;
        }
        c.difference(row.data(), row.size(), stride);
        EXPECT_EQ(row, original);
      }
    }
  }
}

// Byte planes go most significant first; then bytes are differenced.
TEST(PredictorKernels, FloatRowsBecomeDifferencedBytePlanes) {
  const float values[2] = {1.0f, 2.0f};  // 0x3F800000, 0x40000000
  std::vector<uint8_t> row(8), scratch(8);
  std::memcpy(row.data(), values, 8);
  FloatDifference(row.data(), row.size(), 1, 4, scratch.data());
  // Planes 3F 40 | 80 00 | 00 00 | 00 00, then each byte minus its left neighbour.
  EXPECT_EQ(row, (std::vector<uint8_t>{0x3F, 0x01, 0x40, 0x80, 0x00, 0x00, 0x00, 0x00}));
  FloatAccumulate(row.data(), row.size(), 1, 4, scratch.data());
  float back[2];
  std::memcpy(back, row.data(), 8);
  EXPECT_EQ(back[0], 1.0f);
  EXPECT_EQ(back[1], 2.0f);
}

ImageShape Shape(uint16_t bps, uint16_t spp, uint16_t predictor, uint16_t format = TIFF_SAMPLE_FORMAT_UINT) {
  ImageShape s;
  s.width = 8;
  s.rows = 2;
  s.bps = bps;
  s.spp = spp;
  s.predictor = predictor;
  s.sample_format = format;
  return s;
}

struct SetupCase {
  const char* name;
  ImageShape shape;
  const char* error;
};

class PredictorSetupTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(PredictorSetupTest, RefusesWhatItCannotTransform) {
  const SetupCase& c = GetParam();
  MessageLog log;
  HookHandle h(c.shape);
  ASSERT_NE(h.tif(), nullptr);
  EXPECT_EQ(h.tif()->setupDecode(h.tif()), 0);
  EXPECT_EQ(h.tif()->setupEncode(h.tif()), 0);
  EXPECT_TRUE(log.HasError(c.error)) << log.All();
}

INSTANTIATE_TEST_SUITE_P(
    Errors, PredictorSetupTest,
    ::testing::Values(
        SetupCase{"horizontal_4bit", Shape(4, 1, 2),
                  "PredictorSetup: Horizontal differencing \"Predictor\" not supported with 4-bit samples"},
        SetupCase{"float_on_integers", Shape(32, 1, 3),
                  "PredictorSetup: Floating point \"Predictor\" not supported with 1 data format"},
        SetupCase{"float_12bit", Shape(12, 1, 3, TIFF_SAMPLE_FORMAT_IEEEFP),
                  "Floating point \"Predictor\" not supported with 12-bit samples"},
        SetupCase{"unknown_value", Shape(8, 1, 7), "PredictorSetup: \"Predictor\" value 7 not supported"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PredictorTag, SetGetPrintAndChaining) {
  HookHandle h(Shape(8, 3, 1));
  TIFF* tif = h.tif();
  uint16_t v = 0;
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_PREDICTOR, &v));
  EXPECT_EQ(v, 1);
  tif->flags &= ~HF_DIRTY_DIRECTORY;
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_PREDICTOR, 2));
  EXPECT_TRUE(tif->flags & HF_DIRTY_DIRECTORY);
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_PREDICTOR, &v));
  EXPECT_EQ(v, 2);
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_PREDICTOR, &v));
  EXPECT_EQ(v, 2);
  // Other tags pass through to the methods installed before.
  uint32_t width = 0;
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &width));
  EXPECT_EQ(width, 8u);
  const TIFFFieldDesc* f = TIFFFieldWithTag(tif, TIFF_TAG_PREDICTOR);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->name, "Predictor");
  EXPECT_EQ(f->fieldBit, FIELD_BIT_CODEC);
  EXPECT_EQ(f->okToChange, 0);

  char text[256] = {};
  FILE* out = fmemopen(text, sizeof(text) - 1, "w");
  ASSERT_NE(out, nullptr);
  tif->tagMethods.printDir(tif, out, 0);
  std::fclose(out);
  EXPECT_STREQ(text, "  Predictor: horizontal differencing 2 (0x2)\n");
}

// The Predictor tag and its methods come and go with the codec.
TEST(PredictorTag, LeavesWithTheCodec) {
  HookHandle h(Shape(8, 1, 2));
  TIFF* tif = h.tif();
  TIFFVSetMethod before = tif->tagMethods.setField;
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_NONE));
  EXPECT_NE(tif->tagMethods.setField, before);
  EXPECT_EQ(tif->codecState, nullptr);
  MessageLog log;
  EXPECT_FALSE(TIFFSetField(tif, TIFF_TAG_PREDICTOR, 2));
}

// Scanline writing differences the caller's row in place; strip writing
// works on a copy.
TEST(PredictorData, RowWritesChangeTheCallersRowStripWritesDoNot) {
  HookHandle h(Shape(8, 3, 2));
  std::vector<uint8_t> data(h.BlockBytes());
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> enc;
  ASSERT_TRUE(h.Encode(data.data(), data.size(), &enc));
  EXPECT_FALSE(h.input_changed());
  ASSERT_TRUE(h.Encode(data.data(), data.size(), &enc, /*by_rows=*/true));
  EXPECT_TRUE(h.input_changed());
}

// Big-endian 16-bit samples: the encoder differences host values and stores
// the differences big-endian; the decoder swaps before summing and the
// library does not swap again.
TEST(PredictorData, OtherByteOrderSixteenBitSamples) {
  ImageShape s = Shape(16, 1, 2);
  HookHandle be(s, "wb");
  ASSERT_TRUE(TIFFIsByteSwapped(be.tif()));
  std::vector<uint16_t> samples(s.width * s.rows);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(1000 + 300 * i * i);
  std::vector<uint8_t> data(samples.size() * 2), enc, out;
  std::memcpy(data.data(), samples.data(), data.size());
  ASSERT_TRUE(be.Encode(data.data(), data.size(), &enc));
  ASSERT_TRUE(be.DecodeAll(enc, &out));
  EXPECT_EQ(out, data);

  // The same strip read with no predictor and no swapping: big-endian differences.
  ImageShape plain = Shape(8, 1, 1);
  plain.width = s.width * 2;
  HookHandle raw(plain);
  std::vector<uint8_t> diffs;
  ASSERT_TRUE(raw.DecodeAll(enc, &diffs));
  for (uint32_t r = 0; r < s.rows; ++r)
    for (uint32_t x = 0; x < s.width; ++x) {
      size_t i = r * s.width + x;
      uint16_t expect = x == 0 ? samples[i] : static_cast<uint16_t>(samples[i] - samples[i - 1]);
      EXPECT_EQ(diffs[2 * i], expect >> 8) << i;
      EXPECT_EQ(diffs[2 * i + 1], expect & 0xFF) << i;
    }
}

// Byte planes do not depend on the file's byte order: both orders write the
// same bytes for the same host floats.
TEST(PredictorData, FloatPlanesIgnoreByteOrder) {
  ImageShape s = Shape(32, 2, 3, TIFF_SAMPLE_FORMAT_IEEEFP);
  std::vector<float> values(s.width * s.rows * s.spp);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25f * static_cast<float>(i) - 3.0f;
  std::vector<uint8_t> data(values.size() * 4);
  std::memcpy(data.data(), values.data(), data.size());
  std::vector<uint8_t> le_enc, be_enc, out;
  HookHandle le(s, "w"), be(s, "wb");
  ASSERT_TRUE(le.Encode(data.data(), data.size(), &le_enc));
  ASSERT_TRUE(be.Encode(data.data(), data.size(), &be_enc));
  EXPECT_EQ(le_enc, be_enc);
  ASSERT_TRUE(be.DecodeAll(be_enc, &out));
  EXPECT_EQ(out, data);
}

}  // namespace
