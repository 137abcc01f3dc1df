// PackBits, ThunderScan and NeXT: the corpus files against their reference
// samples, the PackBits encoder's exact output on rows that exercise each of
// its states, ffmpeg's decode of what the encoder writes, and hand-built
// streams that use every code kind of the two decode-only formats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using brennic_test::MemFile;
using Bytes = std::vector<uint8_t>;

// A one-strip image whose stored bytes are `raw`, opened for reading.
TIFF* OpenRaw(MemFile& f, uint16_t compression, uint32_t width, uint32_t height, uint16_t bps, const Bytes& raw,
              uint32_t rows_per_strip = 0) {
  f = MemFile{};
  TIFF* w = brennic_test::OpenMem(f, "w");
  if (w == nullptr) return nullptr;
  brennic_test::SetImageTags(w, width, height, bps, 1, 1, TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  TIFFSetField(w, TIFF_TAG_COMPRESSION, compression);
  TIFFSetField(w, TIFF_TAG_ROWS_PER_STRIP, rows_per_strip == 0 ? height : rows_per_strip);
  TIFFWriteRawStrip(w, 0, const_cast<uint8_t*>(raw.data()), static_cast<int32_t>(raw.size()));
  TIFFClose(w);
  return brennic_test::OpenMem(f, "r");
}

Bytes DecodeStrip(TIFF* tif, int32_t size) {
  Bytes out(static_cast<size_t>(size), 0x5A);
  int32_t n = TIFFReadEncodedStrip(tif, 0, out.data(), size);
  if (n != size) return {};
  return out;
}

// The bytes PackBits writes for one row of `width` 8-bit samples.
Bytes EncodeRow(const Bytes& row) {
  MemFile f;
  TIFF* w = brennic_test::OpenMem(f, "w");
  brennic_test::SetImageTags(w, static_cast<uint32_t>(row.size()), 1, 8, 1, 1, TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  TIFFSetField(w, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_PACKBITS);
  TIFFSetField(w, TIFF_TAG_ROWS_PER_STRIP, 1u);
  EXPECT_EQ(TIFFWriteEncodedStrip(w, 0, const_cast<uint8_t*>(row.data()), static_cast<int32_t>(row.size())),
            static_cast<int32_t>(row.size()));
  TIFFClose(w);
  TIFF* r = brennic_test::OpenMem(f, "r");
  Bytes raw(row.size() * 2 + 8);
  int32_t n = TIFFReadRawStrip(r, 0, raw.data(), static_cast<int32_t>(raw.size()));
  raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // The row decodes back, through the strip reader.
  EXPECT_EQ(DecodeStrip(r, static_cast<int32_t>(row.size())), row);
  TIFFClose(r);
  return raw;
}

Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }
Bytes Ramp(size_t n, uint8_t start = 0) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct PackCase {
  const char* name;
  Bytes row;
  Bytes coded;
};

class PackBitsRows : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackBitsRows, EncodeToExactBytesAndBack) {
  EXPECT_EQ(EncodeRow(GetParam().row), GetParam().coded);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackBitsRows,
    ::testing::Values(
        PackCase{"one_byte", {7}, {0x00, 7}},
        PackCase{"run_then_literal", {0xAA, 0xAA, 0xAA, 1, 2}, {0xFE, 0xAA, 0x01, 1, 2}},
        PackCase{"two_byte_run_merged", {1, 2, 2, 3}, {0x03, 1, 2, 2, 3}},
        PackCase{"run_of_two", {9, 9}, {0xFF, 9}},
        PackCase{"run_of_128", Repeat(4, 128), {0x81, 4}},
        PackCase{"run_of_129", Repeat(4, 129), {0x81, 4, 0x00, 4}},
        PackCase{"run_of_200", Repeat(4, 200), {0x81, 4, 0xB9, 4}},
        PackCase{"literal_of_128", Ramp(128), Cat({{0x7F}, Ramp(128)})},
        PackCase{"literal_of_130", Ramp(130), Cat({{0x7F}, Ramp(128), {0x01, 128, 129}})},
        PackCase{"all_runs", Cat({Repeat(1, 5), Repeat(2, 3), Repeat(3, 128)}), {0xFC, 1, 0xFE, 2, 0x81, 3}},
        // A literal of 126 bytes cannot absorb a 2-byte run: the run stays.
        PackCase{"no_merge_past_full", Cat({Ramp(127), {200, 200}, {5}}),
                 Cat({{0x7E}, Ramp(127), {0xFF, 200, 0x00, 5}})}),
    [](const ::testing::TestParamInfo<PackCase>& p) { return std::string(p.param.name); });

// The encoder's state machine written plainly, group by group, with an
// unbounded output: the library's encoder (which takes stretches of
// literal bytes at once) must write the same bytes.
Bytes ReferenceEncode(const Bytes& row) {
  enum { kBase, kLiteral, kRun, kLiteralRun } state = kBase;
  Bytes out;
  size_t literal = 0;
  for (size_t i = 0; i < row.size();) {
    const uint8_t b = row[i];
    int n = 1;
    while (i + n < row.size() && row[i + n] == b) ++n;
    i += n;
    for (;;) {
      if (state == kLiteralRun) {
        if (n == 1 && out[out.size() - 2] == 0xFF && out[literal] < 126) {
          out[literal] = static_cast<uint8_t>(out[literal] + 2);
          state = out[literal] == 127 ? kBase : kLiteral;
          out[out.size() - 2] = out.back();
        } else {
          state = kRun;
        }
        continue;
      }
      if (n > 1) {
        state = state == kLiteral ? kLiteralRun : kRun;
        const int len = n > 128 ? 128 : n;
        out.push_back(static_cast<uint8_t>(1 - len));
        out.push_back(b);
        n -= len;
        if (n > 0) continue;
      } else if (state == kLiteral) {
        out.push_back(b);
        if (++out[literal] == 127) state = kBase;
      } else {
        literal = out.size();
        out.push_back(0);
        out.push_back(b);
        state = kLiteral;
      }
      break;
    }
  }
  return out;
}

// Rows of random runs of 1 to 5 (and now and then 130) bytes, with values
// from a small set so that neighbouring runs often repeat a byte.
TEST(PackBitsEncode, MatchesThePlainStateMachine) {
  uint32_t seed = 7;
  auto next = [&seed](uint32_t m) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % m;
  };
  for (int trial = 0; trial < 300; ++trial) {
    Bytes row;
    const size_t length = 1 + next(700);
    while (row.size() < length) {
      const uint8_t b = static_cast<uint8_t>(next(trial % 2 ? 4 : 256));
      // A third of the rows: long literals of singles and 2-byte runs.
      size_t n = next(trial % 3 == 0 ? 400 : 10) == 0 ? 130 : 1 + next(trial % 3 == 0 ? 2 : 5);
      while (n-- > 0 && row.size() < length) row.push_back(b);
    }
    ASSERT_EQ(EncodeRow(row), ReferenceEncode(row)) << "trial " << trial;
  }
}

TEST(PackBitsDecode, HeaderKinds) {
  MemFile f;
  TIFF* tif = OpenRaw(f, TIFF_COMPRESSION_PACKBITS, 7, 1, 8, {0xFE, 0xAA, 0x80, 0x02, 1, 2, 3, 0xFF, 9});
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(DecodeStrip(tif, 7), (Bytes{0xAA, 0xAA, 0xAA, 1, 2, 3, 9}));
  TIFFClose(tif);
}

// Runs and literals that pass the end of the row or strip are cut to fit
// with a warning; data that ends early is an error. Nothing is written past
// the caller's buffer (the sanitizer build checks).
TEST(PackBitsDecode, DamagedRunsAreCutNotOverrun) {
  brennic_test::MessageLog log;
  MemFile f;
  TIFF* tif = OpenRaw(f, TIFF_COMPRESSION_PACKBITS, 4, 1, 8, {0x81, 0x33});  // a run of 128 into 4 bytes
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(DecodeStrip(tif, 4), Repeat(0x33, 4));
  EXPECT_TRUE(log.HasWarning("PackBitsDecode: Discarding 124 bytes to avoid buffer overrun")) << log.All();
  TIFFClose(tif);

  tif = OpenRaw(f, TIFF_COMPRESSION_PACKBITS, 3, 1, 8, {0x05, 1, 2, 3, 4, 5, 6});
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(DecodeStrip(tif, 3), (Bytes{1, 2, 3}));
  EXPECT_TRUE(log.HasWarning("Discarding 3 bytes")) << log.All();
  TIFFClose(tif);

  tif = OpenRaw(f, TIFF_COMPRESSION_PACKBITS, 8, 1, 8, {0x7F, 1, 2});  // literal cut by the end of the data
  ASSERT_NE(tif, nullptr);
  Bytes out(8);
  EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), 8), -1);
  EXPECT_TRUE(log.HasError("Not enough data for scanline 0")) << log.All();
  TIFFClose(tif);

  tif = OpenRaw(f, TIFF_COMPRESSION_PACKBITS, 8, 1, 8, {0xF9});  // run header without its byte
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), 8), -1);
  TIFFClose(tif);
}

// Every corpus directory coded with one of these schemes decodes to its
// reference samples, by strips or tiles and again row by row.
TEST(ByteCodecsCorpus, FilesMatchTheirReferences) {
  int checked = 0;
  for (const auto& row : brennic_test::ReadManifest()) {
    const std::string name = row["file"];
    TIFF* tif = TIFFOpen((brennic_test::CorpusDir() + "/" + name).c_str(), "r");
    if (tif == nullptr) continue;
    int dir = 0;
    do {
      uint16_t compression = 0;
      TIFFGetFieldDefaulted(tif, TIFF_TAG_COMPRESSION, &compression);
      if (compression != TIFF_COMPRESSION_PACKBITS && compression != TIFF_COMPRESSION_THUNDERSCAN &&
          compression != TIFF_COMPRESSION_NEXT)
        continue;
      const std::string stem = brennic_test::CorpusDir() + "/" + name.substr(0, name.size() - 4);
      const Bytes want = brennic_test::ReadFileBytes(stem + ".p" + std::to_string(dir) + ".samples");
      ASSERT_FALSE(want.empty()) << name;
      EXPECT_TRUE(brennic_test::ReadAllSamples(tif) == want) << name << " directory " << dir;
      if (!TIFFIsTiled(tif)) {
        // Row by row, compared with the strip reader's bytes. The directory
        // is read again first: a scanline read right after a strip read of
        // the same strip would go on from where the strip read stopped.
        ASSERT_TRUE(TIFFSetDirectory(tif, static_cast<uint16_t>(dir)));
        uint32_t height = 0;
        TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &height);
        const int32_t line = TIFFScanlineSize(tif);
        uint32_t rps = 0;
        TIFFGetFieldDefaulted(tif, TIFF_TAG_ROWS_PER_STRIP, &rps);
        Bytes by_rows, by_strips, buf(static_cast<size_t>(line)), strip(static_cast<size_t>(TIFFStripSize(tif)));
        for (uint32_t y = 0; y < height; ++y) {
          ASSERT_EQ(TIFFReadScanline(tif, buf.data(), y, 0), 1) << name << " row " << y;
          by_rows.insert(by_rows.end(), buf.begin(), buf.end());
        }
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
          int32_t n = TIFFReadEncodedStrip(tif, s, strip.data(), -1);
          ASSERT_GT(n, 0);
          by_strips.insert(by_strips.end(), strip.begin(), strip.begin() + n);
        }
        EXPECT_TRUE(by_rows == by_strips) << name;
      }
      ++checked;
    } while (++dir, TIFFReadDirectory(tif));
    TIFFClose(tif);
  }
  EXPECT_GE(checked, 8);  // 6 PackBits directories, ThunderScan, NeXT
}

// ffmpeg's own TIFF decoder reads what the encoder writes, by strips and by
// tiles.
TEST(PackBitsEncode, FfmpegDecodesTheSamePixels) {
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const uint32_t width = 97, height = 61;
  Bytes image(width * height * 3);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        // Flat areas, ramps and noise, so that runs, literals and merges all occur.
        image[(y * width + x) * 3 + c] =
            static_cast<uint8_t>(x < 30 ? 40 * c : x < 60 ? (x + y) * (c + 1) : (x * 131 + y * 71 + c * 29) % 251);
  const std::string path = brennic_test::TempPath("packbits.tif"), raw = path + ".rgb";
  TIFF* w = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(w, nullptr);
  brennic_test::SetImageTags(w, width, height, 8, 3, 1, TIFF_PHOTOMETRIC_RGB);
  TIFFSetField(w, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_PACKBITS);
  TIFFSetField(w, TIFF_TAG_ROWS_PER_STRIP, 16u);
  for (uint32_t y = 0; y < height; ++y) ASSERT_EQ(TIFFWriteScanline(w, image.data() + y * width * 3, y, 0), 1);
  TIFFClose(w);
  const std::string cmd = "ffmpeg -v error -y -i '" + path + "' -f rawvideo -pix_fmt rgb24 '" + raw + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(brennic_test::ReadFileBytes(raw) == image) << "ffmpeg decodes other pixels";
  std::remove(path.c_str());
  std::remove(raw.c_str());
}

// A raw buffer the caller made small forces flushes in the middle of open
// literals; the result still decodes to the image.
TEST(PackBitsEncode, SmallRawBufferKeepsOpenLiterals) {
  MemFile f;
  TIFF* w = brennic_test::OpenMem(f, "w");
  const uint32_t width = 300, height = 9;
  brennic_test::SetImageTags(w, width, height, 8, 1, 1, TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  TIFFSetField(w, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_PACKBITS);
  TIFFSetField(w, TIFF_TAG_ROWS_PER_STRIP, height);
  ASSERT_TRUE(TIFFWriteBufferSetup(w, nullptr, 37));
  Bytes image(width * height);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i % 7 == 0 ? 3 : (i * 37) % 256);
  ASSERT_EQ(TIFFWriteEncodedStrip(w, 0, image.data(), static_cast<int32_t>(image.size())),
            static_cast<int32_t>(image.size()));
  TIFFClose(w);
  TIFF* r = brennic_test::OpenMem(f, "r");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(DecodeStrip(r, static_cast<int32_t>(image.size())) == image);
  TIFFClose(r);
}

TEST(PackBitsEncode, TilesRoundTrip) {
  MemFile f;
  TIFF* w = brennic_test::OpenMem(f, "w");
  brennic_test::SetImageTags(w, 40, 20, 8, 3, 1, TIFF_PHOTOMETRIC_RGB);
  TIFFSetField(w, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_PACKBITS);
  TIFFSetField(w, TIFF_TAG_TILE_WIDTH, 16u);
  TIFFSetField(w, TIFF_TAG_TILE_LENGTH, 16u);
  Bytes image(40 * 20 * 3);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i / 7) * 5);
  Bytes tile(16 * 16 * 3);
  for (uint32_t ty = 0; ty < 20; ty += 16)
    for (uint32_t tx = 0; tx < 40; tx += 16) {
      std::fill(tile.begin(), tile.end(), 0);
      for (uint32_t y = 0; y < 16 && ty + y < 20; ++y)
        for (uint32_t x = 0; x < 16 && tx + x < 40; ++x)
          for (int c = 0; c < 3; ++c) tile[(y * 16 + x) * 3 + c] = image[((ty + y) * 40 + tx + x) * 3 + c];
      ASSERT_GT(TIFFWriteTile(w, tile.data(), tx, ty, 0, 0), 0);
    }
  TIFFClose(w);
  TIFF* r = brennic_test::OpenMem(f, "r");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(brennic_test::ReadAllSamples(r) == image);
  TIFFClose(r);
}

// ThunderScan: one row of each code kind, including both skip codes, a run
// on an odd pixel position and a raw pixel.
TEST(ThunderScanDecode, EveryCodeKind) {
  MemFile f;
  // The example row: raw 5, then deltas +1, 0 and the skip code.
  TIFF* tif = OpenRaw(f, TIFF_COMPRESSION_THUNDERSCAN, 3, 1, 4, {0xC5, 0x52});
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(DecodeStrip(tif, 2), (Bytes{0x56, 0x60}));
  TIFFClose(tif);
  // Row of 10: raw 3 | run 2 (3 3) | 3-bit deltas +3, -3 (6 3) | 3-bit +2, skip (5)
  // | 2-bit -1, -1, +1 (4 3 4) | raw 15.
  tif = OpenRaw(f, TIFF_COMPRESSION_THUNDERSCAN, 10, 1, 4,
                {0xC3, 0x02, static_cast<uint8_t>(0x80 | (3 << 3) | 5), static_cast<uint8_t>(0x80 | (2 << 3) | 4),
                 static_cast<uint8_t>(0x40 | (3 << 4) | (3 << 2) | 1), 0xCF});
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(DecodeStrip(tif, 5), (Bytes{0x33, 0x36, 0x35, 0x43, 0x4F}));
  TIFFClose(tif);
}

TEST(ThunderScanDecode, RowCountMismatchesAreErrors) {
  brennic_test::MessageLog log;
  MemFile f;
  TIFF* tif = OpenRaw(f, TIFF_COMPRESSION_THUNDERSCAN, 4, 1, 4, {0xC1, 0x3F});  // a run past the row
  ASSERT_NE(tif, nullptr);
  Bytes out(2);
  EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), 2), -1);
  EXPECT_TRUE(log.HasError("ThunderDecode: Too much data at scanline 0 (64 != 4)")) << log.All();
  TIFFClose(tif);
  tif = OpenRaw(f, TIFF_COMPRESSION_THUNDERSCAN, 4, 1, 4, {0xC1});
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), 2), -1);
  EXPECT_TRUE(log.HasError("Not enough data at scanline 0 (1 != 4)")) << log.All();
  TIFFClose(tif);
  tif = OpenRaw(f, TIFF_COMPRESSION_THUNDERSCAN, 4, 1, 8, {0xC1});
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), 2), -1);
  EXPECT_TRUE(log.HasError("Wrong bitspersample value (8), Thunder decoder only supports 4bits per sample."))
      << log.All();
  TIFFClose(tif);
}

// NeXT: a literal row, a literal span on a white row, runs (one of them
// past the width) and the example row of the format.
TEST(NeXTDecode, EveryRowKind) {
  MemFile f;
  TIFF* tif = OpenRaw(f, TIFF_COMPRESSION_NEXT, 8, 4, 2,
                      {0x00, 0x12, 0x34,              // literal row
                       0x40, 0x00, 0x01, 0x00, 0x01, 0x55,  // span: one byte at offset 1
                       0x88,                          // 8 pixels of grey 2
                       0x43, 0x3F});                  // 3 of grey 1, then 63 of grey 0 (cut at 8)
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(DecodeStrip(tif, 8), (Bytes{0x12, 0x34, 0xFF, 0x55, 0xAA, 0xAA, 0x54, 0x00}));
  TIFFClose(tif);
}

// Tiles are coded tile row by tile row, each as wide as the tile.
TEST(NeXTDecode, Tiles) {
  MemFile f;
  TIFF* w = brennic_test::OpenMem(f, "w");
  brennic_test::SetImageTags(w, 20, 16, 2, 1, 1, TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  TIFFSetField(w, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_NEXT);
  TIFFSetField(w, TIFF_TAG_TILE_WIDTH, 16u);
  TIFFSetField(w, TIFF_TAG_TILE_LENGTH, 16u);
  Bytes tile;
  for (int row = 0; row < 16; ++row) {  // row + 1 pixels of grey 2, the rest grey 3
    tile.push_back(static_cast<uint8_t>(0x80 | (row + 1)));
    if (row < 15) tile.push_back(static_cast<uint8_t>(0xC0 | (15 - row)));
  }
  TIFFWriteRawTile(w, 0, tile.data(), static_cast<int32_t>(tile.size()));
  TIFFWriteRawTile(w, 1, tile.data(), static_cast<int32_t>(tile.size()));
  TIFFClose(w);
  TIFF* r = brennic_test::OpenMem(f, "r");
  ASSERT_NE(r, nullptr);
  Bytes out(16 * 4);
  ASSERT_EQ(TIFFReadEncodedTile(r, 1, out.data(), -1), 64);
  for (int row = 0; row < 16; ++row)
    for (int x = 0; x < 16; ++x) {
      const int v = (out[row * 4 + x / 4] >> (6 - 2 * (x % 4))) & 3;
      ASSERT_EQ(v, x <= row ? 2 : 3) << row << "," << x;
    }
  TIFFClose(r);
}

TEST(NeXTDecode, ShortOrOutOfRowDataIsAnError) {
  brennic_test::MessageLog log;
  MemFile f;
  Bytes out(2);
  for (const Bytes& raw : {Bytes{0x00, 0x12}, Bytes{0x40, 0x00, 0x01, 0x00, 0x02, 0x55, 0x66}, Bytes{0x43}}) {
    TIFF* tif = OpenRaw(f, TIFF_COMPRESSION_NEXT, 8, 1, 2, raw);
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), 2), -1);
    TIFFClose(tif);
  }
  EXPECT_EQ(log.errors.size(), 3u) << log.All();
  EXPECT_TRUE(log.HasError("NeXTDecode: Not enough data for scanline 0")) << log.All();
}

}  // namespace
