// Decodes every strip and tile of every directory of the input (bounded in
// total), then reads the first strip again row by row and backwards so that
// decoders resume strings across calls and restart strips. Aimed at the
// codecs, above all LZW with its predictors.
// Options come from the last input byte: bit 0 turns the mapping off, bit 1
// asks for a smaller caller buffer than the strip (a partial decode).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "brennic.h"
#include "tests/test_support.h"

namespace {

void Quiet(const char*, const char*, va_list) {}

// Decoded bytes allowed per input, so that small inputs describing huge
// images stay quick.
constexpr uint64_t kBudget = 64u << 20;
constexpr uint64_t kMaxUnit = 8u << 20;

void DecodeDirectory(TIFF* tif, bool partial, uint64_t* budget) {
  const bool tiled = TIFFIsTiled(tif);
  const uint64_t unit = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  if (unit == 0 || unit > kMaxUnit) return;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[size - 1];
  TIFFSetErrorHandler(Quiet);
  TIFFSetWarningHandler(Quiet);
  brennic_test::MemFile in;
  in.data.assign(data, data + size - 1);
  in.allow_map = (options & 1) == 0;
  TIFF* tif = brennic_test::OpenMem(in, "r", "fuzz");
  if (tif == nullptr) return 0;
  uint64_t budget = kBudget;
  int directories = 0;
  do {
    DecodeDirectory(tif, (options & 2) != 0, &budget);
  } while (++directories < 8 && budget > 0 && TIFFReadDirectory(tif));
  TIFFClose(tif);
  return 0;
}
