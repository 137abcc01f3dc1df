// The decoding part of corvel-demo: a picture made here is encoded by the
// library, then decoded back in the ways the decoder offers (every inverse
// DCT, smooth or replicated chroma, grey, scaled sizes, progressive), each
// result written as PPM/PGM with its closeness to the original.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvel.h"
#include "fatal_trap.h"

namespace {

// DemoDecode drives everything: MakePicture supplies the pixels, Encode turns them into three JPEG
// streams in memory, and Decode reads each stream back once per entry of a table of settings. Each
// decoded picture goes to WritePnm and to Closeness, which compares it with the original pixels
// rather than with another decode. Library errors jump back into Encode or Decode, which report
// them as empty bytes or false, so one failure is counted and the run goes on.
constexpr uint32_t kWidth = 480, kHeight = 320;

// Smooth gradients, a few sharp saturated discs and fine stripes: what makes
// chroma subsampling, scaling and the DCT methods differ visibly.
std::vector<uint8_t> MakePicture() {
  std::vector<uint8_t> rgb(kWidth * kHeight * 3);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = &rgb[(y * kWidth + x) * 3];
      // Red and green rise from 0 to just under 255 across and down the picture, while blue swings
      // between 28 and 228.
      double r = 255.0 * x / kWidth, g = 255.0 * y / kHeight, b = 128 + 100 * std::sin(x * 0.05 + y * 0.03);
      auto disc = [&](double cx, double cy, double rad) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) < rad * rad; };
      if (disc(120, 110, 60)) r = 230, g = 30, b = 40;
      if (disc(330, 200, 80)) r = 20, g = 60, b = 220;
      // Stripes three pixels wide below row 260: x / 3 is odd for x = 3 to 5, 9 to 11 and so on.
      // They are drawn last, so they cover the lower edge of the second disc.
      if (y > 260 && (x / 3) % 2) r = g = b = 250;
      p[0] = static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, r))));
      p[1] = static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, g))));
      p[2] = static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, b))));
    }
  return rgb;
}

struct Encoded {
  // Empty after a library error, which is how DemoDecode recognises a failed encode.
  std::vector<uint8_t> bytes;
};

Encoded Encode(const std::vector<uint8_t>& rgb, bool progressive, bool full_chroma) {
  Encoded e;
  corvel_support::FatalTrap errors;
  compress_object c;
  c.error_handler = corvel_support::InstallFatalTrap(&errors, corvel_support::TrapEmit::kStandard, true);
  jpeg_CreateCompress(&c, LIBRARY_VERSION, sizeof c);
  uint8_t* buffer = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t*> rows(kHeight);
  // The library takes non-const row pointers but only reads the rows when compressing, hence the
  // cast.
  for (uint32_t y = 0; y < kHeight; ++y) rows[y] = const_cast<uint8_t*>(&rgb[y * kWidth * 3]);
  if (!setjmp(errors.jump)) {
    jpeg_mem_dest(&c, &buffer, &size);
    c.width = kWidth;
    c.height = kHeight;
    c.input_channels = 3;
    c.input_space = COLOR_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, 1);
    // The defaults sample luma 2x2 against chroma 1x1. Lowering luma to 1x1 makes all components
    // equal, so chroma keeps full resolution. It must follow jpeg_set_defaults, which would
    // otherwise overwrite it.
    if (full_chroma) c.components[0].h_factor = c.components[0].v_factor = 1;
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, 1);
    while (c.next_row < kHeight) jpeg_write_scanlines(&c, rows.data() + c.next_row, kHeight - c.next_row);
    jpeg_finish_compress(&c);
    e.bytes.assign(buffer, buffer + size);
  }
  jpeg_destroy_compress(&c);
  // The memory destination allocates with malloc and leaves the buffer to the caller, so it is
  // released with free once its bytes are copied.
  std::free(buffer);
  return e;
}

// The defaults describe a full-size colour decode with smooth chroma, so a table entry spells out
// members only up to the last one it changes.
struct Way {
  const char* name;
  int dct = DCT_ACCURATE_INT;
  bool smooth = true;
  bool gray = false;
  // Output size in eighths of the original: 8 is full size, 1 gives 60 x 40 and 12 gives 720 x
  // 480.
  unsigned scale_eighths = 8;
};

struct Picture {
  uint32_t width = 0, height = 0;
  int channels = 0;
  // Interleaved rows without padding, width * height * channels bytes in all; WritePnm relies on
  // this to write them in one call.
  std::vector<uint8_t> samples;
};

// The samples and row pointers live with the caller, so a jump out of the library crosses no
// vector in use here.
bool Decode(const std::vector<uint8_t>& jpeg, const Way& way, Picture* out, std::vector<uint8_t*>* rows) {
  corvel_support::FatalTrap errors;
  decompress_object d;
  d.error_handler = corvel_support::InstallFatalTrap(&errors, corvel_support::TrapEmit::kStandard, true);
  jpeg_CreateDecompress(&d, LIBRARY_VERSION, sizeof d);
  bool ok = false;
  if (!setjmp(errors.jump)) {
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, 1);
    // These settings belong between jpeg_read_header, which sets the defaults, and
    // jpeg_start_decompress, which acts on them and fixes the output size read below.
    d.dct_kind = way.dct;
    d.smooth_upsampling = way.smooth;
    if (way.gray) d.output_space = COLOR_GRAY;
    d.scale_numerator = way.scale_eighths;
    d.scale_denominator = 8;
    jpeg_start_decompress(&d);
    out->width = d.out_width;
    out->height = d.out_height;
    out->channels = d.out_color_count;
    out->samples.assign(static_cast<size_t>(out->width) * out->height * out->channels, 0);
    rows->resize(out->height);
    // Taken only after the samples have their final size, since assign may move them.
    for (uint32_t y = 0; y < out->height; ++y) (*rows)[y] = &out->samples[static_cast<size_t>(y) * out->width * out->channels];
    // One call may deliver fewer rows than asked for, so each call continues at rows_read. A call
    // that delivers none ends the loop instead of spinning.
    while (d.rows_read < out->height)
      if (!jpeg_read_scanlines(&d, rows->data() + d.rows_read, out->height - d.rows_read)) break;
    jpeg_finish_decompress(&d);
    // Set after the last call that can jump, so it is still false whenever an error lands at the
    // setjmp.
    ok = true;
  }
  jpeg_destroy_decompress(&d);
  return ok;
}

// PSNR against the original reduced to the same size by area averaging (and
// to grey with the decoder's own weights for grey output).
double Closeness(const std::vector<uint8_t>& rgb, const Picture& p) {
  double sq = 0;
  // Source pixels per output pixel in each direction: 8 at scale 1/8, 0.5 at scale 2.
  const double fx = static_cast<double>(kWidth) / p.width, fy = static_cast<double>(kHeight) / p.height;
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      double sum[3] = {0, 0, 0}, weight = 0;
      for (uint32_t sy = static_cast<uint32_t>(y * fy); sy < std::min<double>(std::ceil((y + 1) * fy), kHeight); ++sy)
        for (uint32_t sx = static_cast<uint32_t>(x * fx); sx < std::min<double>(std::ceil((x + 1) * fx), kWidth); ++sx) {
          // The overlap of this source pixel with the output pixel's area. At scale 3/4, fx is
          // 1.333 and output column 1 covers 1.333 to 2.667, so source columns 1 and 2 count 0.667
          // each.
          double wx = std::min<double>(sx + 1, (x + 1) * fx) - std::max<double>(sx, x * fx);
          double wy = std::min<double>(sy + 1, (y + 1) * fy) - std::max<double>(sy, y * fy);
          for (int c = 0; c < 3; ++c) sum[c] += wx * wy * rgb[(sy * kWidth + sx) * 3 + c];
          weight += wx * wy;
        }
      for (double& s : sum) s /= weight;
      const uint8_t* q = &p.samples[(static_cast<size_t>(y) * p.width + x) * p.channels];
      if (p.channels == 1) {
        double grey = 0.299 * sum[0] + 0.587 * sum[1] + 0.114 * sum[2];
        sq += (q[0] - grey) * (q[0] - grey);
      } else {
        // Divided by 3 so that a colour pixel weighs as much as a grey one and the figures can be
        // compared.
        for (int c = 0; c < 3; ++c) sq += (q[c] - sum[c]) * (q[c] - sum[c]) / 3;
      }
    }
  double mse = sq / (static_cast<double>(p.width) * p.height);
  // A mean error of 1 gives 48.1 dB. An exact match would divide by zero, so it is shown as 99.
  return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

bool WritePnm(const std::string& path, const Picture& p) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P%c\n%u %u\n255\n", p.channels == 1 ? '5' : '6', p.width, p.height);
  bool ok = std::fwrite(p.samples.data(), 1, p.samples.size(), f) == p.samples.size();
  // fclose comes first in the test, so the file is closed even after a short write, and a failed
  // flush counts too.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// Returns 0 when every decode worked.
// The decoding half of the demo, called by corvel_demo.cc.
int DemoDecode(const char* out_dir);

int DemoDecode(const char* out_dir) {
  std::printf("\n== decoding ==\n");
  std::vector<uint8_t> rgb = MakePicture();
  Picture original{kWidth, kHeight, 3, rgb};
  WritePnm(std::string(out_dir) + "/decode_original.ppm", original);
  struct Stream { const char* name; bool progressive, full_chroma; };
  const Way ways[] = {
      {"accurate", DCT_ACCURATE_INT},     {"fast", DCT_FAST_INT},          {"float", DCT_FLOAT},
      {"replicated_chroma", DCT_ACCURATE_INT, false}, {"grey", DCT_ACCURATE_INT, true, true},
      {"scale_1_8", DCT_ACCURATE_INT, true, false, 1}, {"scale_1_4", DCT_ACCURATE_INT, true, false, 2},
      {"scale_1_2", DCT_ACCURATE_INT, true, false, 4}, {"scale_3_4", DCT_ACCURATE_INT, true, false, 6},
      {"scale_3_2", DCT_ACCURATE_INT, true, false, 12}, {"scale_2", DCT_ACCURATE_INT, true, false, 16},
  };
  int failures = 0;
  for (Stream s : {Stream{"baseline_420", false, false}, Stream{"progressive_420", true, false},
                   Stream{"baseline_444", false, true}}) {
    Encoded e = Encode(rgb, s.progressive, s.full_chroma);
    if (e.bytes.empty()) {
      std::printf("%s: encoding failed\n", s.name);
      ++failures;
      continue;
    }
    std::printf("%s: %zu bytes (%.2f bits per pixel)\n", s.name, e.bytes.size(), e.bytes.size() * 8.0 / (kWidth * kHeight));
    for (const Way& w : ways) {
      // Leaves the fast and float entries to the baseline streams; the progressive one runs the
      // other nine.
      if (s.progressive && w.dct != DCT_ACCURATE_INT) continue;
      Picture p;
      std::vector<uint8_t*> rows;
      if (!Decode(e.bytes, w, &p, &rows)) {
        std::printf("  %-18s decoding failed\n", w.name);
        ++failures;
        continue;
      }
      std::string file = std::string(out_dir) + "/decode_" + s.name + "_" + w.name + (p.channels == 1 ? ".pgm" : ".ppm");
      WritePnm(file, p);
      std::printf("  %-18s %4u x %-4u PSNR %5.1f dB  -> %s\n", w.name, p.width, p.height, Closeness(rgb, p), file.c_str());
    }
  }
  return failures ? 1 : 0;
}
