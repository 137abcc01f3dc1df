// The LZW codec through its hooks: round trips over sample sizes, predictors,
// strips and tiles; row-by-row reading; hand-made code streams for the old
// variant, the KwKwK case and damaged data; the encoder's code stream; and
// every LZW file of the corpus against its reference samples.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lzw_support.h"

using brennic_test::CodeTrace;
using brennic_test::CodeWriter;
using brennic_test::HookHandle;
using brennic_test::ImageShape;
using brennic_test::MessageLog;

namespace {

enum class Fill { kRandom, kGradient, kConstant };

std::vector<uint8_t> MakeData(size_t n, Fill fill, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) {
    switch (fill) {
      case Fill::kRandom: v[i] = static_cast<uint8_t>(rng()); break;
      case Fill::kGradient: v[i] = static_cast<uint8_t>((i / 3) + (rng() % 3)); break;
      case Fill::kConstant: v[i] = 0x5A; break;
    }
  }
  return v;
}

struct RoundTripCase {
  const char* name;
  ImageShape shape;
  Fill fill;
};

ImageShape Shape(uint32_t w, uint32_t rows, uint16_t bps, uint16_t spp, uint16_t pred, uint16_t fmt = 1,
                 uint16_t planar = 1, bool tiled = false) {
  ImageShape s;
  s.width = w;
  s.rows = rows;
  s.bps = bps;
  s.spp = spp;
  s.predictor = pred;
  s.sample_format = fmt;
  s.planar = planar;
  s.tiled = tiled;
  return s;
}

class LzwRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Encoding is deterministic, decodes back exactly, and a strip written row by
// row decodes like one written whole.
TEST_P(LzwRoundTrip, DecodesBackExactly) {
  const RoundTripCase& c = GetParam();
  for (const char* mode : {"w", "wb"}) {
    SCOPED_TRACE(mode);
    MessageLog log;
    HookHandle h(c.shape, mode);
    ASSERT_NE(h.tif(), nullptr);
    std::vector<uint8_t> data = MakeData(h.BlockBytes(), c.fill, 7);
    std::vector<uint8_t> a, b, rows;
    ASSERT_TRUE(h.Encode(data.data(), data.size(), &a)) << log.All();
    EXPECT_FALSE(h.input_changed()) << "a strip write must not change the caller's data";
    ASSERT_TRUE(h.Encode(data.data(), data.size(), &b));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(h.Encode(data.data(), data.size(), &rows, /*by_rows=*/true));
    EXPECT_EQ(rows, a);
    std::vector<uint8_t> out;
    ASSERT_TRUE(h.DecodeAll(a, &out)) << log.All();
    EXPECT_EQ(out, data);
    EXPECT_TRUE(log.errors.empty() && log.warnings.empty()) << log.All();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LzwRoundTrip,
    ::testing::Values(RoundTripCase{"gray8_random", Shape(61, 9, 8, 1, 1), Fill::kRandom},
                      RoundTripCase{"gray8_constant_long_strings", Shape(300, 200, 8, 1, 1), Fill::kConstant},
                      RoundTripCase{"rgb8_pred2", Shape(67, 41, 8, 3, 2), Fill::kGradient},
                      RoundTripCase{"rgba8_pred2_random", Shape(33, 7, 8, 4, 2), Fill::kRandom},
                      RoundTripCase{"gray16_pred2", Shape(67, 41, 16, 1, 2), Fill::kGradient},
                      RoundTripCase{"rgb16_pred2", Shape(20, 5, 16, 3, 2), Fill::kRandom},
                      RoundTripCase{"gray32_pred2", Shape(19, 6, 32, 1, 2), Fill::kGradient},
                      RoundTripCase{"two64_pred2", Shape(9, 4, 64, 2, 2), Fill::kRandom},
                      RoundTripCase{"float32_pred3", Shape(67, 41, 32, 1, 3, 3), Fill::kGradient},
                      RoundTripCase{"float64x3_pred3", Shape(11, 5, 64, 3, 3, 3), Fill::kRandom},
                      RoundTripCase{"half_pred3", Shape(13, 3, 16, 2, 3, 3), Fill::kGradient},
                      RoundTripCase{"planar2_pred2", Shape(40, 8, 8, 3, 2, 1, 2), Fill::kGradient},
                      RoundTripCase{"tile_rgb8_pred2", Shape(16, 16, 8, 3, 2, 1, 1, true), Fill::kGradient},
                      RoundTripCase{"tile_gray16", Shape(32, 16, 16, 1, 1, 1, 1, true), Fill::kRandom},
                      RoundTripCase{"big_random_table_resets", Shape(1000, 60, 8, 1, 1), Fill::kRandom},
                      RoundTripCase{"big_gradient_pred2", Shape(999, 61, 8, 3, 2), Fill::kGradient}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Reading one row at a time gives the bytes of a whole-strip read, also when
// rows end inside long strings (constant data) and rows are odd-sized.
TEST(Lzw, RowByRowMatchesWholeStrip) {
  for (Fill fill : {Fill::kConstant, Fill::kGradient, Fill::kRandom}) {
    for (uint16_t pred : {1, 2}) {
      ImageShape s = Shape(7, 300, 8, 1, pred);
      HookHandle h(s);
      std::vector<uint8_t> data = MakeData(h.BlockBytes(), fill, 3), enc, whole;
      ASSERT_TRUE(h.Encode(data.data(), data.size(), &enc));
      ASSERT_TRUE(h.DecodeAll(enc, &whole));
      ASSERT_EQ(whole, data);
      ASSERT_TRUE(h.Start(enc));
      std::vector<uint8_t> rows(data.size() + 1, 0xEE);
      for (size_t off = 0; off < data.size(); off += h.RowBytes())
        ASSERT_GT(h.Decode(rows.data() + off, h.RowBytes(), /*row=*/true), 0) << off;
      EXPECT_EQ(rows.back(), 0xEE);
      rows.pop_back();
      EXPECT_EQ(rows, data);
    }
  }
}

// Runs the decoder over a hand-made stream into a buffer of `n` bytes with
// guard bytes behind it; returns the hook's result.
int DecodeStream(const std::vector<uint8_t>& stream, size_t n, std::vector<uint8_t>* out, MessageLog* log = nullptr,
                 HookHandle* reuse = nullptr) {
  (void)log;
  std::unique_ptr<HookHandle> own;
  HookHandle* h = reuse;
  if (h == nullptr) {
    own = std::make_unique<HookHandle>(Shape(static_cast<uint32_t>(n ? n : 1), 1, 8, 1, 1));
    h = own.get();
  }
  std::vector<uint8_t> buf(n + 16, 0xEE);
  if (!h->Start(stream)) return -100;
  int r = h->Decode(buf.data(), n);
  for (size_t i = n; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "wrote past the buffer at " << i;
  buf.resize(n);
  *out = buf;
  return r;
}

std::vector<uint8_t> Codes(std::initializer_list<int> codes, bool msb = true) {
  CodeWriter w(msb);
  for (int c : codes) w.Put(c);
  return w.Finish();
}

TEST(Lzw, CodeNamingTheEntryBeingMadeRepeatsItsFirstByte) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> stream = Codes({256, 65, 258, 257});
  EXPECT_EQ(stream[0], 0x80);  // a clear code, most significant bit first
  ASSERT_EQ(DecodeStream(stream, 3, &out), 1);
  EXPECT_EQ(out, (std::vector<uint8_t>{65, 65, 65}));
}

TEST(Lzw, OldStyleStripsSwitchTheDecoderAndWarnOnce) {
  MessageLog log;
  ImageShape s = Shape(6, 1, 8, 1, 2);  // the predictor must wrap the old-style routines too
  HookHandle h(s);
  // clear, A, B, AB(258), BA(259)... written least significant bit first.
  std::vector<uint8_t> stream = Codes({256, 10, 20, 258, 260, 257}, /*msb=*/false);
  ASSERT_EQ(stream[0], 0x00);
  ASSERT_EQ(stream[1] & 1, 1);
  std::vector<uint8_t> out;
  // Strings: 10 | 20 | 10 20 | 10 20 10 -> 7 bytes; ask for 6 (the row).
  ASSERT_EQ(DecodeStream(stream, 6, &out, &log, &h), 1) << log.All();
  // Predictor 2 sums the raw bytes 10 20 10 20 10 20.
  EXPECT_EQ(out, (std::vector<uint8_t>{10, 30, 40, 60, 70, 90}));
  ASSERT_EQ(DecodeStream(stream, 6, &out, &log, &h), 1);
  EXPECT_EQ(log.warnings.size(), 1u) << log.All();
  EXPECT_TRUE(log.HasWarning("LZWPreDecode: Old-style LZW codes, convert file"));
  // A new-style strip after the old one still decodes as new style.
  std::vector<uint8_t> fresh = Codes({256, 10, 20, 258, 260, 257});
  ASSERT_EQ(DecodeStream(fresh, 6, &out, &log, &h), 1) << log.All();
  EXPECT_EQ(out, (std::vector<uint8_t>{10, 30, 40, 60, 70, 90}));
}

TEST(Lzw, OldStyleWidthsGrowOneCodeLater) {
  // 600 literals after a clear: the new variant widens after 253 entries, the
  // old one after 254. Each stream only decodes with its own schedule.
  std::vector<uint8_t> expect;
  for (bool msb : {true, false}) {
    CodeWriter w(msb);
    w.Put(256);
    expect.clear();
    for (int i = 0; i < 600; ++i) {
      w.Put(i % 251);
      expect.push_back(static_cast<uint8_t>(i % 251));
    }
    w.Put(257);
    std::vector<uint8_t> out;
    MessageLog log;
    ASSERT_EQ(DecodeStream(w.Finish(), expect.size(), &out, &log), 1) << msb << log.All();
    EXPECT_EQ(out, expect);
  }
}

TEST(Lzw, MissingEndCodeWarnsOnceAndFailsOnlyWhenShort) {
  std::vector<uint8_t> stream = Codes({256, 65, 66});
  {
    MessageLog log;
    std::vector<uint8_t> out;
    EXPECT_EQ(DecodeStream(stream, 2, &out, &log), 1);
    EXPECT_EQ(out, (std::vector<uint8_t>{65, 66}));
  }
  {
    MessageLog log;
    std::vector<uint8_t> out;
    EXPECT_EQ(DecodeStream(stream, 5, &out, &log), 0);
    EXPECT_TRUE(log.HasWarning("LZWDecode: LZWDecode: Strip 0 not terminated with EOI code")) << log.All();
    EXPECT_TRUE(log.HasError("LZWDecode: Not enough data at scanline 0 (short 3 bytes)")) << log.All();
    EXPECT_EQ(log.warnings.size(), 1u);
  }
}

struct BadStreamCase {
  const char* name;
  std::vector<int> codes;
  size_t out_size;
  const char* error;
};

class LzwBadStream : public ::testing::TestWithParam<BadStreamCase> {};

TEST_P(LzwBadStream, FailsWithItsMessageInsideTheBuffer) {
  const BadStreamCase& c = GetParam();
  CodeWriter w(true);
  for (int code : c.codes) w.Put(code);
  MessageLog log;
  std::vector<uint8_t> out;
  EXPECT_EQ(DecodeStream(w.Finish(), c.out_size, &out, &log), 0);
  EXPECT_TRUE(log.HasError(c.error)) << log.All();
}

std::vector<int> NoClearOverflow() {
  // Never clears: 5000 data codes fill all 5119 entries.
  std::vector<int> v{256};
  for (int i = 0; i < 5000; ++i) v.push_back(65);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LzwBadStream,
    ::testing::Values(
        BadStreamCase{"data_before_clear", {65, 66, 257}, 4, "LZWDecode: Corrupted LZW table at scanline 0"},
        BadStreamCase{"string_code_after_clear", {256, 300, 257}, 4, "hooks.tif: LZWDecode: Corrupted LZW table"},
        BadStreamCase{"two_clears", {256, 256, 65, 257}, 4, "hooks.tif: LZWDecode: Corrupted LZW table"},
        BadStreamCase{"code_beyond_table", {256, 65, 400, 257}, 8,
                      "LZWDecode: Wrong length of decoded string: data probably corrupted at scanline 0"},
        BadStreamCase{"table_overflow", NoClearOverflow(), 6000, "LZWDecode: Corrupted LZW table at scanline 0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A code that names nothing fails its call but leaves the table as it was,
// so row-by-row reading of the rest of the strip sees consistent strings.
TEST(Lzw, ErrorLeavesTheTableForLaterCalls) {
  MessageLog log;
  HookHandle h(Shape(1, 1, 8, 1, 1));
  ASSERT_TRUE(h.Start(Codes({256, 65, 66, 400, 258, 257})));
  const int expect[] = {65, 66, -1, 65, 66};
  for (int want : expect) {
    uint8_t row[1 + 16];
    std::memset(row, 0xEE, sizeof(row));
    int r = h.Decode(row, 1, /*row=*/true);
    if (want < 0) {
      EXPECT_EQ(r, 0);
    } else {
      ASSERT_EQ(r, 1) << log.All();
      EXPECT_EQ(row[0], want);
    }
    EXPECT_EQ(row[1], 0xEE);
  }
  EXPECT_TRUE(log.HasError("Wrong length of decoded string")) << log.All();
}

// Random and partly-damaged streams: whatever the decoder makes of them, it
// stays inside the caller's buffer (guard bytes) and does not crash.
TEST(Lzw, ArbitraryBytesStayInsideTheBuffer) {
  std::mt19937 rng(11);
  HookHandle h(Shape(97, 1, 8, 1, 1));
  MessageLog log;
  std::vector<uint8_t> good = MakeData(3000, Fill::kGradient, 5), enc;
  ASSERT_TRUE(h.Encode(good.data(), good.size(), &enc));
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> stream = enc;
    if (round % 2 == 0) {
      stream.resize(1 + rng() % 200);
      for (auto& b : stream) b = static_cast<uint8_t>(rng());
      stream[0] = 0x80;
    } else {
      for (int k = 0; k < 4; ++k) stream[rng() % stream.size()] = static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t> out;
    DecodeStream(stream, 1 + rng() % 4000, &out, &log, &h);
  }
}

// ---- the encoder's code stream ----

TEST(LzwEncoder, EndsWithEndCodeAndZeroPadding) {
  for (size_t n : {1u, 2u, 3u, 100u, 5000u}) {
    HookHandle h(Shape(static_cast<uint32_t>(n), 1, 8, 1, 1));
    std::vector<uint8_t> data = MakeData(n, Fill::kGradient, 1), enc;
    ASSERT_TRUE(h.Encode(data.data(), n, &enc));
    CodeTrace t = brennic_test::TraceCodes(enc);
    ASSERT_FALSE(t.codes.empty());
    EXPECT_EQ(t.codes.front(), 256);
    EXPECT_TRUE(t.ended) << n;
    EXPECT_LT(t.padding_bits, 8) << n;
    EXPECT_EQ(t.padding, 0u);
  }
}

TEST(LzwEncoder, ClearsWhenTheTableIsFullAndWhenTheRatioDrops) {
  // Random bytes: almost every byte adds an entry, so the table fills (codes
  // 258..4093) long before the first ratio check.
  {
    HookHandle h(Shape(9000, 1, 8, 1, 1));
    std::vector<uint8_t> data = MakeData(9000, Fill::kRandom, 2), enc, out;
    ASSERT_TRUE(h.Encode(data.data(), data.size(), &enc));
    CodeTrace t = brennic_test::TraceCodes(enc);
    ASSERT_GE(t.entries_at_clear.size(), 3u);  // the first clear starts the strip
    // The encoder assigned codes 258..4093; a decoder, one entry behind, has
    // made 258..4092 when it reads the clear code.
    EXPECT_EQ(t.entries_at_clear[1], 4093);
    EXPECT_EQ(t.entries_at_clear[2], 4093);
    ASSERT_TRUE(h.DecodeAll(enc, &out));
    EXPECT_EQ(out, data);
  }
  // 10000 zeros compress well (the first check records that ratio); 4-symbol
  // noise after them does worse, so the next check starts a new table early.
  {
    std::vector<uint8_t> data(10000, 0);
    std::mt19937 rng(4);
    for (int i = 0; i < 12000; ++i) data.push_back(static_cast<uint8_t>(rng() % 4));
    HookHandle h(Shape(static_cast<uint32_t>(data.size()), 1, 8, 1, 1));
    std::vector<uint8_t> enc, out;
    ASSERT_TRUE(h.Encode(data.data(), data.size(), &enc));
    CodeTrace t = brennic_test::TraceCodes(enc);
    ASSERT_EQ(t.entries_at_clear.size(), 2u);
    EXPECT_LT(t.entries_at_clear[1], 4000);
    ASSERT_TRUE(h.DecodeAll(enc, &out));
    EXPECT_EQ(out, data);
  }
}

// A caller-sized output buffer far smaller than the data forces flushes; the
// encoder never writes past it.
TEST(LzwEncoder, TinyOutputBufferIsRefused) {
  MessageLog log;
  HookHandle h(Shape(16, 1, 8, 1, 1));
  uint8_t small[4];
  TIFF* tif = h.tif();
  ASSERT_TRUE(tif->setupEncode(tif));
  tif->rawBuf = small;
  tif->rawBufSize = sizeof(small);
  tif->rawCursor = small;
  tif->rawCount = 0;
  EXPECT_EQ(tif->preEncode(tif, 0), 0);
  EXPECT_TRUE(log.HasError("LZWBeginEncode")) << log.All();
}

// ---- the corpus ----

std::vector<uint8_t> ReadAll(const std::string& path) { return brennic_test::ReadFileBytes(path); }

// Decodes directory `dir` of a file through the strip and tile readers into
// the corpus layout: rows top to bottom, samples interleaved, YCbCr as planes.
bool DecodeDirectory(const std::string& path, int dir, std::vector<uint8_t>* image, std::string* why) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return *why = "open failed", false;
  if (!TIFFSetDirectory(tif, static_cast<uint16_t>(dir))) return TIFFClose(tif), *why = "no directory", false;
  const TIFFDirValues& d = tif->dir;
  if (d.photometric != TIFF_PHOTOMETRIC_YCBCR) {
    *image = brennic_test::ReadAllSamples(tif);
    TIFFClose(tif);
    if (image->empty()) *why = "read failed";
    return !image->empty();
  }
  // Blocks of h x v luma samples followed by one Cb and one Cr.
  std::vector<uint8_t> blocks, strip(static_cast<size_t>(TIFFStripSize(tif)));
  for (uint32_t i = 0; i < TIFFNumberOfStrips(tif); ++i) {
    int32_t n = TIFFReadEncodedStrip(tif, i, strip.data(), -1);
    if (n < 0) return TIFFClose(tif), *why = "read failed", false;
    blocks.insert(blocks.end(), strip.begin(), strip.begin() + n);
  }
  const uint32_t h = d.ycbcrSubsampling[0], v = d.ycbcrSubsampling[1], w = d.imageWidth, ht = d.imageLength;
  const uint32_t cw = (w + h - 1) / h, ch = (ht + v - 1) / v;
  image->assign(static_cast<size_t>(w) * ht + 2u * cw * ch, 0);
  uint8_t* luma = image->data();
  uint8_t* cb = luma + static_cast<size_t>(w) * ht;
  uint8_t* cr = cb + static_cast<size_t>(cw) * ch;
  size_t k = 0;
  for (uint32_t by = 0; by < ch; ++by)
    for (uint32_t bx = 0; bx < cw; ++bx) {
      for (uint32_t j = 0; j < v; ++j)
        for (uint32_t i = 0; i < h; ++i, ++k)
          if (by * v + j < ht && bx * h + i < w) luma[(by * v + j) * w + bx * h + i] = blocks.at(k);
      cb[by * cw + bx] = blocks.at(k++);
      cr[by * cw + bx] = blocks.at(k++);
    }
  TIFFClose(tif);
  return true;
}

struct CorpusDir {
  std::string file;
  int dir;
  std::string samples;
};

std::vector<CorpusDir> LzwCorpusDirectories() {
  std::vector<CorpusDir> out;
  for (const brennic_test::ManifestRow& row : brennic_test::ReadManifest()) {
    if (row["file"].rfind("bad_", 0) == 0) continue;
    std::istringstream refs(row["ref_samples"]);
    std::string ref;
    for (int k = 0; refs >> ref; ++k)
      if (brennic_test::PerDirectory(row["compression"], static_cast<size_t>(k)) == "LZW(5)")
        out.push_back({row["file"], k, ref});
  }
  return out;
}

TEST(LzwCorpus, EveryLzwDirectoryDecodesToItsReference) {
  std::vector<CorpusDir> dirs = LzwCorpusDirectories();
  ASSERT_GE(dirs.size(), 14u);
  for (const CorpusDir& c : dirs) {
    SCOPED_TRACE(c.file + " dir " + std::to_string(c.dir));
    MessageLog log;
    std::vector<uint8_t> image;
    std::string why;
    ASSERT_TRUE(DecodeDirectory(std::string(MEDIA_CORPUS_DIR) + "/tiff/" + c.file, c.dir, &image, &why))
        << why << "\n" << log.All();
    std::vector<uint8_t> ref = ReadAll(std::string(MEDIA_CORPUS_DIR) + "/tiff/" + c.samples);
    ASSERT_EQ(image.size(), ref.size());
    EXPECT_TRUE(image == ref);
    for (const std::string& w : log.warnings) EXPECT_EQ(w.find("LZW"), std::string::npos) << w;
  }
}

// Strip 2 has codes that are not in the table: it fails with an LZW error,
// the other strips decode.
TEST(LzwCorpus, CorruptStripFailsAloneWithoutCrashing) {
  std::string path = std::string(MEDIA_CORPUS_DIR) + "/tiff/bad_lzw_corrupt_codes.tif";
  MessageLog log;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)) + 16, 0xEE);
  ASSERT_EQ(TIFFNumberOfStrips(tif), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    int32_t n = TIFFReadEncodedStrip(tif, i, strip.data(), -1);
    if (i == 2) {
      EXPECT_EQ(n, -1);
    } else {
      EXPECT_EQ(n, TIFFStripSize(tif)) << i;
    }
    EXPECT_EQ(strip.back(), 0xEE);
  }
  EXPECT_TRUE(log.HasError("LZW")) << log.All();
  TIFFClose(tif);
}

// A file written by a pre-standard writer (codes least significant bit first,
// widths one code later): 24 x 10 grey, pixel (x, y) = (5x + 3y) / 4.
TEST(LzwCorpus, OldStyleFileReadsWithOneWarning) {
  MessageLog log;
  TIFF* tif = TIFFOpen(MEDIA_SOURCE_DIR "/brennic/tests/data/old_style_lzw.tif", "r");
  ASSERT_NE(tif, nullptr);
  std::vector<uint8_t> strip(240);
  ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), 240) << log.All();
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 24; ++x) ASSERT_EQ(strip[y * 24 + x], (5 * x + 3 * y) / 4) << x << "," << y;
  ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), 240);
  EXPECT_EQ(log.warnings.size(), 1u) << log.All();
  EXPECT_TRUE(log.HasWarning("Old-style LZW codes, convert file"));
  TIFFClose(tif);
}

// ---- whole files: the strip, tile and scanline writers and readers ----

struct FileCase {
  const char* name;
  ImageShape shape;
  const char* mode;
  uint32_t rows_per_strip;  // strips; tiles use 16 x 16
  bool scanlines;           // write row by row
  const char* ffmpeg_format;  // pix_fmt to compare with, or null
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 3 / 7) + (rng() % 5 == 0 ? rng() % 9 : 0));
  return v;
}

// The image's samples (rows top to bottom, interleaved) in host order.
bool WriteFile(const std::string& path, const FileCase& c, const std::vector<uint8_t>& image) {
  const ImageShape& s = c.shape;
  TIFF* tif = TIFFOpen(path.c_str(), c.mode);
  if (tif == nullptr) return false;
  brennic_test::SetImageTags(tif, s.width, s.rows, s.bps, s.spp, TIFF_PLANAR_CONTIG,
                             s.spp >= 3 ? TIFF_PHOTOMETRIC_RGB : TIFF_PHOTOMETRIC_MIN_IS_BLACK, s.sample_format);
  TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_LZW);
  TIFFSetField(tif, TIFF_TAG_PREDICTOR, s.predictor);
  const size_t pixel = s.spp * s.bps / 8, row = pixel * s.width;
  bool ok = true;
  if (s.tiled) {
    TIFFSetField(tif, TIFF_TAG_TILE_WIDTH, 16);
    TIFFSetField(tif, TIFF_TAG_TILE_LENGTH, 16);
    std::vector<uint8_t> tile(16 * 16 * pixel);
    for (uint32_t y = 0; y < s.rows && ok; y += 16)
      for (uint32_t x = 0; x < s.width && ok; x += 16) {
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t r = 0; r < 16 && y + r < s.rows; ++r)
          for (uint32_t k = 0; k < 16 && x + k < s.width; ++k)
            std::memcpy(tile.data() + (r * 16 + k) * pixel, image.data() + (y + r) * row + (x + k) * pixel, pixel);
        ok = TIFFWriteTile(tif, tile.data(), x, y, 0, 0) > 0;
      }
  } else {
    TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, c.rows_per_strip);
    std::vector<uint8_t> copy = image;  // writers may change what they are given
    if (c.scanlines) {
      for (uint32_t y = 0; y < s.rows && ok; ++y) ok = TIFFWriteScanline(tif, copy.data() + y * row, y, 0) > 0;
    } else {
      for (uint32_t y = 0, strip = 0; y < s.rows && ok; y += c.rows_per_strip, ++strip) {
        uint32_t n = std::min(c.rows_per_strip, s.rows - y);
        ok = TIFFWriteEncodedStrip(tif, strip, copy.data() + y * row, static_cast<int32_t>(n * row)) > 0;
      }
    }
  }
  TIFFClose(tif);
  return ok;
}

class LzwFile : public ::testing::TestWithParam<FileCase> {};

// Written files read back exactly through the strip or tile reader and, for
// strips, through the scanline reader; where ffmpeg is installed its own
// TIFF decoder gives the same pixels.
TEST_P(LzwFile, WritesAndReadsBack) {
  const FileCase& c = GetParam();
  const ImageShape& s = c.shape;
  MessageLog log;
  const size_t row = s.spp * s.bps / 8 * s.width;
  std::vector<uint8_t> image = Pattern(row * s.rows, 3);
  std::string path = brennic_test::TempPath(std::string(c.name) + ".tif");
  ASSERT_TRUE(WriteFile(path, c, image)) << log.All();
  std::vector<uint8_t> back;
  std::string why;
  ASSERT_TRUE(DecodeDirectory(path, 0, &back, &why)) << why << log.All();
  EXPECT_TRUE(back == image);
  if (!s.tiled) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> line(row);
    for (uint32_t y = 0; y < s.rows; ++y) {
      ASSERT_EQ(TIFFReadScanline(tif, line.data(), y, 0), 1) << y;
      ASSERT_EQ(0, std::memcmp(line.data(), image.data() + y * row, row)) << y;
    }
    // A request smaller than the strip gets exactly that many bytes; a row
    // cut short holds its first samples (byte planes need whole rows).
    const size_t size = 2 * row + 2 * s.spp * s.bps / 8;
    const size_t exact = s.predictor == 3 ? 2 * row : size;
    std::vector<uint8_t> part(size + 16, 0xEE);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, part.data(), static_cast<int32_t>(size)), static_cast<int32_t>(size));
    EXPECT_EQ(0, std::memcmp(part.data(), image.data(), exact));
    EXPECT_EQ(part[size], 0xEE);
    TIFFClose(tif);
  }
  EXPECT_TRUE(log.errors.empty()) << log.All();
  if (c.ffmpeg_format != nullptr && std::system("ffmpeg -version > /dev/null 2>&1") == 0) {
    std::string raw = path + ".raw";
    std::string cmd = "ffmpeg -v error -y -i " + path + " -f rawvideo -pix_fmt " + c.ffmpeg_format + " " + raw;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_TRUE(ReadAll(raw) == image) << "ffmpeg decodes other pixels";
    std::remove(raw.c_str());
  }
  std::remove(path.c_str());
}

// An output buffer far smaller than a strip: the encoder flushes it to the
// file many times per strip, by strip and by scanline, and the strips still
// read back exactly.
TEST(LzwFileFlush, SmallWriteBufferFlushesMidStrip) {
  for (bool scanlines : {false, true}) {
    MessageLog log;
    const uint32_t w = 120, h = 50;
    std::vector<uint8_t> image = Pattern(w * 3 * h, 8);
    std::string path = brennic_test::TempPath("flush.tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    brennic_test::SetImageTags(tif, w, h, 8, 3, TIFF_PLANAR_CONTIG, TIFF_PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, 20);
    TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_LZW);
    TIFFSetField(tif, TIFF_TAG_PREDICTOR, 2);
    ASSERT_TRUE(TIFFWriteBufferSetup(tif, nullptr, 64));
    std::vector<uint8_t> copy = image;
    for (uint32_t y = 0; y < h; y += scanlines ? 1 : 20) {
      if (scanlines) {
        ASSERT_EQ(TIFFWriteScanline(tif, copy.data() + y * w * 3, y, 0), 1);
      } else {
        uint32_t n = std::min(20u, h - y);
        ASSERT_GT(TIFFWriteEncodedStrip(tif, y / 20, copy.data() + y * w * 3, static_cast<int32_t>(n * w * 3)), 0);
      }
    }
    TIFFClose(tif);
    std::vector<uint8_t> back;
    std::string why;
    ASSERT_TRUE(DecodeDirectory(path, 0, &back, &why)) << why << log.All();
    EXPECT_TRUE(back == image) << scanlines;
    EXPECT_TRUE(log.errors.empty()) << log.All();
    std::remove(path.c_str());
  }
}

ImageShape FileShape(uint32_t w, uint32_t h, uint16_t bps, uint16_t spp, uint16_t pred, uint16_t fmt = 1,
                     bool tiled = false) {
  return Shape(w, h, bps, spp, pred, fmt, 1, tiled);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LzwFile,
    ::testing::Values(FileCase{"rgb8_strips", FileShape(203, 157, 8, 3, 1), "w", 16, false, "rgb24"},
                      FileCase{"rgb8_pred2_strips", FileShape(203, 157, 8, 3, 2), "w", 13, false, "rgb24"},
                      FileCase{"rgb8_pred2_scanlines", FileShape(150, 90, 8, 3, 2), "w", 32, true, "rgb24"},
                      FileCase{"rgb8_pred2_big_endian", FileShape(97, 61, 8, 3, 2), "wb", 8, false, "rgb24"},
                      FileCase{"gray16_pred2_big_endian", FileShape(100, 60, 16, 1, 2), "wb", 7, false, "gray16le"},
                      FileCase{"gray16_pred2_scanlines", FileShape(100, 60, 16, 1, 2), "w", 60, true, "gray16le"},
                      FileCase{"gray16_pred2_big_endian_scanlines", FileShape(100, 60, 16, 1, 2), "wb", 9, true,
                               "gray16le"},
                      FileCase{"one_big_strip", FileShape(800, 600, 8, 1, 1), "w", 600, false, "gray"},
                      FileCase{"float_pred3", FileShape(67, 41, 32, 1, 3, 3), "w", 8, false, nullptr},
                      FileCase{"float_pred3_big_endian", FileShape(67, 41, 32, 1, 3, 3), "wb", 8, false, nullptr},
                      FileCase{"rgb8_pred2_tiles", FileShape(70, 40, 8, 3, 2, 1, true), "w", 0, false, nullptr},
                      FileCase{"gray16_tiles_big_endian", FileShape(40, 24, 16, 1, 2, 1, true), "wb8", 0, false,
                               nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
