// corvel-decompress: decodes a JPEG file to PPM (colour), PGM (grey) or PAM
// (CMYK), or with --raw to the component planes as they come out of the
// inverse DCT, one after the other. Rows are written as the library returns
// them, so memory stays at a few rows whatever the image size.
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

[[noreturn]] void UsageError(const char* why, const char* what = "") {
  std::fprintf(stderr, "%s: ", kTool);
  std::fprintf(stderr, why, what);
  std::fprintf(stderr, "\n%s", kUsage);
  std::exit(2);
}

struct Options {
  unsigned scale_num = 1, scale_den = 1;
  int dct = DCT_ACCURATE_INT;
  bool gray = false, nosmooth = false, raw = false;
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

// Scanlines, a few rows a call, each batch written at once.
void WritePixels(decompress_object* o, Work* w) {
  WriteHeader(o, w);
  const size_t stride = static_cast<size_t>(o->out_width) * static_cast<size_t>(o->out_samples);
  uint32_t batch = o->recommended_rows > 8 ? static_cast<uint32_t>(o->recommended_rows) : 8;
  w->pixels.resize(stride * batch);
  w->rows.resize(batch);
  for (uint32_t y = 0; y < batch; ++y) w->rows[y] = w->pixels.data() + stride * y;
  while (o->rows_read < o->out_height && !w->write_failed) {
    uint32_t got = jpeg_read_scanlines(o, w->rows.data(), batch);
    if (got == 0) break;  // a file source never suspends; stop rather than spin
    Put(w, w->pixels.data(), stride * got, w->out.file);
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

// Decodes into the output file; false after a library error, whose text is
// in w->errors.message. The output is opened once the image has started, so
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
  if (setjmp(w->errors.env)) return false;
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
  decompress_object o;
  o.error_handler = corvel_tool::InstallErrors(&w->errors, kTool, opt.verbosity);
  jpeg_CreateDecompress(&o, LIBRARY_VERSION, sizeof o);
  const bool decoded = Decode(&o, w, in, opt);
  corvel_tool::EndProgress(reinterpret_cast<common_object*>(&o), &w->progress, decoded && !w->write_failed);
  const long warnings = w->errors.err.warning_count;
  jpeg_destroy_decompress(&o);
  if (in != stdin) std::fclose(in);
  for (FILE* f : w->spill)
    if (f) std::fclose(f);
  int status = 0;
  if (!decoded) {
    if (!w->too_large) std::fprintf(stderr, "%s: %s: %s\n", kTool, opt.input, w->errors.message);
    status = 1;
  } else {
    errno = 0;
    if (!w->write_failed && !corvel_tool::CloseOutput(&w->out)) WriteFailed(w);
    if (w->write_failed) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", kTool, opt.output, std::strerror(w->write_errno));
      status = 1;
    }
  }
  if (status != 0) corvel_tool::DiscardOutput(&w->out);
  delete w;
  if (status == 0 && warnings && opt.verbosity) std::fprintf(stderr, "%s: %ld warning(s)\n", kTool, warnings);
  return status;
}
