// The encoder's pipeline module records. The compression object points at
// each through a field of its own; a module's private state follows its
// public record in a struct of the module's .cc. All of them live in the
// image lifetime and are made anew by each jpeg_start_compress.
#ifndef CORVEL_ENCODER_MODULES_H
#define CORVEL_ENCODER_MODULES_H

#include <cstdint>

#include "corvel.h"

struct pass_controller {
  void (*begin_pass)(compress_object* c);
  void (*start_output)(compress_object* c);
  void (*end_pass)(compress_object* c);
  uint8_t needs_startup;  // headers are still to be written at the first row
  uint8_t final_pass;
};

struct row_buffer_controller {
  void (*start)(compress_object* c, int mode);
  void (*process_rows)(compress_object* c, uint8_t** input, uint32_t* row_counter, uint32_t rows_available);
};

struct preprocessor {
  void (*start)(compress_object* c, int mode);
  void (*process)(compress_object* c, uint8_t** input, uint32_t* input_counter, uint32_t rows_available,
                  uint8_t*** output, uint32_t* group_counter, uint32_t groups_available);
};

struct coef_buffer_controller {
  void (*start)(compress_object* c, int mode);
  // One MCU row of component planes in (null for passes after the first);
  // false when the entropy encoder suspended.
  uint8_t (*compress)(compress_object* c, uint8_t*** planes);
};

struct marker_writer {
  void (*put_stream_header)(compress_object* c);
  void (*put_frame_header)(compress_object* c);
  void (*put_scan_header)(compress_object* c);
  void (*put_stream_trailer)(compress_object* c);
  void (*put_tables_only)(compress_object* c);
  void (*put_marker_header)(compress_object* c, int code, uint32_t length);
  void (*put_marker_byte)(compress_object* c, int value);
};

struct color_converter {
  void (*start)(compress_object* c);
  void (*convert)(compress_object* c, uint8_t** input, uint8_t*** output, uint32_t output_row, int row_count);
};

struct downsampler {
  void (*start)(compress_object* c);
  void (*reduce)(compress_object* c, uint8_t*** input, uint32_t input_row, uint8_t*** output, uint32_t output_group);
  uint8_t needs_context;
};

typedef void (*forward_transform)(compress_object* c, component_record* comp, uint8_t** rows, coef_block* out,
                                  uint32_t start_row, uint32_t start_column, uint32_t block_count);

struct forward_dct {
  void (*start)(compress_object* c);
  forward_transform transform[10];
};

struct entropy_encoder {
  void (*start)(compress_object* c, uint8_t gather);
  uint8_t (*code_mcu)(compress_object* c, coef_block** blocks);
  void (*end_pass)(compress_object* c);
};

namespace corvel::detail {

// Module creation, in the order jpeg_start_compress calls them.
void InitPassController(compress_object* c, bool transcoding);
void InitColorConverter(compress_object* c);
void InitDownsampler(compress_object* c);
void InitPreprocessor(compress_object* c, bool whole_image);
void InitForwardDct(compress_object* c);
void InitHuffmanEncoder(compress_object* c);
void InitCoefBuffer(compress_object* c, bool whole_image);
void InitRowBuffer(compress_object* c, bool whole_image);
void InitMarkerWriter(compress_object* c);

// Coded size and the smallest block sizes from width, height, dct_size and
// the scale (also exported as jpeg_calc_jpeg_dimensions).
void CalcJpegDimensions(compress_object* c);

// Raises "Improper call" unless the object is in `state`.
void RequireState(compress_object* c, int state);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_MODULES_H
