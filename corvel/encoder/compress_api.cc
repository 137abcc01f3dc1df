// The compression calls: start, rows in (full-size or raw), finish, the
// caller's markers, tables-only streams.
#include "core/common.h"
#include "encoder/arithmetic_encoder.h"
#include "encoder/coef_buffer.h"
#include "encoder/color_converter.h"
#include "encoder/downsampler.h"
#include "encoder/forward_dct.h"
#include "encoder/huffman_encoder.h"
#include "encoder/marker_writer.h"
#include "encoder/parameters.h"
#include "encoder/pass_controller.h"
#include "encoder/preprocessor.h"
#include "encoder/row_buffer.h"

using namespace corvel::detail;

namespace {

// Drives a compression from start to finish. jpeg_start_compress builds the modules, writes the
// stream header and begins the first pass; jpeg_write_scanlines or jpeg_write_raw_data then feed
// rows until next_row reaches the height; jpeg_finish_compress ends that pass, runs the remaining
// ones from stored coefficients and closes the stream. The `state` field decides which calls are
// allowed. The caller's markers go between the start and the first rows, while jpeg_write_tables
// stands apart.
void ReportProgress(compress_object* c, long done, long total) {
  if (!c->progress_monitor) return;
  c->progress_monitor->units_done = done;
  c->progress_monitor->units_total = total;
  c->progress_monitor->on_progress(Common(c));
}

void CheckMarkerState(compress_object* c) {
  if (c->next_row != 0 ||
      (c->state != ENCODER_SCANLINES && c->state != ENCODER_RAW && c->state != ENCODER_COEFFICIENTS))
    Error(c, kMsgBadState, c->state);
}

}  // namespace

extern "C" {

void jpeg_suppress_tables(compress_object* c, uint8_t suppress) {
  for (int i = 0; i < 4; ++i) {
    // 0 marks a table as not yet written, so that it goes out again; non-zero marks it as already
    // sent.
    if (c->quant_tables[i]) c->quant_tables[i]->emitted = suppress;
    if (c->dc_tables[i]) c->dc_tables[i]->emitted = suppress;
    if (c->ac_tables[i]) c->ac_tables[i]->emitted = suppress;
  }
}

void jpeg_calc_jpeg_dimensions(compress_object* c) { CalcJpegDimensions(c); }

void jpeg_start_compress(compress_object* c, uint8_t send_all_tables) {
  RequireState(c, ENCODER_START);
  if (send_all_tables) jpeg_suppress_tables(c, 0);
  c->error_handler->reset(Common(c));
  c->destination->open_output(c);

  InitPassController(c, false);
  if (!c->raw_input) {
    InitColorConverter(c);
    InitDownsampler(c);
    InitPreprocessor(c, false);
  }
  InitForwardDct(c);
  if (c->arithmetic)
    InitArithmeticEncoder(c);
  else
    InitHuffmanEncoder(c);
  // Several scans, or a statistics pass for optimized tables, read the coefficients more than
  // once, so they are kept for the whole image.
  InitCoefBuffer(c, c->scan_count > 1 || c->optimize_tables);
  InitRowBuffer(c, false);
  InitMarkerWriter(c);
  // Comes after the Init calls, which may request arrays, and before the first pass, which uses
  // them.
  c->memory->realize_virtual_arrays(Common(c));
  c->marker_writer->put_stream_header(c);

  c->pass_control->begin_pass(c);
  c->next_row = 0;
  c->state = c->raw_input ? ENCODER_RAW : ENCODER_SCANLINES;
}

uint32_t jpeg_write_scanlines(compress_object* c, uint8_t** rows, uint32_t row_count) {
  RequireState(c, ENCODER_SCANLINES);
  if (c->next_row >= c->height) Warn(c, kMsgTooManyScanlines);
  ReportProgress(c, static_cast<long>(c->next_row), static_cast<long>(c->height));
  // Put off until the first rows arrive, so that the caller's markers can be written before it.
  if (c->pass_control->needs_startup) c->pass_control->start_output(c);
  // Rows past the height are dropped: at row 96 of 100, a request for 8 is cut to 4.
  const uint32_t left = c->next_row < c->height ? c->height - c->next_row : 0;
  if (row_count > left) row_count = left;
  uint32_t consumed = 0;
  c->row_buffer->process_rows(c, rows, &consumed, row_count);
  c->next_row += consumed;
  return consumed;
}

uint32_t jpeg_write_raw_data(compress_object* c, uint8_t*** planes, uint32_t row_count) {
  RequireState(c, ENCODER_RAW);
  if (c->next_row >= c->height) {
    Warn(c, kMsgTooManyScanlines);
    return 0;
  }
  ReportProgress(c, static_cast<long>(c->next_row), static_cast<long>(c->height));
  if (c->pass_control->needs_startup) c->pass_control->start_output(c);
  // One MCU row, taken whole even at the bottom: with max_v_factor 2 and 8-line blocks a unit is
  // 16, so an image 20 high takes two calls and next_row ends at 32.
  const uint32_t unit = static_cast<uint32_t>(c->max_v_factor) * kDctBlockSize;
  if (row_count < unit) Error(c, kMsgBufferTooSmall);
  // On suspension next_row stays put, and the caller must pass the same planes again.
  if (!c->coef_buffer->compress(c, planes)) return 0;
  c->next_row += unit;
  return unit;
}

void jpeg_finish_compress(compress_object* c) {
  if (c->state == ENCODER_SCANLINES || c->state == ENCODER_RAW) {
    if (c->next_row < c->height) Error(c, kMsgTooFewScanlines);
    c->pass_control->end_pass(c);
  } else if (c->state != ENCODER_COEFFICIENTS) {
    Error(c, kMsgBadState, c->state);
  }
  while (!c->pass_control->final_pass) {
    c->pass_control->begin_pass(c);
    for (uint32_t i = 0; i < c->imcu_rows; ++i) {
      ReportProgress(c, static_cast<long>(i), static_cast<long>(c->imcu_rows));
      // Passes after the first have no input rows, hence the null planes. They also cannot return
      // to the caller halfway to get more output room, so a suspension here is an error.
      if (!c->coef_buffer->compress(c, nullptr)) Error(c, kMsgCannotSuspend);
    }
    c->pass_control->end_pass(c);
  }
  c->marker_writer->put_stream_trailer(c);
  c->destination->close_output(c);
  jpeg_abort(Common(c));
}

void jpeg_write_marker(compress_object* c, int marker_code, const uint8_t* data, uint32_t length) {
  CheckMarkerState(c);
  c->marker_writer->put_marker_header(c, marker_code, length);
  for (uint32_t i = 0; i < length; ++i) c->marker_writer->put_marker_byte(c, data[i]);
}

void jpeg_write_m_header(compress_object* c, int marker_code, uint32_t length) {
  CheckMarkerState(c);
  c->marker_writer->put_marker_header(c, marker_code, length);
}

void jpeg_write_m_byte(compress_object* c, int value) { c->marker_writer->put_marker_byte(c, value); }

// Does not change `state` itself, so a compression can follow on the same object.
void jpeg_write_tables(compress_object* c) {
  RequireState(c, ENCODER_START);
  c->error_handler->reset(Common(c));
  c->destination->open_output(c);
  InitMarkerWriter(c);
  c->marker_writer->put_tables_only(c);
  c->destination->close_output(c);
}

}  // extern "C"
