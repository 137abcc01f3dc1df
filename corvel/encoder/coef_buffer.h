// The coefficient buffer: forward-transformed blocks, kept for the whole image
// when there are several passes, handed to the entropy encoder.
#ifndef CORVEL_ENCODER_COEF_BUFFER_H
#define CORVEL_ENCODER_COEF_BUFFER_H

#include <cstdint>

#include "corvel.h"

struct coef_buffer_controller {
  void (*start)(compress_object* c, int mode);
  // One MCU row of component planes in (null for passes after the first);
  // false when the entropy encoder suspended.
  uint8_t (*compress)(compress_object* c, uint8_t*** planes);
};

namespace corvel::detail {

// Where a coefficient controller stands in the scan: the MCU row being
// written, and inside it the block row and MCU to resume at after a
// suspension. Shared by the coefficient buffer and the transcoder.
struct McuRowCursor {
  uint32_t band_position;
  uint32_t mcu_column;
  int mcu_row_offset;
  int mcu_rows_in_band;  // block rows of this MCU row (1 for interleaved scans)
};

// DC scans take two bytes of each block, an MCU's blocks from several rows
// of whole-image arrays far larger than the caches: left alone, each block
// is a wait on memory. The coefficient controllers fetch the first cache
// line of each block of the MCU this many columns ahead.
constexpr uint32_t kDcFetchAhead = 8;

// Fetches those lines for MCU column `col` (inside the image) of the scan's
// MCU row whose block rows per component are `rows`, starting at block row
// `yoffset`. In the last MCU row (`last_band`) only the rows that exist.
void FetchDcAhead(const compress_object* c, coef_block** const* rows, int yoffset, uint32_t col, bool last_band);

// Puts the cursor at the start of MCU row cursor->band_position.
void StartMcuRow(const compress_object* c, McuRowCursor* cursor);

void InitCoefBuffer(compress_object* c, bool whole_image);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_COEF_BUFFER_H
