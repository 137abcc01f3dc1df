// Merged upsampler for 2:1 and 2:2 chroma with YCbCr to RGB output: each
// chroma sample's contribution is computed once and added to the two (or
// four) luma samples it covers.
#include "core/common.h"
#include "core/cpu.h"
#include "decoder/merged_upsampler.h"
#include "decoder/upsampler.h"
#include "dsp/color.h"

namespace corvel::detail {
namespace {

// Joins chroma upsampling and colour conversion behind the common upsampler record.
// InitMergedUpsampler picks a one-row or two-row path by max_v_factor, builds the colour tables
// and takes a row kernel chosen from the CPU flags. BeginPass must run before the rows of a pass,
// as it sets the row count and empties the spare row. On the two-row path, a call with room for
// one output row parks the second in spare_row for the next call. pub has to stay the first
// member, because State casts the public pointer back to the whole record.
struct MergedState {
  upsampler pub;
  void (*row_method)(decompress_object*, uint8_t***, uint32_t, uint8_t**);
  int32_t* cr_to_r;
  int32_t* cb_to_b;
  int32_t* cr_to_g;
  int32_t* cb_to_g;
  uint8_t* spare_row;
  uint8_t spare_full;
  uint32_t out_row_width;
  uint32_t rows_to_go;
  ColorTables tables;
  MergedRowKernel kernel;
};

MergedState* State(decompress_object* o) { return reinterpret_cast<MergedState*>(o->upsample); }

void BeginPass(decompress_object* o) {
  MergedState* s = State(o);
  s->spare_full = 0;
  s->rows_to_go = o->out_height;
}

void OneRow(decompress_object* o, uint8_t*** in, uint32_t group, uint8_t** out) {
  MergedState* s = State(o);
  // With one luma row per chroma row there is no second pair, so null takes its place in the
  // kernel call that TwoRows also uses.
  s->kernel(in[0][group], nullptr, in[1][group], in[2][group], out[0], nullptr, o->out_width, s->tables,
            o->range_limit);
}

void TwoRows(decompress_object* o, uint8_t*** in, uint32_t group, uint8_t** out) {
  MergedState* s = State(o);
  // Two luma rows share one chroma row: group 3 pairs luma rows 6 and 7 with chroma row 3.
  s->kernel(in[0][2 * group], in[0][2 * group + 1], in[1][group], in[2][group], out[0], out[1], o->out_width,
            s->tables, o->range_limit);
}

void UpsampleOne(decompress_object* o, uint8_t*** input_planes, uint32_t* group_counter, uint32_t,
                 uint8_t** output_rows, uint32_t* output_counter, uint32_t) {
  MergedState* s = State(o);
  s->row_method(o, input_planes, *group_counter, output_rows + *output_counter);
  ++*output_counter;
  --s->rows_to_go;
  ++*group_counter;
}

void UpsampleTwo(decompress_object* o, uint8_t*** input_planes, uint32_t* group_counter, uint32_t,
                 uint8_t** output_rows, uint32_t* output_counter, uint32_t output_available) {
  MergedState* s = State(o);
  uint32_t rows;
  // A parked row was converted together with the row before it, so it must go out before the
  // kernel runs again and reuses the spare.
  if (s->spare_full) {
    std::memcpy(output_rows[*output_counter], s->spare_row, s->out_row_width);
    rows = 1;
    s->spare_full = 0;
  } else {
    rows = 2;
    // An odd height leaves one wanted row in the last pair: with 5 rows, the third pair starts at
    // rows_to_go 1, and its second row goes to the spare.
    if (rows > s->rows_to_go) rows = s->rows_to_go;
    if (rows > output_available - *output_counter) rows = output_available - *output_counter;
    uint8_t* work[2];
    work[0] = output_rows[*output_counter];
    if (rows > 1) {
      work[1] = output_rows[*output_counter + 1];
    } else {
      // The second row of the pair waits in the spare row for the next call.
      work[1] = s->spare_row;
      s->spare_full = 1;
    }
    s->row_method(o, input_planes, *group_counter, work);
  }
  *output_counter += rows;
  s->rows_to_go -= rows;
  // While a row is parked the group does not count as consumed; the counter moves once the next
  // call has emptied the spare.
  if (!s->spare_full) ++*group_counter;
}

}  // namespace

void InitMergedUpsampler(decompress_object* o) {
  MergedState* s = AllocSmall<MergedState>(o, LIFETIME_IMAGE);
  *s = MergedState{};
  o->upsample = &s->pub;
  s->pub.begin_pass = BeginPass;
  s->pub.needs_context = 0;
  s->out_row_width = o->out_width * static_cast<uint32_t>(o->out_color_count);
  if (o->max_v_factor == 2) {
    s->pub.upsample = UpsampleTwo;
    s->row_method = TwoRows;
    s->spare_row = AllocLarge<uint8_t>(o, LIFETIME_IMAGE, s->out_row_width);
  } else {
    s->pub.upsample = UpsampleOne;
    s->row_method = OneRow;
  }
  s->cr_to_r = AllocSmall<int32_t>(o, LIFETIME_IMAGE, 256);
  s->cb_to_b = AllocSmall<int32_t>(o, LIFETIME_IMAGE, 256);
  s->cr_to_g = AllocSmall<int32_t>(o, LIFETIME_IMAGE, 256);
  s->cb_to_g = AllocSmall<int32_t>(o, LIFETIME_IMAGE, 256);
  BuildYccTables(s->cr_to_r, s->cb_to_b, s->cr_to_g, s->cb_to_g);
  s->tables = ColorTables{s->cr_to_r, s->cb_to_b, s->cr_to_g, s->cb_to_g, nullptr};
  ColorDsp dsp;
  InitColorDsp(&dsp, CpuFlags());
  s->kernel = dsp.merged_rows;
}

}  // namespace corvel::detail
