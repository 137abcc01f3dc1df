// Helpers for the encoder tests: synthetic images, one-call compression
// with a recovering error manager, and decoding through ffmpeg when present.
#ifndef CORVEL_TESTS_ENCODER_TEST_UTIL_H
#define CORVEL_TESTS_ENCODER_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "corvel.h"
#include "fatal_trap.h"

namespace corvel_test {

struct Image {
  int width = 0, height = 0, channels = 3;
  std::vector<uint8_t> pixels;
  uint8_t* Row(int y) { return pixels.data() + static_cast<size_t>(y) * width * channels; }
};

// Smooth gradients with some texture, so that every coefficient band and
// both signs occur.
inline Image MakeImage(int width, int height, int channels, unsigned seed = 1) {
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.pixels.resize(static_cast<size_t>(width) * height * channels);
  unsigned r = seed;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int ch = 0; ch < channels; ++ch) {
        r = r * 1103515245u + 12345u;
        const int base = (x * (3 + ch) + y * (5 - ch) + ((x / 7 + y / 5) % 3) * 40) & 255;
        const int noise = static_cast<int>((r >> 16) % 17) - 8;
        int v = base + noise;
        v = v < 0 ? 0 : v > 255 ? 255 : v;
        img.pixels[(static_cast<size_t>(y) * width + x) * channels + ch] = static_cast<uint8_t>(v);
      }
  return img;
}

// The fatal-error trap that also counts every message emitted, by code.
struct ErrorTrap : corvel_support::FatalTrap {
  int traces[128] = {};
};

inline void CountTraces(common_object* o, int level) {
  auto* trap = static_cast<ErrorTrap*>(reinterpret_cast<corvel_support::FatalTrap*>(o->error_handler));
  const int code = o->error_handler->code;
  if (code >= 0 && code < 128) trap->traces[code]++;
  if (level < 0) o->error_handler->warning_count++;
}

inline void InstallTrap(compress_object* c, ErrorTrap* trap) {
  c->error_handler = corvel_support::InstallFatalTrap(trap);
  trap->err.emit = CountTraces;
}

// Settings applied after jpeg_set_defaults, and the image to feed.
struct Job {
  Image image;
  int input_space = COLOR_RGB;
  std::function<void(compress_object*)> configure;
  std::function<void(compress_object*)> after_start;  // e.g. the caller's markers
  uint32_t rows_per_call = 7;  // odd on purpose: rows arrive in pieces
};

// Runs one compression into memory. Returns the message code of a fatal
// error (0 on success); `out` receives the stream. The setjmp is
// RunTrapped's; `configure` and `after_start` create nothing with a
// destructor while they call the library.
inline int Compress(Job& job, std::vector<uint8_t>* out, ErrorTrap* trap_out = nullptr) {
  static ErrorTrap trap_storage;
  static ErrorTrap* trap;
  static compress_object c;
  static uint8_t* buffer;
  static unsigned long size;
  trap = trap_out ? trap_out : &trap_storage;
  *trap = ErrorTrap();
  std::memset(&c, 0, sizeof c);
  InstallTrap(&c, trap);
  buffer = nullptr;
  size = 0;
  std::vector<uint8_t*> rows(static_cast<size_t>(job.image.height));
  for (int y = 0; y < job.image.height; ++y) rows[static_cast<size_t>(y)] = job.image.Row(y);
  const bool done = corvel_support::RunTrapped(trap, [&] {
    jpeg_create_compress(&c);
    c.width = static_cast<uint32_t>(job.image.width);
    c.height = static_cast<uint32_t>(job.image.height);
    c.input_channels = job.image.channels;
    c.input_space = job.input_space;
    jpeg_set_defaults(&c);
    if (job.configure) job.configure(&c);
    jpeg_mem_dest(&c, &buffer, &size);
    jpeg_start_compress(&c, 1);
    if (job.after_start) job.after_start(&c);
    while (c.next_row < c.height) {
      uint32_t n = job.rows_per_call;
      if (n > c.height - c.next_row) n = c.height - c.next_row;
      jpeg_write_scanlines(&c, rows.data() + c.next_row, n);
    }
    jpeg_finish_compress(&c);
  });
  jpeg_destroy_compress(&c);
  if (!done) {
    std::free(buffer);
    return trap->code;
  }
  out->assign(buffer, buffer + size);
  std::free(buffer);
  return 0;
}

// Decodes a stream with the project's own decoder into interleaved output
// samples (RGB for colour files, one sample for grey). Returns the message
// code of a fatal error, 0 on success.
inline int DecodeWithCorvel(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>* pixels) {
  static corvel_support::FatalTrap trap;
  static decompress_object d;
  static const std::vector<uint8_t>* input;
  static std::vector<uint8_t>* output;
  input = &jpeg;
  output = pixels;
  d.error_handler = corvel_support::InstallFatalTrap(&trap, corvel_support::TrapEmit::kDrop);
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&d);
    return trap.code;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, input->data(), input->size());
  jpeg_read_header(&d, 1);
  jpeg_start_decompress(&d);
  const size_t stride = static_cast<size_t>(d.out_width) * static_cast<size_t>(d.out_samples);
  output->assign(stride * d.out_height, 0);
  while (d.rows_read < d.out_height) {
    uint8_t* row = output->data() + d.rows_read * stride;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return 0;
}

inline bool HaveFfmpeg() {
  static const int have = std::system("ffmpeg -version > /dev/null 2>&1") == 0 ? 1 : 0;
  return have == 1;
}

inline std::string TempDir() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/corvel_enc_XXXXXX";
    const char* made = mkdtemp(tmpl);
    dir = made ? made : "/tmp";
  }
  return dir;
}

// Decodes a stream with ffmpeg into raw pixels of the given format ("rgb24",
// "gray", or a planar format). Empty when ffmpeg failed.
inline std::vector<uint8_t> FfmpegDecode(const std::vector<uint8_t>& jpeg, const char* pix_fmt,
                                         const std::string& name) {
  const std::string in = TempDir() + "/" + name + ".jpg";
  const std::string out = TempDir() + "/" + name + ".raw";
  FILE* f = std::fopen(in.c_str(), "wb");
  if (!f) return {};
  std::fwrite(jpeg.data(), 1, jpeg.size(), f);
  std::fclose(f);
  const std::string cmd = "ffmpeg -v error -y -i " + in + " -f rawvideo -pix_fmt " + pix_fmt + " " + out +
                          " > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<uint8_t> data;
  f = std::fopen(out.c_str(), "rb");
  if (!f) return {};
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

}  // namespace corvel_test

#endif  // CORVEL_TESTS_ENCODER_TEST_UTIL_H
