// brennic-info: describes every directory of TIFF files through the
// library's directory printer and, on request, decodes every strip or tile
// to find the ones that fail.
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

// The one text behind --help and the usage shown on a mistake.
const char kUsage[] =
    "Usage: brennic-info [OPTION]... FILE.tif...\n"
    "Describe every directory of each FILE: its tags with their values, the\n"
    "compression scheme's own tags and, on request, the strip or tile table.\n"
    "\n"
    "Options:\n"
    "  --strips               list the offset and byte count of every strip or tile\n"
    "  --colormap             print the colour map in full\n"
    "  --curves               print the transfer function in full\n"
    "  --dir N                describe only directory N (counting from 0)\n"
    "  --verify               also decode every strip or tile and report the ones\n"
    "                         that fail\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Exit status: 0 when every file was read (and, with --verify, every strip or\n"
    "tile decoded); 1 when a file, a directory or a strip or tile cannot be read;\n"
    "2 for a mistake in the command line.\n";

// A strip or tile larger than this is reported instead of decoded.
constexpr int64_t kMaxVerifyBytes = int64_t{1} << 30;

struct Options {
  // Print bits, or-ed together from --strips, --colormap and --curves and handed to
  // TIFFPrintDirectory.
  long flags = 0;
  long directory = -1;  // -1: all
  bool verify = false;
  std::vector<std::string> files;
};

// One option of the tool's own (see ParseCommandLine).
int ReadOption(const std::string& a, const ValueReader& value, Options* o) {
  if (a == "--strips") {
    o->flags |= TIFF_PRINT_STRIPS;
  } else if (a == "--colormap") {
    o->flags |= TIFF_PRINT_COLORMAP;
  } else if (a == "--curves") {
    o->flags |= TIFF_PRINT_CURVES;
  } else if (a == "--verify") {
    o->verify = true;
  } else if (a == "--dir") {
    const char* v = value();
    if (v == nullptr) return NeedsValue(a);
    uint64_t n = 0;
    // TIFFSetDirectory is given the number as a uint16_t, so a larger one would be cut to a
    // different directory: 65536 would become 0.
    if (!ParseCount(v, 65535, &n)) {
      BadUsage("--dir needs a directory number from 0 to 65535");
      return 2;
    }
    o->directory = static_cast<long>(n);
  } else {
    // Nothing has been printed at this point; ParseCommandLine reports the word and turns this
    // into status 2.
    return kUnknownOption;
  }
  return 0;
}

// 0 to go on, else the exit status (0 after --help or --version).
int Parse(int argc, char** argv, Options* o, bool* done) {
  const int status = ParseCommandLine(argc, argv, &o->files, done, o, ReadOption);
  // done has to be tested here: after --help the status is 0 and the file list may be empty, which
  // must not count as a mistake.
  if (status != 0 || *done) return status;
  if (o->files.empty()) {
    BadUsage("no input file given");
    return 2;
  }
  return 0;
}

// Decodes every strip or tile of the current directory; the number that failed.
int Verify(TIFF* tif, const std::string& name, int index) {
  const bool tiled = TIFFIsTiled(tif) != 0;
  const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  const int64_t size = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  const std::string where = name + ": directory " + std::to_string(index);
  // The size follows from the file's own tags, so it is checked before the allocation. The limit
  // of 1 << 30 also keeps the casts to int32_t below exact. A directory refused here counts as one
  // failure.
  if (size <= 0 || size > kMaxVerifyBytes) {
    Fail(where, std::string("cannot verify: the ") + (tiled ? "tile" : "strip") + " size is " +
                    (size <= 0 ? "invalid" : "too large"));
    return 1;
  }
  // With nothrow a failed allocation gives null and ends only this directory's check, not the
  // whole run.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
  if (!buf) {
    Fail(where, "cannot verify: out of memory");
    return 1;
  }
  int failed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Empties the stored error, so that the reason Fail adds belongs to this strip or tile and not
    // to an earlier one.
    TakeLibraryError();
    // Only the sign of the result counts; the decoded bytes are not looked at, so one buffer
    // serves all rounds.
    const int32_t n = tiled ? TIFFReadEncodedTile(tif, i, buf.get(), static_cast<int32_t>(size))
                            : TIFFReadEncodedStrip(tif, i, buf.get(), static_cast<int32_t>(size));
    if (n < 0) {
      Fail(where, std::string(tiled ? "tile " : "strip ") + std::to_string(i) + " cannot be decoded");
      ++failed;
    }
  }
  return failed;
}

// 0 when the file was described (and verified), else 1.
int Describe(const std::string& name, const Options& o) {
  TakeLibraryError();
  TIFF* tif = TIFFOpen(name.c_str(), "r");
  if (tif == nullptr) {
    Fail(name, "cannot read it as a TIFF file");
    return 1;
  }
  int status = 0;
  int index = 0;
  // With --dir only this directory is visited; without it the loop starts at the one TIFFOpen has
  // read.
  if (o.directory >= 0) {
    if (!TIFFSetDirectory(tif, static_cast<uint16_t>(o.directory))) {
      Fail(name, "has no directory " + std::to_string(o.directory));
      TIFFClose(tif);
      return 1;
    }
    index = static_cast<int>(o.directory);
  }
  for (;;) {
    TIFFPrintDirectory(tif, stdout, o.flags);
    if (o.verify && Verify(tif, name, index) != 0) status = 1;
    // The last directory is tested before NextDirectory, which reports a failure to read on as an
    // error; otherwise a good file would end with one.
    if (o.directory >= 0 || TIFFLastDirectory(tif)) break;
    if (!NextDirectory(tif, name, index)) {
      status = 1;
      break;
    }
    ++index;
  }
  TIFFClose(tif);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  brennic_tools::ToolSetup("brennic-info", kUsage);
  Options o;
  bool done = false;
  if (int status = Parse(argc, argv, &o, &done); status != 0 || done) return status;
  brennic_tools::InstallLibraryHandlers();
  int status = 0;
  for (const std::string& name : o.files) {
    if (o.files.size() > 1) std::printf("%s:\n", name.c_str());
    // A file that fails does not stop the others, but the status stays 1.
    if (Describe(name, o) != 0) status = 1;
    // Standard error is not held back as buffered output is, so this keeps each file's description
    // ahead of messages about the next.
    std::fflush(stdout);
  }
  return status;
}
