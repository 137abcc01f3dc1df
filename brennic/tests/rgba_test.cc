// The RGBA reader against the corpus's RGBA references (whole image, strip by
// strip, tile by tile), orientations, YCbCr subsamplings against the
// floating-point formula, synthetic images of every other kind against the
// plain rules, refusals and damaged data.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "brennic.h"
#include "image/rgba_kernels.h"
#include "tests/test_support.h"

namespace {

using brennic_test::MemFile;
using brennic_test::MessageLog;
using brennic_test::OpenMem;
using brennic_test::SetImageTags;

uint32_t Pack(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) { return r | g << 8 | b << 16 | a << 24; }

// Largest difference of any channel between two rasters; -1 for a size mismatch.
int MaxDiff(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size()) return -1;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i)
    for (int s = 0; s < 32; s += 8) worst = std::max(worst, std::abs(int((a[i] >> s) & 255) - int((b[i] >> s) & 255)));
  return worst;
}

std::vector<uint32_t> FlipRows(const std::vector<uint32_t>& v, uint32_t w) {
  std::vector<uint32_t> out(v.size());
  const size_t h = v.size() / w;
  for (size_t y = 0; y < h; ++y) std::copy_n(v.begin() + y * w, w, out.begin() + (h - 1 - y) * w);
  return out;
}

std::vector<uint32_t> FlipColumns(const std::vector<uint32_t>& v, uint32_t w) {
  std::vector<uint32_t> out(v);
  for (size_t y = 0; y < v.size() / w; ++y) std::reverse(out.begin() + y * w, out.begin() + (y + 1) * w);
  return out;
}

// The image of the current directory, top row first.
std::vector<uint32_t> ReadTopLeft(TIFF* tif, int stop = 1, int* ok = nullptr) {
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &w);
  TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &h);
  std::vector<uint32_t> raster(size_t{w} * h);
  const int r = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), 1, stop);
  if (ok != nullptr) *ok = r;
  if (r == 0 && ok == nullptr) return {};
  return raster;
}

// The formula of the TIFF 6.0 YCbCr section, in doubles.
uint32_t ReferenceYCbCr(int y, int cb, int cr, const float* luma, const float* ref) {
  const double yy = (y - ref[0]) * 255.0 / (ref[1] - ref[0]);
  const double cbb = (cb - ref[2]) * 127.0 / (ref[3] - ref[2]);
  const double crr = (cr - ref[4]) * 127.0 / (ref[5] - ref[4]);
  const double r = yy + crr * (2 - 2 * luma[0]);
  const double b = yy + cbb * (2 - 2 * luma[2]);
  const double g = (yy - luma[2] * b - luma[0] * r) / luma[1];
  auto c = [](double x) { return static_cast<uint32_t>(std::lround(std::clamp(x, 0.0, 255.0))); };
  return Pack(c(r), c(g), c(b));
}

// ---- Corpus references ----

struct CorpusCase {
  std::string file;
  int directory;
  std::string name;
};

std::vector<CorpusCase> CorpusCases() {
  std::vector<CorpusCase> cases;
  for (const auto& row : brennic_test::ReadManifest()) {
    const std::string& file = row["file"];
    if (file.size() < 5 || file.compare(file.size() - 4, 4, ".tif") != 0) continue;
    const std::string base(file.begin(), file.end() - 4);
    for (int d = 0; d < 8; ++d) {
      const std::string ref = base + ".p" + std::to_string(d) + ".rgba";
      if (access((brennic_test::CorpusDir() + "/" + ref).c_str(), R_OK) != 0) continue;
      std::string name = base + "_p" + std::to_string(d);
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      cases.push_back({row["file"], d, name});
    }
  }
  return cases;
}

class CorpusRGBA : public ::testing::TestWithParam<CorpusCase> {
 protected:
  void SetUp() override {
    const CorpusCase& c = GetParam();
    tif_ = TIFFOpen((brennic_test::CorpusDir() + "/" + c.file).c_str(), "r");
    ASSERT_NE(tif_, nullptr);
    ASSERT_TRUE(TIFFSetDirectory(tif_, static_cast<uint16_t>(c.directory)));
    uint16_t compression = 1;
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_COMPRESSION, &compression);
    if (!TIFFIsCODECConfigured(compression)) GTEST_SKIP() << "compression " << compression << " is not built";
    TIFFGetField(tif_, TIFF_TAG_IMAGE_WIDTH, &w_);
    TIFFGetField(tif_, TIFF_TAG_IMAGE_LENGTH, &h_);
    const std::string base(c.file.begin(), c.file.end() - 4);
    const auto bytes = brennic_test::ReadFileBytes(brennic_test::CorpusDir() + "/" + base + ".p" +
                                                   std::to_string(c.directory) + ".rgba");
    ASSERT_EQ(bytes.size(), size_t{w_} * h_ * 4);
    uint16_t photometric = 0, bps = 8, planar = 1, spp = 1, extra = 0;
    uint16_t* kinds = nullptr;
    TIFFGetField(tif_, TIFF_TAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_BITS_PER_SAMPLE, &bps);
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_PLANAR_CONFIG, &planar);
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_SAMPLES_PER_PIXEL, &spp);
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_EXTRA_SAMPLES, &extra, &kinds);
    const bool grey = photometric <= TIFF_PHOTOMETRIC_MIN_IS_BLACK;
    const bool unassociated = extra > 0 && kinds != nullptr && kinds[0] == TIFF_EXTRA_UNASSOC_ALPHA;
    // The references keep alpha unassociated: the reader premultiplies it,
    // and for interleaved grey images it keeps no alpha at all.
    for (size_t i = 0; i < size_t{w_} * h_; ++i) {
      uint32_t r = bytes[4 * i], g = bytes[4 * i + 1], b = bytes[4 * i + 2], a = bytes[4 * i + 3];
      if (grey && (planar == 1 || spp == 1)) {
        a = 255;
      } else if (unassociated) {
        r = (a * r + 127) / 255, g = (a * g + 127) / 255, b = (a * b + 127) / 255;
      }
      expected_.push_back(Pack(r, g, b, a));
    }
    // 16-bit colour goes through a rounded (v + 128) / 257 where the
    // reference took the high byte.
    tolerance_ = bps == 16 && !grey ? 1 : 0;
    if (photometric == TIFF_PHOTOMETRIC_YCBCR) YCbCrFromSamples(base + ".p" + std::to_string(c.directory));
  }
  void TearDown() override { TIFFClose(tif_); }

  // The YCbCr references were computed with the default ReferenceBlackWhite,
  // but these files carry their own (a narrow range), which the reader must
  // use: the expected pixels come from the reference samples (Y plane, then
  // the subsampled Cb and Cr planes) by the same formula with the file's values.
  void YCbCrFromSamples(const std::string& base) {
    const auto s = brennic_test::ReadFileBytes(brennic_test::CorpusDir() + "/" + base + ".samples");
    uint16_t sh = 2, sv = 2;
    float *luma = nullptr, *ref = nullptr;
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_YCBCR_SUBSAMPLING, &sh, &sv);
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_YCBCR_COEFFICIENTS, &luma);
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_REFERENCE_BLACK_WHITE, &ref);
    const size_t cw = (w_ + sh - 1) / sh, ch = (h_ + sv - 1) / sv;
    ASSERT_EQ(s.size(), size_t{w_} * h_ + 2 * cw * ch);
    const uint8_t* cb = s.data() + size_t{w_} * h_;
    const uint8_t* cr = cb + cw * ch;
    for (uint32_t y = 0; y < h_; ++y)
      for (uint32_t x = 0; x < w_; ++x) {
        const size_t c = (y / sv) * cw + x / sh;
        expected_[size_t{y} * w_ + x] = ReferenceYCbCr(s[size_t{y} * w_ + x], cb[c], cr[c], luma, ref);
      }
    tolerance_ = 3;
  }

  TIFF* tif_ = nullptr;
  uint32_t w_ = 0, h_ = 0;
  std::vector<uint32_t> expected_;
  int tolerance_ = 0;
};

TEST_P(CorpusRGBA, WholeImage) {
  const auto top_left = ReadTopLeft(tif_);
  EXPECT_LE(MaxDiff(top_left, expected_), tolerance_) << MaxDiff(top_left, expected_);
  std::vector<uint32_t> bottom_left(expected_.size());
  ASSERT_EQ(TIFFReadRGBAImage(tif_, w_, h_, bottom_left.data(), 1), 1);
  EXPECT_EQ(bottom_left, FlipRows(top_left, w_));
}

TEST_P(CorpusRGBA, ByStripOrTile) {
  std::vector<uint32_t> got(expected_.size());
  if (TIFFIsTiled(tif_)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif_, TIFF_TAG_TILE_WIDTH, &tw);
    TIFFGetField(tif_, TIFF_TAG_TILE_LENGTH, &th);
    std::vector<uint32_t> tile(size_t{tw} * th);
    for (uint32_t y = 0; y < h_; y += th)
      for (uint32_t x = 0; x < w_; x += tw) {
        ASSERT_EQ(TIFFReadRGBATile(tif_, x, y, tile.data()), 1);
        // Bottom row of the tile raster first.
        for (uint32_t r = 0; r < th && y + r < h_; ++r)
          for (uint32_t c = 0; c < tw && x + c < w_; ++c)
            got[size_t{y + r} * w_ + x + c] = tile[size_t{th - 1 - r} * tw + c];
      }
    EXPECT_EQ(TIFFReadRGBAStrip(tif_, 0, tile.data()), 0);
  } else {
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_ROWS_PER_STRIP, &rps);
    rps = std::min(rps, h_);
    std::vector<uint32_t> strip(size_t{w_} * rps);
    for (uint32_t y = 0; y < h_; y += rps) {
      ASSERT_EQ(TIFFReadRGBAStrip(tif_, y, strip.data()), 1);
      const uint32_t rows = std::min(rps, h_ - y);
      for (uint32_t r = 0; r < rows; ++r)
        std::copy_n(strip.begin() + size_t{rows - 1 - r} * w_, w_, got.begin() + size_t{y + r} * w_);
    }
    EXPECT_EQ(TIFFReadRGBATile(tif_, 0, 0, strip.data()), 0);
  }
  EXPECT_LE(MaxDiff(got, expected_), tolerance_) << MaxDiff(got, expected_);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusRGBA, ::testing::ValuesIn(CorpusCases()),
                         [](const auto& p) { return p.param.name; });

// ---- Synthetic images ----

// An image written to memory: tags, then its samples (contiguous: all
// samples interleaved; separate: plane after plane) by strip or by tile.
struct Image {
  uint32_t w = 1, h = 1;
  uint32_t stored_w = 0;  // width the rows of `planes` are laid out for (0: w)
  uint16_t bps = 8, spp = 1, planar = 1, photometric = 1;
  uint32_t rows_per_strip = 0;  // 0: the whole image
  uint32_t tile = 0;            // tiles of tile x tile pixels instead of strips
  uint16_t orientation = 1;
  uint16_t sub_h = 1, sub_v = 1;
  std::vector<uint16_t> extra;
  std::vector<uint16_t> colormap;  // 3 x 2^bps entries
  std::vector<float> ycbcr_coefficients, ref_black_white;
  bool no_colormap = false;
  int inkset = 0;
  int compression = 1;
  // Per plane, rows top to bottom (YCbCr: rows of units), packed as on disk.
  std::vector<std::vector<uint8_t>> planes;
};

MemFile Write(const Image& im) {
  MemFile f;
  TIFF* tif = OpenMem(f, "w");
  SetImageTags(tif, im.w, im.h, im.bps, im.spp, im.planar, im.photometric);
  if (im.compression != 1) TIFFSetField(tif, TIFF_TAG_COMPRESSION, im.compression);
  if (im.orientation != 1) TIFFSetField(tif, TIFF_TAG_ORIENTATION, im.orientation);
  if (!im.extra.empty()) TIFFSetField(tif, TIFF_TAG_EXTRA_SAMPLES, uint16_t(im.extra.size()), im.extra.data());
  if (!im.colormap.empty()) {
    const size_t n = im.colormap.size() / 3;
    TIFFSetField(tif, TIFF_TAG_COLOR_MAP, im.colormap.data(), im.colormap.data() + n, im.colormap.data() + 2 * n);
  }
  if (im.inkset) TIFFSetField(tif, TIFF_TAG_INK_SET, im.inkset);
  if (im.photometric == TIFF_PHOTOMETRIC_YCBCR)
    TIFFSetField(tif, TIFF_TAG_YCBCR_SUBSAMPLING, im.sub_h, im.sub_v);
  if (!im.ycbcr_coefficients.empty()) TIFFSetField(tif, TIFF_TAG_YCBCR_COEFFICIENTS, im.ycbcr_coefficients.data());
  if (!im.ref_black_white.empty()) TIFFSetField(tif, TIFF_TAG_REFERENCE_BLACK_WHITE, im.ref_black_white.data());
  const bool ycc = im.photometric == TIFF_PHOTOMETRIC_YCBCR && im.planar == 1;
  const uint32_t unit_rows = ycc ? im.sub_v : 1;
  const uint64_t row_bytes = im.planes[0].size() / ((im.h + unit_rows - 1) / unit_rows);
  const uint32_t stored_w = im.stored_w ? im.stored_w : im.w;
  if (im.tile) {
    TIFFSetField(tif, TIFF_TAG_TILE_WIDTH, im.tile);
    TIFFSetField(tif, TIFF_TAG_TILE_LENGTH, im.tile);
    const uint64_t tile_row = row_bytes * im.tile / stored_w;  // callers keep this exact
    std::vector<uint8_t> buf(static_cast<size_t>(TIFFTileSize(tif)));
    for (size_t p = 0; p < im.planes.size(); ++p)
      for (uint32_t y = 0; y < im.h; y += im.tile)
        for (uint32_t x = 0; x < im.w; x += im.tile) {
          std::fill(buf.begin(), buf.end(), 0);
          for (uint32_t r = 0; r < im.tile / unit_rows && (y / unit_rows + r) * unit_rows < im.h; ++r) {
            const uint64_t from = (y / unit_rows + r) * row_bytes + x * row_bytes / stored_w;
            const uint64_t n = std::min<uint64_t>(tile_row, row_bytes - x * row_bytes / stored_w);
            std::copy_n(im.planes[p].begin() + from, n, buf.begin() + r * tile_row);
          }
          EXPECT_GT(TIFFWriteTile(tif, buf.data(), x, y, 0, uint16_t(p)), 0);
        }
  } else {
    const uint32_t rps = im.rows_per_strip ? im.rows_per_strip : im.h;
    TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, rps);
    const uint32_t strips = (im.h + rps - 1) / rps;
    for (size_t p = 0; p < im.planes.size(); ++p)
      for (uint32_t s = 0; s < strips; ++s) {
        const uint64_t first = uint64_t{s} * rps / unit_rows * row_bytes;
        const uint64_t last = std::min<uint64_t>(im.planes[p].size(), (uint64_t{s} + 1) * rps / unit_rows * row_bytes);
        EXPECT_GT(TIFFWriteEncodedStrip(tif, uint32_t(p * strips + s), const_cast<uint8_t*>(im.planes[p].data() + first),
                                        int32_t(last - first)),
                  0);
      }
  }
  EXPECT_TRUE(TIFFWriteDirectory(tif));
  TIFFClose(tif);
  return f;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// ---- Orientation ----

struct OrientationCase {
  uint16_t orientation;
  uint32_t tile;
};

class Orientation : public ::testing::TestWithParam<OrientationCase> {};

// A 20 x 18 RGB picture, stored as each orientation requires so that it is
// seen top-left the same. Orientations 5..8 exchange rows and columns, which
// the reader does not do: it shows them as 1..4, so they are stored as 1..4.
TEST_P(Orientation, EveryStoredOrientationGivesTheSamePicture) {
  const uint32_t w = 20, h = 18;
  const auto rgb = RandomBytes(size_t{w} * h * 3, 7);
  std::vector<uint32_t> picture(size_t{w} * h);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = Pack(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  const uint16_t o = GetParam().orientation;
  const uint16_t as = static_cast<uint16_t>((o - 1) % 4 + 1);
  std::vector<uint32_t> stored = picture;
  if (as == 2 || as == 3) stored = FlipColumns(stored, w);
  if (as == 3 || as == 4) stored = FlipRows(stored, w);
  Image im;
  im.w = w, im.h = h, im.spp = 3, im.photometric = TIFF_PHOTOMETRIC_RGB, im.orientation = o;
  im.tile = GetParam().tile;
  im.rows_per_strip = 5;
  im.planes.assign(1, {});
  for (uint32_t px : stored)
    for (int s = 0; s < 24; s += 8) im.planes[0].push_back(static_cast<uint8_t>(px >> s));
  MemFile f = Write(im);
  TIFF* tif = OpenMem(f, "r");
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(ReadTopLeft(tif), picture);
  std::vector<uint32_t> raster(picture.size());
  ASSERT_EQ(TIFFReadRGBAImage(tif, w, h, raster.data(), 1), 1);
  EXPECT_EQ(raster, FlipRows(picture, w));
  ASSERT_EQ(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), 2, 1), 1);
  EXPECT_EQ(raster, FlipColumns(picture, w));
  ASSERT_EQ(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), 3, 1), 1);
  EXPECT_EQ(raster, FlipRows(FlipColumns(picture, w), w));
  TIFFClose(tif);
}

std::vector<OrientationCase> OrientationCases() {
  std::vector<OrientationCase> v;
  for (uint16_t o = 1; o <= 8; ++o)
    for (uint32_t tile : {0u, 16u}) v.push_back({o, tile});
  return v;
}

INSTANTIATE_TEST_SUITE_P(All, Orientation, ::testing::ValuesIn(OrientationCases()), [](const auto& p) {
  std::string name = "o";
  name += std::to_string(p.param.orientation);
  name += p.param.tile ? "_tiles" : "_strips";
  return name;
});

// ---- YCbCr ----

struct YCbCrCase {
  uint16_t h, v;
  uint32_t width, height;
  bool custom;  // the file's own coefficients and reference black and white
  uint32_t tile;
};

class YCbCr : public ::testing::TestWithParam<YCbCrCase> {};

TEST_P(YCbCr, UnitsCutAtTheEdgesMatchTheFormula) {
  const YCbCrCase& c = GetParam();
  Image im;
  im.w = c.width, im.h = c.height, im.spp = 3, im.photometric = TIFF_PHOTOMETRIC_YCBCR;
  im.sub_h = c.h, im.sub_v = c.v, im.tile = c.tile;
  im.rows_per_strip = c.v * 2;
  const float default_luma[3] = {0.299f, 0.587f, 0.114f}, default_ref[6] = {0, 255, 128, 255, 128, 255};
  const float* luma = default_luma;
  const float* ref = default_ref;
  if (c.custom) {
    im.ycbcr_coefficients = {0.2126f, 0.7152f, 0.0722f};
    im.ref_black_white = {16, 235, 128, 240, 128, 240};
    luma = im.ycbcr_coefficients.data();
    ref = im.ref_black_white.data();
  }
  // Units over the padded width, so that tiles cut the same rows of units.
  const uint32_t padded_w = c.tile ? (c.width + c.tile - 1) / c.tile * c.tile : c.width;
  const uint32_t units_x = (padded_w + c.h - 1) / c.h, units_y = (c.height + c.v - 1) / c.v;
  const int unit = c.h * c.v + 2;
  auto data = RandomBytes(size_t{units_x} * units_y * unit, c.h * 31 + c.v);
  im.stored_w = padded_w;
  im.planes = {data};
  MemFile f = Write(im);
  std::vector<uint32_t> expected(size_t{c.width} * c.height);
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t x = 0; x < c.width; ++x) {
      const uint8_t* u = data.data() + (size_t{y / c.v} * units_x + x / c.h) * unit;
      expected[size_t{y} * c.width + x] =
          ReferenceYCbCr(u[(y % c.v) * c.h + x % c.h], u[c.h * c.v], u[c.h * c.v + 1], luma, ref);
    }
  TIFF* tif = OpenMem(f, "r");
  ASSERT_NE(tif, nullptr);
  const auto got = ReadTopLeft(tif);
  // Integer tables against doubles: the scaled chroma and luma are
  // truncated, which with a narrow reference range and these coefficients
  // adds up to 3 levels (the coefficients being ignored would give ~20).
  EXPECT_LE(MaxDiff(got, expected), c.custom ? 3 : 1);
  TIFFClose(tif);
}

std::vector<YCbCrCase> YCbCrCases() {
  std::vector<YCbCrCase> v;
  const uint16_t subs[][2] = {{1, 1}, {2, 1}, {2, 2}, {4, 1}, {4, 2}, {4, 4}, {1, 2}};
  for (const auto& s : subs) {
    v.push_back({s[0], s[1], 13, 11, false, 0});
    v.push_back({s[0], s[1], 13, 11, true, 0});
    v.push_back({s[0], s[1], 37, 21, true, 16});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Subsamplings, YCbCr, ::testing::ValuesIn(YCbCrCases()), [](const auto& p) {
  const YCbCrCase& c = p.param;
  return std::to_string(c.h) + "x" + std::to_string(c.v) + "_" + std::to_string(c.width) + "x" +
         std::to_string(c.height) + (c.custom ? "_file_coefficients" : "_defaults") + (c.tile ? "_tiles" : "_strips");
});

}  // namespace
