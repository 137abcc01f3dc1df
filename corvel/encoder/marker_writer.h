// The marker writer: the segments of the stream around the scans.
#ifndef CORVEL_ENCODER_MARKER_WRITER_H
#define CORVEL_ENCODER_MARKER_WRITER_H

#include <cstdint>

#include "corvel.h"

struct marker_writer {
  void (*put_stream_header)(compress_object* c);
  void (*put_frame_header)(compress_object* c);
  void (*put_scan_header)(compress_object* c);
  void (*put_stream_trailer)(compress_object* c);
  void (*put_tables_only)(compress_object* c);
  void (*put_marker_header)(compress_object* c, int code, uint32_t length);
  void (*put_marker_byte)(compress_object* c, int value);
};

namespace corvel::detail {

void InitMarkerWriter(compress_object* c);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_MARKER_WRITER_H
