/* A client of the static archive, linked the ordinary way (no whole-archive
 * option): every codec the table lists must have come along. It writes an
 * LZW image to the given path and reads it back. */
#include <stdio.h>
#include <string.h>

#include "brennic.h"

int main(int argc, char** argv) {
  unsigned char row[64], back[64];
  uint32_t y;
  TIFF* tif;
  int ok = 1;
  if (argc != 2) return 2;
  if (!TIFFIsCODECConfigured(TIFF_COMPRESSION_LZW)) {
    fprintf(stderr, "static_client: LZW is not configured in the static library\n");
    return 1;
  }
  tif = TIFFOpen(argv[1], "w");
  if (tif == NULL) return 1;
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, 64u);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, 8u);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 8);
  TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_LZW);
  TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, 8u);
  for (y = 0; y < 8; ++y) {
    memset(row, (int)(y * 9), sizeof(row));
    if (TIFFWriteScanline(tif, row, y, 0) <= 0) ok = 0;
  }
  TIFFClose(tif);
  tif = TIFFOpen(argv[1], "r");
  if (tif == NULL) return 1;
  for (y = 0; y < 8; ++y) {
    memset(row, (int)(y * 9), sizeof(row));
    if (TIFFReadScanline(tif, back, y, 0) <= 0 || memcmp(row, back, sizeof(row)) != 0) ok = 0;
  }
  TIFFClose(tif);
  remove(argv[1]);
  return ok ? 0 : 1;
}
