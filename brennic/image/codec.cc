// The codec framework: default hooks, the codec registry (caller-registered
// codecs first, newest first, then the built-in table) and the "None" codec.
#include <cstring>
#include <mutex>

#include "core/handle.h"

// Codecs that live in units of their own are named directly, so that a
// program linking the static library pulls in every codec the table lists.
// Schemes without a built unit stay "not configured".
#include "codecs/fax3.h"
#include "codecs/logluv.h"
#include "codecs/lzw.h"
#include "codecs/next.h"
#include "codecs/packbits.h"
#include "codecs/thunderscan.h"

namespace brennic::detail {
namespace {

// Looks up compression schemes and installs their hooks on a TIFF handle. SelectCodec finds the
// entry for a scheme, resets the handle to default hooks and then lets the entry's init method
// override those it supports, so an operation the codec lacks ends in an error message rather than
// a stale or null hook. Lookups go through TIFFFindCODEC, which walks the registered list under a
// mutex and then the constant table. The same file holds the uncompressed codec, whose decode,
// encode and seek hooks all advance the handle's raw cursor and adjust its raw count together.
const TIFFCodecEntry* BuiltinCodecs(size_t* count) {
  // Static storage keeps pointers into the table valid for the whole run, which TIFFFindCODEC
  // depends on when it returns one. The const_cast only satisfies the char* name field; the names
  // are string literals and must not be written to.
  static const TIFFCodecEntry kTable[] = {
      {const_cast<char*>("None"), TIFF_COMPRESSION_NONE, TIFFInitRawCodec},
      {const_cast<char*>("LZW"), TIFF_COMPRESSION_LZW, TIFFInitLZW},
      {const_cast<char*>("PackBits"), TIFF_COMPRESSION_PACKBITS, TIFFInitPackBitsCodec},
      {const_cast<char*>("ThunderScan"), TIFF_COMPRESSION_THUNDERSCAN, TIFFInitThunderScanCodec},
      {const_cast<char*>("NeXT"), TIFF_COMPRESSION_NEXT, TIFFInitNeXTCodec},
      {const_cast<char*>("JPEG"), TIFF_COMPRESSION_JPEG, TIFFInitNotConfigured},
      {const_cast<char*>("Old-style JPEG"), TIFF_COMPRESSION_OJPEG, TIFFInitNotConfigured},
      {const_cast<char*>("CCITT RLE"), TIFF_COMPRESSION_CCITT_RLE, TIFFInitRLECodec},
      {const_cast<char*>("CCITT RLE/W"), TIFF_COMPRESSION_CCITT_RLEW, TIFFInitRLEWCodec},
      {const_cast<char*>("CCITT Group 3"), TIFF_COMPRESSION_CCITT_FAX3, TIFFInitCCITTFax3},
      {const_cast<char*>("CCITT Group 4"), TIFF_COMPRESSION_CCITT_FAX4, TIFFInitCCITTFax4},
      {const_cast<char*>("ISO JBIG"), TIFF_COMPRESSION_JBIG, TIFFInitNotConfigured},
      {const_cast<char*>("Deflate"), TIFF_COMPRESSION_DEFLATE, TIFFInitNotConfigured},
      {const_cast<char*>("AdobeDeflate"), TIFF_COMPRESSION_ADOBE_DEFLATE, TIFFInitNotConfigured},
      {const_cast<char*>("PixarLog"), TIFF_COMPRESSION_PIXARLOG, TIFFInitNotConfigured},
      {const_cast<char*>("VantoLog"), TIFF_COMPRESSION_VANTOLOG, TIFFInitVantoLog},
      {const_cast<char*>("VantoLog24"), TIFF_COMPRESSION_VANTOLOG24, TIFFInitVantoLog},
      {const_cast<char*>("LZMA"), TIFF_COMPRESSION_LZMA, TIFFInitNotConfigured},
  };
  *count = sizeof(kTable) / sizeof(kTable[0]);
  return kTable;
}

// One allocation per registered codec: node, entry and the name copy.
struct CodecNode {
  CodecNode* next;
  // Points at storage in the same node. This address is what the caller receives and what
  // TIFFUnRegisterCODEC compares, so a node must not be moved or copied once it is linked.
  TIFFCodecEntry* entry;
  TIFFCodecEntry storage;
};
// Registration may race with opens on other threads: the list is only
// walked or changed under the lock.
CodecNode* g_registered = nullptr;
// Not recursive: code that holds it must not call TIFFFindCODEC or TIFFIsCODECConfigured, which
// take it again.
std::mutex g_registered_lock;

// Prefers the codec's name in the message and falls back to the scheme number when the directory's
// compression matches no entry.
void NotImplemented(TIFF* tif, const char* what, bool decoding) {
  const TIFFCodecEntry* c = TIFFFindCODEC(tif->dir.compression);
  if (c != nullptr) {
    TIFFErrorExt(tif->clientData, tif->fileName,
                 decoding ? "%s %s decoding is not implemented" : "%s %s encoding is not implemented", c->name,
                 what);
  } else {
    TIFFErrorExt(tif->clientData, tif->fileName,
                 decoding ? "Compression scheme %u %s decoding is not implemented"
                          : "Compression scheme %u %s encoding is not implemented",
                 tif->dir.compression, what);
  }
}

// Default for setup and finishing hooks: 1 means success, so a codec without such a step needs no
// hook of its own.
int ReturnOne(TIFF*) { return 1; }
int ReturnOneSample(TIFF*, uint16_t) { return 1; }
// The six refusing hooks report the operation and return -1, while the setup and seek hooks signal
// failure with 0.
int NoDecodeRow(TIFF* tif, uint8_t*, int32_t, uint16_t) { NotImplemented(tif, "scanline", true); return -1; }
int NoEncodeRow(TIFF* tif, uint8_t*, int32_t, uint16_t) { NotImplemented(tif, "scanline", false); return -1; }
int NoDecodeStrip(TIFF* tif, uint8_t*, int32_t, uint16_t) { NotImplemented(tif, "strip", true); return -1; }
int NoEncodeStrip(TIFF* tif, uint8_t*, int32_t, uint16_t) { NotImplemented(tif, "strip", false); return -1; }
int NoDecodeTile(TIFF* tif, uint8_t*, int32_t, uint16_t) { NotImplemented(tif, "tile", true); return -1; }
int NoEncodeTile(TIFF* tif, uint8_t*, int32_t, uint16_t) { NotImplemented(tif, "tile", false); return -1; }
void DoNothing(TIFF*) {}
int NoSeek(TIFF* tif, uint32_t) {
  TIFFErrorExt(tif->clientData, tif->fileName, "Compression algorithm does not support random access");
  return 0;
}

// Keeps a request that is positive as a signed number; 0 and values from 0x80000000 up, such as an
// all-ones "unset", choose a default. That default is as many rows as fit in 8192 bytes, but at
// least one: a 3000-byte scanline gives 2 rows, a 10000-byte one gives 1.
uint32_t DefaultStripSize(TIFF* tif, uint32_t request) {
  if (static_cast<int32_t>(request) > 0) return request;
  uint64_t scanline = TIFFScanlineSize64(tif);
  // A size of 0 is what a failed size computation yields, and it would otherwise be the divisor
  // below.
  if (scanline == 0) scanline = 1;
  uint64_t rows = 8192 / scanline;
  if (rows == 0) rows = 1;
  return rows > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(rows);
}

// Replaces sides that are not positive as signed numbers with 256, then rounds each side up to a
// multiple of 16: 100 becomes (100 + 15) & ~15 = 112. The defaults come first, so the rounding
// sees at most 0x7FFFFFFF and cannot wrap.
void DefaultTileSize(TIFF*, uint32_t* width, uint32_t* length) {
  if (static_cast<int32_t>(*width) < 1) *width = 256;
  if (static_cast<int32_t>(*length) < 1) *length = 256;
  if (*width & 0xF) *width = (*width + 15) & ~15u;
  if (*length & 0xF) *length = (*length + 15) & ~15u;
}

// Serves as the tag fixup and both setup hooks of an unconfigured scheme, so whichever runs first
// reports the problem and fails with 0.
int NotConfiguredSetup(TIFF* tif) {
  const TIFFCodecEntry* c = TIFFFindCODEC(tif->dir.compression);
  if (c != nullptr) {
    TIFFErrorExt(tif->clientData, tif->fileName, "%s compression support is not configured", c->name);
  } else {
    TIFFErrorExt(tif->clientData, tif->fileName, "%u compression support is not configured",
                 static_cast<unsigned>(tif->dir.compression));
  }
  return 0;
}

// Copies exactly size bytes or nothing: on a short buffer it reports and returns 0 with cursor and
// count untouched.
int RawDecode(TIFF* tif, uint8_t* buf, int32_t size, uint16_t) {
  if (tif->rawCount < size) {
    TIFFErrorExt(tif->clientData, "DumpModeDecode",
                 "Not enough data for scanline %lu, expected a request for at most %lld bytes, got a request "
                 "for %lld bytes",
                 static_cast<unsigned long>(tif->currentRow), static_cast<long long>(tif->rawCount),
                 static_cast<long long>(size));
    return 0;
  }
  // The caller may decode in place, with buf already at the cursor. The copy is then needless, and
  // memcpy does not allow overlapping ranges.
  if (buf != tif->rawCursor) std::memcpy(buf, tif->rawCursor, static_cast<size_t>(size));
  tif->rawCursor += size;
  tif->rawCount -= size;
  return 1;
}

// Fills the raw buffer piece by piece and flushes each time it is full. With 100 bytes free and
// 250 to write, the first pass copies 100, flushes, and the loop goes on with 150. A flush failure
// returns -1, with earlier pieces already consumed.
int RawEncode(TIFF* tif, uint8_t* buf, int32_t size, uint16_t) {
  while (size > 0) {
    int32_t n = tif->rawBufSize - tif->rawCount;
    if (n > size) n = size;
    if (tif->rawCursor != buf) std::memcpy(tif->rawCursor, buf, static_cast<size_t>(n));
    tif->rawCursor += n;
    tif->rawCount += n;
    buf += n;
    size -= n;
    // The flush has to make room before the next pass; with a full buffer n would be 0 and the
    // loop would not advance.
    if (tif->rawCount >= tif->rawBufSize && !FlushRawBuffer(tif)) return -1;
  }
  return 1;
}

// Skips rows forward from the current position by moving the cursor; it cannot go back.
int RawSeek(TIFF* tif, uint32_t rows) {
  // Multiplied in 64 bits so that a large row count cannot wrap and pass the check below. That
  // check also bounds skip by rawCount, which makes the later narrowing to int32_t exact.
  uint64_t skip = static_cast<uint64_t>(rows) * static_cast<uint64_t>(tif->scanlineSize);
  if (skip > static_cast<uint64_t>(tif->rawCount < 0 ? 0 : tif->rawCount)) {
    TIFFErrorExt(tif->clientData, "DumpModeSeek", "Not enough data to skip %lu rows", static_cast<unsigned long>(rows));
    return 0;
  }
  tif->rawCursor += skip;
  tif->rawCount -= static_cast<int32_t>(skip);
  return 1;
}

}  // namespace

// An unknown scheme, or an entry with a null init, still returns 1: the handle keeps the default
// hooks and the error appears only when data is coded. The reset overwrites the previous codec's
// cleanup hook without calling it, so any cleanup has to happen before this call.
int SelectCodec(TIFF* tif, uint16_t scheme) {
  const TIFFCodecEntry* c = TIFFFindCODEC(scheme);
  TIFFResetCodecHooks(tif);
  if (c != nullptr && c->init != nullptr) return c->init(tif, scheme);
  return 1;
}

}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" {

// Must run before a codec's init method, because the init methods here set only the hooks that
// differ from these defaults.
void TIFFResetCodecHooks(TIFF* tif) {
  tif->decodeReady = 1;
  tif->fixupTags = ReturnOne;
  tif->setupDecode = ReturnOne;
  tif->preDecode = ReturnOneSample;
  tif->setupEncode = ReturnOne;
  tif->encodeReady = 1;
  tif->preEncode = ReturnOneSample;
  tif->postEncode = ReturnOne;
  tif->decodeRow = NoDecodeRow;
  tif->encodeRow = NoEncodeRow;
  tif->decodeStrip = NoDecodeStrip;
  tif->encodeStrip = NoEncodeStrip;
  tif->decodeTile = NoDecodeTile;
  tif->encodeTile = NoEncodeTile;
  tif->closeHook = DoNothing;
  tif->seekHook = NoSeek;
  tif->cleanupHook = DoNothing;
  tif->defaultStripSizeHook = DefaultStripSize;
  tif->defaultTileSizeHook = DefaultTileSize;
  // These flags belong to the codec in use; clearing them keeps one codec's setting from carrying
  // over to the next.
  tif->flags &= ~(HF_NO_BIT_REVERSE | HF_NO_READ_RAW);
}

// Returns success so that the handle can still be opened and its directory examined; the failure
// is put off to the hooks installed here.
int TIFFInitNotConfigured(TIFF* tif, int scheme) {
  (void)scheme;
  tif->fixupTags = NotConfiguredSetup;
  tif->setupDecode = NotConfiguredSetup;
  tif->setupEncode = NotConfiguredSetup;
  tif->decodeReady = 0;
  tif->encodeReady = 0;
  return 1;
}

// Rows, strips and tiles share one function each way, since a plain copy depends only on the byte
// count. The setup hooks stay at their defaults.
int TIFFInitRawCodec(TIFF* tif, int scheme) {
  (void)scheme;
  tif->fixupTags = ReturnOne;
  tif->decodeRow = RawDecode;
  tif->decodeStrip = RawDecode;
  tif->decodeTile = RawDecode;
  tif->encodeRow = RawEncode;
  tif->encodeStrip = RawEncode;
  tif->encodeTile = RawEncode;
  tif->seekHook = RawSeek;
  return 1;
}

// Registered entries are searched first, so they override built-in ones of the same scheme, and
// the newest wins among duplicates. The lock covers only the walk: a registered entry may be used
// after the return only until it is unregistered.
const TIFFCodecEntry* TIFFFindCODEC(uint16_t scheme) {
  {
    std::lock_guard<std::mutex> hold(g_registered_lock);
    for (CodecNode* n = g_registered; n != nullptr; n = n->next)
      if (n->entry->scheme == scheme) return n->entry;
  }
  size_t count;
  const TIFFCodecEntry* table = BuiltinCodecs(&count);
  for (size_t i = 0; i < count; ++i)
    if (table[i].scheme == scheme) return &table[i];
  return nullptr;
}

TIFFCodecEntry* TIFFRegisterCODEC(uint16_t scheme, const char* name, TIFFInitMethod init) {
  size_t len = std::strlen(name) + 1;
  // The name goes into the same block, right after the node, so a single free releases everything
  // and the caller's string need not outlive the call.
  auto* node = static_cast<CodecNode*>(_TIFFmalloc(static_cast<int32_t>(sizeof(CodecNode) + len)));
  if (node == nullptr) {
    TIFFErrorExt(nullptr, "TIFFRegisterCODEC", "No space to register compression scheme %s", name);
    return nullptr;
  }
  node->entry = &node->storage;
  node->storage.name = reinterpret_cast<char*>(node) + sizeof(CodecNode);
  std::memcpy(node->storage.name, name, len);
  node->storage.scheme = scheme;
  node->storage.init = init;
  // Locked only once the node is complete, so other threads never see a half-filled entry.
  std::lock_guard<std::mutex> hold(g_registered_lock);
  node->next = g_registered;
  g_registered = node;
  return node->entry;
}

// Matches by entry address, not by scheme, so of several registrations for one scheme exactly the
// given one goes. Built-in entries are not in the list and end in the error below, as does null.
void TIFFUnRegisterCODEC(TIFFCodecEntry* entry) {
  std::unique_lock<std::mutex> hold(g_registered_lock);
  // Walking the links rather than the nodes lets the head be removed like any other node.
  for (CodecNode** link = &g_registered; *link != nullptr; link = &(*link)->next) {
    if ((*link)->entry == entry) {
      CodecNode* node = *link;
      *link = node->next;
      hold.unlock();
      _TIFFfree(node);
      return;
    }
  }
  // Released first so that the error report does not run under the lock.
  hold.unlock();
  TIFFErrorExt(nullptr, "TIFFUnRegisterCODEC", "Cannot remove compression scheme %s; not registered",
               entry != nullptr ? entry->name : "");
}

int TIFFIsCODECConfigured(uint16_t scheme) {
  const TIFFCodecEntry* c = TIFFFindCODEC(scheme);
  return c != nullptr && c->init != nullptr && c->init != TIFFInitNotConfigured ? 1 : 0;
}

// Builds one array with registered codecs first, then usable built-in ones, closed by an all-zero
// entry. The caller owns the array, but the names inside still belong to the registry or the
// table.
TIFFCodecEntry* TIFFGetConfiguredCODECs(void) {
  TIFFCodecEntry* list = nullptr;
  int32_t n = 0;
  // On failure it frees the list gathered so far, so callers of the lambda can simply return null.
  auto append = [&](const TIFFCodecEntry& e) {
    auto* grown = static_cast<TIFFCodecEntry*>(_TIFFrealloc(list, static_cast<int32_t>((n + 1) * sizeof(TIFFCodecEntry))));
    if (grown == nullptr) {
      _TIFFfree(list);
      list = nullptr;
      return false;
    }
    list = grown;
    list[n++] = e;
    return true;
  };
  {
    std::lock_guard<std::mutex> hold(g_registered_lock);
    for (CodecNode* node = g_registered; node != nullptr; node = node->next)
      if (!append(*node->entry)) return nullptr;
  }
  size_t count;
  const TIFFCodecEntry* table = BuiltinCodecs(&count);
  // The lock must be free here, as TIFFIsCODECConfigured takes it. That call judges whichever
  // entry wins for the scheme, possibly a registered one, so the table entry's own init is tested
  // too; otherwise registering a JPEG codec would also list the unconfigured built-in JPEG.
  for (size_t i = 0; i < count; ++i)
    if (TIFFIsCODECConfigured(table[i].scheme) && table[i].init != TIFFInitNotConfigured && !append(table[i]))
      return nullptr;
  TIFFCodecEntry zero{};
  if (!append(zero)) return nullptr;
  return list;
}

uint32_t TIFFDefaultStripSize(TIFF* tif, uint32_t request) { return tif->defaultStripSizeHook(tif, request); }

void TIFFDefaultTileSize(TIFF* tif, uint32_t* width, uint32_t* length) {
  tif->defaultTileSizeHook(tif, width, length);
}

}  // extern "C"
