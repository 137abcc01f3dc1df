// Reading and writing image data: round trips over a table of layouts, the
// corpus's uncompressed files against their references, an independent
// decoder on files we write, appending, rewriting and failing writes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/handle.h"
#include "test_support.h"

using brennic_test::MemFile;
using brennic_test::MessageLog;

namespace {

// Names the write call WriteUnits uses for a layout. ExpectUnits tests the tile size first, then
// this value, so kTile belongs with a nonzero tile and the other two with a tile of 0.
enum class Api { kScanline, kStrip, kTile };

// One row of the round-trip table. Either tile or rows_per_strip is nonzero: the strip code
// divides by rows_per_strip, so a strip layout must not leave it 0. spp counts the extra samples
// too, so 8-bit RGBA is spp 4 with extra 1. format and planar hold the raw TIFF tag values: 1
// unsigned, 2 signed, 3 floating point; 1 interleaved, 2 separate planes.
struct Layout {
  const char* name;
  uint32_t width, height;
  uint16_t bps, spp, extra, format, planar;
  uint32_t rows_per_strip;  // strips
  uint32_t tile;            // tiles (square), 0 for strips
  const char* mode;         // "w", "wb", "w8", "wb8"
  Api api;
};

// The sizes are picked so that rows, strips and tiles do not come out even. 61 one-bit pixels fill
// 8 bytes with 3 bits over, 120 rows in strips of 17 leave a last strip of a single row, and 45 x
// 20 in 16-pixel tiles needs 3 x 2 tiles that reach past the image.
const Layout kLayouts[] = {
    {"bilevel_odd_width", 61, 17, 1, 1, 0, 1, 1, 6, 0, "w", Api::kScanline},
    {"two_bit_big_endian", 33, 9, 2, 1, 0, 1, 1, 4, 0, "wb", Api::kStrip},
    {"nibbles_tiled_bigtiff", 45, 20, 4, 1, 0, 1, 1, 0, 16, "w8", Api::kTile},
    {"rgb8_strips", 160, 120, 8, 3, 0, 1, 1, 17, 0, "w", Api::kStrip},
    {"rgba8_separate_scanlines", 40, 30, 8, 4, 1, 1, 2, 7, 0, "wb", Api::kScanline},
    {"grey16_big_endian_tiles", 50, 37, 16, 1, 0, 1, 1, 0, 16, "wb", Api::kTile},
    {"rgb16_separate_tiles_bigtiff", 37, 21, 16, 3, 0, 1, 2, 0, 16, "wb8", Api::kTile},
    {"int32_two_samples", 19, 11, 32, 2, 1, 2, 1, 3, 0, "wb", Api::kScanline},
    {"float32_rgb_bigtiff", 23, 13, 32, 3, 0, 3, 1, 5, 0, "w8", Api::kStrip},
    {"double_grey_big_endian", 17, 9, 64, 1, 0, 3, 1, 2, 0, "wb8", Api::kStrip},
    {"uint64_separate", 9, 7, 64, 2, 0, 1, 2, 3, 0, "w", Api::kStrip},
    {"cmyk8_tiles_edge", 33, 17, 8, 4, 0, 1, 1, 0, 32, "w", Api::kTile},
};

class RoundTrip : public ::testing::TestWithParam<Layout> {};

// Sets the tags of one directory from a table row. It has to run before MakeUnits, which asks the
// handle for strip and tile counts and sizes, and again for each page, since a written directory's
// tags do not carry over to the next.
void SetLayout(TIFF* tif, const Layout& l) {
  // Counts colour samples without the extras. RGBA gives 4 - 1 = 3 and becomes RGB (2), four
  // samples with no extra become CMYK (5), and two samples with one extra leave 1, which is
  // greyscale with black at zero (1).
  const uint16_t photometric = l.spp - l.extra >= 3 ? (l.spp == 4 && !l.extra ? 5 : 2) : 1;
  brennic_test::SetImageTags(tif, l.width, l.height, l.bps, l.spp, l.planar, photometric, l.format);
  if (l.extra) {
    std::vector<uint16_t> kinds(l.extra, TIFF_EXTRA_UNASSOC_ALPHA);
    TIFFSetField(tif, TIFF_TAG_EXTRA_SAMPLES, l.extra, kinds.data());
  }
  if (l.tile) {
    TIFFSetField(tif, TIFF_TAG_TILE_WIDTH, l.tile);
    TIFFSetField(tif, TIFF_TAG_TILE_LENGTH, l.tile);
  } else {
    TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, l.rows_per_strip);
  }
  TIFFSetField(tif, TIFF_TAG_X_RESOLUTION, 300.0);
  TIFFSetField(tif, TIFF_TAG_Y_RESOLUTION, 0.5);
  TIFFSetField(tif, TIFF_TAG_RESOLUTION_UNIT, TIFF_RESUNIT_CENTIMETER);
  TIFFSetField(tif, TIFF_TAG_SOFTWARE, "brennic round trip");
  // The two-page test sets this tag again with its own page index after calling SetLayout.
  TIFFSetField(tif, TIFF_TAG_PAGE_NUMBER, 0, 2);
}

// One image's units (strips or tiles, in index order), each of random bytes.
std::vector<std::vector<uint8_t>> MakeUnits(TIFF* tif, const Layout& l, uint32_t seed) {
  // A fixed seed makes the bytes repeatable, so a failure can be reproduced; the caller passes a
  // different seed per page so that mixed-up pages do not compare equal.
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> units;
  if (l.tile) {
    for (uint32_t t = 0; t < TIFFNumberOfTiles(tif); ++t) units.emplace_back(static_cast<size_t>(TIFFTileSize(tif)));
  } else {
    // Rounds up, so a partial last strip counts: 17 rows in strips of 6 give (17 + 5) / 6 = 3.
    const uint32_t per_plane = (l.height + l.rows_per_strip - 1) / l.rows_per_strip;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
      // With separate planes the strip index runs through one plane after another, so the
      // remainder finds the strip's place in its own plane. For 30 rows in strips of 7 there are 5
      // strips per plane; strip 9 is the last of plane 1 and gets min(7, 30 - 28) = 2 rows.
      uint32_t rows = std::min(l.rows_per_strip, l.height - (s % per_plane) * l.rows_per_strip);
      units.emplace_back(static_cast<size_t>(TIFFVStripSize(tif, rows)));
    }
  }
  for (auto& u : units)
    for (auto& b : u) b = static_cast<uint8_t>(rng());
  // Replaces the random bytes of floating-point layouts with real numbers. Dividing by 8 or 16 is
  // exact in binary, so 12345 / 8 is held as 1543.125 without rounding. memcpy puts the value into
  // the byte vector without needing alignment.
  if (l.format == TIFF_SAMPLE_FORMAT_IEEEFP) {
    // Keep floats finite and exact so that any byte-order slip shows.
    for (auto& u : units)
      for (size_t i = 0; i + l.bps / 8 <= u.size(); i += l.bps / 8) {
        if (l.bps == 32) {
          float f = static_cast<float>(rng() % 100000) / 8;
          std::memcpy(&u[i], &f, 4);
        } else {
          double d = static_cast<double>(rng() % 100000) / 16;
          std::memcpy(&u[i], &d, 8);
        }
      }
  }
  return units;
}

// Writes the units in index order through the call the layout names, and stops at the first one
// that fails. The tags must already be set, as the scanline size comes from the handle.
bool WriteUnits(TIFF* tif, const Layout& l, const std::vector<std::vector<uint8_t>>& units) {
  for (uint32_t i = 0; i < units.size(); ++i) {
    std::vector<uint8_t> copy = units[i];  // writing may swap the caller's bytes
    if (l.api == Api::kScanline) {
      // Scanline calls take a plane and a row within the image, so the unit index is turned back
      // into both. With 5 strips of 7 rows per plane, unit 9 is plane 9 / 5 = 1 and starts at row
      // (9 % 5) * 7 = 28.
      const uint32_t per_plane = (l.height + l.rows_per_strip - 1) / l.rows_per_strip;
      const uint16_t plane = static_cast<uint16_t>(i / per_plane);
      const uint32_t first = (i % per_plane) * l.rows_per_strip;
      const int32_t line = TIFFScanlineSize(tif);
      // Bounded by the unit's bytes rather than by rows_per_strip, so a short last strip ends the
      // loop early.
      for (uint32_t r = 0; r * line < copy.size(); ++r)
        if (TIFFWriteScanline(tif, copy.data() + r * line, first + r, plane) != 1) return false;
    } else if (l.api == Api::kStrip) {
      if (TIFFWriteEncodedStrip(tif, i, copy.data(), static_cast<int32_t>(copy.size())) != static_cast<int32_t>(copy.size()))
        return false;
    } else if (TIFFWriteEncodedTile(tif, i, copy.data(), static_cast<int32_t>(copy.size())) < 0) {
      return false;
    }
  }
  return true;
}

// Reads the current directory back and compares it unit by unit, padding bits included. Strip
// layouts are read with the same kind of call that wrote them. A failed ASSERT returns from this
// function only, so the calling test goes on with its next step.
void ExpectUnits(TIFF* tif, const Layout& l, const std::vector<std::vector<uint8_t>>& units) {
  for (uint32_t i = 0; i < units.size(); ++i) {
    // The 0xEE fill makes bytes that a read left untouched show up in the comparison. The 16 spare
    // bytes are cut off by the resize below and are not compared themselves.
    std::vector<uint8_t> got(units[i].size() + 16, 0xEE);
    if (l.tile) {
      // A size of -1 asks for the whole unit, so the return value must equal the full size of what
      // was written.
      ASSERT_EQ(TIFFReadEncodedTile(tif, i, got.data(), -1), static_cast<int32_t>(units[i].size())) << i;
    } else if (l.api == Api::kScanline) {
      const uint32_t per_plane = (l.height + l.rows_per_strip - 1) / l.rows_per_strip;
      const int32_t line = TIFFScanlineSize(tif);
      for (uint32_t r = 0; r * line < units[i].size(); ++r)
        ASSERT_EQ(TIFFReadScanline(tif, got.data() + r * line, (i % per_plane) * l.rows_per_strip + r,
                                   static_cast<uint16_t>(i / per_plane)),
                  1);
    } else {
      ASSERT_EQ(TIFFReadEncodedStrip(tif, i, got.data(), -1), static_cast<int32_t>(units[i].size())) << i;
    }
    got.resize(units[i].size());
    ASSERT_EQ(got, units[i]) << "unit " << i;
  }
}

// Writes two pages with different pixels into memory, then reopens the same bytes in two read
// modes and checks header, tags and pixels of each page.
TEST_P(RoundTrip, PixelsAndTagsSurviveTwoPages) {
  const Layout& l = GetParam();
  MessageLog log;
  MemFile mem;
  TIFF* tif = brennic_test::OpenMem(mem, l.mode);
  ASSERT_NE(tif, nullptr);
  std::vector<std::vector<uint8_t>> pages[2];
  for (int page = 0; page < 2; ++page) {
    // Finishing the first page's directory starts an empty one, so the tags are set afresh on each
    // pass. The order inside the loop matters: tags, then units sized from them, then data, then
    // the directory that records where the data went.
    SetLayout(tif, l);
    TIFFSetField(tif, TIFF_TAG_PAGE_NUMBER, page, 2);
    pages[page] = MakeUnits(tif, l, 7 + page);
    ASSERT_TRUE(WriteUnits(tif, l, pages[page])) << log.All();
    ASSERT_TRUE(TIFFWriteDirectory(tif)) << log.All();
  }
  TIFFClose(tif);
  EXPECT_TRUE(log.errors.empty()) << log.All();

  // Both modes must give the same result; in libtiff's mode letters, m turns memory mapping off,
  // so the two passes read the data by different routes.
  for (const char* read_mode : {"r", "rm"}) {
    SCOPED_TRACE(read_mode);
    tif = brennic_test::OpenMem(mem, read_mode);
    ASSERT_NE(tif, nullptr) << log.All();
    // The mode letters decide the expected header: 8 asks for BigTIFF and b for big-endian. "wb8"
    // expects both, "w" neither.
    EXPECT_EQ(TIFFIsBigTIFF(tif), std::strchr(l.mode, '8') ? 1 : 0);
    EXPECT_EQ(TIFFIsBigEndian(tif), std::strchr(l.mode, 'b') ? 1 : 0);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 2);
    for (int page = 0; page < 2; ++page) {
      if (page == 1) {
        ASSERT_EQ(TIFFReadDirectory(tif), 1);
      }
      uint32_t w = 0, h = 0;
      // The page numbers start at 9, which no page here has, so a call that leaves them unset
      // cannot pass. nextra starts at 0 to agree with layouts without extra samples.
      uint16_t bps = 0, spp = 0, planar = 0, format = 0, unit = 0, pn = 9, pt = 9, nextra = 0, *kinds = nullptr;
      float xres = 0, yres = 0;
      char* software = nullptr;
      TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &w);
      TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &h);
      TIFFGetField(tif, TIFF_TAG_BITS_PER_SAMPLE, &bps);
      TIFFGetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, &spp);
      TIFFGetField(tif, TIFF_TAG_PLANAR_CONFIG, &planar);
      TIFFGetField(tif, TIFF_TAG_SAMPLE_FORMAT, &format);
      TIFFGetField(tif, TIFF_TAG_RESOLUTION_UNIT, &unit);
      TIFFGetField(tif, TIFF_TAG_X_RESOLUTION, &xres);
      TIFFGetField(tif, TIFF_TAG_Y_RESOLUTION, &yres);
      TIFFGetField(tif, TIFF_TAG_PAGE_NUMBER, &pn, &pt);
      ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_SOFTWARE, &software));
      EXPECT_EQ(w, l.width);
      EXPECT_EQ(h, l.height);
      EXPECT_EQ(bps, l.bps);
      EXPECT_EQ(spp, l.spp);
      EXPECT_EQ(planar, l.planar);
      EXPECT_EQ(format, l.format);
      EXPECT_EQ(unit, TIFF_RESUNIT_CENTIMETER);
      EXPECT_EQ(xres, 300.0f);
      EXPECT_FLOAT_EQ(yres, 0.5f);
      EXPECT_EQ(pn, page);
      EXPECT_EQ(pt, 2);
      EXPECT_STREQ(software, "brennic round trip");
      // A layout without extra samples never sets this tag, so a failing lookup counts as 0 and
      // still has to agree with the table.
      EXPECT_EQ(TIFFGetField(tif, TIFF_TAG_EXTRA_SAMPLES, &nextra, &kinds) ? nextra : 0, l.extra);
      EXPECT_EQ(TIFFIsTiled(tif), l.tile ? 1 : 0);
      ExpectUnits(tif, l, pages[page]);
    }
    TIFFClose(tif);
  }
  // The log has been collecting since before the first write, so this also catches an error
  // reported by a call whose return value looked fine.
  EXPECT_TRUE(log.errors.empty()) << log.All();
}

// The last argument names each case after its layout. GoogleTest requires those names to be unique
// and made of letters, digits and underscores, which limits what a new table row may be called.
INSTANTIATE_TEST_SUITE_P(Layouts, RoundTrip, ::testing::ValuesIn(kLayouts),
                         [](const auto& p) { return std::string(p.param.name); });

// Compares decoded samples with reference files, directory by directory. In spite of the name,
// compressed directories are compared as well whenever their codec is configured.
TEST(CorpusData, UncompressedFilesMatchTheirReferences) {
  int checked = 0;
  for (const auto& row : brennic_test::ReadManifest()) {
    const std::string name = row["file"];
    // Skips the deliberately damaged files, which have their own test, and rows that name no
    // reference samples.
    if (name.rfind("bad_", 0) == 0 || row["ref_samples"].empty()) continue;
    if (row["photometric"].find("YCbCr") != std::string::npos) continue;  // reference holds planes
    SCOPED_TRACE(name);
    TIFF* tif = TIFFOpen((brennic_test::CorpusDir() + "/" + name).c_str(), "r");
    ASSERT_NE(tif, nullptr);
    const int dirs = std::atoi(row["directories"].c_str());
    for (int d = 0; d < dirs; ++d) {
      // The handle is moved on at the head of the loop, so the continue statements below cannot
      // leave it one directory behind d.
      if (d > 0) {
        ASSERT_EQ(TIFFReadDirectory(tif), 1);
      }
      uint16_t compression = 0, predictor = 1;
      TIFFGetFieldDefaulted(tif, TIFF_TAG_COMPRESSION, &compression);
      // A codec that is not configured is skipped rather than failed, so the number of directories
      // checked depends on how the library was built.
      if (compression != TIFF_COMPRESSION_NONE && !TIFFIsCODECConfigured(compression)) continue;
      if (compression == TIFF_COMPRESSION_NONE && brennic_test::PerDirectory(row["predictor"], d) != "1") continue;
      (void)predictor;
      // Swaps the four-character extension for the directory's suffix: "a.tif" with d = 1 becomes
      // "a.p1.samples".
      std::vector<uint8_t> want = brennic_test::ReadFileBytes(brennic_test::CorpusDir() + "/" + name.substr(0, name.size() - 4) +
                                                              ".p" + std::to_string(d) + ".samples");
      // Made anew for each directory, so that a size mismatch prints only the messages of this
      // read.
      MessageLog log;
      std::vector<uint8_t> got = brennic_test::ReadAllSamples(tif);
      ASSERT_EQ(got.size(), want.size()) << log.All();
      // Comparing to a bool keeps GoogleTest from printing two whole images when they differ.
      EXPECT_TRUE(got == want) << "directory " << d;
      ++checked;
    }
    TIFFClose(tif);
  }
  // Guards against passing without having compared anything, for example when the manifest comes
  // back empty or the filters above drop nearly every row.
  EXPECT_GE(checked, 8);
}

// Each of these files must still open; it is the read of the damaged strip that has to return -1.
TEST(CorpusData, DamagedStripsFailCleanly) {
  MessageLog log;
  std::vector<uint8_t> buf(1 << 16);
  TIFF* tif = TIFFOpen((brennic_test::CorpusDir() + "/bad_strip_offset_beyond_eof.tif").c_str(), "r");
  ASSERT_NE(tif, nullptr);
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) EXPECT_EQ(TIFFReadRawStrip(tif, s, buf.data(), -1), -1);
  EXPECT_TRUE(log.HasError("Read error at scanline"));
  TIFFClose(tif);
  tif = TIFFOpen((brennic_test::CorpusDir() + "/bad_absurd_dimensions.tif").c_str(), "r");
  ASSERT_NE(tif, nullptr);
  // The size of -1 gives the reader no hint of how large buf is, so the call has to fail instead
  // of decoding a strip of the claimed size into 64 KiB.
  EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, buf.data(), -1), -1);
  TIFFClose(tif);
  tif = TIFFOpen((brennic_test::CorpusDir() + "/bad_truncated_strip.tif").c_str(), "rm");
  ASSERT_NE(tif, nullptr);
  // Only the strip that is cut off fails. Strip 0 of the same file, read after the failure, must
  // still deliver data, so one bad strip does not spoil the handle.
  EXPECT_EQ(TIFFReadRawStrip(tif, 4, buf.data(), -1), -1);
  EXPECT_GT(TIFFReadRawStrip(tif, 0, buf.data(), -1), 0);
  TIFFClose(tif);
}

// A small RGB image written with the given mode letters.
std::vector<uint8_t> Gradient(uint32_t w, uint32_t h, int spp, int bytes_per_sample) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * spp * bytes_per_sample);
  // Neighbouring bytes differ by 7 and the second term shifts the pattern as i grows, so swapped
  // bytes or misplaced rows change the data. For w = 20 and spp = 3, byte 60 is (420 + 1) & 0xFF =
  // 165. With two bytes per sample the second term steps twice per row.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7 + i / (w * spp)) & 0xFF);
  return px;
}

// Writes one whole interleaved image and finishes its directory, so calling it repeatedly on a
// handle appends directories. Tags set beforehand that it does not touch, such as FillOrder or
// SubIFD, go into the same directory. It returns false at the first failing scanline, and then has
// not written the directory.
bool WriteSimple(TIFF* tif, uint32_t w, uint32_t h, int spp, int bps, const std::vector<uint8_t>& px, uint32_t rps) {
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, w);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, h);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, bps);
  TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, spp);
  TIFFSetField(tif, TIFF_TAG_PLANAR_CONFIG, TIFF_PLANAR_CONTIG);
  TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, spp >= 3 ? TIFF_PHOTOMETRIC_RGB : TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  // With 2 or 4 samples the last one is declared as alpha, because greyscale and RGB account for
  // only 1 and 3.
  if (spp == 4 || spp == 2) {
    uint16_t alpha = TIFF_EXTRA_UNASSOC_ALPHA;
    TIFFSetField(tif, TIFF_TAG_EXTRA_SAMPLES, 1, &alpha);
  }
  TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, rps);
  // The division drops any remainder, so callers must choose a width whose row fills whole bytes:
  // 16 one-bit pixels give 2. px has to hold at least h such rows.
  const size_t line = static_cast<size_t>(w) * spp * bps / 8;
  for (uint32_t y = 0; y < h; ++y) {
    // Each row is copied because writing to a file of the other byte order swaps the buffer it is
    // given, and the tests compare px again afterwards.
    std::vector<uint8_t> row(px.begin() + y * line, px.begin() + (y + 1) * line);
    if (TIFFWriteScanline(tif, row.data(), y, 0) != 1) return false;
  }
  return TIFFWriteDirectory(tif) == 1;
}

// Has ffmpeg decode files written here, so a mistake that the library's writer and reader share
// cannot cancel itself out.
TEST(IndependentDecoder, FilesWeWriteDecodeToTheSamePixels) {
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    const char* mode;
    int spp, bps;
    const char* pix_fmt;
  };
  // The 16-bit cases ask for little-endian output even though their files are big-endian: px is in
  // memory order, which is the same thing on a little-endian machine.
  const Case cases[] = {{"w", 3, 8, "rgb24"}, {"wb", 3, 8, "rgb24"}, {"w", 1, 8, "gray"},
                        {"wb", 1, 16, "gray16le"}, {"w", 4, 8, "rgba"}, {"wb", 3, 16, "rgb48le"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.pix_fmt);
    const uint32_t w = 37, h = 23;
    std::vector<uint8_t> px = Gradient(w, h, c.spp, c.bps / 8);
    std::string path = brennic_test::TempPath("ffmpeg.tif");
    std::string out = path + ".raw";
    TIFF* tif = TIFFOpen(path.c_str(), c.mode);
    ASSERT_NE(tif, nullptr);
    // 23 rows in strips of 5 make five strips, the last with 3 rows, so the decoder also meets a
    // short strip. The handle must be closed before ffmpeg opens the path.
    ASSERT_TRUE(WriteSimple(tif, w, h, c.spp, c.bps, px, 5));
    TIFFClose(tif);
    std::string cmd = "ffmpeg -v error -y -i '" + path + "' -f rawvideo -pix_fmt " + c.pix_fmt + " '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_TRUE(brennic_test::ReadFileBytes(out) == px);
    unlink(path.c_str());
    unlink(out.c_str());
  }
}

// Appends two small images to a finished file and checks the old bytes one by one: all of them
// must stay as they were, apart from the offset that links the first directory to the next.
TEST(Append, KeepsEarlierDirectoriesIntact) {
  MessageLog log;
  std::string path = brennic_test::TempPath("append.tif");
  std::vector<uint8_t> first = Gradient(20, 10, 3, 1), second = Gradient(8, 6, 1, 1);
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_TRUE(WriteSimple(tif, 20, 10, 3, 8, first, 4));
  TIFFClose(tif);
  std::vector<uint8_t> before = brennic_test::ReadFileBytes(path);
  for (int i = 0; i < 2; ++i) {
    tif = TIFFOpen(path.c_str(), "a");
    ASSERT_NE(tif, nullptr) << log.All();
    ASSERT_TRUE(WriteSimple(tif, 8, 6, 1, 8, second, 6)) << log.All();
    TIFFClose(tif);
  }
  std::vector<uint8_t> after = brennic_test::ReadFileBytes(path);
  ASSERT_GT(after.size(), before.size());
  // Only the link field of the first directory changes.
  uint32_t dir0 = before[4] | before[5] << 8 | before[6] << 16 | static_cast<uint32_t>(before[7]) << 24;
  // The file is classic little-endian TIFF, where a directory starts with a two-byte entry count.
  uint32_t entries = before[dir0] | before[dir0 + 1] << 8;
  // The link to the next directory follows the count and the 12-byte entries. A directory at 1000
  // with 14 entries has its link at 1000 + 2 + 168 = 1170, four bytes long.
  size_t link = dir0 + 2 + 12 * entries;
  for (size_t i = 0; i < before.size(); ++i)
    if (i < link || i >= link + 4) {
      ASSERT_EQ(before[i], after[i]) << i;
    }
  tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFNumberOfDirectories(tif), 3);
  EXPECT_EQ(brennic_test::ReadAllSamples(tif), first);
  // Directory numbers start at 0 here, so 2 is the image from the second append.
  ASSERT_TRUE(TIFFSetDirectory(tif, 2));
  EXPECT_EQ(brennic_test::ReadAllSamples(tif), second);
  TIFFClose(tif);
  EXPECT_TRUE(log.errors.empty()) << log.All();
  unlink(path.c_str());
}

TEST(Rewrite, ChangedDirectoryReplacesTheOldOneInTheChain) {
  MessageLog log;
  MemFile mem;
  TIFF* tif = brennic_test::OpenMem(mem, "w");
  std::vector<uint8_t> px = Gradient(16, 8, 1, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteSimple(tif, 16, 8, 1, 8, px, 8));
  TIFFClose(tif);
  // The two targets are linked from different places: directory 0 from the file header, directory
  // 1 from the directory before it. The second pass works on the file that the first one already
  // changed.
  for (uint16_t target : {uint16_t{0}, uint16_t{1}}) {
    tif = brennic_test::OpenMem(mem, "r+");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(TIFFSetDirectory(tif, target));
    // Taken before the rewrite, so that the reopened file can show that the directory now lives
    // elsewhere while the count stays at 3: replaced, not added.
    uint64_t old_offset = TIFFCurrentDirOffset(tif);
    ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_ARTIST, target == 0 ? "first" : "second"));
    ASSERT_TRUE(TIFFRewriteDirectory(tif)) << log.All();
    TIFFClose(tif);
    tif = brennic_test::OpenMem(mem, "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 3);
    ASSERT_TRUE(TIFFSetDirectory(tif, target));
    EXPECT_NE(TIFFCurrentDirOffset(tif), old_offset);
    char* artist = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_ARTIST, &artist));
    EXPECT_STREQ(artist, target == 0 ? "first" : "second");
    EXPECT_EQ(brennic_test::ReadAllSamples(tif), px);
    TIFFClose(tif);
  }
  EXPECT_TRUE(log.errors.empty()) << log.All();
}

// Rewrites strips of an existing file. The image has two strips of 16 x 4 = 64 bytes, so 64 and 40
// bytes fit into the old space and 100 do not.
TEST(Rewrite, StripsAreRewrittenInPlaceWhenTheyFit) {
  MessageLog log;
  MemFile mem;
  TIFF* tif = brennic_test::OpenMem(mem, "w");
  std::vector<uint8_t> px = Gradient(16, 8, 1, 1);
  ASSERT_TRUE(WriteSimple(tif, 16, 8, 1, 8, px, 4));
  TIFFClose(tif);
  const size_t size_before = mem.data.size();
  tif = brennic_test::OpenMem(mem, "r+");
  ASSERT_NE(tif, nullptr);
  uint64_t dir = TIFFCurrentDirOffset(tif);
  uint64_t* offsets = nullptr;
  TIFFGetField(tif, TIFF_TAG_STRIP_OFFSETS, &offsets);
  // Kept as a value, since offsets points at the handle's own array, which the writes below may
  // change and the close invalidates.
  uint64_t strip0 = offsets[0];
  std::vector<uint8_t> shorter(40, 0xAB), longer(100, 0xCD);
  // An encoded write into a handle that was opened for reading first.
  std::vector<uint8_t> rows(64, 0x11);
  EXPECT_EQ(TIFFWriteEncodedStrip(tif, 1, rows.data(), 64), 64) << log.All();
  // 40 bytes fit in the old 64, so the strip keeps its offset and only its byte count shrinks.
  EXPECT_EQ(TIFFWriteRawStrip(tif, 0, shorter.data(), 40), 40);
  // 100 bytes do not fit, so the strip has to move. Its new offset must lie at or past the old end
  // of the file, which shows that nothing stored earlier was overwritten.
  EXPECT_EQ(TIFFWriteRawStrip(tif, 1, longer.data(), 100), 100);
  // Writes the changed offsets and counts to the directory. The directory does not grow, which is
  // why its own offset can stay the same.
  ASSERT_TRUE(TIFFFlush(tif)) << log.All();
  TIFFClose(tif);
  tif = brennic_test::OpenMem(mem, "r");
  EXPECT_EQ(TIFFCurrentDirOffset(tif), dir);  // the entries were updated in place
  uint64_t* counts = nullptr;
  TIFFGetField(tif, TIFF_TAG_STRIP_OFFSETS, &offsets);
  TIFFGetField(tif, TIFF_TAG_STRIP_BYTE_COUNTS, &counts);
  EXPECT_EQ(offsets[0], strip0);
  EXPECT_EQ(counts[0], 40u);
  EXPECT_GE(offsets[1], size_before);
  EXPECT_EQ(counts[1], 100u);
  std::vector<uint8_t> got(100);
  EXPECT_EQ(TIFFReadRawStrip(tif, 1, got.data(), -1), 100);
  EXPECT_EQ(got, longer);
  TIFFClose(tif);
  EXPECT_TRUE(log.errors.empty()) << log.All();
}

// Lets the third image fail halfway and then checks that the two directories finished before it
// are still linked and readable.
TEST(Write, AFailingClientReportsAndLeavesEarlierDirectoriesReadable) {
  MessageLog log;
  MemFile mem;
  TIFF* tif = brennic_test::OpenMem(mem, "w");
  std::vector<uint8_t> px = Gradient(32, 16, 3, 1);
  ASSERT_TRUE(WriteSimple(tif, 32, 16, 3, 8, px, 4));
  ASSERT_TRUE(WriteSimple(tif, 32, 16, 3, 8, px, 4));
  // The limit is relative to what has been written so far. One image is 32 x 16 x 3 = 1536 bytes
  // in strips of 384, so 700 lies beyond the first strip but short of the second one's end.
  mem.fail_after = mem.written + 700;  // part of the next image only
  EXPECT_FALSE(WriteSimple(tif, 32, 16, 3, 8, px, 4));
  EXPECT_TRUE(log.HasError("Write error at scanline")) << log.All();
  TIFFClose(tif);
  // Lifts the limit before the same memory is opened again.
  mem.fail_after = -1;
  tif = brennic_test::OpenMem(mem, "r");
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFNumberOfDirectories(tif), 2);
  EXPECT_EQ(brennic_test::ReadAllSamples(tif), px);
  ASSERT_TRUE(TIFFReadDirectory(tif));
  EXPECT_EQ(brennic_test::ReadAllSamples(tif), px);
  TIFFClose(tif);
}

// First checks which tags a write insists on, then parses the written bytes by hand to see how
// values were encoded, and last reads the file back, including calls that have to fail.
TEST(Write, ChecksEncodingsAndEdges) {
  MessageLog log;
  MemFile mem;
  TIFF* tif = brennic_test::OpenMem(mem, "w");
  uint8_t row[64] = {};
  EXPECT_EQ(TIFFWriteScanline(tif, row, 0, 0), -1);
  EXPECT_TRUE(log.HasError("Must set \"ImageWidth\" before writing data"));
  // 70000 is above 65535, the largest SHORT, so the width has to be stored as LONG; the entry loop
  // below checks this.
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, 70000u);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, 2u);
  TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 3);
  EXPECT_EQ(TIFFWriteScanline(tif, row, 0, 0), -1);
  EXPECT_TRUE(log.HasError("Must set \"PlanarConfiguration\" before writing data"));
  // With a single sample the planar layout makes no difference, so the writes below succeed
  // without that tag ever being set.
  TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 1);
  TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, 1u);
  TIFFSetField(tif, TIFF_TAG_X_RESOLUTION, 72.0);
  TIFFSetField(tif, TIFF_TAG_Y_RESOLUTION, 2.5);
  // BitsPerSample is not set and defaults to 1, so a row takes 70000 / 8 = 8750 bytes.
  std::vector<uint8_t> line(70000 / 8, 0x5A);
  // Writes four rows although the length was set to 2. With one row per strip the file must end up
  // with length 4 and four strips, as the reopened handle confirms below.
  for (uint32_t y = 0; y < 4; ++y) ASSERT_EQ(TIFFWriteScanline(tif, line.data(), y, 0), 1);  // grows the image
  EXPECT_EQ(TIFFWriteTile(tif, row, 0, 0, 0, 0), -1);
  EXPECT_TRUE(log.HasError("Can not write tiles to a stripped image"));
  ASSERT_TRUE(TIFFWriteDirectory(tif));
  TIFFClose(tif);

  // The 70000-pixel width went out as LONG, the rationals as the writer forms them.
  const std::vector<uint8_t>& f = mem.data;
  uint32_t dir = f[4] | f[5] << 8 | f[6] << 16 | static_cast<uint32_t>(f[7]) << 24;
  uint16_t n = static_cast<uint16_t>(f[dir] | f[dir + 1] << 8);
  // Reads four little-endian bytes at a position. Used twice in a row, it follows an entry's
  // offset to the value stored there.
  auto u32 = [&](size_t at) { return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24; };
  uint16_t last_tag = 0;
  for (uint16_t i = 0; i < n; ++i) {
    // A classic entry is 12 bytes: tag at 0, type at 2, count at 4, and the value or its offset at
    // 8.
    size_t e = dir + 2 + 12 * i;
    uint16_t tag = static_cast<uint16_t>(f[e] | f[e + 1] << 8);
    uint16_t type = static_cast<uint16_t>(f[e + 2] | f[e + 3] << 8);
    // TIFF wants entries in ascending tag order. The strict comparison also rules out the same tag
    // appearing twice.
    EXPECT_GT(tag, last_tag);
    last_tag = tag;
    if (tag == TIFF_TAG_IMAGE_WIDTH) {
      EXPECT_EQ(type, TIFF_TYPE_LONG);
    }
    if (tag == TIFF_TAG_IMAGE_LENGTH) {
      EXPECT_EQ(type, TIFF_TYPE_SHORT);
    }
    if (tag == TIFF_TAG_X_RESOLUTION) {
      // A rational takes 8 bytes and does not fit the entry's 4-byte value field, so that field
      // holds an offset; the numerator is there and the denominator 4 bytes further on.
      EXPECT_EQ(u32(u32(e + 8)), 72u);
      EXPECT_EQ(u32(u32(e + 8) + 4), 1u);
    }
    if (tag == TIFF_TAG_Y_RESOLUTION) {
      // 2.5 is stored with the largest 32-bit numerator, and the fraction is still exact:
      // 1717986918 * 2.5 = 4294967295. A whole number such as 72 is simply stored over 1.
      EXPECT_EQ(u32(u32(e + 8)), 4294967295u);
      EXPECT_EQ(u32(u32(e + 8) + 4), 1717986918u);
    }
  }
  tif = brennic_test::OpenMem(mem, "r");
  ASSERT_NE(tif, nullptr);
  uint32_t h = 0;
  TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &h);
  EXPECT_EQ(h, 4u);
  EXPECT_EQ(TIFFNumberOfStrips(tif), 4u);
  std::vector<uint8_t> got(line.size());
  EXPECT_EQ(TIFFReadScanline(tif, got.data(), 3, 0), 1);
  EXPECT_EQ(got, line);
  // Going back within a strip restarts it; reading tiles from strips fails.
  EXPECT_EQ(TIFFReadTile(tif, got.data(), 0, 0, 0, 0), -1);
  EXPECT_TRUE(log.HasError("Can not read tiles from a stripped image"));
  EXPECT_EQ(TIFFReadEncodedStrip(tif, 9, got.data(), -1), -1);
  EXPECT_TRUE(log.HasError("9: Strip out of range, max 4"));
  // A limit below the strip's 8750 bytes is not an error: the call delivers just the 10 bytes
  // asked for.
  EXPECT_EQ(TIFFReadEncodedStrip(tif, 2, got.data(), 10), 10);
  TIFFClose(tif);

  // A big-endian 16-bit scanline is swapped in the caller's buffer on the way out.
  MemFile be;
  tif = brennic_test::OpenMem(be, "wb");
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, 2u);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, 1u);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 16);
  uint16_t samples[2] = {0x0102, 0x0304};
  ASSERT_EQ(TIFFWriteScanline(tif, samples, 0, 0), 1);
  // On a little-endian machine 0x0102 has to be swapped to be stored as 01 02, and the swap
  // happens in the array itself. Callers that need their samples afterwards must pass a copy.
  EXPECT_EQ(samples[0], 0x0201);
  ASSERT_TRUE(TIFFWriteDirectory(tif));
  TIFFClose(tif);
  tif = brennic_test::OpenMem(be, "r");
  uint8_t raw[4];
  // A raw read returns the bytes as stored, while the encoded read below swaps them back to the
  // machine's order.
  ASSERT_EQ(TIFFReadRawStrip(tif, 0, raw, 4), 4);
  EXPECT_EQ(raw[0], 0x01);  // stored big-endian
  uint16_t decoded[2];
  ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, decoded, -1), 4);
  EXPECT_EQ(decoded[1], 0x0304);
  TIFFClose(tif);
}

TEST(Write, SubIFDsAndCheckpoints) {
  MessageLog log;
  MemFile mem;
  TIFF* tif = brennic_test::OpenMem(mem, "w");
  std::vector<uint8_t> px = Gradient(8, 4, 1, 1), small = Gradient(4, 2, 1, 1);
  uint64_t placeholders[2] = {0, 0};
  // Announces two SubIFDs. The next two directories written after this one fill the two slots
  // instead of joining the main chain, so the order of the three WriteSimple calls below matters.
  TIFFSetField(tif, TIFF_TAG_SUBIFD, 2, placeholders);
  ASSERT_TRUE(WriteSimple(tif, 8, 4, 1, 8, px, 4));
  ASSERT_TRUE(WriteSimple(tif, 4, 2, 1, 8, small, 2));
  ASSERT_TRUE(WriteSimple(tif, 4, 2, 1, 8, small, 2));
  // A checkpoint writes the directory so far; the data goes on after it.
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, 8u);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, 4u);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 8);
  TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, 2u);
  // At this point no strip has been written. The later TIFFWriteDirectory must bring this same
  // directory up to date rather than add another, which the count of 2 below verifies.
  ASSERT_TRUE(TIFFCheckpointDirectory(tif));
  std::vector<uint8_t> strip(16, 3);
  ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, strip.data(), 16), 16);
  ASSERT_EQ(TIFFWriteEncodedStrip(tif, 1, strip.data(), 16), 16);
  ASSERT_TRUE(TIFFWriteDirectory(tif));
  TIFFClose(tif);
  EXPECT_TRUE(log.errors.empty()) << log.All();

  tif = brennic_test::OpenMem(mem, "r");
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFNumberOfDirectories(tif), 2);  // SubIFDs are not in the main chain
  uint16_t nsub = 0;
  uint64_t* subs = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_SUBIFD, &nsub, &subs));
  ASSERT_EQ(nsub, 2);
  // Copied because moving to a SubIFD replaces the current directory, and subs points into the tag
  // data of the old one.
  uint64_t copy[2] = {subs[0], subs[1]};
  // A slot still at 0 would mean that the placeholder was never filled with the directory's
  // offset.
  EXPECT_NE(copy[0], 0u);
  EXPECT_NE(copy[1], copy[0]);
  for (uint64_t off : copy) {
    ASSERT_TRUE(TIFFSetSubDirectory(tif, off));
    EXPECT_EQ(brennic_test::ReadAllSamples(tif), small);
  }
  ASSERT_TRUE(TIFFSetDirectory(tif, 1));
  EXPECT_EQ(brennic_test::ReadAllSamples(tif), std::vector<uint8_t>(32, 3));
  TIFFClose(tif);
}

}  // namespace

namespace {

// Runs the command-line copy tool on several inputs and compares samples, not file bytes, since
// each option set stores the same pixels in another arrangement.
TEST(CopyTool, EveryLayoutOptionKeepsThePixels) {
  const std::string tool = std::string(MEDIA_BINARY_DIR) + "/brennic/brennic-copy";
  // Checked first, because a missing program would also give a non-zero status and let the failure
  // checks at the end pass for the wrong reason.
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "brennic-copy is not built";
  const std::string c = brennic_test::CorpusDir() + "/";
  const std::vector<std::string> inputs = {c + "ff_rgb24_raw.tif", c + "tw_palette4_raw.tif",
                                           c + "tw_gray1_raw_oddwidth.tif", c + "utif_rgba_raw_mm.tif"};
  std::vector<std::vector<uint8_t>> want;
  for (const auto& in : inputs) {
    TIFF* tif = TIFFOpen(in.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // Takes only the first directory of each input as the expected samples.
    want.push_back(brennic_test::ReadAllSamples(tif));
    TIFFClose(tif);
  }
  const char* option_sets[] = {"", "--tiles 32x16 --planar separate", "--strips 3 --byte-order big --bigtiff",
                               "--planar separate --strips 7 --compression none"};
  for (const char* options : option_sets) {
    SCOPED_TRACE(options);
    std::string out = brennic_test::TempPath("copy.tif");
    std::string cmd = tool + " " + options;
    // All inputs go into a single output, so directory i of the copy corresponds to inputs[i].
    for (const auto& in : inputs) cmd += " '" + in + "'";
    cmd += " '" + out + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    TIFF* tif = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFNumberOfDirectories(tif), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (i > 0) {
        ASSERT_TRUE(TIFFReadDirectory(tif));
      }
      EXPECT_TRUE(brennic_test::ReadAllSamples(tif) == want[i]) << inputs[i];
    }
    TIFFClose(tif);
    unlink(out.c_str());
  }
  // Bad options and unreadable inputs fail with a message and a non-zero status.
  EXPECT_NE(std::system((tool + " --tiles 10x10 a.tif b.tif 2> /dev/null").c_str()), 0);
  EXPECT_NE(std::system((tool + " --compression nonsense a.tif b.tif 2> /dev/null").c_str()), 0);
  EXPECT_NE(std::system((tool + " /nonexistent.tif " + brennic_test::TempPath("x.tif") + " 2> /dev/null").c_str()), 0);
  // One path alone cannot be both input and output, so the tool must refuse it.
  EXPECT_NE(std::system((tool + " only-one.tif 2> /dev/null").c_str()), 0);
}

}  // namespace

namespace {

// Subsampled YCbCr is stored as blocks (h x v luma samples, then Cb and Cr);
// the reference holds the three planes.
TEST(CorpusData, UncompressedYCbCrBlocksMatchThePlanes) {
  const std::string base = brennic_test::CorpusDir() + "/ff_yuv420p_raw";
  TIFF* tif = TIFFOpen((base + ".tif").c_str(), "r");
  ASSERT_NE(tif, nullptr);
  uint32_t w = 0, h = 0;
  uint16_t sh = 0, sv = 0;
  TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &w);
  TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFF_TAG_YCBCR_SUBSAMPLING, &sh, &sv);
  // Packs both factors into one number, so 22 means 2 x 2. The block arithmetic below holds for
  // that subsampling only.
  ASSERT_EQ(sh * 10 + sv, 22);
  std::vector<uint8_t> blocks;
  std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)));
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
    int32_t n = TIFFReadEncodedStrip(tif, s, strip.data(), -1);
    ASSERT_GT(n, 0);
    // Appends just the n bytes that were decoded, as the last strip may be shorter than the
    // buffer.
    blocks.insert(blocks.end(), strip.begin(), strip.begin() + n);
  }
  TIFFClose(tif);
  const uint32_t bw = w / 2, bh = h / 2;
  // Each block covers 2 x 2 pixels and takes 6 bytes: four luma samples, one Cb and one Cr. The
  // halved sizes assume an even width and height.
  ASSERT_EQ(blocks.size(), size_t{bw} * bh * 6);
  std::vector<uint8_t> planes(size_t{w} * h + 2 * size_t{bw} * bh);
  for (uint32_t by = 0; by < bh; ++by)
    for (uint32_t bx = 0; bx < bw; ++bx) {
      const uint8_t* b = &blocks[(size_t{by} * bw + bx) * 6];
      // Luma samples run left to right, then down: i / 2 picks the row and i % 2 the column, so i
      // = 3 is the lower right pixel.
      for (int i = 0; i < 4; ++i) planes[(by * 2 + i / 2) * size_t{w} + bx * 2 + i % 2] = b[i];
      // The Cb plane follows the w * h luma bytes, and the Cr plane follows Cb after another bw *
      // bh bytes.
      planes[size_t{w} * h + by * bw + bx] = b[4];
      planes[size_t{w} * h + size_t{bw} * bh + by * bw + bx] = b[5];
    }
  EXPECT_TRUE(planes == brennic_test::ReadFileBytes(base + ".p0.samples"));
}

}  // namespace

namespace {

// Writes an EXIF directory first and the image after it, because the image's tag needs the EXIF
// directory's offset. Classic little-endian and big-endian BigTIFF are both covered.
TEST(Write, ExifDirectoryWrittenBesideTheImage) {
  MessageLog log;
  for (const char* mode : {"w", "wb8"}) {
    SCOPED_TRACE(mode);
    MemFile mem;
    TIFF* tif = brennic_test::OpenMem(mem, mode);
    // This call reports success as 0, unlike the set and write calls below.
    ASSERT_EQ(TIFFCreateEXIFDirectory(tif), 0);
    ASSERT_TRUE(TIFFSetField(tif, 33434, 1.0 / 125));  // ExposureTime
    ASSERT_TRUE(TIFFSetField(tif, 36867, "2026:12:22 00:00:00"));  // DateTimeOriginal
    uint16_t iso[2] = {100, 400};
    ASSERT_TRUE(TIFFSetField(tif, 34855, 2, iso));  // ISOSpeedRatings
    uint64_t exif = 0;
    // Writes the directory outside the main chain and hands back its offset, which is the only way
    // to find it again.
    ASSERT_TRUE(TIFFWriteCustomDirectory(tif, &exif)) << log.All();
    ASSERT_NE(exif, 0u);
    // Starts an empty main directory, so that the EXIF tags set above do not end up in the image's
    // own.
    TIFFCreateDirectory(tif);
    TIFFSetField(tif, TIFF_TAG_EXIF_IFD, exif);
    std::vector<uint8_t> px = Gradient(6, 4, 1, 1);
    ASSERT_TRUE(WriteSimple(tif, 6, 4, 1, 8, px, 4)) << log.All();
    TIFFClose(tif);

    tif = brennic_test::OpenMem(mem, "r");
    ASSERT_NE(tif, nullptr) << log.All();
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 1);
    // The pixels have to be read before TIFFReadEXIFDirectory, which makes the EXIF directory the
    // current one.
    EXPECT_EQ(brennic_test::ReadAllSamples(tif), px);
    uint64_t got = 0;
    ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_EXIF_IFD, &got));
    EXPECT_EQ(got, exif);
    ASSERT_TRUE(TIFFReadEXIFDirectory(tif, got));
    double exposure = 0;
    char* when = nullptr;
    uint16_t n = 0;
    uint16_t* speeds = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, 33434, &exposure));
    // The exposure is stored as a rational, so it is compared with a tolerance rather than
    // exactly.
    EXPECT_NEAR(exposure, 1.0 / 125, 1e-6);
    ASSERT_TRUE(TIFFGetField(tif, 36867, &when));
    EXPECT_STREQ(when, "2026:12:22 00:00:00");
    ASSERT_TRUE(TIFFGetField(tif, 34855, &n, &speeds));
    EXPECT_EQ(speeds[1], 400);
    TIFFClose(tif);
  }
  EXPECT_TRUE(log.errors.empty()) << log.All();
}

}  // namespace

namespace {

TEST(Write, UnlinkingADirectoryLeavesTheOthersInTheChain) {
  MessageLog log;
  MemFile mem;
  TIFF* tif = brennic_test::OpenMem(mem, "w");
  // The three widths tell the directories apart, so the one that survives can be recognised.
  for (uint32_t w : {4u, 5u, 6u}) ASSERT_TRUE(WriteSimple(tif, w, 2, 1, 8, Gradient(w, 2, 1, 1), 2));
  TIFFClose(tif);
  tif = brennic_test::OpenMem(mem, "r");
  // The refusal must come from the handle being read-only, as directory 1 does exist.
  EXPECT_EQ(TIFFUnlinkDirectory(tif, 1), 0);
  EXPECT_TRUE(log.HasError("Can not unlink directory in read-only file"));
  TIFFClose(tif);
  // Numbers count from 1 here, unlike in TIFFSetDirectory. Removing 2 takes out width 5, then
  // removing 1 takes out width 4, which leaves 6. Going from the higher number down keeps the
  // lower one valid.
  for (uint16_t n : {uint16_t{2}, uint16_t{1}}) {
    tif = brennic_test::OpenMem(mem, "r+");
    ASSERT_TRUE(TIFFUnlinkDirectory(tif, n)) << log.All();
    TIFFClose(tif);
  }
  tif = brennic_test::OpenMem(mem, "r+");
  EXPECT_EQ(TIFFUnlinkDirectory(tif, 5), 0);
  EXPECT_TRUE(log.HasError("Directory 5 does not exist"));
  TIFFClose(tif);
  tif = brennic_test::OpenMem(mem, "r");
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFNumberOfDirectories(tif), 1);
  uint32_t w = 0;
  TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &w);
  EXPECT_EQ(w, 6u);  // the first two are gone, the third is now the first
  TIFFClose(tif);
}

}  // namespace

namespace {

TEST(ReadWrite, FillOrderIsReversedOnTheWayInAndOutAndCallerBuffersAreChecked) {
  MessageLog log;
  MemFile mem;
  TIFF* tif = brennic_test::OpenMem(mem, "w");
  std::vector<uint8_t> px = {0x01, 0x80, 0x0F, 0xF0, 0x12, 0x34};
  // Set before WriteSimple, which leaves this tag alone, so it applies to the image written next.
  TIFFSetField(tif, TIFF_TAG_FILL_ORDER, TIFF_FILL_ORDER_LSB2MSB);
  ASSERT_TRUE(WriteSimple(tif, 16, 3, 1, 1, px, 3));
  TIFFClose(tif);
  for (const char* mode : {"r", "rm"}) {
    SCOPED_TRACE(mode);
    tif = brennic_test::OpenMem(mem, mode);
    ASSERT_NE(tif, nullptr);
    uint8_t raw[6], decoded[6];
    // The raw bytes are the bit-reversed input: 0x01 is stored as 0x80 and 0x0F as 0xF0. The
    // encoded read below reverses them again and must return px.
    ASSERT_EQ(TIFFReadRawStrip(tif, 0, raw, -1), 6);
    EXPECT_EQ(raw[0], 0x80);  // stored least significant bit first
    EXPECT_EQ(raw[2], 0xF0);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, decoded, -1), 6);
    EXPECT_EQ(std::vector<uint8_t>(decoded, decoded + 6), px);
    // A caller buffer that cannot hold the strip is refused.
    uint8_t small[4];
    // Setting up the 4-byte buffer succeeds; the refusal comes only when a strip of 6 bytes has to
    // go through it. The array must stay in scope until the handle is closed.
    ASSERT_TRUE(TIFFReadBufferSetup(tif, small, sizeof(small)));
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, decoded, -1), -1);
    EXPECT_TRUE(log.HasError("Data buffer too small to hold strip 0"));
    TIFFClose(tif);
  }
}

}  // namespace

namespace {

// Makes directories outgrow their old place in two ways, after being read back and after a
// checkpoint, and checks that the pixels around them survive.
TEST(Rewrite, AGrownDirectoryNeverOverwritesWhatFollowsIt) {
  MessageLog log;
  MemFile mem;
  TIFF* tif = brennic_test::OpenMem(mem, "w");
  std::vector<uint8_t> a = Gradient(8, 4, 1, 1), b = Gradient(5, 3, 3, 1);
  ASSERT_TRUE(WriteSimple(tif, 8, 4, 1, 8, a, 4));
  ASSERT_TRUE(WriteSimple(tif, 5, 3, 3, 8, b, 3));
  TIFFClose(tif);
  // Writing a read directory back with more in it moves it to the end.
  tif = brennic_test::OpenMem(mem, "r+");
  ASSERT_NE(tif, nullptr);
  const uint64_t old_offset = TIFFCurrentDirOffset(tif);
  // Long enough that the description cannot fit into the space the old directory took up.
  const std::string long_text(300, 'x');
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_IMAGE_DESCRIPTION, long_text.c_str()));
  ASSERT_TRUE(TIFFWriteDirectory(tif)) << log.All();
  TIFFClose(tif);
  tif = brennic_test::OpenMem(mem, "r");
  ASSERT_NE(tif, nullptr);
  EXPECT_NE(TIFFCurrentDirOffset(tif), old_offset);
  EXPECT_EQ(TIFFNumberOfDirectories(tif), 2);
  char* text = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_IMAGE_DESCRIPTION, &text));
  EXPECT_EQ(std::string(text), long_text);
  EXPECT_EQ(brennic_test::ReadAllSamples(tif), a);
  ASSERT_TRUE(TIFFReadDirectory(tif));
  EXPECT_EQ(brennic_test::ReadAllSamples(tif), b);
  TIFFClose(tif);

  // A checkpointed directory that grew moves too; the data written after the
  // first checkpoint stays intact.
  MemFile cp;
  tif = brennic_test::OpenMem(cp, "w");
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, 8u);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, 4u);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 8);
  TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, 4u);
  // The directory goes into the file before its strip does, so the strip's data lies behind it.
  // Growing the directory in place would run into that data.
  ASSERT_TRUE(TIFFCheckpointDirectory(tif));
  ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, a.data(), 32), 32);
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_IMAGE_DESCRIPTION, long_text.c_str()));
  ASSERT_TRUE(TIFFWriteDirectory(tif)) << log.All();
  TIFFClose(tif);
  tif = brennic_test::OpenMem(cp, "r");
  ASSERT_NE(tif, nullptr);
  // Just one directory may remain: the moved one takes the place of the checkpointed one instead
  // of being linked after it.
  EXPECT_EQ(TIFFNumberOfDirectories(tif), 1);
  EXPECT_EQ(brennic_test::ReadAllSamples(tif), a);
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_IMAGE_DESCRIPTION, &text));
  EXPECT_EQ(std::string(text), long_text);
  TIFFClose(tif);
  EXPECT_TRUE(log.errors.empty()) << log.All();
}

}  // namespace

// A strip read leaves the codec past the strip: scanlines of that strip read
// afterwards start it again rather than carry on from its end.
TEST(CorpusData, ScanlinesAfterAStripReadOfTheSameStrip) {
  TIFF* tif = TIFFOpen((brennic_test::CorpusDir() + "/ff_rgb24_lzw.tif").c_str(), "r");
  ASSERT_NE(nullptr, tif);
  const int32_t strip_size = TIFFStripSize(tif);
  const int32_t line = TIFFScanlineSize(tif);
  uint32_t rows_per_strip = 0, height = 0;
  ASSERT_TRUE(TIFFGetFieldDefaulted(tif, TIFF_TAG_ROWS_PER_STRIP, &rows_per_strip));
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &height));
  std::vector<uint8_t> strip(static_cast<size_t>(strip_size));
  const int32_t got = TIFFReadEncodedStrip(tif, 0, strip.data(), -1);
  ASSERT_GT(got, 0);
  // RowsPerStrip defaults to 2^32 - 1 when the tag is absent, so the row count is also limited by
  // the image height and by the rows the strip read really delivered.
  const uint32_t rows = std::min<uint32_t>({rows_per_strip, height, static_cast<uint32_t>(got / line)});
  std::vector<uint8_t> row(static_cast<size_t>(line));
  for (uint32_t y = 0; y < rows; ++y) {  // in order: LZW cannot skip rows
    ASSERT_EQ(1, TIFFReadScanline(tif, row.data(), y, 0)) << "row " << y;
    // Row y of the strip starts at y * line, so every scanline is held against the same bytes
    // decoded earlier; a decoder that carried on from the strip's end could not match at row 0.
    EXPECT_EQ(0, std::memcmp(row.data(), strip.data() + static_cast<size_t>(y) * line, line)) << "row " << y;
  }
  TIFFClose(tif);
}
