// The memory manager: two lifetimes of pooled memory, row arrays, and
// whole-image virtual arrays that spill to temporary files over the budget.
#ifndef CORVEL_CORE_MEMORY_MANAGER_H
#define CORVEL_CORE_MEMORY_MANAGER_H

#include "corvel.h"

namespace corvel::detail {

// Installs a new manager in object->memory (raises message 56 case 0 when the
// record itself cannot be had) and applies "JPEGMEM".
void InitMemoryManager(common_object* object);

// The budget "JPEGMEM" asks for, or `fallback` when the text does not begin
// with a number: n (kilobytes), nk (kilobytes), nm / nM (megabytes).
long ParseMemoryBudget(const char* text, long fallback);

// The directory temporary files go to: TMPDIR when set, else "/usr/tmp/"
// when it exists, else "/tmp/"; always ends in '/'.
void TempDirectoryPrefix(char* out, size_t size);

// Test hooks: refuse the next heap requests once `successes` more have been
// granted (-1: never refuse). Lets tests exercise every out-of-memory path.
void SetAllocationFailureAfter(long successes);

// Test hook: whether backing stores opened from now on may map their file
// (true, the default) or must move rows with read and write calls.
void SetStoreMapping(bool enabled);

// The packing of coefficient rows in the backing store. pack writes `count`
// blocks to `out` and returns its length (0 when every coefficient is zero);
// unpack restores them. Both may touch 32 bytes past the packed bytes; a
// packed row never needs more than 130 bytes a block.
struct CoefRowPacker {
  size_t (*pack)(const coef_block* blocks, uint32_t count, unsigned char* out);
  void (*unpack)(const unsigned char* in, uint32_t count, coef_block* blocks);
};
CoefRowPacker CoefRowPackerFor(unsigned cpu_flags);

// Bytes obtained from the heap by the object's manager, headers included.
long BytesAllocated(common_object* object);

// Disk space the object's open temporary files take (allocated blocks, not
// their apparent size).
long long BackingStoreDiskBytes(common_object* object);

}  // namespace corvel::detail

#endif  // CORVEL_CORE_MEMORY_MANAGER_H
