// The directory writer: the current directory becomes a classic or BigTIFF
// directory at the end of the file (or over its old place), linked into the
// main chain or into a parent's SubIFD slots. Values go out byte-swapped
// copies; the directory's own arrays are never modified.
#include <cmath>
#include <cstring>
#include <limits>

#include "core/checked_array.h"
#include "core/dir_read.h"
#include "core/field_registry.h"
#include "core/tag_table.h"

namespace brennic::detail {
namespace {

// A double truncated toward zero into T, saturating at T's limits (NaN: 0):
// values that came from a file may hold anything.
template <typename T>
T Truncate(double v) {
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined in C++. For uint8_t, 300.7 gives 255, -5 gives 0 and 3.9 gives 3.
  if (!(v == v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// One entry while the directory is built; its data in file byte order.
struct PendingEntry {
  // An entry owns its data through the list that holds it. The type is the TIFF type code, and
  // count is the number of values as the file states it, which for fractions is half the number of
  // stored integers. The size is in bytes and decides later whether the value fits inside the
  // entry. An entry without elements has null data and size 0.
  uint16_t tag;
  uint16_t type;
  uint64_t count;
  uint8_t* data;
  uint64_t size;
};

constexpr char kWriterModule[] = "TIFFWriteDirectorySec";

// The entries of the directory being written, kept sorted by tag (an equal
// tag goes after the ones already there). Memory comes from the library's
// allocator; the first failure is reported ("Out of memory") and makes the
// list fail, later additions are dropped.
class EntryList {
 public:
  // The byte order is looked up once here, so every value of the list is swapped, or left alone,
  // in the same way.
  explicit EntryList(TIFF* tif) : tif_(tif), swapped_(IsSwapped(tif)) {}
  // The list holds raw pointers that its destructor frees, so a copy would free the same blocks
  // twice.
  EntryList(const EntryList&) = delete;
  EntryList& operator=(const EntryList&) = delete;
  ~EntryList() {
    for (uint64_t i = 0; i < count_; ++i) _TIFFfree(entries_[i].data);
    _TIFFfree(entries_);
  }

  // A failure stays set for the life of the list. Tag writers can therefore add values without
  // checking each one, and CollectEntries asks once at the end.
  bool ok() const { return ok_; }
  uint64_t count() const { return count_; }
  PendingEntry& operator[](uint64_t i) { return entries_[i]; }
  const PendingEntry* begin() const { return entries_; }
  const PendingEntry* end() const { return entries_ + count_; }

  // The element width comes from T and is not compared with the type code, so the caller must pair
  // them: uint16_t with SHORT, float with FLOAT and so on. Swapping works on a local copy, which
  // leaves the caller's array in host order, and memcpy places it without alignment demands on the
  // buffer.
  template <typename T>
  void Add(uint16_t tag, uint16_t type, const T* values, uint64_t count) {
    uint8_t* out = NewEntry(tag, type, count, count, sizeof(T));
    if (out == nullptr) return;
    for (uint64_t i = 0; i < count; ++i) {
      T v = values[i];
      if (swapped_ && sizeof(T) > 1) v = Swap(v);
      std::memcpy(out + i * sizeof(T), &v, sizeof(T));
    }
  }
  // For values without a byte order, whatever their type code. With a count of 0 the bytes pointer
  // is not read, so it may be null.
  void AddBytes(uint16_t tag, uint16_t type, const void* bytes, uint64_t count) {
    uint8_t* out = NewEntry(tag, type, count, count, 1);
    if (out != nullptr && count > 0) std::memcpy(out, bytes, static_cast<size_t>(count));
  }
  void Short(uint16_t tag, uint16_t v) { Add(tag, TIFF_TYPE_SHORT, &v, 1); }
  void Long(uint16_t tag, uint32_t v) { Add(tag, TIFF_TYPE_LONG, &v, 1); }
  void ShortOrLong(uint16_t tag, uint32_t v) {
    // The smaller type is used as long as the value fits: 65535 becomes a SHORT, 65536 a LONG.
    if (v <= 0xFFFF) {
      Short(tag, static_cast<uint16_t>(v));
    } else {
      Long(tag, v);
    }
  }
  // Repeats one value for each sample, since the directory keeps a single number where the file
  // wants one per sample. With three samples and v = 8 the entry holds 8, 8, 8.
  void ShortPerSample(uint16_t tag, uint16_t v) {
    CheckedArray<uint16_t> values;
    const uint16_t n = tif_->dir.samplesPerPixel;
    if (!Take(values.Allocate(tif_, n, "TIFFWriteDirectoryTagShortPerSample"))) return;
    for (uint16_t i = 0; i < n; ++i) values[i] = v;
    Add(tag, TIFF_TYPE_SHORT, values.data(), n);
  }
  // Numerator and denominator pairs of RATIONAL or SRATIONAL values.
  template <typename T>
  void Fractions(uint16_t tag, uint16_t type, const T* pairs, uint64_t n) {
    // A fraction counts as one value but takes two integers, hence n for the entry and 2 * n for
    // the storage. One RATIONAL has count 1 and 8 bytes, which fits inside a BigTIFF entry but not
    // a classic one.
    uint8_t* out = NewEntry(tag, type, n, 2 * n, sizeof(T));
    if (out == nullptr) return;
    for (uint64_t i = 0; i < 2 * n; ++i) {
      T v = swapped_ ? Swap(pairs[i]) : pairs[i];
      std::memcpy(out + i * sizeof(T), &v, sizeof(T));
    }
  }
  void Rational(uint16_t tag, double v) {
    uint32_t pair[2];
    // Written as a negated comparison so that NaN lands here together with zero and negative
    // values; all of them become 0/1, as the type is unsigned.
    if (!(v > 0)) {
      pair[0] = 0;
      pair[1] = 1;
    } else if (v <= 4294967295.0 && v == std::floor(v)) {
      // Whole numbers are stored exactly: 300 becomes 300/1.
      pair[0] = static_cast<uint32_t>(v);
      pair[1] = 1;
    } else if (v < 1) {
      // Below 1 the denominator takes the largest 32-bit value and the numerator is scaled to it,
      // which keeps the most precision. 0.5 gives 2147483647/4294967295.
      pair[0] = Truncate<uint32_t>(v * 4294967295.0);
      pair[1] = 0xFFFFFFFFu;
    } else {
      // Above 1 the numerator is the one at its maximum, because scaling it up would overflow. 2.5
      // gives 4294967295/1717986918.
      pair[0] = 0xFFFFFFFFu;
      pair[1] = Truncate<uint32_t>(4294967295.0 / v);
    }
    Fractions(tag, TIFF_TYPE_RATIONAL, pair, 1);
  }
  // The source is an array of float, and each value picks its own numerator and denominator by
  // size, so one array may mix whole numbers over 1 with scaled fractions. The pairs are built in
  // host order; Fractions swaps them while copying.
  void RationalArray(uint16_t tag, const float* values, uint64_t n) {
    CheckedArray<uint32_t> pairs;
    if (!Take(pairs.Allocate(tif_, 2 * n, "TIFFWriteDirectoryTagCheckedRationalArray"))) return;
    for (uint64_t i = 0; i < n; ++i) {
      double v = values[i];
      uint32_t num, den;
      if (!(v > 0)) {
        num = 0;
        den = 1;
      } else if (v <= 4294967295.0 && v == std::floor(v)) {
        num = static_cast<uint32_t>(v);
        den = 1;
      } else if (v < 1) {
        // Multiplying by 2 to the power 32 is exact for a float widened to double, so truncation
        // loses little: 0.25 gives 1073741824 over 4294967295.
        num = Truncate<uint32_t>(v * 4294967296.0);
        den = 0xFFFFFFFFu;
      } else {
        num = 0xFFFFFFFFu;
        // 1.5 gives 4294967295 over 2863311530, the fraction .67 of the quotient being cut off.
        den = Truncate<uint32_t>(4294967296.0 / v);
      }
      pairs[2 * i] = num;
      pairs[2 * i + 1] = den;
    }
    Fractions(tag, TIFF_TYPE_RATIONAL, pairs.data(), n);
  }
  // The signed form of RationalArray. The sign is carried by the numerator, and the scale is 2 to
  // the power 31, as one bit goes to the sign.
  void SrationalArray(uint16_t tag, const float* values, uint64_t n) {
    CheckedArray<int32_t> pairs;
    if (!Take(pairs.Allocate(tif_, 2 * n, "TIFFWriteDirectoryTagCheckedSrationalArray"))) return;
    for (uint64_t i = 0; i < n; ++i) {
      double v = values[i];
      int32_t num, den;
      // NaN is the one value not equal to itself, and becomes 0/1. Zero needs no case of its own:
      // it equals its floor and is taken by the next branch as 0/1, so the ranges below do not
      // meet it.
      if (!(v == v)) {
        num = 0;
        den = 1;
      } else if (v >= -2147483648.0 && v <= 2147483647.0 && v == std::floor(v)) {
        num = static_cast<int32_t>(v);
        den = 1;
      } else if (v > 0 && v < 1) {
        // 0.5 gives 1073741824/2147483647. The negative range between -1 and 0 mirrors this, so
        // -0.5 gives -1073741824/2147483647.
        num = Truncate<int32_t>(v * 2147483648.0);
        den = 2147483647;
      } else if (v >= 1) {
        num = 2147483647;
        den = Truncate<int32_t>(2147483648.0 / v);
      } else if (v > -1) {
        num = Truncate<int32_t>(v * 2147483648.0);
        den = 2147483647;
      } else {
        // Both operands of the division are negative, which makes the denominator positive: -2.5
        // gives -2147483647/858993459.
        num = -2147483647;
        den = Truncate<int32_t>(-2147483648.0 / v);
      }
      pairs[2 * i] = num;
      pairs[2 * i + 1] = den;
    }
    Fractions(tag, TIFF_TYPE_SRATIONAL, pairs.data(), n);
  }
  // A copy made by a tag writer: its failure (already reported) fails the list.
  bool Take(bool allocated) {
    // The answer is also false when the allocation worked but an earlier addition had failed, so
    // the caller skips filling an array that would be dropped anyway.
    if (!allocated) ok_ = false;
    return allocated && ok_;
  }

 private:
  // Room for an entry of `count` values, `elements` elements of `width`
  // bytes, placed in tag order; null when the list has failed.
  uint8_t* NewEntry(uint16_t tag, uint16_t type, uint64_t count, uint64_t elements, size_t width) {
    // Nothing is allocated once the list has failed, and callers read null as "skip the copy".
    if (!ok_) return nullptr;
    if (count_ == capacity_) {
      // Room for 32 entries at first, then doubled. The allocator takes a signed 32-bit size, so
      // the new capacity is checked by division before the multiplication. The result goes to a
      // separate pointer, because a failed realloc leaves the old block in place and the
      // destructor still has to free it.
      const uint64_t grown = capacity_ == 0 ? 32 : 2 * capacity_;
      auto* more = grown > 0x7FFFFFFFull / sizeof(PendingEntry)
                       ? nullptr
                       : static_cast<PendingEntry*>(
                             _TIFFrealloc(entries_, static_cast<int32_t>(grown * sizeof(PendingEntry))));
      if (more == nullptr) return Fail();
      entries_ = more;
      capacity_ = grown;
    }
    uint8_t* data = nullptr;
    if (elements > 0) {
      // Dividing the limit keeps elements * width from overflowing. With a width of 8 the highest
      // accepted count is 268435455.
      if (elements > 0x7FFFFFFFull / width) return Fail();
      data = static_cast<uint8_t*>(_TIFFmalloc(static_cast<int32_t>(elements * width)));
      if (data == nullptr) return Fail();
    }
    // One step of an insertion sort: later tags move up a place until the right gap opens. With
    // 256 and 258 present, adding 257 shifts 258. The strict comparison is what puts an equal tag
    // after those already there. TIFF requires the entries of a directory in ascending order of
    // tag.
    uint64_t at = count_;
    while (at > 0 && entries_[at - 1].tag > tag) {
      entries_[at] = entries_[at - 1];
      --at;
    }
    entries_[at] = PendingEntry{tag, type, count, data, elements * width};
    ++count_;
    // An empty value still needs a non-null answer for "added".
    static uint8_t empty;
    return data != nullptr ? data : &empty;
  }
  // Returns null so that NewEntry can report, mark the list and leave in one statement.
  uint8_t* Fail() {
    TIFFErrorExt(tif_->clientData, kWriterModule, "Out of memory");
    ok_ = false;
    return nullptr;
  }

  static uint16_t Swap(uint16_t v) { return __builtin_bswap16(v); }
  static int16_t Swap(int16_t v) { return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(v))); }
  static uint32_t Swap(uint32_t v) { return __builtin_bswap32(v); }
  static int32_t Swap(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }
  static uint64_t Swap(uint64_t v) { return __builtin_bswap64(v); }
  static int64_t Swap(int64_t v) { return static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(v))); }
  // The swap is done on the bit pattern, moved in and out with memcpy, since reading a float
  // through an integer pointer would break the aliasing rules.
  static float Swap(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    u = __builtin_bswap32(u);
    std::memcpy(&v, &u, 4);
    return v;
  }
  static double Swap(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    u = __builtin_bswap64(u);
    std::memcpy(&v, &u, 8);
    return v;
  }
  // Single bytes have nothing to swap. These overloads exist so that Add compiles for 8-bit types,
  // where its size test is an ordinary condition and the call must still resolve.
  static uint8_t Swap(uint8_t v) { return v; }
  static int8_t Swap(int8_t v) { return v; }

  // Borrowed, not owned: used for error reports, allocations and the sample count.
  TIFF* tif_;
  bool swapped_;
  bool ok_ = true;
  PendingEntry* entries_ = nullptr;
  uint64_t count_ = 0;
  uint64_t capacity_ = 0;
};

// An offset in file byte order and width; returns the width.
int EncodeOffset(TIFF* tif, uint64_t v, uint8_t* out) {
  // The buffer must have room for 8 bytes whichever format is used.
  if (IsBig(tif)) {
    if (IsSwapped(tif)) v = __builtin_bswap64(v);
    std::memcpy(out, &v, 8);
    return 8;
  }
  // A classic offset keeps the low 32 bits, so testing the range is up to the caller, as
  // SerialiseEntries does before it writes a value.
  uint32_t w = static_cast<uint32_t>(v);
  if (IsSwapped(tif)) w = __builtin_bswap32(w);
  std::memcpy(out, &w, 4);
  return 4;
}

// Moves the file position, so callers must seek again before they go on reading or writing
// elsewhere.
bool WriteOffsetAt(TIFF* tif, uint64_t at, uint64_t value) {
  uint8_t buf[8];
  int n = EncodeOffset(tif, value, buf);
  return SeekOk(tif, at) && WriteBytes(tif, buf, n) == n;
}

bool SetHeaderFirstOffset(TIFF* tif, uint64_t value) {
  uint8_t buf[8];
  int n = EncodeOffset(tif, value, buf);
  // The first-directory offset follows 4 bytes of byte order mark and version in a classic header,
  // and 8 bytes in a BigTIFF header, which also states its offset size.
  uint64_t at = IsBig(tif) ? 8 : 4;
  if (!SeekOk(tif, at) || WriteBytes(tif, buf, n) != n) return false;
  // The header in memory has to follow the file. It is updated after the write has worked, so a
  // failure leaves it as it was.
  std::memcpy(tif->header + at, buf, static_cast<size_t>(n));
  return true;
}

// Reads the count and the link of the directory at `dir`.
bool ReadDirLink(TIFF* tif, uint64_t dir, uint64_t* link_pos, uint64_t* link, const char* module) {
  // Gives the position of the link as well as its value, so a caller can walk on with the value or
  // overwrite the link in place. The count has to be read first, because the link sits behind the
  // entries.
  const bool big = IsBig(tif);
  uint8_t buf[8];
  if (!SeekOk(tif, dir) || ReadBytes(tif, buf, big ? 8 : 2) != (big ? 8 : 2)) {
    TIFFErrorExt(tif->clientData, module, "Error fetching directory count");
    return false;
  }
  uint64_t count;
  if (big) {
    std::memcpy(&count, buf, 8);
    if (IsSwapped(tif)) count = __builtin_bswap64(count);
    // A BigTIFF count is 64 bits wide. Capping it at 65535 keeps the multiplication below from
    // overflowing and gives both formats the same limit.
    if (count > 0xFFFF) {
      TIFFErrorExt(tif->clientData, module, "Sanity check on tag count failed, likely corrupt TIFF");
      return false;
    }
  } else {
    uint16_t c;
    std::memcpy(&c, buf, 2);
    count = IsSwapped(tif) ? __builtin_bswap16(c) : c;
  }
  *link_pos = dir + (big ? 8 + 20 * count : 2 + 12 * count);
  // The link follows the count and the entries: a classic directory at 1000 with 10 entries has it
  // at 1000 + 2 + 120 = 1122.
  if (!SeekOk(tif, *link_pos) || ReadBytes(tif, buf, big ? 8 : 4) != (big ? 8 : 4)) {
    TIFFErrorExt(tif->clientData, module, "Error fetching directory link");
    return false;
  }
  if (big) {
    std::memcpy(link, buf, 8);
    if (IsSwapped(tif)) *link = __builtin_bswap64(*link);
  } else {
    uint32_t l;
    std::memcpy(&l, buf, 4);
    *link = IsSwapped(tif) ? __builtin_bswap32(l) : l;
  }
  return true;
}

// Chooses the place for a new directory at the end of the file and stores its offset in whatever
// must point to it: a parent's SubIFD slot, the header, or the link of the last directory. It
// writes the pointer only; SerialiseEntries and WriteDirectorySec write the contents. Returns 1 on
// success and 0 after reporting an error.
int LinkDirectory(TIFF* tif) {
  static const char kModule[] = "TIFFLinkDirectory";
  uint64_t end = SeekTo(tif, 0, 2);
  // Directories start at even offsets: a file of 1001 bytes puts this one at 1002, one of 1000
  // bytes at 1000.
  tif->currentDirOffset = (end + 1) & ~1ull;
  if (tif->flags & HF_IN_SUBIFD) {
    if (!WriteOffsetAt(tif, tif->subIFDPatchOffset, tif->currentDirOffset)) {
      TIFFErrorExt(tif->clientData, kModule, "Error writing SubIFD directory link");
      return 0;
    }
    // One slot is used up per directory. With three SubIFDs in a classic file the slots patched
    // are P, P + 4 and P + 8; after the third the flag is cleared and the next directory joins the
    // main chain again. The step must equal the element width AddSubIFD chose.
    if (--tif->pendingSubIFDs == 0) {
      tif->flags &= ~HF_IN_SUBIFD;
    } else {
      tif->subIFDPatchOffset += IsBig(tif) ? 8 : 4;
    }
    return 1;
  }
  // Zero in the header means the main chain is empty, so this directory becomes the first.
  uint64_t dir = HeaderFirstOffset(tif);
  if (dir == 0) {
    if (!SetHeaderFirstOffset(tif, tif->currentDirOffset)) {
      TIFFErrorExt(tif->clientData, tif->fileName, "Error writing TIFF header");
      return 0;
    }
    return 1;
  }
  // Walk to the last directory; a chain that loops is cut where it loops.
  uint64_t steps = 0;
  while (true) {
    uint64_t link_pos, link;
    if (!ReadDirLink(tif, dir, &link_pos, &link, kModule)) return 0;
    // Zero ends the chain and a link to itself is the shortest loop. Longer cycles such as A to B
    // to A are stopped by the step counter, which bounds the walk for any input.
    if (link == 0 || link == dir || ++steps > 65535) {
      if (!WriteOffsetAt(tif, link_pos, tif->currentDirOffset)) {
        TIFFErrorExt(tif->clientData, kModule, "Error writing directory link");
        return 0;
      }
      return 1;
    }
    dir = link;
  }
}

// Takes the directory at currentDirOffset out of the main chain (the header or
// its predecessor's link becomes 0), so that the next write appends it and
// links it where it was. With `quiet`, a directory that is not in the chain
// is left alone without a message.
bool UnhookDirectory(TIFF* tif, bool quiet) {
  static const char kModule[] = "TIFFRewriteDirectory";
  // The first directory has no predecessor; the header points at it. With the header at 0,
  // LinkDirectory later sees an empty chain and puts the rewritten directory first.
  if (HeaderFirstOffset(tif) == tif->currentDirOffset) {
    if (!SetHeaderFirstOffset(tif, 0)) {
      TIFFErrorExt(tif->clientData, tif->fileName, "Error updating TIFF header");
      return false;
    }
    return true;
  }
  uint64_t dir = HeaderFirstOffset(tif);
  for (uint64_t steps = 0;; ++steps) {
    // Reaching the end of the chain means the directory is not part of it, as with a SubIFD or a
    // custom directory. The step limit ends the search in a chain that loops.
    if (dir == 0 || steps > 65535) {
      if (!quiet) TIFFErrorExt(tif->clientData, kModule, "Error fetching directory count");
      return false;
    }
    uint64_t link_pos, link;
    if (!ReadDirLink(tif, dir, &link_pos, &link, kModule)) return false;
    if (link == tif->currentDirOffset) {
      // The predecessor now looks like the last directory, which is where LinkDirectory's walk
      // will stop. With A, B, C and B rewritten, A gets the link to the new B, and C stays
      // reachable through nextDirOffset, which SerialiseEntries writes as the new directory's
      // link.
      if (!WriteOffsetAt(tif, link_pos, 0)) {
        TIFFErrorExt(tif->clientData, kModule, "Error writing directory link");
        return false;
      }
      return true;
    }
    dir = link;
  }
}

// The field's type says how the stored array is laid out in memory, so each cast must match it;
// fractions are held as floats. An allocation failure is recorded in the list, while a value the
// format can't hold is recorded in *ok. CollectEntries checks both.
void AddCustomValue(TIFF* tif, EntryList& list, const TIFFCustomValue& cv, bool* ok) {
  const TIFFFieldDesc* f = cv.field;
  const uint16_t tag = static_cast<uint16_t>(f->tag);
  const uint64_t n = static_cast<uint64_t>(cv.count);
  switch (f->type) {
    case TIFF_TYPE_ASCII:
    case TIFF_TYPE_BYTE:
    case TIFF_TYPE_SBYTE:
    case TIFF_TYPE_UNDEFINED: list.AddBytes(tag, static_cast<uint16_t>(f->type), cv.value, n); break;
    case TIFF_TYPE_SHORT: list.Add(tag, TIFF_TYPE_SHORT, static_cast<const uint16_t*>(cv.value), n); break;
    case TIFF_TYPE_SSHORT: list.Add(tag, TIFF_TYPE_SSHORT, static_cast<const int16_t*>(cv.value), n); break;
    case TIFF_TYPE_LONG:
    case TIFF_TYPE_IFD:
      list.Add(tag, static_cast<uint16_t>(f->type), static_cast<const uint32_t*>(cv.value), n);
      break;
    case TIFF_TYPE_SLONG: list.Add(tag, TIFF_TYPE_SLONG, static_cast<const int32_t*>(cv.value), n); break;
    case TIFF_TYPE_FLOAT: list.Add(tag, TIFF_TYPE_FLOAT, static_cast<const float*>(cv.value), n); break;
    case TIFF_TYPE_DOUBLE: list.Add(tag, TIFF_TYPE_DOUBLE, static_cast<const double*>(cv.value), n); break;
    case TIFF_TYPE_LONG8: list.Add(tag, TIFF_TYPE_LONG8, static_cast<const uint64_t*>(cv.value), n); break;
    case TIFF_TYPE_SLONG8: list.Add(tag, TIFF_TYPE_SLONG8, static_cast<const int64_t*>(cv.value), n); break;
    case TIFF_TYPE_RATIONAL: list.RationalArray(tag, static_cast<const float*>(cv.value), n); break;
    case TIFF_TYPE_SRATIONAL: list.SrationalArray(tag, static_cast<const float*>(cv.value), n); break;
    case TIFF_TYPE_IFD8: {
      const auto* v = static_cast<const uint64_t*>(cv.value);
      // Classic files have no 8-byte types, so the offsets are narrowed to 32 bits and the type
      // becomes IFD. One offset above 4294967295 fails the directory rather than being cut.
      if (IsBig(tif)) {
        list.Add(tag, TIFF_TYPE_IFD8, v, n);
      } else {
        CheckedArray<uint32_t> narrow;
        if (!list.Take(narrow.Allocate(tif, n, "TIFFWriteDirectoryTagIfdIfd8Array"))) return;
        for (uint64_t i = 0; i < n; ++i) {
          if (v[i] > 0xFFFFFFFFull) {
            TIFFErrorExt(tif->clientData, "TIFFWriteDirectoryTagIfdIfd8Array",
                         "Attempt to write value larger than 0xFFFFFFFF in Classic TIFF file.");
            *ok = false;
            return;
          }
          narrow[i] = static_cast<uint32_t>(v[i]);
        }
        list.Add(tag, TIFF_TYPE_IFD, narrow.data(), n);
      }
      break;
    }
    // Other types add no entry and raise no error.
    default: break;
  }
}

// The n values converted to T, as one entry of `type`.
template <typename T, typename Convert>
void AddConverted(TIFF* tif, EntryList& list, uint16_t tag, uint16_t type, const double* values, uint16_t n,
                  Convert convert) {
  // The conversion buffer is temporary: Add copies out of it before it is released. T must be as
  // wide as `type` says.
  CheckedArray<T> v;
  if (!list.Take(v.Allocate(tif, n, "TIFFWriteDirectoryTagSampleformatArray"))) return;
  for (uint16_t i = 0; i < n; ++i) v[i] = convert(values[i]);
  list.Add(tag, type, v.data(), n);
}

// SMin/SMaxSampleValue in the type the sample format asks for.
bool AddSampleExtremes(TIFF* tif, EntryList& list, uint16_t tag, const double* values) {
  const TIFFDirValues& d = tif->dir;
  const uint16_t n = d.samplesPerPixel;
  const uint16_t bps = d.bitsPerSample;
  // The type is the smallest of 8, 16 or 32 bits that holds the sample depth, so 12-bit unsigned
  // samples give SHORT. Values outside the type's range saturate through Truncate. A true result
  // doesn't rule out a failed allocation, which the list remembers.
  switch (d.sampleFormat) {
    case TIFF_SAMPLE_FORMAT_UINT:
      if (bps <= 8) {
        AddConverted<uint8_t>(tif, list, tag, TIFF_TYPE_BYTE, values, n, Truncate<uint8_t>);
      } else if (bps <= 16) {
        AddConverted<uint16_t>(tif, list, tag, TIFF_TYPE_SHORT, values, n, Truncate<uint16_t>);
      } else {
        AddConverted<uint32_t>(tif, list, tag, TIFF_TYPE_LONG, values, n, Truncate<uint32_t>);
      }
      return true;
    case TIFF_SAMPLE_FORMAT_INT:
      if (bps <= 8) {
        AddConverted<int8_t>(tif, list, tag, TIFF_TYPE_SBYTE, values, n, Truncate<int8_t>);
      } else if (bps <= 16) {
        AddConverted<int16_t>(tif, list, tag, TIFF_TYPE_SSHORT, values, n, Truncate<int16_t>);
      } else {
        AddConverted<int32_t>(tif, list, tag, TIFF_TYPE_SLONG, values, n, Truncate<int32_t>);
      }
      return true;
    case TIFF_SAMPLE_FORMAT_IEEEFP:
      if (bps <= 32) {
        AddConverted<float>(tif, list, tag, TIFF_TYPE_FLOAT, values, n, NarrowToFloat);
      } else {
        list.Add(tag, TIFF_TYPE_DOUBLE, values, n);
      }
      return true;
    default:
      // No entry is made for another sample format, and the false result makes CollectEntries
      // stop, so the directory is not written.
      return false;
  }
}

// StripOffsets/StripByteCounts or their tile twins: LONG in classic files.
bool AddStripArray(TIFF* tif, EntryList& list, uint16_t tag, const uint64_t* values) {
  const TIFFDirValues& d = tif->dir;
  // BigTIFF takes the 64-bit array as it is; a classic file needs a narrowed copy.
  if (IsBig(tif)) {
    list.Add(tag, TIFF_TYPE_LONG8, values, d.stripCount);
    return true;
  }
  CheckedArray<uint32_t> narrow;
  if (!list.Take(narrow.Allocate(tif, d.stripCount, "TIFFWriteDirectoryTagLongLong8Array"))) return false;
  for (uint32_t i = 0; i < d.stripCount; ++i) {
    // 4294967295 is the last value accepted. The whole directory is refused above it, as a
    // truncated offset would point at the wrong data.
    if (values[i] > 0xFFFFFFFFull) {
      TIFFErrorExt(tif->clientData, "TIFFWriteDirectoryTagLongLong8Array",
                   "Attempt to write value larger than 0xFFFFFFFF in Classic TIFF file.");
      return false;
    }
    narrow[i] = static_cast<uint32_t>(values[i]);
  }
  list.Add(tag, TIFF_TYPE_LONG, narrow.data(), d.stripCount);
  return true;
}

void AddColorMap(TIFF* tif, EntryList& list) {
  const TIFFDirValues& d = tif->dir;
  // The depth limit keeps the shift below defined and the table size bounded.
  if (d.colorMap[0] == nullptr || d.bitsPerSample >= 24) return;
  // One entry per possible sample value: 8 bits give 256 per colour and 768 in the tag.
  const uint64_t n = 1ull << d.bitsPerSample;
  CheckedArray<uint16_t> all;
  if (!list.Take(all.Allocate(tif, 3 * n, "TIFFWriteDirectoryTagColormap"))) return;
  // The three channels are stored one after another, not interleaved.
  for (int c = 0; c < 3; ++c) std::memcpy(all.data() + c * n, d.colorMap[c], n * sizeof(uint16_t));
  list.Add(TIFF_TAG_COLOR_MAP, TIFF_TYPE_SHORT, all.data(), all.size());
}

// One array for all colours when they are equal.
void AddTransferFunction(TIFF* tif, EntryList& list) {
  const TIFFDirValues& d = tif->dir;
  if (d.transferFunction[0] == nullptr || d.bitsPerSample >= 24) return;
  const uint64_t n = 1ull << d.bitsPerSample;
  // Extra samples such as alpha have no curve: 4 samples with 1 extra give 3 arrays, a single grey
  // sample gives 1. The result is held between 1 and 3, the number of slots.
  int arrays = d.samplesPerPixel - d.extraSampleCount;
  if (arrays > 3) arrays = 3;
  if (arrays < 1) arrays = 1;
  // A missing curve falls back to the first one alone. Setting arrays to 1 also ends the loop.
  for (int i = 1; i < arrays; ++i)
    if (d.transferFunction[i] == nullptr) arrays = 1;
  auto equal = [&](int a, int b) {
    return std::memcmp(d.transferFunction[a], d.transferFunction[b], n * sizeof(uint16_t)) == 0;
  };
  if ((arrays == 3 && equal(0, 1) && equal(0, 2)) || (arrays == 2 && equal(0, 1))) arrays = 1;
  CheckedArray<uint16_t> all;
  if (!list.Take(all.Allocate(tif, arrays * n, "TIFFWriteDirectoryTagTransferfunction"))) return;
  for (int c = 0; c < arrays; ++c) std::memcpy(all.data() + c * n, d.transferFunction[c], n * sizeof(uint16_t));
  list.Add(TIFF_TAG_TRANSFER_FUNCTION, TIFF_TYPE_SHORT, all.data(), all.size());
}

void AddSubIFD(TIFF* tif, EntryList& list) {
  const TIFFDirValues& d = tif->dir;
  // Leaving the entry out for a zero count matters to WriteDirectorySec, which starts SubIFD
  // patching whenever it finds this tag.
  if (d.subIFDCount == 0) return;
  // These offsets are slots that LinkDirectory overwrites as the SubIFDs are written. Their width,
  // 8 bytes in BigTIFF and 4 in classic files, must agree with the step it uses there.
  if (IsBig(tif)) {
    list.Add(TIFF_TAG_SUBIFD, TIFF_TYPE_IFD8, d.subIFDOffsets, d.subIFDCount);
    return;
  }
  CheckedArray<uint32_t> narrow;
  if (!list.Take(narrow.Allocate(tif, d.subIFDCount, "TIFFWriteDirectoryTagSubifd"))) return;
  for (uint16_t i = 0; i < d.subIFDCount; ++i) narrow[i] = static_cast<uint32_t>(d.subIFDOffsets[i]);
  list.Add(TIFF_TAG_SUBIFD, TIFF_TYPE_IFD, narrow.data(), narrow.size());
}

// The entry of one table row whose field bit is set, the way its row says.
bool AddRow(TIFF* tif, EntryList& list, const TagRow& row) {
  const TIFFDirValues& d = tif->dir;
  const uint16_t tag = static_cast<uint16_t>(row.tag);
  // SlotOf is given the C type the row's value is stored as, so a case's type argument must match
  // the directory field behind that row.
  switch (row.write) {
    case Write::kNone: break;
    case Write::kShort: list.Short(tag, *SlotOf<uint16_t>(d, row)); break;
    case Write::kLong: list.Long(tag, *SlotOf<uint32_t>(d, row)); break;
    case Write::kShortOrLong: list.ShortOrLong(tag, *SlotOf<uint32_t>(d, row)); break;
    case Write::kShortPerSample: list.ShortPerSample(tag, *SlotOf<uint16_t>(d, row)); break;
    case Write::kRational: list.Rational(tag, *SlotOf<float>(d, row)); break;
    case Write::kShortPair: list.Add(tag, TIFF_TYPE_SHORT, SlotOf<uint16_t>(d, row), 2); break;
    case Write::kStripArray:
    case Write::kTileArray: {
      const bool tiled = (tif->flags & HF_TILED) != 0;
      const uint64_t* values = *SlotOf<uint64_t*>(d, row);
      // Strip and tile rows compete for the same kind of data; the one that does not match the
      // file's layout is skipped without failing.
      if ((row.write == Write::kTileArray) != tiled || values == nullptr) break;
      return AddStripArray(tif, list, tag, values);
    }
    case Write::kColorMap: AddColorMap(tif, list); break;
    case Write::kExtraSamples:
      if (d.extraSampleCount > 0) list.Add(tag, TIFF_TYPE_SHORT, d.extraSampleKinds, d.extraSampleCount);
      break;
    case Write::kSampleExtremes: {
      const double* values = *SlotOf<double*>(d, row);
      // A missing array means no entry, not an error.
      return values == nullptr || AddSampleExtremes(tif, list, tag, values);
    }
    case Write::kRationalArray: {
      const float* values = *SlotOf<float*>(d, row);
      if (values != nullptr) list.RationalArray(tag, values, static_cast<uint64_t>(row.writeCount));
      break;
    }
    case Write::kTransferFunction: AddTransferFunction(tif, list); break;
    case Write::kInkNames:
      if (d.inkNames != nullptr)
        list.AddBytes(tag, TIFF_TYPE_ASCII, d.inkNames, static_cast<uint64_t>(d.inkNamesLength));
      break;
    case Write::kSubIFD: AddSubIFD(tif, list); break;
  }
  return true;
}

// The codec's private fields, by their argument kind.
void AddCodecField(TIFF* tif, EntryList& list, const TIFFFieldDesc* f) {
  const uint16_t tag = static_cast<uint16_t>(f->tag);
  // TIFFGetField takes its results through variable arguments, which the compiler can't check: the
  // number and types of the pointers passed must fit the argument kind. Returned pointers are
  // borrowed, and AddBytes copies what they point at.
  switch (f->setArgKind) {
    case ArgAscii: {
      char* text = nullptr;
      if (TIFFGetField(tif, f->tag, &text) && text != nullptr)
        list.AddBytes(tag, TIFF_TYPE_ASCII, text, std::strlen(text));
      break;
    }
    case ArgUInt16: {
      uint16_t v = 0;
      if (TIFFGetField(tif, f->tag, &v)) list.Short(tag, v);
      break;
    }
    case ArgUInt32: {
      uint32_t v = 0;
      if (TIFFGetField(tif, f->tag, &v)) list.Long(tag, v);
      break;
    }
    case ArgCount32UInt8: {
      uint32_t n = 0;
      void* data = nullptr;
      if (TIFFGetField(tif, f->tag, &n, &data) && data != nullptr) list.AddBytes(tag, TIFF_TYPE_UNDEFINED, data, n);
      break;
    }
    default: break;
  }
}

// Every entry of the directory: the table's fields, the codec's, then the
// custom values. The writer sorts them by tag.
bool CollectEntries(TIFF* tif, EntryList& list) {
  const TIFFDirValues& d = tif->dir;
  for (const TagRow& row : TiffTagRows()) {
    // A false from AddRow ends the collection at once. Rows whose field bit is clear leave no
    // trace in the file.
    if (row.write != Write::kNone && FieldSet(tif, row.fieldBit) && !AddRow(tif, list, row)) return false;
  }
  for (size_t i = 0; i < tif->fieldCount; ++i) {
    const TIFFFieldDesc* f = tif->fieldTable[i];
    // The bits above the custom marker, up to the last, belong to the codec. Fields stored as
    // custom values are handled by the loop after this one.
    if (f->fieldBit > FIELD_BIT_CUSTOM && f->fieldBit <= FIELD_BIT_LAST && FieldSet(tif, f->fieldBit))
      AddCodecField(tif, list, f);
  }
  bool ok = true;
  for (int i = 0; i < d.customValueCount && ok; ++i) AddCustomValue(tif, list, d.customValues[i], &ok);
  // Allocation failures may pass through the calls above as success, so the list itself has the
  // final say.
  return ok && list.ok();
}

}  // namespace

namespace {

// Appends v to *p in the file's byte order, `width` bytes.
void PutFileOrder(uint8_t** p, uint64_t v, int width, bool swapped) {
  // Unswapped output starts with the low byte, which is memory order on a little-endian host. For
  // v = 0x0102 and width 2 the bytes are 02 01, or 01 02 when swapped. The caller's pointer moves
  // on by `width`.
  for (int i = 0; i < width; ++i) *(*p)++ = static_cast<uint8_t>(v >> (8 * (swapped ? width - 1 - i : i)));
}

// The image's data is complete in the file before its directory is written:
// the codec's last bytes are encoded and flushed, the raw buffer released.
bool FinishImageData(TIFF* tif) {
  if (tif->flags & HF_POST_ENCODE) {
    // The flag is cleared before the call, so a failed post-encode is not tried again by a later
    // write.
    tif->flags &= ~HF_POST_ENCODE;
    if (!tif->postEncode(tif)) {
      TIFFErrorExt(tif->clientData, kWriterModule, "Error post-encoding before directory write");
      return false;
    }
  }
  // The hook runs before rawCount is tested, so bytes it leaves in the raw buffer are flushed as
  // well.
  tif->closeHook(tif);
  if (tif->rawCount > 0 && (tif->flags & HF_HAS_WRITTEN) && !FlushRawBuffer(tif)) {
    TIFFErrorExt(tif->clientData, kWriterModule, "Error flushing data before directory write");
    return false;
  }
  // Only after the flush may the buffer go; clearing the flags then records that there is no
  // buffer and nothing pending.
  ReleaseOwnedRawBuffer(tif);
  tif->flags &= ~(HF_BUFFER_READY | HF_HAS_WRITTEN);
  return true;
}

// Where the directory goes: over its old place only when it fits there (a
// directory read from the file, or one that grew since this handle wrote it,
// would overwrite whatever follows), else at the end of the file, linked into
// the chain. The first out-of-line value goes to *data_offset.
bool PlaceDirectory(TIFF* tif, const EntryList& list, uint64_t dir_size, uint64_t* data_offset) {
  const bool big = IsBig(tif);
  if (tif->currentDirOffset != 0) {
    // The space needed is the directory plus each value too large for its entry, all rounded up to
    // even sizes. A 126-byte directory with one 9-byte value needs 126 + 10 = 136 bytes.
    uint64_t extent = (dir_size + 1) & ~1ull;
    for (const PendingEntry& e : list)
      if (e.size > (big ? 8u : 4u)) extent += (e.size + 1) & ~1ull;
    // writtenDirEnd is 0 when this handle has not recorded writing the directory. If the block was
    // written at 1000 and ended at 1136, 136 bytes fit again but 138 do not. A directory that
    // cannot be unhooked keeps its offset and is written where it is.
    if ((tif->writtenDirEnd == 0 || tif->currentDirOffset + extent > tif->writtenDirEnd) &&
        UnhookDirectory(tif, true))
      tif->currentDirOffset = 0;
  }
  if (tif->currentDirOffset == 0 && !LinkDirectory(tif)) return false;
  const uint64_t after = tif->currentDirOffset + dir_size;
  // The first test catches 64-bit wraparound, the second the 4 GiB limit of classic offsets.
  if (after < tif->currentDirOffset || (!big && after > 0xFFFFFFFFull)) {
    TIFFErrorExt(tif->clientData, kWriterModule, "Maximum TIFF file size exceeded");
    return false;
  }
  *data_offset = (after + 1) & ~1ull;
  return true;
}

// Fills the directory's bytes (count, entries, link) and writes every value
// that does not fit its entry from `data_offset` on, each at an even offset.
// *subifd receives the index of the SubIFD entry, or -1.
bool SerialiseEntries(TIFF* tif, const EntryList& list, uint64_t data_offset, uint8_t* dir, int* subifd) {
  static const char kDataModule[] = "TIFFWriteDirectoryTagData";
  const bool big = IsBig(tif);
  const bool swapped = IsSwapped(tif);
  // A value of at most this many bytes is stored in the entry itself; a larger one is replaced by
  // its offset.
  const size_t inline_size = big ? 8 : 4;
  uint8_t* p = dir;
  PutFileOrder(&p, list.count(), big ? 8 : 2, swapped);
  *subifd = -1;
  for (uint64_t i = 0; i < list.count(); ++i) {
    const PendingEntry& e = list.begin()[i];
    PutFileOrder(&p, e.tag, 2, swapped);
    PutFileOrder(&p, e.type, 2, swapped);
    PutFileOrder(&p, e.count, big ? 8 : 4, swapped);
    // The index is kept so that the position of an inline SubIFD slot can be worked out after the
    // loop. In a classic directory the value starts 2 bytes of count and 8 bytes of entry head
    // further on, so index 3 lies at 10 + 36 = 46 from the directory's start. In BigTIFF the head
    // is 8 + 12 = 20.
    if (e.tag == TIFF_TAG_SUBIFD) *subifd = static_cast<int>(i);
    if (e.size <= inline_size) {
      // Short values sit at the start of the field. The rest of it keeps what the buffer held
      // before, while p moves on by the full field width.
      if (e.size > 0) std::memcpy(p, e.data, e.size);
      p += inline_size;
      continue;
    }
    const uint64_t end = data_offset + e.size;
    if (!big && end > 0xFFFFFFFFull) {
      TIFFErrorExt(tif->clientData, kDataModule, "Maximum TIFF file size exceeded");
      return false;
    }
    if (!SeekOk(tif, data_offset) || !WriteExact(tif, e.data, e.size)) {
      TIFFErrorExt(tif->clientData, kDataModule, "IO error writing tag data");
      return false;
    }
    // With several SubIFDs the offsets lie outside the entry, and patching starts at the first of
    // them.
    if (e.tag == TIFF_TAG_SUBIFD) tif->subIFDPatchOffset = data_offset;
    EncodeOffset(tif, data_offset, p);
    p += inline_size;
    data_offset = (end + 1) & ~1ull;
  }
  // Both mark the end of the block just written. PlaceDirectory compares the next version of this
  // directory with writtenDirEnd to see whether it fits.
  tif->dataOffset = data_offset;
  tif->writtenDirEnd = data_offset;
  // The link keeps directories that followed this one in the chain reachable, also when it has
  // moved.
  EncodeOffset(tif, tif->nextDirOffset, p);
  // A single SubIFD offset sits in the entry itself: that is the slot the
  // next directory patches.
  if (*subifd >= 0 && list.begin()[*subifd].size <= inline_size)
    tif->subIFDPatchOffset = tif->currentDirOffset + (big ? 20 + 20ull * *subifd : 10 + 12ull * *subifd);
  return true;
}

}  // namespace

// The path shared by the public write calls: finish the image data, collect the entries, choose a
// place, write the large values and then the directory. The order is fixed, since the place
// depends on the entries' sizes and the entries' offsets depend on the place. With imageDone false
// the image data and the directory in memory stay open for more work. Returns 1 on success, 0 on
// failure.
int WriteDirectorySec(TIFF* tif, bool imageDone) {
  // A read-only handle has nothing to write, which counts as success.
  if (tif->openMode == kModeReadOnly) return 1;
  if (imageDone && !FinishImageData(tif)) return 0;
  EntryList list(tif);
  if (!CollectEntries(tif, list)) return 0;
  const uint64_t n = list.count();
  // Count, entries and link: 10 entries take 2 + 120 + 4 = 126 bytes in a classic file and 8 + 200
  // + 8 = 216 in BigTIFF.
  const uint64_t dir_size = IsBig(tif) ? 8 + 20 * n + 8 : 2 + 12 * n + 4;
  uint64_t data_offset = 0;
  if (!PlaceDirectory(tif, list, dir_size, &data_offset)) return 0;
  ++tif->currentDirIndex;
  CheckedArray<uint8_t> dir;
  if (!dir.Allocate(tif, dir_size, kWriterModule, true)) return 0;
  int subifd = -1;
  if (!SerialiseEntries(tif, list, data_offset, dir.data(), &subifd)) return 0;
  // Writing the values moved the file position, so the directory needs its own seek.
  if (!SeekOk(tif, tif->currentDirOffset) || !WriteExact(tif, dir.data(), dir.size())) {
    TIFFErrorExt(tif->clientData, kWriterModule, "IO error writing directory");
    return 0;
  }
  if (subifd >= 0) {
    // The next directories written are this one's SubIFDs.
    tif->flags |= HF_IN_SUBIFD;
    tif->pendingSubIFDs = tif->dir.subIFDCount;
  }
  // The finished directory is released and a new one begun, so the handle is ready for the next
  // image. Both dirty flags are cleared because their contents are now in the file.
  if (imageDone) {
    TIFFFreeDirectory(tif);
    tif->flags &= ~(HF_DIRTY_DIRECTORY | HF_DIRTY_STRIP);
    tif->cleanupHook(tif);
    TIFFCreateDirectory(tif);
  }
  return 1;
}

// Changes one entry of the current directory directly in the file and leaves the values in memory
// alone. Whatever the type, `values` must point at `count` 64-bit integers, and `type` must be 4
// or 8 bytes wide, since the copy below knows just these two widths. The tag must already be in
// the directory.
int RewriteFieldInPlace(TIFF* tif, uint16_t tag, int type, uint32_t count, const void* values) {
  static const char kModule[] = "TIFFResetField";
  if (tif->flags & HF_MAPPED) {
    TIFFErrorExt(tif->clientData, kModule, "Memory mapped files not currently supported for this operation.");
    return 0;
  }
  if (tif->currentDirOffset == 0) {
    TIFFErrorExt(tif->clientData, kModule, "Attempt to reset field on directory not already on disk.");
    return 0;
  }
  const bool big = IsBig(tif);
  const bool swapped = IsSwapped(tif);
  if (!SeekOk(tif, tif->currentDirOffset)) {
    TIFFErrorExt(tif->clientData, kModule, "%s: Seek error accessing TIFF directory", tif->fileName);
    return 0;
  }
  uint8_t buf[20];
  uint64_t n;
  if (ReadBytes(tif, buf, big ? 8 : 2) != (big ? 8 : 2)) {
    TIFFErrorExt(tif->clientData, kModule, "%s: Can not read TIFF directory count", tif->fileName);
    return 0;
  }
  if (big) {
    std::memcpy(&n, buf, 8);
    if (swapped) n = __builtin_bswap64(n);
  } else {
    uint16_t c;
    std::memcpy(&c, buf, 2);
    n = swapped ? __builtin_bswap16(c) : c;
  }
  const int entry_size = big ? 20 : 12;
  uint64_t entry_pos = 0;
  uint16_t old_type = 0;
  uint64_t old_count = 0;
  uint8_t old_value[8] = {};
  bool found = false;
  // Entries are read one after another from the position behind the count, so no seek is needed;
  // entry_pos is noted for the later write. The bound limits the search when a BigTIFF count is
  // absurdly large.
  for (uint64_t i = 0; i < n && i < 0x10000; ++i) {
    entry_pos = tif->currentDirOffset + (big ? 8 : 2) + i * entry_size;
    if (ReadBytes(tif, buf, entry_size) != entry_size) {
      TIFFErrorExt(tif->clientData, kModule, "%s: Can not read TIFF directory entry.", tif->fileName);
      return 0;
    }
    uint16_t t;
    std::memcpy(&t, buf, 2);
    if (swapped) t = __builtin_bswap16(t);
    if (t != tag) continue;
    // An entry is tag, type, count and value. The count takes 4 bytes in classic files and 8 in
    // BigTIFF, so the value starts at byte 8 or 12. It is kept in file order until it is known to
    // be an offset.
    std::memcpy(&old_type, buf + 2, 2);
    if (swapped) old_type = __builtin_bswap16(old_type);
    if (big) {
      std::memcpy(&old_count, buf + 4, 8);
      if (swapped) old_count = __builtin_bswap64(old_count);
      std::memcpy(old_value, buf + 12, 8);
    } else {
      uint32_t c;
      std::memcpy(&c, buf + 4, 4);
      old_count = swapped ? __builtin_bswap32(c) : c;
      std::memcpy(old_value, buf + 8, 4);
    }
    found = true;
    break;
  }
  if (!found) {
    TIFFErrorExt(tif->clientData, kModule, "%s: Could not find tag %d.", tif->fileName, tag);
    return 0;
  }
  // Done before the comparison with the old type, so that an 8-byte type asked for in a classic
  // file can match the 4-byte entry it was written as.
  if (!big && (type == TIFF_TYPE_LONG8 || type == TIFF_TYPE_SLONG8 || type == TIFF_TYPE_IFD8))
    type = type == TIFF_TYPE_LONG8 ? TIFF_TYPE_LONG : type == TIFF_TYPE_SLONG8 ? TIFF_TYPE_SLONG : TIFF_TYPE_IFD;
  const int width = TIFFDataWidth(type);
  CheckedArray<uint8_t> data;
  if (!data.AllocateFor(tif, count, width, "for field buffer.")) return 0;
  const auto* v64 = static_cast<const uint64_t*>(values);
  for (uint32_t i = 0; i < count; ++i) {
    // The 64-bit inputs are narrowed with a range check or copied whole, in file byte order either
    // way.
    if (width == 4) {
      if (v64[i] > 0xFFFFFFFFull) {
        TIFFErrorExt(tif->clientData, kModule, "Value exceeds 32bit range of output type.");
        return 0;
      }
      uint32_t w = static_cast<uint32_t>(v64[i]);
      if (swapped) w = __builtin_bswap32(w);
      std::memcpy(data.data() + 4 * i, &w, 4);
    } else {
      uint64_t w = swapped ? __builtin_bswap64(v64[i]) : v64[i];
      std::memcpy(data.data() + 8 * i, &w, 8);
    }
  }
  const size_t inline_size = big ? 8 : 4;
  uint8_t value_field[8] = {};
  const uint64_t value_pos = entry_pos + (big ? 12 : 8);
  // Same type and same count mean the same size, so the old space can be reused and the entry
  // itself needs no change.
  if (old_type == type && old_count == count) {
    uint64_t at = value_pos;
    // The value lies outside the entry, so the field holds its offset: follow it, rather than
    // overwrite it with data.
    if (data.size() > inline_size) {
      if (big) {
        std::memcpy(&at, old_value, 8);
        if (swapped) at = __builtin_bswap64(at);
      } else {
        uint32_t o;
        std::memcpy(&o, old_value, 4);
        at = swapped ? __builtin_bswap32(o) : o;
      }
    }
    if (!SeekOk(tif, at)) {
      TIFFErrorExt(tif->clientData, kModule, "%s: Seek error accessing TIFF directory", tif->fileName);
      return 0;
    }
    if (!WriteExact(tif, data.data(), data.size())) {
      TIFFErrorExt(tif->clientData, kModule, "Error writing directory link");
      return 0;
    }
    return 1;
  }
  // With a new size or type the entry has to be rewritten. Small values go in front in a zeroed
  // field; larger ones are appended at the next even offset, and their old space is left unused.
  if (data.size() <= inline_size) {
    if (data.size() > 0) std::memcpy(value_field, data.data(), data.size());
  } else {
    uint64_t end = (SeekTo(tif, 0, 2) + 1) & ~1ull;
    if (!big && end + data.size() > 0xFFFFFFFFull) {
      TIFFErrorExt(tif->clientData, kModule, "Maximum TIFF file size exceeded");
      return 0;
    }
    if (!SeekOk(tif, end) || !WriteExact(tif, data.data(), data.size())) {
      TIFFErrorExt(tif->clientData, kModule, "Error writing directory link");
      return 0;
    }
    EncodeOffset(tif, end, value_field);
  }
  // Large enough for a BigTIFF entry: 2 + 2 + 8 + 8 bytes. It is written after the value, so if
  // the append fails the old entry is still in place.
  uint8_t entry[20];
  uint8_t* q = entry;
  PutFileOrder(&q, tag, 2, swapped);
  PutFileOrder(&q, static_cast<uint64_t>(type), 2, swapped);
  PutFileOrder(&q, count, big ? 8 : 4, swapped);
  std::memcpy(q, value_field, inline_size);
  if (!SeekOk(tif, entry_pos) || !WriteExact(tif, entry, static_cast<uint64_t>(entry_size))) {
    TIFFErrorExt(tif->clientData, kModule, "%s: Can not write TIFF directory entry.", tif->fileName);
    return 0;
  }
  return 1;
}

}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" {

int TIFFWriteDirectory(TIFF* tif) { return WriteDirectorySec(tif, true); }

// Saves the directory as it stands, so the file is readable up to here, and leaves the image open
// for more strips or tiles.
int TIFFCheckpointDirectory(TIFF* tif) {
  // Without these arrays the directory would have no strip offsets or byte counts to write.
  if (tif->dir.stripOffsets == nullptr) TIFFSetupStrips(tif);
  int r = WriteDirectorySec(tif, false);
  // The directory was just written, so further image data must start behind it, at the end of the
  // file.
  TIFFSetWriteOffset(tif, SeekTo(tif, 0, 2));
  return r;
}

// Starts an empty directory with another set of known tags. The old one is freed before the
// memset, which would otherwise lose its pointers. The zero offset marks the new one as not yet in
// the file. Returns 0, not 1 as the write calls do on success.
int TIFFCreateCustomDirectory(TIFF* tif, const TIFFFieldTable* table) {
  TIFFFreeDirectory(tif);
  _TIFFSetupFields(tif, table);
  std::memset(&tif->dir, 0, sizeof(tif->dir));
  tif->tagMethods.setField = _TIFFVSetField;
  tif->tagMethods.getField = _TIFFVGetField;
  tif->tagMethods.printDir = nullptr;
  tif->currentDirOffset = 0;
  tif->nextDirOffset = 0;
  tif->flags &= ~(HF_DIRTY_DIRECTORY | HF_TILED);
  return 0;
}

int TIFFCreateEXIFDirectory(TIFF* tif) { return TIFFCreateCustomDirectory(tif, _TIFFGetExifFields()); }

int TIFFWriteCustomDirectory(TIFF* tif, uint64_t* offset) {
  static const char kModule[] = "TIFFWriteCustomDirectory";
  if (tif->openMode == kModeReadOnly) {
    TIFFErrorExt(tif->clientData, kModule, "File not open for writing");
    return 0;
  }
  // Placed at the end of the file and linked from nowhere: the caller stores
  // the offset in the tag that points at it. SubIFD patching stays untouched.
  const uint32_t saved_in_subifd = tif->flags & HF_IN_SUBIFD;
  // WriteDirectorySec counts up the index of the current directory, but one outside the main chain
  // must not move it, so it is put back afterwards.
  const uint16_t saved_index = tif->currentDirIndex;
  tif->currentDirOffset = (SeekTo(tif, 0, 2) + 1) & ~1ull;
  tif->writtenDirEnd = ~0ull;  // the end of the file: nothing to overwrite
  tif->nextDirOffset = 0;
  // With the offset set, PlaceDirectory has no reason to call LinkDirectory; the flag is cleared
  // so that the write runs outside SubIFD mode, and the saved bit is restored after it.
  tif->flags &= ~HF_IN_SUBIFD;
  // False keeps the image's pending data and the directory in memory untouched by this write.
  int r = WriteDirectorySec(tif, false);
  tif->flags |= saved_in_subifd;
  tif->currentDirIndex = saved_index;
  if (r && offset != nullptr) *offset = tif->currentDirOffset;
  tif->flags &= ~HF_DIRTY_DIRECTORY;
  return r;
}

// Writes the current directory again at the end of the file, even if it would fit its old place,
// and keeps its position in the chain. One that is not in the file yet is simply written.
int TIFFRewriteDirectory(TIFF* tif) {
  if (tif->currentDirOffset == 0) return WriteDirectorySec(tif, true);
  if (!UnhookDirectory(tif, false)) return 0;
  // Zero sends PlaceDirectory to LinkDirectory, which fills the link that was just cleared.
  tif->currentDirOffset = 0;
  return WriteDirectorySec(tif, true);
}

}  // extern "C"
