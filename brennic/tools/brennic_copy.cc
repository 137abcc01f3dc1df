// brennic-copy: copies every directory of one or more TIFF files into one
// output file, optionally with another compression, strip or tile layout,
// planar configuration, byte order or BigTIFF.
//
// Image data moves strip by strip (or one row of tiles at a time), so memory
// follows the size of a strip or tile, not of the image.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    "Usage: brennic-copy [OPTION]... INPUT.tif... OUTPUT.tif\n"
    "Copy every directory of the INPUT files, in order, into one OUTPUT file,\n"
    "optionally with another compression, strip or tile layout, planar\n"
    "configuration, byte order or BigTIFF. Image data is copied strip by strip\n"
    "or tile by tile.\n"
    "\n"
    "Options:\n"
    "  --compression SCHEME   none, lzw, packbits, g3, g3-2d, g4, rle, rlew,\n"
    "                         vantolog, vantolog24 or a number (default: the\n"
    "                         input's when it can be written); the fax schemes\n"
    "                         take bilevel images\n"
    "  --fill                 with g3 and g3-2d: fill bits so that every EOL\n"
    "                         ends on a byte\n"
    "  --predictor 1|2|3      none, horizontal differencing, floating point\n"
    "                         (with lzw)\n"
    "  --strips ROWS          write strips of ROWS rows\n"
    "  --tiles WxH            write tiles of W x H pixels (multiples of 16)\n"
    "  --planar contig|separate\n"
    "                         interleave the samples or store them in planes\n"
    "  --byte-order big|little\n"
    "                         byte order of the output (default: the host's)\n"
    "  --bigtiff              write a BigTIFF file\n"
    "  --max-pixels N         refuse a directory that needs more than N pixels\n"
    "                         in memory at once (default 268435456; 0: no limit)\n"
    "  --progress             show progress on standard error, even when it is\n"
    "                         not a terminal\n"
    "  --quiet                show no progress and no summary\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Progress is shown by default for files of several directories or large\n"
    "images when standard error is a terminal.\n"
    "\n"
    "Exit status: 0 when every directory was copied; 1 when an input cannot be\n"
    "read or the output cannot be written (no output file is left behind);\n"
    "2 for a mistake in the command line.\n";

constexpr uint64_t kDefaultMaxPixels = 268435456;  // 256 megapixels
// Above this many pixels in one directory, progress is worth showing.
constexpr uint64_t kLargeImagePixels = 16u << 20;

// In most fields the default also means "not given", so that Copier can test a field and fall back
// on the input or the library when nothing was asked for.
struct Options {
  int compression = -1;  // -1: keep the input's when it can be written, else none
  // 0 lets Copy ask the library for its default strip size; ReadOption refuses a given 0 for that
  // reason.
  uint32_t rows_per_strip = 0;
  // Both are set together by --tiles. A nonzero tile_width alone is what selects tiled output.
  uint32_t tile_width = 0, tile_length = 0;
  bool bigtiff = false;
  int byte_order = 0;  // 0 keep host default, 'b' big, 'l' little
  int planar = 0;      // 0 keep
  int predictor = 0;   // 0 none set, else the Predictor value for the output codec
  bool fax_2d = false;    // g3-2d: two-dimensional Group 3 coding
  bool fax_fill = false;  // --fill: Group 3 EOLs end on a byte
  // 0 switches the check in Copier::Copy off.
  uint64_t max_pixels = kDefaultMaxPixels;
  int progress = -1;  // -1 when stderr is a terminal, 0 never, 1 always
  bool quiet = false;
  std::vector<std::string> inputs;
  std::string output;
};

// ---- Command line ----

int SchemeOf(const char* name) {
  struct Named {
    const char* name;
    int scheme;
  };
  // g3 and g3-2d share one scheme number. What tells them apart is kept in Options::fax_2d, which
  // ReadOption sets from the name itself.
  static const Named kNames[] = {{"none", TIFF_COMPRESSION_NONE},     {"lzw", TIFF_COMPRESSION_LZW},
                                 {"packbits", TIFF_COMPRESSION_PACKBITS}, {"g3", TIFF_COMPRESSION_CCITT_FAX3},
                                 {"g4", TIFF_COMPRESSION_CCITT_FAX4}, {"rle", TIFF_COMPRESSION_CCITT_RLE},
                                 {"g3-2d", TIFF_COMPRESSION_CCITT_FAX3}, {"rlew", TIFF_COMPRESSION_CCITT_RLEW},
                                 {"vantolog", TIFF_COMPRESSION_VANTOLOG}, {"vantolog24", TIFF_COMPRESSION_VANTOLOG24}};
  for (const Named& n : kNames)
    if (std::strcmp(n.name, name) == 0) return n.scheme;
  // A word that is not in the table may still be a number. It must be used up to its end, so "5x"
  // and the empty string fail, and it must lie in 1..65535 because the compression tag holds 16
  // bits.
  char* end = nullptr;
  long v = std::strtol(name, &end, 10);
  if (end != name && *end == '\0' && v > 0 && v < 65536) return static_cast<int>(v);
  return -1;
}

// One option of the tool's own (see ParseCommandLine).
int ReadOption(const std::string& a, const ValueReader& value, Options* o) {
  if (a == "--compression") {
    const char* v = value();
    if (v == nullptr) return NeedsValue(a);
    o->compression = SchemeOf(v);
    // Assigned on each --compression, not just switched on, so that a later "--compression lzw"
    // also undoes an earlier "--compression g3-2d".
    o->fax_2d = std::strcmp(v, "g3-2d") == 0;
    if (o->compression < 0) {
      BadUsage("unknown compression scheme \"%s\"", v);
      return 2;
    }
    // The -1 of an unknown name has been turned away above. Cast to 16 bits it would have become
    // 65535 and been looked up as a scheme.
    if (!TIFFIsCODECConfigured(static_cast<uint16_t>(o->compression))) {
      BadUsage("compression scheme \"%s\" is not available in this build", v);
      return 2;
    }
  } else if (a == "--fill") {
    o->fax_fill = true;
  } else if (a == "--strips") {
    const char* v = value();
    if (v == nullptr) return NeedsValue(a);
    uint64_t rows = 0;
    if (!ParseCount(v, 0xFFFFFFFEu, &rows) || rows == 0) {
      BadUsage("--strips needs a positive number of rows");
      return 2;
    }
    o->rows_per_strip = static_cast<uint32_t>(rows);
  } else if (a == "--tiles") {
    const char* v = value();
    if (v == nullptr) return NeedsValue(a);
    unsigned w = 0, h = 0;
    char tail = 0;
    // The trailing %c catches leftovers: "256x128" converts two items and passes, "256x128k"
    // converts three and "256" only one. Multiples of 16 also matter to Copy, which relies on each
    // tile's left edge falling on a whole byte.
    if (std::sscanf(v, "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 || w % 16 || h % 16 || w > 65536 ||
        h > 65536) {
      BadUsage("--tiles needs WxH with both multiples of 16");
      return 2;
    }
    o->tile_width = w;
    o->tile_length = h;
  } else if (a == "--bigtiff") {
    o->bigtiff = true;
  } else if (a == "--byte-order") {
    return ChoiceOption(a, value(), "big", 'b', "little", 'l', "--byte-order is big or little", &o->byte_order);
  } else if (a == "--planar") {
    return ChoiceOption(a, value(), "contig", TIFF_PLANAR_CONTIG, "separate", TIFF_PLANAR_SEPARATE,
                        "--planar is contig or separate", &o->planar);
  } else if (a == "--predictor") {
    const char* v = value();
    if (v == nullptr) return NeedsValue(a);
    if (std::strcmp(v, "1") != 0 && std::strcmp(v, "2") != 0 && std::strcmp(v, "3") != 0) {
      BadUsage("--predictor is 1, 2 or 3");
      return 2;
    }
    // The comparisons above took the whole string, so its one digit is the value. 0 stays free to
    // mean that no predictor was asked for.
    o->predictor = v[0] - '0';
  } else if (a == "--max-pixels") {
    if (int status = MaxPixelsOption(value(), &o->max_pixels); status != 0) return status;
  } else if (a == "--progress") {
    o->progress = 1;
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
  if (status != 0 || *done) return status;
  // Combinations are checked only once the whole command line has been read, so the order of the
  // options does not matter.
  if (o->rows_per_strip && o->tile_width) {
    BadUsage("--strips and --tiles exclude each other");
    return 2;
  }
  // This also turns away --fill without --compression, since compression is then -1, even if the
  // inputs themselves are Group 3.
  if (o->fax_fill && o->compression != TIFF_COMPRESSION_CCITT_FAX3) {
    BadUsage("--fill goes with --compression g3 or g3-2d");
    return 2;
  }
  if (files.size() < 2) {
    BadUsage(files.empty() ? "no input and output files given" : "an output file is needed after the inputs");
    return 2;
  }
  // --quiet wins over --progress, whichever of them came first.
  if (o->quiet) o->progress = 0;
  // The last name is the output and everything before it is an input; the check above guarantees
  // at least one of each.
  o->output = files.back();
  files.pop_back();
  o->inputs = files;
  return 0;
}

// ---- Image layout ----

// What one directory's image data looks like. Data moves in "units": one
// row, or one block row (sub_v rows) of subsampled YCbCr.
struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t bps = 1, spp = 1, planar = 1, photometric = 1, format = 1;
  uint16_t sub_h = 1, sub_v = 1;
  uint32_t unit_rows = 1;   // image rows per unit
  uint64_t unit_bytes = 0;  // bytes of one unit of one plane
  uint32_t units = 0;       // units per plane
  int planes = 1;

  // True as soon as either direction is subsampled: 2x1 counts although its units are still one
  // row high.
  bool Subsampled() const { return sub_h * sub_v > 1; }
  // Bytes of one row of one plane, rounded up to a whole byte. With width 10, 3 samples and 1 bit,
  // a contiguous row has 30 bits and takes 4 bytes, a separate one has 10 bits and takes 2. The
  // width is widened first so that the product is not cut to 32 bits.
  uint64_t PlanesRowBytes(uint16_t planar_config) const {
    const uint64_t samples = planar_config == TIFF_PLANAR_SEPARATE ? 1 : spp;
    return (static_cast<uint64_t>(width) * samples * bps + 7) / 8;
  }
};

// Fills *l from the directory `in` currently stands at. On false, *why holds the reason and the
// layout must not be used, as it may be only partly filled.
bool Describe(TIFF* in, Layout* l, std::string* why) {
  TIFFGetField(in, TIFF_TAG_IMAGE_WIDTH, &l->width);
  TIFFGetField(in, TIFF_TAG_IMAGE_LENGTH, &l->height);
  TIFFGetFieldDefaulted(in, TIFF_TAG_BITS_PER_SAMPLE, &l->bps);
  TIFFGetFieldDefaulted(in, TIFF_TAG_SAMPLES_PER_PIXEL, &l->spp);
  TIFFGetFieldDefaulted(in, TIFF_TAG_PLANAR_CONFIG, &l->planar);
  TIFFGetFieldDefaulted(in, TIFF_TAG_PHOTOMETRIC, &l->photometric);
  TIFFGetFieldDefaulted(in, TIFF_TAG_SAMPLE_FORMAT, &l->format);
  if (l->width == 0 || l->height == 0 || l->bps == 0 || l->spp == 0) {
    *why = "the image has no pixels";
    return false;
  }
  // Only contiguous YCbCr of three samples is packed in blocks. Everything else keeps the 1x1
  // default and is handled as plain rows.
  if (l->photometric == TIFF_PHOTOMETRIC_YCBCR && l->planar == TIFF_PLANAR_CONTIG && l->spp == 3)
    TIFFGetFieldDefaulted(in, TIFF_TAG_YCBCR_SUBSAMPLING, &l->sub_h, &l->sub_v);
  l->unit_rows = l->Subsampled() ? l->sub_v : 1;
  l->planes = l->planar == TIFF_PLANAR_SEPARATE ? l->spp : 1;
  // A subsampled unit is one row of blocks, sized as a strip of sub_v rows. For 8-bit 2x2 data of
  // width 16 that is 8 blocks of 4 + 2 samples, so 48 bytes for two image rows.
  l->unit_bytes = l->Subsampled() ? TIFFVStripSize64(in, l->unit_rows) : TIFFScanlineSize64(in);
  // Rounded up, so a last block row that is only partly covered by the image still counts: height
  // 101 with sub_v 2 gives 51 units. The sum is done in 64 bits because a height near the 32-bit
  // limit would wrap.
  l->units = static_cast<uint32_t>((static_cast<uint64_t>(l->height) + l->unit_rows - 1) / l->unit_rows);
  if (l->unit_bytes == 0) {
    *why = "the size of its rows cannot be computed";
    return false;
  }
  // Sample positions are later computed from width, samples and bits alone, and output rows are
  // sized the same way. A row size that disagrees with that formula would put copies outside the
  // buffers.
  if (!l->Subsampled() && l->unit_bytes != l->PlanesRowBytes(l->planar)) {
    *why = "its rows have an unexpected size";
    return false;
  }
  return true;
}

// Returns null for zero bytes, for more than half the address range and when memory runs out; it
// does not throw. The bytes are not initialized, so callers have to fill them before use.
std::unique_ptr<uint8_t[]> Allocate(uint64_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
}

// ---- Reading: the units of one plane, top to bottom ----

// Holds one strip, or one row of tiles, of one plane of the input.
class UnitReader {
 public:
  // Sets the reader up; the pixels it will hold are added to *pixels.
  bool Init(TIFF* in, const Layout& l, int plane, uint64_t* pixels, std::string* why) {
    // The calls go Init, Allocate, Unit. Init only reads tags and counts pixels, so that Copy can
    // compare the total with the limit before any image memory is taken.
    in_ = in;
    // Only the address is kept: the Layout has to outlive the reader.
    l_ = &l;
    plane_ = plane;
    tiled_ = TIFFIsTiled(in) != 0;
    if (tiled_) {
      if (l.Subsampled()) {
        *why = "subsampled YCbCr tiles are not supported";
        return false;
      }
      TIFFGetField(in, TIFF_TAG_TILE_WIDTH, &tile_width_);
      TIFFGetField(in, TIFF_TAG_TILE_LENGTH, &band_units_);
      const uint64_t tile_size = TIFFTileSize64(in), tile_row = TIFFTileRowSize64(in);
      // Load copies up to band_units_ rows of tile_row_ bytes out of one tile, so a tile must be
      // at least that large.
      if (tile_width_ == 0 || band_units_ == 0 || tile_size == 0 || tile_row == 0 ||
          tile_size < tile_row * band_units_) {
        *why = "its tile size cannot be computed";
        return false;
      }
      if (tile_size > 0x7FFFFFFF) {
        *why = "its tiles are too large to read";
        return false;
      }
      tile_size_ = tile_size;
      tile_row_ = tile_row;
      // Counts a full row of tiles plus the single tile that each read goes through. Width 100
      // with 64x64 tiles needs 2 tiles across, so 8192 + 4096 = 12288 pixels.
      const uint64_t across = (static_cast<uint64_t>(l.width) + tile_width_ - 1) / tile_width_;
      *pixels += across * tile_width_ * band_units_ + static_cast<uint64_t>(tile_width_) * band_units_;
    } else {
      uint32_t rps = 0;
      TIFFGetFieldDefaulted(in, TIFF_TAG_ROWS_PER_STRIP, &rps);
      // The tag may name more rows than the image has, and its default is a huge number that
      // stands for a single strip. Both cases become one strip of the image's height.
      if (rps == 0 || rps > l.height) rps = l.height;
      strips_per_plane_ = (l.height + rps - 1) / rps;
      // With sub_v 2 and strips of 5 rows, a block would be split between two strips. A single
      // strip may end inside a block, since nothing follows it.
      if (rps % l.unit_rows != 0 && strips_per_plane_ > 1) {
        *why = "its strips do not hold whole blocks of subsampled rows";
        return false;
      }
      // Rounded up for that single strip: 7 rows with sub_v 2 make 4 units.
      band_units_ = (rps + l.unit_rows - 1) / l.unit_rows;
      *pixels += static_cast<uint64_t>(l.width) * rps;
    }
    band_bytes_ = l.unit_bytes * band_units_;
    return true;
  }

  // Allocates what Init counted.
  bool Allocate(std::string* why) {
    // Load passes a strip's size to the library as a signed 32-bit count, hence the limit. A row
    // of tiles is put together here with 64-bit offsets, so for tiled input it is the single tile
    // that Init limits.
    if (band_bytes_ > 0x7FFFFFFF && !tiled_) {
      *why = "its strips are too large to read (" + std::to_string(band_bytes_) + " bytes)";
      return false;
    }
    // The qualified name is needed because this member function hides the free function of the
    // same name.
    band_ = ::Allocate(band_bytes_);
    if (tiled_) tile_ = ::Allocate(tile_size_);
    if (band_ == nullptr || (tiled_ && tile_ == nullptr)) {
      *why = "not enough memory";
      return false;
    }
    return true;
  }

  // The bytes of unit u (in order of increasing u, each band is read once).
  const uint8_t* Unit(uint32_t u, std::string* why) {
    // With 16 units per band, unit 35 lies in band 2 at offset 3. The returned pointer refers to
    // the shared band buffer, so it is good only until a call asks for a unit of another band.
    // Going back to an earlier band works but reads it again.
    const uint32_t band = u / band_units_;
    if (band != loaded_ && !Load(band, why)) return nullptr;
    return band_.get() + static_cast<uint64_t>(u - band * band_units_) * l_->unit_bytes;
  }

 private:
  bool Load(uint32_t band, std::string* why) {
    // Marked as empty before reading starts. If the read fails halfway, a later call cannot take
    // the partly overwritten buffer for the band that was there before.
    loaded_ = 0xFFFFFFFFu;
    const uint32_t first = band * band_units_;
    // The last band may be short: 100 units in bands of 16 leave 4 for band 6, which starts at
    // unit 96.
    const uint32_t count = std::min(band_units_, l_->units - first);
    const uint64_t want = static_cast<uint64_t>(count) * l_->unit_bytes;
    if (!tiled_) {
      // The strips of a plane follow all those of the plane before it: with 7 strips per plane,
      // band 2 of plane 1 is strip 9.
      const uint32_t strip = static_cast<uint32_t>(plane_) * strips_per_plane_ + band;
      const int32_t n = TIFFReadEncodedStrip(in_, strip, band_.get(), static_cast<int32_t>(want));
      if (n < 0) {
        *why = "cannot read strip " + std::to_string(strip);
        return false;
      }
      // A strip that decodes to fewer bytes than expected is not an error. The rest becomes zero,
      // because otherwise rows of the previous band would show through.
      if (static_cast<uint64_t>(n) < want) std::memset(band_.get() + n, 0, static_cast<size_t>(want - n));
    } else {
      // What one pixel takes up in a tile row: all its samples when they are interleaved, a single
      // sample when the planes are separate.
      const uint64_t bits_per_pixel = static_cast<uint64_t>(l_->bps) * (l_->planes == 1 ? l_->spp : 1);
      const uint32_t y = first;
      for (uint32_t x = 0; x < l_->width; x += tile_width_) {
        if (TIFFReadTile(in_, tile_.get(), x, y, 0, static_cast<uint16_t>(plane_)) < 0) {
          *why = "cannot read the tile at column " + std::to_string(x) + ", row " + std::to_string(y);
          return false;
        }
        const uint64_t x_bytes = x * bits_per_pixel / 8;
        // The last tile usually reaches past the right edge, and only the part inside the image is
        // kept. At 8 bits, width 100 and tiles 64 wide, the tile at x = 64 gives 36 bytes. Rows
        // below the image are dropped in the same way, as the loop stops at count.
        const uint64_t n = std::min<uint64_t>(tile_row_, l_->unit_bytes - x_bytes);
        for (uint32_t r = 0; r < count; ++r)
          std::memcpy(band_.get() + r * l_->unit_bytes + x_bytes, tile_.get() + r * tile_row_, n);
      }
    }
    loaded_ = band;
    return true;
  }

  TIFF* in_ = nullptr;
  const Layout* l_ = nullptr;
  int plane_ = 0;
  bool tiled_ = false;
  uint32_t tile_width_ = 0;
  uint32_t band_units_ = 1;  // units per strip, or tile length
  // Used only to number strips across planes; it stays 1 for tiled input.
  uint32_t strips_per_plane_ = 1;
  uint64_t tile_size_ = 0, tile_row_ = 0, band_bytes_ = 0;
  // The band that band_ holds now; all bits set means none.
  uint32_t loaded_ = 0xFFFFFFFFu;
  std::unique_ptr<uint8_t[]> band_, tile_;
};

// Reads n bits starting at bit offset `bit`, where bit 0 is the highest bit of the first byte.
// From the byte 0xB4 (10110100), offset 2 and n = 4 give 1101, which is 13.
uint64_t GetBits(const uint8_t* row, uint64_t bit, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((row[bit / 8] >> (7 - bit % 8)) & 1);
  return v;
}
// The counterpart of GetBits, with the same bit order. It clears bits as well as setting them, so
// the target need not be zeroed first, and it leaves neighbouring bits alone. Writing 5 (101) with
// n = 3 at offset 6 puts 1 and 0 at the end of the first byte and 1 at the start of the next.
void PutBits(uint8_t* row, uint64_t bit, int n, uint64_t v) {
  for (int i = n - 1; i >= 0; --i, ++bit) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((v >> i) & 1) {
      row[bit / 8] |= mask;
    } else {
      row[bit / 8] &= static_cast<uint8_t>(~mask);
    }
  }
}

// Moves sample `from_index` of one row to sample `to_index` of another.
void MoveSample(const uint8_t* from, uint64_t from_index, uint8_t* to, uint64_t to_index, int bps) {
  // Samples of whole bytes are moved as they lie in memory, so no byte order comes into it. At 16
  // bits, sample 3 starts at byte 6.
  if (bps % 8 == 0) {
    const size_t bytes = static_cast<size_t>(bps / 8);
    std::memcpy(to + to_index * bytes, from + from_index * bytes, bytes);
  } else {
    // Other depths may start inside a byte: at 12 bits, sample 3 starts at bit 36, halfway through
    // byte 4.
    PutBits(to, to_index * bps, bps, GetBits(from, from_index * bps, bps));
  }
}

// ---- Copying one directory ----

class Progress {
 public:
  Progress(bool on, const std::string& name, int directory, int directories)
      : on_(on), name_(name), directory_(directory), directories_(directories) {}
  // Prints only when the whole percentage changes, so it can be called for each band without
  // flooding the terminal. The division rounds down, so 100 appears only when done equals total,
  // and that ends the line.
  void Show(uint64_t done, uint64_t total) {
    if (!on_) return;
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (percent == shown_) return;
    shown_ = percent;
    std::fprintf(stderr, "\rbrennic-copy: %s: directory %d of %d: %3d%%", name_.c_str(), directory_ + 1,
                 directories_, percent);
    if (percent == 100) std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
  // Ends an unfinished line, so that a failure message starts on its own.
  void Abandon() {
    // From 0 to 99 the line is still open. At -1 nothing was printed, and at 100 the newline has
    // already gone out.
    if (on_ && shown_ >= 0 && shown_ < 100) std::fprintf(stderr, "\n");
    on_ = false;
  }

 private:
  bool on_;
  std::string name_;
  int directory_, directories_;
  int shown_ = -1;
};

// The basic layout comes from Describe, and the planar configuration from the caller because it
// may differ from the input's. The other tags are set only if the input has them, YCbCr
// subsampling apart. Compression and strip or tile sizes are left to Copy; a tag that is in
// neither place does not reach the output.
void CopyTags(TIFF* in, TIFF* out, const Layout& l, uint16_t planar) {
  TIFFSetField(out, TIFF_TAG_IMAGE_WIDTH, l.width);
  TIFFSetField(out, TIFF_TAG_IMAGE_LENGTH, l.height);
  TIFFSetField(out, TIFF_TAG_BITS_PER_SAMPLE, l.bps);
  TIFFSetField(out, TIFF_TAG_SAMPLES_PER_PIXEL, l.spp);
  TIFFSetField(out, TIFF_TAG_PLANAR_CONFIG, planar);
  TIFFSetField(out, TIFF_TAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(out, TIFF_TAG_SAMPLE_FORMAT, l.format);
  // TIFFGetField takes its targets as variable arguments, so the compiler does not check them.
  // Each variable must have exactly the type the library stores for that tag.
  uint16_t v16 = 0, a = 0, b = 0;
  uint32_t v32 = 0;
  float f = 0;
  uint16_t *p1 = nullptr, *p2 = nullptr, *p3 = nullptr;
  if (TIFFGetField(in, TIFF_TAG_EXTRA_SAMPLES, &v16, &p1)) TIFFSetField(out, TIFF_TAG_EXTRA_SAMPLES, v16, p1);
  if (TIFFGetField(in, TIFF_TAG_COLOR_MAP, &p1, &p2, &p3)) TIFFSetField(out, TIFF_TAG_COLOR_MAP, p1, p2, p3);
  if (TIFFGetField(in, TIFF_TAG_X_RESOLUTION, &f)) TIFFSetField(out, TIFF_TAG_X_RESOLUTION, static_cast<double>(f));
  if (TIFFGetField(in, TIFF_TAG_Y_RESOLUTION, &f)) TIFFSetField(out, TIFF_TAG_Y_RESOLUTION, static_cast<double>(f));
  if (TIFFGetField(in, TIFF_TAG_RESOLUTION_UNIT, &v16)) TIFFSetField(out, TIFF_TAG_RESOLUTION_UNIT, v16);
  if (TIFFGetField(in, TIFF_TAG_ORIENTATION, &v16)) TIFFSetField(out, TIFF_TAG_ORIENTATION, v16);
  if (TIFFGetField(in, TIFF_TAG_SUBFILE_TYPE, &v32)) TIFFSetField(out, TIFF_TAG_SUBFILE_TYPE, v32);
  if (TIFFGetField(in, TIFF_TAG_PAGE_NUMBER, &a, &b)) TIFFSetField(out, TIFF_TAG_PAGE_NUMBER, a, b);
  if (TIFFGetField(in, TIFF_TAG_THRESHHOLDING, &v16)) TIFFSetField(out, TIFF_TAG_THRESHHOLDING, v16);
  double nits = 0;
  if (TIFFGetField(in, TIFF_TAG_STO_NITS, &nits)) TIFFSetField(out, TIFF_TAG_STO_NITS, nits);
  // The library sizes strips and tiles of YCbCr data from the subsampling,
  // whose default (2, 2) is not what most files hold: it is always written.
  // Contiguous data holds what Describe found; separate planes keep the
  // input's value.
  if (l.photometric == TIFF_PHOTOMETRIC_YCBCR) {
    uint16_t h = l.sub_h, v = l.sub_v;
    if (planar == TIFF_PLANAR_SEPARATE) TIFFGetFieldDefaulted(in, TIFF_TAG_YCBCR_SUBSAMPLING, &h, &v);
    TIFFSetField(out, TIFF_TAG_YCBCR_SUBSAMPLING, h, v);
  }
  if (TIFFGetField(in, TIFF_TAG_YCBCR_POSITIONING, &v16)) TIFFSetField(out, TIFF_TAG_YCBCR_POSITIONING, v16);
  float* floats = nullptr;
  if (TIFFGetField(in, TIFF_TAG_REFERENCE_BLACK_WHITE, &floats)) TIFFSetField(out, TIFF_TAG_REFERENCE_BLACK_WHITE, floats);
  if (TIFFGetField(in, TIFF_TAG_WHITE_POINT, &floats)) TIFFSetField(out, TIFF_TAG_WHITE_POINT, floats);
  if (TIFFGetField(in, TIFF_TAG_PRIMARY_CHROMATICITIES, &floats))
    TIFFSetField(out, TIFF_TAG_PRIMARY_CHROMATICITIES, floats);
  if (TIFFGetField(in, TIFF_TAG_INK_SET, &v16)) TIFFSetField(out, TIFF_TAG_INK_SET, v16);
  static const uint32_t kTexts[] = {TIFF_TAG_DOCUMENT_NAME, TIFF_TAG_IMAGE_DESCRIPTION, TIFF_TAG_MAKE,
                                    TIFF_TAG_MODEL, TIFF_TAG_PAGE_NAME, TIFF_TAG_SOFTWARE, TIFF_TAG_DATE_TIME,
                                    TIFF_TAG_ARTIST, TIFF_TAG_HOST_COMPUTER, TIFF_TAG_COPYRIGHT};
  for (uint32_t tag : kTexts) {
    char* text = nullptr;
    if (TIFFGetField(in, tag, &text) && text != nullptr) TIFFSetField(out, tag, text);
  }
  // These tags are read and written as a 32-bit byte count followed by a pointer, in that order.
  static const uint32_t kBlobs[] = {TIFF_TAG_ICC_PROFILE, TIFF_TAG_XML_PACKET, TIFF_TAG_PHOTOSHOP};
  for (uint32_t tag : kBlobs) {
    uint32_t n = 0;
    void* data = nullptr;
    if (TIFFGetField(in, tag, &n, &data) && data != nullptr) TIFFSetField(out, tag, n, data);
  }
}

// CopyFile reports kWriteFailed under the output's name and the other failures under the input's.
// Each of them ends the run with status 1.
enum class Result { kOk, kBadInput, kWriteFailed, kRefused };

// Made anew for each directory. It owns neither file and only refers to the options, the name and
// the progress, which must outlive it. After any result but kOk, `why` holds the reason.
struct Copier {
  TIFF* in;
  TIFF* out;
  const Options& o;
  const std::string& name;
  Progress& progress;
  std::string why;

  // Copies the directory `in` stands at and leaves moving on to CopyFile. The order matters: tags
  // are set on `out` before the library is asked for sizes that depend on them, and the pixel
  // limit is checked before buffers are allocated.
  Result Copy(int compression) {
    Layout l;
    if (!Describe(in, &l, &why)) return Result::kBadInput;
    // With a single sample both configurations store the same data, so --planar is ignored there
    // and the input's value is kept.
    const uint16_t out_planar = o.planar && l.spp > 1 ? static_cast<uint16_t>(o.planar) : l.planar;
    const bool change = out_planar != l.planar;
    // Subsampled data is packed in blocks of several luma samples and two chroma samples, which
    // the sample-by-sample moves in FillBand cannot address.
    if (change && l.Subsampled()) {
      why = "the planar configuration of subsampled YCbCr cannot be changed";
      return Result::kRefused;
    }
    if (o.tile_width && l.Subsampled()) {
      why = "subsampled YCbCr images are copied as strips only";
      return Result::kRefused;
    }
    const int out_planes = out_planar == TIFF_PLANAR_SEPARATE ? l.spp : 1;
    const uint64_t out_unit_bytes = l.Subsampled() ? l.unit_bytes : l.PlanesRowBytes(out_planar);

    // Readers: one per input plane that an output plane draws on at once.
    const int reader_count = change && out_planar == TIFF_PLANAR_CONTIG ? l.spp : 1;
    // Interleaving needs the same row of every plane at once, so each plane gets a reader with a
    // band of its own. Three planes of width 1000 in strips of 64 rows add 192000 pixels to
    // `held`.
    std::vector<UnitReader> readers(static_cast<size_t>(reader_count));
    uint64_t held = 0;
    for (int r = 0; r < reader_count; ++r)
      if (!readers[r].Init(in, l, r, &held, &why)) return Result::kBadInput;

    CopyTags(in, out, l, out_planar);
    TIFFSetField(out, TIFF_TAG_COMPRESSION, compression);
    // The input's own Group 3 options are not carried over. When the scheme is merely kept, both
    // flags are false and 0 is written; g3-2d with --fill gives 1 | 4 = 5.
    if (compression == TIFF_COMPRESSION_CCITT_FAX3) {
      // Group3Options: bit 0 two-dimensional coding, bit 2 fill bits.
      TIFFSetField(out, TIFF_TAG_T4_OPTIONS, static_cast<uint32_t>((o.fax_2d ? 1 : 0) | (o.fax_fill ? 4 : 0)));
    } else if (compression == TIFF_COMPRESSION_CCITT_FAX4) {
      TIFFSetField(out, TIFF_TAG_T6_OPTIONS, 0u);
    }
    // The predictor tag belongs to the codec, so it can be set only after the compression tag. A
    // scheme without predictors makes the call fail, and that is how the mistake is noticed.
    if (o.predictor != 0 && !TIFFSetField(out, TIFF_TAG_PREDICTOR, o.predictor)) {
      TakeLibraryError();
      why = "--predictor needs a compression that takes one (lzw)";
      return Result::kRefused;
    }
    // The output side: one strip, or one row of tiles and a tile.
    uint32_t out_band_units = 0;
    uint64_t tile_size = 0, tile_row = 0;
    if (o.tile_width) {
      TIFFSetField(out, TIFF_TAG_TILE_WIDTH, o.tile_width);
      TIFFSetField(out, TIFF_TAG_TILE_LENGTH, o.tile_length);
      // Both sizes follow from the tile, sample and planar tags set above, so they cannot be asked
      // for earlier.
      tile_size = TIFFTileSize64(out);
      tile_row = TIFFTileRowSize64(out);
      // The tile is filled row by row: its size must hold them all.
      if (tile_size == 0 || tile_row == 0 || tile_size < tile_row * o.tile_length || tile_size > 0x7FFFFFFF) {
        why = "the output tile size cannot be computed";
        return Result::kRefused;
      }
      out_band_units = o.tile_length;
      const uint64_t across = (static_cast<uint64_t>(l.width) + o.tile_width - 1) / o.tile_width;
      held += across * o.tile_width * o.tile_length + static_cast<uint64_t>(o.tile_width) * o.tile_length;
    } else {
      uint32_t rps = o.rows_per_strip ? o.rows_per_strip : TIFFDefaultStripSize(out, 0);
      // A strip has to hold whole blocks: 5 rows with sub_v 2 become 6.
      if (l.unit_rows > 1) rps = static_cast<uint32_t>((static_cast<uint64_t>(rps) + l.unit_rows - 1) / l.unit_rows * l.unit_rows);
      // This comes after the rounding, so a single strip may again end inside a block. With height
      // 5 those 6 rows become 5, and the division below still counts 3 units.
      if (rps == 0 || rps > l.height) rps = l.height;
      TIFFSetField(out, TIFF_TAG_ROWS_PER_STRIP, rps);
      out_band_units = (rps + l.unit_rows - 1) / l.unit_rows;
      held += static_cast<uint64_t>(l.width) * rps;
    }
    // By now `held` covers the buffers of both sides. An image 10000 wide with 64-row strips in
    // input and output needs 1280000 pixels, whatever its height.
    if (o.max_pixels != 0 && held > o.max_pixels) {
      why = "copying it needs " + std::to_string(held) + " pixels in memory at once, above the limit of " +
            std::to_string(o.max_pixels) + " (see --max-pixels)";
      return Result::kRefused;
    }
    for (UnitReader& r : readers)
      if (!r.Allocate(&why)) return Result::kRefused;
    const uint64_t out_band_bytes = out_unit_bytes * out_band_units;
    // The strip write takes a signed 32-bit size. With tiles the band is only a staging area, and
    // the tile size was limited above.
    if (!o.tile_width && out_band_bytes > 0x7FFFFFFF) {
      why = "the output strips would be too large (" + std::to_string(out_band_bytes) + " bytes)";
      return Result::kRefused;
    }
    std::unique_ptr<uint8_t[]> band = Allocate(out_band_bytes), tile;
    if (o.tile_width) tile = Allocate(tile_size);
    if (band == nullptr || (o.tile_width && tile == nullptr)) {
      why = "not enough memory";
      return Result::kRefused;
    }

    // Rounded up for a short last band: 100 units in bands of 16 make 7 bands per plane.
    const uint32_t bands = (l.units + out_band_units - 1) / out_band_units;
    const uint64_t total = static_cast<uint64_t>(bands) * out_planes;
    uint64_t done = 0;
    const uint64_t bits_per_pixel = static_cast<uint64_t>(l.bps) * (out_planes == 1 ? l.spp : 1);
    for (int p = 0; p < out_planes; ++p) {
      // Contiguous to separate reads the whole input once per plane.
      if (p > 0 && change && out_planar == TIFF_PLANAR_SEPARATE) {
        // Dropping the old reader first frees its buffers, so that two sets are not held at once.
        // The new count is thrown away because `held` already includes this reader.
        readers[0] = UnitReader();
        uint64_t unused = 0;
        if (!readers[0].Init(in, l, 0, &unused, &why) || !readers[0].Allocate(&why)) return Result::kBadInput;
      }
      for (uint32_t b = 0; b < bands; ++b) {
        const uint32_t first = b * out_band_units;
        // The last band holds only the units that remain, and reading further would go past the
        // end of the plane.
        const uint32_t count = std::min(out_band_units, l.units - first);
        if (!FillBand(l, readers, p, out_planar, first, count, out_unit_bytes, band.get())) return Result::kBadInput;
        if (o.tile_width) {
          for (uint32_t x = 0; x < l.width; x += o.tile_width) {
            // Tiles on the right and bottom edges are only partly covered by the image. Clearing
            // each time makes the padding zero instead of leftovers from the previous tile.
            std::memset(tile.get(), 0, static_cast<size_t>(tile_size));
            // Exact, since x is a multiple of 16: even at 1 bit per pixel, x = 16 is byte 2.
            const uint64_t x_bytes = x * bits_per_pixel / 8;
            const uint64_t n = std::min<uint64_t>(tile_row, out_unit_bytes - x_bytes);
            for (uint32_t r = 0; r < count; ++r)
              std::memcpy(tile.get() + r * tile_row, band.get() + r * out_unit_bytes + x_bytes, n);
            // `first` counts units but serves as a row number here. The two agree because
            // subsampled images, the only ones with taller units, were refused for tiles.
            if (TIFFWriteTile(out, tile.get(), x, first, 0, static_cast<uint16_t>(p)) <= 0) {
              why = "cannot write the tile at column " + std::to_string(x) + ", row " + std::to_string(first);
              return Result::kWriteFailed;
            }
          }
        } else {
          // Numbered plane after plane, as in UnitReader::Load.
          const uint32_t strip = static_cast<uint32_t>(p) * bands + b;
          // Fits in 32 bits because a full band was checked against 0x7FFFFFFF above. A short last
          // strip is written with its real size.
          const int32_t bytes = static_cast<int32_t>(count * out_unit_bytes);
          if (TIFFWriteEncodedStrip(out, strip, band.get(), bytes) <= 0) {
            why = "cannot write strip " + std::to_string(strip);
            return Result::kWriteFailed;
          }
        }
        progress.Show(++done, total);
      }
    }
    // Completes this directory and leaves `out` ready for the tags of the next one, so it must
    // come after the last strip or tile.
    if (TIFFWriteDirectory(out) != 1) {
      why = "cannot write the directory";
      return Result::kWriteFailed;
    }
    progress.Show(total, total);
    return Result::kOk;
  }

  // Output units first..first+count of plane p into `band`.
  bool FillBand(const Layout& l, std::vector<UnitReader>& readers, int p, uint16_t out_planar, uint32_t first,
                uint32_t count, uint64_t out_unit_bytes, uint8_t* band) {
    // A false return means a reader failed and has already put the reason in `why`.
    const bool change = out_planar != l.planar;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* to = band + static_cast<uint64_t>(i) * out_unit_bytes;
      const uint32_t u = first + i;
      if (!change) {
        const uint8_t* from = readers[0].Unit(u, &why);
        if (from == nullptr) return false;
        std::memcpy(to, from, static_cast<size_t>(out_unit_bytes));
      } else if (out_planar == TIFF_PLANAR_SEPARATE) {
        const uint8_t* from = readers[0].Unit(u, &why);
        if (from == nullptr) return false;
        // Picks sample p out of each pixel: with 3 samples, plane 1 takes pixel 2 from index 7.
        for (uint32_t x = 0; x < l.width; ++x)
          MoveSample(from, static_cast<uint64_t>(x) * l.spp + p, to, x, l.bps);
      } else {
        // Each pass fills every spp-th sample of the row, so the row is complete only after the
        // last plane. As each reader keeps its own band loaded, switching between planes does not
        // read strips again.
        for (int c = 0; c < l.spp; ++c) {
          const uint8_t* from = readers[c].Unit(u, &why);
          if (from == nullptr) return false;
          for (uint32_t x = 0; x < l.width; ++x)
            MoveSample(from, x, to, static_cast<uint64_t>(x) * l.spp + c, l.bps);
        }
      }
    }
    return true;
  }
};

// An explicit choice comes first, then whether anyone can see the output, then the amount of work.
// A single directory of 4096 x 4096 pixels is just large enough.
bool WantProgress(const Options& o, TIFF* in, int directories) {
  if (o.progress >= 0) return o.progress == 1;
  if (!isatty(STDERR_FILENO)) return false;
  if (directories > 1) return true;
  uint32_t w = 0, h = 0;
  TIFFGetField(in, TIFF_TAG_IMAGE_WIDTH, &w);
  TIFFGetField(in, TIFF_TAG_IMAGE_LENGTH, &h);
  return static_cast<uint64_t>(w) * h >= kLargeImagePixels;
}

// Copies every directory of one input; 0, or the exit status.
int CopyFile(const std::string& name, TIFF* out, const Options& o, int* pages) {
  // Clears what an earlier step may have left, so that an old library message is not tied to this
  // file.
  TakeLibraryError();
  TIFF* in = TIFFOpen(name.c_str(), "r");
  if (in == nullptr) {
    Fail(name, "cannot read it as a TIFF file");
    return 1;
  }
  // Serves the progress display only; the loop itself ends at TIFFLastDirectory.
  const int directories = TIFFNumberOfDirectories(in);
  int status = 0;
  for (int index = 0;; ++index) {
    Progress progress(WantProgress(o, in, directories), name, index, directories);
    uint16_t in_compression = TIFF_COMPRESSION_NONE;
    TIFFGetFieldDefaulted(in, TIFF_TAG_COMPRESSION, &in_compression);
    // A scheme given on the command line applies to every directory. Otherwise each directory
    // keeps its own, and one this build cannot write falls back to no compression.
    const int compression = o.compression >= 0                      ? o.compression
                            : TIFFIsCODECConfigured(in_compression) ? static_cast<int>(in_compression)
                                                                    : static_cast<int>(TIFF_COMPRESSION_NONE);
    TakeLibraryError();
    Copier copier{in, out, o, name, progress, {}};
    const Result r = copier.Copy(compression);
    if (r != Result::kOk) {
      progress.Abandon();
      // A failed write names the output first and mentions the input after it, as in "directory 2
      // of a.tif: cannot write strip 5".
      const std::string where = r == Result::kWriteFailed ? o.output : name;
      Fail(where, "directory " + std::to_string(index) + (r == Result::kWriteFailed ? " of " + name : "") + ": " +
                      copier.why);
      status = 1;
      break;
    }
    ++*pages;
    TakeLibraryError();
    // Opening the file already made the first directory current, so the test for the last one
    // comes after the copy, not before.
    if (TIFFLastDirectory(in)) break;
    if (!TIFFReadDirectory(in)) {
      // Our own explanation is added only when the library has not recorded one. The number is
      // that of the directory that could not be reached.
      Fail(name, "cannot read directory " + std::to_string(index + 1) +
                     (!brennic_tools::LibraryErrorPending() ? ": the chain of directories is damaged" : ""));
      status = 1;
      break;
    }
  }
  // Every way out of the loop passes here, so the input is closed on failure too.
  TIFFClose(in);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  brennic_tools::ToolSetup("brennic-copy", kUsage);
  Options o;
  bool done = false;
  if (int status = Parse(argc, argv, &o, &done); status != 0 || done) return status;
  brennic_tools::InstallLibraryHandlers();
  // A file-size limit makes writes fail (reported, output removed) instead
  // of ending the program with a partial file.
  std::signal(SIGXFSZ, SIG_IGN);
  // The letters add up: "wb8" asks for a big-endian BigTIFF file.
  std::string mode = "w";
  if (o.byte_order == 'b') mode += 'b';
  if (o.bigtiff) mode += '8';
  // Opened once for the whole run. The inputs add their directories to this same file one after
  // another.
  TIFF* out = TIFFOpen(o.output.c_str(), mode.c_str());
  if (out == nullptr) {
    Fail(o.output, "cannot create the output file");
    return 1;
  }
  int pages = 0, status = 0;
  for (const std::string& name : o.inputs) {
    status = CopyFile(name, out, o, &pages);
    if (status != 0) break;
  }
  // TIFFClose returns no status, so a failure to finish the file shows only as a library error.
  // Clearing errors before the call and taking them after it leaves just those from closing.
  TakeLibraryError();
  TIFFClose(out);
  const std::string close_error = TakeLibraryError();
  // If a copy has already failed, that was reported, and a second message about the same output is
  // not needed.
  if (status == 0 && !close_error.empty()) {
    std::fprintf(stderr, "brennic-copy: %s: cannot finish the output file (%s)\n", o.output.c_str(),
                 close_error.c_str());
    status = 1;
  }
  if (status != 0) {
    // Removed only after it was closed, since closing may still write to it. Directories that had
    // been copied without error go with it.
    std::remove(o.output.c_str());
    return status;
  }
  if (!o.quiet)
    std::printf("brennic-copy: wrote %d director%s to %s\n", pages, pages == 1 ? "y" : "ies", o.output.c_str());
  return 0;
}
