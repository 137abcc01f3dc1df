// The input controller: reads markers until a scan starts and hands the scan
// data to the coefficient controller.
#ifndef CORVEL_DECODER_INPUT_CONTROLLER_H
#define CORVEL_DECODER_INPUT_CONTROLLER_H

#include <cstdint>

#include "corvel.h"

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

namespace corvel::detail {

void InitInputController(decompress_object* object);

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_INPUT_CONTROLLER_H
