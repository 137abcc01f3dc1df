// Object creation, abort and destroy, table allocation and the utilities.
#include "core/objects.h"

#include <cstring>
#include <type_traits>

#include "core/common.h"
#include "core/memory_manager.h"

// Brings compressor and decompressor objects into a known state and resets or tears them down
// again. CreateCommon clears the record and installs its memory manager, while abort and destroy
// work through the common record and that manager. Abort releases only the image pool, so tables
// allocated here for the object's lifetime outlast it.
static_assert(std::is_standard_layout_v<decompress_object>);
static_assert(std::is_standard_layout_v<compress_object>);
// Shared code writes state through a common_object pointer, so the field must sit at the same
// offset in both kinds.
static_assert(offsetof(decompress_object, state) == offsetof(common_object, state));
static_assert(offsetof(compress_object, state) == offsetof(common_object, state));

namespace corvel::detail {

void CreateCommon(common_object* o, size_t object_size, int version, size_t caller_size, bool decoder) {
  // A failing check may destroy the object: memory must be null first.
  o->memory = nullptr;
  if (version != LIBRARY_VERSION) Error(o, kMsgWrongLibraryVersion, LIBRARY_VERSION, version);
  if (caller_size != object_size)
    Error(o, kMsgStructMismatch, static_cast<unsigned>(object_size), static_cast<unsigned>(caller_size));
  // The caller's two fields are held in locals because the memset wipes the whole record,
  // kind-specific fields included.
  error_manager* err = o->error_handler;
  void* user_data = o->user_data;
  std::memset(static_cast<void*>(o), 0, object_size);
  o->error_handler = err;
  o->user_data = user_data;
  o->is_decoder = decoder ? 1 : 0;
  InitMemoryManager(o);
  o->progress_monitor = nullptr;
}

}  // namespace corvel::detail

using namespace corvel::detail;

extern "C" {

void jpeg_abort(common_object* o) {
  // Null after a failed creation or a destroy: there is no pool to release, and state stays as it
  // was.
  if (!o->memory) return;
  o->memory->release_pool(o, LIFETIME_IMAGE);
  if (o->is_decoder) {
    o->state = DECODER_START;
    reinterpret_cast<decompress_object*>(o)->saved_markers = nullptr;
  } else {
    o->state = ENCODER_START;
  }
}

void jpeg_destroy(common_object* o) {
  if (o->memory) o->memory->self_destruct(o);
  // A second destroy, or a later abort, finds null here and does not touch the manager again.
  o->memory = nullptr;
  o->state = 0;
}

void jpeg_abort_compress(compress_object* o) { jpeg_abort(Common(o)); }
void jpeg_abort_decompress(decompress_object* o) { jpeg_abort(Common(o)); }
void jpeg_destroy_compress(compress_object* o) { jpeg_destroy(Common(o)); }
void jpeg_destroy_decompress(decompress_object* o) { jpeg_destroy(Common(o)); }

void jpeg_CreateCompress(compress_object* o, int version, size_t size) {
  CreateCommon(Common(o), sizeof(compress_object), version, size, false);
  o->destination = nullptr;
  for (int i = 0; i < 4; ++i) {
    o->quant_tables[i] = nullptr;
    o->quality_percent[i] = 100;
    o->dc_tables[i] = nullptr;
    o->ac_tables[i] = nullptr;
  }
  o->script_storage = nullptr;
  o->gamma = 1.0;
  o->dct_size = kDctBlockSize;
  o->coef_order = natural_order_8;
  o->max_coef_index = 63;
  o->state = ENCODER_START;
}

quant_table_record* jpeg_alloc_quant_table(common_object* o) {
  auto* table = AllocSmall<quant_table_record>(o, LIFETIME_OBJECT);
  table->emitted = 0;
  return table;
}

huff_table_record* jpeg_alloc_huff_table(common_object* o) {
  auto* table = AllocSmall<huff_table_record>(o, LIFETIME_OBJECT);
  table->emitted = 0;
  return table;
}

// For a >= 0 and b > 0: 17 over 8 gives 24 / 8 = 3. The sum a + b - 1 must fit in a long.
long jdiv_round_up(long a, long b) { return (a + b - 1) / b; }

long jround_up(long a, long b) {
  a += b - 1;
  // With a = 18 and b = 8, the sum 25 loses its remainder 1 and gives 24.
  return a - a % b;
}

void jcopy_sample_rows(uint8_t** input_rows, int source_row, uint8_t** output_rows, int destination_row,
                       int row_count, uint32_t column_count) {
  // Rows are reached through their pointers, so they need not be adjacent, but source and
  // destination must not overlap.
  for (int i = 0; i < row_count; ++i)
    std::memcpy(output_rows[destination_row + i], input_rows[source_row + i], column_count);
}

void jcopy_block_row(coef_block* input, coef_block* output, uint32_t block_count) {
  std::memcpy(output, input, static_cast<size_t>(block_count) * sizeof(coef_block));
}

}  // extern "C"
