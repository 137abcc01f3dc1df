// Strip and tile geometry: sizes in bytes and the indices that map rows,
// columns and planes to strips and tiles. The 64-bit forms compute in uint64;
// the 32-bit forms refuse values that do not fit a signed 32-bit integer.
#include "core/handle.h"

namespace brennic::detail {
namespace {

// Computes byte sizes of scanlines, strips and tiles from the directory values, and maps pixel
// positions to strip or tile indices. Sizes build on each other: a strip or tile is a row size
// times a row count, except for subsampled YCbCr, which is measured in whole block rows. The
// 64-bit functions do the arithmetic, and the 32-bit ones pass their result through a range check
// that reports an error and yields 0. Contiguous data counts all samples in a row, while separate
// planes are sized one at a time and numbered one after another.
bool ValidSubsampling(uint16_t f) { return f == 1 || f == 2 || f == 4; }

// Does not look at samplesPerPixel, so callers decide: TIFFVStripSize64 refuses anything but 3,
// while TIFFVTileSize64 falls back to the ordinary size.
bool YCbCrSubsampled(TIFF* tif) {
  const TIFFDirValues& d = tif->dir;
  return d.planarConfig == TIFF_PLANAR_CONTIG && d.photometric == TIFF_PHOTOMETRIC_YCBCR &&
         !(tif->flags & HF_UPSAMPLED);
}

// Bytes of one block row of subsampled YCbCr: ceil(ceil(width / h) x (h x v + 2) x bits / 8).
uint64_t YCbCrBlockRowBytes(TIFF* tif, uint32_t width, uint16_t h, uint16_t v, const char* module) {
  // A block holds h x v luma samples plus one Cb and one Cr. Width 101 with 2 x 2 subsampling and
  // 8 bits gives 51 blocks of 6 samples, or 306 bytes.
  uint64_t blocks = HowMany32(width, h);
  uint64_t samples = TIFFCheckedMultiply64(tif, blocks, static_cast<uint64_t>(h) * v + 2, module);
  uint64_t bits = TIFFCheckedMultiply64(tif, samples, tif->dir.bitsPerSample, module);
  return HowMany64(bits, 8);
}

// Tile dimensions with "all ones" standing for the image's own.
void TileDimensions(const TIFFDirValues& d, uint32_t* dx, uint32_t* dy, uint32_t* dz) {
  *dx = d.tileWidth == 0xFFFFFFFFu ? d.imageWidth : d.tileWidth;
  *dy = d.tileLength == 0xFFFFFFFFu ? d.imageLength : d.tileLength;
  *dz = d.tileDepth == 0xFFFFFFFFu ? d.imageDepth : d.tileDepth;
}

// Since 0 also marks failure in the 64-bit functions, such a result passes through without a
// second message.
int32_t To32(TIFF* tif, uint64_t v, const char* module, const char* message) {
  if (v > 0x7FFFFFFFull) {
    TIFFErrorExt(tif->clientData, module, "%s", message);
    return 0;
  }
  return static_cast<int32_t>(v);
}

}  // namespace

// The inverse of TIFFComputeTile for row and column. For a 1000 x 600 image with 256 x 256 tiles
// there are 4 across and 3 down, so tile 18 gives row (18 / 4 % 3) * 256 = 256 and column (18 % 4)
// * 256 = 512.
void SetTilePosition(TIFF* tif, uint32_t tile) {
  const TIFFDirValues& d = tif->dir;
  uint32_t across = HowMany32(d.imageWidth, d.tileWidth);
  uint32_t down = HowMany32(d.imageLength, d.tileLength);
  // Both counts are divisors below, so an empty image must not leave them at 0.
  if (across == 0) across = 1;
  if (down == 0) down = 1;
  // The modulo drops whole layers of tiles, so tiles of later planes or depths map to the same
  // positions as those of the first.
  tif->currentRow = ((tile / across) % down) * d.tileLength;
  tif->currentColumn = (tile % across) * d.tileWidth;
}

}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" {

uint64_t TIFFScanlineSize64(TIFF* tif) {
  static const char kModule[] = "TIFFScanlineSize64";
  const TIFFDirValues& d = tif->dir;
  if (d.planarConfig == TIFF_PLANAR_CONTIG) {
    if (d.photometric == TIFF_PHOTOMETRIC_YCBCR && d.samplesPerPixel == 3 && !(tif->flags & HF_UPSAMPLED)) {
      // Starting from 0 makes a lookup that stores nothing fail the validity test.
      uint16_t h = 0, v = 0;
      TIFFGetFieldDefaulted(tif, TIFF_TAG_YCBCR_SUBSAMPLING, &h, &v);
      if (!ValidSubsampling(h) || !ValidSubsampling(v)) {
        TIFFErrorExt(tif->clientData, kModule, "Invalid YCbCr subsampling");
        return 0;
      }
      // A block row covers v image rows, so one scanline is its share: 306 / 2 = 153 bytes in the
      // 101-pixel case. The test above also guarantees that v is not 0.
      return YCbCrBlockRowBytes(tif, d.imageWidth, h, v, kModule) / v;
    }
    uint64_t samples = TIFFCheckedMultiply64(tif, d.imageWidth, d.samplesPerPixel, kModule);
    return HowMany64(TIFFCheckedMultiply64(tif, samples, d.bitsPerSample, kModule), 8);
  }
  return HowMany64(TIFFCheckedMultiply64(tif, d.imageWidth, d.bitsPerSample, kModule), 8);
}

int32_t TIFFScanlineSize(TIFF* tif) {
  return To32(tif, TIFFScanlineSize64(tif), "TIFFScanlineSize", "Integer arithmetic overflow");
}

// Size of a row with all samples, whatever the planar layout, and without regard to subsampling.
// Separate planes are padded to whole bytes one by one: 10 pixels of 3 one-bit samples take 4
// bytes contiguous, but 3 * 2 = 6 separate.
uint64_t TIFFRasterScanlineSize64(TIFF* tif) {
  static const char kModule[] = "TIFFRasterScanlineSize64";
  const TIFFDirValues& d = tif->dir;
  uint64_t bits = TIFFCheckedMultiply64(tif, d.bitsPerSample, d.imageWidth, kModule);
  if (d.planarConfig == TIFF_PLANAR_CONTIG)
    return HowMany64(TIFFCheckedMultiply64(tif, bits, d.samplesPerPixel, kModule), 8);
  return TIFFCheckedMultiply64(tif, HowMany64(bits, 8), d.samplesPerPixel, kModule);
}

int32_t TIFFRasterScanlineSize(TIFF* tif) {
  return To32(tif, TIFFRasterScanlineSize64(tif), "TIFFRasterScanlineSize", "Integer arithmetic overflow");
}

uint64_t TIFFVStripSize64(TIFF* tif, uint32_t nrows) {
  static const char kModule[] = "TIFFVStripSize64";
  const TIFFDirValues& d = tif->dir;
  // All ones asks for the whole image.
  if (nrows == 0xFFFFFFFFu) nrows = d.imageLength;
  if (YCbCrSubsampled(tif)) {
    if (d.samplesPerPixel != 3) {
      TIFFErrorExt(tif->clientData, kModule, "Invalid td_samplesperpixel value");
      return 0;
    }
    uint16_t h = 0, v = 0;
    TIFFGetFieldDefaulted(tif, TIFF_TAG_YCBCR_SUBSAMPLING, &h, &v);
    if (!ValidSubsampling(h) || !ValidSubsampling(v)) {
      TIFFErrorExt(tif->clientData, kModule, "Invalid YCbCr subsampling");
      return 0;
    }
    // Multiplies whole block rows rather than scanline sizes, because the division by v in
    // TIFFScanlineSize64 can drop a remainder. Five rows with v = 2 need 3 block rows.
    return TIFFCheckedMultiply64(tif, YCbCrBlockRowBytes(tif, d.imageWidth, h, v, kModule), HowMany32(nrows, v),
                                 kModule);
  }
  return TIFFCheckedMultiply64(tif, nrows, TIFFScanlineSize64(tif), kModule);
}

int32_t TIFFVStripSize(TIFF* tif, uint32_t nrows) {
  return To32(tif, TIFFVStripSize64(tif, nrows), "TIFFVStripSize", "Integer overflow");
}

uint64_t TIFFStripSize64(TIFF* tif) {
  const TIFFDirValues& d = tif->dir;
  // An image shorter than one strip, or an all-ones rowsPerStrip, is cut to the image length. The
  // last strip of a longer image may hold fewer rows than this size assumes.
  uint32_t rps = d.rowsPerStrip < d.imageLength ? d.rowsPerStrip : d.imageLength;
  return TIFFVStripSize64(tif, rps);
}

int32_t TIFFStripSize(TIFF* tif) { return To32(tif, TIFFStripSize64(tif), "TIFFStripSize", "Integer overflow"); }

// Reads the stored byte count, not a computed size. All ones means no usable count: silently when
// the table is absent or the index too high, with an error when the count is 0.
uint64_t TIFFRawStripSize64(TIFF* tif, uint32_t strip) {
  const TIFFDirValues& d = tif->dir;
  if (d.stripByteCounts == nullptr || strip >= d.stripCount) return 0xFFFFFFFFFFFFFFFFull;
  uint64_t n = d.stripByteCounts[strip];
  if (n == 0) {
    TIFFErrorExt(tif->clientData, "TIFFRawStripSize64", "%llu: Invalid strip byte count, strip %lu",
                 static_cast<unsigned long long>(n), static_cast<unsigned long>(strip));
    return 0xFFFFFFFFFFFFFFFFull;
  }
  return n;
}

int32_t TIFFRawStripSize(TIFF* tif, uint32_t strip) {
  uint64_t n = TIFFRawStripSize64(tif, strip);
  // Tested before the range check so that a missing count becomes -1, while a count that is merely
  // too large becomes 0.
  if (n == 0xFFFFFFFFFFFFFFFFull) return -1;
  if (n > 0x7FFFFFFFull) {
    TIFFErrorExt(tif->clientData, "TIFFRawStripSize", "Integer overflow");
    return 0;
  }
  return static_cast<int32_t>(n);
}

// Separate planes follow each other: with 16 rows per strip and 10 strips per plane, row 35 of
// sample 2 is in strip 2 + 2 * 10 = 22. A bad sample returns 0, which is also a valid index, so
// only the error report tells them apart.
uint32_t TIFFComputeStrip(TIFF* tif, uint32_t row, uint16_t sample) {
  const TIFFDirValues& d = tif->dir;
  uint32_t strip = d.rowsPerStrip == 0 ? 0 : row / d.rowsPerStrip;
  if (d.planarConfig == TIFF_PLANAR_SEPARATE) {
    if (sample >= d.samplesPerPixel) {
      TIFFErrorExt(tif->clientData, "TIFFComputeStrip", "%lu: Sample out of range, max %lu",
                   static_cast<unsigned long>(sample), static_cast<unsigned long>(d.samplesPerPixel));
      return 0;
    }
    strip += static_cast<uint32_t>(sample) * d.stripsPerImage;
  }
  return strip;
}

uint32_t TIFFNumberOfStrips(TIFF* tif) {
  const TIFFDirValues& d = tif->dir;
  // All ones means a single strip, whatever the length. Otherwise a partial last strip counts in
  // full: 600 rows at 256 per strip make 3.
  uint32_t n = d.rowsPerStrip == 0xFFFFFFFFu ? 1 : HowMany32(d.imageLength, d.rowsPerStrip);
  if (d.planarConfig == TIFF_PLANAR_SEPARATE) n = TIFFCheckedMultiply32(tif, n, d.samplesPerPixel, "TIFFNumberOfStrips");
  return n;
}

// For separate planes this is the row of one plane. Bits are summed before rounding, so padding is
// added once per row, not per sample.
uint64_t TIFFTileRowSize64(TIFF* tif) {
  static const char kModule[] = "TIFFTileRowSize";
  const TIFFDirValues& d = tif->dir;
  if (d.tileLength == 0 || d.tileWidth == 0) return 0;
  uint64_t bits = TIFFCheckedMultiply64(tif, d.bitsPerSample, d.tileWidth, kModule);
  if (d.planarConfig == TIFF_PLANAR_CONTIG) bits = TIFFCheckedMultiply64(tif, bits, d.samplesPerPixel, kModule);
  return HowMany64(bits, 8);
}

int32_t TIFFTileRowSize(TIFF* tif) { return To32(tif, TIFFTileRowSize64(tif), "TIFFTileRowSize", "Integer overflow"); }

// The row count is the caller's and need not equal the tile length; TIFFTileSize64 passes the full
// length. Any zero tile dimension gives 0 without an error.
uint64_t TIFFVTileSize64(TIFF* tif, uint32_t nrows) {
  static const char kModule[] = "TIFFVTileSize64";
  const TIFFDirValues& d = tif->dir;
  if (d.tileLength == 0 || d.tileWidth == 0 || d.tileDepth == 0) return 0;
  if (YCbCrSubsampled(tif) && d.samplesPerPixel == 3) {
    uint16_t h = d.ycbcrSubsampling[0], v = d.ycbcrSubsampling[1];
    // A zero factor has to be refused here, since both values divide in the block computation.
    if (static_cast<uint32_t>(h) * v == 0) {
      TIFFErrorExt(tif->clientData, kModule, "Invalid YCbCr subsampling");
      return 0;
    }
    return TIFFCheckedMultiply64(tif, YCbCrBlockRowBytes(tif, d.tileWidth, h, v, kModule), HowMany32(nrows, v),
                                 kModule);
  }
  return TIFFCheckedMultiply64(tif, nrows, TIFFTileRowSize64(tif), kModule);
}

int32_t TIFFVTileSize(TIFF* tif, uint32_t nrows) {
  return To32(tif, TIFFVTileSize64(tif, nrows), "TIFFVTileSize", "Integer overflow");
}

uint64_t TIFFTileSize64(TIFF* tif) { return TIFFVTileSize64(tif, tif->dir.tileLength); }

int32_t TIFFTileSize(TIFF* tif) { return To32(tif, TIFFTileSize64(tif), "TIFFTileSize", "Integer overflow"); }

// Numbers tiles by column, then row, then depth, then plane. With 1000 x 600 pixels and 256 x 256
// tiles, x 700 and y 300 fall in tile 4 * 1 + 2 = 6; sample 1 of separate planes adds 4 * 3,
// giving 18. Coordinates are not checked here; TIFFCheckTile does that.
uint32_t TIFFComputeTile(TIFF* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
  const TIFFDirValues& d = tif->dir;
  uint32_t dx, dy, dz;
  TileDimensions(d, &dx, &dy, &dz);
  if (dx == 0 || dy == 0 || dz == 0) return 1;
  // A flat image has one layer, so any z the caller passes is ignored.
  if (d.imageDepth == 1) z = 0;
  uint64_t across = HowMany32(d.imageWidth, dx);
  uint64_t down = HowMany32(d.imageLength, dy);
  uint64_t deep = HowMany32(d.imageDepth, dz);
  uint64_t tile = across * down * (z / dz) + across * (y / dy) + x / dx;
  if (d.planarConfig == TIFF_PLANAR_SEPARATE) tile += across * down * deep * sample;
  return static_cast<uint32_t>(tile);
}

// Tests column, row, depth and sample in that order and reports only the first that is out of
// range. The sample matters only for separate planes, because contiguous tiles hold all samples
// together.
int TIFFCheckTile(TIFF* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
  const TIFFDirValues& d = tif->dir;
  if (x >= d.imageWidth) {
    TIFFErrorExt(tif->clientData, tif->fileName, "%lu: Col out of range, max %lu", static_cast<unsigned long>(x),
                 static_cast<unsigned long>(d.imageWidth - 1));
    return 0;
  }
  if (y >= d.imageLength) {
    TIFFErrorExt(tif->clientData, tif->fileName, "%lu: Row out of range, max %lu", static_cast<unsigned long>(y),
                 static_cast<unsigned long>(d.imageLength - 1));
    return 0;
  }
  if (z >= d.imageDepth) {
    TIFFErrorExt(tif->clientData, tif->fileName, "%lu: Depth out of range, max %lu",
                 static_cast<unsigned long>(z), static_cast<unsigned long>(d.imageDepth - 1));
    return 0;
  }
  if (d.planarConfig == TIFF_PLANAR_SEPARATE && sample >= d.samplesPerPixel) {
    TIFFErrorExt(tif->clientData, tif->fileName, "%lu: Sample out of range, max %lu",
                 static_cast<unsigned long>(sample), static_cast<unsigned long>(d.samplesPerPixel - 1));
    return 0;
  }
  return 1;
}

// Counts partly filled edge tiles in full and, for separate planes, multiplies by the samples. A
// zero tile dimension gives 0 with no error; the products are overflow-checked in 32 bits.
uint32_t TIFFNumberOfTiles(TIFF* tif) {
  static const char kModule[] = "TIFFNumberOfTiles";
  const TIFFDirValues& d = tif->dir;
  uint32_t dx, dy, dz;
  TileDimensions(d, &dx, &dy, &dz);
  if (dx == 0 || dy == 0 || dz == 0) return 0;
  uint32_t n = TIFFCheckedMultiply32(
      tif, TIFFCheckedMultiply32(tif, HowMany32(d.imageWidth, dx), HowMany32(d.imageLength, dy), kModule),
      HowMany32(d.imageDepth, dz), kModule);
  if (d.planarConfig == TIFF_PLANAR_SEPARATE) n = TIFFCheckedMultiply32(tif, n, d.samplesPerPixel, kModule);
  return n;
}

}  // extern "C"
