// Tag registry of a handle. The table is an array of pointers sorted by tag,
// and for equal tags by descending type; a lookup with type 0 matches any
// description of the tag.
#include "core/field_registry.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brennic::detail {
namespace {

// Set and read from any thread: every open consults it.
std::atomic<TIFFExtendProc> g_tag_extender{nullptr};

// Serves both the sort and the search, so the table order and the lookups cannot drift apart. For
// equal tags with types 4 and 3 the result is 3 - 4 = -1, which puts type 4 first.
int CompareFields(const TIFFFieldDesc* a, const TIFFFieldDesc* b) {
  if (a->tag != b->tag) return a->tag < b->tag ? -1 : 1;
  if (a->type == TIFF_TYPE_NOTYPE || b->type == TIFF_TYPE_NOTYPE) return 0;
  return b->type - a->type;
}

int CompareFieldPtrs(const void* a, const void* b) {
  return CompareFields(*static_cast<const TIFFFieldDesc* const*>(a),
                       *static_cast<const TIFFFieldDesc* const*>(b));
}

// Binary search among the first n entries; any matching index or -1.
long SearchTable(TIFFFieldDesc* const* table, size_t n, uint32_t tag, int type) {
  TIFFFieldDesc key{};
  key.tag = tag;
  key.type = type;
  size_t lo = 0, hi = n;
  while (lo < hi) {
    // The range is half open, [lo, hi), so n = 0 skips the loop and gives -1.
    size_t mid = lo + (hi - lo) / 2;
    int c = CompareFields(&key, table[mid]);
    // With several descriptions of one tag and type 0 this may be any of them, not the lowest
    // index; FindFirstFieldByTag steps back for that reason.
    if (c == 0) return static_cast<long>(mid);
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

// The custom bit and the "Tag " prefix are the only marks of a description built by
// TIFFCreateAnonField. FreeFieldArray decides by them what to free, so the name format there and
// this test must change together.
bool IsAnonymous(const TIFFFieldDesc* f) {
  return f->fieldBit == FIELD_BIT_CUSTOM && f->name != nullptr && std::strncmp(f->name, "Tag ", 4) == 0;
}

}  // namespace

// The result is used both as an index into kSingle and as an offset added to ArgFixed, ArgCount16
// or ArgCount32, so the numbers must keep the order of those kinds. Rationals share 9 with FLOAT
// because they are held as floats. Callers must test for -1 before adding or indexing.
int ElementKindOfType(int type) {
  switch (type) {
    case TIFF_TYPE_BYTE:
    case TIFF_TYPE_UNDEFINED: return 1;
    case TIFF_TYPE_ASCII: return 0;
    case TIFF_TYPE_SHORT: return 3;
    case TIFF_TYPE_LONG: return 5;
    case TIFF_TYPE_RATIONAL:
    case TIFF_TYPE_SRATIONAL:
    case TIFF_TYPE_FLOAT: return 9;
    case TIFF_TYPE_SBYTE: return 2;
    case TIFF_TYPE_SSHORT: return 4;
    case TIFF_TYPE_SLONG: return 6;
    case TIFF_TYPE_DOUBLE: return 10;
    case TIFF_TYPE_IFD:
    case TIFF_TYPE_IFD8: return 11;
    case TIFF_TYPE_LONG8: return 7;
    case TIFF_TYPE_SLONG8: return 8;
    default: return -1;
  }
}

TIFFArgKind SingleKindOfType(int type) {
  static const TIFFArgKind kSingle[] = {ArgAscii, ArgUInt8, ArgSInt8, ArgUInt16, ArgSInt16, ArgUInt32,
                                        ArgSInt32, ArgUInt64, ArgSInt64, ArgFloat, ArgDouble, ArgIfd8};
  int e = ElementKindOfType(type);
  return e < 0 ? ArgNone : kSingle[e];
}

void ResetFieldCache(TIFF* tif) { tif->lastFoundField = nullptr; }

// Goes past the lastFoundField cache and leaves it unchanged, so the answer doesn't depend on
// earlier lookups. For a tag listed with types 4 and 3 it returns the type 4 entry.
const TIFFFieldDesc* FindFirstFieldByTag(TIFF* tif, uint32_t tag) {
  if (tif->fieldTable == nullptr) return nullptr;
  long i = SearchTable(tif->fieldTable, tif->fieldCount, tag, TIFF_TYPE_NOTYPE);
  if (i < 0) return nullptr;
  while (i > 0 && tif->fieldTable[i - 1]->tag == tag) --i;
  return tif->fieldTable[i];
}

void CallTagExtender(TIFF* tif) {
  // Loaded once into a local, so another thread clearing the extender between the test and the
  // call cannot turn this into a call through null.
  TIFFExtendProc extender = g_tag_extender.load(std::memory_order_acquire);
  if (extender != nullptr) extender(tif);
}

namespace {

// Frees the anonymous descriptions (made here) and the pointer array; the
// other descriptions belong to static tables, codecs and callers.
void FreeFieldArray(TIFF* tif) {
  if (tif->fieldTable == nullptr) return;
  for (size_t i = 0; i < tif->fieldCount; ++i) {
    TIFFFieldDesc* f = tif->fieldTable[i];
    if (IsAnonymous(f)) {
      // The name is a separate allocation reachable only through the description, so it goes
      // first.
      _TIFFfree(f->name);
      _TIFFfree(f);
    }
  }
  _TIFFfree(tif->fieldTable);
  tif->fieldTable = nullptr;
  tif->fieldCount = 0;
}

}  // namespace

// The order matters: FreeFieldArray reads each description to see whether it is anonymous, and
// some of them live in the compatibility arrays, so those arrays may be freed only afterwards.
void FreeFieldTables(TIFF* tif) {
  FreeFieldArray(tif);
  for (size_t i = 0; i < tif->compatFieldTableCount; ++i) {
    // A nonzero allocatedSize marks an array allocated by TIFFMergeFieldInfo, which stores its
    // entry count there.
    if (tif->compatFieldTables[i].allocatedSize != 0) _TIFFfree(tif->compatFieldTables[i].fields);
  }
  _TIFFfree(tif->compatFieldTables);
  tif->compatFieldTables = nullptr;
  tif->compatFieldTableCount = 0;
  tif->lastFoundField = nullptr;
}

void FreeClientInfo(TIFF* tif) {
  TIFFClientInfoNode* node = tif->clientInfo;
  while (node != nullptr) {
    // The link is read before its node is freed. The data pointers are not freed here; they stay
    // with whoever set them.
    TIFFClientInfoNode* next = node->next;
    _TIFFfree(node->name);
    _TIFFfree(node);
    node = next;
  }
  tif->clientInfo = nullptr;
}

}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" {

// Bytes per value on disk. An unknown type gives 0, which callers can use as the sign of an
// invalid type, while TIFF_TYPE_NOTYPE gives 1.
int TIFFDataWidth(int type) {
  switch (type) {
    case TIFF_TYPE_NOTYPE:
    case TIFF_TYPE_BYTE:
    case TIFF_TYPE_ASCII:
    case TIFF_TYPE_SBYTE:
    case TIFF_TYPE_UNDEFINED: return 1;
    case TIFF_TYPE_SHORT:
    case TIFF_TYPE_SSHORT: return 2;
    case TIFF_TYPE_LONG:
    case TIFF_TYPE_SLONG:
    case TIFF_TYPE_FLOAT:
    case TIFF_TYPE_IFD: return 4;
    case TIFF_TYPE_RATIONAL:
    case TIFF_TYPE_SRATIONAL:
    case TIFF_TYPE_DOUBLE:
    case TIFF_TYPE_LONG8:
    case TIFF_TYPE_SLONG8:
    case TIFF_TYPE_IFD8: return 8;
    default: return 0;
  }
}

int TIFFDataStoreSize(int type) {
  // Rationals are kept as floats; everything else as wide as on disk.
  if (type == TIFF_TYPE_NOTYPE) return 0;
  // Three rationals take 24 bytes on disk but 12 in memory; buffers behind TIFFCustomValue must be
  // sized with this function, not with TIFFDataWidth.
  if (type == TIFF_TYPE_RATIONAL || type == TIFF_TYPE_SRATIONAL) return 4;
  return TIFFDataWidth(type);
}

// Tries the last hit before the binary search. With type 0 the cached entry wins whatever its
// type, so for a tag with several descriptions the result can depend on the previous lookup.
const TIFFFieldDesc* TIFFFindField(TIFF* tif, uint32_t tag, int type) {
  const TIFFFieldDesc* cached = tif->lastFoundField;
  if (cached != nullptr && cached->tag == tag && (type == TIFF_TYPE_NOTYPE || type == cached->type))
    return cached;
  if (tif->fieldTable == nullptr) return nullptr;
  long i = SearchTable(tif->fieldTable, tif->fieldCount, tag, type);
  // A miss also clears the cache, so it holds either the latest search result or null.
  tif->lastFoundField = i < 0 ? nullptr : tif->fieldTable[i];
  return tif->lastFoundField;
}

// For tags that are expected to be registered: a miss is reported as an error, whereas
// TIFFFindField returns null silently.
const TIFFFieldDesc* TIFFFieldWithTag(TIFF* tif, uint32_t tag) {
  const TIFFFieldDesc* f = TIFFFindField(tif, tag, TIFF_TYPE_NOTYPE);
  if (f == nullptr)
    TIFFErrorExt(tif->clientData, "TIFFFieldWithTag", "Internal error, unknown tag 0x%x",
                 static_cast<unsigned>(tag));
  return f;
}

// The table is sorted by tag, so a name needs a linear scan; if two entries share a name, the one
// earlier in the table wins unless the other is cached. The cache is shared with TIFFFindField.
const TIFFFieldDesc* TIFFFieldWithName(TIFF* tif, const char* name) {
  const TIFFFieldDesc* f = nullptr;
  const TIFFFieldDesc* cached = tif->lastFoundField;
  if (cached != nullptr && cached->name != nullptr && std::strcmp(cached->name, name) == 0) {
    f = cached;
  } else {
    for (size_t i = 0; i < tif->fieldCount; ++i) {
      if (tif->fieldTable[i]->name != nullptr && std::strcmp(tif->fieldTable[i]->name, name) == 0) {
        f = tif->fieldTable[i];
        break;
      }
    }
    tif->lastFoundField = f;
  }
  if (f == nullptr)
    TIFFErrorExt(tif->clientData, "TIFFFieldWithName", "Internal error, unknown tag %s", name);
  return f;
}

// Stores pointers into the given array, not copies, so the array must outlive its use in the
// table. The return value is the number offered, not added: with 10 known entries and 3 offered,
// one of a known tag, the table grows to 12 and the result is 3. An n of 0 returns 0, the same as
// a failed allocation.
int _TIFFMergeFields(TIFF* tif, const TIFFFieldDesc* fields, uint32_t n) {
  tif->lastFoundField = nullptr;
  if (n == 0) return 0;
  auto* grown = static_cast<TIFFFieldDesc**>(TIFFCheckedRealloc(
      tif, tif->fieldTable, static_cast<int32_t>(tif->fieldCount + n),
      static_cast<int32_t>(sizeof(TIFFFieldDesc*)), "for fields array"));
  if (grown == nullptr) {
    TIFFErrorExt(tif->clientData, "_TIFFMergeFields", "Failed to allocate fields array");
    return 0;
  }
  tif->fieldTable = grown;
  // Only descriptions known before this call count as duplicates, so that one
  // array may describe a tag with several types.
  const size_t known = tif->fieldCount;
  // New entries go behind the first `known` ones, which therefore stay sorted and searchable
  // throughout the loop.
  for (uint32_t i = 0; i < n; ++i) {
    if (SearchTable(tif->fieldTable, known, fields[i].tag, TIFF_TYPE_NOTYPE) < 0)
      tif->fieldTable[tif->fieldCount++] = const_cast<TIFFFieldDesc*>(&fields[i]);
  }
  // Restores the order SearchTable relies on; until here the appended entries are in the caller's
  // order.
  std::qsort(tif->fieldTable, tif->fieldCount, sizeof(TIFFFieldDesc*), CompareFieldPtrs);
  return static_cast<int>(n);
}

// Replaces the whole table, so descriptions merged earlier by codecs or callers are no longer
// found and must be merged again. Compatibility arrays stay allocated until FreeFieldTables.
void _TIFFSetupFields(TIFF* tif, const TIFFFieldTable* table) {
  FreeFieldArray(tif);
  tif->lastFoundField = nullptr;
  if (!_TIFFMergeFields(tif, table->fields, table->count))
    TIFFErrorExt(tif->clientData, "_TIFFSetupFields", "Setting up field info failed");
}

// Only builds the description. The caller has to merge it, and FreeFieldArray releases it only
// once it is in the table; a merge that finds the tag already known does not take it.
TIFFFieldDesc* TIFFCreateAnonField(TIFF* tif, uint32_t tag, int type) {
  (void)tif;
  auto* f = static_cast<TIFFFieldDesc*>(_TIFFmalloc(sizeof(TIFFFieldDesc)));
  if (f == nullptr) return nullptr;
  std::memset(f, 0, sizeof(*f));
  f->tag = tag;
  f->readCount = COUNT_VARIABLE_LONG;
  f->writeCount = COUNT_VARIABLE_LONG;
  f->type = type;
  int e = ElementKindOfType(type);
  // SHORT has element kind 3 and so becomes ArgCount32 + 3, in line with passCount and the long
  // variable counts above.
  f->setArgKind = e < 0 ? ArgNone : ArgCount32 + e;
  f->getArgKind = f->setArgKind;
  f->fieldBit = FIELD_BIT_CUSTOM;
  f->okToChange = 1;
  f->passCount = 1;
  f->name = static_cast<char*>(_TIFFmalloc(32));
  if (f->name == nullptr) {
    _TIFFfree(f);
    return nullptr;
  }
  // The longest result, "Tag 4294967295", needs 15 bytes with its terminator, well within 32.
  std::snprintf(f->name, 32, "Tag %u", static_cast<unsigned>(tag));
  return f;
}

// Converts old-style descriptions into an array owned by the handle and merges that. The info
// array may go away after the call, but the name strings are shared and must stay valid as long as
// the descriptions are in use.
int TIFFMergeFieldInfo(TIFF* tif, const TIFFLegacyFieldInfo* info, uint32_t n) {
  static const char kModule[] = "TIFFMergeFieldInfo";
  auto* tables = static_cast<TIFFFieldTable*>(TIFFCheckedRealloc(
      tif, tif->compatFieldTables, static_cast<int32_t>(tif->compatFieldTableCount + 1),
      static_cast<int32_t>(sizeof(TIFFFieldTable)), "for fields array"));
  if (tables == nullptr) {
    TIFFErrorExt(tif->clientData, kModule, "Failed to allocate fields array");
    return -1;
  }
  // Stored at once because the old block may have moved. If the next allocation fails, the count
  // is still unchanged and the extra slot is never visited.
  tif->compatFieldTables = tables;
  auto* fields = static_cast<TIFFFieldDesc*>(TIFFCheckedMalloc(
      tif, static_cast<int32_t>(n), static_cast<int32_t>(sizeof(TIFFFieldDesc)), "for fields array"));
  if (fields == nullptr) {
    TIFFErrorExt(tif->clientData, kModule, "Failed to allocate fields array");
    return -1;
  }
  // The count rises only when the array exists; from then on FreeFieldTables releases it, even if
  // the merge below fails.
  TIFFFieldTable& t = tif->compatFieldTables[tif->compatFieldTableCount++];
  t.kind = TIFF_FIELD_TABLE_OTHER;
  t.allocatedSize = n;
  t.count = n;
  t.fields = fields;
  for (uint32_t i = 0; i < n; ++i) {
    const TIFFLegacyFieldInfo& in = info[i];
    TIFFFieldDesc& f = fields[i];
    std::memset(&f, 0, sizeof(f));
    f.tag = in.tag;
    f.readCount = in.readCount;
    f.writeCount = in.writeCount;
    f.type = in.type;
    f.fieldBit = in.fieldBit;
    f.okToChange = in.okToChange;
    f.passCount = in.passCount;
    f.name = in.name;
    int e = ElementKindOfType(in.type);
    TIFFArgKind kind = ArgNone;
    // The old format has no argument kind, so it is derived from type, readCount and passCount;
    // writeCount plays no part. SHORT with readCount 1 gives ArgUInt16, with readCount 2 ArgFixed
    // + 3. Combinations not listed keep ArgNone.
    if (in.type == TIFF_TYPE_ASCII && in.readCount == COUNT_VARIABLE && in.passCount == 0) {
      kind = ArgAscii;
    } else if (in.readCount == 1 && in.passCount == 0) {
      kind = SingleKindOfType(in.type);
    } else if (in.readCount > 1 && in.passCount == 0) {
      kind = e < 0 ? ArgNone : ArgFixed + e;
    } else if (in.readCount == COUNT_VARIABLE && in.passCount == 1) {
      kind = e < 0 ? ArgNone : ArgCount16 + e;
    } else if (in.readCount == COUNT_VARIABLE_LONG && in.passCount == 1) {
      kind = e < 0 ? ArgNone : ArgCount32 + e;
    }
    f.setArgKind = kind;
    f.getArgKind = kind;
  }
  if (!_TIFFMergeFields(tif, fields, n)) {
    TIFFErrorExt(tif->clientData, kModule, "Setting up field info failed");
    return -1;
  }
  return 0;
}

// Returns the previous extender so that the new one can chain to it. The release half of the
// exchange pairs with the acquire load in CallTagExtender: what the installing thread wrote before
// is visible to the thread that runs the extender.
TIFFExtendProc TIFFSetTagExtender(TIFFExtendProc proc) {
  return g_tag_extender.exchange(proc, std::memory_order_acq_rel);
}

int TIFFGetTagListCount(TIFF* tif) { return tif->dir.customValueCount; }

// Covers only the custom values of the current directory, with valid indexes from 0 to
// TIFFGetTagListCount - 1; others give 0xFFFFFFFF.
uint32_t TIFFGetTagListEntry(TIFF* tif, int index) {
  if (index < 0 || index >= tif->dir.customValueCount) return 0xFFFFFFFFu;
  return tif->dir.customValues[index].field->tag;
}

// Points into the handle itself, so writes through it take effect directly. Copy the old methods
// before replacing them if the new ones are to chain.
TIFFTagMethodSet* TIFFAccessTagMethods(TIFF* tif) { return &tif->tagMethods; }

// Null can mean an unknown name or an entry whose data is null.
void* TIFFGetClientInfo(TIFF* tif, const char* name) {
  for (TIFFClientInfoNode* n = tif->clientInfo; n != nullptr; n = n->next)
    if (std::strcmp(n->name, name) == 0) return n->data;
  return nullptr;
}

// The name is copied, the data pointer is stored as given. Setting an existing name replaces its
// pointer without freeing the old data, which keeps names unique in the list.
void TIFFSetClientInfo(TIFF* tif, void* data, const char* name) {
  for (TIFFClientInfoNode* n = tif->clientInfo; n != nullptr; n = n->next) {
    if (std::strcmp(n->name, name) == 0) {
      n->data = data;
      return;
    }
  }
  auto* node = static_cast<TIFFClientInfoNode*>(_TIFFmalloc(sizeof(TIFFClientInfoNode)));
  // Running out of memory is not reported; the entry is simply not added.
  if (node == nullptr) return;
  size_t len = std::strlen(name) + 1;
  node->name = static_cast<char*>(_TIFFmalloc(static_cast<int32_t>(len)));
  if (node->name == nullptr) {
    _TIFFfree(node);
    return;
  }
  std::memcpy(node->name, name, len);
  node->data = data;
  node->next = tif->clientInfo;
  tif->clientInfo = node;
}

}  // extern "C"
