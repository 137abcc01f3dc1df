// corvel-compress: PPM or PGM in, JPEG out.
//
//   corvel-compress [options] input.{ppm,pgm} output.jpg     ("-" for stdin/stdout)
//
// Rows go from the input file through the library to the output as they
// come. Usage errors end the program with the usage and status 2; bad input
// and failed writes with one line and status 1, and no output file is left
// behind.
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvel.h"
#include "tool_support.h"

namespace {

// Parses the command line, checks the PPM or PGM header and the pixel limit, then drives the
// library along one of two routes: a single pass that streams rows into the output file, or timed
// repeats in memory whose last result is written out. Both routes share SetParameters and
// WriteComment and keep their buffers in a heap-allocated Work. A library error jumps back to the
// setjmp at the top of the route's function, which returns false and leaves the reporting to main.
// g_output is set as soon as the output opens and cleared once it has closed well, so Die knows
// whether there is a file to discard.
constexpr const char* kTool = "corvel-compress";

// The one text behind --help, the usage shown after a usage error, and the
// manual page.
constexpr const char kUsage[] =
    "usage: corvel-compress [options] input.{ppm,pgm} output.jpg\n"
    "Compresses a binary PPM (P6) or PGM (P5) image of 8-bit samples to JPEG.\n"
    "Input and output may be '-' for standard input and output.\n"
    "\n"
    "options:\n"
    "  --quality N          1..100 (default 75)\n"
    "  --baseline           keep quantization steps within baseline limits\n"
    "  --progressive        progressive scans\n"
    "  --optimize           image-specific Huffman tables\n"
    "  --arithmetic         arithmetic entropy coding in place of Huffman\n"
    "  --restart N[B]       restart interval in MCU rows, or in MCUs with B\n"
    "  --sample HxV[,HxV...] sampling factors per component\n"
    "  --grayscale          code as greyscale\n"
    "  --dct int|fast|float forward DCT method (default int)\n"
    "  --smooth N           input smoothing 1..100\n"
    "  --scans FILE         scan script: entries 'c[,c...]' or\n"
    "                       'c[,c...]: Ss-Se, Ah, Al' separated by ';'\n"
    "  --comment TEXT       COM segment\n"
    "  --max-pixels N       refuse images of more than N pixels (default 300000000;\n"
    "                       0: no limit)\n"
    "  --repeat N           compress N times in memory and report the speed\n"
    "  --progress           show a progress line on standard error (by default only\n"
    "                       for large images when standard error is a terminal)\n"
    "  --quiet              no progress line\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Exit status: 0 when the image was written, 1 for bad input or a failed\n"
    "write (no partial output file is left), 2 for a usage error.\n";

// Set once the output file exists: every later failure removes it.
corvel_tool::OutputFile* g_output = nullptr;

// The format must take exactly one string, so messages with nothing to insert still carry a %s for
// the default argument. Leaves through std::exit, which does not unwind the stack: locals of the
// callers, and the Work owned by main, are not destroyed.
[[noreturn]] void Die(int status, const char* fmt, const char* arg = "") {
  std::fprintf(stderr, "%s: ", kTool);
  std::fprintf(stderr, fmt, arg);
  std::fprintf(stderr, "\n");
  if (status == 2) std::fputs(kUsage, stderr);
  if (g_output) corvel_tool::DiscardOutput(g_output);
  std::exit(status);
}


struct Options {
  int quality = 75;
  bool baseline = false, progressive = false, optimize = false, grayscale = false;
  bool arithmetic = false;
  // -1 means not given; SetParameters then leaves both restart fields of the library alone.
  long restart = -1;
  bool restart_in_mcus = false;
  // (horizontal, vertical) pairs in component order; empty keeps the library's default sampling.
  std::vector<std::pair<int, int>> sampling;
  int dct = DCT_ACCURATE_INT;
  int smooth = 0;
  const char* scans = nullptr;
  const char* comment = nullptr;
  int repeat = 0;
  unsigned long long max_pixels = corvel_tool::kDefaultMaxPixels;
  corvel_tool::ProgressMode progress = corvel_tool::ProgressMode::kAuto;
  const char* input = nullptr;
  const char* output = nullptr;
};

// For option values only: a number that does not parse or lies outside lo..hi ends the program as
// a usage error.
long ParseNumber(const char* text, long lo, long hi, const char* what) {
  long v = 0;
  if (!corvel_tool::ParseLong(text, lo, hi, &v)) Die(2, "bad value for %s", what);
  return v;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Steps i past the value, so the loop does not read it again as an option or a file name. The
    // next argument is taken whatever it looks like, even with a leading dash.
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
    } else if (a == "--arithmetic") {
      o.arithmetic = true;
    } else if (a == "--grayscale") {
      o.grayscale = true;
    } else if (a == "--restart") {
      if (!corvel_tool::ParseRestart(value(), &o.restart, &o.restart_in_mcus)) Die(2, "bad value for %s", "--restart");
    } else if (a == "--sample") {
      const char* p = value();
      while (*p) {
        int h = 0, v = 0, used = 0;
        // %n stores the characters consumed but does not count as a conversion, hence the
        // comparison with 2. For "2x2,1x1" used is 3, p moves to ",1x1", the comma is skipped and
        // the next round reads 1x1.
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
      // A marker segment's 16-bit length counts its own two bytes, which leaves 65535 - 2 = 65533
      // for the text.
      if (std::strlen(o.comment) > 65533) Die(2, "comment too long%s");
    } else if (a == "--repeat") {
      o.repeat = static_cast<int>(ParseNumber(value(), 1, 100000, "--repeat"));
    } else if (a == "--max-pixels") {
      const char* v = value();
      if (!corvel_tool::ParsePixels(v, &o.max_pixels)) Die(2, "bad pixel count '%s'", v);
    } else if (a == "--progress") {
      o.progress = corvel_tool::ProgressMode::kForced;
    } else if (a == "--quiet") {
      o.progress = corvel_tool::ProgressMode::kQuiet;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--version") {
      corvel_tool::PrintVersion(kTool);
      // The size test lets a lone "-" through to the file name branches, where it stands for stdin
      // or stdout.
      std::exit(0);
    } else if (a.size() > 1 && a[0] == '-') {
      Die(2, "unknown option '%s'", a.c_str());
    } else if (!o.input) {
      // Keeps the argv pointer and not a.c_str(), because the string dies at the end of this
      // iteration.
      o.input = argv[i];
    } else if (!o.output) {
      o.output = argv[i];
    } else {
      Die(2, "too many file names ('%s')", argv[i]);
    }
  }
  if (!o.input || !o.output) Die(2, "needs an input and an output file%s");
  return o;
}

struct Pnm {
  // ReadPnmHeader returns sizes from 1 to 1000000 and 1 or 3 channels.
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
};

// Skips whitespace and # comments, then reads digits up to the first other character, which is
// consumed as well. Returns -1 when no digit is found, including at end of file, or when the
// number exceeds 1000000.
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
    // Tested after each digit, so v is at most 1000000 before the next multiplication and cannot
    // overflow a long.
    if (v > 1000000) return -1;
    ++digits;
    ch = std::fgetc(f);
  }
  // The single whitespace after the last header number ends the header.
  return digits ? static_cast<int>(v) : -1;
}

// Reads the header; the pixels are read row by row as they are compressed.
Pnm ReadPnmHeader(FILE* f, const char* name) {
  // The calls must follow the order of the header, since each one moves the stream on. After
  // maxval the next byte in the file is the first sample, which is where the callers start
  // reading.
  Pnm img;
  if (std::fgetc(f) != 'P') Die(1, "%s: not a PPM or PGM file", name);
  const int kind = std::fgetc(f);
  if (kind != '5' && kind != '6') Die(1, "%s: only binary PPM (P6) and PGM (P5) are read", name);
  img.channels = kind == '6' ? 3 : 1;
  img.width = ReadHeaderNumber(f);
  img.height = ReadHeaderNumber(f);
  const int maxval = ReadHeaderNumber(f);
  // Also catches the -1 that ReadHeaderNumber returns for a missing or oversized number.
  if (img.width <= 0 || img.height <= 0) Die(1, "%s: bad image size", name);
  if (maxval != 255) Die(1, "%s: only 8-bit samples (maxval 255) are read", name);
  return img;
}

// The caller must keep the returned vector alive while compressing: SetParameters hands the
// library a pointer into it.
std::vector<scan_entry> ReadScans(const char* path) {
  std::vector<scan_entry> scans;
  std::string error;
  if (!corvel_tool::ReadScanScript(path, &scans, &error)) Die(1, "%s", error.c_str());
  return scans;
}

// What a compression holds outside the library: owned by main, so that a
// jump out of the library crosses no frame with something to destroy.
struct Work {
  corvel_tool::ToolErrors errors;
  corvel_tool::ToolProgress progress;
  corvel_tool::OutputFile out;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t*> rows;
  // Tells a truncated input from a library error, since CompressStream returns false for both.
  bool input_short = false;
};

// The input's size and colour space are filled in before jpeg_set_defaults, which derives its
// settings from them, and the user's choices come after it so that the defaults do not overwrite
// them. CompressRepeated calls this again for each run.
void SetParameters(compress_object* c, const Pnm& img, const Options& o, const std::vector<scan_entry>& scans) {
  c->width = static_cast<uint32_t>(img.width);
  c->height = static_cast<uint32_t>(img.height);
  c->input_channels = img.channels;
  c->input_space = img.channels == 3 ? COLOR_RGB : COLOR_GRAY;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, o.quality, o.baseline ? 1 : 0);
  // Comes before the sampling factors because the loops below are bounded by component_count,
  // which depends on the colour space.
  if (o.grayscale) jpeg_set_colorspace(c, COLOR_GRAY);
  for (size_t i = 0; i < o.sampling.size(); ++i) {
    // Surplus pairs are ignored: with 2x2,1x1,1x1 on a one-component image only 2x2 is used.
    if (static_cast<int>(i) >= c->component_count) break;
    c->components[i].h_factor = o.sampling[i].first;
    c->components[i].v_factor = o.sampling[i].second;
  }
  // Components without a pair get 1x1, so --sample 2x1 on three components gives 2x1, 1x1, 1x1.
  // Without --sample the loop does not run and the defaults stand.
  for (int i = static_cast<int>(o.sampling.size()); i < c->component_count && !o.sampling.empty(); ++i)
    c->components[i].h_factor = c->components[i].v_factor = 1;
  c->dct_kind = o.dct;
  c->smoothing = o.smooth;
  c->optimize_tables = o.optimize ? 1 : 0;
  c->arithmetic = o.arithmetic ? 1 : 0;
  if (o.restart >= 0) {
    if (o.restart_in_mcus) {
      c->restart_mcus = static_cast<uint32_t>(o.restart);
    } else {
      c->restart_rows = static_cast<int>(o.restart);
    }
  }
  if (o.progressive) jpeg_simple_progression(c);
  // Assigned after jpeg_simple_progression, so the script from the file is the one that stands
  // when both options are given.
  if (o.scans) {
    c->scan_script = scans.data();
    c->scan_count = static_cast<int>(scans.size());
  }
}

// Call it between jpeg_start_compress and the first scanline, the only place where the library
// takes extra markers. 0xFE is the COM marker, and ParseOptions has already limited the length.
void WriteComment(compress_object* c, const Options& o) {
  if (o.comment)
    jpeg_write_marker(c, 0xFE, reinterpret_cast<const uint8_t*>(o.comment), static_cast<uint32_t>(std::strlen(o.comment)));
}

// Sets the length of w->rows in both modes and, when streaming, the height of the pixel buffer.
constexpr uint32_t kRowsPerCall = 16;

// Streams the rows from the input through the library into the output file.
// False after a library error (text in w->errors) or a short input.
bool CompressStream(compress_object* c, Work* w, FILE* in, const Pnm& img, const Options& o,
                    const std::vector<scan_entry>& scans) {
  // Has to come before the library calls below, as their errors jump here. That path returns at
  // once and reads no local changed since.
  if (setjmp(w->errors.trap.jump)) return false;
  SetParameters(c, img, o, scans);
  jpeg_stdio_dest(c, w->out.file);
  corvel_tool::StartProgress(reinterpret_cast<common_object*>(c), &w->progress, kTool, o.progress,
                             static_cast<unsigned long long>(img.width) * static_cast<unsigned long long>(img.height));
  jpeg_start_compress(c, 1);
  WriteComment(c, o);
  const size_t stride = static_cast<size_t>(img.width) * static_cast<size_t>(img.channels);
  w->pixels.resize(stride * kRowsPerCall);
  w->rows.resize(kRowsPerCall);
  // Taken after the resize, which may move the pixels.
  for (uint32_t i = 0; i < kRowsPerCall; ++i) w->rows[i] = w->pixels.data() + stride * i;
  while (c->next_row < c->height) {
    // The last batch may be smaller: 40 rows go as 16, 16 and 8. jpeg_write_scanlines advances
    // next_row, which ends the loop.
    const uint32_t n = c->height - c->next_row < kRowsPerCall ? c->height - c->next_row : kRowsPerCall;
    if (std::fread(w->pixels.data(), 1, stride * n, in) != stride * n) {
      w->input_short = true;
      // Leaves the compression unfinished; main destroys the object, and Die then discards the
      // partial output.
      return false;
    }
    jpeg_write_scanlines(c, w->rows.data(), n);
  }
  jpeg_finish_compress(c);
  return true;
}

// --repeat: the whole image in memory, compressed to memory runs times.
bool CompressRepeated(compress_object* c, Work* w, const Pnm& img, const Options& o,
                      const std::vector<scan_entry>& scans, uint8_t** buffer, unsigned long* size) {
  // buffer and size point at main's variables, so main can still free the memory after a jump.
  if (setjmp(w->errors.trap.jump)) return false;
  const size_t stride = static_cast<size_t>(img.width) * static_cast<size_t>(img.channels);
  for (int run = 0; run < o.repeat; ++run) {
    if (run > 0) {
      // Each run starts with a null buffer, so jpeg_mem_dest allocates afresh. The last run's
      // result is kept for main to write out.
      std::free(*buffer);
      *buffer = nullptr;
      *size = 0;
    }
    SetParameters(c, img, o, scans);
    jpeg_mem_dest(c, buffer, size);
    jpeg_start_compress(c, 1);
    WriteComment(c, o);
    while (c->next_row < c->height) {
      uint32_t n = 0;
      // Points straight into the full image, so no samples are copied, and stops n at the last
      // row. The caller must have sized w->rows to kRowsPerCall.
      for (; n < kRowsPerCall && c->next_row + n < c->height; ++n) w->rows[n] = w->pixels.data() + (c->next_row + n) * stride;
      jpeg_write_scanlines(c, w->rows.data(), n);
    }
    jpeg_finish_compress(c);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  // A full disk or a file size limit shows as a failed write, not a signal.
  std::signal(SIGXFSZ, SIG_IGN);
  FILE* in = std::strcmp(o.input, "-") == 0 ? stdin : std::fopen(o.input, "rb");
  if (!in) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", kTool, o.input, std::strerror(errno));
    return 1;
  }
  // The header, the pixel limit and the scan script are all checked before the output is opened,
  // so a refusal there leaves an existing output file untouched.
  const Pnm img = ReadPnmHeader(in, o.input);
  if (corvel_tool::OverPixelLimit(kTool, o.input, static_cast<unsigned long long>(img.width),
                                  static_cast<unsigned long long>(img.height), o.max_pixels))
    return 1;
  std::vector<scan_entry> scans;
  if (o.scans) scans = ReadScans(o.scans);

  auto* w = new Work;
  compress_object c;
  // Installed before jpeg_create_compress, which may already report errors through it. The handler
  // lives in w, so w must outlast c.
  c.error_handler = corvel_tool::InstallErrors(&w->errors, kTool, 0);
  jpeg_create_compress(&c);
  bool ok;
  uint8_t* buffer = nullptr;
  unsigned long size = 0;
  double seconds = 0;
  if (o.repeat > 0) {
    const size_t bytes = static_cast<size_t>(img.width) * img.height * img.channels;
    w->pixels.resize(bytes);
    w->rows.resize(kRowsPerCall);
    if (std::fread(w->pixels.data(), 1, bytes, in) != bytes) Die(1, "%s: file is truncated", o.input);
    // The clock covers the compression runs only, not reading the input or writing the result.
    const auto t0 = std::chrono::steady_clock::now();
    ok = CompressRepeated(&c, w, img, o, scans, &buffer, &size);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (ok) {
      errno = 0;
      if (!corvel_tool::OpenOutput(&w->out, o.output))
        Die(1, "cannot create %s", (std::string(o.output) + ": " + std::strerror(errno)).c_str());
      // Set only after OpenOutput succeeds, so the Die above has nothing to discard.
      g_output = &w->out;
      errno = 0;
      // Recorded instead of ending here, so the cleanup below still runs. A nonzero saved_errno is
      // the failure flag, hence EIO when errno says nothing.
      if (std::fwrite(buffer, 1, size, w->out.file) != size) w->errors.trap.saved_errno = errno ? errno : EIO;
    }
  } else {
    errno = 0;
    if (!corvel_tool::OpenOutput(&w->out, o.output))
      Die(1, "cannot create %s", (std::string(o.output) + ": " + std::strerror(errno)).c_str());
    g_output = &w->out;
    ok = CompressStream(&c, w, in, img, o, scans);
  }
  corvel_tool::EndProgress(reinterpret_cast<common_object*>(&c), &w->progress, ok);
  const int fatal_code = w->errors.trap.err.code;
  jpeg_destroy_compress(&c);
  // Null when streaming, which free accepts.
  std::free(buffer);
  if (in != stdin) std::fclose(in);
  if (!ok) {
    // Tested first because a short read leaves no library message to show.
    if (w->input_short)
      Die(1, "%s: file is truncated", o.input);
    if (fatal_code == MESSAGE_OUTPUT_WRITE_ERROR)
      Die(1, "cannot write %s", (std::string(o.output) + ": " + std::strerror(w->errors.trap.saved_errno ? w->errors.trap.saved_errno : EIO)).c_str());
    Die(1, "%s", (std::string(o.input) + ": " + w->errors.trap.message).c_str());
  }
  errno = 0;
  // An earlier write failure skips the close, and Die discards the file. Otherwise the close
  // itself can fail, when buffered data is finally written.
  if (w->errors.trap.saved_errno || !corvel_tool::CloseOutput(&w->out)) {
    const int e = w->errors.trap.saved_errno ? w->errors.trap.saved_errno : (errno ? errno : EIO);
    Die(1, "cannot write %s", (std::string(o.output) + ": " + std::strerror(e)).c_str());
  }
  // The file is complete from here on and must no longer be discarded.
  g_output = nullptr;
  if (o.repeat > 0) {
    // Megapixels over all runs: 50 runs of 1000x1000 make 50, and in 2 s that prints as 25.0 MP/s.
    // The byte count is that of one compressed image.
    const double mp = static_cast<double>(img.width) * img.height * o.repeat / 1e6;
    std::fprintf(stderr, "%d x %dx%d in %.3f s: %.1f MP/s, %lu bytes\n", o.repeat, img.width, img.height, seconds,
                 mp / seconds, size);
  }
  delete w;
  return 0;
}
