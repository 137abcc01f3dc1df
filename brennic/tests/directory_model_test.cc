// Field access with defaults, strip and tile geometry, and the codec registry.
#include <gtest/gtest.h>

#include <cmath>

#include "core/handle.h"
#include "test_support.h"

using brennic_test::MemFile;
using brennic_test::MessageLog;

namespace {

// Gives each test a fresh handle, opened for writing on memory instead of a file. The tests set
// and read its fields directly, and often leave them incomplete as an image, so TearDown clears
// the dirty flag before TIFFClose.
class Handle : public ::testing::Test {
 protected:
  void SetUp() override {
    tif_ = brennic_test::OpenMem(mem_, "w");
    ASSERT_NE(tif_, nullptr);
  }
  void TearDown() override {
    tif_->flags &= ~HF_DIRTY_DIRECTORY;  // nothing to write
    TIFFClose(tif_);
  }
  MemFile mem_;
  TIFF* tif_ = nullptr;
};

// Sets fields that are passed in different ways (numbers, pairs, arrays, strings, counted bytes),
// then reads them back. The order of the calls counts: sample count and depth come first because
// later calls take their array lengths from them.
TEST_F(Handle, EveryKindOfFieldRoundTrips) {
  TIFF* tif = tif_;
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, 70000u));
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 4));
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 4));
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_X_RESOLUTION, 72.5));
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_PAGE_NUMBER, 2, 7));
  uint16_t kinds[] = {999};
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_EXTRA_SAMPLES, 1, kinds));
  // A depth of 4 bits means 2^4 = 16 entries per channel. Each value tells its place: entry 15 of
  // the third channel is 2 * 1000 + 15 = 2015.
  uint16_t map[3][16];
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 16; ++i) map[c][i] = static_cast<uint16_t>(c * 1000 + i);
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_COLOR_MAP, map[0], map[1], map[2]));
  // Five names back to back, 32 bytes with the final null. With 4 samples per pixel only the first
  // four are kept, 5 + 8 + 7 + 6 = 26 bytes, which is the length checked below.
  const char inks[] = "cyan\0magenta\0yellow\0black\0extra";
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_INK_NAMES, static_cast<int>(sizeof(inks)), inks));
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_SOFTWARE, "brennic tests"));
  float white[2] = {0.3f, 0.4f};
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_WHITE_POINT, white));
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_DOT_RANGE, 3, 250));
  uint8_t xmp[5] = {'<', 'x', '/', '>', 0};
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_XML_PACKET, 5u, xmp));
  // Changes how the next call is read: the minimum sample value is then passed as a pointer to one
  // double per sample, here four, in place of a single double.
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_PER_SAMPLE, 1));
  double mins[4] = {-1, 0.5, 2, -3};
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_SMIN_SAMPLE_VALUE, mins));

  uint32_t width = 0;
  float xres = 0;
  uint16_t page = 0, pages = 0, nextra = 0, *extra = nullptr, *r = nullptr, *g = nullptr, *b = nullptr;
  char *ink = nullptr, *software = nullptr;
  float* wp = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &width));
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_X_RESOLUTION, &xres));
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_PAGE_NUMBER, &page, &pages));
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_EXTRA_SAMPLES, &nextra, &extra));
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_COLOR_MAP, &r, &g, &b));
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_INK_NAMES, &ink));
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_SOFTWARE, &software));
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_WHITE_POINT, &wp));
  EXPECT_EQ(width, 70000u);
  EXPECT_EQ(xres, 72.5f);
  EXPECT_EQ(page, 2);
  EXPECT_EQ(pages, 7);
  ASSERT_EQ(nextra, 1);
  EXPECT_EQ(extra[0], TIFF_EXTRA_UNASSOC_ALPHA);  // 999 is kept as 2
  EXPECT_EQ(b[15], 2015);
  EXPECT_EQ(std::string(ink, tif->dir.inkNamesLength), std::string(inks, 26));
  EXPECT_STREQ(software, "brennic tests");
  EXPECT_EQ(wp[1], 0.4f);
  uint16_t lo = 0, hi = 0;
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_DOT_RANGE, &lo, &hi));
  EXPECT_EQ(lo, 3);
  EXPECT_EQ(hi, 250);
  uint32_t xmp_len = 0;
  uint8_t* xmp_got = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_XML_PACKET, &xmp_len, &xmp_got));
  EXPECT_EQ(xmp_len, 5u);
  EXPECT_EQ(xmp_got[1], 'x');
  double* got_mins = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_SMIN_SAMPLE_VALUE, &got_mins));
  EXPECT_EQ(got_mins[3], -3);
  // With the per-sample mode off, the same field comes back as one number, the smallest of the
  // four.
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_PER_SAMPLE, 0));
  double smallest = 0;
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_SMIN_SAMPLE_VALUE, &smallest));
  EXPECT_EQ(smallest, -3);
  EXPECT_EQ(TIFFGetTagListCount(tif), 4);  // Software, WhitePoint, DotRange, XMLPacket

  // More samples later: the per-sample values grow with them (the first
  // value fills the new ones).
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 6));
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_PER_SAMPLE, 1));
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_SMIN_SAMPLE_VALUE, &got_mins));
  EXPECT_EQ(got_mins[3], -3);
  EXPECT_EQ(got_mins[5], -1);
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_PER_SAMPLE, 0));

  // A new depth drops the colour map made for the old one (2^bits entries).
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 8));
  EXPECT_FALSE(TIFFGetField(tif, TIFF_TAG_COLOR_MAP, &r, &g, &b));

  ASSERT_TRUE(TIFFUnsetField(tif, TIFF_TAG_SOFTWARE));
  EXPECT_FALSE(TIFFGetField(tif, TIFF_TAG_SOFTWARE, &software));
  ASSERT_TRUE(TIFFUnsetField(tif, TIFF_TAG_PAGE_NUMBER));
  EXPECT_FALSE(TIFFGetField(tif, TIFF_TAG_PAGE_NUMBER, &page, &pages));
}

// Plain TIFFGetField reports only what is set, while the Defaulted form also answers for unset
// fields, with a value that is either fixed or worked out from other fields.
TEST_F(Handle, DefaultsAndDerivedValues) {
  TIFF* tif = tif_;
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  EXPECT_FALSE(TIFFGetField(tif, TIFF_TAG_BITS_PER_SAMPLE, &v16));
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_BITS_PER_SAMPLE, &v16));
  EXPECT_EQ(v16, 1);
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_ROWS_PER_STRIP, &v32));
  EXPECT_EQ(v32, 0xFFFFFFFFu);
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_RESOLUTION_UNIT, &v16));
  EXPECT_EQ(v16, TIFF_RESUNIT_INCH);
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_COMPRESSION, &v16));  // set-up sets None
  EXPECT_EQ(v16, TIFF_COMPRESSION_NONE);
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_PREDICTOR, &v16));
  EXPECT_EQ(v16, 1);
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_INK_SET, &v16));
  EXPECT_EQ(v16, 1);
  uint16_t sub_h = 0, sub_v = 0;
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_YCBCR_SUBSAMPLING, &sub_h, &sub_v));
  EXPECT_EQ(sub_h * 10 + sub_v, 22);
  float* coefficients = nullptr;
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_YCBCR_COEFFICIENTS, &coefficients));
  EXPECT_EQ(coefficients[1], 0.587f);
  float* white = nullptr;
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_WHITE_POINT, &white));
  EXPECT_EQ(white[0], 0.345742f);

  // The next defaults depend on the depth: at 8 bits the dot range ends at 2^8 - 1 = 255, the
  // reference white is 255 and the transfer curve has 256 entries.
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 8));
  uint16_t lo = 1, hi = 0;
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_DOT_RANGE, &lo, &hi));
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 255);
  float* rbw = nullptr;
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_REFERENCE_BLACK_WHITE, &rbw));
  EXPECT_EQ(rbw[1], 255.0f);
  EXPECT_EQ(rbw[2], 0.0f);
  uint16_t* curve = nullptr;
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_TRANSFER_FUNCTION, &curve));
  EXPECT_EQ(curve[0], 0);
  EXPECT_EQ(curve[255], 65535);
  // The default curve is a 2.2 gamma scaled to 16 bits and rounded: (128 / 255)^2.2 is about 0.22,
  // which gives 14386.
  EXPECT_EQ(curve[128], static_cast<uint16_t>(std::floor(65535 * std::pow(128.0 / 255, 2.2) + 0.5)));

  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_SAMPLE_FORMAT, TIFF_SAMPLE_FORMAT_COMPLEXINT));
  v16 = 77;
  EXPECT_TRUE(TIFFGetField(tif, TIFF_TAG_DATA_TYPE, &v16));
  EXPECT_EQ(v16, 77);  // no DataType for complex integers: nothing written
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_DATA_TYPE, 2));
  TIFFGetField(tif, TIFF_TAG_SAMPLE_FORMAT, &v16);
  EXPECT_EQ(v16, TIFF_SAMPLE_FORMAT_UINT);
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_MATTEING, 1));
  TIFFGetField(tif, TIFF_TAG_MATTEING, &v16);
  EXPECT_EQ(v16, 1);
  EXPECT_EQ(TIFFCreateDirectory(tif), 0);
  // A new directory starts without the fields of the one before, so the tag set just above is
  // gone.
  EXPECT_FALSE(TIFFGetField(tif, TIFF_TAG_MATTEING, &v16));
}

// A refused value must leave the field as it was: TileWidth 17 does not make the image tiled, and
// RowsPerStrip is still unset after the 0.
TEST_F(Handle, RefusedValuesLeaveTheFieldAlone) {
  TIFF* tif = tif_;
  MessageLog log;
  EXPECT_FALSE(TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, 0u));
  EXPECT_TRUE(log.HasError("_TIFFVSetField: mem.tif: Bad value 0 for \"RowsPerStrip\" tag"));
  EXPECT_FALSE(TIFFSetField(tif, TIFF_TAG_TILE_WIDTH, 17u));
  EXPECT_TRUE(log.HasError("Bad value 17 for \"TileWidth\" tag"));
  EXPECT_FALSE(TIFFIsTiled(tif));
  EXPECT_FALSE(TIFFSetField(tif, TIFF_TAG_ORIENTATION, 9));
  EXPECT_FALSE(TIFFSetField(tif, TIFF_TAG_SAMPLE_FORMAT, 7));
  uint16_t bad_kinds[] = {3};
  EXPECT_FALSE(TIFFSetField(tif, TIFF_TAG_EXTRA_SAMPLES, 1, bad_kinds));
  EXPECT_FALSE(TIFFSetField(tif, 61234, 1));
  EXPECT_TRUE(log.HasError("TIFFSetField: mem.tif: Unknown tag 61234"));
  // The two bytes hold no terminating null, so no complete name is found, while the default of one
  // sample per pixel calls for one.
  EXPECT_FALSE(TIFFSetField(tif, TIFF_TAG_INK_NAMES, 2, "ab"));
  EXPECT_TRUE(log.HasError("Invalid InkNames value; expecting 1 names, found 0"));
  EXPECT_FALSE(TIFFSetField(tif, TIFF_TAG_STRIP_OFFSETS, nullptr));
  EXPECT_TRUE(log.HasError("Invalid tag \"StripOffsets\" (not supported by codec)"));
  uint32_t rps = 0;
  EXPECT_FALSE(TIFFGetField(tif, TIFF_TAG_ROWS_PER_STRIP, &rps));

  // Sets by hand the state that follows written data. ImageWidth is then frozen, but the length
  // and a descriptive tag like Artist can still change.
  tif->flags |= HF_HAS_WRITTEN;
  EXPECT_FALSE(TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, 5u));
  EXPECT_TRUE(log.HasError("mem.tif: Cannot modify tag \"ImageWidth\" while writing"));
  EXPECT_TRUE(TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, 5u));
  EXPECT_TRUE(TIFFSetField(tif, TIFF_TAG_ARTIST, "ok to change"));
  tif->flags &= ~HF_HAS_WRITTEN;

  // A read-only handle accepts odd tile sizes with a warning.
  MemFile ro;
  // A little-endian header with directory offset 0, so the file has no directory. The h mode stops
  // at the header, and TIFFCreateDirectory then supplies an empty directory to set fields in.
  ro.data = {'I', 'I', 42, 0, 0, 0, 0, 0};
  TIFF* rt = brennic_test::OpenMem(ro, "rh");
  ASSERT_NE(rt, nullptr);
  TIFFCreateDirectory(rt);
  EXPECT_TRUE(TIFFSetField(rt, TIFF_TAG_TILE_WIDTH, 17u));
  EXPECT_TRUE(log.HasWarning("Nonstandard tile width 17, convert file"));
  TIFFClose(rt);
}

// Counts of codec set-ups and clean-ups. The test below expects exact totals starting from zero,
// so no other test may use CountingInit.
int g_inits = 0, g_cleanups = 0;
void CountCleanup(TIFF*) { ++g_cleanups; }
// The hook is installed during set-up, so the handle can call it when another scheme replaces this
// one.
int CountingInit(TIFF* tif, int) {
  ++g_inits;
  tif->cleanupHook = CountCleanup;
  return 1;
}
int FailingInit(TIFF*, int) { return 0; }

TEST_F(Handle, CodecRegistryAndCompressionSelection) {
  TIFF* tif = tif_;
  MessageLog log;
  EXPECT_TRUE(TIFFIsCODECConfigured(TIFF_COMPRESSION_NONE));
  EXPECT_FALSE(TIFFIsCODECConfigured(TIFF_COMPRESSION_JPEG));
  EXPECT_FALSE(TIFFIsCODECConfigured(12345));
  EXPECT_STREQ(TIFFFindCODEC(TIFF_COMPRESSION_OJPEG)->name, "Old-style JPEG");
  EXPECT_EQ(TIFFFindCODEC(12345), nullptr);

  TIFFCodecEntry* mine = TIFFRegisterCODEC(50000, "Mine", CountingInit);
  TIFFCodecEntry* broken = TIFFRegisterCODEC(50001, "Broken", FailingInit);
  ASSERT_NE(mine, nullptr);
  TIFFCodecEntry* list = TIFFGetConfiguredCODECs();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list[0].name, "Broken");  // newest first
  EXPECT_STREQ(list[1].name, "Mine");
  EXPECT_STREQ(list[2].name, "None");
  int n = 0;
  // An entry with a null name ends the list. Schemes that are known by name but not built must not
  // appear in it.
  while (list[n].name != nullptr) {
    EXPECT_NE(list[n].init, TIFFInitNotConfigured);
    ++n;
  }
  EXPECT_EQ(list[n].scheme, 0);
  _TIFFfree(list);

  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_COMPRESSION, 50000));
  EXPECT_EQ(g_inits, 1);
  // Choosing the scheme already in force runs neither set-up nor clean-up; only the switch to None
  // below runs the clean-up, once.
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_COMPRESSION, 50000));
  EXPECT_EQ(g_inits, 1);
  EXPECT_EQ(g_cleanups, 0);
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_NONE));
  EXPECT_EQ(g_cleanups, 1);
  // When a codec's set-up fails the call fails too, and the handle stays on the scheme it had.
  EXPECT_FALSE(TIFFSetField(tif, TIFF_TAG_COMPRESSION, 50001));
  uint16_t c = 0;
  TIFFGetField(tif, TIFF_TAG_COMPRESSION, &c);
  EXPECT_EQ(c, TIFF_COMPRESSION_NONE);
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_JPEG));  // not configured: tags still usable
  EXPECT_EQ(tif->decodeReady, 0);
  EXPECT_EQ(tif->setupDecode(tif), 0);
  EXPECT_TRUE(log.HasError("mem.tif: JPEG compression support is not configured"));
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_COMPRESSION, 4242));  // unknown: default hooks
  EXPECT_EQ(tif->decodeStrip(tif, nullptr, 0, 0), -1);
  EXPECT_TRUE(log.HasError("Compression scheme 4242 strip decoding is not implemented"));

  // The registry is shared by the whole process, so the entries are taken out again before other
  // tests can see them. The handle has moved on to scheme 4242 by now and uses neither.
  TIFFUnRegisterCODEC(mine);
  TIFFUnRegisterCODEC(broken);
  EXPECT_EQ(TIFFFindCODEC(50000), nullptr);
  TIFFCodecEntry fake{const_cast<char*>("Ghost"), 1, nullptr};
  TIFFUnRegisterCODEC(&fake);
  EXPECT_TRUE(log.HasError("TIFFUnRegisterCODEC: Cannot remove compression scheme Ghost; not registered"));
}

// One image shape with its expected sizes: bytes per scanline, bytes per strip or tile, and the
// number of strips or tiles over all planes. A sub_h of 0 leaves the subsampling tag unset.
struct Layout {
  const char* name;
  uint32_t width, height;
  uint16_t bps, spp, planar, photometric;
  uint32_t rows_per_strip;  // 0: tiled 16x16
  uint16_t sub_h, sub_v;
  uint64_t scanline, strip_or_tile;
  uint32_t count;
};

// Rows are padded to whole bytes: 61 one-bit pixels take 8. Separate planes multiply the count: 10
// rows in strips of 4 give 3 strips, times 3 planes is 9. Subsampled data goes in blocks: width 5
// at 2x2 is 3 blocks of 4 + 1 + 1 = 6 bytes, so 18 bytes cover two rows, 9 per scanline, and 3
// rows need 2 block rows, 36 bytes.
const Layout kLayouts[] = {
    {"rgb8_strips", 5, 3, 8, 3, 1, 2, 2, 0, 0, 15, 30, 2},
    {"grey1_odd_width", 61, 17, 1, 1, 1, 1, 6, 0, 0, 8, 48, 3},
    {"rgb4_separate", 5, 10, 4, 3, 2, 2, 4, 0, 0, 3, 12, 9},
    {"ycbcr_2x2_width5", 5, 3, 8, 3, 1, 6, 3, 2, 2, 9, 36, 1},
    {"ycbcr_4x1", 9, 4, 8, 3, 1, 6, 4, 4, 1, 18, 72, 1},
    {"rgb8_tiles", 50, 37, 8, 3, 1, 2, 0, 0, 0, 150, 768, 12},
    {"rgb16_tiles_separate", 50, 37, 16, 3, 2, 2, 0, 0, 0, 100, 512, 36},
    {"ycbcr_tiles", 32, 32, 8, 3, 1, 6, 0, 2, 2, 48, 384, 4},
};

class Geometry : public ::testing::TestWithParam<Layout> {};

TEST_P(Geometry, SizesAndIndices) {
  const Layout& l = GetParam();
  MemFile mem;
  TIFF* tif = brennic_test::OpenMem(mem, "w");
  ASSERT_NE(tif, nullptr);
  brennic_test::SetImageTags(tif, l.width, l.height, l.bps, l.spp, l.planar, l.photometric);
  if (l.sub_h) TIFFSetField(tif, TIFF_TAG_YCBCR_SUBSAMPLING, l.sub_h, l.sub_v);
  EXPECT_EQ(TIFFScanlineSize64(tif), l.scanline);
  if (l.rows_per_strip) {
    TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, l.rows_per_strip);
    // TIFFComputeStrip steps from plane to plane by this number, so it has to be in place before
    // the call below. In rgb4_separate it is 9 / 3 = 3, and row 9 of sample 2 is strip 9 / 4 + 2 *
    // 3 = 8, the last of 9.
    tif->dir.stripsPerImage = TIFFNumberOfStrips(tif) / (l.planar == 2 ? l.spp : 1);
    EXPECT_EQ(TIFFStripSize64(tif), l.strip_or_tile);
    EXPECT_EQ(TIFFNumberOfStrips(tif), l.count);
    uint32_t last_row = l.height - 1;
    EXPECT_EQ(TIFFComputeStrip(tif, last_row, static_cast<uint16_t>(l.planar == 2 ? l.spp - 1 : 0)), l.count - 1);
  } else {
    TIFFSetField(tif, TIFF_TAG_TILE_WIDTH, 16u);
    TIFFSetField(tif, TIFF_TAG_TILE_LENGTH, 16u);
    EXPECT_EQ(TIFFTileSize64(tif), l.strip_or_tile);
    EXPECT_EQ(TIFFNumberOfTiles(tif), l.count);
    uint16_t last_sample = static_cast<uint16_t>(l.planar == 2 ? l.spp - 1 : 0);
    // The last pixel must land in the last tile. In rgb16_tiles_separate, column 49 and row 36
    // fall in tile 2 * 4 + 3 = 11 of their plane, and two planes of 12 come before it: 35 of 36.
    EXPECT_EQ(TIFFComputeTile(tif, l.width - 1, l.height - 1, 0, last_sample), l.count - 1);
    EXPECT_TRUE(TIFFCheckTile(tif, l.width - 1, l.height - 1, 0, last_sample));
  }
  TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Geometry, ::testing::ValuesIn(kLayouts),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Handle, GeometryEdgesAndOverflow) {
  TIFF* tif = tif_;
  MessageLog log;
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, 5u);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, 10u);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 8);
  TIFFSetField(tif, TIFF_TAG_PLANAR_CONFIG, 1);
  EXPECT_EQ(TIFFNumberOfStrips(tif), 1u);  // RowsPerStrip unset: one strip
  // The default aims at 8192 bytes per strip, which at 5 bytes a row is 1638 rows. A positive
  // request comes back unchanged.
  EXPECT_EQ(TIFFDefaultStripSize(tif, 0), 8192u / 5);
  EXPECT_EQ(TIFFDefaultStripSize(tif, 7), 7u);
  // Both arguments are read and written: 0 asks for the default of 256, and 100 is rounded up to
  // the next multiple of 16, 112.
  uint32_t tw = 0, tl = 100;
  TIFFDefaultTileSize(tif, &tw, &tl);
  EXPECT_EQ(tw, 256u);
  EXPECT_EQ(tl, 112u);
  EXPECT_EQ(TIFFComputeTile(tif, 3, 3, 0, 0), 1u);  // tile width 0
  EXPECT_FALSE(TIFFCheckTile(tif, 5, 0, 0, 0));
  EXPECT_TRUE(log.HasError("5: Col out of range, max 4"));

  // Subsampling 3 is refused for strips and scanlines, accepted for tiles.
  TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, TIFF_PHOTOMETRIC_YCBCR);
  TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 3);
  TIFFSetField(tif, TIFF_TAG_YCBCR_SUBSAMPLING, 3, 1);
  EXPECT_EQ(TIFFScanlineSize64(tif), 0u);
  EXPECT_EQ(TIFFVStripSize64(tif, 4), 0u);
  EXPECT_TRUE(log.HasError("TIFFScanlineSize64: Invalid YCbCr subsampling"));
  EXPECT_TRUE(log.HasError("TIFFVStripSize64: Invalid YCbCr subsampling"));
  TIFFSetField(tif, TIFF_TAG_TILE_WIDTH, 16u);
  TIFFSetField(tif, TIFF_TAG_TILE_LENGTH, 16u);
  EXPECT_GT(TIFFTileSize64(tif), 0u);

  // Sizes beyond 32 bits: the 64-bit forms answer, the 32-bit forms refuse.
  TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, TIFF_PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, 0xFFFFFFF0u);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 16);
  // Three samples of 2 bytes make 6 bytes a pixel and about 25.8 billion bytes a row, too many for
  // the 32-bit form, which returns 0.
  EXPECT_EQ(TIFFScanlineSize64(tif), 0xFFFFFFF0ull * 6);
  EXPECT_EQ(TIFFScanlineSize(tif), 0);
  EXPECT_TRUE(log.HasError("TIFFScanlineSize: Integer arithmetic overflow"));
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, 0xFFFFFFF0u);
  // RowsPerStrip is unset, so the strip is the whole image: about 25.8 billion bytes times 4.29
  // billion rows goes past 2^64.
  EXPECT_EQ(TIFFStripSize64(tif), 0u);
  EXPECT_TRUE(log.HasError("Integer overflow in TIFFVStripSize64"));
  TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, 1u);
  TIFFSetField(tif, TIFF_TAG_PLANAR_CONFIG, 2);
  TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 2);
  // One row per strip gives 0xFFFFFFF0 strips per plane, and the second plane takes the count past
  // 32 bits.
  EXPECT_EQ(TIFFNumberOfStrips(tif), 0u);
  EXPECT_TRUE(log.HasError("Integer overflow in TIFFNumberOfStrips"));
  // Samples count from 0, so index 2 lies outside an image with two samples; the call logs the
  // error and returns 0.
  EXPECT_EQ(TIFFComputeStrip(tif, 0, 2), 0u);
  EXPECT_TRUE(log.HasError("2: Sample out of range, max 2"));
}

}  // namespace
