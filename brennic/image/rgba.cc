// The RGBA image reader: converts the image of the current directory, of
// whatever photometric interpretation, depth, layout and orientation, into
// packed 32-bit pixels. TIFFRGBAImageBegin chooses a "get" routine (how
// strips or tiles are read) and a "put" routine (how one block of samples
// becomes pixels) once; the get routine then runs the put routine block by
// block.
//
// Put routines take their area in pixels: w x h pixels are written, `toSkew`
// is added to the output after each row (negative when the raster is filled
// from the bottom) and `fromSkew` counts the source pixels each row leaves
// unused. Every put routine turns `fromSkew` into its own source units, so a
// block never reads past the row it was given.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/handle.h"
#include "image/color.h"
#include "image/rgba_kernels.h"

namespace brennic::detail {
namespace {

// Pseudo tags of codecs that can deliver another form of their data: the
// JPEG codec's colour mode (1: RGB) and the LogLuv codec's data format
// (3: 8-bit samples).
constexpr uint32_t kJpegColorModeTag = 65538;
constexpr uint32_t kLogLuvDataFormatTag = 65560;
constexpr int kLogLuvDataFormat8Bit = 3;

constexpr uint16_t kPhotometricLogL = 32844;
constexpr uint16_t kPhotometricLogLuv = 32845;

// Equals the emsg[1024] of the public functions. Reason writes up to this many bytes, so a
// caller's buffer must be at least this large.
constexpr int kEmsgSize = 1024;

void Reason(char* emsg, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats the reason for a refusal into the caller's buffer, cut to fit and terminated. A null
// buffer means the caller does not want the text.
void Reason(char* emsg, const char* fmt, ...) {
  if (emsg == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(emsg, kEmsgSize, fmt, ap);
  va_end(ap);
}

constexpr const char kPhotometricName[] = "PhotometricInterpretation";

// The maps below depend on this list: 1, 2, 4 and 8 divide a byte evenly, and 16 is handled as
// whole two-byte samples.
bool ValidDepth(uint16_t bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16; }

// Begin uses this to choose between the two grey interpretations when the file does not say which
// one it has.
bool IsCcitt(uint16_t compression) {
  return compression == TIFF_COMPRESSION_CCITT_RLE || compression == TIFF_COMPRESSION_CCITT_FAX3 ||
         compression == TIFF_COMPRESSION_CCITT_FAX4 || compression == TIFF_COMPRESSION_CCITT_RLEW;
}

// The count is reported as 0 when there is no array, so a caller that sees at least 1 may read
// kinds[0].
uint16_t ExtraSampleCount(TIFF* tif, const uint16_t** kinds) {
  uint16_t count = 0;
  uint16_t* k = nullptr;
  TIFFGetFieldDefaulted(tif, TIFF_TAG_EXTRA_SAMPLES, &count, &k);
  *kinds = k;
  return k == nullptr ? 0 : count;
}

// The refusals shared by the check and by TIFFRGBAImageBegin, for one
// photometric value. `channels` is the number of colour samples.
bool CheckPhotometric(TIFF* tif, uint16_t photometric, int channels, char* emsg) {
  const TIFFDirValues& d = tif->dir;
  const bool contig = d.planarConfig == TIFF_PLANAR_CONTIG;
  switch (photometric) {
    case TIFF_PHOTOMETRIC_MIN_IS_WHITE:
    case TIFF_PHOTOMETRIC_MIN_IS_BLACK:
    case TIFF_PHOTOMETRIC_PALETTE:
      // Below 8 bits the put routines expand each byte into neighbouring pixels through a map and
      // cannot step over further samples packed between them, so more than one sample per pixel is
      // refused.
      if (contig && d.samplesPerPixel != 1 && d.bitsPerSample < 8) {
        Reason(emsg, "Sorry, can not handle contiguous data with %s=%d, and %s=%d and Bits/Sample=%d",
               kPhotometricName, photometric, "Samples/pixel", d.samplesPerPixel, d.bitsPerSample);
        return false;
      }
      return true;
    // Passed here whatever the depth or subsampling. Those limits show up later, when PickContig
    // or PickSeparate finds no put routine, so TIFFRGBAImageOK can accept an image that
    // TIFFRGBAImageBegin then refuses.
    case TIFF_PHOTOMETRIC_YCBCR:
    case TIFF_PHOTOMETRIC_CIELAB:
      return true;
    case TIFF_PHOTOMETRIC_RGB:
      if (channels < 3) {
        Reason(emsg, "Sorry, can not handle RGB image with %s=%d", "Color channels", channels);
        return false;
      }
      return true;
    case TIFF_PHOTOMETRIC_SEPARATED: {
      uint16_t inkset = 1;
      TIFFGetFieldDefaulted(tif, TIFF_TAG_INK_SET, &inkset);
      if (inkset != 1) {
        Reason(emsg, "Sorry, can not handle separated image with %s=%d", "InkSet", inkset);
        return false;
      }
      // The CMYK put routines read four samples of each pixel.
      if (d.samplesPerPixel < 4) {
        Reason(emsg, "Sorry, can not handle separated image with %s=%d", "Samples/pixel", d.samplesPerPixel);
        return false;
      }
      return true;
    }
    case kPhotometricLogL:
      if (d.compression != TIFF_COMPRESSION_VANTOLOG) {
        Reason(emsg, "Sorry, LogL data must have %s=%d", "Compression", TIFF_COMPRESSION_VANTOLOG);
        return false;
      }
      return true;
    case kPhotometricLogLuv:
      if (d.compression != TIFF_COMPRESSION_VANTOLOG && d.compression != TIFF_COMPRESSION_VANTOLOG24) {
        Reason(emsg, "Sorry, LogLuv data must have %s=%d or %d", "Compression", TIFF_COMPRESSION_VANTOLOG,
               TIFF_COMPRESSION_VANTOLOG24);
        return false;
      }
      if (!contig) {
        Reason(emsg, "Sorry, can not handle LogLuv images with %s=%d", "Planarconfiguration", d.planarConfig);
        return false;
      }
      return true;
    default:
      Reason(emsg, "Sorry, can not handle image with %s=%d", kPhotometricName, photometric);
      return false;
  }
}

// ---- Orientation ----

enum : int { kFlipNone = 0, kFlipVertically = 1, kFlipHorizontally = 2 };

// Tells which mirrorings turn the file's orientation into the requested one. File 1 (top left)
// with request 4 (bottom left) reads kTable[0][3], a vertical flip. Values outside 1 to 8 give no
// flip.
int FlipFor(uint16_t file, uint16_t requested) {
  if (file < 1 || file > 8 || requested < 1 || requested > 8) return kFlipNone;
  // Orientations 5..8 (rows and columns exchanged) are handled as 1..4.
  static const int kTable[4][4] = {
      {kFlipNone, kFlipHorizontally, kFlipHorizontally | kFlipVertically, kFlipVertically},
      {kFlipHorizontally, kFlipNone, kFlipVertically, kFlipHorizontally | kFlipVertically},
      {kFlipHorizontally | kFlipVertically, kFlipVertically, kFlipNone, kFlipHorizontally},
      {kFlipVertically, kFlipHorizontally | kFlipVertically, kFlipHorizontally, kFlipNone},
  };
  return kTable[(file - 1) % 4][(requested - 1) % 4];
}

// Swaps from both ends towards the middle. For n = 5 it swaps 0 with 4 and 1 with 3 and leaves 2
// alone; for n of 0 or 1 the loop does not start.
void ReverseRow(uint32_t* row, uint32_t n) {
  for (uint32_t i = 0, j = n; i + 1 < j; ++i) {
    --j;
    const uint32_t t = row[i];
    row[i] = row[j];
    row[j] = t;
  }
}

// ---- Maps ----

bool BuildSampleMap(TIFFRGBAImageCtx* ctx) {
  TIFF* tif = ctx->handle;
  // At 16 bits the map has 256 entries, because PutContigGrey16 looks pixels up by the high byte
  // of the sample.
  const uint32_t range = ctx->bitsPerSample == 16 ? 255 : (1u << ctx->bitsPerSample) - 1;
  ctx->sampleMap = static_cast<uint8_t*>(_TIFFmalloc(static_cast<int32_t>(range + 1)));
  if (ctx->sampleMap == nullptr) {
    TIFFErrorExt(tif->clientData, tif->fileName, "No space for photometric conversion table");
    return false;
  }
  for (uint32_t x = 0; x <= range; ++x) {
    // Inverting here means the later steps need not know about min-is-white: bwMap already holds
    // the final greys.
    const uint32_t v = ctx->photometric == TIFF_PHOTOMETRIC_MIN_IS_WHITE ? range - x : x;
    // Stretches the sample range to 0..255. At 2 bits the range is 3, so samples 0, 1, 2 and 3
    // become 0, 85, 170 and 255.
    ctx->sampleMap[x] = static_cast<uint8_t>(v * 255 / range);
  }
  return true;
}

// A map from each byte value to the pixels it holds: one block of 256
// pointers followed by 256 x pixels-per-byte pixels.
uint32_t** AllocatePixelMap(int per_byte) {
  // Pointers and pixels share one allocation, so one _TIFFfree releases the map. The pointers come
  // first, which leaves the pixels after them aligned. For 4-bit samples with 8-byte pointers this
  // is 2048 + 2048 bytes.
  const int32_t bytes = 256 * static_cast<int32_t>(sizeof(uint32_t*)) + 256 * per_byte * 4;
  auto** map = static_cast<uint32_t**>(_TIFFmalloc(bytes));
  if (map == nullptr) return nullptr;
  auto* pixels = reinterpret_cast<uint32_t*>(map + 256);
  for (int i = 0; i < 256; ++i) map[i] = pixels + i * per_byte;
  return map;
}

int PixelsPerByte(uint16_t bits) { return bits >= 8 ? 1 : 8 / bits; }

// Works out the finished pixels for each possible byte, so the put routines do no arithmetic on
// the samples. It reads ctx->sampleMap, which must have been built before.
bool BuildGreyMap(TIFFRGBAImageCtx* ctx) {
  TIFF* tif = ctx->handle;
  const int per_byte = PixelsPerByte(ctx->bitsPerSample);
  ctx->bwMap = AllocatePixelMap(per_byte);
  if (ctx->bwMap == nullptr) {
    TIFFErrorExt(tif->clientData, tif->fileName, "No space for B&W mapping table");
    return false;
  }
  // At 16 bits the index is the sample's high byte, so the map is made as for 8 bits.
  const int bits = ctx->bitsPerSample >= 8 ? 8 : ctx->bitsPerSample;
  const unsigned mask = (1u << bits) - 1;
  for (int i = 0; i < 256; ++i) {
    for (int k = 0; k < per_byte; ++k) {
      // The leftmost pixel sits in the highest bits. At 2 bits, byte 0x1B is 00 01 10 11: shifts
      // of 6, 4, 2 and 0 give the fields 0, 1, 2 and 3 for k = 0 to 3.
      const unsigned field = (static_cast<unsigned>(i) >> (8 - bits * (k + 1))) & mask;
      const uint32_t c = ctx->sampleMap[field];
      ctx->bwMap[i][k] = PackPixel(c, c, c, 255);
    }
  }
  return true;
}

// Turns the colour map into ready pixels for each byte value. It narrows ctx's colour arrays in
// place, so it must run on the copies from CopyColourMaps and once per context. PickContig has
// already ruled out depths above 8.
bool BuildPaletteMap(TIFFRGBAImageCtx* ctx) {
  TIFF* tif = ctx->handle;
  const uint32_t n = 1u << ctx->bitsPerSample;
  bool wide = false;
  // Colour maps come with 16-bit or with 8-bit entries, and nothing else marks which. One entry of
  // 256 or more settles it for all three arrays; 0xFF00 then becomes 255.
  for (uint32_t i = 0; i < n && !wide; ++i)
    wide = ctx->redMap[i] >= 256 || ctx->greenMap[i] >= 256 || ctx->blueMap[i] >= 256;
  if (wide) {
    for (uint32_t i = 0; i < n; ++i) {
      ctx->redMap[i] = static_cast<uint16_t>(ctx->redMap[i] >> 8);
      ctx->greenMap[i] = static_cast<uint16_t>(ctx->greenMap[i] >> 8);
      ctx->blueMap[i] = static_cast<uint16_t>(ctx->blueMap[i] >> 8);
    }
  } else {
    TIFFWarningExt(tif->clientData, tif->fileName, "Assuming 8-bit colormap");
  }
  const int per_byte = PixelsPerByte(ctx->bitsPerSample);
  ctx->paletteMap = AllocatePixelMap(per_byte);
  if (ctx->paletteMap == nullptr) {
    TIFFErrorExt(tif->clientData, tif->fileName, "No space for Palette mapping table");
    return false;
  }
  const int bits = ctx->bitsPerSample;
  const unsigned mask = (1u << bits) - 1;
  for (int i = 0; i < 256; ++i) {
    for (int k = 0; k < per_byte; ++k) {
      // Same bit order as in BuildGreyMap, with the leftmost pixel in the highest bits.
      const unsigned index = (static_cast<unsigned>(i) >> (8 - bits * (k + 1))) & mask;
      ctx->paletteMap[i][k] =
          PackPixel(ctx->redMap[index] & 0xFF, ctx->greenMap[index] & 0xFF, ctx->blueMap[index] & 0xFF, 255);
    }
  }
  return true;
}

// Builds a 256 x 256 table holding colour times alpha, one row of 256 per alpha value. The put
// routines pick the row by alpha once and then look up each colour in it.
bool BuildUnassocToAssoc(TIFFRGBAImageCtx* ctx) {
  ctx->unassocToAssoc = static_cast<uint8_t*>(_TIFFmalloc(65536));
  if (ctx->unassocToAssoc == nullptr) {
    TIFFErrorExt(ctx->handle->clientData, "BuildMapUaToAa", "Out of memory");
    return false;
  }
  // Adding 127 rounds to the nearest value. Alpha 128 with colour 200 gives (25600 + 127) / 255 =
  // 100; alpha 255 returns the colour unchanged and alpha 0 gives 0.
  for (uint32_t a = 0; a < 256; ++a)
    for (uint32_t v = 0; v < 256; ++v) ctx->unassocToAssoc[a * 256 + v] = static_cast<uint8_t>((a * v + 127) / 255);
  return true;
}

// One entry for each 16-bit value, so a sample can index the table without a range check.
bool BuildDepth16To8(TIFFRGBAImageCtx* ctx) {
  ctx->depth16To8 = static_cast<uint8_t*>(_TIFFmalloc(65536));
  if (ctx->depth16To8 == nullptr) {
    TIFFErrorExt(ctx->handle->clientData, "BuildMapBitdepth16To8", "Out of memory");
    return false;
  }
  // 65535 is 255 * 257, so dividing by 257 maps the full range onto 0..255, and 128 rounds. 32768
  // gives 32896 / 257 = 128, and 65535 gives 255.
  for (uint32_t i = 0; i < 65536; ++i) ctx->depth16To8[i] = static_cast<uint8_t>((i + 128) / 257);
  return true;
}

// Prepares the conversion tables from the file's luma coefficients and reference levels. The
// tables belong to the context and FreeContext releases them.
bool InitYCbCr(TIFFRGBAImageCtx* ctx) {
  TIFF* tif = ctx->handle;
  if (ctx->ycbcrState == nullptr) {
    ctx->ycbcrState = static_cast<TIFFYCbCrTables*>(_TIFFmalloc(sizeof(TIFFYCbCrTables)));
    if (ctx->ycbcrState == nullptr) {
      TIFFErrorExt(tif->clientData, "initYCbCrConversion", "No space for YCbCr->RGB conversion state");
      return false;
    }
  }
  float* luma = nullptr;
  float* ref = nullptr;
  TIFFGetFieldDefaulted(tif, TIFF_TAG_YCBCR_COEFFICIENTS, &luma);
  TIFFGetFieldDefaulted(tif, TIFF_TAG_REFERENCE_BLACK_WHITE, &ref);
  static const float kLuma[3] = {0.299f, 0.587f, 0.114f};
  static const float kRef[6] = {0, 255, 128, 255, 128, 255};
  // Where the directory yields no array, the constants above stand in, so the fill gets a valid
  // pointer in either case.
  YCbCrTablesFill(ctx->ycbcrState, luma != nullptr ? luma : kLuma, ref != nullptr ? ref : kRef);
  return true;
}

// Builds the L*a*b* tables for the default display and the file's white point.
bool InitCIELab(TIFFRGBAImageCtx* ctx) {
  TIFF* tif = ctx->handle;
  ctx->cielabState = static_cast<TIFFCIELabTables*>(_TIFFmalloc(sizeof(TIFFCIELabTables)));
  if (ctx->cielabState == nullptr) {
    TIFFErrorExt(tif->clientData, "initCIELabConversion", "No space for CIE L*a*b*->RGB conversion state.");
    return false;
  }
  float* white_point = nullptr;
  TIFFGetFieldDefaulted(tif, TIFF_TAG_WHITE_POINT, &white_point);
  const float wx = white_point != nullptr ? white_point[0] : 0.345742f;
  // y is a divisor in the next step, so a stored 0 is replaced by the default.
  const float wy = white_point != nullptr && white_point[1] != 0.0f ? white_point[1] : 0.358560f;
  // Turns the chromaticity x, y into X, Y, Z scaled to Y = 100. The defaults give about 96.4, 100
  // and 82.5.
  const float white[3] = {wx / wy * 100.0f, 100.0f, (1.0f - wx - wy) / wy * 100.0f};
  CIELabTablesFill(ctx->cielabState, &kDefaultDisplay, white);
  return true;
}

// ---- Put routines, contiguous samples ----

// Row stride of the output in pixels (the skew is relative to the row end).
inline int64_t OutStride(uint32_t w, int32_t to_skew) { return static_cast<int64_t>(w) + to_skew; }

// Bytes a bit-packed row of n pixels takes.
inline uint64_t PackedBytes(uint64_t n, int bits) { return (n * bits + 7) / 8; }

// Shared walk for 1, 2 and 4-bit samples: each source byte picks a ready row of 8 / kBits pixels
// from the map. The choice between grey and colour lies wholly in which map is passed.
template <int kBits>
void PutFromByteMap(uint32_t** map, uint32_t* out, uint32_t w, uint32_t h, int32_t from_skew, int32_t to_skew,
                    const uint8_t* pp) {
  constexpr int kPerByte = 8 / kBits;
  const uint64_t used = PackedBytes(w, kBits);
  // Rows start on byte boundaries, so the skip is the difference of two rounded-up byte counts and
  // not the skew converted by itself. At 1 bit, w = 10 uses 2 bytes; a skew of 14 makes 24 pixels
  // or 3 bytes, so 1 byte is skipped, while a skew of 6 skips none.
  const uint64_t skip = PackedBytes(static_cast<uint64_t>(w) + from_skew, kBits) - used;
  for (uint32_t row = 0; row < h; ++row) {
    uint32_t* o = out;
    uint32_t x = w;
    for (; x >= kPerByte; x -= kPerByte) {
      const uint32_t* px = map[*pp++];
      for (int k = 0; k < kPerByte; ++k) *o++ = px[k];
    }
    // A last, partly used byte is still consumed whole, which matches the rounding in `used`.
    if (x > 0) {
      const uint32_t* px = map[*pp++];
      for (uint32_t k = 0; k < x; ++k) *o++ = px[k];
    }
    pp += skip;
    out += OutStride(w, to_skew);
  }
}

// The parameter list must match TIFFRGBAPutContigRoutine, because PickContig stores these
// functions in ctx->putRoutine.contig. The routines take x and y for that reason alone and ignore
// them.
#define BRENNIC_PUT_CONTIG(name)                                                                           \
  void name(TIFFRGBAImageCtx* ctx, uint32_t* out, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t from_skew, \
            int32_t to_skew, uint8_t* pp)

BRENNIC_PUT_CONTIG(PutContigBW1) {
  (void)x, (void)y;
  PutFromByteMap<1>(ctx->bwMap, out, w, h, from_skew, to_skew, pp);
}
BRENNIC_PUT_CONTIG(PutContigBW2) {
  (void)x, (void)y;
  PutFromByteMap<2>(ctx->bwMap, out, w, h, from_skew, to_skew, pp);
}
BRENNIC_PUT_CONTIG(PutContigBW4) {
  (void)x, (void)y;
  PutFromByteMap<4>(ctx->bwMap, out, w, h, from_skew, to_skew, pp);
}
BRENNIC_PUT_CONTIG(PutContigPalette1) {
  (void)x, (void)y;
  PutFromByteMap<1>(ctx->paletteMap, out, w, h, from_skew, to_skew, pp);
}
BRENNIC_PUT_CONTIG(PutContigPalette2) {
  (void)x, (void)y;
  PutFromByteMap<2>(ctx->paletteMap, out, w, h, from_skew, to_skew, pp);
}
BRENNIC_PUT_CONTIG(PutContigPalette4) {
  (void)x, (void)y;
  PutFromByteMap<4>(ctx->paletteMap, out, w, h, from_skew, to_skew, pp);
}

// The walk of the contiguous put routines: `pixel` makes one pixel from the
// `spp` samples at p. It is inlined into each routine, so no call is left
// per sample.
template <class Sample, class PixelFn>
inline void PutEachPixel(int spp, uint32_t* out, uint32_t w, uint32_t h, int32_t from_skew, int32_t to_skew,
                         const Sample* p, PixelFn pixel) {
  // The skew is in pixels while p steps in samples. At 3 samples per pixel a skew of 10 skips 30
  // samples, which is 60 bytes when Sample is 16 bits wide.
  const int64_t skip = static_cast<int64_t>(from_skew) * spp;
  for (uint32_t row = 0; row < h; ++row) {
    for (uint32_t i = 0; i < w; ++i, p += spp) out[i] = pixel(p);
    p += skip;
    out += OutStride(w, to_skew);
  }
}

// One map lookup per pixel, stepping `spp` samples.
void PutFromPixelMap(uint32_t** map, int spp, uint32_t* out, uint32_t w, uint32_t h, int32_t from_skew,
                     int32_t to_skew, const uint8_t* pp) {
  PutEachPixel(spp, out, w, h, from_skew, to_skew, pp, [map](const uint8_t* p) { return map[*p][0]; });
}

// The first sample of each pixel is the grey value. Further samples are stepped over, so an alpha
// sample has no effect and the pixels come out opaque.
BRENNIC_PUT_CONTIG(PutContigGrey8) {
  (void)x, (void)y;
  PutFromPixelMap(ctx->bwMap, ctx->samplesPerPixel, out, w, h, from_skew, to_skew, pp);
}
BRENNIC_PUT_CONTIG(PutContigPalette8) {
  (void)x, (void)y;
  PutFromPixelMap(ctx->paletteMap, ctx->samplesPerPixel, out, w, h, from_skew, to_skew, pp);
}

// Takes the high byte of each sample as index, so 0xABCD uses entry 0xAB. The samples must be in
// host order, which the post-decode hook has seen to.
BRENNIC_PUT_CONTIG(PutContigGrey16) {
  (void)x, (void)y;
  uint32_t** map = ctx->bwMap;
  PutEachPixel(ctx->samplesPerPixel, out, w, h, from_skew, to_skew, reinterpret_cast<const uint16_t*>(pp),
               [map](const uint16_t* p) { return map[*p >> 8][0]; });
}

// Rows of exactly three samples go to the row kernel picked by ActiveRowKernels; wider pixels take
// the strided packer.
BRENNIC_PUT_CONTIG(PutContigRGB8) {
  (void)x, (void)y;
  const int spp = ctx->samplesPerPixel;
  // Measured from row start to row start, as the packers leave pp where it was. With w = 100, a
  // skew of 28 and 3 samples this is 384 bytes.
  const int64_t row_bytes = (static_cast<int64_t>(w) + from_skew) * spp;
  const RowKernels& k = ActiveRowKernels();
  for (uint32_t row = 0; row < h; ++row) {
    if (spp == 3) {
      k.rgb8(pp, out, w);
    } else {
      PackRGB8Strided(pp, out, w, spp);
    }
    pp += row_bytes;
    out += OutStride(w, to_skew);
  }
}

// Associated alpha means the colours are already multiplied by it, so the four samples are packed
// unchanged.
BRENNIC_PUT_CONTIG(PutContigRGBAssoc8) {
  (void)x, (void)y;
  const int spp = ctx->samplesPerPixel;
  const int64_t row_bytes = (static_cast<int64_t>(w) + from_skew) * spp;
  const RowKernels& k = ActiveRowKernels();
  for (uint32_t row = 0; row < h; ++row) {
    if (spp == 4) {
      k.rgba8(pp, out, w);
    } else {
      const uint8_t* p = pp;
      for (uint32_t i = 0; i < w; ++i, p += spp) out[i] = PackPixel(p[0], p[1], p[2], p[3]);
    }
    pp += row_bytes;
    out += OutStride(w, to_skew);
  }
}

BRENNIC_PUT_CONTIG(PutContigRGBUnassoc8) {
  (void)x, (void)y;
  const uint8_t* ua = ctx->unassocToAssoc;
  PutEachPixel(ctx->samplesPerPixel, out, w, h, from_skew, to_skew, pp, [ua](const uint8_t* p) {
    // Selects the table row for this alpha. With alpha 128, a colour of 200 is read as m[200] =
    // 100.
    const uint8_t* m = ua + (static_cast<uint32_t>(p[3]) << 8);
    return PackPixel(m[p[0]], m[p[1]], m[p[2]], p[3]);
  });
}

// Each sample goes through the 16-to-8 table and the pixel is made opaque; samples after the third
// are stepped over.
BRENNIC_PUT_CONTIG(PutContigRGB16) {
  (void)x, (void)y;
  const uint8_t* d = ctx->depth16To8;
  PutEachPixel(ctx->samplesPerPixel, out, w, h, from_skew, to_skew, reinterpret_cast<const uint16_t*>(pp),
               [d](const uint16_t* p) { return PackPixel(d[p[0]], d[p[1]], d[p[2]], 255); });
}

BRENNIC_PUT_CONTIG(PutContigRGBAssoc16) {
  (void)x, (void)y;
  const uint8_t* d = ctx->depth16To8;
  PutEachPixel(ctx->samplesPerPixel, out, w, h, from_skew, to_skew, reinterpret_cast<const uint16_t*>(pp),
               [d](const uint16_t* p) { return PackPixel(d[p[0]], d[p[1]], d[p[2]], d[p[3]]); });
}

// Both tables are applied in turn: samples are cut to 8 bits first, because the alpha table is
// indexed by 8-bit alpha and 8-bit colour.
BRENNIC_PUT_CONTIG(PutContigRGBUnassoc16) {
  (void)x, (void)y;
  const uint8_t* d = ctx->depth16To8;
  const uint8_t* ua = ctx->unassocToAssoc;
  PutEachPixel(ctx->samplesPerPixel, out, w, h, from_skew, to_skew, reinterpret_cast<const uint16_t*>(pp),
               [d, ua](const uint16_t* p) {
                 const uint32_t a = d[p[3]];
                 const uint8_t* m = ua + (a << 8);
                 return PackPixel(m[d[p[0]]], m[d[p[1]]], m[d[p[2]]], a);
               });
}

// Each ink darkens its complement and black scales all three. With k = 55 the factor is 200: c = 0
// gives red 200, c = 100 gives 200 * 155 / 255 = 121, and c = 255 gives 0. A non-null map is
// applied to the results.
inline uint32_t CmykPixel(uint32_t c, uint32_t m, uint32_t y, uint32_t k, const uint8_t* map) {
  const uint32_t kk = 255 - k;
  uint32_t r = kk * (255 - c) / 255, g = kk * (255 - m) / 255, b = kk * (255 - y) / 255;
  if (map != nullptr) r = map[r], g = map[g], b = map[b];
  return PackPixel(r, g, b, 255);
}

void PutCmyk(TIFFRGBAImageCtx* ctx, const uint8_t* map, uint32_t* out, uint32_t w, uint32_t h, int32_t from_skew,
             int32_t to_skew, const uint8_t* pp) {
  PutEachPixel(ctx->samplesPerPixel, out, w, h, from_skew, to_skew, pp,
               [map](const uint8_t* p) { return CmykPixel(p[0], p[1], p[2], p[3], map); });
}

BRENNIC_PUT_CONTIG(PutContigCMYK8) {
  (void)x, (void)y;
  PutCmyk(ctx, nullptr, out, w, h, from_skew, to_skew, pp);
}
BRENNIC_PUT_CONTIG(PutContigCMYKMapped8) {
  (void)x, (void)y;
  PutCmyk(ctx, ctx->sampleMap, out, w, h, from_skew, to_skew, pp);
}

// YCbCr units of kH x kV luma samples followed by Cb and Cr; units cut by
// the right or bottom edge of the area give only their pixels inside it.
template <int kH, int kV>
void PutYCbCrUnits(TIFFRGBAImageCtx* ctx, uint32_t* out, uint32_t w, uint32_t h, int32_t from_skew, int32_t to_skew,
                   const uint8_t* pp) {
  // Bytes per unit: one for each luma sample plus Cb and Cr, so a 2 x 2 unit takes 6.
  constexpr int kUnit = kH * kV + 2;
  const TIFFYCbCrTables* t = ctx->ycbcrState;
  const int64_t stride = OutStride(w, to_skew);
  const uint64_t used_units = (static_cast<uint64_t>(w) + kH - 1) / kH;
  // Both counts are rounded up to whole units before they are subtracted. With kH = 2, w = 5 and a
  // skew of 3, 3 of 4 units are used, and one unit is skipped at the end of each row of units.
  const uint64_t row_units = (static_cast<uint64_t>(w) + from_skew + kH - 1) / kH;
  const uint64_t skip = (row_units - used_units) * kUnit;
  for (uint32_t uy = 0; uy < h; uy += kV) {
    const uint32_t rows = h - uy < static_cast<uint32_t>(kV) ? h - uy : kV;
    // YCbCrUnitRow takes a count of whole units, so it serves just those rows of units that
    // neither edge cuts. The loop below handles the rest pixel by pixel.
    if (rows == static_cast<uint32_t>(kV) && w % kH == 0) {
      YCbCrUnitRow<kH, kV>(t, pp, out, stride, w / kH);
      pp += used_units * kUnit;
    } else {
      for (uint32_t ux = 0; ux < w; ux += kH, pp += kUnit) {
        const uint32_t cols = w - ux < static_cast<uint32_t>(kH) ? w - ux : kH;
        // The chroma pair follows the luma samples (bytes 4 and 5 of a 2 x 2 unit) and is shared
        // by all pixels of the unit.
        const int32_t cb = pp[kH * kV], cr = pp[kH * kV + 1];
        for (uint32_t j = 0; j < rows; ++j) {
          // The stride is negative when the raster is filled from the bottom, so the row offset is
          // computed in signed 64 bits.
          uint32_t* o = out + static_cast<int64_t>(j) * stride + ux;
          for (uint32_t i = 0; i < cols; ++i) {
            uint32_t r, g, b;
            // Luma is stored row by row inside the unit: in a 2 x 2 unit, pixel (1, 1) is byte 1 *
            // 2 + 1 = 3.
            YCbCrToRGB(t, pp[j * kH + i], cb, cr, &r, &g, &b);
            o[i] = PackPixel(r, g, b, 255);
          }
        }
      }
    }
    pp += skip;
    // Moves by the rows actually written, which may be fewer than kV in the last round.
    out += stride * rows;
  }
}

#define BRENNIC_PUT_YCBCR(sh, sv)                                                                       \
  void PutContigYCbCr##sh##sv(TIFFRGBAImageCtx* ctx, uint32_t* out, uint32_t x, uint32_t y, uint32_t w, \
                              uint32_t h, int32_t from_skew, int32_t to_skew, uint8_t* pp) {            \
    (void)x, (void)y;                                                                                   \
    PutYCbCrUnits<sh, sv>(ctx, out, w, h, from_skew, to_skew, pp);                                      \
  }
// These seven pairs are the ones PickContig can select. A new subsampling needs both a line here
// and a case there.
BRENNIC_PUT_YCBCR(1, 1)
BRENNIC_PUT_YCBCR(1, 2)
BRENNIC_PUT_YCBCR(2, 1)
BRENNIC_PUT_YCBCR(2, 2)
BRENNIC_PUT_YCBCR(4, 1)
BRENNIC_PUT_YCBCR(4, 2)
BRENNIC_PUT_YCBCR(4, 4)
#undef BRENNIC_PUT_YCBCR

BRENNIC_PUT_CONTIG(PutContigCIELab8) {
  (void)x, (void)y;
  TIFFCIELabTables* lab = ctx->cielabState;
  PutEachPixel(ctx->samplesPerPixel, out, w, h, from_skew, to_skew, pp, [lab](const uint8_t* p) {
    float X, Y, Z;
    uint32_t r, g, b;
    // L* is unsigned, but a* and b* are signed bytes, so a stored 0xF6 means -10 and must be cast
    // before it widens. The colour then goes through XYZ to RGB.
    CIELabToXYZ(lab, p[0], static_cast<int8_t>(p[1]), static_cast<int8_t>(p[2]), &X, &Y, &Z);
    XYZToRGB(lab, X, Y, Z, &r, &g, &b);
    return PackPixel(r, g, b, 255);
  });
}

#undef BRENNIC_PUT_CONTIG

// ---- Put routines, separate planes ----

#define BRENNIC_PUT_SEPARATE(name)                                                                         \
  void name(TIFFRGBAImageCtx* ctx, uint32_t* out, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t from_skew, \
            int32_t to_skew, uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a)

// The walk of the separate-planes put routines: `pixel` makes one pixel
// from the samples of the planes at the same place (alpha 0 where the image
// has none, whose plane pointer is null). Inlined into each routine.
template <bool kAlpha, class Sample, class PixelFn>
inline void PutEachPlanePixel(uint32_t* out, uint32_t w, uint32_t h, int32_t from_skew, int32_t to_skew,
                              const Sample* r, const Sample* g, const Sample* b, const Sample* a, PixelFn pixel) {
  // One plane has one sample per pixel, so a skew in pixels is also a skew in samples and needs no
  // scaling.
  const int64_t row = static_cast<int64_t>(w) + from_skew;
  for (uint32_t j = 0; j < h; ++j, r += row, g += row, b += row, out += OutStride(w, to_skew)) {
    // Decided at compile time. Without alpha the pointer `a` may be null, and this branch keeps it
    // from being read or advanced.
    if constexpr (kAlpha) {
      for (uint32_t i = 0; i < w; ++i) out[i] = pixel(r[i], g[i], b[i], a[i]);
      a += row;
    } else {
      for (uint32_t i = 0; i < w; ++i) out[i] = pixel(r[i], g[i], b[i], Sample{0});
    }
  }
}

inline const uint16_t* Samples16(const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); }

// Also serves grey images: their single plane is then passed as r, g and b, and equal samples make
// a grey pixel.
BRENNIC_PUT_SEPARATE(PutSeparateRGB8) {
  (void)ctx, (void)x, (void)y;
  PutEachPlanePixel<false>(out, w, h, from_skew, to_skew, r, g, b, a,
                           [](uint8_t rv, uint8_t gv, uint8_t bv, uint8_t) { return PackPixel(rv, gv, bv, 255); });
}

BRENNIC_PUT_SEPARATE(PutSeparateRGBAssoc8) {
  (void)ctx, (void)x, (void)y;
  PutEachPlanePixel<true>(out, w, h, from_skew, to_skew, r, g, b, a,
                          [](uint8_t rv, uint8_t gv, uint8_t bv, uint8_t av) { return PackPixel(rv, gv, bv, av); });
}

// Uses the same premultiplying table as the contiguous routine, with the alpha taken from its own
// plane.
BRENNIC_PUT_SEPARATE(PutSeparateRGBUnassoc8) {
  (void)x, (void)y;
  const uint8_t* ua = ctx->unassocToAssoc;
  PutEachPlanePixel<true>(out, w, h, from_skew, to_skew, r, g, b, a,
                          [ua](uint8_t rv, uint8_t gv, uint8_t bv, uint8_t av) {
                            const uint8_t* m = ua + (static_cast<uint32_t>(av) << 8);
                            return PackPixel(m[rv], m[gv], m[bv], av);
                          });
}

BRENNIC_PUT_SEPARATE(PutSeparateRGB16) {
  (void)x, (void)y;
  const uint8_t* d = ctx->depth16To8;
  PutEachPlanePixel<false>(out, w, h, from_skew, to_skew, Samples16(r), Samples16(g), Samples16(b), Samples16(a),
                           [d](uint16_t rv, uint16_t gv, uint16_t bv, uint16_t) {
                             return PackPixel(d[rv], d[gv], d[bv], 255);
                           });
}

BRENNIC_PUT_SEPARATE(PutSeparateRGBAssoc16) {
  (void)x, (void)y;
  const uint8_t* d = ctx->depth16To8;
  PutEachPlanePixel<true>(out, w, h, from_skew, to_skew, Samples16(r), Samples16(g), Samples16(b), Samples16(a),
                          [d](uint16_t rv, uint16_t gv, uint16_t bv, uint16_t av) {
                            return PackPixel(d[rv], d[gv], d[bv], d[av]);
                          });
}

BRENNIC_PUT_SEPARATE(PutSeparateRGBUnassoc16) {
  (void)x, (void)y;
  const uint8_t* d = ctx->depth16To8;
  const uint8_t* ua = ctx->unassocToAssoc;
  PutEachPlanePixel<true>(out, w, h, from_skew, to_skew, Samples16(r), Samples16(g), Samples16(b), Samples16(a),
                          [d, ua](uint16_t rv, uint16_t gv, uint16_t bv, uint16_t av) {
                            // The alpha is cut to 8 bits first, since it selects one of the 256
                            // table rows.
                            const uint32_t alpha = d[av];
                            const uint8_t* m = ua + (alpha << 8);
                            return PackPixel(m[d[rv]], m[d[gv]], m[d[bv]], alpha);
                          });
}

BRENNIC_PUT_SEPARATE(PutSeparateYCbCr11) {
  (void)x, (void)y;
  const TIFFYCbCrTables* t = ctx->ycbcrState;
  PutEachPlanePixel<false>(out, w, h, from_skew, to_skew, r, g, b, a,
                           [t](uint8_t yv, uint8_t cbv, uint8_t crv, uint8_t) {
                             // These are the red, green and blue results, not chroma. The planes
                             // arriving as r, g and b hold Y, Cb and Cr.
                             uint32_t cr, cg, cb;
                             YCbCrToRGB(t, yv, cbv, crv, &cr, &cg, &cb);
                             return PackPixel(cr, cg, cb, 255);
                           });
}

#undef BRENNIC_PUT_SEPARATE

// ---- Get routines ----

// How a strip or tile buffer of `width` pixels is laid out: plain rows, or
// rows of YCbCr units of sub_v image rows each.
struct BufferLayout {
  uint64_t row_bytes = 0;  // one row, or one row of units
  uint32_t sub_h = 1, sub_v = 1;
  int bits = 8;       // bits of one pixel in one plane (contiguous: all samples)
  bool units = false;

  // Where image row r (counted from the buffer's first row) begins.
  uint64_t RowOffset(uint32_t r) const { return units ? static_cast<uint64_t>(r / sub_v) * row_bytes : r * row_bytes; }
  // Bytes from the buffer's start to the end of image row `rows` - 1.
  uint64_t BytesThrough(uint32_t rows) const {
    // Unit rows are rounded up: 5 image rows with sub_v = 2 need 3 rows of units.
    return units ? (static_cast<uint64_t>(rows) + sub_v - 1) / sub_v * row_bytes : rows * row_bytes;
  }
  // Where pixel column sx of a row begins; false when it does not begin on a byte or unit.
  bool ColumnOffset(uint32_t sx, uint64_t* off) const {
    if (units) {
      // A column inside a unit has no address of its own, so it is refused.
      if (sx % sub_h != 0) return false;
      *off = static_cast<uint64_t>(sx / sub_h) * (sub_h * sub_v + 2);
      return true;
    }
    // With 1-bit pixels column 8 begins at byte 1, while column 5 lies inside a byte and is
    // refused.
    const uint64_t bit = static_cast<uint64_t>(sx) * bits;
    if (bit % 8 != 0) return false;
    *off = bit / 8;
    return true;
  }
};

// Describes a strip or tile buffer `width` pixels wide. With one_plane the buffer holds a single
// sample per pixel; plane-wise YCbCr is accepted without subsampling alone, so it needs no units
// either.
BufferLayout LayoutFor(TIFFRGBAImageCtx* ctx, uint32_t width, bool one_plane) {
  BufferLayout l;
  const int spp = one_plane ? 1 : ctx->samplesPerPixel;
  // Tests the context's photometric and not the file's. A JPEG image that Begin switched to RGB is
  // therefore laid out in plain rows.
  if (!one_plane && ctx->photometric == TIFF_PHOTOMETRIC_YCBCR) {
    uint16_t h = 1, v = 1;
    TIFFGetFieldDefaulted(ctx->handle, TIFF_TAG_YCBCR_SUBSAMPLING, &h, &v);
    // A stored 0 becomes 1, since both values are divisors.
    l.sub_h = h == 0 ? 1 : h;
    l.sub_v = v == 0 ? 1 : v;
    l.units = true;
    // With a width of 5 and 2 x 2 subsampling, a row of units is 3 units of 6 bytes, or 18 bytes.
    l.row_bytes = (static_cast<uint64_t>(width) + l.sub_h - 1) / l.sub_h * (l.sub_h * l.sub_v + 2);
    return l;
  }
  l.bits = spp * ctx->bitsPerSample;
  l.row_bytes = PackedBytes(width, l.bits);
  return l;
}

// The put routines use at most four samples of 16 bits of a pixel; a file
// may declare thousands more per pixel, whose strips would need gigabytes
// for a few thousand pixels. Images of more than this many bytes per pixel
// are refused.
constexpr uint64_t kMaxBytesPerPixel = 64;

bool BufferFits(TIFF* tif, uint64_t bytes, uint64_t pixels) {
  // The extra 1024 bytes keep very small images from being refused for their padding. 100 pixels
  // may take up to 7424 bytes.
  if (bytes <= pixels * kMaxBytesPerPixel + 1024) return true;
  TIFFErrorExt(tif->clientData, tif->fileName, "Sorry, can not handle images of more than %u bytes per pixel",
               static_cast<unsigned>(kMaxBytesPerPixel));
  return false;
}

// A zeroed buffer of at least `bytes`, with one spare row of slack; null
// after reporting `what`.
uint8_t* ZeroedBuffer(TIFF* tif, uint64_t bytes, uint64_t slack, const char* what) {
  const uint64_t total = bytes + slack;
  // _TIFFmalloc takes an int32_t, so a total that does not fit, or one of 0, is treated like a
  // failed allocation.
  uint8_t* p = total > 0 && total <= 0x7FFFFFFFull ? static_cast<uint8_t*>(_TIFFmalloc(static_cast<int32_t>(total)))
                                                   : nullptr;
  if (p == nullptr) {
    TIFFErrorExt(tif->clientData, tif->fileName, "%s", what);
    return nullptr;
  }
  // When stopOnError is 0 a failed read does not end the conversion, and the put routine then
  // works on what the buffer holds. Clearing it gives that content a defined start.
  std::memset(p, 0, static_cast<size_t>(total));
  return p;
}

// The area one get call covers, clipped to the image, and where its rows go.
struct Area {
  uint32_t w = 0, h = 0;     // the raster's size as the caller gave it
  uint32_t cols = 0, rows = 0;  // pixels per row and rows actually converted
  int flip = kFlipNone;
  int64_t first_row = 0;  // raster row of the first image row
  int64_t step = 1;       // +1 or -1 per image row

  // Step from the end of a run of n pixels to the start of the next raster row to fill. For a
  // raster 100 wide and n = 60 it is 40 going down, and -160 when flipped vertically: the 60
  // written pixels plus -160 land exactly one row up.
  int32_t ToSkew(uint32_t n) const {
    return static_cast<int32_t>(flip & kFlipVertically ? -(static_cast<int64_t>(w) + n) : static_cast<int64_t>(w) - n);
  }
  // With a vertical flip first_row is h - 1 and step is -1, so image row 0 goes to the last raster
  // row.
  uint32_t* RowPointer(uint32_t* raster, uint32_t image_row) const {
    return raster + (first_row + step * static_cast<int64_t>(image_row)) * static_cast<int64_t>(w);
  }
  // Horizontal mirroring is done afterwards on the finished rows. It covers the converted columns
  // alone, so an image narrower than the raster stays in the left part.
  void FlipRows(uint32_t* raster) const {
    if (!(flip & kFlipHorizontally)) return;
    for (uint32_t r = 0; r < rows; ++r) ReverseRow(RowPointer(raster, r), cols);
  }
};

// Clips the requested raster to what the image has from the offsets on. An image 1000 wide read
// from column 900 into a raster 256 wide converts 100 columns; an offset past the edge converts
// none.
Area AreaFor(TIFFRGBAImageCtx* ctx, uint32_t w, uint32_t h) {
  Area a;
  a.w = w;
  a.h = h;
  const uint64_t col_off = ctx->columnOffset < 0 ? 0 : static_cast<uint64_t>(ctx->columnOffset);
  const uint64_t row_off = ctx->rowOffset < 0 ? 0 : static_cast<uint64_t>(ctx->rowOffset);
  const uint64_t cols_left = ctx->width > col_off ? ctx->width - col_off : 0;
  const uint64_t rows_left = ctx->height > row_off ? ctx->height - row_off : 0;
  a.cols = static_cast<uint32_t>(w < cols_left ? w : cols_left);
  a.rows = static_cast<uint32_t>(h < rows_left ? h : rows_left);
  a.flip = FlipFor(ctx->orientation, ctx->requestedOrientation);
  if (a.flip & kFlipVertically) {
    // Taken from the raster's height and not from the rows converted. If the image is shorter than
    // the raster, the raster rows before it are left untouched.
    a.first_row = static_cast<int64_t>(h) - 1;
    a.step = -1;
  }
  return a;
}

uint32_t RowsPerStrip(TIFF* tif, uint32_t height) {
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(tif, TIFF_TAG_ROWS_PER_STRIP, &rps);
  // The result is at least 1 because the strip loop divides by it. A value above the height means
  // one strip holds the whole image.
  return rps == 0 || rps > height ? (height == 0 ? 1 : height) : rps;
}

bool OffsetsFit(TIFFRGBAImageCtx* ctx, const BufferLayout& l, uint32_t col_in_unit) {
  uint64_t off = 0;
  // The first column must begin on a byte or unit and the first row on a row of units. With sub_v
  // = 2 a row offset of 3 is refused; for plain rows sub_v is 1 and any row passes.
  if (!l.ColumnOffset(col_in_unit, &off) || static_cast<uint32_t>(ctx->rowOffset < 0 ? 0 : ctx->rowOffset) % l.sub_v) {
    TIFF* tif = ctx->handle;
    TIFFErrorExt(tif->clientData, tif->fileName, "Sorry, can not handle an area that starts inside a sample unit");
    return false;
  }
  return true;
}

// The planes a separate-planes image is read from: red, green, blue (one
// plane three times for grey) and alpha, or -1.
struct Planes {
  int colour[3] = {0, 1, 2};
  // Number of the alpha plane in the file, which follows the colour planes: 1 for grey and 3 for
  // colour.
  int alpha = -1;
  // Colour planes actually read, 1 for grey; the alpha plane is not counted.
  int count = 3;
};

// Chooses the planes from photometric and alphaKind alone. It does not look at the sample count,
// so PickSeparate has to compare the result with samplesPerPixel.
Planes PlanesFor(TIFFRGBAImageCtx* ctx) {
  Planes p;
  const bool grey = ctx->photometric == TIFF_PHOTOMETRIC_MIN_IS_WHITE ||
                    ctx->photometric == TIFF_PHOTOMETRIC_MIN_IS_BLACK;
  int channels = 3;
  if (grey) {
    p.colour[1] = p.colour[2] = 0;
    channels = 1;
  }
  p.count = channels;
  if (ctx->alphaKind != 0) p.alpha = channels;
  return p;
}

// Contiguous samples: one buffer holds every sample of a strip or tile.
struct ContigUnits {
  // Passed to LayoutFor. This struct and SeparateUnits offer the same members, so GetStrips and
  // GetTiles compile for either one.
  static constexpr bool kOnePlane = false;
  TIFFRGBAImageCtx* ctx;
  uint8_t* buf = nullptr;

  explicit ContigUnits(TIFFRGBAImageCtx* c) : ctx(c) {}
  bool Allocate(uint64_t bytes, uint64_t slack, const char* what) {
    buf = ZeroedBuffer(ctx->handle, bytes, slack, what);
    return buf != nullptr;
  }
  // True when the read failed and the caller asked to stop on errors.
  bool ReadStrip(uint32_t row, int32_t size) {
    TIFF* tif = ctx->handle;
    // The read comes first in the condition, so it takes place whatever stopOnError says; that
    // flag just decides whether a failure counts.
    return TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, row, 0), buf, size) < 0 && ctx->stopOnError;
  }
  bool ReadTile(uint32_t col, uint32_t row) {
    return TIFFReadTile(ctx->handle, buf, col, row, 0, 0) < 0 && ctx->stopOnError;
  }
  void Put(uint32_t* out, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t from_skew, int32_t to_skew,
           uint64_t pos) {
    ctx->putRoutine.contig(ctx, out, x, y, w, h, from_skew, to_skew, buf + pos);
  }
  void Free() { _TIFFfree(buf); }
};

// Separate planes: one buffer per plane read, and the pointers the put
// routine gets (the grey plane three times).
struct SeparateUnits {
  static constexpr bool kOnePlane = true;
  TIFFRGBAImageCtx* ctx;
  Planes planes;
  // Colour planes fill the slots from 0 up, while alpha has slot 3 even in a grey image. Slots
  // that are not used stay null.
  uint8_t* plane[4] = {};

  explicit SeparateUnits(TIFFRGBAImageCtx* c) : ctx(c), planes(PlanesFor(c)) {}
  // The planes' message has always named tiles, for strips too.
  bool Allocate(uint64_t bytes, uint64_t slack, const char* /*what*/) {
    // After a failure the buffers already made stay in `plane`. The get routines call Free on that
    // path too, and it releases them.
    TIFF* tif = ctx->handle;
    for (int i = 0; i < planes.count; ++i) {
      plane[i] = ZeroedBuffer(tif, bytes, slack, "No space for tile buffer");
      if (plane[i] == nullptr) return false;
    }
    if (planes.alpha >= 0) {
      plane[3] = ZeroedBuffer(tif, bytes, slack, "No space for tile buffer");
      if (plane[3] == nullptr) return false;
    }
    return true;
  }
  // Reads the same rows of each plane into that plane's buffer. The plane number passed to
  // TIFFComputeStrip selects the strip belonging to it. With stopOnError set, the first failure
  // ends the loop.
  bool ReadStrip(uint32_t row, int32_t size) {
    TIFF* tif = ctx->handle;
    bool failed = false;
    for (int i = 0; i < planes.count && !failed; ++i)
      failed = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, row, static_cast<uint16_t>(i)), plane[i], size) < 0 &&
               ctx->stopOnError;
    if (!failed && planes.alpha >= 0)
      failed = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, row, static_cast<uint16_t>(planes.alpha)), plane[3],
                                    size) < 0 &&
               ctx->stopOnError;
    return failed;
  }
  bool ReadTile(uint32_t col, uint32_t row) {
    TIFF* tif = ctx->handle;
    bool failed = false;
    for (int i = 0; i < planes.count && !failed; ++i)
      failed = TIFFReadTile(tif, plane[i], col, row, 0, static_cast<uint16_t>(i)) < 0 && ctx->stopOnError;
    if (!failed && planes.alpha >= 0)
      failed = TIFFReadTile(tif, plane[3], col, row, 0, static_cast<uint16_t>(planes.alpha)) < 0 && ctx->stopOnError;
    return failed;
  }
  void Put(uint32_t* out, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t from_skew, int32_t to_skew,
           uint64_t pos) {
    // One position serves all planes because they share one layout. Alpha is null when there is
    // none, which suits the put routines built without alpha.
    ctx->putRoutine.separate(ctx, out, x, y, w, h, from_skew, to_skew, plane[planes.colour[0]] + pos,
                             plane[planes.colour[1]] + pos, plane[planes.colour[2]] + pos,
                             planes.alpha >= 0 ? plane[3] + pos : nullptr);
  }
  void Free() {
    for (uint8_t*& b : plane) {
      _TIFFfree(b);
      b = nullptr;
    }
  }
};

// The get routines, one instantiation per sample arrangement: the put
// routine is called once per strip or tile piece, never per sample.
template <class Units>
int GetStrips(TIFFRGBAImageCtx* ctx, uint32_t* raster, uint32_t w, uint32_t h) {
  TIFF* tif = ctx->handle;
  const Area area = AreaFor(ctx, w, h);
  // The layout follows the full image width, since a strip is decoded in whole rows even if the
  // area is narrower.
  const BufferLayout l = LayoutFor(ctx, ctx->width, Units::kOnePlane);
  const uint32_t rps = RowsPerStrip(tif, ctx->height);
  if (!OffsetsFit(ctx, l, 0)) return 0;
  const uint64_t strip_bytes = l.BytesThrough(rps);
  // The library may count a strip differently from the layout here. The larger of the two sizes is
  // both checked and allocated.
  const uint64_t library_bytes = TIFFStripSize64(tif);
  if (!BufferFits(tif, std::max(strip_bytes, library_bytes), static_cast<uint64_t>(ctx->width) * rps)) return 0;
  Units units(ctx);
  if (!units.Allocate(std::max(strip_bytes, library_bytes), l.row_bytes, "No space for strip buffer")) {
    units.Free();
    return 0;
  }
  // Pixels of each source row that go unused: 400 for an image 1000 wide of which 600 columns are
  // converted.
  const int32_t from_skew = static_cast<int32_t>(ctx->width - area.cols);
  const int32_t to_skew = area.ToSkew(area.cols);
  const uint32_t row_offset = static_cast<uint32_t>(ctx->rowOffset);
  int ret = 1;
  uint32_t nrow = 0;
  for (uint32_t row = 0; row < area.rows; row += nrow) {
    const uint32_t r = row + row_offset;
    // The first strip may be entered part way down. With 16 rows per strip and a row offset of 20,
    // the first round starts 4 rows into its strip and takes 12; the next starts at row 32, the
    // top of a strip.
    const uint32_t in_strip = r % rps;
    nrow = rps - in_strip;
    if (nrow > area.rows - row) nrow = area.rows - row;
    // Decoding stops after the last row needed, but it has to start at the strip's top, so the
    // rows before in_strip are decoded as well.
    if (units.ReadStrip(r, static_cast<int32_t>(l.BytesThrough(in_strip + nrow)))) {
      ret = 0;
      break;
    }
    units.Put(area.RowPointer(raster, row), 0, static_cast<uint32_t>(area.first_row + area.step * row), area.cols,
              nrow, from_skew, to_skew, l.RowOffset(in_strip));
  }
  // Also reached after a failed read, so the rows converted before the failure are mirrored and
  // the buffers are freed.
  area.FlipRows(raster);
  units.Free();
  return ret;
}

template <class Units>
int GetTiles(TIFFRGBAImageCtx* ctx, uint32_t* raster, uint32_t w, uint32_t h) {
  TIFF* tif = ctx->handle;
  const Area area = AreaFor(ctx, w, h);
  uint32_t tw = 0, th = 0;
  TIFFGetField(tif, TIFF_TAG_TILE_WIDTH, &tw);
  TIFFGetField(tif, TIFF_TAG_TILE_LENGTH, &th);
  // Both sizes are divisors below.
  if (tw == 0 || th == 0) {
    TIFFErrorExt(tif->clientData, tif->fileName, "Invalid tile size");
    return 0;
  }
  const BufferLayout l = LayoutFor(ctx, tw, Units::kOnePlane);
  const uint32_t col_offset = static_cast<uint32_t>(ctx->columnOffset);
  const uint32_t row_offset = static_cast<uint32_t>(ctx->rowOffset);
  // Testing the first tile is enough: pieces in the following tiles start at the tile's own column
  // 0.
  if (!OffsetsFit(ctx, l, col_offset % tw)) return 0;
  const uint64_t tile_bytes = l.BytesThrough(th);
  const uint64_t library_bytes = TIFFTileSize64(tif);
  if (!BufferFits(tif, std::max(tile_bytes, library_bytes), static_cast<uint64_t>(tw) * th)) return 0;
  Units units(ctx);
  if (!units.Allocate(std::max(tile_bytes, library_bytes), l.row_bytes, "No space for tile buffer")) {
    units.Free();
    return 0;
  }
  int ret = 1;
  uint32_t nrow = 0;
  for (uint32_t row = 0; row < area.rows; row += nrow) {
    const uint32_t r = row + row_offset;
    const uint32_t in_tile = r % th;
    nrow = th - in_tile;
    if (nrow > area.rows - row) nrow = area.rows - row;
    uint32_t npix = 0;
    for (uint32_t col = 0; col < area.cols; col += npix) {
      const uint32_t c = col + col_offset;
      const uint32_t sx = c % tw;
      // Each piece ends at the tile's or the area's edge, whichever comes first. With tiles 256
      // wide, a column offset of 100 and 400 columns, the pieces are 156 pixels from column 100
      // and 244 from column 0.
      npix = tw - sx;
      if (npix > area.cols - col) npix = area.cols - col;
      // A failure leaves this row of tiles; the rows below are still tried.
      if (units.ReadTile(c, r)) {
        ret = 0;
        break;
      }
      uint64_t column = 0;
      // The result needs no test, because OffsetsFit has already accepted the one column that is
      // not 0.
      l.ColumnOffset(sx, &column);
      // The source skew counts the rest of the tile's row and the output skew the rest of the
      // raster's row, so the put routine walks a rectangle inside both.
      units.Put(area.RowPointer(raster, row) + col, col, static_cast<uint32_t>(area.first_row + area.step * row), npix,
                nrow, static_cast<int32_t>(tw - npix), area.ToSkew(npix), l.RowOffset(in_tile) + column);
    }
  }
  area.FlipRows(raster);
  units.Free();
  return ret;
}

// ---- Routine choice ----

bool PickContig(TIFFRGBAImageCtx* ctx) {
  TIFF* tif = ctx->handle;
  ctx->getRoutine = TIFFIsTiled(tif) ? GetTiles<ContigUnits> : GetStrips<ContigUnits>;
  TIFFRGBAPutContigRoutine put = nullptr;
  const uint16_t bits = ctx->bitsPerSample;
  switch (ctx->photometric) {
    case TIFF_PHOTOMETRIC_MIN_IS_WHITE:
    case TIFF_PHOTOMETRIC_MIN_IS_BLACK:
      // sampleMap is needed just to build bwMap, which already contains its effect. It is freed at
      // once and set to null so that FreeContext does not free it again.
      if (!BuildSampleMap(ctx) || !BuildGreyMap(ctx)) return false;
      _TIFFfree(ctx->sampleMap);
      ctx->sampleMap = nullptr;
      switch (bits) {
        case 1: put = PutContigBW1; break;
        case 2: put = PutContigBW2; break;
        case 4: put = PutContigBW4; break;
        case 8: put = PutContigGrey8; break;
        case 16: put = PutContigGrey16; break;
        default: break;
      }
      break;
    case TIFF_PHOTOMETRIC_RGB:
      if (ctx->samplesPerPixel < 3) break;
      if (bits == 8) {
        // The alpha routines read p[3], so alpha is used just when there are four samples;
        // otherwise the pixels are made opaque.
        if (ctx->alphaKind == TIFF_EXTRA_ASSOC_ALPHA && ctx->samplesPerPixel >= 4) {
          put = PutContigRGBAssoc8;
        } else if (ctx->alphaKind == TIFF_EXTRA_UNASSOC_ALPHA && ctx->samplesPerPixel >= 4) {
          if (!BuildUnassocToAssoc(ctx)) return false;
          put = PutContigRGBUnassoc8;
        } else {
          put = PutContigRGB8;
        }
      } else if (bits == 16) {
        if (!BuildDepth16To8(ctx)) return false;
        if (ctx->alphaKind == TIFF_EXTRA_ASSOC_ALPHA && ctx->samplesPerPixel >= 4) {
          put = PutContigRGBAssoc16;
        } else if (ctx->alphaKind == TIFF_EXTRA_UNASSOC_ALPHA && ctx->samplesPerPixel >= 4) {
          if (!BuildUnassocToAssoc(ctx)) return false;
          put = PutContigRGBUnassoc16;
        } else {
          put = PutContigRGB16;
        }
      }
      break;
    case TIFF_PHOTOMETRIC_PALETTE:
      // The depth is tested first so that no palette map is built for indexes wider than a byte.
      // The inner test tells an unsupported depth from a failed allocation.
      if (bits > 8 || !BuildPaletteMap(ctx)) {
        if (bits > 8) break;
        return false;
      }
      switch (bits) {
        case 1: put = PutContigPalette1; break;
        case 2: put = PutContigPalette2; break;
        case 4: put = PutContigPalette4; break;
        case 8: put = PutContigPalette8; break;
        default: break;
      }
      break;
    case TIFF_PHOTOMETRIC_SEPARATED:
      if (bits == 8 && ctx->samplesPerPixel >= 4) put = ctx->sampleMap != nullptr ? PutContigCMYKMapped8 : PutContigCMYK8;
      break;
    case TIFF_PHOTOMETRIC_YCBCR:
      if (bits == 8 && ctx->samplesPerPixel == 3) {
        uint16_t sh = 1, sv = 1;
        TIFFGetFieldDefaulted(tif, TIFF_TAG_YCBCR_SUBSAMPLING, &sh, &sv);
        // Joins the two factors into one case number: 4 and 2 give 42, which picks
        // PutContigYCbCr42.
        const int key = sh * 10 + sv;
        switch (key) {
          case 11: put = PutContigYCbCr11; break;
          case 12: put = PutContigYCbCr12; break;
          case 21: put = PutContigYCbCr21; break;
          case 22: put = PutContigYCbCr22; break;
          case 41: put = PutContigYCbCr41; break;
          case 42: put = PutContigYCbCr42; break;
          case 44: put = PutContigYCbCr44; break;
          default: break;
        }
        // The tables are built once a routine is known, so an unsupported subsampling costs no
        // allocation.
        if (put != nullptr && !InitYCbCr(ctx)) return false;
      }
      break;
    case TIFF_PHOTOMETRIC_CIELAB:
      if (bits == 8 && ctx->samplesPerPixel >= 3) {
        if (!InitCIELab(ctx)) {
          TIFFErrorExt(tif->clientData, tif->fileName, "Failed to initialize CIE L*a*b*->RGB conversion state.");
          return false;
        }
        put = PutContigCIELab8;
      }
      break;
    default:
      break;
  }
  ctx->putRoutine.contig = put;
  // A null routine means the combination is not supported. Begin then reports it and releases
  // whatever maps were built on the way.
  return put != nullptr;
}

bool PickSeparate(TIFFRGBAImageCtx* ctx) {
  TIFF* tif = ctx->handle;
  ctx->getRoutine = TIFFIsTiled(tif) ? GetTiles<SeparateUnits> : GetStrips<SeparateUnits>;
  TIFFRGBAPutSeparateRoutine put = nullptr;
  const uint16_t bits = ctx->bitsPerSample;
  const Planes planes = PlanesFor(ctx);
  // The planes must exist in the file. Grey with alpha needs plane 1, so an image of one sample is
  // refused; colour with alpha needs four samples.
  if (planes.alpha >= ctx->samplesPerPixel || planes.count > ctx->samplesPerPixel) return false;
  switch (ctx->photometric) {
    case TIFF_PHOTOMETRIC_MIN_IS_WHITE:
    case TIFF_PHOTOMETRIC_MIN_IS_BLACK:
    case TIFF_PHOTOMETRIC_RGB:
      if (bits == 8) {
        // There is no sample count test here as in PickContig, because the check above has already
        // shown that the alpha plane exists.
        if (ctx->alphaKind == TIFF_EXTRA_ASSOC_ALPHA) {
          put = PutSeparateRGBAssoc8;
        } else if (ctx->alphaKind == TIFF_EXTRA_UNASSOC_ALPHA) {
          if (!BuildUnassocToAssoc(ctx)) return false;
          put = PutSeparateRGBUnassoc8;
        } else {
          put = PutSeparateRGB8;
        }
      } else if (bits == 16) {
        if (!BuildDepth16To8(ctx)) return false;
        if (ctx->alphaKind == TIFF_EXTRA_ASSOC_ALPHA) {
          put = PutSeparateRGBAssoc16;
        } else if (ctx->alphaKind == TIFF_EXTRA_UNASSOC_ALPHA) {
          if (!BuildUnassocToAssoc(ctx)) return false;
          put = PutSeparateRGBUnassoc16;
        } else {
          put = PutSeparateRGB16;
        }
      }
      break;
    case TIFF_PHOTOMETRIC_YCBCR:
      if (bits == 8 && ctx->samplesPerPixel == 3) {
        uint16_t sh = 1, sv = 1;
        TIFFGetFieldDefaulted(tif, TIFF_TAG_YCBCR_SUBSAMPLING, &sh, &sv);
        // The routine reads all three planes at the same position, so the chroma planes must be as
        // large as the luma plane.
        if (sh == 1 && sv == 1) {
          if (!InitYCbCr(ctx)) return false;
          put = PutSeparateYCbCr11;
        }
      }
      break;
    default:
      break;
  }
  ctx->putRoutine.separate = put;
  return put != nullptr;
}

// Clears the pointers after freeing. CopyColourMaps, Begin and FreeContext all call this, and a
// second call then finds nothing left to release.
void FreeColourMaps(TIFFRGBAImageCtx* ctx) {
  _TIFFfree(ctx->redMap);
  _TIFFfree(ctx->greenMap);
  _TIFFfree(ctx->blueMap);
  ctx->redMap = ctx->greenMap = ctx->blueMap = nullptr;
}

// Takes private copies, because BuildPaletteMap shifts the entries in place and must not change
// the directory's own arrays.
bool CopyColourMaps(TIFFRGBAImageCtx* ctx, char* emsg) {
  TIFF* tif = ctx->handle;
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (!TIFFGetField(tif, TIFF_TAG_COLOR_MAP, &red, &green, &blue) || red == nullptr || green == nullptr ||
      blue == nullptr) {
    Reason(emsg, "Missing required \"Colormap\" tag");
    return false;
  }
  // One 16-bit entry for each index: 512 bytes per colour at 8 bits. The directory's arrays are
  // read to the same length.
  const int32_t bytes = static_cast<int32_t>((1u << ctx->bitsPerSample) * sizeof(uint16_t));
  ctx->redMap = static_cast<uint16_t*>(_TIFFmalloc(bytes));
  ctx->greenMap = static_cast<uint16_t*>(_TIFFmalloc(bytes));
  ctx->blueMap = static_cast<uint16_t*>(_TIFFmalloc(bytes));
  // All three are tried before the test; FreeColourMaps then releases those that succeeded.
  if (ctx->redMap == nullptr || ctx->greenMap == nullptr || ctx->blueMap == nullptr) {
    Reason(emsg, "Out of memory for colormap copy");
    FreeColourMaps(ctx);
    return false;
  }
  std::memcpy(ctx->redMap, red, static_cast<size_t>(bytes));
  std::memcpy(ctx->greenMap, green, static_cast<size_t>(bytes));
  std::memcpy(ctx->blueMap, blue, static_cast<size_t>(bytes));
  return true;
}

// Releases all tables and sets the pointers to null, so it suits both the failure paths of Begin
// and TIFFRGBAImageEnd. The context struct itself belongs to the caller.
void FreeContext(TIFFRGBAImageCtx* ctx) {
  _TIFFfree(ctx->sampleMap);
  _TIFFfree(ctx->bwMap);
  _TIFFfree(ctx->paletteMap);
  _TIFFfree(ctx->ycbcrState);
  _TIFFfree(ctx->cielabState);
  _TIFFfree(ctx->unassocToAssoc);
  _TIFFfree(ctx->depth16To8);
  ctx->sampleMap = nullptr;
  ctx->bwMap = ctx->paletteMap = nullptr;
  ctx->ycbcrState = nullptr;
  ctx->cielabState = nullptr;
  ctx->unassocToAssoc = ctx->depth16To8 = nullptr;
  FreeColourMaps(ctx);
}

// Fills the context in an order that matters: depth and alpha first, then the photometric value
// and its checks, then codec modes that can replace photometric and depth, and last the routine
// choice that depends on all of these.
int Begin(TIFFRGBAImageCtx* ctx, TIFF* tif, int stop, char* emsg) {
  // Clearing the struct gives null table pointers, on which FreeContext relies when a later step
  // fails, and zero row and column offsets.
  std::memset(ctx, 0, sizeof(*ctx));
  // Orientation 4 puts the image's bottom row first in the raster. A caller may change it between
  // Begin and Get, as TIFFReadRGBAImageOriented does.
  ctx->requestedOrientation = 4;
  ctx->handle = tif;
  ctx->stopOnError = stop;
  TIFFGetFieldDefaulted(tif, TIFF_TAG_BITS_PER_SAMPLE, &ctx->bitsPerSample);
  if (!ValidDepth(ctx->bitsPerSample)) {
    Reason(emsg, "Sorry, can not handle images with %d-bit samples", ctx->bitsPerSample);
    return 0;
  }
  TIFFGetFieldDefaulted(tif, TIFF_TAG_SAMPLES_PER_PIXEL, &ctx->samplesPerPixel);
  const uint16_t* kinds = nullptr;
  int extra = ExtraSampleCount(tif, &kinds);
  if (extra >= 1) {
    if (kinds[0] == TIFF_EXTRA_ASSOC_ALPHA || kinds[0] == TIFF_EXTRA_UNASSOC_ALPHA) {
      ctx->alphaKind = kinds[0];
    } else if (kinds[0] == TIFF_EXTRA_UNSPECIFIED && ctx->samplesPerPixel > 3) {
      ctx->alphaKind = TIFF_EXTRA_ASSOC_ALPHA;
    }
  }
  uint16_t photometric = 0;
  const bool has_photometric = TIFFGetField(tif, TIFF_TAG_PHOTOMETRIC, &photometric) != 0;
  // Four RGB samples with no declared extra one: the fourth is taken as alpha. Setting extra to 1
  // makes the channel count below 3.
  if (extra == 0 && ctx->samplesPerPixel == 4 && photometric == TIFF_PHOTOMETRIC_RGB) {
    ctx->alphaKind = TIFF_EXTRA_ASSOC_ALPHA;
    extra = 1;
  }
  const int channels = ctx->samplesPerPixel - extra;
  uint16_t planar = TIFF_PLANAR_CONTIG, compression = TIFF_COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFF_TAG_PLANAR_CONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFF_TAG_COMPRESSION, &compression);
  if (!has_photometric) {
    if (channels == 1) {
      // With no photometric tag, a single fax-compressed channel is read as min-is-white and other
      // data as min-is-black.
      photometric = IsCcitt(compression) ? TIFF_PHOTOMETRIC_MIN_IS_WHITE : TIFF_PHOTOMETRIC_MIN_IS_BLACK;
    } else if (channels == 3) {
      photometric = TIFF_PHOTOMETRIC_RGB;
    } else {
      Reason(emsg, "Missing needed %s tag", kPhotometricName);
      return 0;
    }
  }
  if (photometric == TIFF_PHOTOMETRIC_PALETTE && !CopyColourMaps(ctx, emsg)) return 0;
  if (!CheckPhotometric(tif, photometric, channels, emsg)) {
    // The palette was copied before this check, so the copies must go when it refuses the image.
    FreeColourMaps(ctx);
    return 0;
  }
  switch (photometric) {
    case TIFF_PHOTOMETRIC_YCBCR:
      // If the JPEG codec offers its colour mode it delivers RGB itself. From here on the image is
      // treated as RGB, with plain rows and no YCbCr tables.
      if (planar == TIFF_PLANAR_CONTIG && compression == TIFF_COMPRESSION_JPEG &&
          TIFFFindField(tif, kJpegColorModeTag, TIFF_TYPE_NOTYPE) != nullptr) {
        TIFFSetField(tif, kJpegColorModeTag, 1);
        photometric = TIFF_PHOTOMETRIC_RGB;
      }
      break;
    case kPhotometricLogL:
    case kPhotometricLogLuv:
      // The codec is told to deliver 8-bit samples, which lets the ordinary grey and RGB routines
      // serve Log images. Without that setting the image is refused.
      if (TIFFFindField(tif, kLogLuvDataFormatTag, TIFF_TYPE_NOTYPE) == nullptr ||
          !TIFFSetField(tif, kLogLuvDataFormatTag, kLogLuvDataFormat8Bit)) {
        Reason(emsg, "Sorry, requested compression method is not configured");
        return 0;
      }
      photometric = photometric == kPhotometricLogL ? TIFF_PHOTOMETRIC_MIN_IS_BLACK : TIFF_PHOTOMETRIC_RGB;
      // Must agree with the format just requested and not with the file, since the routine choice
      // and the buffer layout use this value.
      ctx->bitsPerSample = 8;
      break;
    default:
      break;
  }
  ctx->photometric = photometric;
  TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &ctx->width);
  TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &ctx->height);
  TIFFGetFieldDefaulted(tif, TIFF_TAG_ORIENTATION, &ctx->orientation);
  // With one sample per pixel the two layouts are the same, so the image goes to the contiguous
  // routines, which also handle depths below 8 bits.
  ctx->isContiguous = !(planar == TIFF_PLANAR_SEPARATE && ctx->samplesPerPixel > 1);
  if (photometric == TIFF_PHOTOMETRIC_SEPARATED && ctx->bitsPerSample != 8 && !BuildSampleMap(ctx)) {
    FreeContext(ctx);
    return 0;
  }
  const bool picked = ctx->isContiguous ? PickContig(ctx) : PickSeparate(ctx);
  // Covers an unsupported combination as well as a table that could not be allocated; FreeContext
  // releases the tables already built.
  if (!picked) {
    Reason(emsg, "Sorry, can not handle image");
    FreeContext(ctx);
    return 0;
  }
  return 1;
}

// Tests whether a conversion is possible from the directory alone; it allocates nothing and needs
// no context.
int Check(TIFF* tif, char* emsg) {
  const TIFFDirValues& d = tif->dir;
  if (!tif->decodeReady) {
    Reason(emsg, "Sorry, requested compression method is not configured");
    return 0;
  }
  if (!ValidDepth(d.bitsPerSample)) {
    Reason(emsg, "Sorry, can not handle images with %d-bit samples", d.bitsPerSample);
    return 0;
  }
  const int channels = d.samplesPerPixel - d.extraSampleCount;
  uint16_t photometric = 0;
  if (!TIFFGetField(tif, TIFF_TAG_PHOTOMETRIC, &photometric)) {
    if (channels == 1) {
      // The compression is not looked at here as it is in Begin, because CheckPhotometric treats
      // both grey interpretations alike.
      photometric = TIFF_PHOTOMETRIC_MIN_IS_BLACK;
    } else if (channels == 3) {
      photometric = TIFF_PHOTOMETRIC_RGB;
    } else {
      Reason(emsg, "Missing needed %s tag", kPhotometricName);
      return 0;
    }
  }
  return CheckPhotometric(tif, photometric, channels, emsg) ? 1 : 0;
}

// The text goes through "%s", so a percent sign in it is not read as a format.
void ReportReason(TIFF* tif, const char* emsg) { TIFFErrorExt(tif->clientData, tif->fileName, "%s", emsg); }

// Begins a conversion after the check, reporting the reason of a refusal.
bool CheckAndBegin(TIFFRGBAImageCtx* ctx, TIFF* tif, int stop) {
  char emsg[kEmsgSize] = "";
  // When Check refuses, the context is left uninitialised. Callers must return on false and not
  // pass the context to TIFFRGBAImageEnd.
  if (Check(tif, emsg) && Begin(ctx, tif, stop, emsg)) return true;
  ReportReason(tif, emsg);
  return false;
}

}  // namespace
}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" {

int TIFFRGBAImageOK(TIFF* tif, char emsg[1024]) { return Check(tif, emsg); }

int TIFFRGBAImageBegin(TIFFRGBAImageCtx* ctx, TIFF* tif, int stop, char emsg[1024]) {
  return Begin(ctx, tif, stop, emsg);
}

// Runs the routine chosen by Begin. Changes made to requestedOrientation, rowOffset and
// columnOffset after Begin take effect here, because the get routine reads them on each call.
int TIFFRGBAImageGet(TIFFRGBAImageCtx* ctx, uint32_t* raster, uint32_t w, uint32_t h) {
  TIFF* tif = ctx->handle;
  if (ctx->getRoutine == nullptr) {
    TIFFErrorExt(tif->clientData, tif->fileName, "No \"get\" routine setup");
    return 0;
  }
  // isContiguous tells which of the two members Begin has set.
  const bool has_put = ctx->isContiguous ? ctx->putRoutine.contig != nullptr : ctx->putRoutine.separate != nullptr;
  if (!has_put) {
    TIFFErrorExt(tif->clientData, tif->fileName,
                 "No \"put\" routine setupl; probably can not handle image format");
    return 0;
  }
  return ctx->getRoutine(ctx, raster, w, h);
}

void TIFFRGBAImageEnd(TIFFRGBAImageCtx* ctx) { FreeContext(ctx); }

int TIFFReadRGBAImageOriented(TIFF* tif, uint32_t w, uint32_t h, uint32_t* raster, int orientation, int stop) {
  TIFFRGBAImageCtx ctx;
  if (!CheckAndBegin(&ctx, tif, stop)) return 0;
  // Has to follow CheckAndBegin, since Begin resets the value to 4.
  ctx.requestedOrientation = static_cast<uint16_t>(orientation);
  // A raster shorter than the image takes the image's first rows; a taller
  // one holds the image in its last rows.
  const uint32_t rows = h < ctx.height ? h : ctx.height;
  // For a raster of 100 rows and an image of 60, the output starts 40 rows in; the rows before
  // that are not written.
  const int ok = TIFFRGBAImageGet(&ctx, raster + static_cast<uint64_t>(h - rows) * w, w, rows);
  TIFFRGBAImageEnd(&ctx);
  return ok;
}

int TIFFReadRGBAImage(TIFF* tif, uint32_t w, uint32_t h, uint32_t* raster, int stop) {
  return TIFFReadRGBAImageOriented(tif, w, h, raster, 4, stop);
}

// Converts one strip into a raster of the image's width. Read errors do not stop it, because the
// conversion is begun with stop set to 0.
int TIFFReadRGBAStrip(TIFF* tif, uint32_t row, uint32_t* raster) {
  if (TIFFIsTiled(tif)) {
    TIFFErrorExt(tif->clientData, tif->fileName, "Can't use TIFFReadRGBAStrip() with tiled file.");
    return 0;
  }
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(tif, TIFF_TAG_ROWS_PER_STRIP, &rps);
  if (rps == 0 || row % rps != 0) {
    TIFFErrorExt(tif->clientData, tif->fileName, "Row passed to TIFFReadRGBAStrip() must be first in a strip.");
    return 0;
  }
  TIFFRGBAImageCtx ctx;
  if (!CheckAndBegin(&ctx, tif, 0)) return 0;
  // The modulo test alone lets rows past the end through: with 16 rows per strip and a height of
  // 40, row 48 is a multiple of 16. This test also keeps the subtraction below from wrapping.
  if (row >= ctx.height) {
    TIFFRGBAImageEnd(&ctx);
    TIFFErrorExt(tif->clientData, tif->fileName, "Row passed to TIFFReadRGBAStrip() must be first in a strip.");
    return 0;
  }
  ctx.rowOffset = static_cast<int>(row);
  // The last strip may be short: at a height of 100 and 16 rows per strip, row 96 gives 4 rows.
  const uint32_t rows = rps < ctx.height - row ? rps : ctx.height - row;
  const int ok = TIFFRGBAImageGet(&ctx, raster, ctx.width, rows);
  TIFFRGBAImageEnd(&ctx);
  return ok;
}

// Converts one tile. The raster must hold a full tile even at the image edge, because a cut tile
// is padded to full size at the end.
int TIFFReadRGBATile(TIFF* tif, uint32_t col, uint32_t row, uint32_t* raster) {
  if (!TIFFIsTiled(tif)) {
    TIFFErrorExt(tif->clientData, tif->fileName, "Can't use TIFFReadRGBATile() with stripped file.");
    return 0;
  }
  uint32_t tw = 0, th = 0;
  TIFFGetField(tif, TIFF_TAG_TILE_WIDTH, &tw);
  TIFFGetField(tif, TIFF_TAG_TILE_LENGTH, &th);
  // The zero tests come first, as both sizes are divisors in the tests after them.
  if (tw == 0 || th == 0 || col % tw != 0 || row % th != 0) {
    TIFFErrorExt(tif->clientData, tif->fileName,
                 "Row/col passed to TIFFReadRGBATile() must be topleft corner of a tile.");
    return 0;
  }
  TIFFRGBAImageCtx ctx;
  if (!CheckAndBegin(&ctx, tif, 0)) return 0;
  if (col >= ctx.width || row >= ctx.height) {
    TIFFRGBAImageEnd(&ctx);
    TIFFErrorExt(tif->clientData, tif->fileName,
                 "Row/col passed to TIFFReadRGBATile() must be topleft corner of a tile.");
    return 0;
  }
  ctx.rowOffset = static_cast<int>(row);
  ctx.columnOffset = static_cast<int>(col);
  // At the right and bottom edges just the part inside the image is converted. It is written
  // tightly packed, read_w pixels per row, and spread out below.
  const uint32_t read_w = tw < ctx.width - col ? tw : ctx.width - col;
  const uint32_t read_h = th < ctx.height - row ? th : ctx.height - row;
  const int ok = TIFFRGBAImageGet(&ctx, raster, read_w, read_h);
  TIFFRGBAImageEnd(&ctx);
  if (read_w == tw && read_h == th) return ok;
  // Spread the rows read over the whole tile: they end up in its last rows,
  // each padded with zero pixels, and the rows before them are zeroed. The
  // rows move to higher addresses only, so going from the last one down
  // never overwrites a row not yet moved.
  for (uint32_t i = 0; i < read_h; ++i) {
    // With tiles of 256 x 256 and a part of 100 x 50, the first round moves packed row 49 to row
    // 255, and the last moves row 0 to row 206.
    uint32_t* to = raster + static_cast<uint64_t>(th - i - 1) * tw;
    const uint32_t* from = raster + static_cast<uint64_t>(read_h - i - 1) * read_w;
    // memmove is needed because a row's old and new places can overlap.
    std::memmove(to, from, static_cast<size_t>(read_w) * sizeof(uint32_t));
    std::memset(to + read_w, 0, static_cast<size_t>(tw - read_w) * sizeof(uint32_t));
  }
  // Runs after the moves, since these rows held the packed pixels until then. In the example above
  // it clears rows 205 down to 0.
  for (uint32_t i = read_h; i < th; ++i)
    std::memset(raster + static_cast<uint64_t>(th - i - 1) * tw, 0, static_cast<size_t>(tw) * sizeof(uint32_t));
  return ok;
}

}  // extern "C"
