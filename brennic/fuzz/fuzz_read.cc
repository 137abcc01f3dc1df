// Opens the input as a TIFF file through client procedures over memory and
// walks every directory, every field, the SubIFDs and the EXIF directory, and
// reads image data by strip, tile and scanline, raw and decoded.
// Options come from the last input byte: bit 0 turns the mapping off, bit 1 turns strip chopping off.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brennic.h"

namespace {

struct Input {
  const uint8_t* data;
  uint64_t size;
  uint64_t pos;
};

int32_t Read(void* cd, void* buf, int32_t n) {
  auto* in = static_cast<Input*>(cd);
  if (n <= 0 || in->pos >= in->size) return 0;
  uint64_t k = in->size - in->pos;
  if (k > static_cast<uint64_t>(n)) k = static_cast<uint64_t>(n);
  std::memcpy(buf, in->data + in->pos, k);
  in->pos += k;
  return static_cast<int32_t>(k);
}
int32_t Write(void*, void*, int32_t) { return 0; }
uint64_t Seek(void* cd, uint64_t off, int whence) {
  auto* in = static_cast<Input*>(cd);
  if (whence == 1) off += in->pos;
  if (whence == 2) off += in->size;
  in->pos = off;
  return off;
}
int Close(void*) { return 0; }
uint64_t Size(void* cd) { return static_cast<Input*>(cd)->size; }
int Map(void* cd, void** base, uint64_t* size) {
  auto* in = static_cast<Input*>(cd);
  *base = const_cast<uint8_t*>(in->data);
  *size = in->size;
  return 1;
}
void Unmap(void*, void*, uint64_t) {}

void Quiet(const char*, const char*, va_list) {}

// Every field through the generic getter; each output slot is 8 bytes wide,
// enough for any value or pointer the getter writes.
void WalkFields(TIFF* tif) {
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

void ReadData(TIFF* tif) {
  // Bounded work per directory: a few strips or tiles of bounded size.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[size - 1];
  TIFFSetErrorHandler(Quiet);
  TIFFSetWarningHandler(Quiet);
  Input in{data, size - 1, 0};
  const char* mode = (options & 2) ? "rc" : "r";
  TIFF* tif = TIFFClientOpen("fuzz", mode, &in, Read, Write, Seek, Close, Size, (options & 1) ? nullptr : Map,
                             (options & 1) ? nullptr : Unmap);
  if (tif == nullptr) return 0;
  int directories = 0;
  do {
    WalkFields(tif);
    ReadData(tif);
    uint16_t nsub = 0;
    uint64_t* subs = nullptr;
    uint64_t exif = 0;
    uint64_t sub_copy[4] = {};
    if (TIFFGetField(tif, TIFF_TAG_SUBIFD, &nsub, &subs) && subs != nullptr) {
      for (uint16_t i = 0; i < nsub && i < 4; ++i) sub_copy[i] = subs[i];
    }
    bool has_exif = TIFFGetField(tif, TIFF_TAG_EXIF_IFD, &exif) != 0;
    uint16_t index = TIFFCurrentDirectory(tif);
    for (uint16_t i = 0; i < nsub && i < 4; ++i) {
      if (TIFFSetSubDirectory(tif, sub_copy[i])) {
        WalkFields(tif);
        ReadData(tif);
      }
    }
    if (has_exif && TIFFReadEXIFDirectory(tif, exif)) WalkFields(tif);
    if ((nsub > 0 || has_exif) && !TIFFSetDirectory(tif, index)) break;
  } while (++directories < 16 && TIFFReadDirectory(tif));
  TIFFNumberOfDirectories(tif);
  TIFFClose(tif);
  return 0;
}
