// Opens the input read-write over a growable copy in memory, rewrites every
// directory it can read (so the writer serialises whatever the reader made
// of the input: custom and anonymous tags of any type, odd counts, SubIFDs),
// unlinks one, then reads the result back. Writes past 16 MiB are refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "brennic.h"

namespace {

constexpr uint64_t kLimit = 16u << 20;

struct File {
  std::vector<uint8_t> data;
  uint64_t pos = 0;
};

int32_t Read(void* cd, void* buf, int32_t n) {
  auto* f = static_cast<File*>(cd);
  if (n <= 0 || f->pos >= f->data.size()) return 0;
  uint64_t k = f->data.size() - f->pos;
  if (k > static_cast<uint64_t>(n)) k = static_cast<uint64_t>(n);
  std::memcpy(buf, f->data.data() + f->pos, k);
  f->pos += k;
  return static_cast<int32_t>(k);
}
int32_t Write(void* cd, void* buf, int32_t n) {
  auto* f = static_cast<File*>(cd);
  if (n <= 0 || f->pos + static_cast<uint64_t>(n) > kLimit) return 0;
  if (f->pos + n > f->data.size()) f->data.resize(f->pos + n);
  std::memcpy(f->data.data() + f->pos, buf, static_cast<size_t>(n));
  f->pos += static_cast<uint64_t>(n);
  return n;
}
uint64_t Seek(void* cd, uint64_t off, int whence) {
  auto* f = static_cast<File*>(cd);
  if (whence == 1) off += f->pos;
  if (whence == 2) off += f->data.size();
  f->pos = off;
  return off;
}
int Close(void*) { return 0; }
uint64_t Size(void* cd) { return static_cast<File*>(cd)->data.size(); }

void Quiet(const char*, const char*, va_list) {}

TIFF* Open(File& f, const char* mode) {
  f.pos = 0;
  return TIFFClientOpen("fuzz", mode, &f, Read, Write, Seek, Close, Size, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kLimit / 4) return 0;
  TIFFSetErrorHandler(Quiet);
  TIFFSetWarningHandler(Quiet);
  File f;
  f.data.assign(data, data + size);
  TIFF* tif = Open(f, "r+");
  if (tif == nullptr) return 0;
  for (uint16_t n = 0; n < 4; ++n) {
    if (!TIFFSetDirectory(tif, n)) break;
    TIFFSetField(tif, TIFF_TAG_SOFTWARE, "rewritten");
    if (!TIFFRewriteDirectory(tif)) break;
  }
  TIFFClose(tif);
  tif = Open(f, "r+");
  if (tif != nullptr) {
    if (TIFFNumberOfDirectories(tif) > 1) TIFFUnlinkDirectory(tif, 1);
    TIFFClose(tif);
  }
  tif = Open(f, "r");
  if (tif == nullptr) return 0;
  int directories = 0;
  do {
    for (int i = 0; i < TIFFGetTagListCount(tif); ++i) {
      uint64_t a[4] = {};
      TIFFGetField(tif, TIFFGetTagListEntry(tif, i), &a[0], &a[1], &a[2], &a[3]);
    }
  } while (++directories < 8 && TIFFReadDirectory(tif));
  TIFFClose(tif);
  return 0;
}
