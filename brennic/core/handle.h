// The open-file handle and the in-memory directory. Every internal unit and
// every codec works on these records; the public header only names TIFF.
//
// Writing a codec (one unit in codecs/, nothing else to edit):
//  - Provide `int TIFFInitXxx(TIFF* tif, int scheme)` with C linkage. The
//    built-in codec table (image/codec.cc) refers to the scheme's init by a
//    weak declaration, so an absent codec reads as "not configured" and a
//    present one is picked up at link time.
//  - The init allocates the codec's private block into `codecState`, replaces
//    the hooks it implements (the rest keep the safe defaults installed by
//    TIFFResetCodecHooks) and sets `cleanupHook`, which frees the block,
//    sets `codecState` to null and calls TIFFResetCodecHooks.
//  - Codec-private tags: merge descriptions with _TIFFMergeFields (field bits
//    FIELD_BIT_CODEC + n), save `tagMethods` and install set/get/print methods
//    that handle those tags and chain to the saved ones for everything else.
//  - A codec that uses the predictor puts the predictor's state first in its
//    own block; the predictor finds it through `codecState`. The first member
//    of the predictor's state is its int Predictor value (TIFFGetFieldDefaulted
//    reads it there).
#ifndef BRENNIC_CORE_HANDLE_H_
#define BRENNIC_CORE_HANDLE_H_

#include <cstdint>

#include "brennic.h"

// Flag bits of TIFF::flags.
enum : uint32_t {
  HF_FILLORDER_MASK = 0x00000003,
  HF_DIRTY_DIRECTORY = 0x00000008,
  HF_BUFFER_READY = 0x00000010,
  HF_CODER_READY = 0x00000020,
  HF_HAS_WRITTEN = 0x00000040,
  HF_SWAPPED = 0x00000080,
  HF_NO_BIT_REVERSE = 0x00000100,
  HF_OWN_BUFFER = 0x00000200,
  HF_TILED = 0x00000400,
  HF_MAPPED = 0x00000800,
  HF_POST_ENCODE = 0x00001000,
  HF_IN_SUBIFD = 0x00002000,
  HF_UPSAMPLED = 0x00004000,
  HF_STRIP_CHOP = 0x00008000,
  HF_HEADER_ONLY = 0x00010000,
  HF_NO_READ_RAW = 0x00020000,
  HF_BIG = 0x00080000,
  HF_BUF_FOR_WRITE = 0x00100000,
  HF_DIRTY_STRIP = 0x00200000,
  HF_PER_SAMPLE = 0x00400000,
  // A write of image data failed and was reported. What follows in the same
  // strip or tile call (or, for scanlines, in the same image) fails without a
  // message of its own.
  HF_WRITE_FAILED = 0x01000000,
};

// Open mode values (the create and truncate bits are stripped in openMode).
enum : int {
  kModeReadOnly = 0,
  kModeWriteOnly = 1,
  kModeReadWrite = 2,
  kModeCreate = 0x100,
  kModeTruncate = 0x200,
};

struct TIFFCustomValue {
  const TIFFFieldDesc* field;
  int count;
  void* value;  // count values of TIFFDataStoreSize(field->type) bytes each
};

struct TIFFDirValues {
  uint32_t fieldsSet[4];
  uint32_t imageWidth;
  uint32_t imageLength;
  uint32_t imageDepth;
  uint32_t tileWidth;
  uint32_t tileLength;
  uint32_t tileDepth;
  uint32_t subfileType;
  uint16_t bitsPerSample;
  uint16_t sampleFormat;
  uint16_t compression;
  uint16_t photometric;
  uint16_t thresholding;
  uint16_t fillOrder;
  uint16_t orientation;
  uint16_t samplesPerPixel;
  uint32_t rowsPerStrip;
  uint16_t minSampleValue;
  uint16_t maxSampleValue;
  double* sMinSampleValue;
  double* sMaxSampleValue;
  float xResolution;
  float yResolution;
  uint16_t resolutionUnit;
  uint16_t planarConfig;
  float xPosition;
  float yPosition;
  uint16_t pageNumber[2];
  uint16_t* colorMap[3];
  uint16_t halftoneHints[2];
  uint16_t extraSampleCount;
  uint16_t* extraSampleKinds;
  uint32_t stripsPerImage;
  uint32_t stripCount;
  uint64_t* stripOffsets;
  uint64_t* stripByteCounts;
  int byteCountsSorted;
  uint16_t subIFDCount;
  uint64_t* subIFDOffsets;
  uint16_t ycbcrSubsampling[2];
  uint16_t ycbcrPositioning;
  uint16_t* transferFunction[3];
  float* refBlackWhite;
  int inkNamesLength;
  char* inkNames;
  int customValueCount;
  TIFFCustomValue* customValues;
};

struct TIFFClientInfoNode {
  TIFFClientInfoNode* next;
  void* data;
  char* name;
};

using TIFFBoolMethod = int (*)(TIFF*);
using TIFFPreMethod = int (*)(TIFF*, uint16_t sample);
using TIFFCodeMethod = int (*)(TIFF*, uint8_t* buf, int32_t size, uint16_t sample);
using TIFFVoidMethod = void (*)(TIFF*);
using TIFFSeekMethod = int (*)(TIFF*, uint32_t rows);
using TIFFStripSizeMethod = uint32_t (*)(TIFF*, uint32_t request);
using TIFFTileSizeMethod = void (*)(TIFF*, uint32_t* width, uint32_t* length);
using TIFFPostMethod = void (*)(TIFF*, uint8_t* buf, int32_t size);

struct TIFF {
  char* fileName;
  int fileDescriptor;
  int openMode;
  uint32_t flags;
  uint64_t currentDirOffset;
  uint64_t nextDirOffset;
  uint64_t* seenDirOffsets;
  uint16_t seenDirCapacity;
  uint16_t seenDirCount;
  TIFFDirValues dir;
  TIFFDirValues customDir;
  uint8_t header[16];
  uint16_t headerSize;
  uint32_t currentRow;
  uint16_t currentDirIndex;
  uint32_t currentStrip;
  uint64_t currentOffset;
  uint64_t dataOffset;
  uint16_t pendingSubIFDs;
  uint64_t subIFDPatchOffset;
  uint32_t currentColumn;
  uint32_t currentTile;
  int32_t tileSize;
  // Codec hooks, in the order the codec framework documents them.
  int decodeReady;
  TIFFBoolMethod fixupTags;
  TIFFBoolMethod setupDecode;
  TIFFPreMethod preDecode;
  TIFFBoolMethod setupEncode;
  int encodeReady;
  TIFFPreMethod preEncode;
  TIFFBoolMethod postEncode;
  TIFFCodeMethod decodeRow;
  TIFFCodeMethod encodeRow;
  TIFFCodeMethod decodeStrip;
  TIFFCodeMethod encodeStrip;
  TIFFCodeMethod decodeTile;
  TIFFCodeMethod encodeTile;
  TIFFVoidMethod closeHook;
  TIFFSeekMethod seekHook;
  TIFFVoidMethod cleanupHook;
  TIFFStripSizeMethod defaultStripSizeHook;
  TIFFTileSizeMethod defaultTileSizeHook;
  void* codecState;
  int32_t scanlineSize;
  int32_t scanlineSkew;
  uint8_t* rawBuf;
  int32_t rawBufSize;
  int32_t rawBufFileOffset;
  int32_t rawBufLoaded;
  uint8_t* rawCursor;
  int32_t rawCount;
  uint8_t* mapBase;
  int32_t mapSize;
  TIFFMapFileProc mapProc;
  TIFFUnmapFileProc unmapProc;
  void* clientData;
  TIFFReadWriteProc readProc;
  TIFFReadWriteProc writeProc;
  TIFFSeekProc seekProc;
  TIFFCloseProc closeProc;
  TIFFSizeProc sizeProc;
  TIFFPostMethod postDecode;
  TIFFFieldDesc** fieldTable;
  size_t fieldCount;
  const TIFFFieldDesc* lastFoundField;
  TIFFTagMethodSet tagMethods;
  TIFFClientInfoNode* clientInfo;
  TIFFFieldTable* compatFieldTables;
  size_t compatFieldTableCount;
  // End of the old place of the strip or tile being rewritten in place; data
  // that would pass it moves the strip to the end of the file (0 = none).
  uint64_t inPlaceLimit;
  // End of the space the current directory and its data took when this
  // handle last wrote them (0: it came from the file or was never written).
  uint64_t writtenDirEnd;
};

namespace brennic::detail {

inline bool FieldSet(const TIFF* tif, int bit) {
  return (tif->dir.fieldsSet[bit / 32] >> (bit % 32)) & 1u;
}
inline void SetFieldBit(TIFF* tif, int bit) { tif->dir.fieldsSet[bit / 32] |= 1u << (bit % 32); }
inline void ClearFieldBit(TIFF* tif, int bit) {
  tif->dir.fieldsSet[bit / 32] &= ~(1u << (bit % 32));
}
inline bool IsBig(const TIFF* tif) { return (tif->flags & HF_BIG) != 0; }
inline bool IsSwapped(const TIFF* tif) { return (tif->flags & HF_SWAPPED) != 0; }

// Client I/O through the handle's procedures.
inline int32_t ReadBytes(TIFF* tif, void* buf, int32_t n) {
  return tif->readProc(tif->clientData, buf, n);
}
inline int32_t WriteBytes(TIFF* tif, const void* buf, int32_t n) {
  return tif->writeProc(tif->clientData, const_cast<void*>(buf), n);
}
inline uint64_t SeekTo(TIFF* tif, uint64_t off, int whence) {
  return tif->seekProc(tif->clientData, off, whence);
}
inline uint64_t FileSize(TIFF* tif) { return tif->sizeProc(tif->clientData); }
// Seeks to an absolute offset; true when the position landed there.
inline bool SeekOk(TIFF* tif, uint64_t off) { return SeekTo(tif, off, 0) == off; }
// Reads exactly n bytes, n may be larger than int32 chunks allow.
bool ReadExact(TIFF* tif, void* buf, uint64_t n);
bool WriteExact(TIFF* tif, const void* buf, uint64_t n);

// Pieces shared between units.
// The first-directory offset held in the handle's copy of the header.
uint64_t HeaderFirstOffset(const TIFF* tif);
// Puts the rows and columns of `tile` into currentRow and currentColumn.
void SetTilePosition(TIFF* tif, uint32_t tile);
// Open mode value of a mode string (with create/truncate bits), or -1 after
// reporting "Bad mode" under `module`.
int ParseModeForOpen(const char* mode, const char* module);
void ResetFieldCache(TIFF* tif);
const TIFFFieldDesc* FindFirstFieldByTag(TIFF* tif, uint32_t tag);
int AdvanceDirectory(TIFF* tif, uint64_t* offset, uint64_t* linkPos);
bool CheckDirOffset(TIFF* tif, uint64_t offset);
int SelectCodec(TIFF* tif, uint16_t scheme);
int FillStrip(TIFF* tif, uint32_t strip);
int FillTile(TIFF* tif, uint32_t tile);
int FlushRawBuffer(TIFF* tif);
int AppendToStrip(TIFF* tif, uint32_t strip, const uint8_t* data, int32_t cc);
int WriteDirectorySec(TIFF* tif, bool imageDone);
int RewriteFieldInPlace(TIFF* tif, uint16_t tag, int type, uint32_t count, const void* values);
int GrowStrips(TIFF* tif, uint32_t delta, const char* module);
// Frees the raw buffer when the handle owns it and forgets its fill state.
inline void ReleaseOwnedRawBuffer(TIFF* tif) {
  if (!(tif->flags & HF_OWN_BUFFER) || tif->rawBuf == nullptr) return;
  _TIFFfree(tif->rawBuf);
  tif->rawBuf = nullptr;
  tif->rawCount = 0;
  tif->rawBufSize = 0;
  tif->rawBufFileOffset = 0;
  tif->rawBufLoaded = 0;
}
// Post-decode byte swappers, chosen by the BitsPerSample and SampleFormat setters.
void PostDecodeNone(TIFF*, uint8_t*, int32_t);
void PostDecodeSwab16(TIFF*, uint8_t* buf, int32_t size);
void PostDecodeSwab24(TIFF*, uint8_t* buf, int32_t size);
void PostDecodeSwab32(TIFF*, uint8_t* buf, int32_t size);
void PostDecodeSwab64(TIFF*, uint8_t* buf, int32_t size);
// A double narrowed to float, saturating at the float range (values from
// files may lie beyond it; NaN stays NaN).
inline float NarrowToFloat(double v) {
  if (v > 3.4028234663852886e38) return 3.4028234663852886e38f;
  if (v < -3.4028234663852886e38) return -3.4028234663852886e38f;
  return static_cast<float>(v);
}
// Division rounded up; 0 when a + b - 1 overflows 32 bits.
inline uint32_t HowMany32(uint32_t a, uint32_t b) {
  return (static_cast<uint64_t>(a) + b - 1 > 0xFFFFFFFFull) ? 0 : (a + b - 1) / b;
}
inline uint64_t HowMany64(uint64_t a, uint64_t b) {
  return a == 0 ? 0 : (a - 1) / b + 1;
}

}  // namespace brennic::detail

#endif  // BRENNIC_CORE_HANDLE_H_
