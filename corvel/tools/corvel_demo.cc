// Shows what the JPEG library can do so far, on data it makes itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvel.h"

namespace {

// ---- Encoding --------------------------------------------------------------
// A test card made here (colour wheel, gradients, fine lines and text-like
// ticks) compressed with a range of settings; each file is written to the
// output folder next to the source picture, with its size and settings.

std::vector<uint8_t> MakeTestCard(int w, int h) {
  // Rows are packed top to bottom with no padding, three bytes a pixel. The cast widens the
  // product before it can overflow int.
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      // The wheel's centre. On the 480x320 card it is (168, 160) with a radius of 128, so the
      // wheel ends at x = 296, before the fine lines start past x = 336.
      const double dx = x - w * 0.35, dy = y - h * 0.5;
      const double r = std::sqrt(dx * dx + dy * dy);
      double red, green, blue;
      if (r < h * 0.4) {
        // Colour wheel: hue by angle, saturation by radius.
        const double a = std::atan2(dy, dx) / (2 * M_PI) + 0.5;
        // s runs from 0 at the centre, where all three channels are 255 (white), to 1 at the rim,
        // where the cosines swing fully. Their phases lie a third of a turn apart: at the
        // rightmost rim a is 0.5, giving about (0, 191, 191).
        const double s = r / (h * 0.4);
        red = 255 * (1 - s + s * (0.5 + 0.5 * std::cos(2 * M_PI * a)));
        green = 255 * (1 - s + s * (0.5 + 0.5 * std::cos(2 * M_PI * (a - 1.0 / 3))));
        blue = 255 * (1 - s + s * (0.5 + 0.5 * std::cos(2 * M_PI * (a - 2.0 / 3))));
      } else if (x > w * 0.7) {
        // Fine lines, one to four pixels apart.
        const int period = 1 + (y * 4) / h;
        // The integer division numbers the stripes, and odd ones are light. With h = 320 the
        // stripes widen by a pixel every 80 rows, from 1 to 4.
        const double v = ((x / period) % 2) ? 230 : 25;
        red = green = blue = v;
      } else {
        red = 255.0 * x / w;
        green = 255.0 * y / h;
        blue = 128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.07);
      }
      // Limited before the cast, which would otherwise wrap a value outside 0..255.
      p[0] = static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, red))));
      p[1] = static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, green))));
      p[2] = static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, blue))));
    }
  return rgb;
}

struct EncodeSetting {
  const char* file;
  const char* what;
  int quality;
  bool chroma_full, progressive, optimize, grey;
  int restart_rows;
};

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // The result is held so that the file is closed after a short write too. fclose flushes buffered
  // bytes, so a full disk may show only there.
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

int DemoEncoding(const std::string& out_dir) {
  const int w = 480, h = 320;
  const std::vector<uint8_t> rgb = MakeTestCard(w, h);
  {
    std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<uint8_t> ppm(header.begin(), header.end());
    ppm.insert(ppm.end(), rgb.begin(), rgb.end());
    if (!WriteFile(out_dir + "/encode_source.ppm", ppm.data(), ppm.size())) return 1;
  }
  const EncodeSetting settings[] = {
      {"encode_q75_420.jpg", "quality 75, 4:2:0, baseline (the defaults)", 75, false, false, false, false, 0},
      {"encode_q95_444.jpg", "quality 95, 4:4:4, baseline", 95, true, false, false, false, 0},
      {"encode_q75_420_optimized.jpg", "quality 75, 4:2:0, optimised Huffman tables", 75, false, false, true, false, 0},
      {"encode_q75_progressive.jpg", "quality 75, 4:2:0, progressive (10 scans)", 75, false, true, false, false, 0},
      {"encode_q30_restart.jpg", "quality 30, 4:2:0, restart marker every MCU row", 30, false, false, false, false, 1},
      {"encode_q85_grey.jpg", "quality 85, greyscale", 85, false, false, false, true, 0},
  };
  std::printf("encoding a %dx%d test card (encode_source.ppm, %d bytes of RGB):\n", w, h, w * h * 3);
  error_manager err;
  compress_object c;
  // Set before the object is created, so that creation already has a handler to report through.
  // err must outlive c, which keeps a pointer to it.
  c.error_handler = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  std::vector<uint8_t*> rows(static_cast<size_t>(h));
  // The rows point into rgb itself. It is a const object, so the cast serves only the call's
  // parameter type and nothing may write through these pointers.
  for (int y = 0; y < h; ++y) rows[static_cast<size_t>(y)] = const_cast<uint8_t*>(&rgb[static_cast<size_t>(y) * w * 3]);
  for (const EncodeSetting& s : settings) {
    c.width = static_cast<uint32_t>(w);
    c.height = static_cast<uint32_t>(h);
    c.input_channels = 3;
    c.input_space = COLOR_RGB;
    // Needs input_space set first. Since one object serves all settings, this also resets
    // sampling, scan script and restarts, so that the progressive setting does not carry over into
    // the next.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, s.quality, 1);
    if (s.grey) jpeg_set_colorspace(&c, COLOR_GRAY);
    // Lowers luma from 2x2 to the 1x1 that chroma already has, which makes 4:4:4.
    if (s.chroma_full) c.components[0].h_factor = c.components[0].v_factor = 1;
    // Comes after the colour space is settled, because the scan script depends on the components.
    if (s.progressive) jpeg_simple_progression(&c);
    c.optimize_tables = s.optimize ? 1 : 0;
    c.restart_rows = s.restart_rows;
    // Null makes the library allocate the buffer, which is then freed here. Pointer and size are
    // final only after jpeg_finish_compress.
    uint8_t* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    jpeg_start_compress(&c, 1);
    static const char kComment[] = "written by the corvel demo";
    // Markers go between the start and the first scanline. The length leaves out the string's
    // closing zero.
    jpeg_write_marker(&c, 0xFE, reinterpret_cast<const uint8_t*>(kComment), sizeof kComment - 1);
    while (c.next_row < c.height) jpeg_write_scanlines(&c, rows.data() + c.next_row, c.height - c.next_row);
    jpeg_finish_compress(&c);
    const bool ok = WriteFile(out_dir + "/" + s.file, buffer, size);
    // For example, 19200 bytes over 153600 pixels is 1.00 bits/pixel.
    std::printf("  %-30s %7lu bytes (%5.2f bits/pixel)  %s\n", s.file, size, 8.0 * static_cast<double>(size) / (w * h),
                s.what);
    std::free(buffer);
    if (!ok) {
      jpeg_destroy_compress(&c);
      return 1;
    }
  }
  jpeg_destroy_compress(&c);
  return 0;
}

}  // namespace

// Decoding: tools/demo_decode.cc.
int DemoDecode(const char* out_dir);

namespace {

// The one text behind --help, the usage shown after a usage error, and the
// manual page.
constexpr const char kUsage[] =
    "usage: corvel-demo [output-folder]\n"
    "Shows what the JPEG library does on pictures it draws itself: encodes a test\n"
    "card with six settings and decodes the results, writing every file into the\n"
    "output folder (default: the current folder).\n"
    "\n"
    "options:\n"
    "  --help      show this help and exit\n"
    "  --version   show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  const char* out_dir = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      error_manager err;
      jpeg_std_error(&err);
      std::printf("corvel-demo (corvel %s)\n", err.table[MESSAGE_VERSION_STAMP]);
      return 0;
    }
    // A lone "-" passes as a folder name. At most one argument is accepted.
    if ((a.size() > 1 && a[0] == '-') || i > 1) {
      std::fprintf(stderr, "corvel-demo: %s '%s'\n%s", a[0] == '-' ? "unknown option" : "unexpected argument",
                   a.c_str(), kUsage);
      return 2;
    }
    out_dir = argv[i];
  }
  struct stat info;
  // Cleared so that an existing path that is not a folder leaves it 0, which selects the "not a
  // folder" text below.
  errno = 0;
  if (stat(out_dir, &info) != 0 || !S_ISDIR(info.st_mode) || access(out_dir, W_OK) != 0) {
    std::fprintf(stderr, "corvel-demo: cannot write into %s: %s\n", out_dir,
                 errno ? std::strerror(errno) : "not a folder");
    return 1;
  }
  std::printf("corvel demo (output folder %s)\n", out_dir);
  int status = 0;
  // Decoding runs even when encoding failed, and a failure in either makes the exit status
  // non-zero.
  status |= DemoEncoding(out_dir);
  status |= DemoDecode(out_dir);
  return status;
}
