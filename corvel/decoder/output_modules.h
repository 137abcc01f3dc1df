// The seam between the decoder's front (markers, entropy decoding,
// coefficient buffering, the master) and its output side (inverse DCT,
// upsampling, colour conversion, post-processing, quantization).
//
// The master creates each output module once per image by calling its Init
// function below, in the image lifetime. Each Init allocates the module's
// record (the public part below first, private state after it), stores it
// in the object's pointer named with the function, and fills every routine.
// All routines take the decompression object first; errors go through the
// error manager. Samples are 8-bit; coefficient blocks are 64 int16_t in
// natural order (coef_block).
#ifndef CORVEL_DECODER_OUTPUT_MODULES_H
#define CORVEL_DECODER_OUTPUT_MODULES_H

#include <cstdint>

#include "corvel.h"

// Inverse DCT of one block: writes v_block_size rows of h_block_size samples
// into output_rows[0..], starting at output_column. Dequantizes with the
// component's multiplier table (component->dct_private).
typedef void (*idct_kernel)(decompress_object* object, component_record* component, const int16_t* coefficients,
                            uint8_t** output_rows, uint32_t output_column);

// object->idct. begin_pass runs at every output pass: chooses kernel[c] for
// each component from (h_block_size, v_block_size) and dct_kind, and builds
// multiplier tables from component->quant once that exists. The coefficient
// controller calls kernel[c] for each needed component's blocks.
struct idct_manager {
  void (*begin_pass)(decompress_object* object);
  idct_kernel kernel[10];
};

// object->upsample; also the merged upsampler's record (needs_context is
// always 0 here). input_planes[c] are the component row buffers of the main
// controller (one iMCU row: min_v_block_size row groups); *group_counter is
// the row group to use next and is advanced as groups are consumed;
// *output_counter counts rows written into output_rows (at most
// output_available). Colour conversion is called from here.
struct upsampler {
  void (*begin_pass)(decompress_object* object);
  void (*upsample)(decompress_object* object, uint8_t*** input_planes, uint32_t* group_counter,
                   uint32_t groups_available, uint8_t** output_rows, uint32_t* output_counter,
                   uint32_t output_available);
  uint8_t needs_context;
};

// object->color_convert: converts row_count rows of the (upsampled)
// component planes, starting at first_row, into interleaved output rows.
// Creation marks components not needed for output (component->needed = 0).
struct color_deconverter {
  void (*begin_pass)(decompress_object* object);
  void (*convert)(decompress_object* object, uint8_t*** planes, uint32_t first_row, uint8_t** output_rows,
                  int row_count);
};

// object->post: between the main controller and the caller's rows.
// begin_pass takes a buffer mode (BUFFER_PASS_THROUGH, BUFFER_SAVE_AND_PASS
// for the histogram pass, BUFFER_DRAIN for the mapping pass); others raise
// message 3. process has the upsampler's signature; in BUFFER_DRAIN the main
// controller passes no input planes (null) and no groups, and output rows may
// be null during the histogram pass.
struct post_controller {
  void (*begin_pass)(decompress_object* object, int mode);
  void (*process)(decompress_object* object, uint8_t*** input_planes, uint32_t* group_counter,
                  uint32_t groups_available, uint8_t** output_rows, uint32_t* output_counter,
                  uint32_t output_available);
};

// object->color_quantize is the active quantizer. Both Init functions store
// their record there; the master keeps each in its own slot and switches.
struct quantizer {
  void (*begin_pass)(decompress_object* object, uint8_t is_histogram_pass);
  void (*quantize_rows)(decompress_object* object, uint8_t** input_rows, uint8_t** output_rows, int row_count);
  void (*end_pass)(decompress_object* object);
  void (*new_palette)(decompress_object* object);
};

namespace corvel::detail {

void InitInverseDct(decompress_object* object);        // object->idct
void InitUpsampler(decompress_object* object);         // object->upsample
void InitMergedUpsampler(decompress_object* object);   // object->upsample
void InitColorDeconverter(decompress_object* object);  // object->color_convert
// whole_image: keep the whole converted image for the two-pass quantizer.
void InitPostController(decompress_object* object, bool whole_image);  // object->post
void InitOnePassQuantizer(decompress_object* object);  // object->color_quantize
void InitTwoPassQuantizer(decompress_object* object);  // object->color_quantize

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_OUTPUT_MODULES_H
