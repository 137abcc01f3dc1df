// Shows what the TIFF library can do, on images the program makes itself:
// writes a multi-page classic TIFF and a big-endian, tiled BigTIFF into the
// output folder, reads both back, checks every pixel, prints each directory
// and saves the first page as a PPM picture.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brennic.h"

namespace {

// The makers, the writer and the reader rely on one layout: rows lie back to back, each RowBytes
// long, the top row first. The makers fill the fields by position, so their order matters.
struct Page {
  const char* title;
  uint32_t width, height;
  uint16_t bps, spp, photometric, format;
  // Counts only in the tiled file, where 0 stands for 32; the striped file ignores it.
  uint32_t tile;  // 0: strips of 16 rows
  std::vector<uint8_t> rows;  // packed rows, host byte order
};

// Rounds a row up to whole bytes: 99 one-bit pixels need (99 + 7) / 8 = 13. The product starts in
// 64 bits so that a wide page does not overflow 32.
uint64_t RowBytes(const Page& p) { return (uint64_t{p.width} * p.spp * p.bps + 7) / 8; }

Page MakeColourBars() {
  Page p{"RGB gradient with colour bars", 320, 200, 8, 3, TIFF_PHOTOMETRIC_RGB, TIFF_SAMPLE_FORMAT_UINT, 0, {}};
  p.rows.resize(RowBytes(p) * p.height);
  static const uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                      {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      uint8_t* px = &p.rows[(uint64_t{y} * p.width + x) * 3];
      if (y < 120) {
        // Eight bars of 40 pixels: x = 39 gives 312 / 320 = 0, x = 40 gives 1 and the last x, 319,
        // gives 7, so the index stays inside kBars.
        std::memcpy(px, kBars[x * 8 / p.width], 3);
      } else {
        px[0] = static_cast<uint8_t>(x * 255 / (p.width - 1));
        px[1] = static_cast<uint8_t>((y - 120) * 255 / 79);
        px[2] = static_cast<uint8_t>(255 - px[0]);
      }
    }
  return p;
}

Page MakeRings() {
  Page p{"16-bit grey rings", 200, 150, 16, 1, TIFF_PHOTOMETRIC_MIN_IS_BLACK, TIFF_SAMPLE_FORMAT_UINT, 32, {}};
  p.rows.resize(RowBytes(p) * p.height);
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      // The double constants matter: x and y are unsigned, and x - 100 in integers would wrap
      // around left of the centre.
      double r = std::hypot(x - 100.0, y - 75.0);
      uint16_t v = static_cast<uint16_t>(32767.5 + 32767.5 * std::cos(r / 4));
      std::memcpy(&p.rows[(uint64_t{y} * p.width + x) * 2], &v, 2);
    }
  return p;
}

Page MakeChecker() {
  Page p{"bilevel checkerboard", 99, 61, 1, 1, TIFF_PHOTOMETRIC_MIN_IS_WHITE, TIFF_SAMPLE_FORMAT_UINT, 0, {}};
  // The loop only sets bits, so it needs zeroed rows; this also leaves the 5 spare bits at the end
  // of each 13-byte row at 0.
  p.rows.assign(RowBytes(p) * p.height, 0);
  // Cells of 8 by 8 pixels alternate through the lowest bit of the xor. The leftmost pixel is the
  // highest bit of its byte: x = 9, y = 0 has 1 ^ 0 = 1 and sets 0x40 in byte 1.
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x)
      if (((x / 8) ^ (y / 8)) & 1) p.rows[y * RowBytes(p) + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  return p;
}

Page MakeFloatField() {
  Page p{"32-bit float field", 64, 48, 32, 1, TIFF_PHOTOMETRIC_MIN_IS_BLACK, TIFF_SAMPLE_FORMAT_IEEEFP, 16, {}};
  p.rows.resize(RowBytes(p) * p.height);
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      float v = std::sin(x / 7.0f) * std::cos(y / 5.0f);
      std::memcpy(&p.rows[(uint64_t{y} * p.width + x) * 4], &v, 4);
    }
  return p;
}

// Writes one page as the next directory: tags first, since the tile size and row layout follow
// from them, then the pixels, then the directory. Stops at the first failure and leaves closing
// and removing the file to main.
bool WritePage(TIFF* tif, const Page& p, uint16_t index, uint16_t total, bool tiled_file) {
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, p.width);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, p.height);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, p.bps);
  TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, p.spp);
  TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, p.photometric);
  TIFFSetField(tif, TIFF_TAG_SAMPLE_FORMAT, p.format);
  TIFFSetField(tif, TIFF_TAG_PLANAR_CONFIG, TIFF_PLANAR_CONTIG);
  TIFFSetField(tif, TIFF_TAG_PAGE_NUMBER, index, total);
  TIFFSetField(tif, TIFF_TAG_IMAGE_DESCRIPTION, p.title);
  TIFFSetField(tif, TIFF_TAG_SOFTWARE, "brennic-demo");
  TIFFSetField(tif, TIFF_TAG_X_RESOLUTION, 72.0);
  TIFFSetField(tif, TIFF_TAG_Y_RESOLUTION, 72.0);
  TIFFSetField(tif, TIFF_TAG_RESOLUTION_UNIT, TIFF_RESUNIT_INCH);
  const uint64_t line = RowBytes(p);
  const uint32_t tile = tiled_file ? (p.tile ? p.tile : 32) : 0;
  if (tile) {
    TIFFSetField(tif, TIFF_TAG_TILE_WIDTH, tile);
    TIFFSetField(tif, TIFF_TAG_TILE_LENGTH, tile);
    const uint64_t tile_row = (uint64_t{tile} * p.spp * p.bps + 7) / 8;
    std::vector<uint8_t> buf(static_cast<size_t>(TIFFTileSize(tif)));
    for (uint32_t y = 0; y < p.height; y += tile)
      for (uint32_t x = 0; x < p.width; x += tile) {
        // Tiles at the right and bottom edges are only partly filled below; without this they
        // would carry pixels of the tile before into the file.
        std::fill(buf.begin(), buf.end(), 0);
        // The tile sizes in use are 16 and 32, so a tile starts on a whole byte even at one bit
        // per pixel.
        const uint64_t x_bytes = uint64_t{x} * p.spp * p.bps / 8;
        // Cuts the copy at the end of the row. For the grey rings at x = 192, x_bytes is 384 of
        // 400, so n is 16 and not 64.
        const uint64_t n = std::min(tile_row, line - x_bytes);
        for (uint32_t r = 0; r < tile && y + r < p.height; ++r)
          std::memcpy(&buf[r * tile_row], &p.rows[(y + r) * line + x_bytes], n);
        if (TIFFWriteTile(tif, buf.data(), x, y, 0, 0) < 0) return false;
      }
  } else {
    TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, 16u);
    std::vector<uint8_t> row(line);
    for (uint32_t y = 0; y < p.height; ++y) {
      std::memcpy(row.data(), &p.rows[y * line], line);  // the library may swap the row in place
      if (TIFFWriteScanline(tif, row.data(), y, 0) != 1) return false;
    }
  }
  // Ends this page, so that the tags set by the next call go to a new directory.
  return TIFFWriteDirectory(tif) == 1;
}

// Reads the current directory's image into packed rows.
std::vector<uint8_t> ReadPage(TIFF* tif, const Page& p) {
  // The sizes come from p, not from the tags, so p must be the page written to this directory. A
  // failed read returns an empty vector, which equals no page's rows.
  const uint64_t line = RowBytes(p);
  std::vector<uint8_t> rows(line * p.height);
  if (TIFFIsTiled(tif)) {
    uint32_t tw = 0, tl = 0;
    TIFFGetField(tif, TIFF_TAG_TILE_WIDTH, &tw);
    TIFFGetField(tif, TIFF_TAG_TILE_LENGTH, &tl);
    const uint64_t tile_row = (uint64_t{tw} * p.spp * p.bps + 7) / 8;
    std::vector<uint8_t> buf(static_cast<size_t>(TIFFTileSize(tif)));
    for (uint32_t y = 0; y < p.height; y += tl)
      for (uint32_t x = 0; x < p.width; x += tw) {
        if (TIFFReadTile(tif, buf.data(), x, y, 0, 0) < 0) return {};
        const uint64_t x_bytes = uint64_t{x} * p.spp * p.bps / 8;
        // Mirrors WritePage and drops the padding of edge tiles. For the checkerboard at x = 96,
        // x_bytes is 12 of 13, so one byte is copied instead of 4.
        const uint64_t n = std::min(tile_row, line - x_bytes);
        for (uint32_t r = 0; r < tl && y + r < p.height; ++r)
          std::memcpy(&rows[(y + r) * line + x_bytes], &buf[r * tile_row], n);
      }
  } else {
    for (uint32_t y = 0; y < p.height; ++y)
      if (TIFFReadScanline(tif, &rows[y * line], y, 0) != 1) return {};
  }
  return rows;
}

const char* PhotometricName(uint16_t v) {
  static const char* const kNames[] = {"min-is-white", "min-is-black", "RGB", "palette", "mask",
                                       "separated", "YCbCr", "7", "CIE L*a*b*"};
  return v < 9 ? kNames[v] : "other";
}

// Prints each directory and compares directory i with pages[i]. True only if all match and the
// file has exactly as many directories as there are pages.
bool Describe(const char* path, const std::vector<Page>& pages) {
  TIFF* tif = TIFFOpen(path, "r");
  if (tif == nullptr) return false;
  std::printf("%s: %s, %s, %u directories\n", path, TIFFIsBigTIFF(tif) ? "BigTIFF" : "classic TIFF",
              TIFFIsBigEndian(tif) ? "big-endian (MM)" : "little-endian (II)", TIFFNumberOfDirectories(tif));
  bool ok = true;
  size_t i = 0;
  // TIFFOpen has already read the first directory, so the body runs before the first
  // TIFFReadDirectory, whose 0 ends the loop.
  do {
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0, photometric = 0, compression = 0, page = 0, pages_total = 0;
    char* description = nullptr;
    TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &w);
    TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFF_TAG_BITS_PER_SAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFF_TAG_SAMPLES_PER_PIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFF_TAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFF_TAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFF_TAG_PAGE_NUMBER, &page, &pages_total);
    TIFFGetField(tif, TIFF_TAG_IMAGE_DESCRIPTION, &description);
    const TIFFCodecEntry* codec = TIFFFindCODEC(compression);
    std::printf("  directory %u at offset %llu: \"%s\" (page %u of %u)\n", TIFFCurrentDirectory(tif),
                static_cast<unsigned long long>(TIFFCurrentDirOffset(tif)), description ? description : "",
                page + 1, pages_total);
    std::printf("    %u x %u, %u sample(s) of %u bits, %s, compression %s, ", w, h, spp, bps,
                PhotometricName(photometric), codec ? codec->name : "?");
    if (TIFFIsTiled(tif)) {
      uint32_t tw = 0, tl = 0;
      TIFFGetField(tif, TIFF_TAG_TILE_WIDTH, &tw);
      TIFFGetField(tif, TIFF_TAG_TILE_LENGTH, &tl);
      std::printf("%u tiles of %u x %u\n", TIFFNumberOfTiles(tif), tw, tl);
    } else {
      uint32_t rps = 0;
      TIFFGetFieldDefaulted(tif, TIFF_TAG_ROWS_PER_STRIP, &rps);
      std::printf("%u strips of %u rows\n", TIFFNumberOfStrips(tif), rps);
    }
    // The bound comes first: a directory beyond the last page counts as different and pages[i] is
    // not read.
    bool same = i < pages.size() && ReadPage(tif, pages[i]) == pages[i].rows;
    std::printf("    pixels read back: %s\n", same ? "identical to what was written" : "DIFFERENT");
    ok = ok && same;
    ++i;
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return ok && i == pages.size();
}

// The P6 header with 255 promises three 8-bit samples per pixel and no row padding, so p must be
// an 8-bit RGB page like the colour bars.
bool SavePpm(const std::string& path, const Page& p) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P6\n%u %u\n255\n", p.width, p.height);
  bool ok = std::fwrite(p.rows.data(), 1, p.rows.size(), f) == p.rows.size();
  // fclose stands first so that it runs even after a short write; it also flushes the buffer, so a
  // full disk may show only here.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

namespace {

// The one text behind --help, the usage shown on a mistake and the manual page.
const char kUsage[] =
    "Usage: brennic-demo [OUTPUT_FOLDER]\n"
    "Show what the TIFF library can do on images the program makes itself:\n"
    "write a four-page classic TIFF and a big-endian, tiled BigTIFF into\n"
    "OUTPUT_FOLDER (default: the current folder), read both back, check every\n"
    "pixel, print each directory and save the first page as a PPM picture.\n"
    "\n"
    "Options:\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Exit status: 0 when every page reads back exactly; 1 when a file cannot be\n"
    "written or reads back wrong; 2 for a mistake in the command line.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string out_dir = ".";
  int folders = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      const char* v = TIFFGetVersion();
      // "Version " has 8 characters, so the number starts at at + 8, and strcspn ends it at the
      // line break. Without the marker the precision 0 prints nothing.
      const char* at = std::strstr(v, "Version ");
      std::printf("brennic-demo %.*s\n", at != nullptr ? static_cast<int>(std::strcspn(at + 8, "\n")) : 0,
                  at != nullptr ? at + 8 : "");
      return 0;
    }
    if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "brennic-demo: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
    out_dir = a;
    ++folders;
  }
  if (folders > 1) {
    std::fprintf(stderr, "brennic-demo: one output folder at most\n%s", kUsage);
    return 2;
  }
  // A file-size limit makes writes fail (reported, file removed) instead of
  // ending the program with a partial file.
  std::signal(SIGXFSZ, SIG_IGN);
  std::printf("%s\n\n", TIFFGetVersion());
  // The order counts: Describe expects directory i to hold pages[i], and the first page must stay
  // the RGB one for SavePpm.
  const std::vector<Page> pages = {MakeColourBars(), MakeRings(), MakeChecker(), MakeFloatField()};
  struct Target {
    const char* leaf;
    const char* mode;
    bool tiled;
  };
  // In these modes b asks for big-endian, not for binary as in fopen, and 8 asks for BigTIFF.
  const Target targets[] = {{"demo_pages.tif", "w", false}, {"demo_pages_bigtiff.tif", "wb8", true}};
  bool ok = true;
  for (const Target& t : targets) {
    const std::string path = out_dir + "/" + t.leaf;
    TIFF* tif = TIFFOpen(path.c_str(), t.mode);
    if (tif == nullptr) {
      std::fprintf(stderr, "brennic-demo: cannot create %s\n", path.c_str());
      return 1;
    }
    bool written = true;
    for (size_t i = 0; i < pages.size() && written; ++i)
      written = WritePage(tif, pages[i], static_cast<uint16_t>(i), static_cast<uint16_t>(pages.size()), t.tiled);
    // Closing comes before both the removal and Describe, which opens the same path again and
    // needs the file complete.
    TIFFClose(tif);
    if (!written) {
      // A failed write (a full disk, say) leaves no partial file behind.
      std::fprintf(stderr, "brennic-demo: cannot write %s\n", path.c_str());
      std::remove(path.c_str());
      return 1;
    }
    // Describe is the left operand so that the second file is read back even if the first one
    // differed.
    ok = Describe(path.c_str(), pages) && ok;
    std::printf("\n");
  }
  const std::string ppm = out_dir + "/demo_page1.ppm";
  if (SavePpm(ppm, pages[0])) std::printf("first page saved as %s\n", ppm.c_str());
  std::printf("%s\n", ok ? "all pages written and read back exactly" : "SOMETHING WENT WRONG");
  return ok ? 0 : 1;
}
