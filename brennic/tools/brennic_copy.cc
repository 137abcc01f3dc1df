// brennic-copy: copies every directory of one or more TIFF files into one
// output file, optionally with another compression, strip or tile layout,
// planar configuration, byte order or BigTIFF.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brennic.h"

namespace {

struct Options {
  int compression = -1;  // -1: keep the input's when it can be written, else none
  uint32_t rows_per_strip = 0;
  uint32_t tile_width = 0, tile_length = 0;
  bool bigtiff = false;
  int byte_order = 0;  // 0 keep host default, 'b' big, 'l' little
  int planar = 0;      // 0 keep
  int predictor = 0;   // 0 none set, else the Predictor value for the output codec
  std::vector<std::string> inputs;
  std::string output;
};

void Usage() {
  std::fprintf(stderr,
               "usage: brennic-copy [options] input.tif... output.tif\n"
               "  --compression SCHEME   none, lzw, packbits, g3, g4, rle or a number\n"
               "  --strips ROWS          write strips of ROWS rows\n"
               "  --tiles WxH            write tiles of W x H pixels (multiples of 16)\n"
               "  --bigtiff              write a BigTIFF file\n"
               "  --byte-order big|little\n"
               "  --planar contig|separate\n"
               "  --predictor 1|2|3      none, horizontal differencing, floating point (with lzw)\n");
}

int SchemeOf(const char* name) {
  struct Named {
    const char* name;
    int scheme;
  };
  static const Named kNames[] = {{"none", TIFF_COMPRESSION_NONE},     {"lzw", TIFF_COMPRESSION_LZW},
                                 {"packbits", TIFF_COMPRESSION_PACKBITS}, {"g3", TIFF_COMPRESSION_CCITT_FAX3},
                                 {"g4", TIFF_COMPRESSION_CCITT_FAX4}, {"rle", TIFF_COMPRESSION_CCITT_RLE}};
  for (const Named& n : kNames)
    if (std::strcmp(n.name, name) == 0) return n.scheme;
  char* end = nullptr;
  long v = std::strtol(name, &end, 10);
  if (end != name && *end == '\0' && v > 0 && v < 65536) return static_cast<int>(v);
  return -1;
}

bool Parse(int argc, char** argv, Options* o) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "brennic-copy: %s needs a value\n", what);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--compression") {
      const char* v = value("--compression");
      if (v == nullptr) return false;
      o->compression = SchemeOf(v);
      if (o->compression < 0) {
        std::fprintf(stderr, "brennic-copy: unknown compression scheme \"%s\"\n", v);
        return false;
      }
      if (!TIFFIsCODECConfigured(static_cast<uint16_t>(o->compression))) {
        std::fprintf(stderr, "brennic-copy: compression scheme \"%s\" is not available in this build\n", v);
        return false;
      }
    } else if (a == "--strips") {
      const char* v = value("--strips");
      if (v == nullptr) return false;
      long rows = std::strtol(v, nullptr, 10);
      if (rows <= 0) {
        std::fprintf(stderr, "brennic-copy: --strips needs a positive number of rows\n");
        return false;
      }
      o->rows_per_strip = static_cast<uint32_t>(rows);
    } else if (a == "--tiles") {
      const char* v = value("--tiles");
      if (v == nullptr) return false;
      unsigned w = 0, h = 0;
      if (std::sscanf(v, "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w % 16 || h % 16) {
        std::fprintf(stderr, "brennic-copy: --tiles needs WxH with both multiples of 16\n");
        return false;
      }
      o->tile_width = w;
      o->tile_length = h;
    } else if (a == "--bigtiff") {
      o->bigtiff = true;
    } else if (a == "--byte-order") {
      const char* v = value("--byte-order");
      if (v == nullptr) return false;
      if (std::strcmp(v, "big") == 0) {
        o->byte_order = 'b';
      } else if (std::strcmp(v, "little") == 0) {
        o->byte_order = 'l';
      } else {
        std::fprintf(stderr, "brennic-copy: --byte-order is big or little\n");
        return false;
      }
    } else if (a == "--planar") {
      const char* v = value("--planar");
      if (v == nullptr) return false;
      if (std::strcmp(v, "contig") == 0) {
        o->planar = TIFF_PLANAR_CONTIG;
      } else if (std::strcmp(v, "separate") == 0) {
        o->planar = TIFF_PLANAR_SEPARATE;
      } else {
        std::fprintf(stderr, "brennic-copy: --planar is contig or separate\n");
        return false;
      }
    } else if (a == "--predictor") {
      const char* v = value("--predictor");
      if (v == nullptr) return false;
      if (std::strcmp(v, "1") != 0 && std::strcmp(v, "2") != 0 && std::strcmp(v, "3") != 0) {
        std::fprintf(stderr, "brennic-copy: --predictor is 1, 2 or 3\n");
        return false;
      }
      o->predictor = v[0] - '0';
    } else if (a == "--help" || a == "-h") {
      Usage();
      std::exit(0);
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "brennic-copy: unknown option %s\n", a.c_str());
      return false;
    } else {
      files.push_back(a);
    }
  }
  if (o->rows_per_strip && o->tile_width) {
    std::fprintf(stderr, "brennic-copy: --strips and --tiles exclude each other\n");
    return false;
  }
  if (files.size() < 2) {
    Usage();
    return false;
  }
  o->output = files.back();
  files.pop_back();
  o->inputs = files;
  return true;
}

// One image held as planes of packed rows ("unit rows": one row, or one
// block of rows for subsampled YCbCr).
struct Image {
  uint32_t width = 0, height = 0;
  uint16_t bps = 1, spp = 1, planar = 1, photometric = 1, format = 1;
  uint16_t sub_h = 1, sub_v = 1;
  uint32_t unit_rows = 1;        // image rows per unit row
  uint64_t unit_bytes = 0;       // bytes of one unit row of one plane
  uint32_t units = 0;            // unit rows per plane
  std::vector<std::vector<uint8_t>> planes;
};

bool ReadImage(TIFF* in, Image* img) {
  TIFFGetField(in, TIFF_TAG_IMAGE_WIDTH, &img->width);
  TIFFGetField(in, TIFF_TAG_IMAGE_LENGTH, &img->height);
  TIFFGetFieldDefaulted(in, TIFF_TAG_BITS_PER_SAMPLE, &img->bps);
  TIFFGetFieldDefaulted(in, TIFF_TAG_SAMPLES_PER_PIXEL, &img->spp);
  TIFFGetFieldDefaulted(in, TIFF_TAG_PLANAR_CONFIG, &img->planar);
  TIFFGetFieldDefaulted(in, TIFF_TAG_PHOTOMETRIC, &img->photometric);
  TIFFGetFieldDefaulted(in, TIFF_TAG_SAMPLE_FORMAT, &img->format);
  if (img->photometric == TIFF_PHOTOMETRIC_YCBCR && img->planar == TIFF_PLANAR_CONTIG && img->spp == 3) {
    TIFFGetFieldDefaulted(in, TIFF_TAG_YCBCR_SUBSAMPLING, &img->sub_h, &img->sub_v);
  }
  img->unit_rows = img->sub_v > 1 ? img->sub_v : 1;
  const int nplanes = img->planar == TIFF_PLANAR_SEPARATE ? img->spp : 1;
  img->unit_bytes = img->sub_h * img->sub_v > 1 ? TIFFVStripSize64(in, img->unit_rows) : TIFFScanlineSize64(in);
  img->units = (img->height + img->unit_rows - 1) / img->unit_rows;
  if (img->unit_bytes == 0 || img->units == 0) return false;
  const uint64_t plane_bytes = img->unit_bytes * img->units;
  if (plane_bytes > (1ull << 33)) return false;
  img->planes.assign(nplanes, std::vector<uint8_t>(plane_bytes));
  if (TIFFIsTiled(in)) {
    if (img->sub_h * img->sub_v > 1) return false;
    uint32_t tw = 0, tl = 0;
    TIFFGetField(in, TIFF_TAG_TILE_WIDTH, &tw);
    TIFFGetField(in, TIFF_TAG_TILE_LENGTH, &tl);
    const int32_t tile_size = TIFFTileSize(in);
    const int32_t tile_row = TIFFTileRowSize(in);
    if (tile_size <= 0 || tile_row <= 0) return false;
    std::vector<uint8_t> tile(static_cast<size_t>(tile_size));
    const uint64_t per_pixel_bits = static_cast<uint64_t>(img->bps) * (nplanes == 1 ? img->spp : 1);
    for (int p = 0; p < nplanes; ++p)
      for (uint32_t y = 0; y < img->height; y += tl)
        for (uint32_t x = 0; x < img->width; x += tw) {
          if (TIFFReadTile(in, tile.data(), x, y, 0, static_cast<uint16_t>(p)) < 0) return false;
          const uint64_t x_bytes = x * per_pixel_bits / 8;
          const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(tile_row), img->unit_bytes - x_bytes);
          for (uint32_t r = 0; r < tl && y + r < img->height; ++r)
            std::memcpy(img->planes[p].data() + (y + r) * img->unit_bytes + x_bytes,
                        tile.data() + static_cast<uint64_t>(r) * tile_row, n);
        }
    return true;
  }
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(in, TIFF_TAG_ROWS_PER_STRIP, &rps);
  if (rps > img->height) rps = img->height;
  const uint32_t strips_per_plane = (img->height + rps - 1) / rps;
  const int64_t strip_size = TIFFStripSize64(in);
  if (strip_size <= 0 || strip_size > 0x7FFFFFFF) return false;
  std::vector<uint8_t> strip(static_cast<size_t>(strip_size));
  for (int p = 0; p < nplanes; ++p)
    for (uint32_t s = 0; s < strips_per_plane; ++s) {
      int32_t n = TIFFReadEncodedStrip(in, p * strips_per_plane + s, strip.data(), -1);
      if (n < 0) return false;
      const uint64_t at = static_cast<uint64_t>(s) * rps / img->unit_rows * img->unit_bytes;
      std::memcpy(img->planes[p].data() + at, strip.data(), std::min<uint64_t>(n, img->planes[p].size() - at));
    }
  return true;
}

uint64_t GetBits(const uint8_t* row, uint64_t bit, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((row[bit / 8] >> (7 - bit % 8)) & 1);
  return v;
}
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

// Rearranges the samples between interleaved and separate planes.
bool ChangePlanar(Image* img, uint16_t planar) {
  if (img->planar == planar || img->spp == 1) {
    img->planar = planar;
    return true;
  }
  if (img->sub_h * img->sub_v > 1) return false;
  const uint64_t contig_row = (static_cast<uint64_t>(img->width) * img->spp * img->bps + 7) / 8;
  const uint64_t plane_row = (static_cast<uint64_t>(img->width) * img->bps + 7) / 8;
  std::vector<std::vector<uint8_t>> out;
  const bool to_separate = planar == TIFF_PLANAR_SEPARATE;
  if (to_separate) {
    out.assign(img->spp, std::vector<uint8_t>(plane_row * img->height));
  } else {
    out.assign(1, std::vector<uint8_t>(contig_row * img->height));
  }
  const int bps = img->bps;
  const size_t bytes = bps % 8 == 0 ? bps / 8 : 0;
  for (uint32_t y = 0; y < img->height; ++y)
    for (uint32_t x = 0; x < img->width; ++x)
      for (int c = 0; c < img->spp; ++c) {
        const uint64_t ci = static_cast<uint64_t>(x) * img->spp + c;
        uint8_t* contig = (to_separate ? img->planes[0].data() : out[0].data()) + y * contig_row;
        uint8_t* sep = (to_separate ? out[c].data() : img->planes[c].data()) + y * plane_row;
        if (bytes) {
          if (to_separate) {
            std::memcpy(sep + x * bytes, contig + ci * bytes, bytes);
          } else {
            std::memcpy(contig + ci * bytes, sep + x * bytes, bytes);
          }
        } else if (to_separate) {
          PutBits(sep, static_cast<uint64_t>(x) * bps, bps, GetBits(contig, ci * bps, bps));
        } else {
          PutBits(contig, ci * bps, bps, GetBits(sep, static_cast<uint64_t>(x) * bps, bps));
        }
      }
  img->planes.swap(out);
  img->planar = planar;
  img->unit_bytes = to_separate ? plane_row : contig_row;
  return true;
}

void CopyTags(TIFF* in, TIFF* out, const Image& img) {
  TIFFSetField(out, TIFF_TAG_IMAGE_WIDTH, img.width);
  TIFFSetField(out, TIFF_TAG_IMAGE_LENGTH, img.height);
  TIFFSetField(out, TIFF_TAG_BITS_PER_SAMPLE, img.bps);
  TIFFSetField(out, TIFF_TAG_SAMPLES_PER_PIXEL, img.spp);
  TIFFSetField(out, TIFF_TAG_PLANAR_CONFIG, img.planar);
  TIFFSetField(out, TIFF_TAG_PHOTOMETRIC, img.photometric);
  TIFFSetField(out, TIFF_TAG_SAMPLE_FORMAT, img.format);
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
  if (img.sub_h * img.sub_v > 1) TIFFSetField(out, TIFF_TAG_YCBCR_SUBSAMPLING, img.sub_h, img.sub_v);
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
  static const uint32_t kBlobs[] = {TIFF_TAG_ICC_PROFILE, TIFF_TAG_XML_PACKET, TIFF_TAG_PHOTOSHOP};
  for (uint32_t tag : kBlobs) {
    uint32_t n = 0;
    void* data = nullptr;
    if (TIFFGetField(in, tag, &n, &data) && data != nullptr) TIFFSetField(out, tag, n, data);
  }
}

bool WriteImage(TIFF* out, const Image& img, const Options& o, int compression) {
  TIFFSetField(out, TIFF_TAG_COMPRESSION, compression);
  if (o.predictor != 0 && !TIFFSetField(out, TIFF_TAG_PREDICTOR, o.predictor)) {
    std::fprintf(stderr, "brennic-copy: --predictor needs a compression that takes one (lzw)\n");
    return false;
  }
  const int nplanes = static_cast<int>(img.planes.size());
  if (o.tile_width) {
    if (img.sub_h * img.sub_v > 1) {
      std::fprintf(stderr, "brennic-copy: subsampled YCbCr images are copied as strips only\n");
      return false;
    }
    TIFFSetField(out, TIFF_TAG_TILE_WIDTH, o.tile_width);
    TIFFSetField(out, TIFF_TAG_TILE_LENGTH, o.tile_length);
    const int32_t tile_size = TIFFTileSize(out), tile_row = TIFFTileRowSize(out);
    if (tile_size <= 0) return false;
    std::vector<uint8_t> tile(static_cast<size_t>(tile_size));
    const uint64_t per_pixel_bits = static_cast<uint64_t>(img.bps) * (nplanes == 1 ? img.spp : 1);
    for (int p = 0; p < nplanes; ++p)
      for (uint32_t y = 0; y < img.height; y += o.tile_length)
        for (uint32_t x = 0; x < img.width; x += o.tile_width) {
          std::fill(tile.begin(), tile.end(), 0);
          const uint64_t x_bytes = x * per_pixel_bits / 8;
          const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(tile_row), img.unit_bytes - x_bytes);
          for (uint32_t r = 0; r < o.tile_length && y + r < img.height; ++r)
            std::memcpy(tile.data() + static_cast<uint64_t>(r) * tile_row,
                        img.planes[p].data() + (y + r) * img.unit_bytes + x_bytes, n);
          if (TIFFWriteTile(out, tile.data(), x, y, 0, static_cast<uint16_t>(p)) < 0) return false;
        }
  } else {
    uint32_t rps = o.rows_per_strip ? o.rows_per_strip : TIFFDefaultStripSize(out, 0);
    if (img.unit_rows > 1) rps = (rps + img.unit_rows - 1) / img.unit_rows * img.unit_rows;
    if (rps > img.height) rps = img.height;
    TIFFSetField(out, TIFF_TAG_ROWS_PER_STRIP, rps);
    const uint32_t strips = (img.height + rps - 1) / rps;
    const uint32_t units_per_strip = rps / img.unit_rows;
    for (int p = 0; p < nplanes; ++p)
      for (uint32_t s = 0; s < strips; ++s) {
        const uint64_t first = static_cast<uint64_t>(s) * units_per_strip;
        const uint64_t count = std::min<uint64_t>(units_per_strip, img.units - first);
        std::vector<uint8_t> copy(img.planes[p].begin() + first * img.unit_bytes,
                                  img.planes[p].begin() + (first + count) * img.unit_bytes);
        if (TIFFWriteEncodedStrip(out, p * strips + s, copy.data(), static_cast<int32_t>(copy.size())) < 0)
          return false;
      }
  }
  return TIFFWriteDirectory(out) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) return 2;
  std::string mode = "w";
  if (o.byte_order == 'b') mode += 'b';
  if (o.bigtiff) mode += '8';
  TIFF* out = TIFFOpen(o.output.c_str(), mode.c_str());
  if (out == nullptr) {
    std::fprintf(stderr, "brennic-copy: cannot create %s\n", o.output.c_str());
    return 1;
  }
  int pages = 0;
  bool ok = true;
  for (const std::string& name : o.inputs) {
    TIFF* in = TIFFOpen(name.c_str(), "r");
    if (in == nullptr) {
      std::fprintf(stderr, "brennic-copy: cannot read %s\n", name.c_str());
      ok = false;
      break;
    }
    do {
      Image img;
      if (!ReadImage(in, &img)) {
        std::fprintf(stderr, "brennic-copy: %s: cannot read the image of directory %u\n", name.c_str(),
                     TIFFCurrentDirectory(in));
        ok = false;
        break;
      }
      if (o.planar && !ChangePlanar(&img, static_cast<uint16_t>(o.planar))) {
        std::fprintf(stderr, "brennic-copy: %s: cannot change the planar configuration of this image\n", name.c_str());
        ok = false;
        break;
      }
      uint16_t in_compression = TIFF_COMPRESSION_NONE;
      TIFFGetFieldDefaulted(in, TIFF_TAG_COMPRESSION, &in_compression);
      int compression = o.compression >= 0                           ? o.compression
                        : TIFFIsCODECConfigured(in_compression) ? static_cast<int>(in_compression)
                                                                     : static_cast<int>(TIFF_COMPRESSION_NONE);
      CopyTags(in, out, img);
      if (!WriteImage(out, img, o, compression)) {
        std::fprintf(stderr, "brennic-copy: %s: cannot write directory %u\n", name.c_str(), TIFFCurrentDirectory(in));
        ok = false;
        break;
      }
      ++pages;
    } while (TIFFReadDirectory(in));
    TIFFClose(in);
    if (!ok) break;
  }
  TIFFClose(out);
  if (!ok) {
    std::remove(o.output.c_str());
    return 1;
  }
  std::printf("brennic-copy: wrote %d director%s to %s\n", pages, pages == 1 ? "y" : "ies", o.output.c_str());
  return 0;
}
