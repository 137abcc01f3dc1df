// The input controller: alternates between reading markers and feeding a
// scan's entropy-coded data to the coefficient controller, and sets up the
// frame and per-scan geometry.
#include <cstring>

#include "core/common.h"
#include "decoder/coef_controller.h"
#include "decoder/huffman_decoder.h"
#include "decoder/input_controller.h"
#include "decoder/marker_reader.h"

namespace corvel::detail {
namespace {

// Drives the input side of decoding by switching one function pointer, consume_input, between the
// marker loop here and the coefficient controller's consume_data. ConsumeMarkers runs the marker
// reader up to a scan header or the end of the image. The first scan header with components
// completes the header phase and is returned without starting a pass, while later ones start
// theirs at once through StartInputPass. That routine needs the frame geometry from InitialSetup,
// and FinishInputPass puts the marker loop back.
constexpr uint32_t kMaxDimension = 65500;

// Rounds up by adding b - 1 before dividing, in 64 bits so that the sum cannot wrap for the
// products passed here. b must not be zero. For a = 17 and b = 8 this gives 24 / 8 = 3.
uint32_t DivRoundUp(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// The stored block size follows from Se of the first scan of a frame that
// is neither baseline nor progressive-with-components.
void ChooseBlockSize(decompress_object* o) {
  // In a progressive scan with components, Se only ends that scan's band (0 for a DC scan), so it
  // cannot tell the block size.
  if (o->is_baseline || (o->is_progressive && o->scan_component_count)) {
    o->dct_size = 8;
    o->coef_order = natural_order_8;
    o->max_coef_index = 63;
    return;
  }
  struct Size {
    int se, size;
  };
  // Each se is size * size - 1, the last zigzag index of a square block: a 4x4 block has 16
  // coefficients, so Se is 15.
  static constexpr Size kSizes[] = {{0, 1},    {3, 2},    {8, 3},    {15, 4},   {24, 5},   {35, 6},
                                    {48, 7},   {63, 8},   {80, 9},   {99, 10},  {120, 11}, {143, 12},
                                    {168, 13}, {195, 14}, {224, 15}, {255, 16}};
  for (const Size& s : kSizes) {
    if (s.se != o->scan_Se) continue;
    o->dct_size = s.size;
    o->coef_order = s.size >= 2 && s.size <= 7 ? NaturalOrderFor(s.size) : natural_order_8;
    // At most 64 coefficients are kept per block: Se 24 gives size 5 and a last index of 24, but
    // Se 255 gives size 16 and a last index of 63.
    o->max_coef_index = s.size == 1 ? 0 : (s.size <= 7 ? s.se : 63);
    return;
  }
  Error(o, kMsgBadProgression, o->scan_Ss, o->scan_Se, o->scan_Ah, o->scan_Al);
}

void InitialSetup(decompress_object* o) {
  if (o->width > kMaxDimension || o->height > kMaxDimension) Error(o, kMsgImageTooBig, kMaxDimension);
  if (o->precision != 8) Error(o, kMsgBadPrecision, o->precision);
  // GetSof accepts any nonzero count that fits in a byte, while per-component arrays such as those
  // in IdctState hold kMaxComponents entries, so the count is capped before they are filled.
  if (o->component_count > kMaxComponents) Error(o, kMsgTooManyComponents, o->component_count, kMaxComponents);
  o->max_h_factor = 1;
  o->max_v_factor = 1;
  for (int ci = 0; ci < o->component_count; ++ci) {
    component_record* c = &o->components[ci];
    // The factors come from raw nibbles and may be 0 to 15. A zero would later become a divisor in
    // PerScanSetup.
    if (c->h_factor < 1 || c->h_factor > 4 || c->v_factor < 1 || c->v_factor > 4) Error(o, kMsgBadSampling);
    if (c->h_factor > o->max_h_factor) o->max_h_factor = c->h_factor;
    if (c->v_factor > o->max_v_factor) o->max_v_factor = c->v_factor;
  }
  ChooseBlockSize(o);
  o->min_h_block_size = o->dct_size;
  o->min_v_block_size = o->dct_size;
  const uint64_t n = static_cast<uint64_t>(o->dct_size);
  for (int ci = 0; ci < o->component_count; ++ci) {
    component_record* c = &o->components[ci];
    c->h_block_size = o->dct_size;
    c->v_block_size = o->dct_size;
    // The maximum factors must be final before this loop. With width 100, h_factor 1, a maximum of
    // 2 and 8x8 blocks, blocks_wide is 100 / 16 rounded up, 7, and sampled_width is 50.
    c->blocks_wide = DivRoundUp(uint64_t{o->width} * c->h_factor, o->max_h_factor * n);
    c->blocks_high = DivRoundUp(uint64_t{o->height} * c->v_factor, o->max_v_factor * n);
    c->sampled_width = DivRoundUp(uint64_t{o->width} * c->h_factor, o->max_h_factor);
    c->sampled_height = DivRoundUp(uint64_t{o->height} * c->v_factor, o->max_v_factor);
    c->needed = 1;
    // Null marks a component that has not been in a scan yet; SaveQuantTables relies on it.
    c->quant = nullptr;
  }
  o->imcu_rows = DivRoundUp(o->height, o->max_v_factor * n);
  o->input_control->has_multiple_scans = o->scan_component_count < o->component_count || o->is_progressive;
}

void PerScanSetup(decompress_object* o) {
  const uint64_t n = static_cast<uint64_t>(o->dct_size);
  // A scan of one component is not interleaved: its MCU is a single block, and the MCU counts come
  // from the component's own size instead of the padded frame size.
  if (o->scan_component_count == 1) {
    component_record* c = o->scan_components[0];
    o->mcu_columns = c->blocks_wide;
    o->mcu_rows = c->blocks_high;
    c->mcu_blocks_wide = 1;
    c->mcu_blocks_high = 1;
    c->mcu_block_count = 1;
    c->mcu_sample_width = c->h_block_size;
    c->last_column_blocks = 1;
    // Even here the last row is counted in groups of v_factor block rows: 7 block rows with
    // v_factor 2 leave 1, and a remainder of 0 means a full group.
    int rem = static_cast<int>(c->blocks_high % static_cast<uint32_t>(c->v_factor));
    c->last_row_blocks = rem ? rem : c->v_factor;
    o->mcu_block_total = 1;
    o->mcu_block_owner[0] = 0;
    return;
  }
  if (o->scan_component_count < 1 || o->scan_component_count > kMaxScanComponents)
    Error(o, kMsgTooManyComponents, o->scan_component_count, kMaxScanComponents);
  o->mcu_columns = DivRoundUp(o->width, o->max_h_factor * n);
  o->mcu_rows = DivRoundUp(o->height, o->max_v_factor * n);
  o->mcu_block_total = 0;
  for (int i = 0; i < o->scan_component_count; ++i) {
    component_record* c = o->scan_components[i];
    c->mcu_blocks_wide = c->h_factor;
    c->mcu_blocks_high = c->v_factor;
    c->mcu_block_count = c->h_factor * c->v_factor;
    c->mcu_sample_width = c->mcu_blocks_wide * c->h_block_size;
    int rem = static_cast<int>(c->blocks_wide % static_cast<uint32_t>(c->mcu_blocks_wide));
    c->last_column_blocks = rem ? rem : c->mcu_blocks_wide;
    rem = static_cast<int>(c->blocks_high % static_cast<uint32_t>(c->mcu_blocks_high));
    c->last_row_blocks = rem ? rem : c->mcu_blocks_high;
    // Tested before the owners are written, so the total stays within kMaxBlocksInMcu. Factors of
    // 2x2, 1x1 and 1x1 give 6 blocks owned by 0, 0, 0, 0, 1, 2.
    if (o->mcu_block_total + c->mcu_block_count > kMaxBlocksInMcu) Error(o, kMsgMcuTooLarge);
    for (int b = 0; b < c->mcu_block_count; ++b) o->mcu_block_owner[o->mcu_block_total++] = i;
  }
}

// A component keeps the table it had at its first scan, even if the stream
// redefines that table number later.
void SaveQuantTables(decompress_object* o) {
  for (int i = 0; i < o->scan_component_count; ++i) {
    component_record* c = o->scan_components[i];
    if (c->quant) continue;
    int q = c->quant_selector;
    // The selector is an unchecked byte from the frame header, so its range is tested before it
    // indexes the table array.
    if (q < 0 || q >= 4 || !o->quant_tables[q]) Error(o, kMsgQuantTableUndefined, q);
    // A private copy is needed because GetDqt overwrites a redefined table in place.
    auto* copy = AllocSmall<quant_table_record>(o, LIFETIME_IMAGE);
    std::memcpy(copy, o->quant_tables[q], sizeof(*copy));
    c->quant = copy;
  }
}

int ConsumeMarkers(decompress_object* o);

void StartInputPass(decompress_object* o) {
  PerScanSetup(o);
  SaveQuantTables(o);
  o->entropy->begin_pass(o);
  o->coef->begin_input(o);
  o->input_control->consume_input = o->coef->consume_data;
}

void FinishInputPass(decompress_object* o) { o->input_control->consume_input = ConsumeMarkers; }

int ConsumeMarkers(decompress_object* o) {
  input_controller* in = o->input_control;
  // After the end of the image, repeated calls return here without touching the source until
  // ResetInput clears the flag.
  if (in->eoi_reached) return REACHED_EOI;
  for (;;) {
    int result = o->marker->read_markers(o);
    switch (result) {
      case REACHED_SOS:
        if (in->in_headers) {
          // Runs once per image, since an empty scan header moves in_headers to 2.
          if (in->in_headers == 1) InitialSetup(o);
          if (o->scan_component_count == 0) {
            in->in_headers = 2;  // a scan header without components: read on
            continue;
          }
          in->in_headers = 0;
          return REACHED_SOS;  // the master starts the first input pass
        }
        if (!in->has_multiple_scans) Error(o, kMsgUnexpectedScan);
        if (o->scan_component_count == 0) continue;
        StartInputPass(o);
        return REACHED_SOS;
      case REACHED_EOI:
        in->eoi_reached = 1;
        if (in->in_headers) {
          // A stream with tables but no frame header may end here normally; a frame without a scan
          // may not.
          if (o->marker->saw_sof) Error(o, kMsgMissingSos);
        } else if (o->output_scan > o->input_scan) {
          // An output pass waiting for a scan that will never come finishes.
          o->output_scan = o->input_scan;
        }
        return REACHED_EOI;
      default:
        return result;
    }
  }
}

void ResetInput(decompress_object* o) {
  input_controller* in = o->input_control;
  in->consume_input = ConsumeMarkers;
  in->has_multiple_scans = 0;
  in->eoi_reached = 0;
  in->in_headers = 1;
  o->error_handler->reset(Common(o));
  o->marker->reset(o);
  o->coefficient_bits = nullptr;
}

}  // namespace

// The start state is set directly because ResetInput also calls through o->marker and
// o->error_handler, which this routine does not set up.
void InitInputController(decompress_object* o) {
  auto* in = AllocSmall<input_controller>(o, LIFETIME_OBJECT);
  std::memset(in, 0, sizeof(*in));
  o->input_control = in;
  in->consume_input = ConsumeMarkers;
  in->reset_input = ResetInput;
  in->start_input_pass = StartInputPass;
  in->end_input_pass = FinishInputPass;
  in->in_headers = 1;
}

}  // namespace corvel::detail
