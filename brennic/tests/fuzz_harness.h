// What the fuzz targets do with one input, shared with the regression test
// that replays the inputs fuzzing found (tests/regress/). Each harness works
// on a copy of the input in memory; messages go to whatever handlers are
// installed.
//  - ReadAll: every directory, every field, the SubIFDs and the EXIF
//    directory (each also through the directory printer), and image data by
//    strip, tile and scanline, raw and decoded.
//    The last input byte holds options: bit 0 turns the mapping off, bit 1
//    strip chopping.
//  - DecodeAll: every strip and tile of every directory (bounded in total),
//    then the first strip again row by row and backwards, so that decoders
//    resume across calls and restart strips. Last byte: bit 0 turns the
//    mapping off, bit 1 asks for a caller buffer smaller than the strip.
//  - RewriteAll: opens the input read-write, rewrites every directory it can
//    read, unlinks one, then reads the result back. Writes past 16 MiB are
//    refused. No options byte.
#ifndef BRENNIC_TESTS_FUZZ_HARNESS_H_
#define BRENNIC_TESTS_FUZZ_HARNESS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "brennic.h"
#include "tests/test_support.h"

// The entry point each fuzz target defines.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace brennic_harness {

// Every field through the generic getter; each output slot is 8 bytes wide,
// enough for any value or pointer the getter writes.
inline void WalkFields(TIFF* tif) {
  static const TIFFFieldTable* tables[] = {_TIFFGetTiffFields(), _TIFFGetExifFields()};
  for (const TIFFFieldTable* t : tables) {
    for (uint32_t i = 0; i < t->count; ++i) {
      uint64_t a[4] = {};
      TIFFGetField(tif, t->fields[i].tag, &a[0], &a[1], &a[2], &a[3]);
      if (t->fields[i].tag != TIFF_TAG_TRANSFER_FUNCTION)
        TIFFGetFieldDefaulted(tif, t->fields[i].tag, &a[0], &a[1], &a[2], &a[3]);
    }
  }
  for (int i = 0; i < TIFFGetTagListCount(tif); ++i) {
    uint64_t a[4] = {};
    TIFFGetField(tif, TIFFGetTagListEntry(tif, i), &a[0], &a[1], &a[2], &a[3]);
  }
}

// Bounded work per directory: a few strips or tiles of bounded size.
inline void ReadSomeData(TIFF* tif) {
  const bool tiled = TIFFIsTiled(tif);
  const uint64_t unit = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  if (unit == 0 || unit > (4u << 20)) return;
  uint8_t* buf = static_cast<uint8_t*>(_TIFFmalloc(static_cast<int32_t>(unit)));
  if (buf == nullptr) return;
  uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (n > 64) n = 64;
  for (uint32_t i = 0; i < n; ++i) {
    if (tiled) {
      TIFFReadEncodedTile(tif, i, buf, -1);
      TIFFReadRawTile(tif, i, buf, static_cast<int32_t>(unit));
    } else {
      TIFFReadEncodedStrip(tif, i, buf, -1);
      TIFFReadRawStrip(tif, i, buf, static_cast<int32_t>(unit));
    }
  }
  if (!tiled) {
    uint32_t height = 0;
    TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &height);
    const int32_t line = TIFFScanlineSize(tif);
    if (line > 0 && static_cast<uint64_t>(line) <= unit) {
      for (uint32_t row = 0; row < height && row < 64; ++row) TIFFReadScanline(tif, buf, row, 0);
    }
  }
  _TIFFfree(buf);
}

// Opens an input whose last byte holds the options: bit 0 turns the mapping
// off, bit 1 selects `mode_bit1` in place of "r". Null when the input is
// empty or does not open.
inline TIFF* OpenWithOptions(const uint8_t* data, size_t size, brennic_test::MemFile& in, const char* mode_bit1,
                             uint8_t* options) {
  if (size < 1) return nullptr;
  *options = data[size - 1];
  in.data.assign(data, data + size - 1);
  in.allow_map = (*options & 1) == 0;
  return brennic_test::OpenMem(in, (*options & 2) ? mode_bit1 : "r", "fuzz");
}

// The printer with every flag, into a sink that keeps nothing.
inline void PrintDirectory(TIFF* tif) {
  static FILE* sink = std::fopen("/dev/null", "w");
  if (sink != nullptr) TIFFPrintDirectory(tif, sink, TIFF_PRINT_STRIPS | TIFF_PRINT_CURVES | TIFF_PRINT_COLORMAP);
}

inline void ReadAll(const uint8_t* data, size_t size) {
  brennic_test::MemFile in;
  uint8_t options = 0;
  TIFF* tif = OpenWithOptions(data, size, in, "rc", &options);
  if (tif == nullptr) return;
  int directories = 0;
  do {
    WalkFields(tif);
    PrintDirectory(tif);
    ReadSomeData(tif);
    uint16_t nsub = 0;
    uint64_t* subs = nullptr;
    uint64_t exif = 0;
    uint64_t sub_copy[4] = {};
    if (TIFFGetField(tif, TIFF_TAG_SUBIFD, &nsub, &subs) && subs != nullptr) {
      for (uint16_t i = 0; i < nsub && i < 4; ++i) sub_copy[i] = subs[i];
    }
    const bool has_exif = TIFFGetField(tif, TIFF_TAG_EXIF_IFD, &exif) != 0;
    const uint16_t index = TIFFCurrentDirectory(tif);
    for (uint16_t i = 0; i < nsub && i < 4; ++i) {
      if (TIFFSetSubDirectory(tif, sub_copy[i])) {
        WalkFields(tif);
        ReadSomeData(tif);
      }
    }
    if (has_exif && TIFFReadEXIFDirectory(tif, exif)) {
      WalkFields(tif);
      PrintDirectory(tif);
    }
    if ((nsub > 0 || has_exif) && !TIFFSetDirectory(tif, index)) break;
  } while (++directories < 16 && TIFFReadDirectory(tif));
  TIFFNumberOfDirectories(tif);
  TIFFClose(tif);
}

// Decoded bytes allowed per input, so that small inputs describing huge
// images stay quick.
constexpr uint64_t kDecodeBudget = 64u << 20;
constexpr uint64_t kMaxDecodeUnit = 8u << 20;

inline void DecodeDirectory(TIFF* tif, bool partial, uint64_t* budget) {
  const bool tiled = TIFFIsTiled(tif);
  const uint64_t unit = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  if (unit == 0 || unit > kMaxDecodeUnit) return;
  auto* buf = static_cast<uint8_t*>(_TIFFmalloc(static_cast<int32_t>(unit)));
  if (buf == nullptr) return;
  const int32_t size = partial ? static_cast<int32_t>(unit / 2 + 1) : -1;
  const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (uint32_t i = 0; i < n && *budget >= unit; ++i, *budget -= unit) {
    if (tiled) {
      TIFFReadEncodedTile(tif, i, buf, size);
    } else {
      TIFFReadEncodedStrip(tif, i, buf, size);
    }
  }
  const int32_t line = TIFFScanlineSize(tif);
  uint32_t rows = 0;
  TIFFGetField(tif, TIFF_TAG_ROWS_PER_STRIP, &rows);
  uint32_t height = 0;
  TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &height);
  if (rows > height) rows = height;
  if (!tiled && line > 0 && static_cast<uint64_t>(line) <= unit) {
    for (uint32_t row = 0; row < rows && row < 256 && *budget >= unit; ++row, *budget -= static_cast<uint64_t>(line))
      TIFFReadScanline(tif, buf, row, 0);
    if (rows > 2) TIFFReadScanline(tif, buf, 1, 0);  // back within the strip: restarts it
  }
  _TIFFfree(buf);
}

inline void DecodeAll(const uint8_t* data, size_t size) {
  brennic_test::MemFile in;
  uint8_t options = 0;
  TIFF* tif = OpenWithOptions(data, size, in, "r", &options);
  if (tif == nullptr) return;
  uint64_t budget = kDecodeBudget;
  int directories = 0;
  do {
    DecodeDirectory(tif, (options & 2) != 0, &budget);
  } while (++directories < 8 && budget > 0 && TIFFReadDirectory(tif));
  TIFFClose(tif);
}

constexpr uint64_t kRewriteLimit = 16u << 20;

inline void RewriteAll(const uint8_t* data, size_t size) {
  if (size > kRewriteLimit / 4) return;
  brennic_test::MemFile f;
  f.data.assign(data, data + size);
  f.allow_map = false;
  f.max_size = kRewriteLimit;
  TIFF* tif = brennic_test::OpenMem(f, "r+", "fuzz");
  if (tif == nullptr) return;
  for (uint16_t n = 0; n < 4; ++n) {
    if (!TIFFSetDirectory(tif, n)) break;
    TIFFSetField(tif, TIFF_TAG_SOFTWARE, "rewritten");
    if (!TIFFRewriteDirectory(tif)) break;
  }
  TIFFClose(tif);
  tif = brennic_test::OpenMem(f, "r+", "fuzz");
  if (tif != nullptr) {
    if (TIFFNumberOfDirectories(tif) > 1) TIFFUnlinkDirectory(tif, 1);
    TIFFClose(tif);
  }
  tif = brennic_test::OpenMem(f, "r", "fuzz");
  if (tif == nullptr) return;
  int directories = 0;
  do {
    for (int i = 0; i < TIFFGetTagListCount(tif); ++i) {
      uint64_t a[4] = {};
      TIFFGetField(tif, TIFFGetTagListEntry(tif, i), &a[0], &a[1], &a[2], &a[3]);
    }
  } while (++directories < 8 && TIFFReadDirectory(tif));
  TIFFClose(tif);
}

// Message handlers that drop everything, for the fuzz targets.
inline void Quiet(const char*, const char*, va_list) {}

}  // namespace brennic_harness

#endif  // BRENNIC_TESTS_FUZZ_HARNESS_H_
