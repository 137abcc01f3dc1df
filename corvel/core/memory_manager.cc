// Pooled memory by lifetime, row arrays and virtual arrays with a backing
// store in temporary files, mapped or moved by read and write calls.
// Nothing is freed piece by piece: a lifetime is released as a whole, so a
// fatal error at any point leaves every byte reachable from the manager
// for abort or destroy.
#include "core/memory_manager.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/common.h"
#include "core/cpu.h"

namespace corvel::detail {
namespace {

constexpr int kPoolCount = 2;
constexpr size_t kAlign = 8;
constexpr long kDefaultBudget = 1000000L;
constexpr size_t kFirstSlop[kPoolCount] = {1600, 16000};
constexpr size_t kExtraSlop[kPoolCount] = {0, 5000};
constexpr size_t kMinSlop = 50;
constexpr size_t kBlockBytes = sizeof(coef_block);
constexpr size_t kTempNameSize = 256;
// The backing store looks for runs of zero bytes in pieces of this size,
// aligned to file offsets: the file system's block, the unit a hole is made of.
constexpr long long kStorePage = 4096;
constexpr unsigned char kZeroPage[kStorePage] = {};

// Header of a small pool or a large block; 16 bytes keep 8-byte alignment of
// what follows. Sizes fit 32 bits because no chunk exceeds kMaxChunk.
struct PoolHeader {
  PoolHeader* next;
  uint32_t used;  // large blocks: the block's size
  uint32_t free;  // large blocks: kMappedBlock or kReusedBlock when mapped from the system, else 0
};
constexpr uint32_t kMappedBlock = 1;  // mapped, and as zeroed as the system handed it over
constexpr uint32_t kReusedBlock = 2;  // mapped, kept from an earlier image: holds its data
// Large blocks from this size up are mapped straight from the system: they
// come zeroed (so arrays that must start at zero need no clearing pass) and
// may use huge pages, which spares most page faults on whole-image arrays.
// When an image is done they are kept for the next image of the object,
// which would otherwise fault every page in afresh; blocks the next image
// does not take are returned when it is done in turn, so an object holds
// at most one image's worth beyond what it uses.
constexpr size_t kMapMinimum = size_t{4} << 20;
static_assert(sizeof(PoolHeader) == 16);
constexpr size_t kHeader = sizeof(PoolHeader);
constexpr size_t kMaxRequest = kMaxChunk - kHeader;

// A store either maps its file (see MapBackingStore) or moves rows through
// read and write calls. The latter keeps the file sparse: zero data is
// never written, so a whole-image array that a stream barely fills costs
// disk only for what the stream carried. `file_end` is where written data ends; below it
// holes read back as zeros, past it nothing is read at all.
struct BackingStore {
  void (*read_store)(common_object* o, BackingStore* store, void* buffer, long offset, long count);
  void (*write_store)(common_object* o, BackingStore* store, void* buffer, long offset, long count);
  void (*close_store)(common_object* o, BackingStore* store);
  int fd;
  long long file_end;
  // The whole array mapped from the file, or null when the store moves
  // rows through read_store and write_store. The file holds the array's
  // first `file_end` bytes; rows past them are not in the file yet, and
  // the window shows them as `zero_row`.
  unsigned char* map;
  size_t map_bytes;
  unsigned char* zero_row;
  char name[kTempNameSize];
};

// Coefficient arrays go to the file packed: a block is a mask of its non-zero
// groups of coefficients followed by those groups, and a row is its
// blocks packed one after the other, or stored as it is when packing would
// not make it smaller, or nothing at all when every coefficient is zero.
// Most coefficients of a progressive image are zero until its last scans,
// so the file moves about an eighth of the bytes. Rows packed by one window
// move are written in one call; the place a row had before becomes free
// and later moves reuse it.
constexpr int kFreeExtents = 32;
struct Extent {
  long long start, end;
};
struct PackedRows {
  long long* offset;  // per row: where its bytes start in the file
  uint32_t* length;   // per row: 0 (all zero), the row's size (stored as it is) or less (packed)
  long long file_end;
  int free_count;
  Extent free[kFreeExtents];  // sorted, never touching one another
  CoefRowPacker packer;
  // One packed row of this array. It belongs to the array, not to the
  // object: a transcoder reaches the decoder's arrays through its own
  // memory manager.
  unsigned char* staging;
};
constexpr size_t kPackedBlockMost = 2 + sizeof(coef_block);
constexpr size_t kPackedSlack = 32;  // kernels may store or load this far past a row

}  // namespace
}  // namespace corvel::detail

// The handle type of the public header; one record for sample and block arrays.
struct virtual_array {
  uint8_t** sample_rows;  // exactly one of the two is used, by kind
  coef_block** block_rows;
  uint32_t total_rows;
  uint32_t row_width;
  uint32_t max_access;
  uint32_t rows_in_memory;
  uint32_t rows_per_chunk;
  uint32_t first_row_in_memory;
  uint32_t first_undefined_row;
  uint8_t pre_zero;
  uint8_t dirty;
  uint8_t store_open;
  uint8_t is_blocks;
  uint8_t zero_until_defined;  // rows not yet written are zero: a mapped store, or the whole
                               // array in memory, mapped zeroed and never moved
  virtual_array* next;
  corvel::detail::BackingStore store;
  corvel::detail::PackedRows* packed;  // spilled coefficient arrays only
};

namespace corvel::detail {
namespace {

struct MemoryManager {
  memory_manager pub;
  PoolHeader* small_pools[kPoolCount];
  PoolHeader* large_blocks[kPoolCount];
  PoolHeader* kept_blocks;  // mapped blocks of the last image, not counted as allocated
  virtual_array* sample_arrays;
  virtual_array* block_arrays;
  long bytes_allocated;
  uint32_t last_rows_per_chunk;
  bool last_rows_zeroed;  // every chunk of the last row array was mapped
};
static_assert(offsetof(MemoryManager, pub) == 0);

MemoryManager* Manager(common_object* o) { return reinterpret_cast<MemoryManager*>(o->memory); }

// ---- Platform layer -------------------------------------------------------

// The library's only process-wide mutable values; atomic, so that objects
// on different threads never race on them. Names stay unique through
// mkstemp whatever the counter says.
std::atomic<long> g_fail_after{-1};  // test hook, see SetAllocationFailureAfter
std::atomic<bool> g_map_stores{true};  // test hook, see SetStoreMapping
std::atomic<int> g_temp_file_counter{0};

// Takes one grant from the failure hook; false when the request must fail.
bool GrantAllocation() {
  long left = g_fail_after.load(std::memory_order_relaxed);
  while (left > 0 && !g_fail_after.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left != 0;
}

void* PlatformAlloc(size_t size) {
  if (!GrantAllocation()) return nullptr;
  return std::malloc(size);
}
void PlatformFree(void* p) { std::free(p); }

// nullptr when the system refuses; the caller then falls back to the heap.
void* PlatformMap(size_t size) {
  if (g_fail_after.load(std::memory_order_relaxed) == 0) return nullptr;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (!GrantAllocation()) {
    munmap(p, size);
    return nullptr;
  }
#if defined(MADV_HUGEPAGE)
  madvise(p, size, MADV_HUGEPAGE);  // only advice: failure changes nothing
#endif
  return p;
}
void PlatformUnmap(void* p, size_t size) { munmap(p, size); }

long PlatformInit() {
  g_temp_file_counter.store(0, std::memory_order_relaxed);
  return kDefaultBudget;
}
void PlatformTerm() {}

long AvailableMemory(common_object* o, long already_allocated) {
  return o->memory->memory_limit - already_allocated;
}

// Stops at the first non-zero group: data pages cost next to nothing to
// check, only zero pages are read through.
bool AllZero(const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t w[8];
    std::memcpy(w, p + i, 64);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
  }
  uint64_t any = 0;
  for (; i < n; ++i) any |= p[i];
  return any == 0;
}

bool PwriteAll(int fd, const void* buffer, long long count, long long offset) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  while (count > 0) {
    ssize_t n = pwrite(fd, p, static_cast<size_t>(count), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += n;
    count -= n;
  }
  return true;
}

bool PreadAll(int fd, void* buffer, long long count, long long offset) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    ssize_t n = pread(fd, p, static_cast<size_t>(count), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += n;
    count -= n;
  }
  return true;
}

bool WriteZeros(int fd, long long from, long long to) {
  while (from < to) {
    long long n = to - from < kStorePage ? to - from : kStorePage;
    if (!PwriteAll(fd, kZeroPage, n, from)) return false;
    from += n;
  }
  return true;
}

// Makes [from, to) of the file read as zeros without writing zero pages:
// nothing to do past the written end or where there is a hole already,
// else whole pages become holes and only the partial pages at the edges
// are written.
bool ClearRange(BackingStore* store, long long from, long long to) {
  if (to > store->file_end) to = store->file_end;
  if (from >= to) return true;
  off_t data = lseek(store->fd, static_cast<off_t>(from), SEEK_DATA);
  if (data < 0 && errno == ENXIO) return true;  // only a hole from here on
  if (data >= static_cast<off_t>(to)) return true;
  long long inner_from = (from + kStorePage - 1) / kStorePage * kStorePage;
  long long inner_to = to / kStorePage * kStorePage;
  if (inner_from >= inner_to) return WriteZeros(store->fd, from, to);
  if (fallocate(store->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(inner_from),
                static_cast<off_t>(inner_to - inner_from)) != 0 &&
      !WriteZeros(store->fd, inner_from, inner_to))
    return false;
  return WriteZeros(store->fd, from, inner_from) && WriteZeros(store->fd, inner_to, to);
}

// Zeroes memory that is not zero already. Left alone, pages the system
// never backed stay unbacked (reading them costs nothing resident), so that
// windows over a store that holds little data keep the process small.
void ZeroMemory(unsigned char* p, size_t n) {
  if (!AllZero(p, n)) std::memset(p, 0, n);
}

void ReadStore(common_object* o, BackingStore* store, void* buffer, long offset, long count) {
  long long stored = store->file_end - offset;
  if (stored < 0) stored = 0;
  if (stored > count) stored = count;
  if (stored > 0 && !PreadAll(store->fd, buffer, stored, offset)) Error(o, kMsgTempRead);
  if (stored < count) ZeroMemory(static_cast<unsigned char*>(buffer) + stored, static_cast<size_t>(count - stored));
}

// Writes the non-zero runs of page-aligned pieces, each run in one call,
// and clears the zero runs.
void WriteStore(common_object* o, BackingStore* store, void* buffer, long offset, long count) {
  const auto* data = static_cast<const unsigned char*>(buffer);
  const long long end = static_cast<long long>(offset) + count;
  auto piece_end = [end](long long at) {
    long long next = (at / kStorePage + 1) * kStorePage;
    return next < end ? next : end;
  };
  long long at = offset;
  while (at < end) {
    long long run_end = piece_end(at);
    const bool zero = AllZero(data + (at - offset), static_cast<size_t>(run_end - at));
    while (run_end < end) {
      long long next = piece_end(run_end);
      if (AllZero(data + (run_end - offset), static_cast<size_t>(next - run_end)) != zero) break;
      run_end = next;
    }
    if (zero) {
      if (!ClearRange(store, at, run_end)) Error(o, kMsgTempWrite);
    } else {
      if (!PwriteAll(store->fd, data + (at - offset), run_end - at, at)) Error(o, kMsgTempWrite);
      if (run_end > store->file_end) store->file_end = run_end;
    }
    at = run_end;
  }
}

void CloseStore(common_object* o, BackingStore* store) {
  if (store->map) {
    munmap(store->map, store->map_bytes);
    store->map = nullptr;
  }
  close(store->fd);
  store->fd = -1;
  TraceText(o, 1, kMsgTempClosed, store->name);
}

// Creates the file exclusively (mode 0600) under a fresh name and removes
// the name at once: the open stream is all the store needs, and no file can
// be left behind however the object ends.
void OpenBackingStore(common_object* o, BackingStore* store) {
  char prefix[kTempNameSize];
  TempDirectoryPrefix(prefix, sizeof(prefix));
  const int number = g_temp_file_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  int n = std::snprintf(store->name, sizeof(store->name), "%sJPG%dXXXXXX", prefix, number);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(store->name)) ErrorText(o, kMsgTempCreate, store->name);
  int fd = mkostemp(store->name, O_CLOEXEC);
  if (fd < 0) ErrorText(o, kMsgTempCreate, store->name);
  unlink(store->name);
  store->fd = fd;
  store->file_end = 0;
  store->map = nullptr;
  store->map_bytes = 0;
  store->zero_row = nullptr;
  store->read_store = ReadStore;
  store->write_store = WriteStore;
  store->close_store = CloseStore;
  TraceText(o, 1, kMsgTempOpened, store->name);
}

// Arrays up to this size are mapped. A larger one takes the packed store,
// whose file holds only what is not zero: a stream of a few megabytes can
// claim an image whose coefficients are thousands of times larger.
constexpr long long kMapMost = 1LL << 30;
// The file grows by at least this much at a time.
constexpr long long kGrowStep = 256LL << 10;

// Writes zeros over [from, to) of the file, many pages a call.
bool FillZeros(int fd, long long from, long long to) {
  constexpr int kPieces = 256;
  iovec pieces[kPieces];
  for (iovec& piece : pieces) {
    piece.iov_base = const_cast<unsigned char*>(kZeroPage);
    piece.iov_len = kStorePage;
  }
  while (from < to) {
    const long long left = to - from;
    int count = kPieces;
    if (left < kPieces * kStorePage) {
      count = static_cast<int>((left + kStorePage - 1) / kStorePage);
      pieces[count - 1].iov_len = static_cast<size_t>(left - (count - 1) * kStorePage);
    }
    const ssize_t n = pwritev(fd, pieces, count, static_cast<off_t>(from));
    pieces[count - 1].iov_len = kStorePage;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += n;
  }
  return true;
}

// Maps the whole array from its file, so that accesses hand out pointers
// into the file's pages and a window move copies nothing: the kernel writes
// pages back and drops them as it needs the memory, and the object's own
// memory stays within its budget. The file starts empty and grows (see
// GrowMappedStore) as rows are written; when the mapping fails the store
// goes on with read and write calls.
void MapBackingStore(BackingStore* store, long long bytes) {
  if (!g_map_stores.load(std::memory_order_relaxed) || bytes <= 0 || bytes > kMapMost) return;
  if (static_cast<unsigned long long>(bytes) > SIZE_MAX) return;
  void* p = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, store->fd, 0);
  if (p == MAP_FAILED) return;
  store->map = static_cast<unsigned char*>(p);
  store->map_bytes = static_cast<size_t>(bytes);
}

// Makes the file hold at least the array's first `bytes` bytes. The new
// part is written as zeros: the write reserves the file's space, so that
// a full disk is message 68 here and not a fault on a store through the
// mapping later, which would kill the process; and it brings the pages in
// as the file system's large pieces, where stores into a mapping of pages
// the file does not have yet would fault them in one small page at a time,
// at several times the cost.
void GrowMappedStore(common_object* o, BackingStore* store, long long bytes) {
  if (bytes <= store->file_end) return;
  const long long most = static_cast<long long>(store->map_bytes);
  long long to = bytes - store->file_end < kGrowStep ? store->file_end + kGrowStep : bytes;
  to = (to + kStorePage - 1) / kStorePage * kStorePage;
  if (to > most) to = most;
  if (!FillZeros(store->fd, store->file_end, to)) Error(o, kMsgTempWrite);
  store->file_end = to;
}

// ---- Pools ------------------------------------------------------------------

void CheckLifetime(common_object* o, int lifetime) {
  if (lifetime < 0 || lifetime >= kPoolCount) Error(o, kMsgBadPoolCode, lifetime);
}

size_t RoundUp8(size_t size) { return (size + kAlign - 1) & ~(kAlign - 1); }

void* GetSmall(common_object* o, int lifetime, size_t size) {
  MemoryManager* mem = Manager(o);
  if (size > kMaxRequest) Error(o, kMsgOutOfMemory, 1);
  size = RoundUp8(size);
  CheckLifetime(o, lifetime);

  PoolHeader* prev = nullptr;
  PoolHeader* pool = mem->small_pools[lifetime];
  while (pool) {
    if (pool->free >= size) break;
    prev = pool;
    pool = pool->next;
  }
  if (!pool) {
    size_t slop = prev ? kExtraSlop[lifetime] : kFirstSlop[lifetime];
    if (slop > static_cast<size_t>(kMaxChunk) - kHeader - size) slop = kMaxChunk - kHeader - size;
    for (;;) {
      pool = static_cast<PoolHeader*>(PlatformAlloc(size + kHeader + slop));
      if (pool) break;
      slop /= 2;
      if (slop < kMinSlop) Error(o, kMsgOutOfMemory, 2);
    }
    mem->bytes_allocated += static_cast<long>(size + kHeader + slop);
    pool->next = nullptr;
    pool->used = 0;
    pool->free = static_cast<uint32_t>(size + slop);
    if (prev)
      prev->next = pool;
    else
      mem->small_pools[lifetime] = pool;
  }
  char* data = reinterpret_cast<char*>(pool + 1) + pool->used;
  pool->used += static_cast<uint32_t>(size);
  pool->free -= static_cast<uint32_t>(size);
  return data;
}

void* GetLarge(common_object* o, int lifetime, size_t size) {
  MemoryManager* mem = Manager(o);
  if (size > kMaxRequest) Error(o, kMsgOutOfMemory, 3);
  size = RoundUp8(size);
  CheckLifetime(o, lifetime);
  PoolHeader* block = nullptr;
  uint32_t flags = 0;
  if (size + kHeader >= kMapMinimum) {
    // The smallest kept block that fits, unless it would waste more than
    // the request itself.
    PoolHeader** best = nullptr;
    for (PoolHeader** p = &mem->kept_blocks; *p; p = &(*p)->next)
      if ((*p)->used >= size && (*p)->used / 2 <= size && (!best || (*p)->used < (*best)->used)) best = p;
    if (best) {
      block = *best;
      *best = block->next;
      size = block->used;  // the whole mapping stays accounted for
      flags = kReusedBlock;
    } else {
      block = static_cast<PoolHeader*>(PlatformMap(size + kHeader));
      if (block) flags = kMappedBlock;
    }
  }
  if (!block) block = static_cast<PoolHeader*>(PlatformAlloc(size + kHeader));
  if (!block) Error(o, kMsgOutOfMemory, 4);
  mem->bytes_allocated += static_cast<long>(size + kHeader);
  block->next = mem->large_blocks[lifetime];
  block->used = static_cast<uint32_t>(size);
  block->free = flags;
  mem->large_blocks[lifetime] = block;
  return block + 1;
}

// Rows are allocated in as few chunks as the largest allocation allows.
template <typename Row>
Row** GetRows(common_object* o, int lifetime, size_t row_bytes, uint32_t row_count) {
  MemoryManager* mem = Manager(o);
  size_t per_chunk = row_bytes ? kMaxRequest / row_bytes : row_count;
  if (per_chunk == 0) Error(o, kMsgImageTooWide);
  if (per_chunk > row_count) per_chunk = row_count;
  mem->last_rows_per_chunk = static_cast<uint32_t>(per_chunk);
  Row** rows = static_cast<Row**>(GetSmall(o, lifetime, row_count * sizeof(Row*)));
  uint32_t done = 0;
  mem->last_rows_zeroed = true;
  while (done < row_count) {
    size_t chunk = per_chunk < row_count - done ? per_chunk : row_count - done;
    char* data = static_cast<char*>(GetLarge(o, lifetime, chunk * row_bytes));
    if (mem->large_blocks[lifetime]->free != kMappedBlock) mem->last_rows_zeroed = false;
    for (size_t i = 0; i < chunk; ++i, data += row_bytes) rows[done++] = reinterpret_cast<Row*>(data);
  }
  return rows;
}

uint8_t** GetSampleRows(common_object* o, int lifetime, uint32_t samples_per_row, uint32_t row_count) {
  return GetRows<uint8_t>(o, lifetime, samples_per_row, row_count);
}

coef_block** GetBlockRows(common_object* o, int lifetime, uint32_t blocks_per_row, uint32_t row_count) {
  return GetRows<coef_block>(o, lifetime, static_cast<size_t>(blocks_per_row) * kBlockBytes, row_count);
}

// ---- Virtual arrays -----------------------------------------------------------

size_t RowBytes(const virtual_array* va) {
  return va->is_blocks ? static_cast<size_t>(va->row_width) * kBlockBytes : va->row_width;
}

virtual_array* RequestVirtual(common_object* o, int lifetime, uint8_t pre_zero, uint32_t width, uint32_t rows,
                              uint32_t max_access, bool blocks) {
  if (lifetime != LIFETIME_IMAGE) Error(o, kMsgBadPoolCode, lifetime);
  MemoryManager* mem = Manager(o);
  auto* va = static_cast<virtual_array*>(GetSmall(o, lifetime, sizeof(virtual_array)));
  std::memset(va, 0, sizeof(*va));
  va->total_rows = rows;
  va->row_width = width;
  va->max_access = max_access;
  va->pre_zero = pre_zero;
  va->is_blocks = blocks;
  virtual_array** head = blocks ? &mem->block_arrays : &mem->sample_arrays;
  va->next = *head;
  *head = va;
  return va;
}

virtual_array* RequestVirtualSamples(common_object* o, int lifetime, uint8_t pre_zero, uint32_t width, uint32_t rows,
                                     uint32_t max_access) {
  return RequestVirtual(o, lifetime, pre_zero, width, rows, max_access, false);
}

virtual_array* RequestVirtualBlocks(common_object* o, int lifetime, uint8_t pre_zero, uint32_t width, uint32_t rows,
                                    uint32_t max_access) {
  return RequestVirtual(o, lifetime, pre_zero, width, rows, max_access, true);
}

bool Realized(const virtual_array* va) { return va->sample_rows || va->block_rows; }

// Points window rows [from, to) (window indexes) at the mapping: rows
// written so far at their place, rows never written (not in the file yet)
// at the zero row, rows past the array's end at nothing.
void PointWindow(virtual_array* va, uint32_t from, uint32_t to) {
  const size_t row_bytes = RowBytes(va);
  void** out = va->is_blocks ? reinterpret_cast<void**>(va->block_rows) : reinterpret_cast<void**>(va->sample_rows);
  for (uint32_t i = from; i < to; ++i) {
    const uint32_t r = va->first_row_in_memory + i;
    if (r < va->first_undefined_row)
      out[i] = va->store.map + static_cast<size_t>(r) * row_bytes;
    else if (r < va->total_rows)
      out[i] = va->store.zero_row;
    else
      out[i] = nullptr;
  }
}

void RealizeVirtualArrays(common_object* o) {
  MemoryManager* mem = Manager(o);
  long long per_min_height = 0, max_space = 0;
  for (virtual_array* lists : {mem->sample_arrays, mem->block_arrays}) {
    for (virtual_array* va = lists; va; va = va->next) {
      if (Realized(va)) continue;
      per_min_height += static_cast<long long>(va->max_access) * static_cast<long long>(RowBytes(va));
      max_space += static_cast<long long>(va->total_rows) * static_cast<long long>(RowBytes(va));
    }
  }
  if (per_min_height <= 0) return;
  long available = AvailableMemory(o, mem->bytes_allocated);
  long long heights;
  if (available >= max_space) {
    heights = kMaxChunk;
  } else {
    heights = available / per_min_height;
    if (heights <= 0) heights = 1;
  }
  for (virtual_array* lists : {mem->sample_arrays, mem->block_arrays}) {
    for (virtual_array* va = lists; va; va = va->next) {
      if (Realized(va)) continue;
      long long needed = (static_cast<long long>(va->total_rows) - 1) / va->max_access + 1;
      if (va->total_rows == 0) needed = 0;
      if (needed > heights) {
        va->rows_in_memory = static_cast<uint32_t>(heights * va->max_access);
        OpenBackingStore(o, &va->store);
        va->store_open = 1;
        MapBackingStore(&va->store, static_cast<long long>(va->total_rows) * static_cast<long long>(RowBytes(va)));
      } else {
        va->rows_in_memory = va->total_rows;
      }
      va->first_row_in_memory = 0;
      va->first_undefined_row = 0;
      va->dirty = 0;
      if (va->store.map) {
        // The window is only row pointers into the mapping, and one row of
        // zeros that rows never written show.
        const size_t row_bytes = RowBytes(va);
        va->store.zero_row = static_cast<unsigned char*>(GetLarge(o, LIFETIME_IMAGE, row_bytes ? row_bytes : 1));
        std::memset(va->store.zero_row, 0, row_bytes);
        void** rows = static_cast<void**>(GetSmall(o, LIFETIME_IMAGE, sizeof(void*) * va->rows_in_memory));
        if (va->is_blocks)
          va->block_rows = reinterpret_cast<coef_block**>(rows);
        else
          va->sample_rows = reinterpret_cast<uint8_t**>(rows);
        va->rows_per_chunk = va->rows_in_memory;
        va->zero_until_defined = 1;
        PointWindow(va, 0, va->rows_in_memory);
        continue;
      }
      if (va->is_blocks)
        va->block_rows = GetBlockRows(o, LIFETIME_IMAGE, va->row_width, va->rows_in_memory);
      else
        va->sample_rows = GetSampleRows(o, LIFETIME_IMAGE, va->row_width, va->rows_in_memory);
      va->rows_per_chunk = mem->last_rows_per_chunk;
      va->zero_until_defined = !va->store_open && mem->last_rows_zeroed;
      if (va->store_open && va->is_blocks) {
        auto* pr = static_cast<PackedRows*>(GetSmall(o, LIFETIME_IMAGE, sizeof(PackedRows)));
        std::memset(pr, 0, sizeof(*pr));
        pr->offset = static_cast<long long*>(GetLarge(o, LIFETIME_IMAGE, sizeof(long long) * va->total_rows));
        pr->length = static_cast<uint32_t*>(GetLarge(o, LIFETIME_IMAGE, sizeof(uint32_t) * va->total_rows));
        std::memset(pr->length, 0, sizeof(uint32_t) * va->total_rows);
        pr->packer = CoefRowPackerFor(CpuFlags());
        pr->staging = static_cast<unsigned char*>(
            GetLarge(o, LIFETIME_IMAGE, static_cast<size_t>(va->row_width) * kPackedBlockMost + kPackedSlack));
        va->packed = pr;
      }
    }
  }
}

void* RowPointer(virtual_array* va, uint32_t i) {
  return va->is_blocks ? static_cast<void*>(va->block_rows[i]) : static_cast<void*>(va->sample_rows[i]);
}

// ---- Packed coefficient rows ------------------------------------------------

// A block packs as a 16-bit mask of its non-zero groups of four
// coefficients (natural order), then those groups. Both directions are
// free of branches on the data: a group is always stored and the cursor
// only moves past it when it is not zero.
size_t PackRowScalar(const coef_block* blocks, uint32_t count, unsigned char* out) {
  unsigned char* p = out;
  unsigned any = 0;
  for (uint32_t b = 0; b < count; ++b) {
    unsigned char* groups = p + 2;
    unsigned mask = 0;
    for (unsigned g = 0; g < 16; ++g) {
      uint64_t x;
      std::memcpy(&x, &blocks[b][4 * g], 8);
      std::memcpy(groups, &x, 8);
      const unsigned nonzero = x != 0;
      mask |= nonzero << g;
      groups += 8 * nonzero;
    }
    const uint16_t m = static_cast<uint16_t>(mask);
    std::memcpy(p, &m, 2);
    p = groups;
    any |= mask;
  }
  return any ? static_cast<size_t>(p - out) : 0;
}

// May read up to 8 bytes past the packed row (the staging row has room).
void UnpackRowScalar(const unsigned char* in, uint32_t count, coef_block* blocks) {
  for (uint32_t b = 0; b < count; ++b) {
    uint16_t m;
    std::memcpy(&m, in, 2);
    in += 2;
    for (unsigned g = 0; g < 16; ++g) {
      const uint64_t bit = (m >> g) & 1u;
      uint64_t x;
      std::memcpy(&x, in, 8);
      x &= 0 - bit;
      std::memcpy(&blocks[b][4 * g], &x, 8);
      in += 8 * bit;
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The same format four groups (32 bytes) at a time: a permutation by the
// groups' non-zero mask moves the kept groups together, or back apart.
struct GroupPermutes {
  alignas(32) int32_t compact[16][8];
  alignas(32) int32_t expand[16][8];
  alignas(32) int64_t keep[16][4];
};
constexpr GroupPermutes MakeGroupPermutes() {
  GroupPermutes t{};
  for (int m = 0; m < 16; ++m) {
    int n = 0;
    for (int g = 0; g < 4; ++g) {
      if (m & (1 << g)) {
        t.compact[m][2 * n] = 2 * g;
        t.compact[m][2 * n + 1] = 2 * g + 1;
        t.expand[m][2 * g] = 2 * n;
        t.expand[m][2 * g + 1] = 2 * n + 1;
        t.keep[m][g] = -1;
        ++n;
      }
    }
  }
  return t;
}
constexpr GroupPermutes kGroupPermutes = MakeGroupPermutes();

// Writes up to 32 bytes past the packed row (the staging row has room).
[[gnu::target("avx2,popcnt")]] size_t PackRowAvx2(const coef_block* blocks, uint32_t count, unsigned char* out) {
  unsigned char* p = out;
  unsigned any = 0;
  const __m256i zero = _mm256_setzero_si256();
  for (uint32_t b = 0; b < count; ++b) {
    unsigned char* groups = p + 2;
    unsigned mask = 0;
    for (unsigned q = 0; q < 4; ++q) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&blocks[b][16 * q]));
      const unsigned m =
          ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(v, zero)))) & 0xF;
      const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kGroupPermutes.compact[m]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(groups), _mm256_permutevar8x32_epi32(v, order));
      groups += 8 * _mm_popcnt_u32(m);
      mask |= m << (4 * q);
    }
    const uint16_t m16 = static_cast<uint16_t>(mask);
    std::memcpy(p, &m16, 2);
    p = groups;
    any |= mask;
  }
  return any ? static_cast<size_t>(p - out) : 0;
}

// May read up to 32 bytes past the packed row.
[[gnu::target("avx2,popcnt")]] void UnpackRowAvx2(const unsigned char* in, uint32_t count, coef_block* blocks) {
  for (uint32_t b = 0; b < count; ++b) {
    uint16_t m16;
    std::memcpy(&m16, in, 2);
    in += 2;
    for (unsigned q = 0; q < 4; ++q) {
      const unsigned m = (m16 >> (4 * q)) & 0xF;
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
      const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kGroupPermutes.expand[m]));
      const __m256i keep = _mm256_load_si256(reinterpret_cast<const __m256i*>(kGroupPermutes.keep[m]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(&blocks[b][16 * q]),
                          _mm256_and_si256(_mm256_permutevar8x32_epi32(v, order), keep));
      in += 8 * _mm_popcnt_u32(m);
    }
  }
}
#endif

// Gives [start, end) of the file back, merging it with free neighbours.
// When the list is full the smallest piece is forgotten: the file grows a
// little instead.
void FreeExtent(PackedRows* pr, long long start, long long end) {
  if (start >= end) return;
  int i = 0;
  while (i < pr->free_count && pr->free[i].end < start) ++i;
  if (i < pr->free_count && pr->free[i].start <= end) {  // touches free[i]
    if (start < pr->free[i].start) pr->free[i].start = start;
    if (end > pr->free[i].end) pr->free[i].end = end;
    while (i + 1 < pr->free_count && pr->free[i + 1].start <= pr->free[i].end) {
      if (pr->free[i + 1].end > pr->free[i].end) pr->free[i].end = pr->free[i + 1].end;
      std::memmove(&pr->free[i + 1], &pr->free[i + 2], sizeof(Extent) * static_cast<size_t>(pr->free_count - i - 2));
      --pr->free_count;
    }
    return;
  }
  if (pr->free_count == kFreeExtents) {
    int smallest = 0;
    for (int k = 1; k < pr->free_count; ++k)
      if (pr->free[k].end - pr->free[k].start < pr->free[smallest].end - pr->free[smallest].start) smallest = k;
    if (pr->free[smallest].end - pr->free[smallest].start >= end - start) return;
    std::memmove(&pr->free[smallest], &pr->free[smallest + 1],
                 sizeof(Extent) * static_cast<size_t>(pr->free_count - smallest - 1));
    --pr->free_count;
    if (smallest < i) --i;
  }
  std::memmove(&pr->free[i + 1], &pr->free[i], sizeof(Extent) * static_cast<size_t>(pr->free_count - i));
  pr->free[i] = Extent{start, end};
  ++pr->free_count;
}

// The first free piece that holds `size` bytes, else the end of the file.
long long AllocateExtent(PackedRows* pr, long long size) {
  for (int i = 0; i < pr->free_count; ++i) {
    if (pr->free[i].end - pr->free[i].start < size) continue;
    const long long at = pr->free[i].start;
    pr->free[i].start += size;
    if (pr->free[i].start == pr->free[i].end) {
      std::memmove(&pr->free[i], &pr->free[i + 1], sizeof(Extent) * static_cast<size_t>(pr->free_count - i - 1));
      --pr->free_count;
    }
    return at;
  }
  const long long at = pr->file_end;
  pr->file_end += size;
  return at;
}

// Writes rows [from, from + rows), contiguous in memory, packed in place:
// each packed row goes to the front of the run, which it never passes (a row
// that does not pack smaller is kept as it is). The rows' memory holds
// packed bytes afterwards: only rows that leave the window are written.
void WritePacked(common_object* o, virtual_array* va, uint32_t from, uint32_t rows) {
  PackedRows* pr = va->packed;
  const size_t row_bytes = RowBytes(va);
  auto* base = reinterpret_cast<unsigned char*>(RowPointer(va, from - va->first_row_in_memory));
  unsigned char* cursor = base;
  for (uint32_t r = 0; r < rows; ++r) {
    auto* row = reinterpret_cast<coef_block*>(base + r * row_bytes);
    size_t n = pr->packer.pack(row, va->row_width, pr->staging);
    if (n >= row_bytes) {
      std::memmove(cursor, row, row_bytes);
      n = row_bytes;
    } else {
      std::memcpy(cursor, pr->staging, n);
    }
    const uint32_t a = from + r;
    if (pr->length[a]) FreeExtent(pr, pr->offset[a], pr->offset[a] + pr->length[a]);
    pr->length[a] = static_cast<uint32_t>(n);
    cursor += n;
  }
  const long long total = cursor - base;
  if (total == 0) return;
  long long at = AllocateExtent(pr, total);
  if (!PwriteAll(va->store.fd, base, total, at)) Error(o, kMsgTempWrite);
  for (uint32_t r = 0; r < rows; ++r) {
    pr->offset[from + r] = at;
    at += pr->length[from + r];
  }
}

// Reads rows [from, from + rows), contiguous in memory: each run of rows
// whose bytes lie one after another in the file comes in one call, to the
// end of the run's memory, and is unpacked front to back. A row's bytes
// never start before its own place, nor end after the next row's place
// begins, so unpacking (through the staging row) overwrites nothing unread.
void ReadPacked(common_object* o, virtual_array* va, uint32_t from, uint32_t rows) {
  PackedRows* pr = va->packed;
  const size_t row_bytes = RowBytes(va);
  auto* base = reinterpret_cast<unsigned char*>(RowPointer(va, from - va->first_row_in_memory));
  uint32_t r = 0;
  while (r < rows) {
    // The run: rows stored one after another, and all-zero rows among them.
    uint32_t end = r;
    long long file_at = -1, total = 0;
    while (end < rows) {
      const uint32_t a = from + end;
      if (pr->length[a]) {
        if (file_at < 0)
          file_at = pr->offset[a];
        else if (pr->offset[a] != file_at + total)
          break;
        total += pr->length[a];
      }
      ++end;
    }
    unsigned char* run_end = base + static_cast<size_t>(end) * row_bytes;
    unsigned char* in = run_end - total;
    if (total > 0 && !PreadAll(va->store.fd, in, total, file_at)) Error(o, kMsgTempRead);
    for (; r < end; ++r) {
      const uint32_t n = pr->length[from + r];
      unsigned char* row = base + static_cast<size_t>(r) * row_bytes;
      if (n == 0) {
        ZeroMemory(row, row_bytes);
      } else if (n == row_bytes) {
        std::memmove(row, in, row_bytes);
      } else {
        std::memcpy(pr->staging, in, n);
        pr->packer.unpack(pr->staging, va->row_width, reinterpret_cast<coef_block*>(row));
      }
      in += n;
    }
  }
}

// Moves rows [from, to) of the array between the window and the file, one
// call per run of rows contiguous in memory; rows never written are neither
// written nor read.
void TransferRows(common_object* o, virtual_array* va, uint32_t from, uint32_t to, bool writing) {
  if (to > va->first_undefined_row) to = va->first_undefined_row;
  if (to > va->total_rows) to = va->total_rows;
  const long long row_bytes = static_cast<long long>(RowBytes(va));
  while (from < to) {
    const uint32_t index = from - va->first_row_in_memory;
    const uint32_t chunk_end = (index / va->rows_per_chunk + 1) * va->rows_per_chunk;
    uint32_t rows = to - from;
    if (rows > chunk_end - index) rows = chunk_end - index;
    const long long offset = static_cast<long long>(from) * row_bytes;
    const long long count = static_cast<long long>(rows) * row_bytes;
    if (va->packed) {
      if (writing)
        WritePacked(o, va, from, rows);
      else
        ReadPacked(o, va, from, rows);
    } else if (writing)
      va->store.write_store(o, &va->store, RowPointer(va, index), static_cast<long>(offset), static_cast<long>(count));
    else
      va->store.read_store(o, &va->store, RowPointer(va, index), static_cast<long>(offset), static_cast<long>(count));
    from += rows;
  }
}

// Puts the window at `first`. Rows the old and the new window share stay in
// memory and are moved within it, so that a reader stepping through the
// array by less than the window (block smoothing looks a row of iMCUs up and
// down) reads each row from the file once; only rows that leave a dirty
// window are written, and only rows that enter it are read.
void MoveWindow(common_object* o, virtual_array* va, uint32_t first) {
  if (va->store.map) {
    va->first_row_in_memory = first;
    PointWindow(va, 0, va->rows_in_memory);
    return;
  }
  const uint32_t old_first = va->first_row_in_memory;
  const uint32_t size = va->rows_in_memory;
  const uint32_t keep_from = first > old_first ? first : old_first;
  const uint32_t keep_to = (first < old_first ? first : old_first) + size;
  const bool overlap = keep_from < keep_to;
  if (va->dirty) {
    if (!overlap) {
      TransferRows(o, va, old_first, old_first + size, true);
      va->dirty = 0;
    } else if (first > old_first) {
      TransferRows(o, va, old_first, keep_from, true);
    } else {
      TransferRows(o, va, keep_to, old_first + size, true);
    }
  }
  if (overlap) {
    // Rows are separate and each is copied whole, in the order that never
    // overwrites a row still to be moved.
    const size_t row_bytes = RowBytes(va);
    uint32_t kept_to = keep_to;
    if (kept_to > va->first_undefined_row) kept_to = va->first_undefined_row > keep_from ? va->first_undefined_row : keep_from;
    if (first > old_first) {
      for (uint32_t r = keep_from; r < kept_to; ++r)
        std::memcpy(RowPointer(va, r - first), RowPointer(va, r - old_first), row_bytes);
    } else if (first < old_first) {
      for (uint32_t r = kept_to; r-- > keep_from;)
        std::memcpy(RowPointer(va, r - first), RowPointer(va, r - old_first), row_bytes);
    }
  }
  va->first_row_in_memory = first;
  if (!overlap) {
    TransferRows(o, va, first, first + size, false);
  } else if (first > old_first) {
    TransferRows(o, va, keep_to, first + size, false);
  } else {
    TransferRows(o, va, first, keep_from, false);
  }
}

// Returns the index into the row array of `start`, after moving the window.
uint32_t AccessVirtual(common_object* o, virtual_array* va, uint32_t start, uint32_t count, uint8_t writable) {
  uint64_t end = static_cast<uint64_t>(start) + count;
  if (end > va->total_rows || count > va->max_access || !Realized(va)) Error(o, kMsgBadVirtualAccess);
  if (start < va->first_row_in_memory ||
      end > static_cast<uint64_t>(va->first_row_in_memory) + va->rows_in_memory) {
    if (!va->store_open) Error(o, kMsgVirtualArrayBug);
    uint32_t first = start;
    if (start <= va->first_row_in_memory) {
      long long back = static_cast<long long>(end) - va->rows_in_memory;
      first = back < 0 ? 0 : static_cast<uint32_t>(back);
    }
    MoveWindow(o, va, first);
  }
  if (va->first_undefined_row < end) {
    uint32_t undefined_start;
    if (va->first_undefined_row < start) {
      if (writable) Error(o, kMsgBadVirtualAccess);  // the writer skipped rows
      undefined_start = start;
    } else {
      undefined_start = va->first_undefined_row;
    }
    if (writable) {
      // In a mapped store the rows written from now on get their place in
      // the file, and the window shows it instead of the zero row.
      const uint32_t defined = va->first_undefined_row;
      if (va->store.map)
        GrowMappedStore(o, &va->store, static_cast<long long>(end) * static_cast<long long>(RowBytes(va)));
      va->first_undefined_row = static_cast<uint32_t>(end);
      if (va->store.map)
        PointWindow(va, defined - va->first_row_in_memory, static_cast<uint32_t>(end) - va->first_row_in_memory);
    }
    if (va->pre_zero) {
      if (!va->zero_until_defined) {  // else still as mapped: zero already
        size_t row_bytes = RowBytes(va);
        for (uint64_t r = undefined_start; r < end; ++r)
          ZeroMemory(static_cast<unsigned char*>(RowPointer(va, static_cast<uint32_t>(r - va->first_row_in_memory))),
                     row_bytes);
      }
    } else if (!writable) {
      Error(o, kMsgBadVirtualAccess);
    }
  }
  if (writable) va->dirty = 1;
  return start - va->first_row_in_memory;
}

uint8_t** AccessVirtualSamples(common_object* o, virtual_array* va, uint32_t start, uint32_t count, uint8_t writable) {
  if (va->is_blocks) Error(o, kMsgBadVirtualAccess);
  return va->sample_rows + AccessVirtual(o, va, start, count, writable);
}

coef_block** AccessVirtualBlocks(common_object* o, virtual_array* va, uint32_t start, uint32_t count,
                                 uint8_t writable) {
  if (!va->is_blocks) Error(o, kMsgBadVirtualAccess);
  return va->block_rows + AccessVirtual(o, va, start, count, writable);
}

void UnmapKept(MemoryManager* mem) {
  while (PoolHeader* block = mem->kept_blocks) {
    mem->kept_blocks = block->next;
    PlatformUnmap(block, block->used + kHeader);
  }
}

void ReleasePool(common_object* o, int lifetime) {
  MemoryManager* mem = Manager(o);
  CheckLifetime(o, lifetime);
  if (lifetime == LIFETIME_IMAGE) {
    for (virtual_array* lists : {mem->sample_arrays, mem->block_arrays}) {
      for (virtual_array* va = lists; va; va = va->next) {
        if (va->store_open) {
          va->store_open = 0;
          va->store.close_store(o, &va->store);
        }
      }
    }
    mem->sample_arrays = nullptr;
    mem->block_arrays = nullptr;
  }
  PoolHeader* block = mem->large_blocks[lifetime];
  // Kept blocks the image now done did not take are of no further use (a
  // release with nothing to release is not an image and changes nothing).
  if (lifetime == LIFETIME_IMAGE && (block || mem->small_pools[lifetime])) UnmapKept(mem);
  mem->large_blocks[lifetime] = nullptr;
  while (block) {
    PoolHeader* next = block->next;
    mem->bytes_allocated -= static_cast<long>(block->used + kHeader);
    if (block->free == 0) {
      PlatformFree(block);
    } else if (lifetime == LIFETIME_IMAGE) {
      block->next = mem->kept_blocks;
      mem->kept_blocks = block;
    } else {
      PlatformUnmap(block, block->used + kHeader);
    }
    block = next;
  }
  PoolHeader* pool = mem->small_pools[lifetime];
  mem->small_pools[lifetime] = nullptr;
  while (pool) {
    PoolHeader* next = pool->next;
    mem->bytes_allocated -= static_cast<long>(pool->used + pool->free + kHeader);
    PlatformFree(pool);
    pool = next;
  }
}

void SelfDestruct(common_object* o) {
  for (int pool = kPoolCount - 1; pool >= LIFETIME_OBJECT; --pool) ReleasePool(o, pool);
  UnmapKept(Manager(o));
  PlatformFree(o->memory);
  o->memory = nullptr;
  PlatformTerm();
}

}  // namespace

CoefRowPacker CoefRowPackerFor(unsigned cpu_flags) {
  CoefRowPacker k{PackRowScalar, UnpackRowScalar};
#if defined(__x86_64__) || defined(__i386__)
  if (cpu_flags & kCpuAvx2) k = CoefRowPacker{PackRowAvx2, UnpackRowAvx2};
#else
  (void)cpu_flags;
#endif
  return k;
}

long ParseMemoryBudget(const char* text, long fallback) {
  long number = 0;
  char unit = 'x';
  if (!text || std::sscanf(text, "%ld%c", &number, &unit) < 1) return fallback;
  long scale = (unit == 'm' || unit == 'M') ? 1000000L : 1000L;
  // Saturate rather than overflow on absurd values.
  if (number > LONG_MAX / scale) return LONG_MAX;
  if (number < LONG_MIN / scale) return LONG_MIN;
  return number * scale;
}

void TempDirectoryPrefix(char* out, size_t size) {
  const char* dir = std::getenv("TMPDIR");
  struct stat info;
  if (!dir || !*dir) dir = (stat("/usr/tmp", &info) == 0 && S_ISDIR(info.st_mode)) ? "/usr/tmp/" : "/tmp/";
  size_t n = std::strlen(dir);
  const char* slash = (n > 0 && dir[n - 1] == '/') ? "" : "/";
  std::snprintf(out, size, "%s%s", dir, slash);
}

void SetAllocationFailureAfter(long successes) { g_fail_after.store(successes, std::memory_order_relaxed); }

void SetStoreMapping(bool enabled) { g_map_stores.store(enabled, std::memory_order_relaxed); }

long long BackingStoreDiskBytes(common_object* object) {
  MemoryManager* mem = Manager(object);
  long long total = 0;
  for (virtual_array* lists : {mem->sample_arrays, mem->block_arrays}) {
    for (virtual_array* va = lists; va; va = va->next) {
      struct stat info;
      if (va->store_open && fstat(va->store.fd, &info) == 0) total += static_cast<long long>(info.st_blocks) * 512;
    }
  }
  return total;
}

long BytesAllocated(common_object* object) { return Manager(object)->bytes_allocated; }

void InitMemoryManager(common_object* o) {
  o->memory = nullptr;
  long budget = PlatformInit();
  auto* mem = static_cast<MemoryManager*>(PlatformAlloc(sizeof(MemoryManager)));
  if (!mem) {
    PlatformTerm();
    Error(o, kMsgOutOfMemory, 0);
  }
  std::memset(mem, 0, sizeof(*mem));
  memory_manager& pub = mem->pub;
  pub.get_small = GetSmall;
  pub.get_large = GetLarge;
  pub.get_sample_rows = GetSampleRows;
  pub.get_block_rows = GetBlockRows;
  pub.request_virtual_samples = RequestVirtualSamples;
  pub.request_virtual_blocks = RequestVirtualBlocks;
  pub.realize_virtual_arrays = RealizeVirtualArrays;
  pub.access_virtual_samples = AccessVirtualSamples;
  pub.access_virtual_blocks = AccessVirtualBlocks;
  pub.release_pool = ReleasePool;
  pub.self_destruct = SelfDestruct;
  pub.max_chunk = kMaxChunk;
  pub.memory_limit = budget;
  mem->bytes_allocated = sizeof(MemoryManager);
  o->memory = &mem->pub;
  pub.memory_limit = ParseMemoryBudget(std::getenv("JPEGMEM"), pub.memory_limit);
}

}  // namespace corvel::detail
