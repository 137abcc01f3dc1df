// Fuzz target that converts every directory to RGBA: the whole image with
// and without stopping at errors and in a flipped orientation, the first
// strip or tile alone, and a raster narrower and shorter than the image.
// Last input byte: bit 0 turns the mapping off.
#include <vector>

#include "tests/fuzz_harness.h"

namespace {

// Pixels converted per input at most, so that small inputs describing huge
// images stay quick.
constexpr uint64_t kMaxPixels = 1u << 22;

void ConvertDirectory(TIFF* tif) {
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &w);
  TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &h);
  const uint64_t pixels = static_cast<uint64_t>(w) * h;
  if (pixels == 0 || pixels > kMaxPixels) return;
  // Strips and tiles are bounded as in the decode target.
  const uint64_t unit = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  if (unit == 0 || unit > (32u << 20)) return;
  char emsg[1024];
  if (!TIFFRGBAImageOK(tif, emsg)) return;
  std::vector<uint32_t> raster(static_cast<size_t>(pixels));
  TIFFReadRGBAImage(tif, w, h, raster.data(), 0);
  TIFFReadRGBAImageOriented(tif, w, h, raster.data(), 3, 1);
  if (w > 1 && h > 1) TIFFReadRGBAImageOriented(tif, w / 2, h / 2, raster.data(), 1, 0);
  if (TIFFIsTiled(tif)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFF_TAG_TILE_WIDTH, &tw);
    TIFFGetField(tif, TIFF_TAG_TILE_LENGTH, &th);
    const uint64_t tile = static_cast<uint64_t>(tw) * th;
    if (tile == 0 || tile > kMaxPixels) return;
    std::vector<uint32_t> t(static_cast<size_t>(tile));
    TIFFReadRGBATile(tif, 0, 0, t.data());
  } else {
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFF_TAG_ROWS_PER_STRIP, &rps);
    if (rps > h) rps = h;
    if (static_cast<uint64_t>(rps) * w <= pixels) TIFFReadRGBAStrip(tif, 0, raster.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIFFSetErrorHandler(brennic_harness::Quiet);
  TIFFSetWarningHandler(brennic_harness::Quiet);
  brennic_test::MemFile in;
  uint8_t options = 0;
  TIFF* tif = brennic_harness::OpenWithOptions(data, size, in, "r", &options);
  if (tif == nullptr) return 0;
  int directories = 0;
  do {
    ConvertDirectory(tif);
  } while (++directories < 8 && TIFFReadDirectory(tif));
  TIFFClose(tif);
  return 0;
}
