// The fax codecs. Decoding turns each coded row into run lengths with one
// table lookup per code word and paints the runs; encoding finds the colour
// changes of a row a machine word at a time and writes the code words.
//
// Damaged rows are repaired rather than fatal: a row whose runs do not add up
// to its width is trimmed or padded with white, counted as a bad line, and
// the next row is tried. Data that ends inside a row fails the read after the
// rows asked for have all been painted (the missing ones white).
#include "codecs/fax3.h"

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "codecs/fax3_tables.h"

namespace brennic::detail {

// The default painter for the decoder's own rows, whose runs add up to the
// width: also keeps the row's changes when `positions` is not null (defined
// with it).
void FillDecodedRuns(uint8_t* buf, uint32_t* runs, uint32_t* erun, uint32_t lastx, uint32_t* positions);

namespace {

constexpr uint32_t kOptions2D = GROUP3_OPT_2D;
constexpr uint32_t kOptionsFillBits = GROUP3_OPT_FILL_BITS;
// Spare run entries past a row's own: the cleanup may add two, the painter
// one, the 2-D decoder's walk of the reference row reads up to four past its
// end.
constexpr uint32_t kRunSlack = 8;

struct FaxState {
  int openModeAtInit;
  int faxMode;
  uint32_t bytesPerRow;
  uint32_t pixelsPerRow;
  uint16_t cleanDataValue;
  uint32_t badLineRun;
  uint32_t badLineCount;
  uint32_t codingOptions;
  TIFFVGetMethod parentGetField;
  TIFFVSetMethod parentSetField;
  TIFFPrintMethod parentPrintDir;
  bool lsbFirst;             // the strip's bytes hold their first bit in bit 0
  uint64_t bitAccumulator;  // the stream's next bit is bit 63
  int bitsAvailable;
  int eolSeen;
  TIFFFaxFillMethod fillRuns;
  uint32_t* runStorage;
  // Decoder: the reference row's changes (see Expand2D), just past a 0;
  // null for 1-D coding.
  uint32_t* referencePositions;
  uint32_t* currentRuns;
  uint32_t runCapacity;      // entries of each run array a row may use
  int rowTag;                // encoder: 0 = next row 1-D, 1 = 2-D
  uint8_t* referenceLine;    // unused: the encoder keeps the reference row as its changes
  int rowsLeftInGroup;
  int groupRows;
  uint32_t rowNumber;
  // Decoder: where the strip's data began (row alignment counts from there).
  const uint8_t* stripStart;
  uint32_t currentBadRun;
  uint8_t* seekRow;  // scratch row for skipping rows
  // Encoder bit writer: `bitCount` bits pending in the low bits of `bitData`.
  uint64_t bitData;
  int bitCount;
  uint64_t bytesOut;  // bytes of the current strip or tile written so far
  bool writeFailed;
  // Encoder: the colour changes of the row being coded and of the one
  // before it (the reference), each followed by copies of the width.
  uint32_t* changeStorage;
  uint32_t* currentChanges;
  uint32_t* referenceChanges;
};

inline FaxState* State(TIFF* tif) { return static_cast<FaxState*>(tif->codecState); }

const TIFFFieldDesc kFaxFields[] = {
    {TIFF_TAG_FAX_MODE, 0, 0, TIFF_TYPE_NOTYPE, 0, ArgInt, ArgNone, FIELD_BIT_NONE, 0, 0,
     const_cast<char*>("FaxMode"), nullptr},
    {TIFF_TAG_FAX_FILL_FUNC, 0, 0, TIFF_TYPE_NOTYPE, 0, ArgOther, ArgNone, FIELD_BIT_NONE, 0, 0,
     const_cast<char*>("FaxFillFunc"), nullptr},
    {TIFF_TAG_BAD_FAX_LINES, 1, 1, TIFF_TYPE_LONG, 0, ArgUInt32, ArgUInt32, FIELD_BIT_CODEC + 0, 1, 0,
     const_cast<char*>("BadFaxLines"), nullptr},
    {TIFF_TAG_CLEAN_FAX_DATA, 1, 1, TIFF_TYPE_SHORT, 0, ArgUInt16, ArgUInt16, FIELD_BIT_CODEC + 1, 1, 0,
     const_cast<char*>("CleanFaxData"), nullptr},
    {TIFF_TAG_CONSECUTIVE_BAD_FAX_LINES, 1, 1, TIFF_TYPE_LONG, 0, ArgUInt32, ArgUInt32, FIELD_BIT_CODEC + 2, 1, 0,
     const_cast<char*>("ConsecutiveBadFaxLines"), nullptr},
};
const TIFFFieldDesc kFax3OptionsField = {TIFF_TAG_T4_OPTIONS, 1, 1, TIFF_TYPE_LONG, 0, ArgUInt32, ArgUInt32,
                                         FIELD_BIT_CODEC + 7, 0, 0, const_cast<char*>("Group3Options"), nullptr};
const TIFFFieldDesc kFax4OptionsField = {TIFF_TAG_T6_OPTIONS, 1, 1, TIFF_TYPE_LONG, 0, ArgUInt32, ArgUInt32,
                                         FIELD_BIT_CODEC + 7, 0, 0, const_cast<char*>("Group4Options"), nullptr};

// ---- Tag methods ----

int Fax3SetTag(TIFF* tif, uint32_t tag, va_list ap) {
  FaxState* sp = State(tif);
  switch (tag) {
    case TIFF_TAG_FAX_MODE:
      sp->faxMode = va_arg(ap, int);
      return 1;
    case TIFF_TAG_FAX_FILL_FUNC:
      sp->fillRuns = va_arg(ap, TIFFFaxFillMethod);
      if (sp->fillRuns == nullptr) sp->fillRuns = TIFFFaxFillRuns;
      return 1;
    case TIFF_TAG_T4_OPTIONS: {
      const uint32_t v = va_arg(ap, uint32_t);
      if (tif->dir.compression == TIFF_COMPRESSION_CCITT_FAX3) sp->codingOptions = v;
      break;
    }
    case TIFF_TAG_T6_OPTIONS: {
      const uint32_t v = va_arg(ap, uint32_t);
      if (tif->dir.compression == TIFF_COMPRESSION_CCITT_FAX4) sp->codingOptions = v;
      break;
    }
    case TIFF_TAG_BAD_FAX_LINES: sp->badLineCount = va_arg(ap, uint32_t); break;
    case TIFF_TAG_CLEAN_FAX_DATA: sp->cleanDataValue = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFF_TAG_CONSECUTIVE_BAD_FAX_LINES: sp->badLineRun = va_arg(ap, uint32_t); break;
    default: return sp->parentSetField(tif, tag, ap);
  }
  const TIFFFieldDesc* fip = TIFFFindField(tif, tag, TIFF_TYPE_NOTYPE);
  if (fip == nullptr) return 0;
  SetFieldBit(tif, fip->fieldBit);
  tif->flags |= HF_DIRTY_DIRECTORY;
  return 1;
}

int Fax3GetTag(TIFF* tif, uint32_t tag, va_list ap) {
  FaxState* sp = State(tif);
  switch (tag) {
    case TIFF_TAG_FAX_MODE: *va_arg(ap, int*) = sp->faxMode; return 1;
    case TIFF_TAG_FAX_FILL_FUNC: *va_arg(ap, TIFFFaxFillMethod*) = sp->fillRuns; return 1;
    case TIFF_TAG_T4_OPTIONS:
    case TIFF_TAG_T6_OPTIONS: *va_arg(ap, uint32_t*) = sp->codingOptions; return 1;
    case TIFF_TAG_BAD_FAX_LINES: *va_arg(ap, uint32_t*) = sp->badLineCount; return 1;
    case TIFF_TAG_CLEAN_FAX_DATA: *va_arg(ap, uint16_t*) = sp->cleanDataValue; return 1;
    case TIFF_TAG_CONSECUTIVE_BAD_FAX_LINES: *va_arg(ap, uint32_t*) = sp->badLineRun; return 1;
    default: return sp->parentGetField(tif, tag, ap);
  }
}

void Fax3PrintTags(TIFF* tif, FILE* out, long flags) {
  FaxState* sp = State(tif);
  if (FieldSet(tif, FIELD_BIT_CODEC + 7)) {
    const char* sep = " ";
    if (tif->dir.compression == TIFF_COMPRESSION_CCITT_FAX4) {
      std::fprintf(out, "  Group 4 Options:");
    } else {
      std::fprintf(out, "  Group 3 Options:");
      if (sp->codingOptions & GROUP3_OPT_2D) {
        std::fprintf(out, "%s2-d encoding", sep);
        sep = "+";
      }
      if (sp->codingOptions & GROUP3_OPT_FILL_BITS) {
        std::fprintf(out, "%sEOL padding", sep);
        sep = "+";
      }
    }
    if (sp->codingOptions & GROUP3_OPT_UNCOMPRESSED) std::fprintf(out, "%suncompressed data", sep);
    std::fprintf(out, " (%lu = 0x%lx)\n", static_cast<unsigned long>(sp->codingOptions),
                 static_cast<unsigned long>(sp->codingOptions));
  }
  if (FieldSet(tif, FIELD_BIT_CODEC + 1)) {
    std::fprintf(out, "  Fax Data:");
    switch (sp->cleanDataValue) {
      case 0: std::fprintf(out, " clean"); break;
      case 1: std::fprintf(out, " receiver regenerated"); break;
      case 2: std::fprintf(out, " uncorrected errors"); break;
      default: break;
    }
    std::fprintf(out, " (%u = 0x%x)\n", static_cast<unsigned>(sp->cleanDataValue),
                 static_cast<unsigned>(sp->cleanDataValue));
  }
  if (FieldSet(tif, FIELD_BIT_CODEC + 0))
    std::fprintf(out, "  Bad Fax Lines: %lu\n", static_cast<unsigned long>(sp->badLineCount));
  if (FieldSet(tif, FIELD_BIT_CODEC + 2))
    std::fprintf(out, "  Consecutive Bad Fax Lines: %lu\n", static_cast<unsigned long>(sp->badLineRun));
  if (sp->parentPrintDir != nullptr) sp->parentPrintDir(tif, out, flags);
}

// ---- Set-up ----

void FreeBuffers(FaxState* sp) {
  _TIFFfree(sp->runStorage);
  sp->runStorage = sp->currentRuns = sp->referencePositions = nullptr;
  _TIFFfree(sp->referenceLine);
  sp->referenceLine = nullptr;
  _TIFFfree(sp->seekRow);
  sp->seekRow = nullptr;
  _TIFFfree(sp->changeStorage);
  sp->changeStorage = sp->currentChanges = sp->referenceChanges = nullptr;
}

int Fax3Decode2D(TIFF* tif, uint8_t* buf, int32_t occ, uint16_t sample);

int Fax3SetupState(TIFF* tif) {
  FaxState* sp = State(tif);
  const TIFFDirValues& d = tif->dir;
  if (d.bitsPerSample != 1) {
    TIFFErrorExt(tif->clientData, "Fax3SetupState", "Bits/sample must be 1 for Group 3/4 encoding/decoding");
    return 0;
  }
  uint64_t row_bytes;
  if (tif->flags & HF_TILED) {
    row_bytes = TIFFTileRowSize64(tif);
    sp->pixelsPerRow = d.tileWidth;
  } else {
    row_bytes = TIFFScanlineSize64(tif);
    sp->pixelsPerRow = d.imageWidth;
  }
  if (row_bytes == 0 || row_bytes > 0x7FFFFFFF || row_bytes * 8 < sp->pixelsPerRow) {
    TIFFErrorExt(tif->clientData, tif->fileName, "Row pixels integer overflow (rowpixels %u)",
                 static_cast<unsigned>(sp->pixelsPerRow));
    return 0;
  }
  sp->bytesPerRow = static_cast<uint32_t>(row_bytes);
  const bool needs_reference = (sp->codingOptions & kOptions2D) || d.compression == TIFF_COMPRESSION_CCITT_FAX4;
  uint64_t n = (static_cast<uint64_t>(sp->pixelsPerRow) + 31) / 32 * 32;
  if (needs_reference) n *= 2;
  if (n == 0 || 2 * n + 6 * kRunSlack > 0x7FFFFFFF / 4 || sp->pixelsPerRow > 0x3FFFFFFF / 4) {
    TIFFErrorExt(tif->clientData, tif->fileName, "Row pixels integer overflow (rowpixels %u)",
                 static_cast<unsigned>(sp->pixelsPerRow));
    return 0;
  }
  // Each array keeps room past its usable part for what the cleanup, the
  // painter and the reference walk add or read there.
  const uint64_t usable = needs_reference ? n : 2 * n;
  const uint64_t stride = usable + 3 * kRunSlack;
  FreeBuffers(sp);
  sp->runStorage = static_cast<uint32_t*>(TIFFCheckedMalloc(
      tif, static_cast<int32_t>(needs_reference ? 2 * stride : stride), sizeof(uint32_t), "for Group 3/4 run arrays"));
  if (sp->runStorage == nullptr) return 0;
  sp->currentRuns = sp->runStorage;
  sp->referencePositions = needs_reference ? sp->runStorage + stride + 1 : nullptr;
  sp->runCapacity = static_cast<uint32_t>(usable);
  if (d.compression == TIFF_COMPRESSION_CCITT_FAX3 && (sp->codingOptions & kOptions2D)) {
    tif->decodeRow = tif->decodeStrip = tif->decodeTile = Fax3Decode2D;
  }
  // The encoder's reference row is its list of colour changes (at most one
  // per pixel, then the sentinels).
  sp->changeStorage = static_cast<uint32_t*>(TIFFCheckedMalloc(
      tif, static_cast<int32_t>(2 * (static_cast<uint64_t>(sp->pixelsPerRow) + kRunSlack)), sizeof(uint32_t),
      "for Group 3/4 reference line"));
  if (sp->changeStorage == nullptr) {
    TIFFErrorExt(tif->clientData, "Fax3SetupState", "No space for Group 3/4 reference line");
    return 0;
  }
  sp->currentChanges = sp->changeStorage;
  sp->referenceChanges = sp->changeStorage + sp->pixelsPerRow + kRunSlack;
  return 1;
}

// The bytes of a strip reach the decoder as they are in the file unless the
// reading stage already put them into the handle's own bit order.
bool StreamIsLsbFirst(const TIFF* tif) {
  const bool reader_reversed =
      (tif->flags & HF_FILLORDER_MASK) != tif->dir.fillOrder && !(tif->flags & HF_NO_BIT_REVERSE);
  const uint32_t order = reader_reversed ? (tif->flags & HF_FILLORDER_MASK) : tif->dir.fillOrder;
  return order == TIFF_FILL_ORDER_LSB2MSB;
}

void SetWhiteReference(FaxState* sp) {
  sp->referencePositions[-1] = 0;
  for (uint32_t i = 0; i < kRunSlack; ++i) sp->referencePositions[i] = sp->pixelsPerRow;
}

int Fax3BeginDecode(TIFF* tif, uint16_t) {
  FaxState* sp = State(tif);
  sp->bitAccumulator = 0;
  sp->bitsAvailable = 0;
  sp->eolSeen = 0;
  sp->lsbFirst = StreamIsLsbFirst(tif);
  if (sp->referencePositions != nullptr) SetWhiteReference(sp);
  sp->rowNumber = 0;
  sp->stripStart = tif->rawCursor;
  return 1;
}

// ---- Decoding ----

// Reverses the bits of each byte of a word.
inline uint64_t ReverseByteBits(uint64_t w) {
  w = ((w >> 1) & 0x5555555555555555ull) | ((w & 0x5555555555555555ull) << 1);
  w = ((w >> 2) & 0x3333333333333333ull) | ((w & 0x3333333333333333ull) << 2);
  return ((w >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((w & 0x0F0F0F0F0F0F0F0Full) << 4);
}

// The bit reader of one decode call; the state keeps what it holds between
// calls. The `n` bits held are the top bits of `acc`, the rest are zero. A
// code read across the end of the input leaves `n` below zero (the missing
// bits were zeros); only then is the input used up, so refilling stops.
struct BitReader {
  const uint8_t* p;
  const uint8_t* end;
  bool lsb_first;
  uint64_t acc;
  int n;

  // Makes `k` bits (k <= 16) available when the input has them; past its end
  // the missing bits read as zeros. False only when nothing at all is left.
  inline bool Need(int k) {
    if (n < k) Refill();
    return n > 0;
  }
  void Refill() {
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
      if (lsb_first) w = ReverseByteBits(w);
      const int take = (63 - n) >> 3;
      const int held = n + 8 * take;
      acc = (acc | (w >> n)) & ~(~0ull >> held);
      p += take;
      n = held;
      return;
    }
    while (n < 56 && p < end) {
      uint64_t b = *p++;
      if (lsb_first) b = ReverseByteBits(b);
      acc |= b << (56 - n);
      n += 8;
    }
  }
  inline uint32_t Peek(int k) const { return static_cast<uint32_t>(acc >> (64 - k)); }
  inline void Drop(int k) {
    acc <<= k;
    n -= k;
  }
  inline int Held() const { return n > 0 ? n : 0; }
};

// The same reader with the bit order fixed, for the row decoders.
template <bool kLsbFirst>
struct FixedOrderReader {
  const uint8_t* p;
  const uint8_t* end;
  uint64_t acc;
  int n;

  explicit FixedOrderReader(const BitReader& b) : p(b.p), end(b.end), acc(b.acc), n(b.n) {}
  void Store(BitReader& b) const {
    b.p = p;
    b.acc = acc;
    b.n = n;
  }
  inline bool Need(int k) {
    if (n < k) Refill();
    return n > 0;
  }
  void Refill() {
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
      if constexpr (kLsbFirst) w = ReverseByteBits(w);
      const int take = (63 - n) >> 3;
      const int held = n + 8 * take;
      acc = (acc | (w >> n)) & ~(~0ull >> held);
      p += take;
      n = held;
      return;
    }
    while (n < 56 && p < end) {
      uint64_t b = *p++;
      if constexpr (kLsbFirst) b = ReverseByteBits(b);
      acc |= b << (56 - n);
      n += 8;
    }
  }
  inline uint32_t Peek(int k) const { return static_cast<uint32_t>(acc >> (64 - k)); }
  inline void Drop(int k) {
    acc <<= k;
    n -= k;
  }
};

enum class RowEnd { kFull, kEol, kBadCode, kUncompressed, kEof };

// The runs of the row being decoded.
struct RowRuns {
  uint32_t* start;
  uint32_t* pa;
  uint32_t* limit;
  int64_t a0;
  int64_t pending;  // pixels of the next run already passed (make-up and pass codes)
  int64_t width;
  int64_t stoppedAt;  // where an uncompressed-mode code stopped the row (for its message)

  inline size_t Count() const { return static_cast<size_t>(pa - start); }
};

// A row being decoded, held in locals of the row decoders (the runs' stores
// would otherwise make the compiler reload fields of RowRuns): `last` is
// where the run being coded began, so a0 - last are the pixels of it
// already passed (make-up and pass codes).
struct RowCursor {
  uint32_t* pa;
  uint32_t* start;
  uint32_t* limit;
  int64_t a0;
  int64_t last;
  int64_t width;

  explicit RowCursor(const RowRuns& r)
      : pa(r.pa), start(r.start), limit(r.limit), a0(r.a0), last(r.a0 - r.pending), width(r.width) {}
  void Store(RowRuns& r) const {
    r.pa = pa;
    r.a0 = a0;
    r.pending = a0 - last;
  }
  // Ends the run at `at`.
  inline bool Change(int64_t at) {
    if (pa == limit) return false;
    *pa++ = static_cast<uint32_t>(at - last);
    a0 = last = at;
    return true;
  }
  inline bool Started() const { return pa != start; }
};

// One run of the colour whose table is given: make-up codes then a
// terminating code.
template <typename Reader>
inline RowEnd DecodeRun(Reader& bits, RowCursor& r, const FaxTableEntry* table, int index_bits, uint8_t term,
                        uint8_t makeup) {
  for (;;) {
    if (!bits.Need(index_bits)) return RowEnd::kEof;
    const FaxTableEntry e = table[bits.Peek(index_bits)];
    bits.Drop(e.bitLength);
    if (e.entryKind == term) return r.Change(r.a0 + e.argument) ? RowEnd::kFull : RowEnd::kBadCode;
    if (e.entryKind == makeup || e.entryKind == FAX_COMMON_MAKEUP) {
      r.a0 += e.argument;
      if (r.a0 > r.width) return RowEnd::kFull;  // runs long: the cleanup trims it
      continue;
    }
    return e.entryKind == FAX_EOL ? RowEnd::kEol : RowEnd::kBadCode;
  }
}

// The row decoders are kept out of line: inlined into the row loop they
// lose their registers to it.
template <typename Reader>
RowEnd Expand1DRow(Reader& bits, RowCursor& r) {
  RowEnd e;
  for (;;) {
    // Short white and black runs, common in dense rows, in one lookup
    // when both fit the bits held and the white one does not end the row.
    if (bits.Need(kFaxPairBits) && bits.n >= kFaxPairBits && r.limit - r.pa >= 2) {
      const FaxRunPair pair = kFaxRunPairs[bits.Peek(kFaxPairBits)];
      if (pair.bitLength != 0 && r.a0 + pair.first < r.width) {
        bits.Drop(pair.bitLength);
        r.Change(r.a0 + pair.first);
        r.Change(r.a0 + pair.second);
        if (r.a0 >= r.width) return RowEnd::kFull;
        continue;
      }
    }
    e = DecodeRun(bits, r, kFaxWhiteTable.data(), kFaxWhiteBits, FAX_WHITE_TERM, FAX_WHITE_MAKEUP);
    if (e != RowEnd::kFull || r.a0 >= r.width) break;
    e = DecodeRun(bits, r, kFaxBlackTable.data(), kFaxBlackBits, FAX_BLACK_TERM, FAX_BLACK_MAKEUP);
    if (e != RowEnd::kFull || r.a0 >= r.width) break;
    if (r.pa - r.start >= 2 && r.pa[-1] == 0 && r.pa[-2] == 0) r.pa -= 2;
  }
  return e;
}

[[gnu::noinline]] RowEnd Expand1D(BitReader& bits_io, RowRuns& r_io) {
  RowCursor r(r_io);
  RowEnd end;
  if (bits_io.lsb_first) {
    FixedOrderReader<true> bits(bits_io);
    end = Expand1DRow(bits, r);
    bits.Store(bits_io);
  } else {
    FixedOrderReader<false> bits(bits_io);
    end = Expand1DRow(bits, r);
    bits.Store(bits_io);
  }
  r.Store(r_io);
  return end;
}

// b1: the first change of ref from i on (stepping by pairs, which keeps its
// colour) past a0. Mostly one step or none: both candidates are loaded at
// once and the first step is taken without a branch, which keeps the chain
// from one code's b1 to the next short.
inline ptrdiff_t NextB1(const uint32_t* ref, ptrdiff_t i, int64_t a0, int64_t& b1) {
  const int64_t here = ref[i], next = ref[i + 2];
  const bool step = here <= a0;
  b1 = step ? next : here;
  i += step ? 2 : 0;
  if (b1 <= a0) [[unlikely]] {
    do i += 2;
    while (ref[i] <= a0);
    b1 = ref[i];
  }
  return i;
}

// `ref` holds the reference row's changes (positions where the colour
// turns, black at even indexes), the width after them for as far as the
// decoder can step, and 0 at ref[-1].
//
// b1 must lie past a0, except before the row's first change (a0 at 0 or
// moved by pass codes), where it may be at a0: `lo` is the position b1 must
// pass, a0 - 1 before that change and a0 after it. The colour at a0 is the
// parity of i, as b1's index alternates with the colour.
template <typename Reader>
RowEnd Expand2DRow(Reader& bits, RowCursor& r, const uint32_t* ref, int64_t& stopped_at) {
  const int64_t width = r.width;
  // ref[i] is b1 once it lies past lo.
  ptrdiff_t i = 0;
  int64_t lo = r.a0 - 1;
  while (r.a0 < width) {
    if (!bits.Need(kFaxModeBits)) return RowEnd::kEof;
    const FaxModeEntry e = kFaxModeSteps[bits.Peek(kFaxModeBits)];
    bits.Drop(e.bitLength);
    if (e.modeKind == FAX_VERTICAL) {
      // The commonest codes, all seven on one path.
      int64_t b1;
      i = NextB1(ref, i, lo, b1);
      const int64_t a1 = b1 + e.offset;
      if (a1 <= lo || !r.Change(a1)) return RowEnd::kBadCode;
      lo = a1;
      i += e.step;
      continue;
    }
    switch (e.modeKind) {
      case FAX_PASS: {
        int64_t b1;
        i = NextB1(ref, i, lo, b1);
        const int64_t before = r.a0 - lo;
        r.a0 = ref[i + 1];
        lo = r.a0 - before;
        i += 2;
        break;
      }
      case FAX_HORIZONTAL: {
        // The run that continues a0's colour comes first.
        const int colour = static_cast<int>(i & 1);
        if (bits.Need(kFaxPairBits) && bits.n >= kFaxPairBits && r.limit - r.pa >= 2) {
          // Both runs short: one lookup.
          const FaxRunPair pair = (colour ? kFaxRunPairsBlackFirst : kFaxRunPairs)[bits.Peek(kFaxPairBits)];
          if (pair.bitLength != 0) {
            bits.Drop(pair.bitLength);
            r.Change(r.a0 + pair.first);
            r.Change(r.a0 + pair.second);
            lo = r.a0;
            int64_t b1;
            if (r.a0 < width) i = NextB1(ref, i, lo, b1);
            break;
          }
        }
        const FaxTableEntry* first_table = colour ? kFaxBlackTable.data() : kFaxWhiteTable.data();
        const FaxTableEntry* second_table = colour ? kFaxWhiteTable.data() : kFaxBlackTable.data();
        RowEnd first = DecodeRun(bits, r, first_table, kFaxWhiteBits + colour, FAX_WHITE_TERM + colour,
                                 FAX_WHITE_MAKEUP + colour);
        if (first != RowEnd::kFull) return first == RowEnd::kEol ? RowEnd::kBadCode : first;
        RowEnd second = DecodeRun(bits, r, second_table, kFaxBlackBits - colour, FAX_BLACK_TERM - colour,
                                  FAX_BLACK_MAKEUP - colour);
        if (second != RowEnd::kFull) return second == RowEnd::kEol ? RowEnd::kBadCode : second;
        lo = r.a0;
        int64_t b1;
        if (r.a0 < width) i = NextB1(ref, i, lo, b1);
        break;
      }
      case FAX_EXTENSION:
        stopped_at = r.a0;
        r.Change(width);
        return RowEnd::kUncompressed;
      case FAX_EOL:
        r.Change(width);
        if (!bits.Need(4)) return RowEnd::kEol;
        if (bits.Peek(4) != 0) return RowEnd::kBadCode;
        bits.Drop(4);
        return RowEnd::kEol;
      default: return RowEnd::kBadCode;
    }
  }
  if (r.a0 != r.last) {
    // A pass code ended the row.
    if ((r.a0 - r.last) + r.a0 < width) {
      if (!bits.Need(1)) return RowEnd::kEof;
      if (bits.Peek(1) == 0) return RowEnd::kBadCode;
      bits.Drop(1);
    }
    if (!r.Change(r.a0)) return RowEnd::kBadCode;
  }
  return RowEnd::kFull;
}

[[gnu::noinline]] RowEnd Expand2D(BitReader& bits_io, RowRuns& r_io, const uint32_t* ref) {
  RowCursor r(r_io);
  RowEnd end;
  if (bits_io.lsb_first) {
    FixedOrderReader<true> bits(bits_io);
    end = Expand2DRow(bits, r, ref, r_io.stoppedAt);
    bits.Store(bits_io);
  } else {
    FixedOrderReader<false> bits(bits_io);
    end = Expand2DRow(bits, r, ref, r_io.stoppedAt);
    bits.Store(bits_io);
  }
  r.Store(r_io);
  return end;
}

const char* UnitWord(const TIFF* tif) { return (tif->flags & HF_TILED) ? "tile" : "strip"; }
unsigned UnitNumber(const TIFF* tif) {
  return static_cast<unsigned>((tif->flags & HF_TILED) ? tif->currentTile : tif->currentStrip);
}

// Makes the row's runs add up to its width (missing pixels white); true when
// they already did.
bool CleanupRow(TIFF* tif, const char* module, RowRuns& r) {
  FaxState* sp = State(tif);
  if (r.pending != 0) {
    // A pending run is always at most the space the slack leaves.
    if (r.pa < r.limit + kRunSlack / 2) {
      *r.pa++ = static_cast<uint32_t>(r.pending);
    } else {
      r.a0 -= r.pending;
    }
    r.pending = 0;
  }
  // The position is the sum of the recorded runs.
  int64_t sum = r.a0;
  if (sum == r.width) return true;
  TIFFWarningExt(tif->clientData, module, "%s at line %u of %s %u (got %u, expected %u)",
                 sum < r.width ? "Premature EOL" : "Line length mismatch", sp->rowNumber, UnitWord(tif),
                 UnitNumber(tif), static_cast<unsigned>(sum > 0xFFFFFFFF ? 0xFFFFFFFF : sum),
                 static_cast<unsigned>(r.width));
  while (sum > r.width && r.pa > r.start) sum -= *--r.pa;
  if (sum < r.width) {
    if (r.Count() & 1) *r.pa++ = 0;
    *r.pa++ = static_cast<uint32_t>(r.width - sum);
  }
  return false;
}

void CountLine(TIFF* tif, bool good) {
  FaxState* sp = State(tif);
  if (good) {
    sp->currentBadRun = 0;
    return;
  }
  // The counts describe the rows that needed repair while this directory
  // was read.
  ++sp->badLineCount;
  if (++sp->currentBadRun > sp->badLineRun) sp->badLineRun = sp->currentBadRun;
  SetFieldBit(tif, FIELD_BIT_CODEC + 0);
  SetFieldBit(tif, FIELD_BIT_CODEC + 2);
}

enum class Kind { k1D, k2D, kG4, kRle };

// Drops bits up to and including the EOL that starts a row. False at the end
// of the data.
bool SyncToEol(BitReader& bits, FaxState* sp) {
  if (!sp->eolSeen) {
    for (;;) {
      if (!bits.Need(11)) return false;
      if (bits.Peek(11) == 0) break;
      bits.Drop(1);
    }
  }
  for (;;) {
    if (!bits.Need(8)) return false;
    if (bits.Peek(8) != 0) break;
    bits.Drop(8);
  }
  for (;;) {
    if (!bits.Need(1)) return false;
    const uint32_t bit = bits.Peek(1);
    bits.Drop(1);
    if (bit) break;
  }
  sp->eolSeen = 0;
  return true;
}

int DecodeRows(TIFF* tif, uint8_t* buf, int32_t occ, Kind kind, const char* module) {
  FaxState* sp = State(tif);
  if (occ < 0 || static_cast<uint32_t>(occ) % sp->bytesPerRow != 0) {
    TIFFErrorExt(tif->clientData, module, "Fractional scanlines cannot be read");
    return -1;
  }
  BitReader bits{tif->rawCursor, tif->rawCursor + (tif->rawCount > 0 ? tif->rawCount : 0), sp->lsbFirst,
                 sp->bitAccumulator, sp->bitsAvailable};
  const uint32_t rows = static_cast<uint32_t>(occ) / sp->bytesPerRow;
  const int64_t width = sp->pixelsPerRow;
  const bool eol_rows = !(sp->faxMode & FAX_MODE_NO_EOL);
  int result = 1;
  uint32_t row = 0;
  for (; row < rows; ++row) {
    uint8_t* out = buf + static_cast<size_t>(row) * sp->bytesPerRow;
    RowRuns r{sp->currentRuns, sp->currentRuns, sp->currentRuns + sp->runCapacity, 0, 0, width, 0};
    RowEnd end = RowEnd::kFull;
    bool two_d = kind == Kind::kG4;
    if ((kind == Kind::k1D || kind == Kind::k2D) && eol_rows && !SyncToEol(bits, sp)) end = RowEnd::kEof;
    if (end != RowEnd::kEof && kind == Kind::k2D) {
      if (!bits.Need(1)) {
        end = RowEnd::kEof;
      } else {
        two_d = bits.Peek(1) == 0;
        bits.Drop(1);
      }
    }
    if (end != RowEnd::kEof) end = two_d ? Expand2D(bits, r, sp->referencePositions) : Expand1D(bits, r);
    const unsigned x = static_cast<unsigned>(r.a0 < 0 ? 0 : (r.a0 > 0xFFFFFFFF ? 0xFFFFFFFF : r.a0));
    if (end == RowEnd::kBadCode) {
      TIFFErrorExt(tif->clientData, module, "Bad code word at line %u of %s %u (x %u)", sp->rowNumber,
                   UnitWord(tif), UnitNumber(tif), x);
    } else if (end == RowEnd::kUncompressed) {
      TIFFErrorExt(tif->clientData, module, "Uncompressed data (not supported) at line %u of %s %u (x %u)",
                   sp->rowNumber, UnitWord(tif), UnitNumber(tif), static_cast<unsigned>(r.stoppedAt));
    } else if (end == RowEnd::kEof) {
      TIFFWarningExt(tif->clientData, module, "Premature EOF at line %u of %s %u (x %u)", sp->rowNumber,
                     UnitWord(tif), UnitNumber(tif), x);
    } else if (end == RowEnd::kEol) {
      sp->eolSeen = 1;
    }
    const bool clean = CleanupRow(tif, module, r);
    CountLine(tif, clean && (end == RowEnd::kFull || end == RowEnd::kEol));
    if (sp->fillRuns == TIFFFaxFillRuns) {
      // The row's changes become the next row's reference as it is painted.
      FillDecodedRuns(out, r.start, r.pa, sp->pixelsPerRow, sp->referencePositions);
    } else if (sp->referencePositions != nullptr) {
      sp->fillRuns(out, r.start, r.pa, sp->pixelsPerRow);
      uint32_t* c = sp->referencePositions;
      uint32_t at = 0;
      for (const uint32_t* q = r.start; q < r.pa; ++q) *c++ = at += *q;
      for (uint32_t i = 0; i < kRunSlack; ++i) c[i] = at;
    } else {
      sp->fillRuns(out, r.start, r.pa, sp->pixelsPerRow);
    }
    ++sp->rowNumber;
    if (end == RowEnd::kEof) {
      result = -1;
      ++row;
      break;
    }
    if (kind == Kind::kG4 && end == RowEnd::kEol) {
      // The end-of-block code: the strip holds no more rows, though this
      // one was asked for.
      if (bits.Need(13)) bits.Drop(13);
      TIFFWarningExt(tif->clientData, module, "Premature EOF at line %u of %s %u (x %u)", sp->rowNumber - 1,
                     UnitWord(tif), UnitNumber(tif), x);
      result = -1;
      ++row;
      break;
    }
    if (kind == Kind::kRle && (sp->faxMode & (FAX_MODE_BYTE_ALIGN | FAX_MODE_WORD_ALIGN))) {
      const uint64_t consumed = static_cast<uint64_t>(bits.p - sp->stripStart) * 8 - static_cast<uint64_t>(bits.Held());
      uint64_t skip = (8 - consumed % 8) % 8;
      if ((sp->faxMode & FAX_MODE_WORD_ALIGN) && ((consumed + skip) / 8) % 2 == 1) skip += 8;
      while (skip > 0) {
        const int k = skip > 8 ? 8 : static_cast<int>(skip);
        if (!bits.Need(k)) break;
        bits.Drop(k);
        skip -= static_cast<uint64_t>(k);
      }
    }
  }
  // Rows the data did not reach are white.
  if (row < rows) std::memset(buf + static_cast<size_t>(row) * sp->bytesPerRow, 0,
                              static_cast<size_t>(rows - row) * sp->bytesPerRow);
  // Bytes fully held in the accumulator go back to the input.
  bits.n = bits.Held();
  const int whole = bits.n / 8;
  bits.p -= whole;
  bits.n -= whole * 8;
  bits.acc &= ~(~0ull >> bits.n);
  sp->bitAccumulator = bits.acc;
  sp->bitsAvailable = bits.n;
  tif->rawCount = static_cast<int32_t>(bits.end - bits.p);
  tif->rawCursor = const_cast<uint8_t*>(bits.p);
  return result;
}

int Fax3Decode1D(TIFF* tif, uint8_t* buf, int32_t occ, uint16_t) {
  return DecodeRows(tif, buf, occ, Kind::k1D, "Fax3Decode1D");
}
int Fax3Decode2D(TIFF* tif, uint8_t* buf, int32_t occ, uint16_t) {
  return DecodeRows(tif, buf, occ, Kind::k2D, "Fax3Decode2D");
}
int Fax4Decode(TIFF* tif, uint8_t* buf, int32_t occ, uint16_t) {
  return DecodeRows(tif, buf, occ, Kind::kG4, "Fax4Decode");
}
int Fax3DecodeRLE(TIFF* tif, uint8_t* buf, int32_t occ, uint16_t) {
  return DecodeRows(tif, buf, occ, Kind::kRle, "Fax3DecodeRLE");
}

// Rows skipped inside a strip are decoded into a scratch row.
int Fax3Seek(TIFF* tif, uint32_t rows) {
  FaxState* sp = State(tif);
  if (sp->seekRow == nullptr) {
    sp->seekRow = static_cast<uint8_t*>(_TIFFmalloc(static_cast<int32_t>(sp->bytesPerRow)));
    if (sp->seekRow == nullptr) {
      TIFFErrorExt(tif->clientData, tif->fileName, "No space for a row to skip");
      return 0;
    }
  }
  for (uint32_t i = 0; i < rows; ++i)
    if (tif->decodeRow(tif, sp->seekRow, static_cast<int32_t>(sp->bytesPerRow), 0) <= 0) return 0;
  return 1;
}

// ---- Encoding ----

void SetWhiteChanges(uint32_t* changes, uint32_t width) {
  for (uint32_t i = 0; i < kRunSlack; ++i) changes[i] = width;
}

int Fax3BeginEncode(TIFF* tif, uint16_t) {
  FaxState* sp = State(tif);
  sp->bitData = 0;
  sp->bitCount = 0;
  sp->bytesOut = 0;
  sp->writeFailed = false;
  sp->rowTag = 0;
  SetWhiteChanges(sp->referenceChanges, sp->pixelsPerRow);
  if (sp->codingOptions & kOptions2D) {
    float res = tif->dir.yResolution;
    if (tif->dir.resolutionUnit == TIFF_RESUNIT_CENTIMETER) res *= 2.54f;
    sp->groupRows = res > 150 ? 4 : 2;
    sp->rowsLeftInGroup = sp->groupRows - 1;
  } else {
    sp->groupRows = 0;
    sp->rowsLeftInGroup = 0;
  }
  sp->rowNumber = 0;
  return 1;
}

// The bit writer of one encode call: code words gather in a 64-bit word and
// leave four bytes at a time; the raw buffer is flushed when full.
struct BitWriter {
  TIFF* tif;
  FaxState* sp;
  uint64_t data;  // `count` pending bits in the low bits
  int count;
  uint8_t* cur;
  uint8_t* limit;
  uint64_t written;  // bytes of the strip or tile so far

  bool Room(int32_t n) {
    if (limit - cur >= n) return true;
    tif->rawCount = static_cast<int32_t>(cur - tif->rawBuf);
    tif->rawCursor = cur;
    if (!FlushRawBuffer(tif)) {
      sp->writeFailed = true;
      tif->rawCount = 0;
      tif->rawCursor = tif->rawBuf;
    }
    cur = tif->rawCursor;
    return limit - cur >= n;
  }
  inline void Byte(uint8_t b) {
    if (cur == limit && !Room(1)) return;
    *cur++ = b;
    ++written;
  }
  inline void Put(uint32_t bits, int len) {
    data = (data << len) | bits;
    count += len;
    if (count >= 32) {
      count -= 32;
      const uint32_t word = static_cast<uint32_t>(data >> count);
      if (limit - cur >= 4) {
        cur[0] = static_cast<uint8_t>(word >> 24);
        cur[1] = static_cast<uint8_t>(word >> 16);
        cur[2] = static_cast<uint8_t>(word >> 8);
        cur[3] = static_cast<uint8_t>(word);
        cur += 4;
        written += 4;
      } else {
        for (int shift = 24; shift >= 0; shift -= 8) Byte(static_cast<uint8_t>(word >> shift));
      }
      data &= (1ull << count) - 1;
    }
  }
  inline void Code(const FaxCode& c) { Put(c.codeBits, c.codeLength); }
  inline void Span(uint32_t run, const std::array<FaxCode, kFaxCodeCount>& codes) {
    while (run >= 2624) {
      Code(codes[kFaxFirstCommonMakeup + 12]);  // 2560
      run -= 2560;
    }
    if (run >= 64) {
      Code(codes[63 + run / 64]);
      run &= 63;
    }
    Code(codes[run]);
  }
  // Writes the whole pending bytes, then the partial one padded with zeros.
  void PadByte() {
    while (count >= 8) {
      count -= 8;
      Byte(static_cast<uint8_t>(data >> count));
    }
    if (count > 0) {
      Byte(static_cast<uint8_t>(data << (8 - count)));
      count = 0;
    }
    data = 0;
  }
  void Eol(bool fill_bits, int tag_bit) {
    const int used = count & 7;  // bits already in the current byte
    if (fill_bits && used != 4) Put(0, used < 4 ? 4 - used : 12 - used);
    if (tag_bit < 0) {
      Put(1, 12);
    } else {
      Put(2 | static_cast<uint32_t>(tag_bit), 13);
    }
  }
  void Save() {
    sp->bitData = data;
    sp->bitCount = count;
    sp->bytesOut = written;
    tif->rawCount = static_cast<int32_t>(cur - tif->rawBuf);
    tif->rawCursor = cur;
  }
};

BitWriter Writer(TIFF* tif) {
  FaxState* sp = State(tif);
  return BitWriter{tif, sp, sp->bitData, sp->bitCount, tif->rawCursor, tif->rawBuf + tif->rawBufSize, sp->bytesOut};
}

// The row's colour changes (pixels whose colour differs from the one before,
// the row starting white), then copies of the width. Works on 64 pixels at a
// time: the changes of a word are its bits that differ from their left
// neighbour.
void FindChanges(const uint8_t* row, uint32_t width, uint32_t* changes) {
  const size_t bytes = (static_cast<size_t>(width) + 7) >> 3;
  uint32_t n = 0;
  uint64_t previous = 0;  // the pixel left of the word
  for (size_t i = 0; i < bytes; i += 8) {
    uint64_t w;
    if (i + 8 <= bytes) {
      std::memcpy(&w, row + i, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    } else {
      w = 0;
      for (size_t k = 0; k < 8; ++k) w = (w << 8) | (i + k < bytes ? row[i + k] : 0);
    }
    uint64_t t = w ^ ((w >> 1) | (previous << 63));
    previous = w & 1;
    while (t != 0) {
      const int z = std::countl_zero(t);
      const uint64_t at = i * 8 + static_cast<uint64_t>(z);
      if (at >= width) goto done;
      changes[n++] = static_cast<uint32_t>(at);
      t ^= (1ull << 63) >> z;
    }
  }
done:
  for (uint32_t k = 0; k < kRunSlack; ++k) changes[n + k] = width;
}

// Runs alternate white and black between the changes.
void EncodeRow1D(BitWriter& w, const uint32_t* changes, uint32_t width) {
  uint32_t x = 0;
  for (size_t i = 0;; i += 2) {
    const uint32_t black_at = changes[i];
    w.Span(black_at - x, kFaxWhiteCodes);
    if (black_at >= width) break;
    const uint32_t white_at = changes[i + 1];
    w.Span(white_at - black_at, kFaxBlackCodes);
    x = white_at;
    if (x >= width) break;
  }
}

// Mode code words as written: VL3..VL1, V0, VR1..VR3.
constexpr FaxCode kPassCode = {4, 0x1, 0};
constexpr FaxCode kHorizontalCode = {3, 0x1, 0};
constexpr FaxCode kVerticalCodes[7] = {
    {7, 0x02, 0}, {6, 0x02, 0}, {3, 0x2, 0},  // VL3, VL2, VL1
    {1, 0x1, 0},                              // V0
    {3, 0x3, 0},  {6, 0x03, 0}, {7, 0x03, 0}, // VR1, VR2, VR3
};

// Codes a row against the reference row's changes. Change k of a row turns
// the colour to black when k is even, to white when odd. a0 only moves right
// (b1 at most three pixels back), so both lists are walked about once.
void EncodeRow2D(BitWriter& w, const uint32_t* cur, const uint32_t* ref, uint32_t width) {
  uint32_t a0 = 0;
  int colour = 0;  // colour at a0 (white before the row)
  size_t ia = 0, jb = 0;
  uint32_t a1 = cur[0];
  uint32_t b1 = ref[0];  // a change to black: opposite the starting white
  for (;;) {
    const uint32_t b2 = ref[jb + 1];
    if (b2 < a1) {
      w.Code(kPassCode);
      a0 = b2;
    } else {
      const int64_t d = static_cast<int64_t>(b1) - a1;
      if (d >= -3 && d <= 3) {
        // a1 left of b1 is VL.
        w.Code(kVerticalCodes[3 - d]);
        a0 = a1;
        colour ^= 1;
      } else {
        const uint32_t a2 = cur[ia + 1];
        w.Code(kHorizontalCode);
        if (colour == 0) {
          w.Span(a1 - a0, kFaxWhiteCodes);
          w.Span(a2 - a1, kFaxBlackCodes);
        } else {
          w.Span(a1 - a0, kFaxBlackCodes);
          w.Span(a2 - a1, kFaxWhiteCodes);
        }
        a0 = a2;
      }
    }
    if (a0 >= width) break;
    while (cur[ia] <= a0) ++ia;
    a1 = cur[ia];
    // After a VL code a0 lies left of b1: a reference change between them
    // may be the next b1.
    while (jb > 0 && ref[jb - 1] > a0) --jb;
    while (ref[jb] <= a0) ++jb;
    // The change must turn to the colour opposite a0's: even indexes turn
    // black.
    if (static_cast<int>(jb & 1) == (colour ^ 1)) ++jb;
    b1 = ref[jb];
  }
}

bool Fraction(TIFF* tif, int32_t cc, const char* module) {
  if (cc >= 0 && static_cast<uint32_t>(cc) % State(tif)->bytesPerRow == 0) return false;
  TIFFErrorExt(tif->clientData, module, "Fractional scanlines cannot be written");
  return true;
}

inline void SwapChanges(FaxState* sp) {
  uint32_t* t = sp->currentChanges;
  sp->currentChanges = sp->referenceChanges;
  sp->referenceChanges = t;
}

int Fax3Encode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
  FaxState* sp = State(tif);
  if (Fraction(tif, cc, "Fax3Encode")) return 0;
  BitWriter w = Writer(tif);
  const uint32_t width = sp->pixelsPerRow;
  const bool two_d = (sp->codingOptions & kOptions2D) != 0;
  const bool fill = tif->dir.compression == TIFF_COMPRESSION_CCITT_FAX3 && (sp->codingOptions & kOptionsFillBits);
  for (int32_t off = 0; off < cc && !sp->writeFailed; off += static_cast<int32_t>(sp->bytesPerRow)) {
    FindChanges(buf + off, width, sp->currentChanges);
    if (!(sp->faxMode & FAX_MODE_NO_EOL)) w.Eol(fill, two_d ? (sp->rowTag == 0 ? 1 : 0) : -1);
    if (two_d) {
      if (sp->rowTag == 0) {
        EncodeRow1D(w, sp->currentChanges, width);
        sp->rowTag = 1;
      } else {
        EncodeRow2D(w, sp->currentChanges, sp->referenceChanges, width);
        --sp->rowsLeftInGroup;
      }
      if (sp->rowsLeftInGroup <= 0) {
        sp->rowTag = 0;
        sp->rowsLeftInGroup = sp->groupRows - 1;
      } else {
        SwapChanges(sp);
      }
    } else {
      EncodeRow1D(w, sp->currentChanges, width);
    }
    if (sp->faxMode & (FAX_MODE_BYTE_ALIGN | FAX_MODE_WORD_ALIGN)) {
      w.PadByte();
      if ((sp->faxMode & FAX_MODE_WORD_ALIGN) && (w.written & 1)) w.Byte(0);
    }
    ++sp->rowNumber;
  }
  w.Save();
  return sp->writeFailed ? 0 : 1;
}

int Fax4Encode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
  FaxState* sp = State(tif);
  if (Fraction(tif, cc, "Fax4Encode")) return 0;
  BitWriter w = Writer(tif);
  for (int32_t off = 0; off < cc && !sp->writeFailed; off += static_cast<int32_t>(sp->bytesPerRow)) {
    FindChanges(buf + off, sp->pixelsPerRow, sp->currentChanges);
    EncodeRow2D(w, sp->currentChanges, sp->referenceChanges, sp->pixelsPerRow);
    SwapChanges(sp);
    ++sp->rowNumber;
  }
  w.Save();
  return sp->writeFailed ? 0 : 1;
}

int Fax3FinishEncode(TIFF* tif) {
  FaxState* sp = State(tif);
  BitWriter w = Writer(tif);
  w.PadByte();
  w.Save();
  return sp->writeFailed ? 0 : 1;
}

int Fax4FinishEncode(TIFF* tif) {
  FaxState* sp = State(tif);
  BitWriter w = Writer(tif);
  w.Eol(false, -1);
  w.Eol(false, -1);
  w.PadByte();
  w.Save();
  return sp->writeFailed ? 0 : 1;
}

void Fax3WriteRTC(TIFF* tif) {
  FaxState* sp = State(tif);
  if (sp->faxMode & FAX_MODE_NO_RTC) return;
  BitWriter w = Writer(tif);
  const bool two_d = (sp->codingOptions & kOptions2D) != 0;
  const bool fill = tif->dir.compression == TIFF_COMPRESSION_CCITT_FAX3 && (sp->codingOptions & kOptionsFillBits);
  for (int i = 0; i < 6; ++i) w.Eol(fill, two_d ? 1 : -1);
  w.PadByte();
  w.Save();
}

void Fax3FreeState(TIFF* tif) {
  FaxState* sp = State(tif);
  if (sp == nullptr) return;
  tif->tagMethods.getField = sp->parentGetField;
  tif->tagMethods.setField = sp->parentSetField;
  tif->tagMethods.printDir = sp->parentPrintDir;
  FreeBuffers(sp);
  _TIFFfree(sp);
  tif->codecState = nullptr;
  TIFFResetCodecHooks(tif);
}

int FixupTags(TIFF*) { return 1; }

int InitCCITTFax3(TIFF* tif) {
  if (!_TIFFMergeFields(tif, kFaxFields, sizeof(kFaxFields) / sizeof(kFaxFields[0]))) {
    TIFFErrorExt(tif->clientData, "InitCCITTFax3", "Merging common CCITT Fax codec-specific tags failed");
    return 0;
  }
  auto* sp = static_cast<FaxState*>(_TIFFmalloc(sizeof(FaxState)));
  if (sp == nullptr) {
    TIFFErrorExt(tif->clientData, "TIFFInitCCITTFax3", "No space for state block");
    return 0;
  }
  std::memset(sp, 0, sizeof(*sp));
  tif->codecState = sp;
  sp->openModeAtInit = tif->openMode;
  sp->parentGetField = tif->tagMethods.getField;
  tif->tagMethods.getField = Fax3GetTag;
  sp->parentSetField = tif->tagMethods.setField;
  tif->tagMethods.setField = Fax3SetTag;
  sp->parentPrintDir = tif->tagMethods.printDir;
  tif->tagMethods.printDir = Fax3PrintTags;
  sp->codingOptions = 0;
  if (tif->openMode == kModeReadOnly) tif->flags |= HF_NO_BIT_REVERSE;
  sp->fillRuns = TIFFFaxFillRuns;
  tif->fixupTags = FixupTags;
  tif->setupDecode = Fax3SetupState;
  tif->preDecode = Fax3BeginDecode;
  tif->decodeRow = tif->decodeStrip = tif->decodeTile = Fax3Decode1D;
  tif->setupEncode = Fax3SetupState;
  tif->preEncode = Fax3BeginEncode;
  tif->postEncode = Fax3FinishEncode;
  tif->encodeRow = tif->encodeStrip = tif->encodeTile = Fax3Encode;
  tif->closeHook = Fax3WriteRTC;
  tif->cleanupHook = Fax3FreeState;
  tif->seekHook = Fax3Seek;
  return 1;
}

}  // namespace

namespace {

// Stores one word of 64 pixels (most significant bit first) at pixel word
// `index` of the row, the last word cut at the row's end.
inline void StoreWord(uint8_t* row, size_t row_bytes, size_t index, uint64_t word) {
  const size_t at = index * 8;
  if (at + 8 <= row_bytes) {
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    std::memcpy(row + at, &word, 8);
    return;
  }
  for (size_t k = 0; at + k < row_bytes; ++k) row[at + k] = static_cast<uint8_t>(word >> (56 - 8 * k));
}

}  // namespace

// Rows up to this wide are painted in a block of words on the stack.
constexpr uint32_t kWordRowPixels = 4096;

namespace {

// Clears the row, then gathers the black runs' bits a 64-pixel word at a
// time, storing each touched word once. With kRecord, also writes the row's
// changes to `positions` (as the next row's reference), then kRunSlack
// copies of the width. With kExact the runs are known to add up to the width
// and are not clipped (a word index past the row is still held to it).
template <bool kRecord, bool kExact>
inline void PaintRuns(uint8_t* buf, uint32_t* runs, uint32_t* erun, uint32_t lastx, uint32_t* positions) {
  if ((erun - runs) & 1) *erun++ = 0;
  const size_t row_bytes = (static_cast<size_t>(lastx) + 7) / 8;
  if (lastx <= kWordRowPixels) {
    // Each change flips the pixels from it to the end of its word; a pass
    // over the words then carries the colour at each word's end into the
    // next. No branch depends on where the runs fall. Starts and ends of
    // black runs flip words of their own, so that the updates of one word
    // form two chains through memory rather than one twice as long.
    uint64_t words[kWordRowPixels / 64 + 1];  // one more for a change at the width
    uint64_t ends[kWordRowPixels / 64 + 1];
    const size_t count = (static_cast<size_t>(lastx) + 63) / 64;
    for (size_t i = 0; i <= count; ++i) words[i] = ends[i] = 0;
    uint32_t x = 0;
    for (; runs < erun; runs += 2) {
      uint32_t run = runs[0];
      if (!kExact && run > lastx - x) run = runs[0] = lastx - x;
      x += run;
      words[(kExact && x > lastx ? lastx : x) >> 6] ^= ~0ull >> (x & 63);
      if constexpr (kRecord) positions[0] = x;
      run = runs[1];
      if (!kExact && run > lastx - x) run = runs[1] = lastx - x;
      x += run;
      ends[(kExact && x > lastx ? lastx : x) >> 6] ^= ~0ull >> (x & 63);
      if constexpr (kRecord) {
        positions[1] = x;
        positions += 2;
      }
    }
    uint64_t carry = 0;  // all ones when the previous word ended black
    for (size_t i = 0; i < count; ++i) {
      const uint64_t w = words[i] ^ ends[i] ^ carry;
      carry = 0 - (w & 1);
      StoreWord(buf, row_bytes, i, w);
    }
    if constexpr (kRecord)
      for (uint32_t i = 0; i < kRunSlack; ++i) positions[i] = x;
    return;
  }
  std::memset(buf, 0, row_bytes);
  uint32_t x = 0;
  size_t index = 0;   // the word being gathered
  uint64_t word = 0;
  for (; runs < erun; runs += 2) {
    uint32_t run = runs[0];
    if (run > lastx - x) run = runs[0] = lastx - x;
    x += run;
    run = runs[1];
    if (run > lastx - x) run = runs[1] = lastx - x;
    if constexpr (kRecord) {
      positions[0] = x;
      positions[1] = x + run;
      positions += 2;
    }
    if (run == 0) continue;
    const uint32_t end = x + run;
    if ((x >> 6) != index) {
      if (word != 0) StoreWord(buf, row_bytes, index, word);
      index = x >> 6;
      word = 0;
    }
    while ((static_cast<size_t>(end - 1) >> 6) != index) {
      // The run goes on past this word.
      word |= ~0ull >> (x & 63);
      StoreWord(buf, row_bytes, index, word);
      ++index;
      word = 0;
      x = static_cast<uint32_t>(index * 64);
    }
    const uint64_t tail = (end & 63) ? ~(~0ull >> (end & 63)) : ~0ull;
    word |= (~0ull >> (x & 63)) & tail;
    x = end;
  }
  if (word != 0) StoreWord(buf, row_bytes, index, word);
  if constexpr (kRecord)
    for (uint32_t i = 0; i < kRunSlack; ++i) positions[i] = x;
}

}  // namespace

void TIFFFaxFillRuns(uint8_t* buf, uint32_t* runs, uint32_t* erun, uint32_t lastx) {
  PaintRuns<false, false>(buf, runs, erun, lastx, nullptr);
}

void FillDecodedRuns(uint8_t* buf, uint32_t* runs, uint32_t* erun, uint32_t lastx, uint32_t* positions) {
  if (positions != nullptr) {
    PaintRuns<true, true>(buf, runs, erun, lastx, positions);
  } else {
    PaintRuns<false, true>(buf, runs, erun, lastx, nullptr);
  }
}

}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" int TIFFInitCCITTFax3(TIFF* tif, int) {
  if (!InitCCITTFax3(tif)) return 0;
  if (!_TIFFMergeFields(tif, &kFax3OptionsField, 1)) {
    TIFFErrorExt(tif->clientData, "TIFFInitCCITTFax3", "Merging CCITT Fax 3 codec-specific tags failed");
    return 0;
  }
  return TIFFSetField(tif, TIFF_TAG_FAX_MODE, FAX_MODE_NO_RTC);
}

extern "C" int TIFFInitCCITTFax4(TIFF* tif, int) {
  if (!InitCCITTFax3(tif)) return 0;
  if (!_TIFFMergeFields(tif, &kFax4OptionsField, 1)) {
    TIFFErrorExt(tif->clientData, "TIFFInitCCITTFax4", "Merging CCITT Fax 4 codec-specific tags failed");
    return 0;
  }
  tif->decodeRow = tif->decodeStrip = tif->decodeTile = Fax4Decode;
  tif->encodeRow = tif->encodeStrip = tif->encodeTile = Fax4Encode;
  tif->postEncode = Fax4FinishEncode;
  return TIFFSetField(tif, TIFF_TAG_FAX_MODE, FAX_MODE_NO_RTC);
}

extern "C" int TIFFInitRLECodec(TIFF* tif, int) {
  if (!InitCCITTFax3(tif)) return 0;
  tif->decodeRow = tif->decodeStrip = tif->decodeTile = Fax3DecodeRLE;
  return TIFFSetField(tif, TIFF_TAG_FAX_MODE, FAX_MODE_NO_RTC | FAX_MODE_NO_EOL | FAX_MODE_BYTE_ALIGN);
}

extern "C" int TIFFInitRLEWCodec(TIFF* tif, int) {
  if (!InitCCITTFax3(tif)) return 0;
  tif->decodeRow = tif->decodeStrip = tif->decodeTile = Fax3DecodeRLE;
  return TIFFSetField(tif, TIFF_TAG_FAX_MODE, FAX_MODE_NO_RTC | FAX_MODE_NO_EOL | FAX_MODE_WORD_ALIGN);
}
