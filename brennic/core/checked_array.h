// A block of T owned by the caller's frame, taken from the library's
// allocator with an overflow-checked size. The library is built without
// exceptions: a standard container that cannot allocate ends the process,
// this one reports the failure and lets the caller return it.
#ifndef BRENNIC_CORE_CHECKED_ARRAY_H_
#define BRENNIC_CORE_CHECKED_ARRAY_H_

#include <cstdint>
#include <cstring>

#include "core/handle.h"

namespace brennic::detail {

template <typename T>
class CheckedArray {
 public:
  CheckedArray() = default;
  CheckedArray(const CheckedArray&) = delete;
  CheckedArray& operator=(const CheckedArray&) = delete;
  ~CheckedArray() { _TIFFfree(data_); }

  // n elements (zeroed when asked); false after "Out of memory" under
  // `module` when the size passes the allocator's range or memory runs out.
  // An empty array always succeeds.
  bool Allocate(TIFF* tif, uint64_t n, const char* module, bool zeroed = false) {
    Release();
    if (n == 0) return true;
    if (n > 0x7FFFFFFFull / sizeof(T)) return OutOfMemory(tif, module);
    data_ = static_cast<T*>(_TIFFmalloc(static_cast<int32_t>(n * sizeof(T))));
    if (data_ == nullptr) return OutOfMemory(tif, module);
    size_ = n;
    if (zeroed) std::memset(static_cast<void*>(data_), 0, static_cast<size_t>(n * sizeof(T)));
    return true;
  }

  // count elements of elemSize bytes through TIFFCheckedMalloc, whose
  // message names `what`; an empty request always succeeds.
  bool AllocateFor(TIFF* tif, uint32_t count, int elemSize, const char* what) {
    Release();
    if (count == 0 || elemSize <= 0) return true;
    if (count > 0x7FFFFFFFu) {
      TIFFErrorExt(tif->clientData, tif->fileName,
                   "Failed to allocate memory for %s (%lu elements of %ld bytes each)", what,
                   static_cast<unsigned long>(count), static_cast<long>(elemSize));
      return false;
    }
    data_ = static_cast<T*>(TIFFCheckedMalloc(tif, static_cast<int32_t>(count), elemSize, what));
    if (data_ == nullptr) return false;
    size_ = static_cast<uint64_t>(count) * static_cast<uint64_t>(elemSize) / sizeof(T);
    return true;
  }

  void Release() {
    _TIFFfree(data_);
    data_ = nullptr;
    size_ = 0;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  uint64_t size() const { return size_; }
  T& operator[](uint64_t i) { return data_[i]; }
  const T& operator[](uint64_t i) const { return data_[i]; }

 private:
  static bool OutOfMemory(TIFF* tif, const char* module) {
    TIFFErrorExt(tif->clientData, module, "Out of memory");
    return false;
  }

  T* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace brennic::detail

#endif  // BRENNIC_CORE_CHECKED_ARRAY_H_
