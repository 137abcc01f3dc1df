// The built-in destinations: a standard I/O stream, and a memory buffer that
// grows by doubling and is handed to the caller at the end.
#include <cstdio>
#include <cstdlib>

#include "core/common.h"

namespace corvel::detail {
namespace {

constexpr size_t kOutputBufferSize = 4096;

// Each record begins with the public one and carries its kind, so that a
// destination of another kind is never reused in place.
enum class DestKind : int { kFile = 1, kMemory = 2 };

struct FileDest {
  destination_record pub;
  DestKind kind;
  FILE* file;
  uint8_t* work_buffer;
};

struct MemoryDest {
  destination_record pub;
  DestKind kind;
  uint8_t** result_buffer;
  unsigned long* result_size;
  uint8_t* own_buffer;
  uint8_t* work_buffer;
  size_t buffer_size;
};

void FileOpen(compress_object* c) {
  auto* d = reinterpret_cast<FileDest*>(c->destination);
  d->work_buffer = AllocSmall<uint8_t>(c, LIFETIME_IMAGE, kOutputBufferSize);
  d->pub.next_output = d->work_buffer;
  d->pub.space_left = kOutputBufferSize;
}

uint8_t FileFlush(compress_object* c) {
  auto* d = reinterpret_cast<FileDest*>(c->destination);
  if (std::fwrite(d->work_buffer, 1, kOutputBufferSize, d->file) != kOutputBufferSize) Error(c, kMsgFileWrite);
  d->pub.next_output = d->work_buffer;
  d->pub.space_left = kOutputBufferSize;
  return 1;
}

void FileClose(compress_object* c) {
  auto* d = reinterpret_cast<FileDest*>(c->destination);
  const size_t pending = kOutputBufferSize - d->pub.space_left;
  if (pending > 0 && std::fwrite(d->work_buffer, 1, pending, d->file) != pending) Error(c, kMsgFileWrite);
  std::fflush(d->file);
  if (std::ferror(d->file)) Error(c, kMsgFileWrite);
}

void MemoryOpen(compress_object*) {}

uint8_t MemoryFlush(compress_object* c) {
  auto* d = reinterpret_cast<MemoryDest*>(c->destination);
  const size_t old_size = d->buffer_size;
  auto* fresh = static_cast<uint8_t*>(std::malloc(old_size * 2));
  if (!fresh) Error(c, kMsgOutOfMemory, 10);
  std::memcpy(fresh, d->work_buffer, old_size);
  std::free(d->own_buffer);
  d->own_buffer = fresh;
  d->work_buffer = fresh;
  d->buffer_size = old_size * 2;
  d->pub.next_output = fresh + old_size;
  d->pub.space_left = old_size;
  // The caller's pointer follows the data at once, so that after an error
  // it names the live buffer (to free) rather than a released one.
  *d->result_buffer = fresh;
  return 1;
}

void MemoryClose(compress_object* c) {
  auto* d = reinterpret_cast<MemoryDest*>(c->destination);
  *d->result_buffer = d->work_buffer;
  *d->result_size = static_cast<unsigned long>(d->buffer_size - d->pub.space_left);
}

// The object's destination if it is a built-in one of this kind (records
// carry their kind), else a new record from the object lifetime.
template <typename Record>
Record* DestinationOfKind(compress_object* c, DestKind kind) {
  if (c->destination) {
    // Only records this file made carry a kind; the caller's own record is
    // recognised by its routines, which are not ours.
    const bool ours = c->destination->open_output == FileOpen || c->destination->open_output == MemoryOpen;
    if (ours && reinterpret_cast<FileDest*>(c->destination)->kind == kind) return reinterpret_cast<Record*>(c->destination);
  }
  auto* d = AllocSmall<Record>(c, LIFETIME_OBJECT);
  std::memset(static_cast<void*>(d), 0, sizeof *d);
  d->kind = kind;
  c->destination = &d->pub;
  return d;
}

}  // namespace
}  // namespace corvel::detail

using namespace corvel::detail;

extern "C" {

void jpeg_stdio_dest(compress_object* c, FILE* file) {
  auto* d = DestinationOfKind<FileDest>(c, DestKind::kFile);
  d->pub.open_output = FileOpen;
  d->pub.flush_output = FileFlush;
  d->pub.close_output = FileClose;
  d->file = file;
}

void jpeg_mem_dest(compress_object* c, uint8_t** result_buffer, unsigned long* result_size) {
  if (!result_buffer || !result_size) Error(c, kMsgBufferTooSmall);
  auto* d = DestinationOfKind<MemoryDest>(c, DestKind::kMemory);
  d->pub.open_output = MemoryOpen;
  d->pub.flush_output = MemoryFlush;
  d->pub.close_output = MemoryClose;
  d->result_buffer = result_buffer;
  d->result_size = result_size;
  d->own_buffer = nullptr;
  if (!*result_buffer || *result_size == 0) {
    auto* fresh = static_cast<uint8_t*>(std::malloc(kOutputBufferSize));
    if (!fresh) Error(c, kMsgOutOfMemory, 10);
    *result_buffer = fresh;
    d->own_buffer = fresh;
    *result_size = kOutputBufferSize;
  }
  d->work_buffer = *result_buffer;
  d->pub.next_output = d->work_buffer;
  d->buffer_size = *result_size;
  d->pub.space_left = *result_size;
}

}  // extern "C"
