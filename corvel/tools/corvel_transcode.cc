// corvel-transcode: JPEG in, JPEG out, without decoding to pixels.
//
//   corvel-transcode [options] input.jpg output.jpg     ("-" for stdin/stdout)
//
// The quantized coefficients go from the input to the output unchanged (or
// moved losslessly by a transform); only the entropy coding, the scans, the
// restart interval and the kept segments change. Usage errors end the
// program with the usage and status 2; bad input and failed writes with one
// line and status 1, and no output file is left behind.
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coef_transform.h"
#include "corvel.h"
#include "tool_support.h"

namespace {

// The command line is parsed in full first, so a usage mistake ends the program before any file is
// opened. main then sets up one decompression and one compression object: ReadInput fills the
// coefficient arrays through the first, and WriteOutput, after an optional transform, writes them
// through the second. The steps share one Work, which holds the error traps, the progress line,
// the scan script and the output file. Each step returns false on failure, including after a jump
// out of the library, and main turns that into the message, the exit status and the removal of a
// partial output.
constexpr const char* kTool = "corvel-transcode";

constexpr const char kUsage[] =
    "usage: corvel-transcode [options] input.jpg output.jpg\n"
    "Rewrites a JPEG file without decoding it: the image data stays exactly as\n"
    "it is while the coding, the scans and the kept segments change.\n"
    "Input and output may be '-' for standard input and output.\n"
    "\n"
    "options:\n"
    "  --progressive        progressive scans\n"
    "  --scans FILE         scan script: entries 'c[,c...]' or\n"
    "                       'c[,c...]: Ss-Se, Ah, Al' separated by ';'\n"
    "  --optimize           image-specific Huffman tables\n"
    "  --arithmetic         arithmetic coding\n"
    "  --huffman            Huffman coding (the default; undoes --arithmetic)\n"
    "  --restart N[B]       restart interval in MCU rows, or in MCUs with B\n"
    "  --copy none|comments|all\n"
    "                       which saved segments to keep: none, the COM\n"
    "                       segments (default), or COM and APPn\n"
    "  --rotate 90|180|270  rotate clockwise\n"
    "  --flip horizontal|vertical\n"
    "                       mirror the image\n"
    "  --transpose          mirror across the top-left to bottom-right diagonal\n"
    "  --crop WxH+X+Y       keep this area (the origin moves up and left to a\n"
    "                       whole MCU)\n"
    "  --trim               drop the edge blocks a rotation or flip cannot move\n"
    "                       losslessly (otherwise they stay as stored)\n"
    "  --grayscale          keep only the luminance\n"
    "  --max-pixels N       refuse images of more than N pixels (default 300000000;\n"
    "                       0: no limit)\n"
    "  --max-memory N[k|m|g] memory for the whole-image coefficients and the\n"
    "                       writer's recorded codes, in kilobytes, or megabytes (m)\n"
    "                       or gigabytes (g); beyond it coefficients go to a\n"
    "                       temporary file and codes are made again on output\n"
    "                       (default: JPEGMEM when set, else a quarter of the\n"
    "                       physical memory)\n"
    "  --progress           show a progress line on standard error (by default only\n"
    "                       for large images when standard error is a terminal)\n"
    "  --quiet              no progress line\n"
    "  --verbose            show trace messages (repeat for more)\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Exit status: 0 when the image was written, 1 when the input could not be\n"
    "read or the output not written (no partial output file is left), 2 for a\n"
    "usage error.\n";

[[noreturn]] void UsageError(const char* why, const char* what = "") { corvel_tool::ExitUsage(kTool, kUsage, why, what); }

enum class Copy { kNone, kComments, kAll };

struct Options {
  bool progressive = false, optimize = false, arithmetic = false;
  // This and the two file names below point into argv, so nothing here owns or frees them.
  const char* scans = nullptr;
  // -1 means the option was not given; 0 is a real value, since ParseRestart accepts 0 to 65535.
  long restart = -1;
  bool restart_in_mcus = false;
  Copy copy = Copy::kComments;
  corvel_tool::TransformRequest transform;
  int verbosity = 0;
  unsigned long long max_pixels = corvel_tool::kDefaultMaxPixels;
  // -1 means not given, and DefaultMemoryBudget then decides. ParseMemory never yields a negative
  // number, so the two cases cannot be confused.
  long long max_memory = -1;
  corvel_tool::ProgressMode progress = corvel_tool::ProgressMode::kAuto;
  const char* input = nullptr;
  const char* output = nullptr;
};

// Splits WxH+X+Y into four numbers: "640x480+16+8" gives 640, 480, 16 and 8. *t is written only
// after every check has passed, so a refused text leaves it as it was. The origin is stored as
// typed; nothing is rounded to an MCU here.
bool ParseCrop(const char* text, corvel_tool::TransformRequest* t) {
  unsigned long v[4];
  char sep[3];
  int used = 0;
  // %n is not counted in the result, so a full match returns 7. It records where matching stopped,
  // and the test for the terminator there refuses trailing text such as "640x480+16+8z".
  if (std::sscanf(text, "%lu%c%lu%c%lu%c%lu%n", &v[0], &sep[0], &v[1], &sep[1], &v[2], &sep[2], &v[3], &used) != 7 ||
      text[used] != '\0' || (sep[0] != 'x' && sep[0] != 'X') || sep[1] != '+' || sep[2] != '+')
    return false;
  // Besides bounding the size, this catches small negative numbers: %lu accepts a minus sign and
  // wraps "-1" to a huge value. It also makes the casts to uint32_t below lossless.
  for (unsigned long x : v)
    if (x > 65535) return false;
  // An empty area is refused, but zero offsets are fine. The first character is checked because
  // %lu would also skip leading spaces or take a sign.
  if (v[0] == 0 || v[1] == 0 || text[0] < '0' || text[0] > '9') return false;
  t->crop = true;
  t->crop_width = static_cast<uint32_t>(v[0]);
  t->crop_height = static_cast<uint32_t>(v[1]);
  t->crop_x = static_cast<uint32_t>(v[2]);
  t->crop_y = static_cast<uint32_t>(v[3]);
  return true;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  int geometric = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not see the value again.
    // Whatever comes next is taken, even if it starts with a dash; only a missing argument is an
    // error.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) UsageError("%s needs a value", a.c_str());
      return argv[++i];
    };
    if (a == "--progressive") {
      o.progressive = true;
    } else if (a == "--scans") {
      o.scans = value();
    } else if (a == "--optimize") {
      o.optimize = true;
    } else if (a == "--arithmetic") {
      o.arithmetic = true;
    } else if (a == "--huffman") {
      o.arithmetic = false;
    } else if (a == "--restart") {
      if (!corvel_tool::ParseRestart(value(), &o.restart, &o.restart_in_mcus))
        UsageError("bad value for %s", "--restart");
    } else if (a == "--copy") {
      const std::string v = value();
      if (v == "none") {
        o.copy = Copy::kNone;
      } else if (v == "comments") {
        o.copy = Copy::kComments;
      } else if (v == "all") {
        o.copy = Copy::kAll;
      } else {
        UsageError("--copy takes none, comments or all, not '%s'", v.c_str());
      }
    } else if (a == "--rotate") {
      const std::string v = value();
      if (v != "90" && v != "180" && v != "270") UsageError("--rotate takes 90, 180 or 270, not '%s'", v.c_str());
      o.transform.rotate = std::atoi(v.c_str());
      // Counts uses, not kinds: "--flip horizontal --flip vertical" makes 2 and is refused below.
      // Crop, trim and grayscale are not counted, so they combine with one of these.
      ++geometric;
    } else if (a == "--flip") {
      const std::string v = value();
      if (v == "horizontal") {
        o.transform.flip_horizontal = true;
      } else if (v == "vertical") {
        o.transform.flip_vertical = true;
      } else {
        UsageError("--flip takes horizontal or vertical, not '%s'", v.c_str());
      }
      ++geometric;
    } else if (a == "--transpose") {
      o.transform.transpose = true;
      ++geometric;
    } else if (a == "--crop") {
      const char* v = value();
      if (!ParseCrop(v, &o.transform)) UsageError("bad crop '%s' (WxH+X+Y)", v);
    } else if (a == "--trim") {
      o.transform.trim = true;
    } else if (a == "--grayscale") {
      o.transform.grayscale = true;
    } else if (a == "--max-pixels") {
      const char* v = value();
      if (!corvel_tool::ParsePixels(v, &o.max_pixels)) UsageError("bad pixel count '%s'", v);
    } else if (a == "--max-memory") {
      const char* v = value();
      if (!corvel_tool::ParseMemory(v, &o.max_memory)) UsageError("bad memory size '%s'", v);
    } else if (a == "--progress") {
      o.progress = corvel_tool::ProgressMode::kForced;
    } else if (a == "--quiet") {
      o.progress = corvel_tool::ProgressMode::kQuiet;
    } else if (a == "--verbose") {
      ++o.verbosity;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--version") {
      corvel_tool::PrintVersion(kTool);
      // The size test lets a lone "-" fall through to the file names, where it stands for standard
      // input or output.
      std::exit(0);
    } else if (a.size() > 1 && a[0] == '-') {
      UsageError("unknown option '%s'", a.c_str());
    } else if (!o.input) {
      o.input = argv[i];
    } else if (!o.output) {
      o.output = argv[i];
    } else {
      UsageError("too many file names ('%s')", argv[i]);
    }
  }
  // These checks wait until all arguments are seen, so the order of options does not matter. The
  // trailing %s consumes the default second argument, as UsageError passes one to each format.
  if (geometric > 1) UsageError("one of --rotate, --flip and --transpose at a time%s");
  if (o.progressive && o.scans) UsageError("--progressive and --scans exclude each other%s");
  if (!o.input || !o.output) UsageError("needs an input and an output file%s");
  return o;
}

// What a transcoding holds outside the library: owned by main, so that a
// jump out of the library crosses no frame with something to destroy.
struct Work {
  corvel_tool::ToolErrors in_errors;
  corvel_tool::ToolErrors out_errors;
  corvel_tool::ToolProgress progress;
  corvel_tool::OutputFile out;
  std::vector<scan_entry> scans;
  // Stays empty unless the transform reports a reason; main tests its first character before it
  // looks at the traps.
  char transform_error[MESSAGE_BUFFER_SIZE] = {};
  bool too_large = false;
  bool output_failed = false;  // the error is the output side's
};

// Decides for one saved segment whether it is copied. It reads emit_jfif and emit_adobe from the
// compression object, so it must be asked once those are settled for the output. An APP0 or APP14
// segment with any other signature is kept under kAll, as is the source's own when the library
// writes none. The length tests keep memcmp inside the saved data.
bool Kept(const saved_marker* m, const compress_object* c, Copy copy) {
  if (copy == Copy::kNone) return false;
  if (m->marker == 0xFE) return true;
  if (copy != Copy::kAll) return false;
  // The library writes its own JFIF and Adobe segments for the new stream.
  if (m->marker == 0xE0 && c->emit_jfif && m->saved_length >= 5 && std::memcmp(m->data, "JFIF\0", 5) == 0)
    return false;
  if (m->marker == 0xEE && c->emit_adobe && m->saved_length >= 5 && std::memcmp(m->data, "Adobe", 5) == 0)
    return false;
  return true;
}

// The input side: header and coefficients. False after a library error.
bool ReadInput(decompress_object* d, Work* w, FILE* in, const Options& opt, virtual_array*** arrays) {
  // This landing point is valid only while ReadInput runs. Later calls on d need a setjmp of their
  // own, which WriteOutput provides.
  if (setjmp(w->in_errors.trap.jump)) return false;
  jpeg_stdio_src(d, in);
  // Saving has to be requested before jpeg_read_header, which is where the segments go by. The
  // limit 0xFFFF is above the longest possible segment, so none is cut short.
  if (opt.copy != Copy::kNone) jpeg_save_markers(d, 0xFE, 0xFFFF);
  if (opt.copy == Copy::kAll)
    for (int m = 0xE0; m <= 0xEF; ++m) jpeg_save_markers(d, m, 0xFFFF);
  jpeg_read_header(d, 1);
  // Checked as soon as the header gives the size and before jpeg_read_coefficients, which is the
  // step that takes in the whole image. too_large tells main that the reason has already been
  // printed.
  if (corvel_tool::OverPixelLimit(kTool, opt.input, d->width, d->height, opt.max_pixels)) {
    w->too_large = true;
    return false;
  }
  // A negative budget leaves the library's own limit in place. The clamp matters where long has 32
  // bits: 3000000000 would not fit and becomes LONG_MAX.
  const long long budget = opt.max_memory >= 0 ? opt.max_memory : corvel_tool::DefaultMemoryBudget();
  if (budget >= 0) d->memory->memory_limit = budget > LONG_MAX ? LONG_MAX : static_cast<long>(budget);
  corvel_tool::StartProgress(reinterpret_cast<common_object*>(d), &w->progress, kTool, opt.progress,
                             static_cast<unsigned long long>(d->width) * d->height);
  *arrays = jpeg_read_coefficients(d);
  // The monitor has to be taken off here, because WriteOutput starts the same ToolProgress again
  // for the compression object.
  corvel_tool::EndProgress(reinterpret_cast<common_object*>(d), &w->progress, true);
  return true;
}

// The output side. A library error raised by the compression object jumps
// to out_errors; one raised by the decompression object (reading source
// blocks, the transform's arrays) to in_errors, set here to land the same.
bool WriteOutput(decompress_object* d, compress_object* c, Work* w, const Options& opt, virtual_array** source) {
  if (setjmp(w->out_errors.trap.jump)) return false;
  // Set again because the buffer filled in ReadInput belongs to a frame that has returned, and
  // jumping there would be undefined. After a jump nothing but the return runs, so locals changed
  // since the setjmp are not read.
  if (setjmp(w->in_errors.trap.jump)) return false;
  // Comes before all other settings on c: it fills in the parameters from the source, and what
  // follows adjusts them.
  jpeg_copy_critical_parameters(d, c);
  // The writer gets the same budget, for the symbols its statistics passes
  // record.
  const long long budget = opt.max_memory >= 0 ? opt.max_memory : corvel_tool::DefaultMemoryBudget();
  if (budget >= 0) c->memory->memory_limit = budget > LONG_MAX ? LONG_MAX : static_cast<long>(budget);
  virtual_array** arrays = source;
  if (corvel_tool::TransformWanted(opt.transform)) {
    // The result is null when the transform is refused, with the reason in transform_error. It is
    // handed c with the source's parameters already copied, so keep it after that call.
    arrays = corvel_tool::ApplyTransform(d, source, c, opt.transform, w->transform_error);
    if (!arrays) return false;
  }
  c->arithmetic = opt.arithmetic ? 1 : 0;
  c->optimize_tables = opt.optimize ? 1 : 0;
  if (opt.restart >= 0) {
    if (opt.restart_in_mcus)
      c->restart_mcus = static_cast<uint32_t>(opt.restart);
    else
      c->restart_rows = static_cast<int>(opt.restart);
  }
  // The progression is built from c's components, so this belongs after the transform, which may
  // drop the chroma.
  if (opt.progressive) jpeg_simple_progression(c);
  if (opt.scans) {
    // c only borrows the script. w->scans must stay unchanged until jpeg_finish_compress has run.
    c->scan_script = w->scans.data();
    c->scan_count = static_cast<int>(w->scans.size());
  }
  // Opening the output this late means a bad input or a refused transform leaves an existing file
  // alone, since opening for writing truncates it. errno is cleared so that a stale value is not
  // reported; if it stays 0, EIO stands in.
  errno = 0;
  if (!corvel_tool::OpenOutput(&w->out, opt.output)) {
    w->output_failed = true;
    w->out_errors.trap.saved_errno = errno ? errno : EIO;
    return false;
  }
  jpeg_stdio_dest(c, w->out.file);
  // The writing passes get a progress line of their own.
  corvel_tool::StartProgress(reinterpret_cast<common_object*>(c), &w->progress, kTool, opt.progress,
                             static_cast<unsigned long long>(c->width) * c->height);
  // This starts the stream, and the kept segments must come after it and before
  // jpeg_finish_compress, so that they land ahead of the image data.
  jpeg_write_coefficients(c, arrays);
  for (const saved_marker* m = d->saved_markers; m; m = m->next)
    if (Kept(m, c, opt.copy)) jpeg_write_marker(c, m->marker, m->data, m->saved_length);
  jpeg_finish_compress(c);
  corvel_tool::EndProgress(reinterpret_cast<common_object*>(c), &w->progress, true);
  // Not before the compression is finished: the writer may still be reading blocks from arrays
  // that belong to d.
  jpeg_finish_decompress(d);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseOptions(argc, argv);
  // A full disk or a file size limit shows as a failed write, not a signal.
  std::signal(SIGXFSZ, SIG_IGN);
  auto* w = new Work;
  if (opt.scans) {
    std::string why;
    // A bad script is reported before the input is opened or a library object exists, so only w
    // needs freeing.
    if (!corvel_tool::ReadScanScript(opt.scans, &w->scans, &why)) {
      std::fprintf(stderr, "%s: %s\n", kTool, why.c_str());
      delete w;
      return 1;
    }
  }
  FILE* in = std::strcmp(opt.input, "-") == 0 ? stdin : std::fopen(opt.input, "rb");
  if (!in) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", kTool, opt.input, std::strerror(errno));
    delete w;
    return 1;
  }
  decompress_object d;
  compress_object c;
  d.error_handler = corvel_tool::InstallErrors(&w->in_errors, kTool, opt.verbosity);
  c.error_handler = corvel_tool::InstallErrors(&w->out_errors, kTool, opt.verbosity);
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  virtual_array** arrays = nullptr;
  int status = 0;
  if (!ReadInput(&d, w, in, opt, &arrays)) {
    // After a jump the progress line may still stand unfinished. This ends it without claiming
    // 100%, so the message below starts on its own line.
    corvel_tool::EndProgress(reinterpret_cast<common_object*>(&d), &w->progress, false);
    if (!w->too_large) std::fprintf(stderr, "%s: %s: %s\n", kTool, opt.input, w->in_errors.trap.message);
    status = 1;
  } else if (!WriteOutput(&d, &c, w, opt, arrays)) {
    corvel_tool::EndProgress(reinterpret_cast<common_object*>(&c), &w->progress, false);
    // The most specific reason goes first: the transform's, then a failed open or write, reported
    // against the output name. Otherwise the output trap's message is used if it has one, and else
    // the input trap's, since errors from d also end WriteOutput.
    if (w->transform_error[0]) {
      std::fprintf(stderr, "%s: %s: %s\n", kTool, opt.input, w->transform_error);
    } else if (w->output_failed || w->out_errors.trap.err.code == MESSAGE_OUTPUT_WRITE_ERROR) {
      const int e = w->out_errors.trap.saved_errno ? w->out_errors.trap.saved_errno : EIO;
      std::fprintf(stderr, "%s: cannot write %s: %s\n", kTool, opt.output, std::strerror(e));
    } else {
      const char* message = w->out_errors.trap.message[0] ? w->out_errors.trap.message : w->in_errors.trap.message;
      std::fprintf(stderr, "%s: %s: %s\n", kTool, opt.input, message);
    }
    status = 1;
  } else {
    // Buffered data may reach the disk only at this flush and close, so a full disk can first show
    // here. The output counts as written only if it succeeds.
    errno = 0;
    if (!corvel_tool::CloseOutput(&w->out)) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", kTool, opt.output, std::strerror(errno ? errno : EIO));
      status = 1;
    }
  }
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  if (in != stdin) std::fclose(in);
  // Does nothing when no output was opened. After a failed CloseOutput the file is already closed
  // but still marked removable, so it is removed here.
  if (status != 0) corvel_tool::DiscardOutput(&w->out);
  // Last, because both library objects use error managers inside w until they are destroyed.
  delete w;
  return status;
}
