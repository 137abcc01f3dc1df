// corvel-decompress: decodes a JPEG file to PPM (colour), PGM (grey) or PAM
// (CMYK), or with --raw to the component planes as they come out of the
// inverse DCT, one after the other. With --colors or --map the image is
// quantized to a palette and written expanded through it. Rows are written as the library returns
// them, so memory stays at a few rows whatever the image size.
#include <cctype>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvel.h"
#include "tool_support.h"

namespace {

constexpr const char* kTool = "corvel-decompress";

// The one text behind --help, the usage shown after a usage error, and the
// manual page.
constexpr const char kUsage[] =
    "usage: corvel-decompress [options] input.jpg output\n"
    "Decodes a JPEG file to PPM (colour), PGM (grey) or PAM (CMYK).\n"
    "Input and output may be '-' for standard input and output.\n"
    "\n"
    "options:\n"
    "  --scale M/N          scale the image by M/N (rounded up to k/8)\n"
    "  --dct int|fast|float inverse DCT method (default int)\n"
    "  --grayscale          grey output\n"
    "  --nosmooth           plain replication of subsampled chroma\n"
    "  --raw                write the component planes (coded sampling) one after\n"
    "                       the other instead of pixels\n"
    "  --colors N           quantize to at most N colours (two-pass: 8..256)\n"
    "  --dither none|ordered|fs  dithering when quantizing (default fs; the\n"
    "                       two-pass quantizer takes ordered as fs)\n"
    "  --onepass            fixed palette of evenly spaced levels (one pass)\n"
    "  --map PALETTE.ppm    quantize to the distinct colours of a PPM image\n"
    "  --palette FILE.ppm   also write the palette used, one pixel a colour\n"
    "  --max-pixels N       refuse images of more than N pixels (default 300000000;\n"
    "                       0: no limit)\n"
    "  --max-memory N[k|m|g] memory for whole-image buffers of multi-scan images,\n"
    "                       in kilobytes, or megabytes (m) or gigabytes (g); beyond\n"
    "                       it they go to a temporary file (default: JPEGMEM when\n"
    "                       set, else a quarter of the physical memory)\n"
    "  --progress           show a progress line on standard error (by default only\n"
    "                       for large images when standard error is a terminal)\n"
    "  --quiet              no progress line\n"
    "  --verbose            show trace messages (repeat for more)\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Exit status: 0 when the image was written, 1 when the input could not be\n"
    "decoded or the output not written (no partial output file is left), 2 for\n"
    "a usage error.\n";

[[noreturn]] void UsageError(const char* why, const char* what = "") { corvel_tool::ExitUsage(kTool, kUsage, why, what); }

struct Options {
  unsigned scale_num = 1, scale_den = 1;
  int dct = DCT_ACCURATE_INT;
  bool gray = false, nosmooth = false, raw = false;
  int colors = 0;     // 0: no quantization unless --map
  int dither = 2;     // the library's codes: none, ordered, Floyd-Steinberg
  bool dither_set = false, onepass = false;
  const char* map = nullptr;
  const char* palette_out = nullptr;
  int verbosity = 0;
  unsigned long long max_pixels = corvel_tool::kDefaultMaxPixels;
  long long max_memory = -1;  // bytes; -1: the default
  corvel_tool::ProgressMode progress = corvel_tool::ProgressMode::kAuto;
  const char* input = nullptr;
  const char* output = nullptr;
};

Options ParseArgs(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) UsageError("%s needs a value", a);
      return argv[++i];
    };
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (std::strcmp(a, "--version") == 0) {
      corvel_tool::PrintVersion(kTool);
      std::exit(0);
    } else if (std::strcmp(a, "--scale") == 0) {
      const char* v = value();
      char tail = 0;
      if (std::sscanf(v, "%u/%u%c", &opt.scale_num, &opt.scale_den, &tail) != 2 || !opt.scale_num ||
          !opt.scale_den)
        UsageError("bad scale '%s' (want M/N)", v);
    } else if (std::strcmp(a, "--dct") == 0) {
      const char* m = value();
      if (std::strcmp(m, "int") == 0) opt.dct = DCT_ACCURATE_INT;
      else if (std::strcmp(m, "fast") == 0) opt.dct = DCT_FAST_INT;
      else if (std::strcmp(m, "float") == 0) opt.dct = DCT_FLOAT;
      else UsageError("unknown DCT method '%s'", m);
    } else if (std::strcmp(a, "--max-pixels") == 0) {
      const char* v = value();
      if (!corvel_tool::ParsePixels(v, &opt.max_pixels)) UsageError("bad pixel count '%s'", v);
    } else if (std::strcmp(a, "--max-memory") == 0) {
      const char* v = value();
      if (!corvel_tool::ParseMemory(v, &opt.max_memory)) UsageError("bad memory size '%s' (want N, Nm or Ng)", v);
    } else if (std::strcmp(a, "--colors") == 0) {
      const char* v = value();
      char* end = nullptr;
      errno = 0;
      long n = std::strtol(v, &end, 10);
      if (errno || end == v || *end != '\0' || n < INT_MIN || n > INT_MAX) UsageError("bad colour count '%s'", v);
      opt.colors = static_cast<int>(n);  // the library judges the range
      if (opt.colors == 0) UsageError("bad colour count '%s'", v);
    } else if (std::strcmp(a, "--dither") == 0) {
      const char* m = value();
      if (std::strcmp(m, "none") == 0) opt.dither = 0;
      else if (std::strcmp(m, "ordered") == 0) opt.dither = 1;
      else if (std::strcmp(m, "fs") == 0) opt.dither = 2;
      else UsageError("unknown dithering '%s' (want none, ordered or fs)", m);
      opt.dither_set = true;
    } else if (std::strcmp(a, "--onepass") == 0) {
      opt.onepass = true;
    } else if (std::strcmp(a, "--map") == 0) {
      opt.map = value();
    } else if (std::strcmp(a, "--palette") == 0) {
      opt.palette_out = value();
    } else if (std::strcmp(a, "--grayscale") == 0) {
      opt.gray = true;
    } else if (std::strcmp(a, "--nosmooth") == 0) {
      opt.nosmooth = true;
    } else if (std::strcmp(a, "--raw") == 0) {
      opt.raw = true;
    } else if (std::strcmp(a, "--progress") == 0) {
      opt.progress = corvel_tool::ProgressMode::kForced;
    } else if (std::strcmp(a, "--quiet") == 0) {
      opt.progress = corvel_tool::ProgressMode::kQuiet;
    } else if (std::strcmp(a, "--verbose") == 0) {
      ++opt.verbosity;
    } else if (a[0] == '-' && a[1] != '\0') {
      UsageError("unknown option '%s'", a);
    } else if (!opt.input) {
      opt.input = a;
    } else if (!opt.output) {
      opt.output = a;
    } else {
      UsageError("too many file names ('%s')", a);
    }
  }
  if (!opt.input || !opt.output) UsageError("needs an input and an output file%s");
  if (!opt.colors && !opt.map && (opt.dither_set || opt.onepass || opt.palette_out))
    UsageError("--dither, --onepass and --palette need --colors or --map%s");
  if (opt.map && opt.onepass) UsageError("--map maps to its own palette: not with --onepass%s");
  if (opt.map && opt.gray) UsageError("--map needs colour output: not with --grayscale%s");
  return opt;
}

// What a decode holds outside the library: owned by main, so that a jump
// out of the library crosses no frame with something to destroy.
struct Work {
  corvel_tool::ToolErrors errors;
  corvel_tool::ToolProgress progress;
  corvel_tool::OutputFile out;
  std::vector<uint8_t> pixels;                // a few output rows
  std::vector<uint8_t*> rows;
  std::vector<std::vector<uint8_t>> planes;   // raw: one iMCU row per component
  std::vector<std::vector<uint8_t*>> plane_rows;
  std::vector<uint8_t**> plane_ptrs;
  std::vector<FILE*> spill;                   // raw: planes after the first, until the first is out
  std::vector<uint8_t> expanded;              // quantized rows expanded through the palette
  std::vector<uint8_t> map_colors;            // --map: its distinct colours, 3 rows
  uint8_t* map_rows[3] = {};
  std::vector<uint8_t> palette_copy;          // --palette: taken before the image pool goes
  int palette_components = 0;
  bool write_failed = false;
  int write_errno = 0;  // what the failed write said
  bool too_large = false;
};

void WriteFailed(Work* w) {
  if (!w->write_failed) w->write_errno = errno ? errno : EIO;
  w->write_failed = true;
}

bool Put(Work* w, const void* data, size_t n, FILE* f) {
  errno = 0;
  if (n && std::fwrite(data, 1, n, f) != n) WriteFailed(w);
  return !w->write_failed;
}

void WriteHeader(decompress_object* o, Work* w) {
  char header[160];
  int n;
  if (o->out_color_count == 1)
    n = std::snprintf(header, sizeof header, "P5\n%u %u\n255\n", o->out_width, o->out_height);
  else if (o->out_color_count == 3)
    n = std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", o->out_width, o->out_height);
  else
    n = std::snprintf(header, sizeof header, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                      o->out_width, o->out_height, o->out_color_count, o->out_color_count == 4 ? "CMYK" : "GRAYSCALE");
  Put(w, header, static_cast<size_t>(n), w->out.file);
}

// Palette indices back to colours, so that any viewer shows the image.
void Expand(decompress_object* o, Work* w, uint32_t rows) {
  const size_t n = static_cast<size_t>(o->out_color_count);
  const size_t pixels = static_cast<size_t>(o->out_width) * rows;
  const uint8_t* in = w->pixels.data();
  uint8_t* out = w->expanded.data();
  for (size_t i = 0; i < pixels; ++i)
    for (size_t c = 0; c < n; ++c) *out++ = o->palette[c][in[i]];
}

// Scanlines, a few rows a call, each batch written at once.
void WritePixels(decompress_object* o, Work* w) {
  WriteHeader(o, w);
  const size_t stride = static_cast<size_t>(o->out_width) * static_cast<size_t>(o->out_samples);
  uint32_t batch = o->recommended_rows > 8 ? static_cast<uint32_t>(o->recommended_rows) : 8;
  w->pixels.resize(stride * batch);
  w->rows.resize(batch);
  for (uint32_t y = 0; y < batch; ++y) w->rows[y] = w->pixels.data() + stride * y;
  if (o->quantize) w->expanded.resize(stride * static_cast<size_t>(o->out_color_count) * batch);
  while (o->rows_read < o->out_height && !w->write_failed) {
    uint32_t got = jpeg_read_scanlines(o, w->rows.data(), batch);
    if (got == 0) break;  // a file source never suspends; stop rather than spin
    if (o->quantize) {
      Expand(o, w, got);
      Put(w, w->expanded.data(), stride * static_cast<size_t>(o->out_color_count) * got, w->out.file);
    } else {
      Put(w, w->pixels.data(), stride * got, w->out.file);
    }
  }
}

// Raw planes: the first goes straight to the output; the others wait in
// temporary files (disk, not memory) until the first is complete.
void WriteRaw(decompress_object* o, Work* w) {
  const int n = o->component_count;
  w->planes.resize(static_cast<size_t>(n));
  w->plane_rows.resize(static_cast<size_t>(n));
  w->plane_ptrs.resize(static_cast<size_t>(n));
  w->spill.assign(static_cast<size_t>(n), nullptr);
  const uint32_t imcu_out_rows = static_cast<uint32_t>(o->max_v_factor * o->min_v_block_size);
  const uint32_t imcu_rows = (o->out_height + imcu_out_rows - 1) / imcu_out_rows;
  for (int c = 0; c < n; ++c) {
    const component_record& comp = o->components[c];
    const size_t stride = static_cast<size_t>(comp.blocks_wide) * static_cast<size_t>(comp.h_block_size) + 32;
    const size_t height = static_cast<size_t>(comp.v_factor * comp.v_block_size);
    w->planes[c].resize(stride * height);
    w->plane_rows[c].resize(height);
    for (size_t y = 0; y < height; ++y) w->plane_rows[c][y] = w->planes[c].data() + y * stride;
    w->plane_ptrs[c] = w->plane_rows[c].data();
    if (c > 0) {
      w->spill[c] = std::tmpfile();
      if (!w->spill[c]) {
        WriteFailed(w);
        return;
      }
    }
  }
  for (uint32_t r = 0; r < imcu_rows && !w->write_failed; ++r) {
    if (jpeg_read_raw_data(o, w->plane_ptrs.data(), imcu_out_rows) == 0) break;
    for (int c = 0; c < n; ++c) {
      const component_record& comp = o->components[c];
      const uint32_t first = r * static_cast<uint32_t>(comp.v_factor * comp.v_block_size);
      FILE* f = c == 0 ? w->out.file : w->spill[c];
      for (size_t y = 0; y < w->plane_rows[c].size() && first + y < comp.sampled_height; ++y)
        if (!Put(w, w->plane_rows[c][y], comp.sampled_width, f)) return;
    }
  }
  for (int c = 1; c < n && !w->write_failed; ++c) {
    std::rewind(w->spill[c]);
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, w->spill[c])) > 0)
      if (!Put(w, buffer, got, w->out.file)) break;
    if (std::ferror(w->spill[c])) WriteFailed(w);
  }
}

// Reads a binary PPM (maxval 255) and keeps its distinct colours in order of
// first appearance, as three rows; more than the library accepts are kept
// too (up to one more), so that the library's own message says so. Returns
// null, or why the file cannot serve.
const char* ReadMap(const char* path, Work* w) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return std::strerror(errno);
  auto number = [f]() -> long {
    int ch = std::fgetc(f);
    while (ch == '#' || (ch != EOF && std::isspace(ch))) {
      if (ch == '#')
        while (ch != EOF && ch != '\n') ch = std::fgetc(f);
      ch = std::fgetc(f);
    }
    long v = -1;
    while (ch != EOF && std::isdigit(ch) && v < 100000000) {
      v = (v < 0 ? 0 : v * 10) + (ch - '0');
      ch = std::fgetc(f);
    }
    return v;
  };
  const char* why = nullptr;
  if (std::fgetc(f) != 'P' || std::fgetc(f) != '6') {
    why = "not a binary PPM (P6) file";
  } else {
    const long width = number(), height = number(), maxval = number();
    if (width <= 0 || height <= 0 || maxval != 255) {
      why = "bad PPM header (want maxval 255)";
    } else {
      std::vector<uint8_t> colors;  // interleaved, distinct
      std::vector<bool> seen(1 << 24);
      uint8_t px[3];
      for (long i = 0; i < width * height && colors.size() <= 3 * 256; ++i) {
        if (std::fread(px, 1, 3, f) != 3) {
          why = "PPM file cut short";
          break;
        }
        const uint32_t key = (uint32_t{px[0]} << 16) | (uint32_t{px[1]} << 8) | px[2];
        if (seen[key]) continue;
        seen[key] = true;
        colors.insert(colors.end(), px, px + 3);
      }
      const size_t n = colors.size() / 3;
      w->map_colors.resize(3 * n);
      for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 3; ++c) w->map_colors[c * n + i] = colors[3 * i + c];
      for (size_t c = 0; c < 3; ++c) w->map_rows[c] = w->map_colors.data() + c * n;
    }
  }
  std::fclose(f);
  return why;
}

// The palette as an image of one row, a pixel a colour.
bool WritePalette(const Work* w, const char* path, corvel_tool::OutputFile* out) {
  errno = 0;
  if (!corvel_tool::OpenOutput(out, path)) return false;
  const size_t n = w->palette_copy.size() / static_cast<size_t>(w->palette_components);
  if (w->palette_components == 1 || w->palette_components == 3)
    std::fprintf(out->file, "%s\n%zu 1\n255\n", w->palette_components == 1 ? "P5" : "P6", n);
  else
    std::fprintf(out->file, "P7\nWIDTH %zu\nHEIGHT 1\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", n,
                 w->palette_components, w->palette_components == 4 ? "CMYK" : "GRAYSCALE");
  std::fwrite(w->palette_copy.data(), 1, w->palette_copy.size(), out->file);
  return corvel_tool::CloseOutput(out);
}

// Decodes into the output file; false after a library error, whose text is
// in w->errors.trap.message. The output is opened once the image has started, so
// a stream that fails early leaves no file at all.
// The coding process of the frame, for --verbose.
void ShowFrameKind(const decompress_object* o) {
  const char* kind = o->is_arithmetic ? (o->is_progressive ? "progressive, arithmetic coding" : "sequential, arithmetic coding")
                     : o->is_progressive ? "progressive, Huffman coding"
                     : o->is_baseline    ? "baseline, Huffman coding"
                                         : "extended sequential, Huffman coding";
  std::fprintf(stderr, "%s: frame: %s, %ux%u, %d component(s)\n", kTool, kind, o->width, o->height, o->component_count);
}

bool Decode(decompress_object* o, Work* w, FILE* in, const Options& opt) {
  if (setjmp(w->errors.trap.jump)) return false;
  jpeg_stdio_src(o, in);
  jpeg_read_header(o, 1);
  if (opt.verbosity) ShowFrameKind(o);
  if (corvel_tool::OverPixelLimit(kTool, opt.input, o->width, o->height, opt.max_pixels)) {
    w->too_large = true;
    return false;
  }
  o->scale_numerator = opt.scale_num;
  o->scale_denominator = opt.scale_den;
  o->dct_kind = opt.dct;
  if (opt.gray) o->output_space = COLOR_GRAY;
  // Raw planes come at their coded sampling: no enlargement inside the DCT.
  if (opt.nosmooth || opt.raw) o->smooth_upsampling = 0;
  o->raw_output = opt.raw ? 1 : 0;
  if (opt.colors || opt.map) {
    o->quantize = 1;
    o->dither = opt.dither;
    o->two_pass = opt.onepass ? 0 : 1;
    if (opt.colors) o->colors_wanted = opt.colors;
    if (opt.map) {
      o->palette = w->map_rows;
      o->palette_size = static_cast<int>(w->map_colors.size() / 3);
    }
  }
  // The library's own default budget (1 MB) sends any sizeable progressive
  // image through a temporary file; a tool on a real machine can afford to
  // keep it in memory.
  const long long budget = opt.max_memory >= 0 ? opt.max_memory : corvel_tool::DefaultMemoryBudget();
  if (budget >= 0) o->memory->memory_limit = budget > LONG_MAX ? LONG_MAX : static_cast<long>(budget);
  corvel_tool::StartProgress(reinterpret_cast<common_object*>(o), &w->progress, kTool, opt.progress,
                             static_cast<unsigned long long>(o->width) * o->height);
  jpeg_start_decompress(o);
  errno = 0;
  if (!corvel_tool::OpenOutput(&w->out, opt.output)) {
    WriteFailed(w);
    return true;
  }
  if (o->quantize) {
    if (opt.verbosity) std::fprintf(stderr, "%s: palette of %d colours\n", kTool, o->palette_size);
    // Kept for --palette: the image pool and its palette go at the finish.
    w->palette_components = o->out_color_count;
    const size_t n = static_cast<size_t>(o->palette_size);
    w->palette_copy.resize(n * static_cast<size_t>(o->out_color_count));
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < o->out_color_count; ++c)
        w->palette_copy[i * static_cast<size_t>(o->out_color_count) + static_cast<size_t>(c)] = o->palette[c][i];
  }
  if (opt.raw)
    WriteRaw(o, w);
  else
    WritePixels(o, w);
  if (!w->write_failed) jpeg_finish_decompress(o);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  // A full disk or a file size limit shows as a failed write, not a signal.
  std::signal(SIGXFSZ, SIG_IGN);
  FILE* in = std::strcmp(opt.input, "-") == 0 ? stdin : std::fopen(opt.input, "rb");
  if (!in) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", kTool, opt.input, std::strerror(errno));
    return 1;
  }
  auto* w = new Work;
  if (opt.map) {
    if (const char* why = ReadMap(opt.map, w)) {
      std::fprintf(stderr, "%s: %s: %s\n", kTool, opt.map, why);
      if (in != stdin) std::fclose(in);
      delete w;
      return 1;
    }
  }
  decompress_object o;
  o.error_handler = corvel_tool::InstallErrors(&w->errors, kTool, opt.verbosity);
  jpeg_CreateDecompress(&o, LIBRARY_VERSION, sizeof o);
  const bool decoded = Decode(&o, w, in, opt);
  corvel_tool::EndProgress(reinterpret_cast<common_object*>(&o), &w->progress, decoded && !w->write_failed);
  const long warnings = w->errors.trap.err.warning_count;
  jpeg_destroy_decompress(&o);
  if (in != stdin) std::fclose(in);
  for (FILE* f : w->spill)
    if (f) std::fclose(f);
  int status = 0;
  corvel_tool::OutputFile palette_file;
  if (!decoded) {
    if (!w->too_large) std::fprintf(stderr, "%s: %s: %s\n", kTool, opt.input, w->errors.trap.message);
    status = 1;
  } else {
    errno = 0;
    if (!w->write_failed && !corvel_tool::CloseOutput(&w->out)) WriteFailed(w);
    if (w->write_failed) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", kTool, opt.output, std::strerror(w->write_errno));
      status = 1;
    } else if (opt.palette_out && !WritePalette(w, opt.palette_out, &palette_file)) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", kTool, opt.palette_out, std::strerror(errno ? errno : EIO));
      status = 1;
    }
  }
  if (status != 0) {
    corvel_tool::DiscardOutput(&w->out);
    corvel_tool::DiscardOutput(&palette_file);
  }
  delete w;
  if (status == 0 && warnings && opt.verbosity) std::fprintf(stderr, "%s: %ld warning(s)\n", kTool, warnings);
  return status;
}
