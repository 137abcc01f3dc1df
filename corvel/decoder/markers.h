// Marker codes (the byte after 0xFF) the decoder acts on.
#ifndef CORVEL_DECODER_MARKERS_H
#define CORVEL_DECODER_MARKERS_H

#include "corvel.h"

namespace corvel::detail {

constexpr int kMarkerRst0 = 0xD0;
constexpr int kMarkerSoi = 0xD8;
constexpr int kMarkerEoi = 0xD9;
constexpr int kMarkerSos = 0xDA;
constexpr int kMarkerApp0 = 0xE0;
constexpr int kMarkerCom = 0xFE;

// Skips to the next marker and makes it pending, warning about any garbage
// skipped on the way; false when the source suspended.
bool NextMarker(decompress_object* object);

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_MARKERS_H
