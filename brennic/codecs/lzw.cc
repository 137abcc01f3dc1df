// The LZW codec. Decoding writes straight into the caller's buffer: a string
// that was itself written earlier in the same call is copied from there in
// wide chunks, anything else is rebuilt backwards through its prefix chain.
// A string that does not fit is finished on the next call, so strips can be
// read row by row.
#include "codecs/lzw.h"

#include <bit>
#include <climits>
#include <cstring>

#include "codecs/predictor.h"

namespace brennic::detail {
namespace {

constexpr int kMinWidth = 9;
constexpr int kMaxWidth = 12;
constexpr int kClearCode = 256;
constexpr int kEndCode = 257;
constexpr int kFirstFreeCode = 258;
// 4095 codes can be named in 12 bits; the 1024 spare entries absorb entries
// that old writers made past the 12-bit limit.
constexpr int kTableSize = 5119;
constexpr uint16_t kNoPrefix = 0xFFFF;
constexpr int kHashSize = 9001;  // 91% occupancy at 4094 codes
constexpr int kHashShift = 5;    // hash = (byte << 5) ^ prefix code, below 8192
constexpr int kLastEncoderCode = 4094;
constexpr long kRatioCheckGap = 10000;
constexpr uint16_t kNoCode = 0xFFFF;
// The encoder writes at most two codes after a buffer check, and two codes
// plus the padding byte when it finishes.
constexpr int kEncoderReserve = 5;
// Decoded strings are copied in chunks of this size when the caller's buffer
// has room for the overrun.
constexpr int kChunk = 16;

inline int MaxCode(int width) { return (1 << width) - 1; }

// Besides the prefix chain every entry keeps the first eight bytes of its
// string in `head` (byte k at bits 8k..8k+7), built from its prefix's head,
// so that short strings are written with one store and never read back from
// the output they were just written to.
struct CodeEntry {
  uint64_t head;
  int32_t position;      // where the string was last written, in bytes since the strip start; -1 unknown
  uint16_t prefix;       // entry of the string without its last byte; kNoPrefix for single bytes
  uint16_t stringLength; // 0 = empty
};
static_assert(sizeof(CodeEntry) == 16, "entries are kept small so that the table stays in cache");
constexpr int kHeadBytes = 8;

// The entry for the string of `prev` followed by `next_byte`, last written
// at `position`.
inline void MakeEntry(CodeEntry* fresh, const CodeEntry& prev, int prefix, uint8_t next_byte, int64_t position) {
  fresh->head = prev.stringLength < kHeadBytes
                    ? prev.head | (static_cast<uint64_t>(next_byte) << (8 * prev.stringLength))
                    : prev.head;
  fresh->position = position >= 0 && position <= INT32_MAX ? static_cast<int32_t>(position) : -1;
  fresh->prefix = static_cast<uint16_t>(prefix);
  fresh->stringLength = static_cast<uint16_t>(prev.stringLength + 1);
}

inline void StoreHead(uint8_t* dst, uint64_t head) {
  if constexpr (std::endian::native == std::endian::big) head = __builtin_bswap64(head);
  std::memcpy(dst, &head, sizeof(head));
}

struct HashEntry {
  int32_t key;  // (byte << 12) + prefix code; -1 = empty
  uint16_t assignedCode;
};

using DecodeMethod = int (*)(TIFF*, uint8_t*, int32_t, uint16_t);

struct LZWState {
  PredictorState predictor;  // first: the predictor finds itself through codecState
  uint16_t codeWidth;
  uint16_t maxCode;
  uint16_t nextFree;
  uint64_t bitData;
  long bitCount;
  int openModeAtInit;
  long widthMask;
  long restartCount;
  uint64_t unreadBits;  // informational: bits of the strip not yet read
  DecodeMethod decodeVariant;
  int restartEntry;
  int previousEntry;  // -1 before the first clear code
  int freeEntry;
  int limitEntry;
  CodeEntry* codeTable;
  uint8_t* lastBytes;  // last byte of each entry's string, for walking prefix chains
  uint16_t previousCode;
  long checkpoint;
  long lastRatio;
  long bytesIn;
  long bitsOut;
  uint8_t* outputLimit;
  HashEntry* hashTable;
  // Decoder bookkeeping beyond the table.
  int64_t delivered;     // bytes of the strip handed out so far
  int64_t lastPosition;  // where the previous code's string started
  bool warnedEnd;        // the strip's missing end code was reported
  bool warnedOldStyle;   // the handle's first old-style strip was reported
};

inline LZWState* State(TIFF* tif) { return static_cast<LZWState*>(tif->codecState); }

int LZWDecode(TIFF* tif, uint8_t* op0, int32_t occ0, uint16_t sample);
int LZWDecodeCompat(TIFF* tif, uint8_t* op0, int32_t occ0, uint16_t sample);

// ---- Decoding ----

void ResetDecodeTable(LZWState* sp, bool compat) {
  sp->freeEntry = kFirstFreeCode;
  sp->codeWidth = kMinWidth;
  sp->widthMask = MaxCode(kMinWidth);
  sp->limitEntry = compat ? MaxCode(kMinWidth) : MaxCode(kMinWidth) - 1;
}

bool AllocateState(TIFF* tif, const char* module) {
  auto* sp = static_cast<LZWState*>(_TIFFmalloc(sizeof(LZWState)));
  if (sp == nullptr) {
    TIFFErrorExt(tif->clientData, module, "No space for LZW state block");
    return false;
  }
  std::memset(sp, 0, sizeof(*sp));
  sp->openModeAtInit = tif->openMode;
  sp->previousEntry = -1;
  tif->codecState = sp;
  return true;
}

int LZWSetupDecode(TIFF* tif) {
  static const char kModule[] = "LZWSetupDecode";
  if (tif->codecState == nullptr) {
    if (!AllocateState(tif, kModule)) return 0;
    TIFFPredictorInit(tif);
  }
  LZWState* sp = State(tif);
  if (sp->codeTable == nullptr) {
    sp->codeTable = static_cast<CodeEntry*>(TIFFCheckedMalloc(tif, kTableSize, sizeof(CodeEntry), "for LZW code table"));
    if (sp->codeTable == nullptr) {
      TIFFErrorExt(tif->clientData, kModule, "No space for LZW code table");
      return 0;
    }
    sp->lastBytes = static_cast<uint8_t*>(_TIFFmalloc(kTableSize));
    if (sp->lastBytes == nullptr) {
      _TIFFfree(sp->codeTable);
      sp->codeTable = nullptr;
      TIFFErrorExt(tif->clientData, kModule, "No space for LZW code table");
      return 0;
    }
    std::memset(sp->codeTable, 0, kTableSize * sizeof(CodeEntry));
    std::memset(sp->lastBytes, 0, kTableSize);
    for (int code = 0; code < 256; ++code) {
      CodeEntry& e = sp->codeTable[code];
      e.position = -1;
      e.prefix = kNoPrefix;
      e.stringLength = 1;
      e.head = static_cast<uint64_t>(code);
      sp->lastBytes[code] = static_cast<uint8_t>(code);
    }
  }
  return 1;
}

int LZWPreDecode(TIFF* tif, uint16_t) {
  LZWState* sp = State(tif);
  if (sp->codeTable == nullptr) {
    tif->setupDecode(tif);
    if (sp->codeTable == nullptr) return 0;
  }
  // A clear code written least significant bit first starts 0x00 0x01.
  bool old_style = tif->rawCount >= 2 && tif->rawCursor[0] == 0 && (tif->rawCursor[1] & 1) != 0;
  if (old_style) {
    sp->decodeVariant = LZWDecodeCompat;
    if (!sp->warnedOldStyle) {
      sp->warnedOldStyle = true;
      TIFFWarningExt(tif->clientData, "LZWPreDecode", "Old-style LZW codes, convert file");
      tif->decodeRow = LZWDecodeCompat;
      tif->decodeStrip = LZWDecodeCompat;
      tif->decodeTile = LZWDecodeCompat;
      // Lets the predictor wrap the routines just installed.
      tif->setupDecode(tif);
    }
    sp->maxCode = MaxCode(kMinWidth);
  } else {
    sp->decodeVariant = LZWDecode;
    sp->maxCode = MaxCode(kMinWidth) - 1;
  }
  ResetDecodeTable(sp, old_style);
  sp->bitCount = 0;
  sp->bitData = 0;
  sp->restartCount = 0;
  sp->unreadBits = tif->rawCount > 0 ? static_cast<uint64_t>(tif->rawCount) * 8 : 0;
  sp->previousEntry = -1;
  sp->delivered = 0;
  sp->lastPosition = 0;
  sp->warnedEnd = false;
  return 1;
}

// Writes bytes [from, to) of the string of `entry` to out[0 .. to-from), walking
// its prefix chain from the end. False when the chain does not hold.
bool WriteFromChain(const CodeEntry* table, const uint8_t* last_bytes, int entry, int from, int to, uint8_t* out) {
  int index = table[entry].stringLength - 1;
  int e = entry;
  while (index >= to) {
    e = table[e].prefix;
    if (e == kNoPrefix) return false;
    --index;
  }
  while (index >= from) {
    out[index - from] = last_bytes[e];
    e = table[e].prefix;
    --index;
    if (e == kNoPrefix && index >= from) return false;
  }
  return true;
}

constexpr char kCorruptAfterClear[] = "LZWDecode: Corrupted LZW table at scanline %d";
constexpr char kCorruptTable[] = "Corrupted LZW table at scanline %d";
constexpr char kWrongLength[] = "Wrong length of decoded string: data probably corrupted at scanline %d";
constexpr char kLoop[] = "Bogus encoding, loop in the code table; scanline %d";

void ReportAtRow(TIFF* tif, const char* module, const char* format) {
  TIFFErrorExt(tif->clientData, module, format, static_cast<int>(tif->currentRow));
}

void WarnUnterminated(TIFF* tif, LZWState* sp) {
  if (sp->warnedEnd) return;
  sp->warnedEnd = true;
  TIFFWarningExt(tif->clientData, "LZWDecode", "LZWDecode: Strip %d not terminated with EOI code",
                 static_cast<int>(tif->currentStrip));
}

// Delivers what is left of a string cut off by the previous call. Returns the
// bytes written; sets *done when the caller's buffer is full.
int32_t FinishRestart(TIFF* tif, LZWState* sp, uint8_t* op, int32_t occ, bool* failed) {
  const CodeEntry& e = sp->codeTable[sp->restartEntry];
  int from = static_cast<int>(sp->restartCount);
  int residual = e.stringLength - from;
  int n = residual > occ ? occ : residual;
  if (!WriteFromChain(sp->codeTable, sp->lastBytes, sp->restartEntry, from, from + n, op)) {
    ReportAtRow(tif, "LZWDecode", kLoop);
    *failed = true;
    return 0;
  }
  if (n < residual) {
    sp->restartCount += n;
  } else {
    sp->restartCount = 0;
  }
  return n;
}

// Copies len bytes of an earlier string (src) to dst, both inside the
// caller's buffer. dst - src is at least len, or len - 1 for a string that
// repeats its own first byte (the entry being made). `room` is the space left
// at dst.
inline void CopyString(uint8_t* dst, const uint8_t* src, int len, int64_t room) {
  int distance = static_cast<int>(dst - src);
  int body = distance >= len ? len : len - 1;
  if (room >= body + kChunk) {
    // Chunks may read bytes just written and overrun the string's end by up
    // to kChunk - 1 bytes; both stay inside the caller's buffer and the
    // overrun is overwritten by the following strings.
    for (int i = 0; i < body; i += kChunk) {
      uint8_t chunk[kChunk];
      std::memcpy(chunk, src + i, kChunk);
      std::memcpy(dst + i, chunk, kChunk);
    }
  } else {
    std::memmove(dst, src, static_cast<size_t>(body));
  }
  if (body != len) dst[body] = src[0];
}

// The decoder's hot state, held in locals for the length of one call.
struct DecoderRegs {
  const uint8_t* in;
  const uint8_t* in_end;
  uint64_t bit_data;
  int bit_count;
  int width;
  int mask;
  int free_entry;
  int limit_entry;
  int previous;

  DecoderRegs(const TIFF* tif, const LZWState* sp)
      : in(tif->rawCursor),
        in_end(tif->rawCursor + (tif->rawCount > 0 ? tif->rawCount : 0)),
        bit_data(sp->bitData),
        bit_count(static_cast<int>(sp->bitCount)),
        width(sp->codeWidth),
        mask(static_cast<int>(sp->widthMask)),
        free_entry(sp->freeEntry),
        limit_entry(sp->limitEntry),
        previous(sp->previousEntry) {}

  // After a clear code; the old variant widens one code later.
  void ResetTable(bool compat) {
    free_entry = kFirstFreeCode;
    width = kMinWidth;
    mask = MaxCode(kMinWidth);
    limit_entry = compat ? mask : mask - 1;
  }
  // One entry was made.
  void Advance(bool compat) {
    if (++free_entry > limit_entry) {
      if (++width > kMaxWidth) width = kMaxWidth;
      mask = MaxCode(width);
      limit_entry = compat ? mask : mask - 1;
    }
  }
};

// Ends a decode call: stores the registers and the input position back,
// reports a strip that ran out of codes and a buffer left short. The call's
// result.
int EndDecodeCall(TIFF* tif, LZWState* sp, const DecoderRegs& r, bool ended, int result, int64_t missing,
                  const char* module) {
  if (ended) WarnUnterminated(tif, sp);
  sp->unreadBits -= static_cast<uint64_t>(r.in - tif->rawCursor) * 8;
  tif->rawCount -= static_cast<int32_t>(r.in - tif->rawCursor);
  tif->rawCursor = const_cast<uint8_t*>(r.in);
  sp->bitData = r.bit_data;
  sp->bitCount = r.bit_count;
  sp->codeWidth = static_cast<uint16_t>(r.width);
  sp->widthMask = r.mask;
  sp->freeEntry = r.free_entry;
  sp->limitEntry = r.limit_entry;
  sp->previousEntry = r.previous;
  if (result == 0) return 0;
  if (missing > 0) {
    TIFFErrorExt(tif->clientData, module, "Not enough data at scanline %d (short %lld bytes)",
                 static_cast<int>(tif->currentRow), static_cast<long long>(missing));
    return 0;
  }
  return 1;
}

// Decodes one call's worth of a strip. kCompat selects the old variant:
// codes least significant bit first, widths one code later.
template <bool kCompat>
int DecodeCodes(TIFF* tif, uint8_t* op0, int32_t occ0) {
  const char* const module = kCompat ? "LZWDecodeCompat" : "LZWDecode";
  LZWState* sp = State(tif);
  CodeEntry* const table = sp->codeTable;
  uint8_t* const last_bytes = sp->lastBytes;
  if (table == nullptr || occ0 < 0) return 0;
  uint8_t* op = op0;
  uint8_t* const end = op0 + occ0;
  const int64_t base = sp->delivered;

  if (sp->restartCount != 0) {
    bool failed = false;
    op += FinishRestart(tif, sp, op, occ0, &failed);
    if (failed) return 0;
    if (sp->restartCount != 0) {
      sp->delivered += op - op0;
      return 1;
    }
  }

  DecoderRegs r(tif, sp);
  int64_t last_position = sp->lastPosition;
  int result = 1;
  bool ended = false;

  // Reads one code; the end code when the strip's bits run out.
  auto next_code = [&]() -> int {
    if constexpr (kCompat) {
      while (r.bit_count < r.width && r.in < r.in_end) {
        r.bit_data |= static_cast<uint64_t>(*r.in++) << r.bit_count;
        r.bit_count += 8;
      }
      if (r.bit_count < r.width) {
        ended = true;
        return kEndCode;
      }
      int code = static_cast<int>(r.bit_data & static_cast<uint64_t>(r.mask));
      r.bit_data >>= r.width;
      r.bit_count -= r.width;
      return code;
    } else {
      if (r.bit_count < r.width) {
        if (r.in_end - r.in >= 8) {
          uint64_t v = 0;
          for (int i = 0; i < 8; ++i) v = (v << 8) | r.in[i];
          int take = (63 - r.bit_count) >> 3;
          r.bit_data = (r.bit_data << (take * 8)) | (v >> (64 - take * 8));
          r.in += take;
          r.bit_count += take * 8;
        } else {
          while (r.bit_count < r.width && r.in < r.in_end) {
            r.bit_data = (r.bit_data << 8) | *r.in++;
            r.bit_count += 8;
          }
          if (r.bit_count < r.width) {
            ended = true;
            return kEndCode;
          }
        }
      }
      r.bit_count -= r.width;
      return static_cast<int>(r.bit_data >> r.bit_count) & r.mask;
    }
  };

  while (op < end) {
    int code = next_code();
    if (code == kEndCode) break;
    if (code == kClearCode) {
      r.ResetTable(kCompat);
      r.previous = -1;
      code = next_code();
      if (code == kEndCode) break;
      if (code >= kClearCode) {
        ReportAtRow(tif, tif->fileName, kCorruptAfterClear);
        result = 0;
        break;
      }
      last_position = base + (op - op0);
      *op++ = static_cast<uint8_t>(code);
      r.previous = code;
      continue;
    }
    if (r.free_entry >= kTableSize || r.previous < 0) {
      ReportAtRow(tif, module, kCorruptTable);
      result = 0;
      break;
    }
    // The new entry is the previous string plus the first byte of this one
    // (of the previous string itself when this code names the new entry); it
    // was written where the previous string was.
    // A code past the entry being made names nothing. It is refused before
    // the table changes, so that later calls on the same strip find the
    // table and the positions of its strings as they were.
    if (code > r.free_entry) {
      ReportAtRow(tif, module, kWrongLength);
      result = 0;
      break;
    }
    const CodeEntry& prev = table[r.previous];
    const uint8_t next_byte = static_cast<uint8_t>(code < r.free_entry ? table[code].head : prev.head);
    MakeEntry(&table[r.free_entry], prev, r.previous, next_byte, last_position);
    last_bytes[r.free_entry] = next_byte;
    r.Advance(kCompat);
    r.previous = code;
    const int64_t at = base + (op - op0);
    last_position = at;
    const CodeEntry& e = table[code];
    const int len = e.stringLength;
    const int64_t room = end - op;
    if (len == 0) {
      ReportAtRow(tif, module, kWrongLength);
      result = 0;
      break;
    }
    if (len <= kHeadBytes) {
      if (room >= kHeadBytes) {
        // Bytes past the string are overwritten by the strings that follow.
        StoreHead(op, e.head);
        op += len;
        continue;
      }
      if (len <= room) {
        uint8_t bytes[kHeadBytes];
        StoreHead(bytes, e.head);
        std::memcpy(op, bytes, static_cast<size_t>(len));
        op += len;
        continue;
      }
    }
    // Deliver what fits; the rest of a string that does not starts the next call.
    const int n = len > room ? static_cast<int>(room) : len;
    // The string is copied from where it was written in this call when all
    // of it is there (a string that repeats its own first byte ends one byte
    // short of here).
    if (e.position >= base && at - e.position >= len - 1) {
      if (n < len) {
        std::memcpy(op, op0 + (e.position - base), static_cast<size_t>(n));
      } else {
        CopyString(op, op0 + (e.position - base), len, room);
      }
    } else if (!WriteFromChain(table, last_bytes, code, 0, n, op)) {
      ReportAtRow(tif, module, kLoop);
      result = 0;
      break;
    }
    if (n < len) {
      sp->restartEntry = code;
      sp->restartCount = n;
      op = end;
      break;
    }
    op += len;
  }

  sp->lastPosition = last_position;
  sp->delivered += op - op0;
  return EndDecodeCall(tif, sp, r, ended, result, end - op, module);
}

// Both hooks decode with the variant found at the start of the current strip,
// so a file that mixes the two styles reads correctly.
int LZWDecode(TIFF* tif, uint8_t* op0, int32_t occ0, uint16_t) {
  if (tif->codecState == nullptr) return 0;
  if (State(tif)->decodeVariant == LZWDecodeCompat) return DecodeCodes<true>(tif, op0, occ0);
  return DecodeCodes<false>(tif, op0, occ0);
}

int LZWDecodeCompat(TIFF* tif, uint8_t* op0, int32_t occ0, uint16_t) {
  if (tif->codecState == nullptr) return 0;
  if (State(tif)->decodeVariant == LZWDecode) return DecodeCodes<false>(tif, op0, occ0);
  return DecodeCodes<true>(tif, op0, occ0);
}

// ---- Encoding ----

int LZWSetupEncode(TIFF* tif) {
  LZWState* sp = State(tif);
  if (sp->hashTable == nullptr) {
    sp->hashTable = static_cast<HashEntry*>(TIFFCheckedMalloc(tif, kHashSize, sizeof(HashEntry), "for LZW hash table"));
    if (sp->hashTable == nullptr) {
      TIFFErrorExt(tif->clientData, "LZWSetupEncode", "No space for LZW hash table");
      return 0;
    }
  }
  return 1;
}

void ClearHash(LZWState* sp) {
  for (int i = 0; i < kHashSize; ++i) sp->hashTable[i].key = -1;
}

int LZWBeginEncode(TIFF* tif, uint16_t) {
  LZWState* sp = State(tif);
  if (sp->hashTable == nullptr) {
    tif->setupEncode(tif);
    if (sp->hashTable == nullptr) return 0;
  }
  // Two codes must always fit after the buffer check.
  if (tif->rawBufSize < kEncoderReserve) {
    TIFFErrorExt(tif->clientData, "LZWBeginEncode", "Output buffer of %ld bytes too small for LZW encoding",
                 static_cast<long>(tif->rawBufSize));
    return 0;
  }
  sp->codeWidth = kMinWidth;
  sp->maxCode = static_cast<uint16_t>(MaxCode(kMinWidth));
  sp->nextFree = kFirstFreeCode;
  sp->bitCount = 0;
  sp->bitData = 0;
  sp->checkpoint = kRatioCheckGap;
  sp->lastRatio = 0;
  sp->bytesIn = 0;
  sp->bitsOut = 0;
  sp->outputLimit = tif->rawBuf + tif->rawBufSize - kEncoderReserve;
  ClearHash(sp);
  sp->previousCode = kNoCode;
  return 1;
}

// The hot state of the encoder, held in locals for the length of one call.
struct EncoderRegs {
  uint8_t* op;
  uint64_t bit_data;
  long bit_count;
  int width;
  long bits_out;

  void Put(int code) {
    bit_data = (bit_data << width) | static_cast<uint64_t>(code);
    bit_count += width;
    *op++ = static_cast<uint8_t>(bit_data >> (bit_count - 8));
    bit_count -= 8;
    if (bit_count >= 8) {
      *op++ = static_cast<uint8_t>(bit_data >> (bit_count - 8));
      bit_count -= 8;
    }
    bits_out += width;
  }
};

int LZWEncodeBytes(TIFF* tif, uint8_t* bp, int32_t cc, uint16_t) {
  LZWState* sp = State(tif);
  if (sp == nullptr) return 0;
  HashEntry* const hash = sp->hashTable;
  if (hash == nullptr) return 0;
  EncoderRegs r{tif->rawCursor, sp->bitData, sp->bitCount, sp->codeWidth, sp->bitsOut};
  int max_code = sp->maxCode;
  int next_free = sp->nextFree;
  long bytes_in = sp->bytesIn;
  long checkpoint = sp->checkpoint;
  long last_ratio = sp->lastRatio;
  uint8_t* const limit = sp->outputLimit;
  int ent = sp->previousCode;

  if (ent == kNoCode && cc > 0) {
    r.Put(kClearCode);
    ent = *bp++;
    --cc;
    ++bytes_in;
  }
  auto reset = [&]() {
    ClearHash(sp);
    last_ratio = 0;
    bytes_in = 0;
    r.bits_out = 0;
    next_free = kFirstFreeCode;
    r.Put(kClearCode);
    r.width = kMinWidth;
    max_code = MaxCode(kMinWidth);
  };
  while (cc > 0) {
    int c = *bp++;
    --cc;
    ++bytes_in;
    int32_t key = (static_cast<int32_t>(c) << 12) + ent;
    int h = (c << kHashShift) ^ ent;
    if (hash[h].key == key) {
      ent = hash[h].assignedCode;
      continue;
    }
    if (hash[h].key >= 0) {
      int step = h == 0 ? 1 : kHashSize - h;
      bool found = false;
      do {
        if ((h -= step) < 0) h += kHashSize;
        if (hash[h].key == key) {
          found = true;
          break;
        }
      } while (hash[h].key >= 0);
      if (found) {
        ent = hash[h].assignedCode;
        continue;
      }
    }
    if (r.op > limit) {
      tif->rawCount = static_cast<int32_t>(r.op - tif->rawBuf);
      // A failed write ends the strip: going on would only fail again.
      if (!FlushRawBuffer(tif)) return 0;
      r.op = tif->rawBuf;
    }
    r.Put(ent);
    ent = c;
    hash[h].assignedCode = static_cast<uint16_t>(next_free++);
    hash[h].key = key;
    if (next_free == kLastEncoderCode) {
      reset();
    } else if (next_free > max_code) {
      ++r.width;
      max_code = MaxCode(r.width);
    } else if (bytes_in >= checkpoint) {
      checkpoint = bytes_in + kRatioCheckGap;
      long ratio;
      if (bytes_in <= 0x7FFFFF) {
        ratio = r.bits_out != 0 ? (bytes_in << 8) / r.bits_out : 0x7FFFFFFF;
      } else {
        long divisor = r.bits_out >> 8;
        ratio = divisor == 0 ? 0x7FFFFFFF : bytes_in / divisor;
      }
      // Compression stopped improving: start a fresh table.
      if (ratio <= last_ratio) {
        reset();
      } else {
        last_ratio = ratio;
      }
    }
  }

  sp->bitData = r.bit_data;
  sp->bitCount = r.bit_count;
  sp->codeWidth = static_cast<uint16_t>(r.width);
  sp->bitsOut = r.bits_out;
  sp->maxCode = static_cast<uint16_t>(max_code);
  sp->nextFree = static_cast<uint16_t>(next_free);
  sp->bytesIn = bytes_in;
  sp->checkpoint = checkpoint;
  sp->lastRatio = last_ratio;
  sp->previousCode = static_cast<uint16_t>(ent);
  tif->rawCursor = r.op;
  tif->rawCount = static_cast<int32_t>(r.op - tif->rawBuf);
  return 1;
}

int LZWFinishEncode(TIFF* tif) {
  LZWState* sp = State(tif);
  EncoderRegs r{tif->rawCursor, sp->bitData, sp->bitCount, sp->codeWidth, sp->bitsOut};
  if (r.op > sp->outputLimit) {
    tif->rawCount = static_cast<int32_t>(r.op - tif->rawBuf);
    if (!FlushRawBuffer(tif)) return 0;
    r.op = tif->rawBuf;
  }
  if (sp->previousCode != kNoCode) {
    r.Put(sp->previousCode);
    sp->previousCode = kNoCode;
    // Reading that code makes the decoder add one more entry, which may
    // widen its codes before it reads the end code: follow it.
    if (sp->nextFree + 1 > sp->maxCode && r.width < kMaxWidth) ++r.width;
  }
  r.Put(kEndCode);
  if (r.bit_count > 0) *r.op++ = static_cast<uint8_t>(r.bit_data << (8 - r.bit_count));
  r.bit_count = 0;
  sp->bitData = 0;
  sp->bitCount = 0;
  sp->bitsOut = r.bits_out;
  tif->rawCursor = r.op;
  tif->rawCount = static_cast<int32_t>(r.op - tif->rawBuf);
  return 1;
}

void LZWFreeState(TIFF* tif) {
  LZWState* sp = State(tif);
  if (sp == nullptr) return;
  TIFFPredictorRelease(tif);
  _TIFFfree(sp->codeTable);
  _TIFFfree(sp->lastBytes);
  _TIFFfree(sp->hashTable);
  _TIFFfree(sp);
  tif->codecState = nullptr;
  TIFFResetCodecHooks(tif);
}

int LZWAcceptTags(TIFF*) { return 1; }

}  // namespace
}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" int TIFFInitLZW(TIFF* tif, int scheme) {
  (void)scheme;
  if (!AllocateState(tif, "TIFFInitLZW")) return 0;
  tif->fixupTags = LZWAcceptTags;
  tif->setupDecode = LZWSetupDecode;
  tif->preDecode = LZWPreDecode;
  tif->decodeRow = LZWDecode;
  tif->decodeStrip = LZWDecode;
  tif->decodeTile = LZWDecode;
  tif->setupEncode = LZWSetupEncode;
  tif->preEncode = LZWBeginEncode;
  tif->postEncode = LZWFinishEncode;
  tif->encodeRow = LZWEncodeBytes;
  tif->encodeStrip = LZWEncodeBytes;
  tif->encodeTile = LZWEncodeBytes;
  tif->cleanupHook = LZWFreeState;
  if (!TIFFPredictorInit(tif)) {
    _TIFFfree(tif->codecState);
    tif->codecState = nullptr;
    TIFFResetCodecHooks(tif);
    return 0;
  }
  return 1;
}
