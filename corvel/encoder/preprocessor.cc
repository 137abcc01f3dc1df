// The buffer between colour conversion and downsampling: collects
// max_v_factor converted rows per row group, pads the bottom of the image by
// repeating its last row, and for smoothing keeps a group of context rows
// above and below in a wrap-around buffer.
#include "core/common.h"
#include "encoder/color_converter.h"
#include "encoder/downsampler.h"
#include "encoder/preprocessor.h"

namespace corvel::detail {
namespace {

// Gathers converted rows in per-component planes and hands full row groups to the downsampler, in
// one of two ways picked by InitPreprocessor. Process fills and empties a single group of
// max_v_factor rows; ProcessContext rotates through three, so that a group is reduced only once
// the one below it is present. Both advance the caller's input and group counters and may return
// with a partly filled buffer, whose position stays in PrepState for the next call. Start resets
// that position and has to run before the first rows of an image.
struct PrepState {
  preprocessor pub;
  uint8_t** planes[kMaxComponents];  // converted rows, per component
  uint32_t input_rows_left;
  int next_row_in_buffer;
  int current_group_row;  // context mode: first row of the next group to reduce
  int buffer_fill_limit;  // context mode
};

PrepState* State(compress_object* c) { return reinterpret_cast<PrepState*>(c->preprocessor); }

void Start(compress_object* c, int mode) {
  if (mode != BUFFER_PASS_THROUGH) Error(c, kMsgBogusBufferMode);
  PrepState* st = State(c);
  st->input_rows_left = c->height;
  st->next_row_in_buffer = 0;
  st->current_group_row = 0;
  // The first context group needs itself and the group below it, so the first fill takes two
  // groups; later fills take one each.
  st->buffer_fill_limit = 2 * c->max_v_factor;
}

// Width at full resolution that covers the component's whole blocks, so it may exceed the image
// width. With blocks_wide 7, min_h_block_size 8 and factor 1 against a maximum of 2, it is 7 * 8 *
// 2 = 112 for a 100-wide image.
uint32_t PlaneWidth(compress_object* c, const component_record& comp) {
  return comp.blocks_wide * static_cast<uint32_t>(c->min_h_block_size) * static_cast<uint32_t>(c->max_h_factor) /
         static_cast<uint32_t>(comp.h_factor);
}

void RepeatRow(uint8_t** rows, int from, int first, int last, uint32_t width) {
  for (int r = first; r < last; ++r) std::memcpy(rows[r], rows[from], width);
}

// Below the last input row every output row repeats the last one written.
void FillOutputTail(compress_object* c, uint8_t*** output, uint32_t group_counter, uint32_t groups_available) {
  for (int ci = 0; ci < c->component_count; ++ci) {
    const component_record& comp = c->components[ci];
    // Factor 1 with v_block_size 16 and a minimum of 8 gives 2 output rows per group. The source
    // row is first - 1, so group_counter must be at least 1; Process ensures that by reducing a
    // group before it calls here.
    const int group_rows = comp.v_factor * comp.v_block_size / c->min_v_block_size;
    const int first = static_cast<int>(group_counter) * group_rows;
    const int last = static_cast<int>(groups_available) * group_rows;
    const uint32_t width = comp.blocks_wide * static_cast<uint32_t>(comp.h_block_size);
    RepeatRow(output[ci], first - 1, first, last, width);
  }
}

void Process(compress_object* c, uint8_t** input, uint32_t* input_counter, uint32_t rows_available,
             uint8_t*** output, uint32_t* group_counter, uint32_t groups_available) {
  PrepState* st = State(c);
  const int vmax = c->max_v_factor;
  while (*input_counter < rows_available && *group_counter < groups_available) {
    uint32_t n = static_cast<uint32_t>(vmax - st->next_row_in_buffer);
    if (n > rows_available - *input_counter) n = rows_available - *input_counter;
    c->color_converter->convert(c, input + *input_counter, st->planes, static_cast<uint32_t>(st->next_row_in_buffer),
                                static_cast<int>(n));
    *input_counter += n;
    st->next_row_in_buffer += static_cast<int>(n);
    st->input_rows_left -= n;
    // The height need not be a multiple of vmax, so the last group is filled up and reduced like
    // the others. With vmax 2 and height 5, row 4 is repeated once.
    if (st->input_rows_left == 0 && st->next_row_in_buffer < vmax) {
      for (int ci = 0; ci < c->component_count; ++ci)
        RepeatRow(st->planes[ci], st->next_row_in_buffer - 1, st->next_row_in_buffer, vmax, c->width);
      st->next_row_in_buffer = vmax;
    }
    if (st->next_row_in_buffer == vmax) {
      c->downsampler->reduce(c, st->planes, 0, output, *group_counter);
      st->next_row_in_buffer = 0;
      ++*group_counter;
    }
    if (st->input_rows_left == 0 && *group_counter < groups_available) {
      FillOutputTail(c, output, *group_counter, groups_available);
      *group_counter = groups_available;
      break;
    }
  }
}

void ProcessContext(compress_object* c, uint8_t** input, uint32_t* input_counter, uint32_t rows_available,
                    uint8_t*** output, uint32_t* group_counter, uint32_t groups_available) {
  PrepState* st = State(c);
  const int vmax = c->max_v_factor;
  while (*group_counter < groups_available) {
    if (*input_counter < rows_available) {
      uint32_t n = static_cast<uint32_t>(st->buffer_fill_limit - st->next_row_in_buffer);
      if (n > rows_available - *input_counter) n = rows_available - *input_counter;
      c->color_converter->convert(c, input + *input_counter, st->planes,
                                  static_cast<uint32_t>(st->next_row_in_buffer), static_cast<int>(n));
      // Holds only until the first rows are counted off below. Row 0 is copied into rows -1 to
      // -vmax, which the pointer layout maps to the third group, still unused at this point.
      if (st->input_rows_left == c->height) {
        // The first rows of the image serve as their own context above.
        for (int ci = 0; ci < c->component_count; ++ci)
          for (int r = 1; r <= vmax; ++r) std::memcpy(st->planes[ci][-r], st->planes[ci][0], c->width);
      }
      *input_counter += n;
      st->next_row_in_buffer += static_cast<int>(n);
      st->input_rows_left -= n;
    } else {
      // While rows are still to come, a partial group waits in the buffer for the next call;
      // padding is only for the end of the image.
      if (st->input_rows_left != 0) return;
      if (st->next_row_in_buffer < st->buffer_fill_limit) {
        // After a wrap next_row_in_buffer is 0, and source row -1 then reaches the last real row
        // through the aliased pointers.
        for (int ci = 0; ci < c->component_count; ++ci)
          RepeatRow(st->planes[ci], st->next_row_in_buffer - 1, st->next_row_in_buffer, st->buffer_fill_limit,
                    c->width);
        st->next_row_in_buffer = st->buffer_fill_limit;
      }
    }
    if (st->next_row_in_buffer == st->buffer_fill_limit) {
      c->downsampler->reduce(c, st->planes, static_cast<uint32_t>(st->current_group_row), output, *group_counter);
      ++*group_counter;
      st->current_group_row += vmax;
      // Both positions wrap at three groups, the fill running ahead of the reduction. With vmax 2
      // the reduced groups start at 0, 2, 4, then 0 again, while the fill limit goes 4, 6, 2, 4.
      if (st->current_group_row >= 3 * vmax) st->current_group_row = 0;
      if (st->next_row_in_buffer >= 3 * vmax) st->next_row_in_buffer = 0;
      st->buffer_fill_limit = st->next_row_in_buffer + vmax;
    }
  }
}

}  // namespace

void InitPreprocessor(compress_object* c, bool whole_image) {
  auto* st = AllocSmall<PrepState>(c, LIFETIME_IMAGE);
  c->preprocessor = &st->pub;
  st->pub.start = Start;
  if (whole_image) Error(c, kMsgBogusBufferMode);
  const int vmax = c->max_v_factor;
  // The downsampler must already exist and max_v_factor be set, as they decide the buffer layout.
  if (c->downsampler->needs_context) {
    st->pub.process = ProcessContext;
    for (int ci = 0; ci < c->component_count; ++ci) {
      // Three groups of real rows reached through five groups of pointers
      // [2, 0, 1, 2, 0], so that rows above the first and below the last
      // alias the other end of the buffer.
      const uint32_t width = PlaneWidth(c, c->components[ci]);
      uint8_t** real = c->memory->get_sample_rows(Common(c), LIFETIME_IMAGE, width, static_cast<uint32_t>(3 * vmax));
      uint8_t** ptrs = AllocSmall<uint8_t*>(c, LIFETIME_IMAGE, static_cast<size_t>(5 * vmax));
      for (int r = 0; r < vmax; ++r) {
        ptrs[r] = real[2 * vmax + r];
        ptrs[vmax + r] = real[r];
        ptrs[2 * vmax + r] = real[vmax + r];
        ptrs[3 * vmax + r] = real[2 * vmax + r];
        ptrs[4 * vmax + r] = real[r];
      }
      // planes points one group in, so row indices from -vmax to 4 * vmax - 1 are valid. With vmax
      // 2, row -1 is real row 5 and row 6 is real row 0.
      st->planes[ci] = ptrs + vmax;
    }
  } else {
    st->pub.process = Process;
    for (int ci = 0; ci < c->component_count; ++ci) {
      st->planes[ci] = c->memory->get_sample_rows(Common(c), LIFETIME_IMAGE, PlaneWidth(c, c->components[ci]),
                                                  static_cast<uint32_t>(vmax));
    }
  }
}

}  // namespace corvel::detail
