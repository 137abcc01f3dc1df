// The main row buffer: gathers one MCU row of downsampled component planes
// from the preprocessor and hands it to the coefficient buffer.
#include "core/common.h"
#include "encoder/coef_buffer.h"
#include "encoder/preprocessor.h"
#include "encoder/row_buffer.h"

namespace corvel::detail {
namespace {

struct RowBufferState {
  row_buffer_controller pub;
  uint32_t band_index;       // MCU rows done
  uint32_t row_group_count;  // row groups filled in the current MCU row
  uint8_t row_held_back;     // one row kept from the caller while suspended
  uint8_t** planes[kMaxComponents];
};

RowBufferState* State(compress_object* c) { return reinterpret_cast<RowBufferState*>(c->row_buffer); }

void Start(compress_object* c, int mode) {
  if (c->raw_input) return;
  RowBufferState* st = State(c);
  st->band_index = 0;
  st->row_group_count = 0;
  st->row_held_back = 0;
  if (mode != BUFFER_PASS_THROUGH) Error(c, kMsgBogusBufferMode);
}

void ProcessRows(compress_object* c, uint8_t** input, uint32_t* row_counter, uint32_t rows_available) {
  RowBufferState* st = State(c);
  const uint32_t groups = static_cast<uint32_t>(c->min_v_block_size);
  while (st->band_index < c->imcu_rows) {
    if (st->row_group_count < groups) {
      c->preprocessor->process(c, input, row_counter, rows_available, st->planes, &st->row_group_count, groups);
      if (st->row_group_count < groups) return;
    }
    if (!c->coef_buffer->compress(c, st->planes)) {
      // Keep the caller from believing the last row went in until the MCU
      // row that holds it has been coded.
      if (!st->row_held_back) {
        --*row_counter;
        st->row_held_back = 1;
      }
      return;
    }
    if (st->row_held_back) {
      ++*row_counter;
      st->row_held_back = 0;
    }
    st->row_group_count = 0;
    ++st->band_index;
  }
}

}  // namespace

void InitRowBuffer(compress_object* c, bool whole_image) {
  auto* st = AllocSmall<RowBufferState>(c, LIFETIME_IMAGE);
  c->row_buffer = &st->pub;
  st->pub.start = Start;
  st->pub.process_rows = ProcessRows;
  if (c->raw_input) return;
  if (whole_image) Error(c, kMsgBogusBufferMode);
  for (int ci = 0; ci < c->component_count; ++ci) {
    const component_record& comp = c->components[ci];
    st->planes[ci] = c->memory->get_sample_rows(Common(c), LIFETIME_IMAGE,
                                                comp.blocks_wide * static_cast<uint32_t>(comp.h_block_size),
                                                static_cast<uint32_t>(comp.v_factor * comp.v_block_size));
  }
}

}  // namespace corvel::detail
