// corvel-compress: PPM or PGM in, JPEG out.
//
//   corvel-compress [options] input.{ppm,pgm} output.jpg     ("-" for stdin/stdout)
//
// Errors in the options or the input end the program with a message and
// status 1 (2 for usage errors); the library's own errors print its message.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvel.h"

namespace {

[[noreturn]] void Die(int status, const char* fmt, const char* arg = "") {
  std::fprintf(stderr, "corvel-compress: ");
  std::fprintf(stderr, fmt, arg);
  std::fprintf(stderr, "\n");
  std::exit(status);
}

void Usage() {
  std::fprintf(stderr,
               "usage: corvel-compress [options] input.{ppm,pgm} output.jpg\n"
               "  --quality N        1..100 (default 75)\n"
               "  --baseline         keep quantization steps within baseline limits\n"
               "  --progressive      progressive scans\n"
               "  --optimize         image-specific Huffman tables\n"
               "  --restart N[B]     restart interval in MCU rows, or in MCUs with B\n"
               "  --sample HxV[,HxV...]  sampling factors per component\n"
               "  --grayscale        code as greyscale\n"
               "  --dct int|fast|float\n"
               "  --smooth N         input smoothing 1..100\n"
               "  --scans FILE       scan script\n"
               "  --comment TEXT     COM segment\n"
               "  --repeat N         compress N times and report the speed (stderr)\n"
               "  \"-\" reads standard input or writes standard output.\n");
  std::exit(2);
}

struct Options {
  int quality = 75;
  bool baseline = false, progressive = false, optimize = false, grayscale = false;
  long restart = -1;
  bool restart_in_mcus = false;
  std::vector<std::pair<int, int>> sampling;
  int dct = DCT_ACCURATE_INT;
  int smooth = 0;
  const char* scans = nullptr;
  const char* comment = nullptr;
  int repeat = 0;
  const char* input = nullptr;
  const char* output = nullptr;
};

long ParseNumber(const char* text, long lo, long hi, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end != '\0' || v < lo || v > hi) Die(2, "bad value for %s", what);
  return v;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Die(2, "%s needs a value", a.c_str());
      return argv[++i];
    };
    if (a == "--quality") {
      o.quality = static_cast<int>(ParseNumber(value(), 1, 100, "--quality"));
    } else if (a == "--baseline") {
      o.baseline = true;
    } else if (a == "--progressive") {
      o.progressive = true;
    } else if (a == "--optimize") {
      o.optimize = true;
    } else if (a == "--grayscale") {
      o.grayscale = true;
    } else if (a == "--restart") {
      std::string v = value();
      if (!v.empty() && (v.back() == 'B' || v.back() == 'b')) {
        o.restart_in_mcus = true;
        v.pop_back();
      }
      o.restart = ParseNumber(v.c_str(), 0, 65535, "--restart");
    } else if (a == "--sample") {
      const char* p = value();
      while (*p) {
        int h = 0, v = 0, used = 0;
        if (std::sscanf(p, "%dx%d%n", &h, &v, &used) != 2 || h < 1 || h > 4 || v < 1 || v > 4)
          Die(2, "bad sampling factors '%s' (HxV, 1..4)", p);
        o.sampling.emplace_back(h, v);
        p += used;
        if (*p == ',') {
          ++p;
        } else if (*p) {
          Die(2, "bad sampling factors '%s'", p);
        }
      }
      if (o.sampling.size() > 10) Die(2, "too many sampling factors%s");
    } else if (a == "--dct") {
      const std::string v = value();
      if (v == "int") {
        o.dct = DCT_ACCURATE_INT;
      } else if (v == "fast") {
        o.dct = DCT_FAST_INT;
      } else if (v == "float") {
        o.dct = DCT_FLOAT;
      } else {
        Die(2, "--dct takes int, fast or float, not '%s'", v.c_str());
      }
    } else if (a == "--smooth") {
      o.smooth = static_cast<int>(ParseNumber(value(), 0, 100, "--smooth"));
    } else if (a == "--scans") {
      o.scans = value();
    } else if (a == "--comment") {
      o.comment = value();
      if (std::strlen(o.comment) > 65533) Die(2, "comment too long%s");
    } else if (a == "--repeat") {
      o.repeat = static_cast<int>(ParseNumber(value(), 1, 100000, "--repeat"));
    } else if (a == "-h" || a == "--help") {
      Usage();
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      Die(2, "unknown option '%s' (try --help)", a.c_str());
    } else if (!o.input) {
      o.input = argv[i];
    } else if (!o.output) {
      o.output = argv[i];
    } else {
      Usage();
    }
  }
  if (!o.input || !o.output) Usage();
  return o;
}

struct Pnm {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
};

int ReadHeaderNumber(FILE* f) {
  int ch = std::fgetc(f);
  while (ch == '#' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
    if (ch == '#') {
      while (ch != '\n' && ch != EOF) ch = std::fgetc(f);
    }
    ch = std::fgetc(f);
  }
  long v = 0;
  int digits = 0;
  while (ch >= '0' && ch <= '9') {
    v = v * 10 + (ch - '0');
    if (v > 1000000) return -1;
    ++digits;
    ch = std::fgetc(f);
  }
  // The single whitespace after the last header number ends the header.
  return digits ? static_cast<int>(v) : -1;
}

Pnm ReadPnm(FILE* f, const char* name) {
  Pnm img;
  if (std::fgetc(f) != 'P') Die(1, "%s: not a PPM or PGM file", name);
  const int kind = std::fgetc(f);
  if (kind != '5' && kind != '6') Die(1, "%s: only binary PPM (P6) and PGM (P5) are read", name);
  img.channels = kind == '6' ? 3 : 1;
  img.width = ReadHeaderNumber(f);
  img.height = ReadHeaderNumber(f);
  const int maxval = ReadHeaderNumber(f);
  if (img.width <= 0 || img.height <= 0) Die(1, "%s: bad image size", name);
  if (maxval != 255) Die(1, "%s: only 8-bit samples (maxval 255) are read", name);
  const size_t bytes = static_cast<size_t>(img.width) * img.height * img.channels;
  img.pixels.resize(bytes);
  if (std::fread(img.pixels.data(), 1, bytes, f) != bytes) Die(1, "%s: file is truncated", name);
  return img;
}

// Scan script: entries separated by ';', each "c[,c...]" for a sequential
// scan or "c[,c...]: Ss-Se, Ah, Al" for a progressive one; '#' starts a
// comment that runs to the end of the line.
std::vector<scan_entry> ReadScans(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) Die(1, "cannot open scan script %s", path);
  std::string text;
  int ch;
  while ((ch = std::fgetc(f)) != EOF) {
    if (ch == '#') {
      while (ch != '\n' && ch != EOF) ch = std::fgetc(f);
      continue;
    }
    text += static_cast<char>(ch);
  }
  std::fclose(f);
  std::vector<scan_entry> scans;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    scan_entry s{};
    s.Ss = 0;
    s.Se = 63;
    const size_t colon = entry.find(':');
    const std::string comps = entry.substr(0, colon);
    const char* p = comps.c_str();
    int used = 0, value = 0;
    while (std::sscanf(p, " %d%n", &value, &used) == 1) {
      if (s.comps >= 4) Die(1, "scan script %s: more than 4 components in a scan", path);
      s.comp_index[s.comps++] = value;
      p += used;
      while (*p == ' ' || *p == ',' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    }
    if (*p != '\0' || s.comps == 0) Die(1, "scan script %s: bad component list", path);
    if (colon != std::string::npos) {
      char tail = 0;
      if (std::sscanf(entry.c_str() + colon + 1, " %d - %d , %d , %d %c", &s.Ss, &s.Se, &s.Ah, &s.Al, &tail) != 4)
        Die(1, "scan script %s: bad progression parameters (Ss-Se, Ah, Al)", path);
    }
    scans.push_back(s);
  }
  if (scans.empty()) Die(1, "scan script %s holds no scans", path);
  return scans;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  FILE* in = std::strcmp(o.input, "-") == 0 ? stdin : std::fopen(o.input, "rb");
  if (!in) Die(1, "cannot open %s", o.input);
  const Pnm img = ReadPnm(in, o.input);
  if (in != stdin) std::fclose(in);
  std::vector<scan_entry> scans;
  if (o.scans) scans = ReadScans(o.scans);

  error_manager err;
  compress_object c;
  c.error_handler = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  uint8_t* buffer = nullptr;
  unsigned long size = 0;
  const int runs = o.repeat > 0 ? o.repeat : 1;
  const auto t0 = std::chrono::steady_clock::now();
  for (int run = 0; run < runs; ++run) {
    c.width = static_cast<uint32_t>(img.width);
    c.height = static_cast<uint32_t>(img.height);
    c.input_channels = img.channels;
    c.input_space = img.channels == 3 ? COLOR_RGB : COLOR_GRAY;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, o.quality, o.baseline ? 1 : 0);
    if (o.grayscale) jpeg_set_colorspace(&c, COLOR_GRAY);
    for (size_t i = 0; i < o.sampling.size(); ++i) {
      if (static_cast<int>(i) >= c.component_count) break;
      c.components[i].h_factor = o.sampling[i].first;
      c.components[i].v_factor = o.sampling[i].second;
    }
    for (int i = static_cast<int>(o.sampling.size()); i < c.component_count && !o.sampling.empty(); ++i)
      c.components[i].h_factor = c.components[i].v_factor = 1;
    c.dct_kind = o.dct;
    c.smoothing = o.smooth;
    c.optimize_tables = o.optimize ? 1 : 0;
    if (o.restart >= 0) {
      if (o.restart_in_mcus) {
        c.restart_mcus = static_cast<uint32_t>(o.restart);
      } else {
        c.restart_rows = static_cast<int>(o.restart);
      }
    }
    if (o.progressive) jpeg_simple_progression(&c);
    if (o.scans) {
      c.scan_script = scans.data();
      c.scan_count = static_cast<int>(scans.size());
    }
    jpeg_mem_dest(&c, &buffer, &size);
    jpeg_start_compress(&c, 1);
    if (o.comment)
      jpeg_write_marker(&c, 0xFE, reinterpret_cast<const uint8_t*>(o.comment),
                        static_cast<uint32_t>(std::strlen(o.comment)));
    const size_t stride = static_cast<size_t>(img.width) * img.channels;
    uint8_t* rows[16];
    while (c.next_row < c.height) {
      uint32_t n = 0;
      for (; n < 16 && c.next_row + n < c.height; ++n)
        rows[n] = const_cast<uint8_t*>(img.pixels.data()) + (c.next_row + n) * stride;
      jpeg_write_scanlines(&c, rows, n);
    }
    jpeg_finish_compress(&c);
    if (run + 1 < runs) {
      std::free(buffer);
      buffer = nullptr;
      size = 0;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  jpeg_destroy_compress(&c);
  if (o.repeat > 0) {
    const double mp = static_cast<double>(img.width) * img.height * runs / 1e6;
    std::fprintf(stderr, "%d x %dx%d in %.3f s: %.1f MP/s, %lu bytes\n", runs, img.width, img.height, seconds,
                 mp / seconds, size);
  }
  FILE* out = std::strcmp(o.output, "-") == 0 ? stdout : std::fopen(o.output, "wb");
  if (!out) Die(1, "cannot create %s", o.output);
  const bool ok = std::fwrite(buffer, 1, size, out) == size;
  std::free(buffer);
  if ((out != stdout && std::fclose(out) != 0) || !ok) Die(1, "write error on %s", o.output);
  if (out == stdout && std::fflush(stdout) != 0) Die(1, "write error on %s", o.output);
  return 0;
}
