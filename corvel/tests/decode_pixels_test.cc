// Whole decodes of the shared corpus against independent reference decodes:
// component planes (tight), RGB and grey (tolerance by sampling), every
// scale k/8, and damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/memory_manager.h"
#include "corvel.h"
#include "encoder_test_util.h"
#include "fatal_trap.h"
#include "test_support.h"

namespace {

using Errors = corvel_support::FatalTrap;

std::string Corpus(const std::string& name) { return std::string(MEDIA_CORPUS_DIR) + "/jpeg/" + name; }

std::vector<uint8_t> Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Image {
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<uint8_t> samples;
};

// Binary PPM/PGM.
Image ReadPnm(const std::string& path) {
  Image im;
  std::vector<uint8_t> b = Read(path);
  if (b.size() < 2 || b[0] != 'P') return im;
  im.channels = b[1] == '6' ? 3 : 1;
  size_t pos = 2;
  unsigned values[3];
  for (unsigned& v : values) {
    while (pos < b.size() && (isspace(b[pos]) || b[pos] == '#')) {
      if (b[pos] == '#')
        while (pos < b.size() && b[pos] != '\n') ++pos;
      else
        ++pos;
    }
    v = 0;
    while (pos < b.size() && isdigit(b[pos])) v = v * 10 + (b[pos++] - '0');
  }
  ++pos;
  im.width = values[0];
  im.height = values[1];
  im.samples.assign(b.begin() + static_cast<long>(pos), b.end());
  return im;
}

struct Decoded {
  bool ok = false;
  bool capped = false;  // too large to hold: only the first rows were read
  int fatal_code = 0;
  long warnings = 0;
  uint32_t width = 0, height = 0, rows = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
  std::vector<std::vector<uint8_t>> planes;  // raw output
  std::vector<std::pair<uint32_t, uint32_t>> plane_sizes;
};

struct Request {
  int space = -1;  // output colour space, -1 = default
  bool raw = false;
  bool smooth = true;
  unsigned scale_num = 8;
  int dct = DCT_ACCURATE_INT;
  bool block_smoothing = true;
};

// The steps of a whole decode; all state the library might jump over lives
// in the caller's objects.
void DecodeSteps(const std::vector<uint8_t>& jpeg, const Request& r, Decoded* d, decompress_object* o,
                 std::vector<uint8_t*>* rows, std::vector<std::vector<uint8_t*>>* prow,
                 std::vector<uint8_t**>* pptr) {
  jpeg_mem_src(o, jpeg.data(), jpeg.size());
  jpeg_read_header(o, 1);
  if (r.space >= 0) o->output_space = r.space;
  o->raw_output = r.raw;
  o->smooth_upsampling = r.smooth;
  o->scale_numerator = r.scale_num;
  o->scale_denominator = 8;
  o->dct_kind = r.dct;
  o->block_smoothing = r.block_smoothing;
  jpeg_start_decompress(o);
  d->width = o->out_width;
  d->height = o->out_height;
  d->channels = o->out_color_count;
  if (!r.raw) {
    size_t stride = static_cast<size_t>(d->width) * static_cast<size_t>(d->channels);
    if (stride * d->height > (size_t{1} << 26)) {
      d->capped = true;
      d->pixels.assign(stride, 0);
      uint8_t* row = d->pixels.data();
      for (int i = 0; i < 16; ++i) jpeg_read_scanlines(o, &row, 1);
      d->rows = o->rows_read;
      return;
    }
    d->pixels.assign(stride * d->height, 0);
    rows->resize(d->height);
    for (uint32_t y = 0; y < d->height; ++y) (*rows)[y] = d->pixels.data() + stride * y;
    while (o->rows_read < o->out_height) {
      // Varying row counts exercise the row-group bookkeeping.
      uint32_t ask = 1 + (o->rows_read % 3);
      if (ask > o->out_height - o->rows_read) ask = o->out_height - o->rows_read;
      if (jpeg_read_scanlines(o, rows->data() + o->rows_read, ask) == 0) break;
    }
    d->rows = o->rows_read;
  } else {
    const int n = o->component_count;
    const uint32_t group = static_cast<uint32_t>(o->max_v_factor * o->min_v_block_size);
    const uint32_t imcus = (o->out_height + group - 1) / group;
    d->planes.resize(n);
    prow->resize(n);
    pptr->resize(n);
    uint32_t stride[10];  // a frame has at most ten components
    for (int c = 0; c < n; ++c) {
      const component_record& k = o->components[c];
      stride[c] = k.blocks_wide * static_cast<uint32_t>(k.h_block_size) + 16;
      uint32_t h = imcus * static_cast<uint32_t>(k.v_factor * k.v_block_size);
      d->planes[c].assign(static_cast<size_t>(stride[c]) * h, 0);
      (*prow)[c].resize(h);
      for (uint32_t y = 0; y < h; ++y) (*prow)[c][y] = d->planes[c].data() + static_cast<size_t>(stride[c]) * y;
      d->plane_sizes.push_back({k.sampled_width, k.sampled_height});
    }
    for (uint32_t i = 0; i < imcus; ++i) {
      for (int c = 0; c < n; ++c)
        (*pptr)[c] = (*prow)[c].data() + i * static_cast<uint32_t>(o->components[c].v_factor * o->components[c].v_block_size);
      if (jpeg_read_raw_data(o, pptr->data(), group) == 0) break;
    }
    // Tighten each plane to its sampled size.
    for (int c = 0; c < n; ++c) {
      std::vector<uint8_t> tight;
      for (uint32_t y = 0; y < d->plane_sizes[c].second; ++y)
        tight.insert(tight.end(), (*prow)[c][y], (*prow)[c][y] + d->plane_sizes[c].first);
      d->planes[c] = std::move(tight);
    }
    d->rows = o->rows_read;
  }
  jpeg_finish_decompress(o);
  d->ok = true;
}

void DecodeInto(const std::vector<uint8_t>& jpeg, const Request& r, Decoded* d, Errors* errors,
                decompress_object* o, std::vector<uint8_t*>* rows, std::vector<std::vector<uint8_t*>>* prow,
                std::vector<uint8_t**>* pptr) {
  if (!corvel_support::RunTrapped(errors, [&] { DecodeSteps(jpeg, r, d, o, rows, prow, pptr); }))
    d->fatal_code = errors->code;
}

// A new object whose fatal errors jump back to `errors` and whose warnings
// are only counted.
void OpenDecoder(decompress_object* o, Errors* errors) {
  o->error_handler = corvel_support::InstallFatalTrap(errors, corvel_support::TrapEmit::kCount);
  jpeg_CreateDecompress(o, LIBRARY_VERSION, sizeof *o);
}

Decoded Decode(const std::vector<uint8_t>& jpeg, const Request& r) {
  Decoded d;
  Errors errors;
  decompress_object o;
  OpenDecoder(&o, &errors);
  std::vector<uint8_t*> rows;
  std::vector<std::vector<uint8_t*>> prow;
  std::vector<uint8_t**> pptr;
  DecodeInto(jpeg, r, &d, &errors, &o, &rows, &prow, &pptr);
  d.warnings = errors.err.warning_count;
  jpeg_destroy_decompress(&o);
  return d;
}

struct Diff {
  int max = 0;
  double psnr = INFINITY;
};

Diff Compare(const uint8_t* a, const uint8_t* b, size_t n) {
  Diff d;
  double sq = 0;
  for (size_t i = 0; i < n; ++i) {
    int e = std::abs(a[i] - b[i]);
    d.max = std::max(d.max, e);
    sq += e * e;
  }
  if (sq > 0) d.psnr = 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sq);
  return d;
}

struct ManifestRow {
  std::string file, sampling, ref, planes;
};

std::vector<ManifestRow> Manifest() {
  std::vector<ManifestRow> rows;
  for (const auto& cols : corvel_test::ReadTsvRows(Corpus("MANIFEST.tsv"))) {
    if (cols.size() < 15) continue;
    ManifestRow r{cols[0], cols[6], cols[13], cols[14]};
    if (auto sp = r.planes.find(' '); sp != std::string::npos) r.planes.resize(sp);
    rows.push_back(r);
  }
  return rows;
}

bool Subsampled(const std::string& sampling) {
  // "1:2x2,2:1x1,3:1x1": subsampled when the factors differ between components.
  std::string first;
  std::stringstream ss(sampling);
  std::string part;
  while (std::getline(ss, part, ',')) {
    std::string f = part.substr(part.find(':') + 1);
    if (first.empty()) first = f;
    else if (f != first) return true;
  }
  return false;
}

// Every good file: planes within 1 of ffmpeg's (accurate integer IDCT), and
// pixels against ffmpeg's RGB or grey.
TEST(DecodePixels, CorpusAgainstReferences) {
  int files = 0;
  for (const ManifestRow& m : Manifest()) {
    if (m.file.rfind("bad_", 0) == 0 && m.ref.empty()) continue;
    SCOPED_TRACE(m.file);
    std::vector<uint8_t> jpeg = Read(Corpus(m.file));
    ASSERT_FALSE(jpeg.empty());
    ++files;
    std::string report = m.file + ":";

    if (!m.planes.empty()) {
      Decoded raw = Decode(jpeg, Request{-1, true, false});
      ASSERT_TRUE(raw.ok) << "fatal " << raw.fatal_code;
      std::vector<uint8_t> ref = Read(Corpus(m.planes));
      size_t offset = 0;
      Diff worst;
      for (size_t c = 0; c < raw.planes.size(); ++c) {
        size_t n = raw.planes[c].size();
        ASSERT_LE(offset + n, ref.size()) << "plane " << c;
        Diff d = Compare(raw.planes[c].data(), ref.data() + offset, n);
        worst.max = std::max(worst.max, d.max);
        worst.psnr = std::min(worst.psnr, d.psnr);
        offset += n;
      }
      EXPECT_EQ(offset, ref.size());
      EXPECT_LE(worst.max, 1) << "planes";
      char buf[96];
      std::snprintf(buf, sizeof buf, " planes max %d psnr %.1f dB;", worst.max, worst.psnr);
      report += buf;
    }

    if (!m.ref.empty()) {
      Image ref = ReadPnm(Corpus(m.ref));
      const bool cmyk = m.file.find("cmyk") != std::string::npos;
      const bool sub = Subsampled(m.sampling);
      // Where the size is a whole number of chroma samples, replication
      // aligns exactly as ffmpeg's does; odd sizes differ at the last
      // column or row.
      const bool whole_chroma = ref.width % 2 == 0 && ref.height % 2 == 0;
      // ffmpeg replicates subsampled chroma: compare our replication (tight)
      // and our smooth enlargement (loose).
      for (bool smooth : {false, true}) {
        if (!sub && smooth) continue;
        if (cmyk) continue;  // its reference is a colour conversion of CMYK; checked through planes below
        Decoded d = Decode(jpeg, Request{ref.channels == 1 ? COLOR_GRAY : COLOR_RGB, false, smooth});
        ASSERT_TRUE(d.ok) << "fatal " << d.fatal_code;
        ASSERT_EQ(d.width, ref.width);
        ASSERT_EQ(d.height, ref.height);
        ASSERT_EQ(d.pixels.size(), ref.samples.size());
        Diff diff = Compare(d.pixels.data(), ref.samples.data(), d.pixels.size());
        if (!sub) EXPECT_LE(diff.max, 3);
        // Planes within 1 can move a converted sample by 4 (1.772 times a
        // chroma step, plus both conversions' rounding).
        else if (!smooth && whole_chroma) EXPECT_LE(diff.max, 4) << "replicated chroma";
        else if (!smooth) EXPECT_GE(diff.psnr, 20.0) << "replicated chroma, odd size";
        else EXPECT_GE(diff.psnr, 22.0) << "smooth chroma";
        char buf[96];
        std::snprintf(buf, sizeof buf, " %s max %d psnr %.1f dB;", sub ? (smooth ? "rgb-smooth" : "rgb-replicate") : "pixels",
                      diff.max, diff.psnr);
        report += buf;
      }
      if (cmyk) {
        Decoded d = Decode(jpeg, Request{COLOR_CMYK, false, true});
        ASSERT_TRUE(d.ok);
        std::vector<uint8_t> planes = Read(Corpus(m.file.substr(0, m.file.size() - 4) + ".planes_idct.raw"));
        size_t n = static_cast<size_t>(d.width) * d.height;
        ASSERT_EQ(planes.size(), 4 * n);
        Diff worst;
        for (int c = 0; c < 4; ++c) {
          std::vector<uint8_t> mine(n);
          for (size_t i = 0; i < n; ++i) mine[i] = d.pixels[4 * i + c];
          Diff e = Compare(mine.data(), planes.data() + c * n, n);
          worst.max = std::max(worst.max, e.max);
          worst.psnr = std::min(worst.psnr, e.psnr);
        }
        EXPECT_LE(worst.max, 1);
        char buf[96];
        std::snprintf(buf, sizeof buf, " cmyk planes max %d psnr %.1f dB;", worst.max, worst.psnr);
        report += buf;
      }
    }
    std::printf("%s\n", report.c_str());
  }
  EXPECT_GE(files, 37);
}

// Area average of an image to (w / f) x (h / f) cells of f x f source pixels.
std::vector<double> Reduce(const Decoded& d, double f, uint32_t cells_x, uint32_t cells_y) {
  std::vector<double> out(static_cast<size_t>(cells_x) * cells_y * d.channels, 0.0);
  for (uint32_t cy = 0; cy < cells_y; ++cy)
    for (uint32_t cx = 0; cx < cells_x; ++cx)
      for (int c = 0; c < d.channels; ++c) {
        double sum = 0, weight = 0;
        double x0 = cx * f, x1 = (cx + 1) * f, y0 = cy * f, y1 = (cy + 1) * f;
        for (uint32_t y = static_cast<uint32_t>(y0); y < std::min<double>(std::ceil(y1), d.height); ++y)
          for (uint32_t x = static_cast<uint32_t>(x0); x < std::min<double>(std::ceil(x1), d.width); ++x) {
            double wx = std::min<double>(x + 1, x1) - std::max<double>(x, x0);
            double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
            sum += wx * wy * d.pixels[(static_cast<size_t>(y) * d.width + x) * d.channels + c];
            weight += wx * wy;
          }
        out[(static_cast<size_t>(cy) * cells_x + cx) * d.channels + c] = weight > 0 ? sum / weight : 0;
      }
  return out;
}

// A decode through a source that suspends at every fill; each retry exposes
// `step` more bytes. Bounded, so that a decoder that stops making progress
// fails instead of hanging.
Decoded DecodeSuspending(const std::vector<uint8_t>& jpeg, size_t step) {
  Decoded d;
  Errors errors;
  decompress_object o;
  OpenDecoder(&o, &errors);
  corvel_test::TrickleSource source;
  std::vector<uint8_t*> rows;
  long retries = 0;
  const long limit = static_cast<long>(jpeg.size() / step) * 4 + 1000;
  auto more = [&] {
    for (size_t i = 0; i < step; ++i) corvel_test::ExposeOneMore(&source);
    return ++retries < limit;
  };
  const bool done = corvel_support::RunTrapped(&errors, [&] {
    corvel_test::InstallTrickle(&source, &o, &jpeg, true);
    while (jpeg_read_header(&o, 1) == SUSPENDED)
      if (!more()) break;
    while (retries < limit && !jpeg_start_decompress(&o))
      if (!more()) break;
    d.width = o.out_width;
    d.height = o.out_height;
    d.channels = o.out_color_count;
    const size_t stride = static_cast<size_t>(d.width) * static_cast<size_t>(d.channels);
    d.pixels.assign(stride * d.height, 0);
    rows.resize(d.height);
    for (uint32_t y = 0; y < d.height; ++y) rows[y] = d.pixels.data() + stride * y;
    while (retries < limit && o.rows_read < o.out_height)
      if (jpeg_read_scanlines(&o, rows.data() + o.rows_read, o.out_height - o.rows_read) == 0 && !more()) break;
    while (retries < limit && !jpeg_finish_decompress(&o))
      if (!more()) break;
    d.ok = retries < limit;
    d.rows = o.rows_read;
  });
  if (!done) d.fatal_code = errors.code;
  jpeg_destroy_decompress(&o);
  return d;
}

// Single-pass and buffered decodes through a suspending source give exactly
// the pixels of a decode from memory: a byte at a time (the careful path
// only), and a few hundred bytes at a time, where the fast path gives up
// near every end and the MCU it was in is decoded again.
class SuspendingSource : public ::testing::TestWithParam<const char*> {};

TEST_P(SuspendingSource, GivesTheSamePixels) {
  const char* file = GetParam();
  const std::vector<uint8_t> jpeg = Read(Corpus(file));
  const Decoded memory = Decode(jpeg, Request{});
  ASSERT_TRUE(memory.ok);
  for (size_t step : {size_t{1}, size_t{300}}) {
    SCOPED_TRACE(step);
    const Decoded suspended = DecodeSuspending(jpeg, step);
    ASSERT_TRUE(suspended.ok);
    EXPECT_EQ(suspended.rows, memory.rows);
    EXPECT_TRUE(suspended.pixels == memory.pixels);
  }
}

INSTANTIATE_TEST_SUITE_P(DecodePixels, SuspendingSource,
                         ::testing::Values("ff_testsrc256_420_q2_opt.jpg", "xf_testsrc256_420_rst1.jpg",
                                           "xf_grad333_422_rst7_sof1_nonint.jpg", "gz_zone128_gray_q85.jpg",
                                           "xf_blobs96_adobe_cmyk.jpg", "prog_testsrc256_420_simple.jpg"));

// Whole-image buffers of one image are kept for the next image of the same
// object: each must decode exactly as from a new object, with nothing left
// over from the one before, whether it takes the kept buffers (same size) or
// needs larger ones.
TEST(DecodePixels, OneObjectDecodesImageAfterImage) {
  struct Size {
    int width, height;
    unsigned seed;
  } sizes[] = {{2048, 1024, 1}, {2048, 1024, 2}, {2048, 1536, 3}};  // arrays of 4 MiB and more
  std::vector<std::vector<uint8_t>> jpegs;
  for (const Size& z : sizes) {
    corvel_test::Job job;
    job.image = corvel_test::MakeImage(z.width, z.height, 3, z.seed);
    job.configure = [](compress_object* c) { jpeg_simple_progression(c); };
    jpegs.emplace_back();
    ASSERT_EQ(corvel_test::Compress(job, &jpegs.back()), 0);
  }
  auto decode_with = [](decompress_object* o, Errors* errors, const std::vector<uint8_t>& jpeg) {
    Decoded d;
    std::vector<uint8_t*> rows;
    std::vector<std::vector<uint8_t*>> prow;
    std::vector<uint8_t**> pptr;
    DecodeInto(jpeg, Request{}, &d, errors, o, &rows, &prow, &pptr);
    return d;
  };
  auto open = [](decompress_object* o, Errors* errors) {
    OpenDecoder(o, errors);
    o->memory->memory_limit = 1L << 30;  // whole-image arrays in memory
  };
  Errors errors;
  decompress_object o;
  open(&o, &errors);
  for (size_t i = 0; i < jpegs.size(); ++i) {
    SCOPED_TRACE(i);
    Decoded kept = decode_with(&o, &errors, jpegs[i]);
    Errors fresh_errors;
    decompress_object fresh_object;
    open(&fresh_object, &fresh_errors);
    Decoded fresh = decode_with(&fresh_object, &fresh_errors, jpegs[i]);
    jpeg_destroy_decompress(&fresh_object);
    ASSERT_TRUE(kept.ok && fresh.ok);
    EXPECT_EQ(kept.width, static_cast<uint32_t>(sizes[i].width));
    EXPECT_TRUE(kept.pixels == fresh.pixels);
  }
  jpeg_destroy_decompress(&o);
}

// With no budget at all the coefficients of every progressive image (but the
// one-pixel one) go through a temporary file in windows of one iMCU row's
// worth: the pixels must be those of the in-memory decode, for whole files
// and for files cut short, whose output pass smooths blocks and so steps
// through the store by less than its window.
class SpilledDecode : public ::testing::TestWithParam<const char*> {};

TEST_P(SpilledDecode, MatchesTheInMemoryDecode) {
  const std::vector<uint8_t> whole = Read(Corpus(GetParam()));
  ASSERT_FALSE(whole.empty());
  auto decode = [](const std::vector<uint8_t>& jpeg, long limit, bool block_smoothing) {
    Decoded d;
    Errors errors;
    decompress_object o;
    OpenDecoder(&o, &errors);
    o.memory->memory_limit = limit;
    std::vector<uint8_t*> rows;
    std::vector<std::vector<uint8_t*>> prow;
    std::vector<uint8_t**> pptr;
    Request r;
    r.block_smoothing = block_smoothing;
    DecodeInto(jpeg, r, &d, &errors, &o, &rows, &prow, &pptr);
    jpeg_destroy_decompress(&o);
    return d;
  };
  // Cuts at the start of the second scan and inside the middle one's data.
  std::vector<size_t> scans;
  for (size_t i = 0; i + 1 < whole.size(); ++i)
    if (whole[i] == 0xFF && whole[i + 1] == 0xDA) scans.push_back(i);
  ASSERT_GE(scans.size(), 3u);
  const size_t sos = scans[scans.size() / 2];
  const size_t data = sos + 2 + (static_cast<size_t>(whole[sos + 2]) << 8 | whole[sos + 3]);
  size_t data_end = data;
  while (data_end + 1 < whole.size() &&
         !(whole[data_end] == 0xFF && whole[data_end + 1] != 0 && (whole[data_end + 1] & 0xF8) != 0xD0))
    ++data_end;
  ASSERT_GT(data_end, data);
  for (size_t cut : {whole.size(), scans[1], (data + data_end) / 2}) {
    const std::vector<uint8_t> jpeg(whole.begin(), whole.begin() + static_cast<long>(cut));
    for (bool block_smoothing : {true, false}) {
      SCOPED_TRACE(::testing::Message() << cut << " of " << whole.size() << " bytes, block smoothing " << block_smoothing);
      Decoded in_memory = decode(jpeg, 1L << 30, block_smoothing);
      ASSERT_TRUE(in_memory.ok) << in_memory.fatal_code;
      // The coefficients live in the mapped file, or go to the file packed
      // by the fast kernel and by the reference one.
      for (bool mapped : {true, false}) {
        corvel::detail::SetStoreMapping(mapped);
        for (unsigned flags : {~0u, 0u}) {
          if (mapped && flags == 0) continue;  // nothing is packed
          corvel::detail::SetCpuFlagsMask(flags);
          Decoded spilled = decode(jpeg, 0, block_smoothing);
          corvel::detail::SetCpuFlagsMask(~0u);
          ASSERT_TRUE(spilled.ok) << spilled.fatal_code;
          EXPECT_EQ(spilled.rows, in_memory.rows);
          EXPECT_TRUE(spilled.pixels == in_memory.pixels) << "mapped " << mapped << ", cpu flags " << flags;
        }
      }
      corvel::detail::SetStoreMapping(true);
    }
  }
  // The coefficients themselves, through either store.
  setenv("JPEGMEM", "1000m", 1);
  const corvel_test::Coefficients in_memory = corvel_test::ReadCoefficients(whole);
  setenv("JPEGMEM", "0", 1);
  for (bool mapped : {true, false}) {
    corvel::detail::SetStoreMapping(mapped);
    const corvel_test::Coefficients spilled = corvel_test::ReadCoefficients(whole);
    EXPECT_EQ(spilled.fatal, 0);
    EXPECT_TRUE(spilled.planes == in_memory.planes) << "mapped " << mapped;
  }
  corvel::detail::SetStoreMapping(true);
  unsetenv("JPEGMEM");
}

INSTANTIATE_TEST_SUITE_P(DecodePixels, SpilledDecode,
                         ::testing::Values("prog_edges17_420_deepsa.jpg", "prog_grad333_422_spectral.jpg",
                                           "prog_px1_420_simple.jpg", "prog_smpte160_gz_deepsa_rst5.jpg",
                                           "prog_testsrc256_420_simple.jpg", "prog_text320_420_dcsplit_rst2.jpg",
                                           "prog_zone128_gray_simple.jpg"));

// Every scale k/8: the size is ceil(size * k / 8), and averaged over 8 x 8
// cells of the source the image matches the full decode.
TEST(DecodePixels, EveryScale) {
  for (const char* name : {"ff_testsrc256_420_q2_opt.jpg", "ff_grad333_422_q4_opt.jpg", "xf_mandel256_gray_seq.jpg",
                           "prog_testsrc256_420_simple.jpg"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> jpeg = Read(Corpus(name));
    Decoded full = Decode(jpeg, Request{});
    ASSERT_TRUE(full.ok);
    const uint32_t cells_x = full.width / 8, cells_y = full.height / 8;
    std::vector<double> ref = Reduce(full, 8, cells_x, cells_y);
    for (unsigned k = 1; k <= 16; ++k) {
      Decoded d = Decode(jpeg, Request{-1, false, true, k});
      ASSERT_TRUE(d.ok) << k;
      EXPECT_EQ(d.width, (full.width * k + 7) / 8) << k;
      EXPECT_EQ(d.height, (full.height * k + 7) / 8) << k;
      EXPECT_EQ(d.rows, d.height);
      std::vector<double> mine = Reduce(d, k, cells_x, cells_y);
      double sq = 0;
      for (size_t i = 0; i < ref.size(); ++i) sq += (mine[i] - ref[i]) * (mine[i] - ref[i]);
      double psnr = 10 * std::log10(255.0 * 255.0 * static_cast<double>(ref.size()) / std::max(sq, 1e-9));
      EXPECT_GE(psnr, 30.0) << "scale " << k << "/8";
    }
  }
}

// At reduced sizes and for grey output, scans that hold only coefficients
// or components the output leaves out are passed over, not decoded: the
// pixels must still equal those of a sequential file with the very same
// coefficients (restart markers inside passed scans included).
TEST(DecodePixels, ProgressiveMatchesSequentialTwinAtEverySize) {
  const std::pair<const char*, const char*> twins[] = {
      {"prog_testsrc256_420_simple.jpg", "xf_testsrc256_420_rst1.jpg"},
      {"prog_grad333_422_spectral.jpg", "xf_grad333_422_rst7_sof1_nonint.jpg"},
      {"prog_edges17_420_deepsa.jpg", "ff_edges17_420_q3_opt.jpg"},
      {"prog_smpte160_gz_deepsa_rst5.jpg", "gz_smpte160_q90.jpg"},
      {"prog_zone128_gray_simple.jpg", "xf_zone128_gray_rst3.jpg"},
  };
  for (const auto& [progressive, sequential] : twins) {
    SCOPED_TRACE(progressive);
    const std::vector<uint8_t> a = Read(Corpus(progressive)), b = Read(Corpus(sequential));
    for (unsigned k : {1u, 2u, 3u, 4u, 8u}) {
      for (int space : {-1, static_cast<int>(COLOR_GRAY)}) {
        for (bool smooth : {true, false}) {
          Request r;
          r.space = space;
          r.smooth = smooth;
          r.scale_num = k;
          Decoded x = Decode(a, r), y = Decode(b, r);
          ASSERT_TRUE(x.ok && y.ok) << k;
          EXPECT_EQ(x.warnings, 0);
          EXPECT_TRUE(x.pixels == y.pixels) << "scale " << k << "/8, space " << space << ", smooth " << smooth;
        }
      }
    }
  }
}

// Damaged files: a clean error or the whole image with warnings.
TEST(DecodePixels, DamagedFiles) {
  struct Case {
    const char* file;
    bool must_decode;  // to full size
    bool must_warn;
  };
  // A corrupted byte inside entropy data may still decode as valid codes,
  // so that file need not warn.
  for (Case c : {Case{"bad_trunc_mid_entropy.jpg", true, true}, Case{"bad_corrupt_in_rst_interval.jpg", true, false},
                 Case{"bad_missing_rst_marker.jpg", true, true}, Case{"bad_trunc_progressive.jpg", true, true},
                 Case{"bad_zero_length_segment.jpg", false, false}, Case{"bad_dqt_length_too_long.jpg", false, false},
                 Case{"bad_sof_length_short.jpg", false, false}, Case{"bad_huge_dimensions.jpg", false, false}}) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> jpeg = Read(Corpus(c.file));
    for (unsigned k : {8u, 4u, 1u}) {
      Decoded d = Decode(jpeg, Request{-1, false, true, k});
      if (c.must_decode) {
        ASSERT_TRUE(d.ok) << "fatal " << d.fatal_code;
        EXPECT_EQ(d.rows, d.height);
        if (c.must_warn) {
          EXPECT_GT(d.warnings, 0);
        }
      } else {
        EXPECT_TRUE(d.capped || (d.ok ? d.rows == d.height : d.fatal_code > 0));
      }
    }
  }
}

}  // namespace

namespace {

// CMYK pixels through the library's encoder as Adobe CMYK or YCCK.
std::vector<uint8_t> EncodeCmyk(const std::vector<uint8_t>& cmyk, uint32_t w, uint32_t h, int space) {
  std::vector<uint8_t> result;
  Errors errors;
  compress_object c;
  c.error_handler = corvel_support::InstallFatalTrap(&errors);
  jpeg_CreateCompress(&c, LIBRARY_VERSION, sizeof c);
  uint8_t* buffer = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t*> rows(h);
  for (uint32_t y = 0; y < h; ++y) rows[y] = const_cast<uint8_t*>(&cmyk[y * w * 4]);
  corvel_support::RunTrapped(&errors, [&] {
    jpeg_mem_dest(&c, &buffer, &size);
    c.width = w;
    c.height = h;
    c.input_channels = 4;
    c.input_space = COLOR_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, space);
    jpeg_set_quality(&c, 95, 1);
    jpeg_start_compress(&c, 1);
    while (c.next_row < h) jpeg_write_scanlines(&c, rows.data() + c.next_row, h - c.next_row);
    jpeg_finish_compress(&c);
    result.assign(buffer, buffer + size);
  });
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return result;
}

// YCCK (subsampled chroma) and plain CMYK files decode back to CMYK close
// to the source; RGB output from them is refused.
TEST(DecodePixels, AdobeCmykAndYcck) {
  const uint32_t w = 61, h = 45;
  std::vector<uint8_t> cmyk(w * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &cmyk[(y * w + x) * 4];
      p[0] = static_cast<uint8_t>(4 * x);
      p[1] = static_cast<uint8_t>(5 * y);
      p[2] = static_cast<uint8_t>(128 + 60 * std::sin(0.1 * (x + y)));
      p[3] = static_cast<uint8_t>(2 * (x + y));
    }
  for (int space : {COLOR_YCCK, COLOR_CMYK}) {
    SCOPED_TRACE(space);
    std::vector<uint8_t> jpeg = EncodeCmyk(cmyk, w, h, space);
    ASSERT_FALSE(jpeg.empty());
    Decoded d = Decode(jpeg, Request{COLOR_CMYK});
    ASSERT_TRUE(d.ok) << "fatal " << d.fatal_code;
    ASSERT_EQ(d.channels, 4);
    ASSERT_EQ(d.pixels.size(), cmyk.size());
    Diff diff = Compare(d.pixels.data(), cmyk.data(), cmyk.size());
    std::printf("%s: max %d psnr %.1f dB\n", space == COLOR_YCCK ? "ycck" : "cmyk", diff.max, diff.psnr);
    EXPECT_GE(diff.psnr, 35.0);
    Decoded rgb = Decode(jpeg, Request{COLOR_RGB});
    EXPECT_FALSE(rgb.ok);
    EXPECT_EQ(rgb.fatal_code, 28);
  }
}

}  // namespace
