// The library's data sources: a caller's stdio stream and a memory buffer.
// Neither suspends: at the end of the data they warn and supply a fake EOI
// marker, so a truncated stream ends as if the image were complete.
#include <cstdio>

#include "core/common.h"

namespace corvel::detail {
namespace {

constexpr size_t kFileBufferSize = 4096;
constexpr uint8_t kFakeEoi[2] = {0xFF, 0xD9};

struct FileSource {
  source_record pub;
  FILE* file;
  uint8_t* buffer;
  uint8_t at_start;
};

void FileStart(decompress_object* o) { reinterpret_cast<FileSource*>(o->source)->at_start = 1; }

uint8_t FileFill(decompress_object* o) {
  auto* src = reinterpret_cast<FileSource*>(o->source);
  size_t n = std::fread(src->buffer, 1, kFileBufferSize, src->file);
  if (n == 0) {
    if (src->at_start) Error(o, kMsgEmptyInput);
    Warn(o, kMsgPrematureEndOfFile);
    src->buffer[0] = kFakeEoi[0];
    src->buffer[1] = kFakeEoi[1];
    n = 2;
  }
  src->pub.next_byte = src->buffer;
  src->pub.bytes_available = n;
  src->at_start = 0;
  return 1;
}

void MemoryStart(decompress_object*) {}

uint8_t MemoryFill(decompress_object* o) {
  Warn(o, kMsgPrematureEndOfFile);
  o->source->next_byte = kFakeEoi;
  o->source->bytes_available = 2;
  return 1;
}

void Skip(decompress_object* o, long count) {
  if (count <= 0) return;
  source_record* src = o->source;
  while (static_cast<unsigned long>(count) > src->bytes_available) {
    count -= static_cast<long>(src->bytes_available);
    src->bytes_available = 0;
    src->fill(o);  // never suspends for the library's sources
  }
  src->next_byte += count;
  src->bytes_available -= static_cast<size_t>(count);
}

void Finish(decompress_object*) {}

void SetRoutines(source_record* src, void (*start)(decompress_object*), uint8_t (*fill)(decompress_object*)) {
  src->start = start;
  src->fill = fill;
  src->skip = Skip;
  src->resync = jpeg_resync_to_restart;
  src->finish = Finish;
}

}  // namespace
}  // namespace corvel::detail

using namespace corvel::detail;

extern "C" {

void jpeg_stdio_src(decompress_object* o, FILE* file) {
  // Reuse only a record that is one of ours and big enough.
  if (!o->source || o->source->fill != FileFill) {
    auto* src = AllocSmall<FileSource>(o, LIFETIME_OBJECT);
    src->buffer = AllocSmall<uint8_t>(o, LIFETIME_OBJECT, kFileBufferSize);
    o->source = &src->pub;
  }
  auto* src = reinterpret_cast<FileSource*>(o->source);
  SetRoutines(&src->pub, FileStart, FileFill);
  src->file = file;
  src->pub.bytes_available = 0;
  src->pub.next_byte = nullptr;
}

void jpeg_mem_src(decompress_object* o, const uint8_t* buffer, unsigned long size) {
  if (!buffer || size == 0) Error(o, kMsgEmptyInput);
  if (!o->source || (o->source->fill != MemoryFill && o->source->fill != FileFill))
    o->source = AllocSmall<source_record>(o, LIFETIME_OBJECT);
  SetRoutines(o->source, MemoryStart, MemoryFill);
  o->source->next_byte = buffer;
  o->source->bytes_available = size;
}

}  // extern "C"
