// The marker reader: parses the segments between scans into the decompression
// object.
#ifndef CORVEL_DECODER_MARKER_READER_H
#define CORVEL_DECODER_MARKER_READER_H

#include <cstdint>

#include "corvel.h"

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

namespace corvel::detail {

void InitMarkerReader(decompress_object* object);

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_MARKER_READER_H
