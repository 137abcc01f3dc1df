// Opening and closing handles, the file header, and the handle accessors.
#include <cstring>

#include "core/field_registry.h"
#include "core/handle.h"

namespace brennic::detail {
namespace {

// Reports failure, which makes the open clear HF_MAPPED and go on without a mapping.
int DummyMap(void*, void**, uint64_t*) { return 0; }
// Lets the cleanup call unmapProc without a null test.
void DummyUnmap(void*, void*, uint64_t) {}

struct ParsedMode {
  int value;  // open mode value with the create and truncate bits
  bool ok;
};

// Looks at the first letter, and at a following '+' for 'r' alone. 'w' and 'a' both create, but
// 'a' does not truncate, so an existing header is kept.
ParsedMode ParseAccess(const char* mode) {
  switch (mode[0]) {
    case 'r':
      return {mode[1] == '+' ? kModeReadWrite : kModeReadOnly, true};
    case 'w':
      return {kModeReadWrite | kModeCreate | kModeTruncate, true};
    case 'a':
      return {kModeReadWrite | kModeCreate, true};
    default:
      return {0, false};
  }
}

// Copies the bytes instead of casting the pointer, so p needs no alignment.
uint16_t Get16(const uint8_t* p, bool swapped) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return swapped ? __builtin_bswap16(v) : v;
}
uint32_t Get32(const uint8_t* p, bool swapped) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swapped ? __builtin_bswap32(v) : v;
}
uint64_t Get64(const uint8_t* p, bool swapped) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return swapped ? __builtin_bswap64(v) : v;
}
void Put16(uint8_t* p, uint16_t v, bool swapped) {
  if (swapped) v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}

// Ends a failed open. TIFFCleanup does not call closeProc, so the client's file stays open and
// remains the caller's to close.
void Fail(TIFF* tif) {
  tif->openMode = kModeReadOnly;  // nothing must be flushed
  TIFFCleanup(tif);
}

}  // namespace

// Returns -1 for a mode it does not know, after reporting it with no client data because no handle
// exists yet.
int ParseModeForOpen(const char* mode, const char* module) {
  ParsedMode m = ParseAccess(mode);
  if (!m.ok) {
    TIFFErrorExt(nullptr, module, "\"%s\": Bad mode", mode);
    return -1;
  }
  return m.value;
}

// Decodes the offset again from the header bytes kept in the handle: eight bytes at 8 for BigTIFF,
// four bytes at 4 for the classic form.
uint64_t HeaderFirstOffset(const TIFF* tif) {
  const bool swapped = (tif->flags & HF_SWAPPED) != 0;
  return (tif->flags & HF_BIG) ? Get64(tif->header + 8, swapped) : Get32(tif->header + 4, swapped);
}

// ReadBytes takes an int32 size, so long reads go in pieces of at most 1 GiB: 0x60000000 bytes
// become 0x40000000 and then 0x20000000. A short piece returns false with the buffer partly
// filled; zero bytes succeed without a read.
bool ReadExact(TIFF* tif, void* buf, uint64_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    int32_t chunk = n > 0x40000000u ? 0x40000000 : static_cast<int32_t>(n);
    int32_t got = ReadBytes(tif, p, chunk);
    if (got != chunk) return false;
    p += chunk;
    n -= static_cast<uint64_t>(chunk);
  }
  return true;
}

bool WriteExact(TIFF* tif, const void* buf, uint64_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    int32_t chunk = n > 0x40000000u ? 0x40000000 : static_cast<int32_t>(n);
    int32_t put = WriteBytes(tif, p, chunk);
    if (put != chunk) return false;
    p += chunk;
    n -= static_cast<uint64_t>(chunk);
  }
  return true;
}

}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" {

// Builds the handle, turns the mode letters into flags, and then either writes a new header or
// checks the existing one. Null is returned on each failure, and closeProc is not called then, so
// clientData stays with the caller.
TIFF* TIFFClientOpen(const char* name, const char* mode, void* clientData, TIFFReadWriteProc readProc,
                     TIFFReadWriteProc writeProc, TIFFSeekProc seekProc, TIFFCloseProc closeProc,
                     TIFFSizeProc sizeProc, TIFFMapFileProc mapProc, TIFFUnmapFileProc unmapProc) {
  static const char kModule[] = "TIFFClientOpen";
  int mode_value = ParseModeForOpen(mode, kModule);
  if (mode_value < 0) return nullptr;
  if (name == nullptr) name = "";
  size_t name_len = std::strlen(name);
  // The name is stored in the same block, right behind the structure, so freeing the handle frees
  // it too.
  auto* tif = static_cast<TIFF*>(_TIFFmalloc(static_cast<int32_t>(sizeof(TIFF) + name_len + 1)));
  if (tif == nullptr) {
    TIFFErrorExt(clientData, kModule, "%s: Out of memory (TIFF structure)", name);
    return nullptr;
  }
  std::memset(tif, 0, sizeof(TIFF));
  tif->fileName = reinterpret_cast<char*>(tif) + sizeof(TIFF);
  std::memcpy(tif->fileName, name, name_len + 1);
  // Zero would be a valid first index, so these start at all ones instead of the zero fill.
  tif->currentDirIndex = 0xFFFF;
  tif->currentRow = 0xFFFFFFFFu;
  tif->currentStrip = 0xFFFFFFFFu;
  tif->currentTile = 0xFFFFFFFFu;
  tif->currentOffset = 0;
  // The handle keeps just the access part, so it can be compared with kModeReadOnly; later choices
  // about creating and truncating use mode_value.
  tif->openMode = mode_value & ~(kModeCreate | kModeTruncate);
  tif->clientData = clientData;
  if (readProc == nullptr || writeProc == nullptr || seekProc == nullptr || closeProc == nullptr ||
      sizeProc == nullptr) {
    TIFFErrorExt(clientData, kModule, "One of the client procedures is NULL pointer.");
    // The block is freed directly because TIFFCleanup would call cleanupHook, which is still null
    // from the zero fill.
    _TIFFfree(tif);
    return nullptr;
  }
  tif->readProc = readProc;
  tif->writeProc = writeProc;
  tif->seekProc = seekProc;
  tif->closeProc = closeProc;
  tif->sizeProc = sizeProc;
  tif->mapProc = mapProc != nullptr ? mapProc : DummyMap;
  tif->unmapProc = unmapProc != nullptr ? unmapProc : DummyUnmap;
  // Must come before the first call to Fail, since the cleanup calls cleanupHook without a null
  // test.
  TIFFResetCodecHooks(tif);

  const bool read_only = tif->openMode == kModeReadOnly;
  const bool creating = (mode_value & kModeCreate) != 0;
  bool want_big = false;
  tif->flags = 1;  // most significant bit first
  if (read_only) tif->flags |= HF_MAPPED | HF_STRIP_CHOP;
  // "r+" gets strip chopping but not mapping, and the letters 'M', 'm', 'C' and 'c' have no effect
  // on it because they need a read-only open.
  if (mode[0] == 'r' && mode[1] == '+') tif->flags |= HF_STRIP_CHOP;
  // Letters apply from left to right and the last one wins: "rBL" ends with fill order 2. Unknown
  // letters are ignored.
  for (const char* cp = mode; *cp != '\0'; ++cp) {
    switch (*cp) {
      case 'b':
        if (creating) tif->flags |= HF_SWAPPED;
        break;
      case 'B':
        // Clears the old order first so that the two values never combine.
        tif->flags = (tif->flags & ~HF_FILLORDER_MASK) | 1;
        break;
      case 'L':
      case 'H':
        tif->flags = (tif->flags & ~HF_FILLORDER_MASK) | 2;
        break;
      case 'M':
        if (read_only) tif->flags |= HF_MAPPED;
        break;
      case 'm':
        if (read_only) tif->flags &= ~HF_MAPPED;
        break;
      case 'C':
        if (read_only) tif->flags |= HF_STRIP_CHOP;
        break;
      case 'c':
        if (read_only) tif->flags &= ~HF_STRIP_CHOP;
        break;
      case 'h':
        tif->flags |= HF_HEADER_ONLY;
        break;
      case '8':
        if (creating) want_big = true;
        break;
      default:
        break;
    }
  }

  uint8_t* h = tif->header;
  int32_t got = 0;
  if (!(mode_value & kModeTruncate)) got = ReadBytes(tif, h, 8);
  // A file shorter than 8 bytes is an error for a read-only open; for "r+" and "a" it is treated
  // as new and gets a fresh header.
  if ((mode_value & kModeTruncate) || got < 8) {
    if (read_only) {
      TIFFErrorExt(clientData, name, "Cannot read TIFF header");
      Fail(tif);
      return nullptr;
    }
    const bool swapped = IsSwapped(tif);
    std::memset(h, 0, sizeof(tif->header));
    h[0] = h[1] = swapped ? 'M' : 'I';
    // The cleared header leaves the first directory offset at zero in both forms. BigTIFF also
    // stores its offset size of 8 and leaves the two bytes after it zero, as the read path
    // requires.
    if (want_big) {
      Put16(h + 2, 43, swapped);
      Put16(h + 4, 8, swapped);
      tif->headerSize = 16;
      tif->flags |= HF_BIG;
    } else {
      Put16(h + 2, 42, swapped);
      tif->headerSize = 8;
    }
    // The read attempt above may have moved the file position.
    SeekTo(tif, 0, 0);
    if (WriteBytes(tif, h, tif->headerSize) != tif->headerSize) {
      TIFFErrorExt(clientData, name, "Error writing TIFF header");
      Fail(tif);
      return nullptr;
    }
    TIFFDefaultDirectory(tif);
    tif->currentDirOffset = 0;
    tif->seenDirCount = 0;
    return tif;
  }

  // Putting the two bytes together by hand gives the same value on any host, and since valid marks
  // repeat one letter, their order does not matter.
  uint16_t magic = static_cast<uint16_t>(h[0] | (h[1] << 8));
  if (magic != 0x4949 && magic != 0x4D4D) {
    TIFFErrorExt(clientData, name, "Not a TIFF file, bad magic number %d (0x%x)", magic, magic);
    Fail(tif);
    return nullptr;
  }
  // On a read-write open the existing file's order wins over the "b" letter.
  tif->flags &= ~HF_SWAPPED;
  if (magic == 0x4D4D) tif->flags |= HF_SWAPPED;
  const bool swapped = IsSwapped(tif);
  // Can be read only after the byte order is settled: in an "MM" file the bytes 00 2A need the
  // swap to give 42.
  uint16_t version = Get16(h + 2, swapped);
  uint64_t first_offset;
  if (version == 42) {
    first_offset = Get32(h + 4, swapped);
    tif->headerSize = 8;
  } else if (version == 43) {
    // The first read stopped at byte 8, so the other half of the 16-byte header follows without a
    // seek.
    if (ReadBytes(tif, h + 8, 8) < 8) {
      TIFFErrorExt(clientData, name, "Cannot read TIFF header");
      Fail(tif);
      return nullptr;
    }
    uint16_t offset_size = Get16(h + 4, swapped);
    uint16_t unused = Get16(h + 6, swapped);
    if (offset_size != 8) {
      TIFFErrorExt(clientData, name, "Not a TIFF file, bad BigTIFF offsetsize %d (0x%x)", offset_size,
                   offset_size);
      Fail(tif);
      return nullptr;
    }
    if (unused != 0) {
      TIFFErrorExt(clientData, name, "Not a TIFF file, bad BigTIFF unused %d (0x%x)", unused, unused);
      Fail(tif);
      return nullptr;
    }
    first_offset = Get64(h + 8, swapped);
    tif->flags |= HF_BIG;
    tif->headerSize = 16;
  } else {
    TIFFErrorExt(clientData, name, "Not a TIFF file, bad version number %d (0x%x)", version, version);
    Fail(tif);
    return nullptr;
  }

  tif->flags |= HF_OWN_BUFFER;
  tif->rawBuf = nullptr;
  tif->rawCursor = nullptr;
  tif->rawBufSize = 0;
  tif->rawBufFileOffset = 0;
  tif->rawBufLoaded = 0;

  // Appending starts an empty directory and does not read those already present; the first offset
  // can still be taken from the stored header.
  if (mode[0] == 'a') {
    TIFFDefaultDirectory(tif);
    return tif;
  }
  // Set before TIFFReadDirectory is called below, so that the first directory of the file is the
  // next one due.
  tif->nextDirOffset = first_offset;
  if (tif->flags & HF_MAPPED) {
    void* base = nullptr;
    uint64_t size = 0;
    // The mapping size is kept in 32 bits; a larger file is read through the
    // procedures instead of being mapped partially.
    if (tif->mapProc(clientData, &base, &size) && size <= 0x7FFFFFFFu) {
      tif->mapBase = static_cast<uint8_t*>(base);
      tif->mapSize = static_cast<int32_t>(size);
    } else {
      // Reached with a base when the mapping worked but is too large. It is released here, and
      // clearing the flag keeps the cleanup from releasing it again.
      if (base != nullptr) tif->unmapProc(clientData, base, size);
      tif->flags &= ~HF_MAPPED;
    }
  }
  if (tif->flags & HF_HEADER_ONLY) return tif;
  if (TIFFReadDirectory(tif)) {
    tif->rawCount = -1;
    tif->flags |= HF_BUFFER_READY;
    return tif;
  }
  Fail(tif);
  return nullptr;
}

// The order matters: pending data is flushed while the codec and directory still exist, the codec
// hook runs before the directory is freed, and the handle goes last because the steps before it
// read its fields. closeProc is left to TIFFClose.
void TIFFCleanup(TIFF* tif) {
  if (tif == nullptr) return;
  if (tif->openMode != kModeReadOnly) TIFFFlush(tif);
  tif->cleanupHook(tif);
  TIFFFreeDirectory(tif);
  _TIFFfree(tif->seenDirOffsets);
  tif->seenDirOffsets = nullptr;
  FreeClientInfo(tif);
  if ((tif->flags & HF_OWN_BUFFER) && tif->rawBuf != nullptr) _TIFFfree(tif->rawBuf);
  if (tif->flags & HF_MAPPED) tif->unmapProc(tif->clientData, tif->mapBase, static_cast<uint64_t>(tif->mapSize));
  FreeFieldTables(tif);
  _TIFFfree(tif);
}

void TIFFClose(TIFF* tif) {
  if (tif == nullptr) return;
  // Both values are copied out first because TIFFCleanup frees the handle that holds them.
  TIFFCloseProc close_proc = tif->closeProc;
  void* client_data = tif->clientData;
  TIFFCleanup(tif);
  (void)close_proc(client_data);
}

const char* TIFFFileName(TIFF* tif) { return tif->fileName; }
// Stores the pointer without copying, so the new name must outlive its use by the handle. The name
// set by the open lies inside the handle's own block and must not be freed by the caller.
const char* TIFFSetFileName(TIFF* tif, const char* name) {
  const char* previous = tif->fileName;
  tif->fileName = const_cast<char*>(name);
  return previous;
}
int TIFFFileno(TIFF* tif) { return tif->fileDescriptor; }
int TIFFSetFileno(TIFF* tif, int fd) {
  int previous = tif->fileDescriptor;
  tif->fileDescriptor = fd;
  return previous;
}
void* TIFFClientdata(TIFF* tif) { return tif->clientData; }
// The new pointer is also what TIFFClose later hands to closeProc.
void* TIFFSetClientdata(TIFF* tif, void* data) {
  void* previous = tif->clientData;
  tif->clientData = data;
  return previous;
}
int TIFFGetMode(TIFF* tif) { return tif->openMode; }
// Changes the stored value alone. Setting kModeReadOnly makes TIFFCleanup skip the flush.
int TIFFSetMode(TIFF* tif, int mode) {
  int previous = tif->openMode;
  tif->openMode = mode;
  return previous;
}
uint32_t TIFFCurrentRow(TIFF* tif) { return tif->currentRow; }
uint16_t TIFFCurrentDirectory(TIFF* tif) { return tif->currentDirIndex; }
uint32_t TIFFCurrentStrip(TIFF* tif) { return tif->currentStrip; }
uint32_t TIFFCurrentTile(TIFF* tif) { return tif->currentTile; }
TIFFReadWriteProc TIFFGetReadProc(TIFF* tif) { return tif->readProc; }
TIFFReadWriteProc TIFFGetWriteProc(TIFF* tif) { return tif->writeProc; }
TIFFSeekProc TIFFGetSeekProc(TIFF* tif) { return tif->seekProc; }
TIFFCloseProc TIFFGetCloseProc(TIFF* tif) { return tif->closeProc; }
TIFFSizeProc TIFFGetSizeProc(TIFF* tif) { return tif->sizeProc; }
TIFFMapFileProc TIFFGetMapFileProc(TIFF* tif) { return tif->mapProc; }
TIFFUnmapFileProc TIFFGetUnmapFileProc(TIFF* tif) { return tif->unmapProc; }
int TIFFIsTiled(TIFF* tif) { return (tif->flags & HF_TILED) ? 1 : 0; }
int TIFFIsByteSwapped(TIFF* tif) { return (tif->flags & HF_SWAPPED) ? 1 : 0; }
int TIFFIsUpSampled(TIFF* tif) { return (tif->flags & HF_UPSAMPLED) ? 1 : 0; }
int TIFFIsMSB2LSB(TIFF* tif) { return (tif->flags & 1u) ? 1 : 0; }
// Answers from the byte-order mark in the header, not from the host or the swap flag.
int TIFFIsBigEndian(TIFF* tif) { return (tif->header[0] == 'M' && tif->header[1] == 'M') ? 1 : 0; }
int TIFFIsBigTIFF(TIFF* tif) { return (tif->flags & HF_BIG) ? 1 : 0; }

}  // extern "C"
