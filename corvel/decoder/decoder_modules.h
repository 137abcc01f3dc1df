// Records of the decoder's front modules: the master, the input controller,
// the marker reader, the entropy decoder and the two buffering controllers.
// Each lives behind its pointer in the decompression object; the routines
// come first, private state follows in the module's own source.
#ifndef CORVEL_DECODER_DECODER_MODULES_H
#define CORVEL_DECODER_DECODER_MODULES_H

#include <cstdint>

#include "corvel.h"

struct decoder_master {
  void (*prepare_output_pass)(decompress_object* object);
  void (*finish_output_pass)(decompress_object* object);
  uint8_t is_dummy_pass;
  int pass_number;
  uint8_t use_merged;
  struct quantizer* one_pass_quantizer;
  struct quantizer* two_pass_quantizer;
};

// Object lifetime. consume_input is either the marker-reading routine or the
// coefficient controller's consume_data.
struct input_controller {
  int (*consume_input)(decompress_object* object);
  void (*reset_input)(decompress_object* object);
  void (*start_input_pass)(decompress_object* object);
  void (*end_input_pass)(decompress_object* object);
  uint8_t has_multiple_scans;
  uint8_t eoi_reached;
  int in_headers;  // 1 before the first scan header, 2 after an empty one, 0 after
};

// Object lifetime; handlers and limits persist across images.
struct marker_reader {
  void (*reset)(decompress_object* object);
  int (*read_markers)(decompress_object* object);
  uint8_t (*read_restart)(decompress_object* object);
  uint8_t saw_soi;
  uint8_t saw_sof;
  int next_restart;
  unsigned discarded;
  marker_handler com_handler;
  marker_handler app_handlers[16];
  unsigned com_limit;
  unsigned app_limits[16];
  saved_marker* current_saved;
  unsigned saved_so_far;
};

struct entropy_decoder {
  void (*begin_pass)(decompress_object* object);
  // Decodes one MCU into blocks[0..mcu_block_total-1]; 0 = suspended with
  // nothing consumed (the call is repeated later on the same blocks).
  uint8_t (*decode_mcu)(decompress_object* object, coef_block** blocks);
  // Optional: decodes up to `count` MCUs, whose blocks follow one another in
  // `blocks` (mcu_block_total pointers each), as far as it can without
  // suspending, meeting a marker or a restart; returns how many. The caller
  // goes on with decode_mcu, which handles whatever stopped it.
  uint32_t (*decode_mcus)(decompress_object* object, coef_block** blocks, uint32_t count);
  // Set for a scan that holds nothing the output uses (AC coefficients of
  // components output from DC alone, or components not output): passes
  // over its data to the marker that ends it, without decoding; 0 =
  // suspended. The blocks are left as they are.
  uint8_t (*skip_scan)(decompress_object* object);
  uint8_t out_of_data;
};

struct coef_controller {
  void (*begin_input)(decompress_object* object);
  int (*consume_data)(decompress_object* object);
  void (*begin_output)(decompress_object* object);
  int (*decompress_data)(decompress_object* object, uint8_t*** planes);
  virtual_array** block_arrays;  // null in single-pass mode
};

struct main_controller {
  void (*begin_pass)(decompress_object* object, int mode);
  void (*process_rows)(decompress_object* object, uint8_t** output_rows, uint32_t* row_counter,
                       uint32_t rows_available);
};

namespace corvel::detail {

void InitMarkerReader(decompress_object* object);
void InitInputController(decompress_object* object);
void InitHuffmanDecoder(decompress_object* object);
void InitArithmeticDecoder(decompress_object* object);
void InitCoefController(decompress_object* object, bool whole_image);
void InitMainController(decompress_object* object, bool whole_image);
void InitDecoderMaster(decompress_object* object);

// The default parameters chosen at the first scan header.
void DefaultDecompressParameters(decompress_object* object);

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_DECODER_MODULES_H
