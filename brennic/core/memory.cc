// Memory wrappers and overflow-checked size arithmetic. Every allocation of
// the library goes through these, sized in int32 as the interface fixes.
#include <cstdlib>
#include <cstring>

#include "core/handle.h"

namespace {

// Both checked multiplies use this one body. A return of 0 is ambiguous: it stands for a true zero
// product or for an overflow, and only the overflow is reported. For example, 65536 * 65536 in 32
// bits reports and gives 0, while in 64 bits it gives 4294967296.
template <typename T>
T CheckedMultiply(TIFF* tif, T a, T b, const char* what) {
  if (b == 0) return 0;
  T product;
  if (__builtin_mul_overflow(a, b, &product)) {
    TIFFErrorExt(tif != nullptr ? tif->clientData : nullptr, what, "Integer overflow in %s", what);
    return 0;
  }
  return product;
}

}  // namespace

extern "C" {

void* _TIFFmalloc(int32_t size) {
  if (size <= 0) return nullptr;
  return std::malloc(static_cast<size_t>(size));
}
// A size of zero or less returns null without touching the block, so the caller still owns p, as
// it does when the reallocation itself fails.
void* _TIFFrealloc(void* p, int32_t size) {
  if (size <= 0) return nullptr;
  return std::realloc(p, static_cast<size_t>(size));
}
void _TIFFfree(void* p) { std::free(p); }
void _TIFFmemset(void* p, int v, int32_t n) {
  if (n > 0) std::memset(p, v, static_cast<size_t>(n));
}
void _TIFFmemcpy(void* d, const void* s, int32_t n) {
  if (n > 0) std::memcpy(d, s, static_cast<size_t>(n));
}
int _TIFFmemcmp(const void* a, const void* b, int32_t n) {
  return n > 0 ? std::memcmp(a, b, static_cast<size_t>(n)) : 0;
}

uint32_t TIFFCheckedMultiply32(TIFF* tif, uint32_t a, uint32_t b, const char* what) {
  return CheckedMultiply(tif, a, b, what);
}

uint64_t TIFFCheckedMultiply64(TIFF* tif, uint64_t a, uint64_t b, const char* what) {
  return CheckedMultiply(tif, a, b, what);
}

// The product is formed in 64 bits and must fit in int32: 65536 elements of 32768 bytes make
// 0x80000000 and are refused. On failure the old block is still allocated.
void* TIFFCheckedRealloc(TIFF* tif, void* p, int32_t count, int32_t elemSize, const char* what) {
  void* result = nullptr;
  if (count > 0 && elemSize > 0) {
    uint64_t bytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(elemSize);
    if (bytes <= 0x7FFFFFFFull) result = _TIFFrealloc(p, static_cast<int32_t>(bytes));
  }
  if (result == nullptr) {
    TIFFErrorExt(tif != nullptr ? tif->clientData : nullptr,
                 tif != nullptr ? tif->fileName : nullptr,
                 "Failed to allocate memory for %s (%ld elements of %ld bytes each)", what,
                 static_cast<long>(count), static_cast<long>(elemSize));
  }
  return result;
}

// Reallocating a null pointer acts as a plain allocation.
void* TIFFCheckedMalloc(TIFF* tif, int32_t count, int32_t elemSize, const char* what) {
  return TIFFCheckedRealloc(tif, nullptr, count, elemSize, what);
}

}  // extern "C"
