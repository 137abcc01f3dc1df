// output_check: checks what the example programs wrote against the
// references in testdata/, for the installed-client test.
//
//   output_check pnm-diff OUT.pnm REF.pnm MAXDIFF    same size and type, every sample within MAXDIFF
//   output_check pnm-samples OUT.pnm REF.samples      pixel bytes equal to the reference samples
//   output_check pnm-yuv OUT.ppm REF.yuv420p MIN_PSNR the first YUV 4:2:0 frame, converted to RGB, is
//                                                     within MIN_PSNR dB of the picture
//   output_check wav OUT.wav REF.s16le MAX_RMS        16-bit PCM WAV, as long as the reference (to one
//                                                     audio frame) and within MAX_RMS LSB of it
// Prints what it measured; exits 0 when the check holds, 1 otherwise.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// An empty file counts as read and gives an empty vector, so the callers judge the size
// themselves.
bool ReadFile(const char* path, std::vector<uint8_t>* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "output_check: cannot read %s\n", path);
    return false;
  }
  data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// After a successful ReadPnm, pixels holds exactly width * height * channels bytes, row by row
// with the channels interleaved; channels is 1 or 3.
struct Pnm {
  int channels = 0;
  unsigned width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// Binary PGM (P5) or PPM (P6) with maxval 255; comments are not expected.
bool ReadPnm(const char* path, Pnm* image) {
  std::vector<uint8_t> data;
  if (!ReadFile(path, &data)) return false;
  size_t pos = 0;
  // Skips white space, reads one decimal number and leaves pos on the character after the last
  // digit taken. Digits are taken only while the value is below 1000000, so it is at most 9999999
  // and fits an unsigned.
  auto number = [&](unsigned* value) {
    while (pos < data.size() && std::isspace(data[pos])) ++pos;
    if (pos >= data.size() || !std::isdigit(data[pos])) return false;
    unsigned long v = 0;
    while (pos < data.size() && std::isdigit(data[pos]) && v < 1000000) v = v * 10 + (data[pos++] - '0');
    *value = static_cast<unsigned>(v);
    return true;
  };
  unsigned maxval = 0;
  if (data.size() < 2 || data[0] != 'P' || (data[1] != '5' && data[1] != '6')) {
    std::fprintf(stderr, "output_check: %s is not a binary PGM or PPM file\n", path);
    return false;
  }
  pos = 2;
  // The calls advance pos, so their order is the header's order: width, height, maxval.
  if (!number(&image->width) || !number(&image->height) || !number(&maxval) || maxval != 255 ||
      pos >= data.size() || !std::isspace(data[pos])) {
    std::fprintf(stderr, "output_check: %s: bad PNM header\n", path);
    return false;
  }
  // Skips just one white-space byte. The pixels start right after it, and a first sample of 10 or
  // 32 would be lost if white space were skipped in a loop.
  ++pos;
  image->channels = data[1] == '5' ? 1 : 3;
  // Widening before the multiplication matters: two seven-digit sides give a product beyond 32
  // bits.
  const size_t expected = static_cast<size_t>(image->width) * image->height * image->channels;
  if (data.size() - pos != expected) {
    std::fprintf(stderr, "output_check: %s: %zu pixel bytes for %ux%u, expected %zu\n", path, data.size() - pos,
                 image->width, image->height, expected);
    return false;
  }
  image->pixels.assign(data.begin() + static_cast<long>(pos), data.end());
  return true;
}

// Count is the number of samples, not pixels. A mean squared error of 1 gives about 48.1 dB. Equal
// data would divide by zero, so it gets the fixed value 99.
double Psnr(double squared_error_sum, size_t count) {
  if (squared_error_sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(count) / squared_error_sum);
}

int PnmDiff(const char* out_path, const char* ref_path, int max_allowed) {
  Pnm out, ref;
  if (!ReadPnm(out_path, &out) || !ReadPnm(ref_path, &ref)) return 1;
  if (out.channels != ref.channels || out.width != ref.width || out.height != ref.height) {
    std::printf("%s: %ux%u x%d, reference %ux%u x%d\n", out_path, out.width, out.height, out.channels, ref.width,
                ref.height, ref.channels);
    return 1;
  }
  int max_diff = 0;
  double sse = 0;
  for (size_t i = 0; i < out.pixels.size(); ++i) {
    int d = std::abs(out.pixels[i] - ref.pixels[i]);
    max_diff = std::max(max_diff, d);
    sse += d * d;
  }
  std::printf("%s: max diff %d (allowed %d), PSNR %.1f dB\n", out_path, max_diff, max_allowed,
              Psnr(sse, out.pixels.size()));
  // Only the largest difference decides; the PSNR is printed for information. A limit of 0 asks
  // for identical samples.
  return max_diff <= max_allowed ? 0 : 1;
}

int PnmSamples(const char* out_path, const char* ref_path) {
  Pnm out;
  std::vector<uint8_t> ref;
  if (!ReadPnm(out_path, &out) || !ReadFile(ref_path, &ref)) return 1;
  if (out.pixels != ref) {
    size_t first = 0;
    while (first < std::min(out.pixels.size(), ref.size()) && out.pixels[first] == ref[first]) ++first;
    std::printf("%s: differs from %s at byte %zu (%zu and %zu bytes)\n", out_path, ref_path, first,
                out.pixels.size(), ref.size());
    return 1;
  }
  std::printf("%s: %ux%u x%d, equal to the reference samples\n", out_path, out.width, out.height, out.channels);
  return 0;
}

uint8_t Clamp(double v) { return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v)))); }

int PnmYuv(const char* out_path, const char* ref_path, double min_psnr) {
  Pnm out;
  std::vector<uint8_t> yuv;
  if (!ReadPnm(out_path, &out) || !ReadFile(ref_path, &yuv)) return 1;
  // The raw reference has no header, so its layout follows from the picture's size. Chroma sides
  // round up: a width of 5 has 3 chroma columns.
  const size_t w = out.width, h = out.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  // More data than one frame is accepted, as later frames are ignored. A 4x2 picture needs at
  // least 8 + 2 * 2 = 12 bytes.
  if (out.channels != 3 || yuv.size() < w * h + 2 * cw * ch) {
    std::printf("%s: not an RGB picture of the reference's size\n", out_path);
    return 1;
  }
  const uint8_t* py = yuv.data();
  const uint8_t* pu = py + w * h;
  const uint8_t* pv = pu + cw * ch;
  double sse = 0;
  // The range of samples in the picture under test, used in the verdict to reject a picture of one
  // flat value.
  unsigned lo = 255, hi = 0;
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      // BT.601 coefficients over the full 0..255 range: what SDL's software
      // overlay does when it shows a picture (about 50 dB from this).
      const double Y = py[y * w + x];
      // Each chroma sample serves a 2x2 block without interpolation, and 128 stands for no colour.
      // With Y = 100 and V = 50 after centring, red is 170.1, rounded to 170.
      const double U = pu[(y / 2) * cw + x / 2] - 128.0;
      const double V = pv[(y / 2) * cw + x / 2] - 128.0;
      const uint8_t rgb[3] = {Clamp(Y + 1.402 * V), Clamp(Y - 0.344 * U - 0.714 * V), Clamp(Y + 1.772 * U)};
      for (int c = 0; c < 3; ++c) {
        const uint8_t got = out.pixels[(y * w + x) * 3 + static_cast<size_t>(c)];
        const double d = got - rgb[c];
        sse += d * d;
        lo = std::min<unsigned>(lo, got);
        hi = std::max<unsigned>(hi, got);
      }
    }
  }
  const double psnr = Psnr(sse, w * h * 3);
  std::printf("%s: %zux%zu, samples %u..%u, PSNR %.1f dB against the reference's first frame (want %.1f)\n",
              out_path, w, h, lo, hi, psnr, min_psnr);
  // A flat picture could reach the PSNR against a nearly flat reference, so at least two different
  // sample values are also required.
  return psnr >= min_psnr && hi > lo ? 0 : 1;
}

// Reads a little-endian number of up to four bytes whatever the host's byte order: 0x34, 0x12
// gives 0x1234.
uint32_t Le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

int Wav(const char* out_path, const char* ref_path, double max_rms) {
  std::vector<uint8_t> wav, ref;
  if (!ReadFile(out_path, &wav) || !ReadFile(ref_path, &ref)) return 1;
  // The size test comes first because the other tests read fixed offsets in the 44-byte header.
  // Format 1 is PCM, and the data chunk must follow the format chunk directly, so a file with
  // other chunks between them is refused.
  if (wav.size() < 44 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVEfmt ", 8) != 0 ||
      Le(&wav[20], 2) != 1 || Le(&wav[34], 2) != 16 || std::memcmp(wav.data() + 36, "data", 4) != 0) {
    std::printf("%s: not a 16-bit PCM WAV file\n", out_path);
    return 1;
  }
  const uint32_t channels = Le(&wav[22], 2), rate = Le(&wav[24], 4), data_bytes = Le(&wav[40], 4);
  // The derived fields must agree with the basic ones: 44100 Hz stereo needs 176400 bytes per
  // second and 4 bytes per sample pair. The data must run exactly to the end of the file.
  if (Le(&wav[4], 4) != 36 + data_bytes || data_bytes != wav.size() - 44 || channels < 1 || channels > 2 ||
      Le(&wav[28], 4) != rate * channels * 2 || Le(&wav[32], 2) != channels * 2) {
    std::printf("%s: inconsistent WAV header\n", out_path);
    return 1;
  }
  // The permitted difference in length, in bytes: 2304 for mono, 4608 for stereo.
  const size_t frame_bytes = 1152 * 2 * channels;
  // Only the part that both have is compared, in 16-bit samples over all channels; the length is
  // judged separately below.
  const size_t n = std::min<size_t>(data_bytes, ref.size()) / 2;
  double sse = 0;
  for (size_t i = 0; i < n; ++i) {
    // The casts bring back the sign, so 0xFFFF counts as -1. The subtraction is done in int and
    // cannot overflow.
    const double d = static_cast<int16_t>(Le(&wav[44 + 2 * i], 2)) - static_cast<int16_t>(Le(&ref[2 * i], 2));
    sse += d * d;
  }
  // With no samples in common, the huge value makes the check fail for ordinary limits instead of
  // dividing by zero.
  const double rms = n ? std::sqrt(sse / static_cast<double>(n)) : 1e9;
  // Both sizes are unsigned, so the smaller is taken from the larger to keep the gap from wrapping
  // round.
  const size_t length_gap = data_bytes > ref.size() ? data_bytes - ref.size() : ref.size() - data_bytes;
  std::printf("%s: %u Hz, %u channel(s), %u bytes (reference %zu), RMS difference %.2f LSB (allowed %.2f)\n",
              out_path, rate, channels, data_bytes, ref.size(), rms, max_rms);
  return length_gap <= frame_bytes && rms <= max_rms ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: output_check pnm-diff|pnm-samples|pnm-yuv|wav OUT REF [LIMIT]\n");
    // Wrong usage and unknown check names exit with 2, which sets them apart from a check that
    // failed with 1.
    return 2;
  }
  const std::string what = argv[1];
  // Without a limit, pnm-diff and wav ask for an exact match, while pnm-yuv asks for a PSNR of at
  // least 0. The pnm-samples check takes no limit and ignores one.
  const char* limit = argc == 5 ? argv[4] : "0";
  if (what == "pnm-diff") return PnmDiff(argv[2], argv[3], std::atoi(limit));
  if (what == "pnm-samples") return PnmSamples(argv[2], argv[3]);
  if (what == "pnm-yuv") return PnmYuv(argv[2], argv[3], std::atof(limit));
  if (what == "wav") return Wav(argv[2], argv[3], std::atof(limit));
  std::fprintf(stderr, "output_check: unknown check %s\n", argv[1]);
  return 2;
}
