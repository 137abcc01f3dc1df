// brennic-convert: writes the RGBA raster of a TIFF directory (or of every
// directory) as a PPM image, or as a PAM image with alpha when the image has
// alpha.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "brennic.h"
#include "tools/tool_support.h"

namespace {

using namespace brennic_tools;

// The one text behind --help, the usage shown on a mistake and the manual page.
const char kUsage[] =
    "Usage: brennic-convert [OPTION]... INPUT.tif OUTPUT.ppm|OUTPUT.pam\n"
    "Convert a directory of a TIFF file, whatever its colour kind, depth and\n"
    "layout, to 8-bit RGB: a PPM image, or a PAM image with alpha when the\n"
    "image has alpha (the extension of OUTPUT follows what is written).\n"
    "\n"
    "Options:\n"
    "  --dir N                convert directory N (counting from 0; default 0)\n"
    "  --all                  convert every directory, into OUTPUT-N.ppm or .pam\n"
    "  --orientation top-left|bottom-left\n"
    "                         first row of the output: the top of the image\n"
    "                         (default) or its bottom\n"
    "  --max-pixels N         refuse a directory of more than N pixels\n"
    "                         (default 268435456; 0: no limit)\n"
    "  --quiet                print nothing on success\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Exit status: 0 when every directory asked for was written; 1 when the\n"
    "input cannot be read or converted or the output cannot be written (no\n"
    "partial output file is left behind); 2 for a mistake in the command line.\n";

// This is 16384 x 16384 pixels, or 1 GiB of raster at 4 bytes each. The help text states the same
// number, so the two must change together.
constexpr uint64_t kDefaultMaxPixels = 268435456;

struct Options {
  uint64_t dir = 0;
  bool all = false;
  int orientation = 1;  // 1 top-left, 4 bottom-left
  uint64_t max_pixels = kDefaultMaxPixels;
  bool quiet = false;
  // The stem is kept without its extension, because whether to write .ppm or .pam is known only
  // once the directory has been examined.
  std::string input, output_stem;
};

// One option of the tool's own (see ParseCommandLine).
int ReadOption(const std::string& a, const ValueReader& value, Options* o) {
  if (a == "--dir") {
    const char* v = value();
    if (v == nullptr) return NeedsValue(a);
    // The upper bound keeps the number within 16 bits, so the cast to uint16_t before
    // TIFFSetDirectory loses nothing.
    if (!ParseCount(v, 65534, &o->dir)) {
      BadUsage("--dir needs a directory number");
      return 2;
    }
  } else if (a == "--all") {
    o->all = true;
  } else if (a == "--orientation") {
    // The chosen number, 1 or 4, is a TIFF orientation value and is later stored unchanged in
    // requestedOrientation.
    return ChoiceOption(a, value(), "top-left", 1, "bottom-left", 4, "--orientation is top-left or bottom-left",
                        &o->orientation);
  } else if (a == "--max-pixels") {
    if (int status = MaxPixelsOption(value(), &o->max_pixels); status != 0) return status;
  } else if (a == "--quiet") {
    o->quiet = true;
  } else {
    return kUnknownOption;
  }
  return 0;
}

// 0 to go on, else the exit status (0 after --help or --version).
int Parse(int argc, char** argv, Options* o, bool* done) {
  std::vector<std::string> files;
  const int status = ParseCommandLine(argc, argv, &files, done, o, ReadOption);
  // After --help or --version the status is 0 but done is set, so the file names must not be
  // checked.
  if (status != 0 || *done) return status;
  if (files.size() != 2) {
    BadUsage(files.empty() ? "no input and output files given"
                           : files.size() == 1 ? "an output file is needed after the input" : "too many files given");
    return 2;
  }
  const std::string& out = files[1];
  // Five characters leave at least one before the extension, so ".ppm" alone is refused. Testing
  // the length first also keeps size() - 4 from wrapping on short names.
  if (out.size() < 5 || (out.compare(out.size() - 4, 4, ".ppm") != 0 && out.compare(out.size() - 4, 4, ".pam") != 0)) {
    BadUsage("the output file name ends in .ppm or .pam");
    return 2;
  }
  o->input = files[0];
  // The extension given is dropped: "out.ppm" becomes "out.pam" if the image has alpha.
  o->output_stem = out.substr(0, out.size() - 4);
  return 0;
}

// Writes the raster (rows in the order they lie in it) as PPM or, with
// alpha, as PAM. The raster holds premultiplied colour; PAM's is not.
bool WriteImage(const std::string& path, const uint32_t* raster, uint32_t w, uint32_t h, bool alpha) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  if (alpha) {
    std::fprintf(f, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", w, h);
  } else {
    std::fprintf(f, "P6\n%u %u\n255\n", w, h);
  }
  // Sized for four channels in both formats; a PPM row fills only three quarters of it.
  std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
  bool ok = true;
  for (uint32_t y = 0; y < h && ok; ++y) {
    uint8_t* o = row.data();
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t px = raster[static_cast<size_t>(y) * w + x];
      uint32_t c[4] = {TIFFGetR(px), TIFFGetG(px), TIFFGetB(px), TIFFGetA(px)};
      if (alpha) {
        for (int k = 0; k < 3; ++k) {
          // Undoes the premultiplication, rounding to nearest: colour 64 at alpha 128 gives (64 *
          // 255 + 64) / 128 = 128. Alpha 0 gives black without dividing, and a colour above its
          // alpha is clamped to 255 below.
          const uint32_t v = c[3] == 0 ? 0 : (c[k] * 255 + c[3] / 2) / c[3];
          *o++ = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
        *o++ = static_cast<uint8_t>(c[3]);
      } else {
        for (int k = 0; k < 3; ++k) *o++ = static_cast<uint8_t>(c[k]);
      }
    }
    // The length comes from how far o has moved, so the same line serves 3 and 4 bytes per pixel.
    // A short write ends the loop.
    ok = std::fwrite(row.data(), 1, static_cast<size_t>(o - row.data()), f) == static_cast<size_t>(o - row.data());
  }
  // fclose stands first so that the file is closed even after a failed write. Its result counts
  // too, because buffered bytes may fail to reach the disk only at this point.
  ok = std::fclose(f) == 0 && ok;
  // Removal follows closing and keeps the promise in the help text that no partial output is left.
  if (!ok) std::remove(path.c_str());
  return ok;
}

// Converts the current directory into `stem` + extension; 0 or 1.
int ConvertDirectory(TIFF* tif, const Options& o, int index, const std::string& stem) {
  const std::string where = o.input + ": directory " + std::to_string(index);
  char emsg[1024] = "";
  TakeLibraryError();
  if (!TIFFRGBAImageOK(tif, emsg)) {
    std::fprintf(stderr, "brennic-convert: %s: cannot convert: %s\n", where.c_str(), emsg);
    return 1;
  }
  TIFFRGBAImageCtx ctx;
  if (!TIFFRGBAImageBegin(&ctx, tif, 1, emsg)) {
    std::fprintf(stderr, "brennic-convert: %s: cannot convert: %s\n", where.c_str(), emsg);
    return 1;
  }
  // Multiplied in 64 bits: 70000 x 70000 is 4.9 billion, which would wrap in 32.
  const uint64_t pixels = static_cast<uint64_t>(ctx.width) * ctx.height;
  // A max_pixels of 0 lifts only the user's limit; the SIZE_MAX bound still applies, so the
  // allocation size cannot overflow.
  if (pixels == 0 || (o.max_pixels != 0 && pixels > o.max_pixels) || pixels > SIZE_MAX / 8) {
    // Once TIFFRGBAImageBegin has succeeded, each way out has to end the context, including these
    // early returns.
    TIFFRGBAImageEnd(&ctx);
    std::fprintf(stderr, "brennic-convert: %s: %ux%u pixels is %s\n", where.c_str(), ctx.width, ctx.height,
                 pixels == 0 ? "an empty image" : "more than --max-pixels allows");
    return 1;
  }
  // The nothrow form gives null when memory runs out, which becomes an ordinary error message and
  // status 1 instead of an exception.
  std::unique_ptr<uint32_t[]> raster(new (std::nothrow) uint32_t[static_cast<size_t>(pixels)]);
  if (!raster) {
    TIFFRGBAImageEnd(&ctx);
    std::fprintf(stderr, "brennic-convert: %s: not enough memory for %ux%u pixels\n", where.c_str(), ctx.width,
                 ctx.height);
    return 1;
  }
  // Must be set between Begin and Get, as Get lays out the raster's rows by it. WriteImage then
  // writes them in that order without flipping.
  ctx.requestedOrientation = static_cast<uint16_t>(o.orientation);
  // Alpha and size are copied out because they are still needed after the context has been ended.
  const bool alpha = ctx.alphaKind != 0;
  const uint32_t w = ctx.width, h = ctx.height;
  const int ok = TIFFRGBAImageGet(&ctx, raster.get(), w, h);
  TIFFRGBAImageEnd(&ctx);
  if (!ok) {
    Fail(where, "cannot read its image data");
    return 1;
  }
  const std::string path = stem + (alpha ? ".pam" : ".ppm");
  if (!WriteImage(path, raster.get(), w, h, alpha)) {
    std::fprintf(stderr, "brennic-convert: %s: cannot write it\n", path.c_str());
    return 1;
  }
  if (!o.quiet) std::printf("brennic-convert: wrote %s (%ux%u%s)\n", path.c_str(), w, h, alpha ? ", with alpha" : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  brennic_tools::ToolSetup("brennic-convert", kUsage);
  Options o;
  bool done = false;
  if (int status = Parse(argc, argv, &o, &done); status != 0 || done) return status;
  brennic_tools::InstallLibraryHandlers();
  // By default, passing the file size limit kills the process. With the signal ignored the write
  // fails instead, so WriteImage can remove the partial file and the error gets reported.
  std::signal(SIGXFSZ, SIG_IGN);
  TIFF* tif = TIFFOpen(o.input.c_str(), "r");
  if (tif == nullptr) {
    Fail(o.input, "cannot read it as a TIFF file");
    return 1;
  }
  int status = 0;
  if (o.all) {
    // Stops at the first directory that fails; files already written for earlier ones stay. With
    // "out.ppm" the names run out-0, out-1 and so on, each with the extension its own image needs.
    for (int index = 0;; ++index) {
      status = ConvertDirectory(tif, o, index, o.output_stem + "-" + std::to_string(index));
      if (status != 0 || TIFFLastDirectory(tif)) break;
      if (!NextDirectory(tif, o.input, index)) {
        status = 1;
        break;
      }
    }
  } else if (o.dir != 0 && !TIFFSetDirectory(tif, static_cast<uint16_t>(o.dir))) {
    Fail(o.input, "has no directory " + std::to_string(o.dir));
    status = 1;
  } else {
    // Directory 0 is already current after opening, so only other numbers need TIFFSetDirectory
    // first.
    status = ConvertDirectory(tif, o, static_cast<int>(o.dir), o.output_stem);
  }
  TIFFClose(tif);
  return status;
}
