// The decoder master: output dimensions and scaled DCT sizes, module
// selection, output passes (including the hidden histogram pass and the
// passes of buffered-image mode), and the output calls of the interface.
#include <cstring>

#include "core/common.h"
#include "decoder/arithmetic_decoder.h"
#include "decoder/coef_controller.h"
#include "decoder/color_deconverter.h"
#include "decoder/decoder_master.h"
#include "decoder/huffman_decoder.h"
#include "decoder/input_controller.h"
#include "decoder/inverse_dct.h"
#include "decoder/main_controller.h"
#include "decoder/merged_upsampler.h"
#include "decoder/post_controller.h"
#include "decoder/quantizer.h"
#include "decoder/quantizer_one_pass.h"
#include "decoder/quantizer_two_pass.h"
#include "decoder/upsampler.h"

namespace corvel::detail {
namespace {

// Turns a parsed header into a working set of decoder modules and drives output passes over them.
// InitDecoderMaster settles the image dimensions first, because the later module choices depend on
// them. OutputPassSetup then prepares a pass and, for two-pass quantization, runs a complete
// hidden pass before the visible one. Progress is kept in o->state and o->rows_read, so a call
// that returns 0 or null because the source suspended can be repeated and goes on where it
// stopped. Coefficient reading takes a shorter path that creates the input side alone, without a
// master record.
constexpr int kMaxScaledSize = 16;
// With the centre 256 entries in, indexes from -256 to 1151 fall inside the table.
constexpr size_t kRangeTableSize = 5 * 256 + 128;
constexpr size_t kRangeTableCenter = 256;

decoder_master* Master(decompress_object* o) { return o->master; }

// The sum is formed in 64 bits so that a large dimension times a block size does not wrap; b must
// not be zero. DivRoundUp(1001 * 4, 8) is 4011 / 8 = 501.
uint32_t DivRoundUp(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Decides whether one module can do upsampling and colour conversion together. It reads the scaled
// block sizes, so the answer holds only once jpeg_calc_output_dimensions has set them.
bool UseMergedUpsampling(decompress_object* o) {
  if (o->smooth_upsampling || o->ccir601) return false;
  if (o->coded_space != COLOR_YCC || o->component_count != 3 || o->output_space != COLOR_RGB ||
      o->out_color_count != 3)
    return false;
  const component_record* c = o->components;
  if (c[0].h_factor != 2 || (c[0].v_factor != 1 && c[0].v_factor != 2)) return false;
  for (int i = 1; i < 3; ++i)
    if (c[i].h_factor != 1 || c[i].v_factor != 1) return false;
  // A component whose inverse DCT already enlarges it no longer has the 2:1 ratio assumed above.
  // With 2x2 sampling at half scale, chroma gets 8x8 blocks against a minimum of 4, and merging is
  // refused.
  for (int i = 0; i < 3; ++i)
    if (c[i].h_block_size != o->min_h_block_size || c[i].v_block_size != o->min_v_block_size) return false;
  return true;
}

// 0 below the range, the sample itself inside, 255 above; the second half
// of the table wraps the inverse DCT's out-of-range results (masked to 10
// bits) back to the right end.
void BuildRangeLimit(decompress_object* o) {
  uint8_t* table = AllocSmall<uint8_t>(o, LIFETIME_IMAGE, kRangeTableSize);
  std::memset(table, 0, 256);
  for (int i = 0; i < 256; ++i) table[256 + i] = static_cast<uint8_t>(i);
  // Seen from range_limit, 256..639 hold 255, 640..1023 hold 0 and 1024..1151 repeat 0..127. For a
  // user that masks to 10 bits and then adds 128, -1 becomes 1023 + 128 = 1151 and reads 127,
  // while -200 becomes 824 + 128 = 952 and reads 0.
  std::memset(table + 512, 255, 384);
  std::memset(table + 896, 0, 384);
  for (int i = 0; i < 128; ++i) table[1280 + i] = static_cast<uint8_t>(i);
  o->range_limit = table + kRangeTableCenter;
}

// Runs twice for a two-pass image. The first call selects the histogram quantizer and sets
// is_dummy_pass; the second finds the flag set, clears it and drains the stored rows without
// restarting the inverse DCT or the coefficient controller.
void PrepareOutputPass(decompress_object* o) {
  decoder_master* m = Master(o);
  if (m->is_dummy_pass) {
    // The histogram pass is over: map the stored image to the palette.
    m->is_dummy_pass = 0;
    o->color_quantize->begin_pass(o, 0);
    o->post->begin_pass(o, BUFFER_DRAIN);
    o->main_buffer->begin_pass(o, BUFFER_DRAIN);
  } else {
    // With a palette already present the current color_quantize stays in place. Otherwise the
    // choice is made anew for each pass, which lets buffered-image mode switch quantizers, but
    // only among those created at the start.
    if (o->quantize && !o->palette) {
      if (o->two_pass && o->enable_two_pass) {
        o->color_quantize = m->two_pass_quantizer;
        m->is_dummy_pass = 1;
      } else if (o->enable_one_pass) {
        o->color_quantize = m->one_pass_quantizer;
      } else {
        Error(o, kMsgBadQuantizeModeChange);
      }
    }
    o->idct->begin_pass(o);
    o->coef->begin_output(o);
    // InitDecoderMaster creates none of these modules for raw output, and no colour converter when
    // upsampling is merged, so the same conditions must guard their use here.
    if (!o->raw_output) {
      if (!m->use_merged) o->color_convert->begin_pass(o);
      o->upsample->begin_pass(o);
      if (o->quantize) o->color_quantize->begin_pass(o, m->is_dummy_pass);
      o->post->begin_pass(o, m->is_dummy_pass ? BUFFER_SAVE_AND_PASS : BUFFER_PASS_THROUGH);
      o->main_buffer->begin_pass(o, BUFFER_PASS_THROUGH);
    }
  }
  if (progress_record* p = o->progress_monitor) {
    p->passes_done = m->pass_number;
    // The total stays steady across the hidden pass: 0 + 2 while it runs, then 1 + 1 once
    // pass_number has advanced.
    p->passes_total = m->pass_number + (m->is_dummy_pass ? 2 : 1);
    // In buffered mode before EOI, one more output pass is likely.
    if (o->buffered_mode && !o->input_control->eoi_reached) p->passes_total += o->enable_two_pass ? 2 : 1;
  }
}

void FinishOutputPass(decompress_object* o) {
  if (o->quantize) o->color_quantize->end_pass(o);
  Master(o)->pass_number++;
}

void ReportRowProgress(decompress_object* o) {
  if (progress_record* p = o->progress_monitor) {
    p->units_done = o->rows_read;
    p->units_total = o->out_height;
    p->on_progress(Common(o));
  }
}

// The common start of the two reading calls; false past the last row.
bool StartReadCall(decompress_object* o, int state) {
  if (o->state != state) Error(o, kMsgBadState, o->state);
  // Reading past the end is a warning and yields zero rows, whereas a call in the wrong state is
  // an error.
  if (o->rows_read >= o->out_height) {
    Warn(o, kMsgTooManyScanlines);
    return false;
  }
  ReportRowProgress(o);
  return true;
}

// Prepares the output pass and runs any histogram pass before it; false
// when the source suspended (the state stays DECODER_PREPARING_OUTPUT).
bool OutputPassSetup(decompress_object* o) {
  decoder_master* m = Master(o);
  // A state already at DECODER_PREPARING_OUTPUT means an earlier call suspended. Preparing again
  // would reset rows_read and restart the histogram pass, so it is skipped.
  if (o->state != DECODER_PREPARING_OUTPUT) {
    m->prepare_output_pass(o);
    o->rows_read = 0;
    o->state = DECODER_PREPARING_OUTPUT;
  }
  while (m->is_dummy_pass) {
    while (o->rows_read < o->out_height) {
      ReportRowProgress(o);
      uint32_t before = o->rows_read;
      // No output buffer and zero available rows: the pass just feeds the histogram and the stored
      // image. Row progress goes straight into rows_read, and an unchanged value is the sign of
      // suspension.
      o->main_buffer->process_rows(o, nullptr, &o->rows_read, 0);
      if (o->rows_read == before) return false;
    }
    m->finish_output_pass(o);
    // This second preparation clears is_dummy_pass, which ends the outer loop.
    m->prepare_output_pass(o);
    o->rows_read = 0;
  }
  o->state = o->raw_output ? DECODER_RAW : DECODER_SCANLINES;
  return true;
}

void CountProgress(decompress_object* o, int result) {
  progress_record* p = o->progress_monitor;
  if (!p || (result != ROW_COMPLETED && result != REACHED_SOS)) return;
  // The unit total is an estimate made before the number of scans is known. When the count reaches
  // it, another scan's worth is added: with 10 iMCU rows and 30 units expected, the 30th unit
  // raises the total to 40.
  if (++p->units_done >= p->units_total) p->units_total += o->imcu_rows;
}

void SelectQuantizers(decompress_object* o, decoder_master* m) {
  if (o->raw_output) Error(o, kMsgNotImplemented);
  if (o->out_color_count != 3) {
    // The histogram quantizer handles three components only.
    o->enable_one_pass = 1;
    o->enable_two_pass = 0;
    o->enable_external_palette = 0;
    o->palette = nullptr;
  } else if (o->palette) {
    // A supplied palette is served by the two-pass quantizer too, which is why that module is
    // created for either flag below.
    o->enable_external_palette = 1;
  } else if (o->two_pass) {
    o->enable_two_pass = 1;
  } else {
    o->enable_one_pass = 1;
  }
  // Each creation leaves its module in color_quantize, so the pointer is saved before the next one
  // replaces it. When both exist the two-pass one is created last and stays current, as a supplied
  // palette needs.
  if (o->enable_one_pass) {
    InitOnePassQuantizer(o);
    m->one_pass_quantizer = o->color_quantize;
  }
  if (o->enable_two_pass || o->enable_external_palette) {
    InitTwoPassQuantizer(o);
    m->two_pass_quantizer = o->color_quantize;
  }
}

}  // namespace

void InitDecoderMaster(decompress_object* o) {
  auto* m = AllocSmall<decoder_master>(o, LIFETIME_IMAGE);
  // Zeroing matters beyond tidiness: is_dummy_pass must start clear, and jpeg_new_colormap tests
  // two_pass_quantizer for null.
  std::memset(m, 0, sizeof(*m));
  o->master = m;
  m->prepare_output_pass = PrepareOutputPass;
  m->finish_output_pass = FinishOutputPass;

  // Requires the state to be still DECODER_HEADER_READY, so jpeg_start_decompress changes it only
  // after this function returns.
  jpeg_calc_output_dimensions(o);
  BuildRangeLimit(o);
  m->pass_number = 0;
  m->use_merged = UseMergedUpsampling(o);
  // The application's enable flags count only when quantizing in buffered-image mode. Elsewhere
  // they are cleared, so that SelectQuantizers turns on exactly the one it needs.
  if (!o->quantize || !o->buffered_mode) {
    o->enable_one_pass = 0;
    o->enable_two_pass = 0;
    o->enable_external_palette = 0;
  }
  if (o->quantize) SelectQuantizers(o, m);
  if (!o->raw_output) {
    if (m->use_merged) {
      InitMergedUpsampler(o);
    } else {
      InitColorDeconverter(o);
      InitUpsampler(o);
    }
    // Must follow SelectQuantizers, which may have just set or cleared enable_two_pass.
    InitPostController(o, o->enable_two_pass);
  }
  InitInverseDct(o);
  if (o->is_arithmetic)
    InitArithmeticDecoder(o);
  else
    InitHuffmanDecoder(o);
  // Several scans, or repeated output passes, need the coefficients of the whole image kept.
  InitCoefController(o, o->input_control->has_multiple_scans || o->buffered_mode);
  if (!o->raw_output) InitMainController(o, false);
  // Comes after the module creation above, so that arrays requested there are included, and before
  // input starts to fill them.
  o->memory->realize_virtual_arrays(Common(o));
  o->input_control->start_input_pass(o);

  if (progress_record* p = o->progress_monitor; p && !o->buffered_mode && o->input_control->has_multiple_scans) {
    // A guess at the scan count: a progressive image with three components is taken as 2 + 9 = 11
    // scans, so 20 iMCU rows give 220 units.
    long per_row = o->is_progressive ? 2 + 3L * o->component_count : o->component_count;
    p->units_done = 0;
    p->units_total = static_cast<long>(o->imcu_rows) * per_row;
    p->passes_done = 0;
    p->passes_total = o->enable_two_pass ? 3 : 2;
    m->pass_number = 1;  // the input pass counts as the first
  }
}

}  // namespace corvel::detail

using namespace corvel::detail;

extern "C" {

void jpeg_core_output_dimensions(decompress_object* o) {
  const uint64_t n = o->scale_numerator, d = o->scale_denominator;
  const uint64_t b = static_cast<uint64_t>(o->dct_size);
  // Finds the smallest block size k with k / dct_size at least the requested scale, capped at 16.
  // For a dct_size of 8, 1/2 gives 4 and 1/3 gives 3, so the real scale may be larger than the one
  // asked for.
  int k = 1;
  while (k < kMaxScaledSize && d * static_cast<uint64_t>(k) < n * b) ++k;
  o->out_width = DivRoundUp(uint64_t{o->width} * static_cast<uint64_t>(k), b);
  o->out_height = DivRoundUp(uint64_t{o->height} * static_cast<uint64_t>(k), b);
  o->min_h_block_size = k;
  o->min_v_block_size = k;
  for (int ci = 0; ci < o->component_count; ++ci) {
    o->components[ci].h_block_size = k;
    o->components[ci].v_block_size = k;
  }
}

void jpeg_calc_output_dimensions(decompress_object* o) {
  if (o->state != DECODER_HEADER_READY) Error(o, kMsgBadState, o->state);
  jpeg_core_output_dimensions(o);
  const int limit = o->smooth_upsampling ? 8 : 4;
  for (int ci = 0; ci < o->component_count; ++ci) {
    component_record* c = &o->components[ci];
    // Doubles a subsampled component's transform while its sampling factor allows, so the inverse
    // DCT does the upsampling. With 4x1 luma, 1x1 chroma, a minimum of 4 and smoothing on, the
    // width grows to 16 and the height stays 4; the ratio check then cuts the width to 8.
    int s = 1;
    while (o->min_h_block_size * s <= limit && o->max_h_factor % (c->h_factor * 2 * s) == 0) s *= 2;
    c->h_block_size = o->min_h_block_size * s;
    s = 1;
    while (o->min_v_block_size * s <= limit && o->max_v_factor % (c->v_factor * 2 * s) == 0) s *= 2;
    c->v_block_size = o->min_v_block_size * s;
    // Inverse transforms exist for aspect ratios up to 2 only.
    if (c->h_block_size > c->v_block_size * 2)
      c->h_block_size = c->v_block_size * 2;
    else if (c->v_block_size > c->h_block_size * 2)
      c->v_block_size = c->h_block_size * 2;
  }
  const uint64_t b = static_cast<uint64_t>(o->dct_size);
  for (int ci = 0; ci < o->component_count; ++ci) {
    component_record* c = &o->components[ci];
    // Rounds up to cover partial samples: width 101 at full scale, with chroma factor 1 of 2 and
    // 8-sample blocks, gives 808 / 16, hence 51.
    c->sampled_width = DivRoundUp(uint64_t{o->width} * static_cast<uint64_t>(c->h_factor * c->h_block_size),
                                  static_cast<uint64_t>(o->max_h_factor) * b);
    c->sampled_height = DivRoundUp(uint64_t{o->height} * static_cast<uint64_t>(c->v_factor * c->v_block_size),
                                   static_cast<uint64_t>(o->max_v_factor) * b);
  }
  switch (o->output_space) {
    case COLOR_GRAY: o->out_color_count = 1; break;
    case COLOR_RGB:
    case COLOR_YCC: o->out_color_count = 3; break;
    case COLOR_CMYK:
    case COLOR_YCCK: o->out_color_count = 4; break;
    default: o->out_color_count = o->component_count; break;
  }
  // Quantized output is one palette index per pixel.
  o->out_samples = o->quantize ? 1 : o->out_color_count;
  o->recommended_rows = UseMergedUpsampling(o) ? o->max_v_factor : 1;
}

uint8_t jpeg_start_decompress(decompress_object* o) {
  if (o->state == DECODER_HEADER_READY) {
    InitDecoderMaster(o);
    if (o->buffered_mode) {
      o->state = DECODER_BUFFERED_IMAGE;
      return 1;
    }
    // Set before reading, so a repeated call after suspension does not create the modules again.
    o->state = DECODER_PRELOADING;
  }
  if (o->state == DECODER_PRELOADING) {
    if (o->input_control->has_multiple_scans) {
      for (;;) {
        if (progress_record* p = o->progress_monitor) p->on_progress(Common(o));
        int result = o->input_control->consume_input(o);
        if (result == SUSPENDED) return 0;
        if (result == REACHED_EOI) break;
        CountProgress(o, result);
      }
    }
    // All scans are in by now, so the output shows the last one.
    o->output_scan = o->input_scan;
  } else if (o->state != DECODER_PREPARING_OUTPUT) {
    Error(o, kMsgBadState, o->state);
  }
  return OutputPassSetup(o);
}

uint32_t jpeg_read_scanlines(decompress_object* o, uint8_t** rows, uint32_t max_rows) {
  if (!StartReadCall(o, DECODER_SCANLINES)) return 0;
  // Stays 0 if the source suspends, leaving rows_read untouched.
  uint32_t count = 0;
  o->main_buffer->process_rows(o, rows, &count, max_rows);
  o->rows_read += count;
  return count;
}

uint32_t jpeg_read_raw_data(decompress_object* o, uint8_t*** planes, uint32_t max_rows) {
  if (!StartReadCall(o, DECODER_RAW)) return 0;
  // Raw data moves one whole iMCU row per call: 2 * 8 = 16 rows for 2x2 sampling at full size. The
  // last call also counts 16, so rows_read may end above out_height.
  uint32_t rows = static_cast<uint32_t>(o->max_v_factor * o->min_v_block_size);
  if (max_rows < rows) Error(o, kMsgBufferTooSmall);
  if (!o->coef->decompress_data(o, planes)) return 0;
  o->rows_read += rows;
  return rows;
}

uint8_t jpeg_start_output(decompress_object* o, int scan_number) {
  if (o->state != DECODER_BUFFERED_IMAGE && o->state != DECODER_PREPARING_OUTPUT) Error(o, kMsgBadState, o->state);
  if (scan_number <= 0) scan_number = 1;
  // Before the end of the input a scan not yet reached may be requested; afterwards the number is
  // cut to the last scan that arrived.
  if (o->input_control->eoi_reached && scan_number > o->input_scan) scan_number = o->input_scan;
  o->output_scan = scan_number;
  return OutputPassSetup(o);
}

uint8_t jpeg_finish_output(decompress_object* o) {
  if ((o->state == DECODER_SCANLINES || o->state == DECODER_RAW) && o->buffered_mode) {
    o->master->finish_output_pass(o);
    // Recorded before the loop below, so a retry after suspension does not finish the same pass
    // twice.
    o->state = DECODER_OUTPUT_PASS_DONE;
  } else if (o->state != DECODER_OUTPUT_PASS_DONE) {
    Error(o, kMsgBadState, o->state);
  }
  // Reads on until the input is past the scan just shown, so the next output pass has newer data
  // unless the image has ended.
  while (o->input_scan <= o->output_scan && !o->input_control->eoi_reached) {
    if (o->input_control->consume_input(o) == SUSPENDED) return 0;
  }
  o->state = DECODER_BUFFERED_IMAGE;
  return 1;
}

void jpeg_new_colormap(decompress_object* o) {
  if (o->state != DECODER_BUFFERED_IMAGE) Error(o, kMsgBadState, o->state);
  decoder_master* m = o->master;
  if (o->quantize && o->enable_external_palette && o->palette && m->two_pass_quantizer) {
    o->color_quantize = m->two_pass_quantizer;
    o->color_quantize->new_palette(o);
    // The new palette needs no histogram pass.
    m->is_dummy_pass = 0;
  } else {
    Error(o, kMsgBadQuantizeModeChange);
  }
}

virtual_array** jpeg_read_coefficients(decompress_object* o) {
  if (o->state == DECODER_HEADER_READY) {
    // Makes the final check accept this path, which otherwise sets up no output modules.
    o->buffered_mode = 1;
    jpeg_core_output_dimensions(o);
    if (o->is_arithmetic)
      InitArithmeticDecoder(o);
    else
      InitHuffmanDecoder(o);
    InitCoefController(o, true);
    o->memory->realize_virtual_arrays(Common(o));
    o->input_control->start_input_pass(o);
    if (progress_record* p = o->progress_monitor) {
      // Unlike the estimate in InitDecoderMaster, this one covers single-scan images too, since
      // here they are also absorbed before any result is returned.
      long per_row = o->is_progressive                    ? 3L * o->component_count + 2
                     : o->input_control->has_multiple_scans ? o->component_count
                                                            : 1;
      p->units_done = 0;
      p->units_total = static_cast<long>(o->imcu_rows) * per_row;
      p->passes_done = 0;
      p->passes_total = 1;
    }
    o->state = DECODER_COEFFICIENTS;
  }
  if (o->state == DECODER_COEFFICIENTS) {
    for (;;) {
      if (progress_record* p = o->progress_monitor) p->on_progress(Common(o));
      int result = o->input_control->consume_input(o);
      if (result == SUSPENDED) return nullptr;
      if (result == REACHED_EOI) break;
      CountProgress(o, result);
    }
    o->state = DECODER_STOPPING;
  }
  // Repeated calls return the same arrays. After a buffered-image start they are returned at once,
  // without absorbing further input.
  if ((o->state == DECODER_STOPPING || o->state == DECODER_BUFFERED_IMAGE) && o->buffered_mode)
    return o->coef->block_arrays;
  Error(o, kMsgBadState, o->state);
}

}  // extern "C"
