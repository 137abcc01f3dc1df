// The pass controller: coded geometry, scan-script checks, per-scan MCU
// layout, and the sequence of passes (main, statistics gathering, output)
// that single- and multi-pass compression runs through.
#include "core/common.h"
#include "encoder/coef_buffer.h"
#include "encoder/color_converter.h"
#include "encoder/downsampler.h"
#include "encoder/forward_dct.h"
#include "encoder/huffman_encoder.h"
#include "encoder/marker_writer.h"
#include "encoder/pass_controller.h"
#include "encoder/preprocessor.h"
#include "encoder/row_buffer.h"

namespace corvel::detail {
namespace {

// Turns the compression settings into checked block geometry and then steps through the passes.
// InitPassController sets sizes and factors, validates a script if there is one, and fixes the
// first pass kind and the pass count. BeginPass then picks a scan, lays out its MCUs and starts
// the modules, and EndPass chooses the next kind. PassState carries the position between calls, so
// begin_pass and end_pass have to alternate. With optimized tables a scan normally takes a
// gathering pass and an output pass, the main pass doing the gathering for scan 0.
enum class PassKind { kMain, kGather, kOutput };

// pub has to stay the first member: the object stores a pointer to it, and State casts that
// pointer back to the whole PassState.
struct PassState {
  pass_controller pub;
  PassKind kind;
  int pass_index;
  int pass_count;
  int scan_index;
};

PassState* State(compress_object* c) { return reinterpret_cast<PassState*>(c->pass_control); }

// Works in 64 bits, so that products such as width times block size do not overflow; 100 over 16
// gives 115 / 16 = 7. b must not be 0.
uint32_t DivRoundUp(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

void ValidateScript(compress_object* c) {
  if (c->scan_count <= 0) Error(c, kMsgBadScanScript, 0);
  // For progressive scripts, the last successive-approximation bit sent for
  // each coefficient of each component (-1: nothing yet); for sequential
  // ones, whether each component was sent.
  int last_bit[kMaxComponents][64];
  bool sent[kMaxComponents] = {};
  const scan_entry* script = c->scan_script;
  // The first scan alone decides the mode: a range other than 0 to 63 makes the whole script
  // progressive, and the later scans are held to that mode's rules.
  if (script[0].Ss != 0 || script[0].Se != 63) {
    c->progressive = 1;
    for (auto& row : last_bit)
      for (int& b : row) b = -1;
  } else {
    c->progressive = 0;
  }
  for (int n = 1; n <= c->scan_count; ++n) {
    const scan_entry& s = script[n - 1];
    if (s.comps < 1 || s.comps > kMaxScanComponents) Error(c, kMsgTooManyComponents, s.comps, kMaxScanComponents);
    for (int i = 0; i < s.comps; ++i) {
      const int ci = s.comp_index[i];
      if (ci < 0 || ci >= c->component_count) Error(c, kMsgBadScanScript, n);
      // Strictly rising indices rule out a component listed twice in one scan.
      if (i > 0 && ci <= s.comp_index[i - 1]) Error(c, kMsgBadScanScript, n);
    }
    if (c->progressive) {
      if (s.Ss < 0 || s.Ss > 63 || s.Se < s.Ss || s.Se > 63 || s.Ah < 0 || s.Ah > 10 || s.Al < 0 || s.Al > 10)
        Error(c, kMsgBadProgressionScript, n);
      // A scan starting at 0 may carry only the DC coefficient, and an AC scan may hold only one
      // component.
      if (s.Ss == 0 ? s.Se != 0 : s.comps != 1) Error(c, kMsgBadProgressionScript, n);
      for (int i = 0; i < s.comps; ++i) {
        int* bits = last_bit[s.comp_index[i]];
        if (s.Ss != 0 && bits[0] < 0) Error(c, kMsgBadProgressionScript, n);
        for (int k = s.Ss; k <= s.Se; ++k) {
          // The first scan to send a coefficient must have Ah 0; each later one refines it by
          // exactly one bit. With 2 recorded, only Ah 2 with Al 1 passes, and 1 is recorded next.
          if (bits[k] < 0) {
            if (s.Ah != 0) Error(c, kMsgBadProgressionScript, n);
          } else if (s.Ah != bits[k] || s.Al != s.Ah - 1) {
            Error(c, kMsgBadProgressionScript, n);
          }
          bits[k] = s.Al;
        }
      }
    } else {
      if (s.Ss != 0 || s.Se != 63 || s.Ah != 0 || s.Al != 0) Error(c, kMsgBadProgressionScript, n);
      for (int i = 0; i < s.comps; ++i) {
        const int ci = s.comp_index[i];
        if (sent[ci]) Error(c, kMsgBadScanScript, n);
        sent[ci] = true;
      }
    }
  }
  // In progressive mode it is enough that a component's DC was sent; its AC coefficients may be
  // left out.
  for (int ci = 0; ci < c->component_count; ++ci) {
    if (c->progressive ? last_bit[ci][0] < 0 : !sent[ci]) Error(c, kMsgScanScriptIncomplete);
  }
}

// Drops the entries of a script that only carry coefficients a small block
// does not have, and cuts the others to the last coefficient it has.
void ReduceScript(compress_object* c) {
  scan_entry* script = const_cast<scan_entry*>(c->scan_script);
  int kept = 0;
  for (int i = 0; i < c->scan_count; ++i) {
    // Entries are compacted in place; kept never gets ahead of i, so none is overwritten before it
    // is read. At dct_size 4 max_coef_index is 15: a 1 to 63 scan becomes 1 to 15, and a 16 to 63
    // scan is dropped.
    if (script[i].Ss > c->max_coef_index) continue;
    script[kept] = script[i];
    if (script[kept].Se > c->max_coef_index) script[kept].Se = c->max_coef_index;
    ++kept;
  }
  c->scan_count = kept;
}

// Without a script, one scan holds all components. A sequential script supplies only the component
// list and goes on to the full-range values at the end, while a progressive one returns early with
// its own.
void SelectScan(compress_object* c) {
  PassState* st = State(c);
  if (c->scan_script) {
    const scan_entry& s = c->scan_script[st->scan_index];
    c->scan_component_count = s.comps;
    for (int i = 0; i < s.comps; ++i) c->scan_components[i] = &c->components[s.comp_index[i]];
    if (c->progressive) {
      c->scan_Ss = s.Ss;
      c->scan_Se = s.Se;
      c->scan_Ah = s.Ah;
      c->scan_Al = s.Al;
      return;
    }
  } else {
    if (c->component_count > kMaxScanComponents)
      Error(c, kMsgTooManyComponents, c->component_count, kMaxScanComponents);
    c->scan_component_count = c->component_count;
    for (int i = 0; i < c->component_count; ++i) c->scan_components[i] = &c->components[i];
  }
  c->scan_Ss = 0;
  c->scan_Se = c->dct_size * c->dct_size - 1;
  c->scan_Ah = 0;
  c->scan_Al = 0;
}

void ScanGeometry(compress_object* c) {
  // A lone component is coded one block per MCU over its own block grid, whatever its sampling
  // factors. A 100 by 100 image with 8-sample blocks and 2x2 luma has 13 MCU columns in a
  // luma-only scan, but 7 in an interleaved one.
  if (c->scan_component_count == 1) {
    component_record* comp = c->scan_components[0];
    c->mcu_columns = comp->blocks_wide;
    c->mcu_rows = comp->blocks_high;
    comp->mcu_blocks_wide = comp->mcu_blocks_high = comp->mcu_block_count = 1;
    comp->mcu_sample_width = comp->h_block_size;
    comp->last_column_blocks = 1;
    // Although an MCU is one block here, the remainder is taken against v_factor: 13 block rows at
    // factor 2 leave 1 in the last group.
    const int rem = static_cast<int>(comp->blocks_high % static_cast<uint32_t>(comp->v_factor));
    comp->last_row_blocks = rem == 0 ? comp->v_factor : rem;
    c->mcu_block_total = 1;
    c->mcu_block_owner[0] = 0;
  } else {
    if (c->scan_component_count < 1 || c->scan_component_count > kMaxScanComponents)
      Error(c, kMsgTooManyComponents, c->scan_component_count, kMaxScanComponents);
    c->mcu_columns = DivRoundUp(c->coded_width, static_cast<uint64_t>(c->max_h_factor) * c->dct_size);
    c->mcu_rows = DivRoundUp(c->coded_height, static_cast<uint64_t>(c->max_v_factor) * c->dct_size);
    c->mcu_block_total = 0;
    for (int i = 0; i < c->scan_component_count; ++i) {
      component_record* comp = c->scan_components[i];
      comp->mcu_blocks_wide = comp->h_factor;
      comp->mcu_blocks_high = comp->v_factor;
      comp->mcu_block_count = comp->h_factor * comp->v_factor;
      comp->mcu_sample_width = comp->h_factor * comp->h_block_size;
      int rem = static_cast<int>(comp->blocks_wide % static_cast<uint32_t>(comp->h_factor));
      comp->last_column_blocks = rem == 0 ? comp->h_factor : rem;
      rem = static_cast<int>(comp->blocks_high % static_cast<uint32_t>(comp->v_factor));
      comp->last_row_blocks = rem == 0 ? comp->v_factor : rem;
      // Has to precede the loop below, which writes one mcu_block_owner entry per block: the
      // component's position in the scan, not its index in the image.
      if (c->mcu_block_total + comp->mcu_block_count > kMaxBlocksInMcu) Error(c, kMsgMcuTooLarge);
      for (int b = 0; b < comp->mcu_block_count; ++b) c->mcu_block_owner[c->mcu_block_total++] = i;
    }
  }
  // An interval given in MCU rows depends on this scan's mcu_columns, so it is converted anew for
  // each scan. It is capped at 65535, the largest value a 16-bit restart interval can hold.
  if (c->restart_rows > 0) {
    const uint64_t mcus = static_cast<uint64_t>(c->restart_rows) * c->mcu_columns;
    c->restart_mcus = mcus > 65535 ? 65535u : static_cast<uint32_t>(mcus);
  }
}

void ReportPasses(compress_object* c) {
  PassState* st = State(c);
  st->pub.final_pass = st->pass_index == st->pass_count - 1;
  if (c->progress_monitor) {
    c->progress_monitor->passes_done = st->pass_index;
    c->progress_monitor->passes_total = st->pass_count;
  }
}

void BeginPass(compress_object* c) {
  PassState* st = State(c);
  switch (st->kind) {
    case PassKind::kMain:
      SelectScan(c);
      ScanGeometry(c);
      if (!c->raw_input) {
        c->color_converter->start(c);
        c->downsampler->start(c);
        c->preprocessor->start(c, BUFFER_PASS_THROUGH);
      }
      c->forward_dct->start(c);
      // With optimize_tables set, this pass gathers statistics for scan 0 instead of writing it,
      // and the coefficients are saved for the passes that follow.
      c->entropy_encoder->start(c, c->optimize_tables);
      c->coef_buffer->start(c, st->pass_count > 1 ? BUFFER_SAVE_AND_PASS : BUFFER_PASS_THROUGH);
      c->row_buffer->start(c, BUFFER_PASS_THROUGH);
      // Headers wait for the first row, so that the caller's own markers can
      // still be written after jpeg_start_compress.
      st->pub.needs_startup = c->optimize_tables ? 0 : 1;
      break;
    case PassKind::kGather:
      SelectScan(c);
      ScanGeometry(c);
      if (c->scan_Ss != 0 || c->scan_Ah == 0) {
        c->entropy_encoder->start(c, 1);
        c->coef_buffer->start(c, BUFFER_DRAIN);
        st->pub.needs_startup = 0;
        break;
      }
      // A DC refinement scan uses no Huffman table: nothing to gather.
      ++st->pass_index;
      // The skipped gathering pass still counts in pass_index, so that the total of two passes per
      // scan holds. The fallthrough starts the output pass for the scan selected above.
      st->kind = PassKind::kOutput;
      [[fallthrough]];
    case PassKind::kOutput:
      // With optimized tables the preceding main or gathering step has already selected this scan,
      // and scan_index has not moved since.
      if (!c->optimize_tables) {
        SelectScan(c);
        ScanGeometry(c);
      }
      c->entropy_encoder->start(c, 0);
      c->coef_buffer->start(c, BUFFER_DRAIN);
      // The frame header goes out once. When the main pass wrote scan 0, StartOutput has already
      // put it out and the output passes begin at scan 1.
      if (st->scan_index == 0) c->marker_writer->put_frame_header(c);
      c->marker_writer->put_scan_header(c);
      st->pub.needs_startup = 0;
      break;
  }
  ReportPasses(c);
}

void StartOutput(compress_object* c) {
  State(c)->pub.needs_startup = 0;
  c->marker_writer->put_frame_header(c);
  c->marker_writer->put_scan_header(c);
}

void EndPass(compress_object* c) {
  PassState* st = State(c);
  c->entropy_encoder->end_pass(c);
  switch (st->kind) {
    case PassKind::kMain:
      st->kind = PassKind::kOutput;
      // Without optimization the main pass has already written scan 0, so the next pass takes scan
      // 1. With it, scan 0 has only been gathered and stays current for its output pass.
      if (!c->optimize_tables) ++st->scan_index;
      break;
    case PassKind::kGather:
      st->kind = PassKind::kOutput;
      break;
    case PassKind::kOutput:
      ++st->scan_index;
      st->kind = c->optimize_tables ? PassKind::kGather : PassKind::kOutput;
      break;
  }
  ++st->pass_index;
}

// Block size of one component in one direction: doubled while the smallest
// size allows and the sampling ratio leaves room for a 2:1 reduction inside
// the transform.
int ChooseBlockSize(int min_size, int max_factor, int factor, int limit) {
  // With min_size 8, max_factor 2, factor 1 and limit 8, s doubles once and the result is 16. With
  // limit 4 the loop never doubles and the result is 8.
  int s = 1;
  while (min_size * s <= limit && max_factor % (factor * s * 2) == 0) s *= 2;
  return min_size * s;
}

}  // namespace

void CalcJpegDimensions(compress_object* c) {
  if (c->width >= (1u << 24) || c->height >= (1u << 24)) Error(c, kMsgImageTooBig, 65500);
  const uint64_t n = static_cast<uint64_t>(c->dct_size > 0 ? c->dct_size : 8);
  const uint64_t num = c->scale_numerator, den = c->scale_denominator;
  int k;
  // k becomes the smallest block size from 1 to 16 with num * k >= den * n, and 16 if none
  // qualifies; the coded size is then the image size times n / k, rounded up. With n = 8, scale
  // 1/1 gives k = 8 and scale 1/2 gives k = 16, so a width of 100 is coded as 50.
  if (num >= den * n) {
    k = 1;
  } else {
    k = 16;
    for (int i = 2; i <= 15; ++i) {
      if (num * static_cast<uint64_t>(i) >= den * n) {
        k = i;
        break;
      }
    }
  }
  c->coded_width = DivRoundUp(static_cast<uint64_t>(c->width) * n, static_cast<uint64_t>(k));
  c->coded_height = DivRoundUp(static_cast<uint64_t>(c->height) * n, static_cast<uint64_t>(k));
  c->min_h_block_size = k;
  c->min_v_block_size = k;
}

void InitPassController(compress_object* c, bool transcoding) {
  auto* st = AllocSmall<PassState>(c, LIFETIME_IMAGE);
  c->pass_control = &st->pub;
  st->pub.begin_pass = BeginPass;
  st->pub.start_output = StartOutput;
  st->pub.end_pass = EndPass;
  st->pub.needs_startup = 0;
  st->pub.final_pass = 0;

  if (transcoding) {
    if (c->min_h_block_size != c->min_v_block_size)
      Error(c, kMsgBadDctSize, c->min_h_block_size, c->min_v_block_size);
    // The coefficients come at the source's block size.
    c->dct_size = c->min_h_block_size;
  } else {
    CalcJpegDimensions(c);
  }
  if (c->dct_size < 1 || c->dct_size > 16) Error(c, kMsgBadDctSize, c->dct_size, c->dct_size);
  c->coef_order = NaturalOrderFor(c->dct_size);
  c->max_coef_index = c->dct_size < 8 ? c->dct_size * c->dct_size - 1 : 63;

  if (c->coded_height == 0 || c->coded_width == 0 || c->component_count <= 0 || c->input_channels <= 0)
    Error(c, kMsgEmptyImage);
  if (c->coded_width > 65500 || c->coded_height > 65500) Error(c, kMsgImageTooBig, 65500);
  if (c->precision != 8) Error(c, kMsgBadPrecision, c->precision);
  if (c->component_count > kMaxComponents) Error(c, kMsgTooManyComponents, c->component_count, kMaxComponents);

  // The maxima need a loop of their own, since the block sizes chosen in the next one depend on
  // the factors of all components.
  c->max_h_factor = 1;
  c->max_v_factor = 1;
  for (int ci = 0; ci < c->component_count; ++ci) {
    const component_record& comp = c->components[ci];
    if (comp.h_factor < 1 || comp.h_factor > 4 || comp.v_factor < 1 || comp.v_factor > 4)
      Error(c, kMsgBadSampling);
    if (comp.h_factor > c->max_h_factor) c->max_h_factor = comp.h_factor;
    if (comp.v_factor > c->max_v_factor) c->max_v_factor = comp.v_factor;
  }
  const int limit = c->dct_scaled_chroma ? 8 : 4;
  const uint64_t n = static_cast<uint64_t>(c->dct_size);
  for (int ci = 0; ci < c->component_count; ++ci) {
    component_record* comp = &c->components[ci];
    comp->index = ci;
    comp->h_block_size = ChooseBlockSize(c->min_h_block_size, c->max_h_factor, comp->h_factor, limit);
    comp->v_block_size = ChooseBlockSize(c->min_v_block_size, c->max_v_factor, comp->v_factor, limit);
    // Keeps the two block dimensions within a ratio of 2:1, so 16 by 4 becomes 8 by 4.
    if (comp->h_block_size > 2 * comp->v_block_size) {
      comp->h_block_size = 2 * comp->v_block_size;
    } else if (comp->v_block_size > 2 * comp->h_block_size) {
      comp->v_block_size = 2 * comp->h_block_size;
    }
    const uint64_t hmax = static_cast<uint64_t>(c->max_h_factor), vmax = static_cast<uint64_t>(c->max_v_factor);
    // With dct_size 8, a component of factor 1 against a maximum of 2 in a 100-wide image gets 7
    // blocks. At h_block_size 16 its sampled_width is still 100, the transform doing the halving;
    // at 8 it is 50.
    comp->blocks_wide = DivRoundUp(static_cast<uint64_t>(c->coded_width) * comp->h_factor, hmax * n);
    comp->blocks_high = DivRoundUp(static_cast<uint64_t>(c->coded_height) * comp->v_factor, vmax * n);
    comp->sampled_width =
        DivRoundUp(static_cast<uint64_t>(c->coded_width) * comp->h_factor * comp->h_block_size, hmax * n);
    comp->sampled_height =
        DivRoundUp(static_cast<uint64_t>(c->coded_height) * comp->v_factor * comp->v_block_size, vmax * n);
    comp->needed = 1;
  }
  c->imcu_rows = DivRoundUp(c->coded_height, static_cast<uint64_t>(c->max_v_factor) * n);

  if (c->scan_script) {
    ValidateScript(c);
    if (c->dct_size < 8) ReduceScript(c);
  } else {
    c->progressive = 0;
    c->scan_count = 1;
  }
  // Has to follow ValidateScript, which sets progressive, and precede the choice of first pass and
  // pass count below, which depend on the result.
  if ((c->progressive || c->dct_size < 8) && !c->arithmetic) c->optimize_tables = 1;

  if (transcoding) {
    st->kind = c->optimize_tables ? PassKind::kGather : PassKind::kOutput;
  } else {
    st->kind = PassKind::kMain;
  }
  st->scan_index = 0;
  st->pass_index = 0;
  st->pass_count = c->optimize_tables ? 2 * c->scan_count : c->scan_count;
}

}  // namespace corvel::detail
