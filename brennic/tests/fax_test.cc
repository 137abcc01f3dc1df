// The fax codecs: the corpus's coded files against their reference samples,
// what the encoder writes read back by the library and by ffmpeg, and damaged
// streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brennic.h"
#include "codecs/fax3.h"
#include "test_support.h"

namespace {

using brennic_test::MemFile;
using brennic_test::MessageLog;

// Packed 1-bit rows, MSB first, 1 = black.
struct Bitmap {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bits;
  uint32_t RowBytes() const { return (width + 7) / 8; }
  void Set(uint32_t x, uint32_t y) { bits[y * RowBytes() + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); }
  int Get(uint32_t x, uint32_t y) const { return (bits[y * RowBytes() + x / 8] >> (7 - x % 8)) & 1; }
};

Bitmap MakeBitmap(uint32_t w, uint32_t h, const std::function<int(uint32_t, uint32_t)>& black) {
  Bitmap b;
  b.width = w;
  b.height = h;
  b.bits.assign(static_cast<size_t>(b.RowBytes()) * h, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if (black(x, y)) b.Set(x, y);
  return b;
}

// Samples one byte per pixel (0/1), as the corpus references hold them.
std::vector<uint8_t> Unpack(const Bitmap& b) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(b.width) * b.height);
  for (uint32_t y = 0; y < b.height; ++y)
    for (uint32_t x = 0; x < b.width; ++x) out.push_back(static_cast<uint8_t>(b.Get(x, y)));
  return out;
}

// Reads every row one scanline at a time.
std::vector<uint8_t> ReadByScanline(TIFF* tif) {
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &w);
  TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &h);
  Bitmap b;
  b.width = w;
  b.height = h;
  b.bits.assign(static_cast<size_t>(b.RowBytes()) * h, 0);
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
  for (uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return {};
    std::memcpy(b.bits.data() + static_cast<size_t>(y) * b.RowBytes(), row.data(), b.RowBytes());
  }
  return Unpack(b);
}

TEST(FaxCorpus, EveryCodedFileReadsToItsReference) {
  int checked = 0;
  for (const auto& row : brennic_test::ReadManifest()) {
    const std::string name = row["file"];
    if (row["compression"].find("CCITT") == std::string::npos || name.rfind("bad_", 0) == 0) continue;
    SCOPED_TRACE(name);
    const std::string stem = brennic_test::CorpusDir() + "/" + name.substr(0, name.size() - 4);
    MessageLog log;
    TIFF* tif = TIFFOpen((brennic_test::CorpusDir() + "/" + name).c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint16_t compression = 0;
    TIFFGetField(tif, TIFF_TAG_COMPRESSION, &compression);
    ASSERT_TRUE(compression == 2 || compression == 3 || compression == 4 || compression == 32771);
    const std::vector<uint8_t> want = brennic_test::ReadFileBytes(stem + ".p0.samples");
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(brennic_test::ReadAllSamples(tif) == want) << "by strip";
    // A fresh handle: scanline reads of the strip just read would resume the
    // codec where the strip read left it.
    TIFFClose(tif);
    tif = TIFFOpen((brennic_test::CorpusDir() + "/" + name).c_str(), "r");
    EXPECT_TRUE(ReadByScanline(tif) == want) << "by scanline";
    EXPECT_TRUE(log.errors.empty() && log.warnings.empty()) << log.All();
    TIFFClose(tif);
    ++checked;
  }
  EXPECT_GE(checked, 5);
}

// ---- Writing ----

struct Scheme {
  const char* name;
  uint16_t compression;
  uint32_t options;  // Group3Options / Group4Options; all ones: leave unset
};

const Scheme kSchemes[] = {
    {"rle", TIFF_COMPRESSION_CCITT_RLE, ~0u},
    {"rlew", TIFF_COMPRESSION_CCITT_RLEW, ~0u},
    {"g3", TIFF_COMPRESSION_CCITT_FAX3, 0},
    {"g3_fill", TIFF_COMPRESSION_CCITT_FAX3, GROUP3_OPT_FILL_BITS},
    {"g3_2d", TIFF_COMPRESSION_CCITT_FAX3, GROUP3_OPT_2D},
    {"g3_2d_fill", TIFF_COMPRESSION_CCITT_FAX3, GROUP3_OPT_2D | GROUP3_OPT_FILL_BITS},
    {"g4", TIFF_COMPRESSION_CCITT_FAX4, 0},
};

struct Layout {
  uint32_t rows_per_strip = 0;  // 0: tiles
  uint32_t tile = 0;
  uint16_t fill_order = 1;
  float y_resolution = 0;  // 0: unset
};

// Writes a bilevel image; returns false after a failed call.
bool WriteFax(TIFF* tif, const Bitmap& b, const Scheme& s, const Layout& l) {
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, b.width);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, b.height);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 1);
  TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 1);
  TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, TIFF_PHOTOMETRIC_MIN_IS_WHITE);
  TIFFSetField(tif, TIFF_TAG_FILL_ORDER, l.fill_order);
  if (!TIFFSetField(tif, TIFF_TAG_COMPRESSION, s.compression)) return false;
  if (s.options != ~0u &&
      !TIFFSetField(tif, s.compression == TIFF_COMPRESSION_CCITT_FAX4 ? TIFF_TAG_T6_OPTIONS : TIFF_TAG_T4_OPTIONS,
                    s.options))
    return false;
  if (l.y_resolution > 0) {
    TIFFSetField(tif, TIFF_TAG_X_RESOLUTION, 204.0);
    TIFFSetField(tif, TIFF_TAG_Y_RESOLUTION, static_cast<double>(l.y_resolution));
    TIFFSetField(tif, TIFF_TAG_RESOLUTION_UNIT, TIFF_RESUNIT_INCH);
  }
  const uint32_t rb = b.RowBytes();
  if (l.rows_per_strip == 0) {
    TIFFSetField(tif, TIFF_TAG_TILE_WIDTH, l.tile);
    TIFFSetField(tif, TIFF_TAG_TILE_LENGTH, l.tile);
    const uint32_t trb = l.tile / 8;
    std::vector<uint8_t> tile(static_cast<size_t>(trb) * l.tile);
    for (uint32_t ty = 0; ty < b.height; ty += l.tile)
      for (uint32_t tx = 0; tx < b.width; tx += l.tile) {
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = 0; y < l.tile && ty + y < b.height; ++y)
          for (uint32_t x = 0; x < l.tile && tx + x < b.width; ++x)
            if (b.Get(tx + x, ty + y)) tile[y * trb + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        if (TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) < 0) return false;
      }
  } else {
    TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, l.rows_per_strip);
    for (uint32_t y = 0, s_index = 0; y < b.height; y += l.rows_per_strip, ++s_index) {
      const uint32_t rows = std::min(l.rows_per_strip, b.height - y);
      std::vector<uint8_t> strip(b.bits.begin() + static_cast<size_t>(y) * rb,
                                 b.bits.begin() + static_cast<size_t>(y + rows) * rb);
      if (TIFFWriteEncodedStrip(tif, s_index, strip.data(), static_cast<int32_t>(strip.size())) < 0) return false;
    }
  }
  return TIFFWriteDirectory(tif) == 1;
}

// Where strip 0 of a written file lies.
struct StripPlace {
  uint64_t offset = 0, bytes = 0;
};

// Writes a bilevel image into f and finds its first strip; false after a
// failed call or when the file gives no strip arrays.
bool WriteFaxFile(MemFile& f, const Bitmap& b, const Scheme& s, const Layout& l, StripPlace* place) {
  TIFF* tif = brennic_test::OpenMem(f, "w");
  const bool written = WriteFax(tif, b, s, l);
  TIFFClose(tif);
  if (!written) return false;
  tif = brennic_test::OpenMem(f, "r");
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  const bool found =
      TIFFGetField(tif, TIFF_TAG_STRIP_OFFSETS, &offsets) && TIFFGetField(tif, TIFF_TAG_STRIP_BYTE_COUNTS, &counts);
  if (found) *place = StripPlace{offsets[0], counts[0]};
  TIFFClose(tif);
  return found;
}

struct Picture {
  const char* name;
  uint32_t width, height;
  std::function<int(uint32_t, uint32_t)> black;
};

// Runs ending at every make-up boundary: row y alternates colours in runs of
// the y-th length of the list.
const uint32_t kRunLengths[] = {1, 2, 63, 64, 65, 127, 128, 1727, 1728, 1729, 1791, 1792, 2559, 2560, 2561,
                                2623, 2624, 2625, 2700, 5183, 5184, 5185, 10000};

const Picture kPictures[] = {
    {"all_white", 203, 37, [](uint32_t, uint32_t) { return 0; }},
    {"all_black", 203, 37, [](uint32_t, uint32_t) { return 1; }},
    {"alternating_pixels", 77, 19, [](uint32_t x, uint32_t y) { return static_cast<int>((x + y) & 1); }},
    {"columns", 64, 9, [](uint32_t x, uint32_t) { return static_cast<int>(x & 1); }},
    {"pixels_at_row_ends", 101, 12,
     [](uint32_t x, uint32_t y) { return static_cast<int>((x == 0 && y % 2 == 0) || (x == 100 && y % 3 != 1)); }},
    {"makeup_boundaries", 12011, sizeof(kRunLengths) / sizeof(kRunLengths[0]),
     [](uint32_t x, uint32_t y) { return static_cast<int>((x / kRunLengths[y]) & 1); }},
    {"text_like", 333, 61,
     [](uint32_t x, uint32_t y) {
       const uint32_t cx = x % 11, cy = y % 15;
       return static_cast<int>(cy < 9 && cx < 7 && ((x * 7 + y * 3) % 5 < 2 || cx == 0 || cy == 8));
     }},
    {"one_pixel", 1, 3, [](uint32_t, uint32_t y) { return static_cast<int>(y == 1); }},
};

struct RoundTrip {
  const Scheme* scheme;
  const Picture* picture;
  Layout layout;
  std::string name;
};

std::vector<RoundTrip> RoundTrips() {
  std::vector<RoundTrip> out;
  for (const Scheme& s : kSchemes)
    for (const Picture& p : kPictures) {
      out.push_back({&s, &p, Layout{7, 0, 1, 0}, std::string(s.name) + "_" + p.name + "_strips"});
      if (std::strcmp(p.name, "text_like") == 0 || std::strcmp(p.name, "pixels_at_row_ends") == 0) {
        out.push_back({&s, &p, Layout{1000, 0, 2, 0}, std::string(s.name) + "_" + p.name + "_lsb_first"});
        out.push_back({&s, &p, Layout{0, 32, 1, 0}, std::string(s.name) + "_" + p.name + "_tiles"});
        out.push_back({&s, &p, Layout{1000, 0, 1, 196}, std::string(s.name) + "_" + p.name + "_fine"});
      }
    }
  return out;
}

class FaxRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(FaxRoundTrip, ReadsBackExactly) {
  const RoundTrip& c = GetParam();
  const Bitmap b = MakeBitmap(c.picture->width, c.picture->height, c.picture->black);
  MessageLog log;
  MemFile f;
  TIFF* tif = brennic_test::OpenMem(f, "w");
  ASSERT_NE(tif, nullptr);
  ASSERT_TRUE(WriteFax(tif, b, *c.scheme, c.layout)) << log.All();
  TIFFClose(tif);
  tif = brennic_test::OpenMem(f, "r");
  ASSERT_NE(tif, nullptr) << log.All();
  const std::vector<uint8_t> want = Unpack(b);
  EXPECT_TRUE(brennic_test::ReadAllSamples(tif) == want);
  if (c.layout.rows_per_strip != 0) {
    TIFFClose(tif);
    tif = brennic_test::OpenMem(f, "r");
    EXPECT_TRUE(ReadByScanline(tif) == want);
  }
  if (c.scheme->options != ~0u) {
    uint32_t options = 0;
    EXPECT_TRUE(TIFFGetField(tif, c.scheme->compression == 4 ? TIFF_TAG_T6_OPTIONS : TIFF_TAG_T4_OPTIONS, &options));
    EXPECT_EQ(options, c.scheme->options);
  }
  EXPECT_TRUE(log.errors.empty() && log.warnings.empty()) << log.All();
  TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(All, FaxRoundTrip, ::testing::ValuesIn(RoundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& p) { return p.param.name; });

// Rows of a strip: a 1-D row of all white, 1728 wide, is the white make-up
// code for 1728 then the terminating code for 0 (after the EOL).
TEST(FaxEncoder, WhiteFaxRowIsMakeupThenTerminatingZero) {
  const Bitmap b = MakeBitmap(1728, 1, [](uint32_t, uint32_t) { return 0; });
  MemFile f;
  StripPlace strip;
  ASSERT_TRUE(WriteFaxFile(f, b, kSchemes[0], Layout{1, 0, 1, 0}, &strip));
  ASSERT_EQ(strip.bytes, 3u);
  // 010011011 (1728) 00110101 (0), padded to the byte: 0100 1101 1001 1010 1000 0000
  const uint8_t want[] = {0x4D, 0x9A, 0x80};
  EXPECT_EQ(std::memcmp(f.data.data() + strip.offset, want, 3), 0);
}

// At 196 lines per inch a group holds four rows: rows 0, 4, 8 are 1-D, and
// the tag bit after each EOL says so.
TEST(FaxEncoder, FineResolutionCodesEveryFourthRowOneDimensionally) {
  const Bitmap b = MakeBitmap(40, 9, [](uint32_t x, uint32_t y) { return static_cast<int>(x > 3 + y); });
  MemFile f;
  StripPlace strip;
  ASSERT_TRUE(WriteFaxFile(f, b, kSchemes[5], Layout{9, 0, 1, 196}, &strip));
  // With fill bits every EOL ends a byte (xxxx0000 00000001): the tag bit
  // is the top bit of the next byte.
  std::string tags;
  const uint8_t* p = f.data.data() + strip.offset;
  for (uint64_t i = 0; i + 2 < strip.bytes; ++i)
    if ((p[i] & 0x0F) == 0 && p[i + 1] == 1) tags += (p[i + 2] & 0x80) ? '1' : '2';
  EXPECT_EQ(tags, "122212221");
}

TEST(FaxIndependentDecoder, FilesWeWriteDecodeToTheSamePixels) {
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  for (const Scheme& s : kSchemes) {
    if (s.compression == TIFF_COMPRESSION_CCITT_RLEW) continue;  // ffmpeg does not read it
    for (const Picture& p : kPictures) {
      SCOPED_TRACE(std::string(s.name) + " " + p.name);
      const Bitmap b = MakeBitmap(p.width, p.height, p.black);
      const std::string path = brennic_test::TempPath("fax.tif");
      const std::string out = path + ".gray";
      TIFF* tif = TIFFOpen(path.c_str(), "w");
      ASSERT_NE(tif, nullptr);
      ASSERT_TRUE(WriteFax(tif, b, s, Layout{5, 0, 1, 0}));
      TIFFClose(tif);
      const std::string cmd = "ffmpeg -v error -y -i '" + path + "' -f rawvideo -pix_fmt gray '" + out + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      std::vector<uint8_t> want = Unpack(b);
      for (uint8_t& v : want) v = v ? 0 : 255;  // min-is-white
      EXPECT_TRUE(brennic_test::ReadFileBytes(out) == want);
      unlink(path.c_str());
      unlink(out.c_str());
    }
  }
}

// ---- Tags ----

TEST(FaxTags, OptionsAndCountsAreKeptAndPrinted) {
  MemFile f;
  TIFF* tif = brennic_test::OpenMem(f, "w");
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_CCITT_FAX3));
  EXPECT_TRUE(TIFFSetField(tif, TIFF_TAG_T4_OPTIONS, GROUP3_OPT_2D | GROUP3_OPT_FILL_BITS));
  EXPECT_TRUE(TIFFSetField(tif, TIFF_TAG_CLEAN_FAX_DATA, 1));
  EXPECT_TRUE(TIFFSetField(tif, TIFF_TAG_BAD_FAX_LINES, 3u));
  int mode = 0;
  EXPECT_TRUE(TIFFGetField(tif, TIFF_TAG_FAX_MODE, &mode));
  EXPECT_EQ(mode, FAX_MODE_NO_RTC);
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  // The codec's part of the directory listing.
  TIFFAccessTagMethods(tif)->printDir(tif, out, 0);
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  EXPECT_NE(printed.find("  Group 3 Options: 2-d encoding+EOL padding (5 = 0x5)\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  Fax Data: receiver regenerated (1 = 0x1)\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  Bad Fax Lines: 3\n"), std::string::npos) << printed;
  // Group 4 has its own options tag; Group 3's is then unknown.
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_CCITT_FAX4));
  EXPECT_TRUE(TIFFSetField(tif, TIFF_TAG_T6_OPTIONS, 0u));
  TIFFClose(tif);
}

TEST(FaxDecoder, MoreThanOneBitPerSampleIsRefused) {
  MessageLog log;
  MemFile f;
  TIFF* tif = brennic_test::OpenMem(f, "w");
  brennic_test::SetImageTags(tif, 8, 2, 8, 1, 1, 1);
  TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_CCITT_FAX4);
  uint8_t row[16] = {};
  EXPECT_LT(TIFFWriteEncodedStrip(tif, 0, row, 16), 0);
  EXPECT_TRUE(log.HasError("Bits/sample must be 1 for Group 3/4 encoding/decoding")) << log.All();
  TIFFClose(tif);
}

// ---- Damaged data ----

// One strip of the text-like picture in the given scheme.
MemFile EncodedPicture(const Scheme& s, uint32_t* strip_offset, uint32_t* strip_bytes) {
  const Picture& p = kPictures[6];
  const Bitmap b = MakeBitmap(p.width, p.height, p.black);
  MemFile f;
  StripPlace strip;
  WriteFaxFile(f, b, s, Layout{p.height, 0, 1, 0}, &strip);
  *strip_offset = static_cast<uint32_t>(strip.offset);
  *strip_bytes = static_cast<uint32_t>(strip.bytes);
  return f;
}

// Sets the strip's byte count in the file (a classic little-endian file
// with the count in a LONG entry).
void SetStripBytes(MemFile& f, uint32_t bytes) {
  const uint8_t* d = f.data.data();
  const uint32_t dir = d[4] | d[5] << 8 | d[6] << 16 | static_cast<uint32_t>(d[7]) << 24;
  const uint32_t n = d[dir] | d[dir + 1] << 8;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* e = f.data.data() + dir + 2 + 12 * i;
    if ((e[0] | e[1] << 8) == TIFF_TAG_STRIP_BYTE_COUNTS) {
      if ((e[2] | e[3] << 8) == TIFF_TYPE_SHORT) {
        e[8] = static_cast<uint8_t>(bytes);
        e[9] = static_cast<uint8_t>(bytes >> 8);
      } else {
        for (int k = 0; k < 4; ++k) e[8 + k] = static_cast<uint8_t>(bytes >> (8 * k));
      }
    }
  }
}

class FaxDamage : public ::testing::TestWithParam<Scheme> {};

TEST_P(FaxDamage, CutStripsWarnAndFillTheRestWhite) {
  uint32_t offset = 0, bytes = 0;
  const MemFile good = EncodedPicture(GetParam(), &offset, &bytes);
  const Picture& p = kPictures[6];
  const size_t row_bytes = (p.width + 7) / 8;
  for (uint32_t cut = 1; cut < bytes; cut += 1 + bytes / 40) {
    SCOPED_TRACE(cut);
    MemFile f = good;
    SetStripBytes(f, cut);
    MessageLog log;
    TIFF* tif = brennic_test::OpenMem(f, "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> strip(row_bytes * p.height, 0xA5);
    const int32_t n = TIFFReadEncodedStrip(tif, 0, strip.data(), -1);
    // A cut inside the last row may still leave the rows asked for whole
    // (zeros read past the end end the row), with a warning.
    EXPECT_FALSE(log.warnings.empty() && log.errors.empty()) << log.All();
    if (cut < bytes * 3 / 4) {
      EXPECT_EQ(n, -1);
      EXPECT_TRUE(log.HasWarning("Premature EOF at line") || log.HasError("Bad code word")) << log.All();
      // The last rows are past the cut: white, not the caller's old bytes.
      for (size_t i = strip.size() - row_bytes; i < strip.size(); ++i) ASSERT_EQ(strip[i], 0) << i;
    }
    TIFFClose(tif);
  }
}

TEST_P(FaxDamage, FlippedBytesAreRepairedRowByRow) {
  uint32_t offset = 0, bytes = 0;
  const MemFile good = EncodedPicture(GetParam(), &offset, &bytes);
  const Picture& p = kPictures[6];
  int damaged_reads = 0;
  for (uint32_t at = 0; at < bytes; at += 1 + bytes / 25) {
    MemFile f = good;
    f.data[offset + at] ^= 0x5A;
    MessageLog log;
    TIFF* tif = brennic_test::OpenMem(f, "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> strip(((p.width + 7) / 8) * p.height);
    const int32_t n = TIFFReadEncodedStrip(tif, 0, strip.data(), -1);
    if (n < 0 || !log.warnings.empty() || !log.errors.empty()) ++damaged_reads;
    // Every message names the row it is about.
    for (const auto& m : log.warnings) EXPECT_NE(m.find(" at line "), std::string::npos) << m;
    uint32_t bad = 0;
    if (!log.warnings.empty()) {
      EXPECT_TRUE(TIFFGetField(tif, TIFF_TAG_BAD_FAX_LINES, &bad) && bad > 0);
    }
    TIFFClose(tif);
  }
  EXPECT_GT(damaged_reads, 0);
}

INSTANTIATE_TEST_SUITE_P(All, FaxDamage, ::testing::ValuesIn(kSchemes),
                         [](const ::testing::TestParamInfo<Scheme>& p) { return std::string(p.param.name); });

// A row that ends ten pixels short is painted white to the end and reported.
TEST(FaxDecoder, ShortRowIsReportedAndPaintedWhite) {
  // Two 1-D rows of width 20 (modified Huffman, byte-aligned): black 10 then
  // white 10 would be "00111 0000111 ..." ; instead the first row codes white
  // 0, black 10 and then an EOL.
  const Bitmap b = MakeBitmap(20, 2, [](uint32_t x, uint32_t) { return static_cast<int>(x < 10); });
  MemFile f;
  StripPlace place;
  ASSERT_TRUE(WriteFaxFile(f, b, kSchemes[2], Layout{2, 0, 1, 0}, &place));
  // The strip: EOL, white 0 (00110101), black 10 (0000100), white 10
  // (00111), EOL, ... Replace the white 10 of row 0 by zero bits, so that
  // the EOL of row 1 arrives early.
  // Bits: 000000000001 00110101 0000100 00111 | 000000000001 ...
  // bit 27..31 are the white 10 code; clear them.
  uint8_t* s = f.data.data() + place.offset;
  for (int bit = 27; bit < 32; ++bit) s[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  MessageLog log;
  TIFF* tif = brennic_test::OpenMem(f, "r");
  std::vector<uint8_t> strip(6, 0xFF);
  EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), 6) << log.All();
  EXPECT_TRUE(log.HasWarning("Premature EOL at line 0 of strip 0 (got 10, expected 20)")) << log.All();
  const uint8_t want[] = {0xFF, 0xC0, 0x00, 0xFF, 0xC0, 0x00};
  EXPECT_EQ(std::memcmp(strip.data(), want, 6), 0);
  uint32_t bad = 0;
  EXPECT_TRUE(TIFFGetField(tif, TIFF_TAG_BAD_FAX_LINES, &bad));
  EXPECT_EQ(bad, 1u);
  TIFFClose(tif);
}

}  // namespace

namespace {

// Uncompressed mode (the extension code 0000001 111) is not supported: the
// row is reported and painted white.
TEST(FaxDecoder, UncompressedModeIsRefusedWithItsMessage) {
  const Bitmap b = MakeBitmap(8, 1, [](uint32_t x, uint32_t) { return static_cast<int>(x == 3); });
  MemFile f;
  StripPlace strip;
  ASSERT_TRUE(WriteFaxFile(f, b, kSchemes[6], Layout{1, 0, 1, 0}, &strip));
  ASSERT_GE(strip.bytes, 2u);
  const uint64_t at = strip.offset, n = strip.bytes;
  std::memset(f.data.data() + at, 0, n);
  f.data[at] = 0x03;  // 0000001 1|11
  f.data[at + 1] = 0xC0;
  MessageLog log;
  TIFF* tif = brennic_test::OpenMem(f, "r");
  uint8_t row = 0xFF;
  TIFFReadEncodedStrip(tif, 0, &row, -1);
  EXPECT_TRUE(log.HasError("Uncompressed data (not supported) at line 0 of strip 0 (x 0)")) << log.All();
  EXPECT_EQ(row, 0);
  TIFFClose(tif);
}

}  // namespace
