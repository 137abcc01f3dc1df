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

// Red goes in the lowest byte and alpha in the highest, so Pack(1, 11, 21) is 0xFF150B01. Nothing
// is masked: an argument above 255 would spill into the next channel, so callers clamp or scale
// first.
uint32_t Pack(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) { return r | g << 8 | b << 16 | a << 24; }

// Largest difference of any channel between two rasters; -1 for a size mismatch.
int MaxDiff(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size()) return -1;
  int worst = 0;
  // Each byte is shifted out and compared on its own, since subtracting whole words would let a
  // borrow from one channel distort the next.
  for (size_t i = 0; i < a.size(); ++i)
    for (int s = 0; s < 32; s += 8) worst = std::max(worst, std::abs(int((a[i] >> s) & 255) - int((b[i] >> s) & 255)));
  return worst;
}

// Expects w to be non-zero and v to hold whole rows, because the height is derived as size / w.
std::vector<uint32_t> FlipRows(const std::vector<uint32_t>& v, uint32_t w) {
  std::vector<uint32_t> out(v.size());
  const size_t h = v.size() / w;
  // With three rows, row 0 lands in row 2, row 1 stays and row 2 lands in row 0. Applying the
  // function twice gives the input back.
  for (size_t y = 0; y < h; ++y) std::copy_n(v.begin() + y * w, w, out.begin() + (h - 1 - y) * w);
  return out;
}

// Works on a copy, reversing the w pixels of each row in place, so the row order is unchanged. It
// needs the same whole rows as FlipRows.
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
  // The argument 1 before stop asks for a raster whose first word is the top-left pixel, the order
  // in which the expected pictures in these tests are built.
  const int r = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), 1, stop);
  if (ok != nullptr) *ok = r;
  // Without an ok pointer a failed read yields an empty vector, which no comparison takes for a
  // picture of the right size. With one, the caller gets the status and whatever the raster holds.
  if (r == 0 && ok == nullptr) return {};
  return raster;
}

// The formula of the TIFF 6.0 YCbCr section, in doubles.
uint32_t ReferenceYCbCr(int y, int cb, int cr, const float* luma, const float* ref) {
  // Stretches the range ref[0]..ref[1] to 0..255: with 16 and 235, a luma of 16 becomes 0 and 235
  // becomes 255. Values outside the range go below 0 or above 255 and are clamped only at the end.
  const double yy = (y - ref[0]) * 255.0 / (ref[1] - ref[0]);
  // Chroma is centred on its black reference and scaled to 127 at its white one. With 128 and 240,
  // a sample of 240 gives 127 and 16 gives -127.
  const double cbb = (cb - ref[2]) * 127.0 / (ref[3] - ref[2]);
  const double crr = (cr - ref[4]) * 127.0 / (ref[5] - ref[4]);
  const double r = yy + crr * (2 - 2 * luma[0]);
  const double b = yy + cbb * (2 - 2 * luma[2]);
  // Green is what remains of the luma once the red and blue shares are taken out, so r and b have
  // to be computed first, and used here before clamping.
  const double g = (yy - luma[2] * b - luma[0] * r) / luma[1];
  // Clamping comes before the conversion to unsigned, as a negative channel would otherwise wrap
  // and overwrite its neighbours in Pack.
  auto c = [](double x) { return static_cast<uint32_t>(std::lround(std::clamp(x, 0.0, 255.0))); };
  return Pack(c(r), c(g), c(b));
}

// ---- Corpus references ----

struct CorpusCase {
  // One case is one directory of a corpus file that has an RGBA reference, so a file with several
  // directories can appear several times.
  std::string file;
  int directory;
  // Used as the gtest parameter name, hence limited to letters, digits and underscores.
  std::string name;
};

// Pairs the manifest's TIFF files with the reference files found on disk, named base.pN.rgba for
// directory N. Adding a reference for one of the first eight directories is enough to get it
// tested.
std::vector<CorpusCase> CorpusCases() {
  std::vector<CorpusCase> cases;
  for (const auto& row : brennic_test::ReadManifest()) {
    const std::string& file = row["file"];
    // The length test runs first so that size() - 4 can't wrap around, and it also demands at
    // least one character before the extension.
    if (file.size() < 5 || file.compare(file.size() - 4, 4, ".tif") != 0) continue;
    const std::string base(file.begin(), file.end() - 4);
    for (int d = 0; d < 8; ++d) {
      const std::string ref = base + ".p" + std::to_string(d) + ".rgba";
      // A gap doesn't end the search: if .p0 is absent and .p1 is readable, directory 1 still
      // becomes a case.
      if (access((brennic_test::CorpusDir() + "/" + ref).c_str(), R_OK) != 0) continue;
      std::string name = base + "_p" + std::to_string(d);
      // gtest rejects other characters in parameter names. The cast to unsigned char matters
      // because isalnum is undefined for negative char values.
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      cases.push_back({row["file"], d, name});
    }
  }
  return cases;
}

// gtest finds this by argument-dependent lookup and prints the short name in failure messages
// instead of the bytes of the struct.
void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.name; }

// SetUp opens the file and turns the reference into expected_ and tolerance_, then the tests read
// the image through tif_ in different ways and compare against the same pixels.
class CorpusRGBA : public ::testing::TestWithParam<CorpusCase> {
 protected:
  void SetUp() override {
    const CorpusCase& c = GetParam();
    tif_ = TIFFOpen((brennic_test::CorpusDir() + "/" + c.file).c_str(), "r");
    ASSERT_NE(tif_, nullptr);
    // Has to come before the tag reads below, which answer for the current directory.
    ASSERT_TRUE(TIFFSetDirectory(tif_, static_cast<uint16_t>(c.directory)));
    uint16_t compression = 1;
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_COMPRESSION, &compression);
    // Skipping in SetUp keeps the test body from running, while TearDown still closes the file.
    if (!TIFFIsCODECConfigured(compression)) GTEST_SKIP() << "compression " << compression << " is not built";
    TIFFGetField(tif_, TIFF_TAG_IMAGE_WIDTH, &w_);
    TIFFGetField(tif_, TIFF_TAG_IMAGE_LENGTH, &h_);
    const std::string base(c.file.begin(), c.file.end() - 4);
    const auto bytes = brennic_test::ReadFileBytes(brennic_test::CorpusDir() + "/" + base + ".p" +
                                                   std::to_string(c.directory) + ".rgba");
    // The reference has four bytes per pixel in the order R, G, B, A with no header, so its size
    // must match the tags exactly before it is indexed.
    ASSERT_EQ(bytes.size(), size_t{w_} * h_ * 4);
    uint16_t photometric = 0, bps = 8, planar = 1, spp = 1, extra = 0;
    uint16_t* kinds = nullptr;
    TIFFGetField(tif_, TIFF_TAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_BITS_PER_SAMPLE, &bps);
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_PLANAR_CONFIG, &planar);
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_SAMPLES_PER_PIXEL, &spp);
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_EXTRA_SAMPLES, &extra, &kinds);
    // Photometric values 0 and 1 are the two grey kinds, min-is-white and min-is-black, so a
    // single comparison covers both.
    const bool grey = photometric <= TIFF_PHOTOMETRIC_MIN_IS_BLACK;
    // The kinds array is looked at only when extra samples were reported, and only the first one
    // decides how alpha is treated.
    const bool unassociated = extra > 0 && kinds != nullptr && kinds[0] == TIFF_EXTRA_UNASSOC_ALPHA;
    // The references keep alpha unassociated: the reader premultiplies it,
    // and for interleaved grey images it keeps no alpha at all.
    for (size_t i = 0; i < size_t{w_} * h_; ++i) {
      uint32_t r = bytes[4 * i], g = bytes[4 * i + 1], b = bytes[4 * i + 2], a = bytes[4 * i + 3];
      if (grey && (planar == 1 || spp == 1)) {
        a = 255;
      } else if (unassociated) {
        // Adding 127 rounds the division to nearest: a = 128 and r = 201 give 25728 + 127 = 25855,
        // and 25855 / 255 = 101. An alpha of 255 leaves the colour unchanged.
        r = (a * r + 127) / 255, g = (a * g + 127) / 255, b = (a * b + 127) / 255;
      }
      expected_.push_back(Pack(r, g, b, a));
    }
    // 16-bit colour goes through a rounded (v + 128) / 257 where the
    // reference took the high byte.
    tolerance_ = bps == 16 && !grey ? 1 : 0;
    // Runs after the loop because it overwrites the entries of expected_ by index, which needs
    // them to exist already, and it replaces the tolerance too.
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
    // Chroma planes round up, so that a cut block at the edge still has its sample: a width of 5
    // with sh = 2 gives 3 columns.
    const size_t cw = (w_ + sh - 1) / sh, ch = (h_ + sv - 1) / sv;
    ASSERT_EQ(s.size(), size_t{w_} * h_ + 2 * cw * ch);
    const uint8_t* cb = s.data() + size_t{w_} * h_;
    const uint8_t* cr = cb + cw * ch;
    for (uint32_t y = 0; y < h_; ++y)
      for (uint32_t x = 0; x < w_; ++x) {
        // Every sh x sv block of pixels shares one chroma sample. With 2 x 2 subsampling, pixel x
        // = 5, y = 3 uses column 2 of chroma row 1, that is cw + 2.
        const size_t c = (y / sv) * cw + x / sh;
        expected_[size_t{y} * w_ + x] = ReferenceYCbCr(s[size_t{y} * w_ + x], cb[c], cr[c], luma, ref);
      }
    // Matches the bound the YCbCr test below grants to files with their own reference range, where
    // integer tables are measured against doubles.
    tolerance_ = 3;
  }

  TIFF* tif_ = nullptr;
  uint32_t w_ = 0, h_ = 0;
  // Top row first, packed like the reader's raster.
  std::vector<uint32_t> expected_;
  int tolerance_ = 0;
};

// The top-left read is held to the reference within the tolerance. The default read is then held
// to the top-left one exactly, as both must convert the pixels alike and differ only in row order.
TEST_P(CorpusRGBA, WholeImage) {
  const auto top_left = ReadTopLeft(tif_);
  EXPECT_LE(MaxDiff(top_left, expected_), tolerance_) << MaxDiff(top_left, expected_);
  std::vector<uint32_t> bottom_left(expected_.size());
  ASSERT_EQ(TIFFReadRGBAImage(tif_, w_, h_, bottom_left.data(), 1), 1);
  EXPECT_EQ(bottom_left, FlipRows(top_left, w_));
}

// Puts the image together from separately read pieces and compares it with the same reference as
// the whole-image read, so an error in placing or flipping a single piece shows up.
TEST_P(CorpusRGBA, ByStripOrTile) {
  std::vector<uint32_t> got(expected_.size());
  if (TIFFIsTiled(tif_)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif_, TIFF_TAG_TILE_WIDTH, &tw);
    TIFFGetField(tif_, TIFF_TAG_TILE_LENGTH, &th);
    // Sized for a full tile even at the right and bottom edges, because the reader fills the whole
    // tile raster and not just the part inside the image.
    std::vector<uint32_t> tile(size_t{tw} * th);
    for (uint32_t y = 0; y < h_; y += th)
      for (uint32_t x = 0; x < w_; x += tw) {
        // x and y advance by whole tiles, so each call names a tile's corner. Within the raster,
        // tile row 0 is at row th - 1, also for a tile cut by the image's lower edge.
        ASSERT_EQ(TIFFReadRGBATile(tif_, x, y, tile.data()), 1);
        // Bottom row of the tile raster first.
        for (uint32_t r = 0; r < th && y + r < h_; ++r)
          for (uint32_t c = 0; c < tw && x + c < w_; ++c)
            got[size_t{y + r} * w_ + x + c] = tile[size_t{th - 1 - r} * tw + c];
      }
    // The strip call has to refuse a tiled file, just as the tile call below has to refuse a
    // stripped one.
    EXPECT_EQ(TIFFReadRGBAStrip(tif_, 0, tile.data()), 0);
  } else {
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif_, TIFF_TAG_ROWS_PER_STRIP, &rps);
    // Rows per strip may exceed the image height, notably when the tag is absent and its default
    // applies. Without the limit the buffer would be sized from that value.
    rps = std::min(rps, h_);
    std::vector<uint32_t> strip(size_t{w_} * rps);
    for (uint32_t y = 0; y < h_; y += rps) {
      ASSERT_EQ(TIFFReadRGBAStrip(tif_, y, strip.data()), 1);
      // The last strip may be short, and its rows then start at the beginning of the raster,
      // unlike those of a cut tile. With h = 20 and rps = 8, the strip at y = 16 has 4 rows, and
      // image row 16 is in raster row 3.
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
  // Pixels per chroma sample across and down. Written to the file only for YCbCr images.
  uint16_t sub_h = 1, sub_v = 1;
  // Kinds of the samples beyond the colour ones: 1 is associated alpha, 2 unassociated. Empty
  // leaves the tag out.
  std::vector<uint16_t> extra;
  std::vector<uint16_t> colormap;  // 3 x 2^bps entries
  // An empty vector leaves its tag out, so the reader falls back to the default.
  std::vector<float> ycbcr_coefficients, ref_black_white;
  bool no_colormap = false;
  int inkset = 0;
  int compression = 1;
  // Per plane, rows top to bottom (YCbCr: rows of units), packed as on disk.
  std::vector<std::vector<uint8_t>> planes;
};

// Sets the tags first, since strip and tile sizes follow from them, then cuts each plane into
// strips or tiles. The planes must already have the layout the tags describe. The handle is closed
// before the file is returned, so callers can open it again for reading.
MemFile Write(const Image& im) {
  MemFile f;
  TIFF* tif = OpenMem(f, "w");
  SetImageTags(tif, im.w, im.h, im.bps, im.spp, im.planar, im.photometric);
  if (im.compression != 1) TIFFSetField(tif, TIFF_TAG_COMPRESSION, im.compression);
  if (im.orientation != 1) TIFFSetField(tif, TIFF_TAG_ORIENTATION, im.orientation);
  if (!im.extra.empty()) TIFFSetField(tif, TIFF_TAG_EXTRA_SAMPLES, uint16_t(im.extra.size()), im.extra.data());
  if (!im.colormap.empty()) {
    // The map is three runs of equal length, red, green and blue, so 12 entries mean n = 4
    // colours.
    const size_t n = im.colormap.size() / 3;
    TIFFSetField(tif, TIFF_TAG_COLOR_MAP, im.colormap.data(), im.colormap.data() + n, im.colormap.data() + 2 * n);
  }
  if (im.inkset) TIFFSetField(tif, TIFF_TAG_INK_SET, im.inkset);
  if (im.photometric == TIFF_PHOTOMETRIC_YCBCR)
    TIFFSetField(tif, TIFF_TAG_YCBCR_SUBSAMPLING, im.sub_h, im.sub_v);
  if (!im.ycbcr_coefficients.empty()) TIFFSetField(tif, TIFF_TAG_YCBCR_COEFFICIENTS, im.ycbcr_coefficients.data());
  if (!im.ref_black_white.empty()) TIFFSetField(tif, TIFF_TAG_REFERENCE_BLACK_WHITE, im.ref_black_white.data());
  // Interleaved YCbCr is stored in units covering sub_h x sub_v pixels, so one row of data spans
  // sub_v image rows. For other images a unit row is just a pixel row.
  const bool ycc = im.photometric == TIFF_PHOTOMETRIC_YCBCR && im.planar == 1;
  const uint32_t unit_rows = ycc ? im.sub_v : 1;
  // Derived from the plane's size instead of the tags. For 13 x 11 pixels at 2 x 2 there are 6
  // rows of 7 units of 6 bytes: 252 / 6 = 42 bytes.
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
          // Clears what the previous tile left behind, so that the parts outside the image are
          // zero.
          std::fill(buf.begin(), buf.end(), 0);
          // r counts rows of units, and the second condition stops at the bottom of the image,
          // leaving the rest of the tile zero.
          for (uint32_t r = 0; r < im.tile / unit_rows && (y / unit_rows + r) * unit_rows < im.h; ++r) {
            const uint64_t from = (y / unit_rows + r) * row_bytes + x * row_bytes / stored_w;
            // When the stored rows aren't padded to whole tiles, the last tile gets only what is
            // left. For 20 RGB pixels and tiles of 16, a row has 60 bytes, and the tile at x = 16
            // takes 60 - 48 = 12 of its 48.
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
        // Image rows are converted to rows of units before being turned into bytes. Rows per strip
        // should therefore be a multiple of sub_v: with rps = 4 and sub_v = 2, strip 1 starts at
        // unit row 2.
        const uint64_t first = uint64_t{s} * rps / unit_rows * row_bytes;
        // The limit shortens the last strip when the height isn't a multiple of the strip height.
        const uint64_t last = std::min<uint64_t>(im.planes[p].size(), (uint64_t{s} + 1) * rps / unit_rows * row_bytes);
        // With separate planes the strips of plane p follow all those of the planes before it,
        // hence p * strips + s.
        EXPECT_GT(TIFFWriteEncodedStrip(tif, uint32_t(p * strips + s), const_cast<uint8_t*>(im.planes[p].data() + first),
                                        int32_t(last - first)),
                  0);
      }
  }
  EXPECT_TRUE(TIFFWriteDirectory(tif));
  TIFFClose(tif);
  return f;
}

// The standard fixes the output of mt19937 for a given seed, so the same seed gives the same bytes
// on every platform and a failure can be repeated.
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

void PrintTo(const OrientationCase& c, std::ostream* os) { *os << "orientation " << c.orientation << " tile " << c.tile; }

// Has no state of its own and exists only to carry the parameter.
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
  // Folds 5..8 onto 1..4: 5 gives (5 - 1) % 4 + 1 = 1 and 8 gives 4.
  const uint16_t as = static_cast<uint16_t>((o - 1) % 4 + 1);
  std::vector<uint32_t> stored = picture;
  // Orientation 2 is mirrored left to right, 4 top to bottom and 3 both ways, so 3 takes part in
  // both conditions. Flipping is its own inverse, so the reader's correction should restore the
  // picture.
  if (as == 2 || as == 3) stored = FlipColumns(stored, w);
  if (as == 3 || as == 4) stored = FlipRows(stored, w);
  Image im;
  im.w = w, im.h = h, im.spp = 3, im.photometric = TIFF_PHOTOMETRIC_RGB, im.orientation = o;
  im.tile = GetParam().tile;
  // 18 rows in strips of 5 leave a last strip of 3 rows, and tiles of 16 are cut at both edges of
  // the 20 x 18 picture. The strip height has no effect when tile is set.
  im.rows_per_strip = 5;
  im.planes.assign(1, {});
  // Takes the packed pixels apart again in the order R, G, B; stopping at bit 24 drops the alpha
  // that Pack added.
  for (uint32_t px : stored)
    for (int s = 0; s < 24; s += 8) im.planes[0].push_back(static_cast<uint8_t>(px >> s));
  MemFile f = Write(im);
  TIFF* tif = OpenMem(f, "r");
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(ReadTopLeft(tif), picture);
  std::vector<uint32_t> raster(picture.size());
  ASSERT_EQ(TIFFReadRGBAImage(tif, w, h, raster.data(), 1), 1);
  // Whatever the stored orientation, the default raster starts at the bottom left, so it is the
  // same picture with its rows reversed. Requests 2 and 3 below are checked the same way, for a
  // start at the top right and the bottom right.
  EXPECT_EQ(raster, FlipRows(picture, w));
  ASSERT_EQ(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), 2, 1), 1);
  EXPECT_EQ(raster, FlipColumns(picture, w));
  ASSERT_EQ(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), 3, 1), 1);
  EXPECT_EQ(raster, FlipRows(FlipColumns(picture, w), w));
  TIFFClose(tif);
}

std::vector<OrientationCase> OrientationCases() {
  std::vector<OrientationCase> v;
  // Eight orientations, each in strips and in tiles, give 16 cases.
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
  // Subsampling factors across and down, not the size of the image.
  uint16_t h, v;
  uint32_t width, height;
  bool custom;  // the file's own coefficients and reference black and white
  uint32_t tile;
};

void PrintTo(const YCbCrCase& c, std::ostream* os) { *os << c.h << "x" << c.v << " " << c.width << "x" << c.height; }

class YCbCr : public ::testing::TestWithParam<YCbCrCase> {};

TEST_P(YCbCr, UnitsCutAtTheEdgesMatchTheFormula) {
  const YCbCrCase& c = GetParam();
  Image im;
  im.w = c.width, im.h = c.height, im.spp = 3, im.photometric = TIFF_PHOTOMETRIC_YCBCR;
  im.sub_h = c.h, im.sub_v = c.v, im.tile = c.tile;
  // Two rows of units per strip, so that no strip border cuts through a unit.
  im.rows_per_strip = c.v * 2;
  // With these defaults the chroma scale is 127 / (255 - 128) = 1, so samples are only shifted by
  // 128 and the luma is used as it is.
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
  // Units are rounded up in both directions. A width of 37 in tiles of 16 is padded to 48, which
  // makes 24 units across for h = 2, and a height of 21 makes 11 rows for v = 2.
  const uint32_t units_x = (padded_w + c.h - 1) / c.h, units_y = (c.height + c.v - 1) / c.v;
  // One byte of luma per pixel of the unit, then one Cb and one Cr: 6 bytes for 2 x 2, 18 for 4 x
  // 4.
  const int unit = c.h * c.v + 2;
  auto data = RandomBytes(size_t{units_x} * units_y * unit, c.h * 31 + c.v);
  im.stored_w = padded_w;
  // Stores a copy, as data is still needed below to compute the expected pixels.
  im.planes = {data};
  MemFile f = Write(im);
  std::vector<uint32_t> expected(size_t{c.width} * c.height);
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t x = 0; x < c.width; ++x) {
      // Finds the unit holding the pixel. For 2 x 2 and pixel x = 5, y = 3 that is unit 2 of row
      // 1, and the luma is byte (3 % 2) * 2 + 5 % 2 = 3, followed by Cb at 4 and Cr at 5.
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
    // 13 and 11 are both odd, so any factor above 1 leaves a cut unit at that edge. The 37 x 21
    // cases do the same across tile borders.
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

namespace {

// ---- Refusals ----

struct Refusal {
  const char* name;
  Image image;
  // Compared as a whole string, so a change in the reader's wording has to be made here too.
  const char* message;
  bool by_check;  // refused by TIFFRGBAImageOK already, not only when beginning
};

// A 16 x 4 image whose data has the size its tags call for, so that a refusal comes from the
// combination of tags and not from missing samples. Tests that change w or h afterwards supply
// their own planes.
Image Plain(uint16_t bps, uint16_t spp, uint16_t photometric, uint16_t planar = 1) {
  Image im;
  im.w = 16, im.h = 4, im.bps = bps, im.spp = spp, im.photometric = photometric, im.planar = planar;
  // Rows are padded to whole bytes, per plane when the planes are separate: ten 1-bit samples
  // would take (10 + 7) / 8 = 2 bytes.
  const size_t row = planar == 2 ? (size_t{im.w} * bps + 7) / 8 : (size_t{im.w} * spp * bps + 7) / 8;
  im.planes.assign(planar == 2 ? spp : 1, std::vector<uint8_t>(row * im.h, 0x5A));
  return im;
}

std::vector<Refusal> Refusals() {
  std::vector<Refusal> v;
  v.push_back({"three_bit", Plain(3, 1, 1), "Sorry, can not handle images with 3-bit samples", true});
  v.push_back({"mask", Plain(1, 1, TIFF_PHOTOMETRIC_MASK), "Sorry, can not handle image with PhotometricInterpretation=4",
               true});
  Image rgb2 = Plain(8, 2, TIFF_PHOTOMETRIC_RGB);
  v.push_back({"rgb_two_channels", rgb2, "Sorry, can not handle RGB image with Color channels=2", true});
  Image grey4 = Plain(4, 2, TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  v.push_back({"grey_contig_4bit_two_samples", grey4,
               "Sorry, can not handle contiguous data with PhotometricInterpretation=1, and Samples/pixel=2 and "
               "Bits/Sample=4",
               true});
  Image ink = Plain(8, 4, TIFF_PHOTOMETRIC_SEPARATED);
  // The inkset is the one thing wrong with this image: the cmyk8 kinds further down have the same
  // depth and samples without the tag and are read.
  ink.inkset = 2;
  v.push_back({"cmyk_inkset", ink, "Sorry, can not handle separated image with InkSet=2", true});
  v.push_back({"cmyk_three_samples", Plain(8, 3, TIFF_PHOTOMETRIC_SEPARATED),
               "Sorry, can not handle separated image with Samples/pixel=3", true});
  v.push_back({"logl_not_logluv_coded", Plain(8, 1, 32844), "Sorry, LogL data must have Compression=34676", true});
  v.push_back({"logluv_not_logluv_coded", Plain(8, 3, 32845),
               "Sorry, LogLuv data must have Compression=34676 or 34677", true});
  // This image and the 4-bit RGB one pass TIFFRGBAImageOK and fail only when reading begins, with
  // a general message that doesn't name the tags.
  v.push_back({"cmyk_separate_planes", Plain(8, 4, TIFF_PHOTOMETRIC_SEPARATED, 2), "Sorry, can not handle image",
               false});
  v.push_back({"rgb_4bit", Plain(4, 3, TIFF_PHOTOMETRIC_RGB), "Sorry, can not handle image", false});
  return v;
}

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, GivesTheReasonAndLeavesTheRasterAlone) {
  const Refusal& r = GetParam();
  MemFile f = Write(r.image);
  TIFF* tif = OpenMem(f, "r");
  ASSERT_NE(tif, nullptr);
  char emsg[1024] = "";
  // The check must also accept the images it can't judge, so a return of 1 is required for them,
  // not merely tolerated.
  EXPECT_EQ(TIFFRGBAImageOK(tif, emsg), r.by_check ? 0 : 1);
  if (r.by_check) {
    EXPECT_STREQ(emsg, r.message);
  }
  TIFFRGBAImageCtx ctx;
  // Empties the buffer so that the text compared next can only come from TIFFRGBAImageBegin.
  emsg[0] = '\0';
  EXPECT_EQ(TIFFRGBAImageBegin(&ctx, tif, 1, emsg), 0);
  EXPECT_STREQ(emsg, r.message);
  // A raster with guard words around it: nothing is written anywhere.
  const size_t n = size_t{r.image.w} * r.image.h;
  // 16 guard words on each side of the image: for 16 x 4 pixels that is 64 + 32 = 96 words, with
  // the reader given the address of word 16.
  std::vector<uint32_t> raster(n + 32, 0xDEADBEEF);
  MessageLog log;
  EXPECT_EQ(TIFFReadRGBAImage(tif, r.image.w, r.image.h, raster.data() + 16, 1), 0);
  EXPECT_TRUE(log.HasError(r.message)) << log.All();
  // Covers the guards and the image area alike, so even a partial write before the refusal fails
  // the test.
  for (uint32_t v : raster) ASSERT_EQ(v, 0xDEADBEEFu);
  TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Refused, ::testing::ValuesIn(Refusals()),
                         [](const auto& p) { return std::string(p.param.name); });

// A file without its colour map gets a made-up one when read, so the
// refusal is seen on a directory being written.
TEST(RGBARefusal, PaletteWithoutColourMap) {
  MemFile f;
  TIFF* tif = OpenMem(f, "w");
  SetImageTags(tif, 4, 4, 8, 1, 1, TIFF_PHOTOMETRIC_PALETTE);
  TIFFRGBAImageCtx ctx;
  char emsg[1024] = "";
  // No samples have been written at this point; the refusal has to come from the tags alone.
  EXPECT_EQ(TIFFRGBAImageBegin(&ctx, tif, 1, emsg), 0);
  EXPECT_STREQ(emsg, "Missing required \"Colormap\" tag");
  TIFFClose(tif);
}

TEST(RGBARefusal, CodecNotConfigured) {
  TIFF* tif = TIFFOpen((brennic_test::CorpusDir() + "/ff_rgb24_deflate_unsupported.tif").c_str(), "r");
  // Opening has to succeed even though the codec is absent: the refusal belongs to the RGBA check,
  // not to TIFFOpen.
  ASSERT_NE(tif, nullptr);
  char emsg[1024] = "";
  EXPECT_EQ(TIFFRGBAImageOK(tif, emsg), 0);
  EXPECT_STREQ(emsg, "Sorry, requested compression method is not configured");
  TIFFClose(tif);
}

// ---- Damaged data ----

// Five LZW strips of 8 rows, the directory first and the end of the last
// strip cut off: strips 0 to 3 are intact.
TEST(RGBADamaged, CutStripStopsOnlyWhenAsked) {
  MessageLog log;
  TIFF* tif = TIFFOpen((brennic_test::CorpusDir() + "/bad_truncated_strip.tif").c_str(), "r");
  ASSERT_NE(tif, nullptr);
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &w);
  TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &h);
  // Room for the 32 rows of strips 0 to 3, at three bytes per pixel.
  std::vector<uint8_t> samples(size_t{w} * 32 * 3);
  // Decodes the intact strips directly, which gives the expected pixels without going through the
  // RGBA reader. Strip s starts after s * 8 rows, and the size -1 asks for the whole strip.
  for (uint32_t s = 0; s < 4; ++s)
    ASSERT_GT(TIFFReadEncodedStrip(tif, s, samples.data() + size_t{s} * w * 8 * 3, -1), 0);
  std::vector<uint32_t> raster(size_t{w} * h, 0);
  EXPECT_EQ(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), 1, 1), 0);
  EXPECT_FALSE(log.errors.empty());
  // Wipes what the first read left, so that the pixels checked below must come from the second.
  std::fill(raster.begin(), raster.end(), 0);
  // With stop = 0 the damaged strip no longer makes the call fail. Only the first 32 rows are
  // compared, as the content of the last strip isn't determined.
  EXPECT_EQ(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), 1, 0), 1);
  for (size_t i = 0; i < size_t{w} * 32; ++i)
    ASSERT_EQ(raster[i], Pack(samples[3 * i], samples[3 * i + 1], samples[3 * i + 2])) << i;
  TIFFClose(tif);
}

// ---- Edge cases ----

TEST(RGBAEdges, MinIsWhiteBilevel) {
  Image im = Plain(1, 1, TIFF_PHOTOMETRIC_MIN_IS_WHITE);
  im.w = 10, im.h = 1;
  // Bits are taken from the highest down. The first byte gives eight pixels and the top two bits
  // of the second the other two; the remaining six are padding.
  im.planes = {{0xA5, 0x40}};  // 1010 0101 01
  MemFile f = Write(im);
  TIFF* tif = OpenMem(f, "r");
  const auto got = ReadTopLeft(tif);
  // In a min-is-white image a set bit is black, so the leading 1 of the data gives b.
  const uint32_t b = 0xFF000000u, wt = 0xFFFFFFFFu;
  EXPECT_EQ(got, (std::vector<uint32_t>{b, wt, b, wt, wt, b, wt, b, wt, b}));
  TIFFClose(tif);
}

TEST(RGBAEdges, FourSamplesWithoutExtraSamplesAreAssociatedAlpha) {
  Image im = Plain(8, 4, TIFF_PHOTOMETRIC_RGB);
  im.w = 2, im.h = 1;
  im.planes = {{10, 20, 30, 40, 50, 60, 70, 80}};
  MemFile f = Write(im);
  TIFF* tif = OpenMem(f, "r");
  TIFFRGBAImageCtx ctx;
  char emsg[1024];
  // A context that was begun successfully is released with TIFFRGBAImageEnd before the image is
  // read again below.
  ASSERT_EQ(TIFFRGBAImageBegin(&ctx, tif, 1, emsg), 1);
  EXPECT_EQ(ctx.alphaKind, TIFF_EXTRA_ASSOC_ALPHA);
  TIFFRGBAImageEnd(&ctx);
  // Associated alpha means the colours are already multiplied, so they must come out exactly as
  // stored, with the fourth sample as alpha.
  EXPECT_EQ(ReadTopLeft(tif), (std::vector<uint32_t>{Pack(10, 20, 30, 40), Pack(50, 60, 70, 80)}));
  TIFFClose(tif);
}

TEST(RGBAEdges, NarrowColourMapWarnsAndIsUsedAsIs) {
  Image im = Plain(2, 1, TIFF_PHOTOMETRIC_PALETTE);
  im.w = 4, im.h = 1;
  // Every entry is below 256, which marks the map as 8-bit. Taking the high byte, as for a
  // full-range map, would turn all four colours black.
  im.colormap = {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24};
  im.planes = {{0x1B}};  // indices 0 1 2 3
  MemFile f = Write(im);
  TIFF* tif = OpenMem(f, "r");
  // Has to exist before the read, because that is when the warning is given.
  MessageLog log;
  EXPECT_EQ(ReadTopLeft(tif), (std::vector<uint32_t>{Pack(1, 11, 21), Pack(2, 12, 22), Pack(3, 13, 23),
                                                     Pack(4, 14, 24)}));
  EXPECT_TRUE(log.HasWarning("Assuming 8-bit colormap"));
  TIFFClose(tif);
}

TEST(RGBAEdges, RightmostTileOfA300PixelImage) {
  Image im = Plain(8, 1, TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  // Two tiles of 256 cover the 300 columns, so the rows are stored 512 wide and the second tile
  // has 300 - 256 = 44 columns of image.
  im.w = 300, im.h = 20, im.tile = 256, im.stored_w = 512;
  im.planes = {RandomBytes(512 * 20, 3)};
  MemFile f = Write(im);
  TIFF* tif = OpenMem(f, "r");
  // A non-zero fill, so that zeros found outside the image prove that the reader cleared that
  // area.
  std::vector<uint32_t> tile(256 * 256, 0x12345678);
  ASSERT_EQ(TIFFReadRGBATile(tif, 256, 0, tile.data()), 1);
  for (uint32_t r = 0; r < 256; ++r)
    for (uint32_t c = 0; c < 256; ++c) {
      // Image rows 0..19 in the last raster rows, bottom-up.
      const uint32_t v = tile[size_t{r} * 256 + c];
      // The 20 image rows occupy raster rows 256 - 20 = 236 and up, in columns 0 to 43; everything
      // else must be zero.
      if (r < 236 || c >= 44) {
        ASSERT_EQ(v, 0u) << r << "," << c;
      } else {
        // Raster row 255 is image row 0 and row 236 is image row 19. The 256 added to c skips the
        // first tile's columns.
        const uint8_t s = im.planes[0][size_t{255 - r} * 512 + 256 + c];
        ASSERT_EQ(v, Pack(s, s, s)) << r << "," << c;
      }
    }
  // 100 isn't a multiple of the tile width, so it names no tile corner and must be refused.
  EXPECT_EQ(TIFFReadRGBATile(tif, 100, 0, tile.data()), 0);
  TIFFClose(tif);
}

TEST(RGBAEdges, TallerRasterHoldsTheImageInItsLastRows) {
  Image im = Plain(8, 3, TIFF_PHOTOMETRIC_RGB);
  im.w = 3, im.h = 2;
  im.planes = {RandomBytes(18, 5)};
  MemFile f = Write(im);
  TIFF* tif = OpenMem(f, "r");
  // Five rows for an image of two, filled with 7 to show which words the reader leaves alone.
  std::vector<uint32_t> raster(3 * 5, 7);
  ASSERT_EQ(TIFFReadRGBAImage(tif, 3, 5, raster.data(), 1), 1);
  // The first 5 - 2 = 3 rows of 3 words lie outside the image and must keep their fill.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(raster[i], 7u);
  const auto& s = im.planes[0];
  // Word 9 starts raster row 3, which holds image row 1; its samples start at byte 3 * 3 = 9.
  EXPECT_EQ(raster[9], Pack(s[9], s[10], s[11]));  // bottom row first
  EXPECT_EQ(raster[12], Pack(s[0], s[1], s[2]));
  TIFFClose(tif);
}

// ---- Other kinds against their plain rules ----

struct KindCase {
  const char* name;
  uint16_t bps, spp, photometric, planar;
  std::vector<uint16_t> extra;
  uint32_t tile;
};

void PrintTo(const KindCase& k, std::ostream* os) { *os << k.name; }

class Kinds : public ::testing::TestWithParam<KindCase> {};

// Samples of one pixel, each as stored (16-bit as the full value).
uint32_t Expect(const KindCase& k, const std::vector<uint32_t>& s, const std::vector<uint16_t>& map) {
  // Rounds 16 bits to 8: 255 becomes (255 + 128) / 257 = 1, where the high byte would be 0, and
  // 65535 becomes 255. Other depths pass through.
  auto d16 = [&](uint32_t v) { return k.bps == 16 ? (v + 128) / 257 : v; };
  // RGB with four samples has alpha even if the file doesn't declare the fourth one.
  const bool alpha = !k.extra.empty() || (k.photometric == TIFF_PHOTOMETRIC_RGB && k.spp == 4);
  switch (k.photometric) {
    case TIFF_PHOTOMETRIC_MIN_IS_WHITE:
    case TIFF_PHOTOMETRIC_MIN_IS_BLACK: {
      // Grey in separate planes takes the colour path: rounded 16-bit samples and a real alpha
      // from the second plane. It reads extra[0], so such a case has to declare its extra sample.
      if (k.planar == 2 && k.spp > 1) {
        const uint32_t g = d16(s[0]);
        const uint32_t a = d16(s[1]);
        const uint32_t v = k.extra[0] == 2 ? (a * g + 127) / 255 : g;
        return Pack(v, v, v, a);
      }
      const uint32_t range = k.bps == 16 ? 255 : (1u << k.bps) - 1;
      // Interleaved 16-bit grey uses the high byte, not the rounding of d16.
      uint32_t x = k.bps == 16 ? s[0] >> 8 : s[0];
      if (k.photometric == 0) x = range - x;
      // Spreads the sample over 0..255: a 4-bit 7 gives 7 * 255 / 15 = 119. Inversion for
      // min-is-white is done before this, on the unscaled value.
      const uint32_t g = x * 255 / range;
      return Pack(g, g, g);
    }
    case TIFF_PHOTOMETRIC_PALETTE: {
      // Red, green and blue entries lie n apart, and the high byte of each 16-bit entry is used.
      const size_t n = map.size() / 3;
      return Pack(map[s[0]] >> 8, map[n + s[0]] >> 8, map[2 * n + s[0]] >> 8);
    }
    case TIFF_PHOTOMETRIC_RGB: {
      uint32_t r = d16(s[0]), g = d16(s[1]), b = d16(s[2]), a = alpha ? d16(s[3]) : 255;
      // Only unassociated alpha, kind 2, is multiplied in. Associated or undeclared alpha leaves
      // the colours as stored.
      if (alpha && !k.extra.empty() && k.extra[0] == 2)
        r = (a * r + 127) / 255, g = (a * g + 127) / 255, b = (a * b + 127) / 255;
      return Pack(r, g, b, a);
    }
    case TIFF_PHOTOMETRIC_SEPARATED: {
      // Black sets the brightness that the other inks reduce. With K = 155 and C = 55, kk is 100
      // and red is 100 * 200 / 255 = 78, rounded down.
      const uint32_t kk = 255 - s[3];
      return Pack(kk * (255 - s[0]) / 255, kk * (255 - s[1]) / 255, kk * (255 - s[2]) / 255);
    }
    default:
      return 0;
  }
}

// Draws random samples, packs them as the file stores them, and checks that the reader's picture
// equals what Expect computes from the unpacked samples.
TEST_P(Kinds, FollowTheirRules) {
  const KindCase& k = GetParam();
  Image im;
  im.w = 21, im.h = 19, im.bps = k.bps, im.spp = k.spp, im.photometric = k.photometric, im.planar = k.planar;
  im.extra = k.extra, im.tile = k.tile, im.rows_per_strip = 4;
  // 21 columns fill two tiles of 16, so tiled images are stored 32 wide.
  const uint32_t stored_w = k.tile ? 32 : im.w;
  im.stored_w = stored_w;
  std::mt19937 rng(k.bps * 7 + k.spp + k.photometric * 13 + k.planar);
  const uint32_t max = k.bps == 16 ? 65535 : (1u << k.bps) - 1;
  // Includes the padding columns, which get random samples too, so a reader that used them would
  // give a visibly wrong picture.
  std::vector<std::vector<uint32_t>> px(size_t{stored_w} * im.h, std::vector<uint32_t>(k.spp));
  for (auto& p : px)
    for (auto& v : p) v = rng() % (max + 1);
  if (k.photometric == TIFF_PHOTOMETRIC_PALETTE) {
    // Three runs of 2^bps entries, one per colour: 12 for 2-bit images, 768 for 8-bit ones.
    im.colormap.resize(3u << k.bps);
    for (auto& c : im.colormap) c = static_cast<uint16_t>(rng());
  }
  // Pack the samples as they lie in the file.
  const int planes = k.planar == 2 ? k.spp : 1;
  // Samples per pixel within one plane, which sets the row length.
  const int per = k.planar == 2 ? 1 : k.spp;
  const size_t row_bytes = (size_t{stored_w} * per * k.bps + 7) / 8;
  im.planes.assign(planes, std::vector<uint8_t>(row_bytes * im.h, 0));
  for (uint32_t y = 0; y < im.h; ++y)
    for (uint32_t x = 0; x < stored_w; ++x)
      for (int c = 0; c < k.spp; ++c) {
        const int p = k.planar == 2 ? c : 0;
        const uint64_t index = k.planar == 2 ? x : uint64_t{x} * k.spp + c;
        uint8_t* row = im.planes[p].data() + y * row_bytes;
        const uint32_t v = px[size_t{y} * stored_w + x][c];
        if (k.bps == 16) {
          const uint16_t h16 = static_cast<uint16_t>(v);
          // memcpy because a byte buffer needn't be aligned for uint16_t.
          std::memcpy(row + index * 2, &h16, 2);
        } else if (k.bps == 8) {
          row[index] = static_cast<uint8_t>(v);
        } else {
          const uint64_t bit = index * k.bps;
          // Samples fill each byte from the top: at 2 bits, sample 1 starts at bit 2 and is
          // shifted left by 8 - 2 - 2 = 4. The value is OR-ed in, which relies on the planes
          // starting out as zero.
          row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | v << (8 - k.bps - bit % 8));
        }
      }
  MemFile f = Write(im);
  TIFF* tif = OpenMem(f, "r");
  ASSERT_NE(tif, nullptr);
  std::vector<uint32_t> expected;
  // Walks the visible width only, while the index steps by stored_w, so the padding columns are
  // passed over.
  for (uint32_t y = 0; y < im.h; ++y)
    for (uint32_t x = 0; x < im.w; ++x) expected.push_back(Expect(k, px[size_t{y} * stored_w + x], im.colormap));
  const auto got = ReadTopLeft(tif);
  ASSERT_EQ(got.size(), expected.size());
  // No tolerance here: Expect follows the reader's integer arithmetic, including where it rounds
  // and where it truncates.
  EXPECT_EQ(MaxDiff(got, expected), 0);
  TIFFClose(tif);
}

// The numbers are bps, spp, photometric and planar, in that order. Photometric 0 is min-is-white,
// 1 min-is-black, 2 RGB, 3 palette and 5 separated; planar 2 means separate planes.
const KindCase kKinds[] = {
    {"bilevel_min_is_black", 1, 1, 1, 1, {}, 0},
    {"grey2_min_is_white", 2, 1, 0, 1, {}, 0},
    {"grey4_tiles", 4, 1, 1, 1, {}, 16},
    {"grey8_min_is_white", 8, 1, 0, 1, {}, 0},
    {"grey16_min_is_white_tiles", 16, 1, 0, 1, {}, 16},
    {"palette1", 1, 1, 3, 1, {}, 0},
    {"palette2_tiles", 2, 1, 3, 1, {}, 16},
    {"palette4", 4, 1, 3, 1, {}, 0},
    {"palette8_tiles", 8, 1, 3, 1, {}, 16},
    {"rgb8_assoc", 8, 4, 2, 1, {1}, 0},
    {"rgb8_unassoc_tiles", 8, 4, 2, 1, {2}, 16},
    {"rgb16", 16, 3, 2, 1, {}, 0},
    {"rgb16_assoc", 16, 4, 2, 1, {1}, 16},
    {"rgb16_unassoc", 16, 4, 2, 1, {2}, 0},
    {"rgb8_separate", 8, 3, 2, 2, {}, 16},
    {"rgb8_assoc_separate", 8, 4, 2, 2, {1}, 0},
    {"rgb8_unassoc_separate_tiles", 8, 4, 2, 2, {2}, 16},
    {"rgb16_separate", 16, 3, 2, 2, {}, 0},
    {"rgb16_assoc_separate_tiles", 16, 4, 2, 2, {1}, 16},
    {"rgb16_unassoc_separate", 16, 4, 2, 2, {2}, 0},
    {"grey8_unassoc_separate", 8, 2, 1, 2, {2}, 0},
    {"cmyk8", 8, 4, 5, 1, {}, 0},
    {"cmyk8_tiles", 8, 4, 5, 1, {}, 16},
};

INSTANTIATE_TEST_SUITE_P(All, Kinds, ::testing::ValuesIn(kKinds), [](const auto& p) { return std::string(p.param.name); });

// The faster row kernels give what the plain ones give.
TEST(RGBAKernels, EveryVariantMatchesThePlainKernels) {
  const brennic::detail::RowKernels* all[8];
  const int n = brennic::detail::AvailableRowKernels(all, 8);
#if defined(__x86_64__)
  // The processor is asked at run time, and one with SSSE3 must offer at least one kernel set
  // besides another. Elsewhere no minimum is demanded.
  if (__builtin_cpu_supports("ssse3")) {
    EXPECT_GE(n, 2);
  }
#endif
  const auto src = RandomBytes(4 * 1000 + 64, 11);
  // The counts lie around multiples of 4 and 16, where a kernel working in blocks passes to its
  // leftover pixels, plus zero and one long row.
  for (int i = 0; i < n; ++i)
    for (size_t count : {0u, 1u, 3u, 4u, 5u, 15u, 16u, 17u, 63u, 1000u}) {
      // The extra word at the end starts as 1 in both vectors, so a kernel writing past count
      // shows up as a difference.
      std::vector<uint32_t> want(count + 1, 1), got(count + 1, 1);
      // Starting at byte 1 gives the kernels an unaligned source. The longest read, 1 + 4 * 1000
      // bytes, stays within the 4064 allocated.
      brennic::detail::PackRGB8Scalar(src.data() + 1, want.data(), count);
      all[i]->rgb8(src.data() + 1, got.data(), count);
      EXPECT_EQ(got, want) << all[i]->name << " rgb8 " << count;
      brennic::detail::PackRGBA8Scalar(src.data() + 1, want.data(), count);
      all[i]->rgba8(src.data() + 1, got.data(), count);
      EXPECT_EQ(got, want) << all[i]->name << " rgba8 " << count;
    }
}

}  // namespace

namespace {

// A file may declare thousands of samples per pixel: the reader refuses to
// set aside strips of more than 64 bytes per pixel instead of gigabytes.
TEST(RGBADamaged, TooManySamplesPerPixel) {
  // 100 samples of 8 bits make 100 bytes per pixel, above the limit of 64, while the 16 x 4 image
  // keeps the test itself small.
  Image im = Plain(8, 100, TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  MemFile f = Write(im);
  TIFF* tif = OpenMem(f, "r");
  ASSERT_NE(tif, nullptr);
  MessageLog log;
  std::vector<uint32_t> raster(size_t{im.w} * im.h);
  // stop is 0 here, yet the call must still fail: the refusal concerns the whole image and isn't
  // damage that can be read past.
  EXPECT_EQ(TIFFReadRGBAImage(tif, im.w, im.h, raster.data(), 0), 0);
  EXPECT_TRUE(log.HasError("Sorry, can not handle images of more than 64 bytes per pixel")) << log.All();
  TIFFClose(tif);
}

}  // namespace
