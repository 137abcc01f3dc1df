// Upsampler: brings every needed component to output resolution by
// replication, one row group at a time, and hands the rows to the colour
// converter. Smooth enlargement is done earlier, by the inverse DCT
// producing larger blocks, so components often arrive at full size already
// and are then passed by pointer without a copy.
#include "core/common.h"
#include "decoder/color_deconverter.h"
#include "decoder/upsampler.h"
#include "dsp/upsample.h"

namespace corvel::detail {
namespace {

// InitUpsampler picks one per component, and Upsample acts on it each time it takes up a new row
// group.
enum class Method : uint8_t { kNone, kFullSize, kReplicate };

struct UpsampleState {
  upsampler pub;
  // Rows passed to the colour converter. A replicated component owns max_v_factor rows here, a
  // full-size one is re-pointed into the input for each group, and an unneeded one stays null.
  uint8_t** color_buffers[kMaxComponents];
  Method methods[kMaxComponents];
  // Rows of the current group already converted; max_v_factor means the group is used up.
  int next_row_out;
  uint32_t rows_to_go;
  // Input rows that one row group of the component holds, used to step through input_planes.
  int group_heights[kMaxComponents];
  uint8_t h_expand[kMaxComponents];
  uint8_t v_expand[kMaxComponents];
};

// The cast relies on pub being the first member.
UpsampleState* State(decompress_object* o) { return reinterpret_cast<UpsampleState*>(o->upsample); }

void BeginPass(decompress_object* o) {
  UpsampleState* s = State(o);
  // Starts as used up, so the first Upsample call fetches a group.
  s->next_row_out = o->max_v_factor;
  s->rows_to_go = o->out_height;
}

// Replicates one row group of a component into its max_v_factor-row buffer.
void Replicate(decompress_object* o, UpsampleState* s, int c, uint8_t** in) {
  uint8_t** out = s->color_buffers[c];
  const int hx = s->h_expand[c], vx = s->v_expand[c];
  // Rounded up to a multiple of max_h_factor, as the buffers were allocated: width 101 with factor
  // 2 gives 102.
  const uint32_t width = static_cast<uint32_t>((o->out_width + o->max_h_factor - 1) / o->max_h_factor) *
                         static_cast<uint32_t>(o->max_h_factor);
  for (int r = 0, out_row = 0; out_row < o->max_v_factor; ++r, out_row += vx) {
    ReplicateRowScalar(in[r], out[out_row], width, hx);
    for (int k = 1; k < vx; ++k) std::memcpy(out[out_row + k], out[out_row], width);
  }
}

void Upsample(decompress_object* o, uint8_t*** input_planes, uint32_t* group_counter, uint32_t,
              uint8_t** output_rows, uint32_t* output_counter, uint32_t output_available) {
  UpsampleState* s = State(o);
  // A group cut short by a full output buffer resumes on the next call, without being replicated
  // again.
  if (s->next_row_out >= o->max_v_factor) {
    for (int c = 0; c < o->component_count; ++c) {
      uint8_t** in = input_planes[c] + *group_counter * static_cast<uint32_t>(s->group_heights[c]);
      switch (s->methods[c]) {
        case Method::kNone: break;
        case Method::kFullSize: s->color_buffers[c] = in; break;
        case Method::kReplicate: Replicate(o, s, c, in); break;
      }
    }
    s->next_row_out = 0;
  }
  uint32_t rows = static_cast<uint32_t>(o->max_v_factor - s->next_row_out);
  // Trims the last group: height 5 with max_v_factor 2 yields 2, 2 and then 1 row.
  if (rows > s->rows_to_go) rows = s->rows_to_go;
  if (rows > output_available - *output_counter) rows = output_available - *output_counter;
  o->color_convert->convert(o, s->color_buffers, static_cast<uint32_t>(s->next_row_out),
                            output_rows + *output_counter, static_cast<int>(rows));
  *output_counter += rows;
  s->rows_to_go -= rows;
  s->next_row_out += static_cast<int>(rows);
  // The caller's group counter moves on only when the whole group is converted, since a resumed
  // call still reads full-size rows from the input.
  if (s->next_row_out >= o->max_v_factor) ++*group_counter;
}

}  // namespace

void InitUpsampler(decompress_object* o) {
  UpsampleState* s = AllocSmall<UpsampleState>(o, LIFETIME_IMAGE);
  *s = UpsampleState{};
  o->upsample = &s->pub;
  s->pub.begin_pass = BeginPass;
  s->pub.upsample = Upsample;
  s->pub.needs_context = 0;
  if (o->ccir601) Error(o, kMsgCcir601NotImplemented);

  const uint32_t buffer_width = static_cast<uint32_t>((o->out_width + o->max_h_factor - 1) / o->max_h_factor) *
                                static_cast<uint32_t>(o->max_h_factor);
  for (int c = 0; c < o->component_count; ++c) {
    component_record* comp = &o->components[c];
    // Size after the inverse DCT, in samples per group: factor 1 with 16-wide blocks and a minimum
    // of 8 gives 2, which equals a max_h_factor of 2 and needs no enlargement.
    const int in_h = comp->h_factor * comp->h_block_size / o->min_h_block_size;
    const int in_v = comp->v_factor * comp->v_block_size / o->min_v_block_size;
    const int out_h = o->max_h_factor, out_v = o->max_v_factor;
    s->group_heights[c] = in_v;
    if (!comp->needed) {
      s->methods[c] = Method::kNone;
      continue;
    }
    if (in_h == out_h && in_v == out_v) {
      s->methods[c] = Method::kFullSize;
      continue;
    }
    // 2x1 and 2x2 replication are the integral case with those factors.
    if (in_h <= 0 || in_v <= 0 || out_h % in_h != 0 || out_v % in_v != 0) Error(o, kMsgFractionalSampling);
    s->methods[c] = Method::kReplicate;
    // Exact, because uneven ratios were rejected above: 2 / 1 repeats each sample twice.
    s->h_expand[c] = static_cast<uint8_t>(out_h / in_h);
    s->v_expand[c] = static_cast<uint8_t>(out_v / in_v);
    s->color_buffers[c] = o->memory->get_sample_rows(Common(o), LIFETIME_IMAGE, buffer_width,
                                                     static_cast<uint32_t>(o->max_v_factor));
  }
}

}  // namespace corvel::detail
