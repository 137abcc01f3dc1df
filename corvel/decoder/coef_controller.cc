// The coefficient controller: decodes MCUs and runs the inverse DCT, either
// straight through (single-scan streams) or from whole-image block arrays
// filled scan by scan, with block smoothing of unfinished progressive images.
#include <cstring>

#include "core/common.h"
#include "decoder/coef_controller.h"
#include "decoder/huffman_decoder.h"
#include "decoder/input_controller.h"
#include "decoder/inverse_dct.h"
#include "decoder/markers.h"

namespace corvel::detail {
namespace {

constexpr uint32_t kStretch = 64;  // MCUs given to decode_mcus at once
// Single-pass decoding: MCUs decoded together before they are transformed,
// few enough that their blocks stay in the first-level cache.
constexpr uint32_t kOnePassStretch = 16;
constexpr int kSmoothingTerms = 6;  // the DC bit position and five AC ones
// Natural positions of the coefficients block smoothing predicts, in
// zigzag order 1..5.
constexpr int kSmoothedPositions[6] = {0, 1, 8, 16, 9, 2};

struct CoefController {
  coef_controller pub;
  uint32_t mcu_column;
  int mcu_row_offset;
  int mcu_rows_per_imcu;
  coef_block* mcu_blocks[kMaxBlocksInMcu];
  virtual_array* arrays[kMaxComponents];
  int* smoothing_bits;  // per component: the bit positions of coefficients 0..5
  coef_block* workspace;
  coef_block* stretch[kStretch * kMaxBlocksInMcu];  // blocks of consecutive MCUs
};

CoefController* Controller(decompress_object* o) { return reinterpret_cast<CoefController*>(o->coef); }

void StartImcuRow(decompress_object* o) {
  CoefController* c = Controller(o);
  if (o->scan_component_count > 1) {
    c->mcu_rows_per_imcu = 1;
  } else {
    const component_record* comp = o->scan_components[0];
    c->mcu_rows_per_imcu = o->input_row < o->imcu_rows - 1 ? comp->v_factor : comp->last_row_blocks;
  }
  c->mcu_column = 0;
  c->mcu_row_offset = 0;
}

void BeginInput(decompress_object* o) {
  o->input_row = 0;
  StartImcuRow(o);
}

// After an iMCU row of input: on to the next, or the end of the scan.
int FinishImcuRow(decompress_object* o) {
  if (++o->input_row < o->imcu_rows) {
    StartImcuRow(o);
    return ROW_COMPLETED;
  }
  o->input_control->end_input_pass(o);
  return SCAN_COMPLETED;
}

int ConsumeNothing(decompress_object*) { return SUSPENDED; }

// ---- Single pass -------------------------------------------------------------------

// The inverse DCT of one MCU's blocks into the output planes.
void OutputMcu(decompress_object* o, uint8_t*** planes, int yoff, uint32_t col, coef_block* const* blocks) {
  const uint32_t last_column = o->mcu_columns - 1;
  const uint32_t last_imcu_row = o->imcu_rows - 1;
  int blkn = 0;
  for (int ci = 0; ci < o->scan_component_count; ++ci) {
    component_record* comp = o->scan_components[ci];
    if (!comp->needed) {
      blkn += comp->mcu_block_count;
      continue;
    }
    idct_kernel kernel = o->idct->kernel[comp->index];
    int useful_width = col < last_column ? comp->mcu_blocks_wide : comp->last_column_blocks;
    uint8_t** out = planes[comp->index] + yoff * comp->v_block_size;
    uint32_t start_col = col * static_cast<uint32_t>(comp->mcu_sample_width);
    for (int y = 0; y < comp->mcu_blocks_high; ++y) {
      if (o->input_row < last_imcu_row || yoff + y < comp->last_row_blocks) {
        uint32_t out_col = start_col;
        for (int x = 0; x < useful_width; ++x) {
          kernel(o, comp, *blocks[blkn + x], out, out_col);
          out_col += static_cast<uint32_t>(comp->h_block_size);
        }
      }
      blkn += comp->mcu_blocks_wide;
      out += comp->v_block_size;
    }
  }
}

int DecompressOnePass(decompress_object* o, uint8_t*** planes) {
  CoefController* c = Controller(o);
  const int per_mcu = o->mcu_block_total;
  for (uint32_t i = 0; i < kOnePassStretch * static_cast<uint32_t>(per_mcu); ++i) c->stretch[i] = c->mcu_blocks[0] + i;
  for (int yoff = c->mcu_row_offset; yoff < c->mcu_rows_per_imcu; ++yoff) {
    for (uint32_t col = c->mcu_column; col < o->mcu_columns;) {
      const uint32_t count = o->mcu_columns - col < kOnePassStretch ? o->mcu_columns - col : kOnePassStretch;
      if (o->max_coef_index)
        std::memset(c->mcu_blocks[0], 0, sizeof(coef_block) * static_cast<size_t>(per_mcu) * count);
      // As many MCUs as the fast path takes, then one by the careful path,
      // and again.
      uint32_t done = 0;
      bool suspended = false;
      while (done < count) {
        if (o->entropy->decode_mcus) done += o->entropy->decode_mcus(o, c->stretch + done * per_mcu, count - done);
        if (done == count) break;
        if (!o->entropy->decode_mcu(o, c->stretch + done * per_mcu)) {
          suspended = true;
          break;
        }
        ++done;
      }
      for (uint32_t i = 0; i < done; ++i) OutputMcu(o, planes, yoff, col + i, c->stretch + i * per_mcu);
      if (suspended) {
        // The MCUs before are output; the suspended one is decoded again.
        c->mcu_row_offset = yoff;
        c->mcu_column = col + done;
        return SUSPENDED;
      }
      col += count;
    }
    c->mcu_column = 0;
  }
  o->output_row++;
  return FinishImcuRow(o);
}

// ---- Whole-image buffers -------------------------------------------------------------

// With the entropy decoder out of data: true when the pending marker ends
// the scan for good. Past the end of the stream nothing more comes. Huffman
// data: without restarts nothing more is read in this scan; with them, only
// a restart marker (or a bad code, which resynchronisation skips) may lead
// back into data. (Arithmetic-coded data goes on decoding the zeros that
// stand in for what is missing, so only the end of the stream counts.)
bool ScanDataEnded(const decompress_object* o) {
  const int m = o->pending_marker;
  if (m == kMarkerEoi) return true;
  if (m == 0 || o->is_arithmetic) return false;
  if (o->restart_mcus == 0) return true;
  return m >= 0xC0 && !(m >= kMarkerRst0 && m <= kMarkerRst0 + 7);
}

int ConsumeBuffered(decompress_object* o) {
  CoefController* c = Controller(o);
  // The data of this scan has ended at a marker that no restart can get
  // past: every remaining MCU would decode nothing and leave its blocks as
  // they are (rows never written read back as zeros). Skipping them spares
  // a huge image that carries little data from passing over (and spilling)
  // its whole coefficient store in every scan.
  if (o->entropy->out_of_data && ScanDataEnded(o)) return FinishImcuRow(o);
  if (o->entropy->skip_scan) {
    if (!o->entropy->skip_scan(o)) return SUSPENDED;
    o->input_row = o->imcu_rows - 1;  // the scan is over
    return FinishImcuRow(o);
  }
  coef_block** rows[kMaxScanComponents];
  for (int ci = 0; ci < o->scan_component_count; ++ci) {
    component_record* comp = o->scan_components[ci];
    uint32_t v = static_cast<uint32_t>(comp->v_factor);
    rows[ci] = o->memory->access_virtual_blocks(Common(o), c->arrays[comp->index], o->input_row * v, v, 1);
  }
  const int per_mcu = o->mcu_block_total;
  for (int yoff = c->mcu_row_offset; yoff < c->mcu_rows_per_imcu; ++yoff) {
    // A stretch of MCUs at a time: their block pointers side by side for
    // decode_mcus, and little to redo after a suspension.
    for (uint32_t col = c->mcu_column; col < o->mcu_columns;) {
      const uint32_t count = o->mcu_columns - col < kStretch ? o->mcu_columns - col : kStretch;
      coef_block** list = c->stretch;
      if (o->scan_component_count == 1) {  // one block per MCU, side by side
        coef_block* row = rows[0][yoff] + col;
        for (uint32_t i = 0; i < count; ++i) *list++ = row + i;
      } else {
        for (uint32_t i = 0; i < count; ++i) {
          for (int ci = 0; ci < o->scan_component_count; ++ci) {
            const component_record* comp = o->scan_components[ci];
            const uint32_t start = (col + i) * static_cast<uint32_t>(comp->mcu_blocks_wide);
            for (int y = 0; y < comp->mcu_blocks_high; ++y) {
              coef_block* row = rows[ci][yoff + y] + start;
              for (int x = 0; x < comp->mcu_blocks_wide; ++x) *list++ = row + x;
            }
          }
        }
      }
      for (uint32_t i = 0; i < count;) {
        coef_block** blocks = c->stretch + static_cast<size_t>(i) * static_cast<size_t>(per_mcu);
        if (o->entropy->decode_mcus) {
          i += o->entropy->decode_mcus(o, blocks, count - i);
          if (i == count) break;
          blocks = c->stretch + static_cast<size_t>(i) * static_cast<size_t>(per_mcu);
        }
        if (!o->entropy->decode_mcu(o, blocks)) {
          c->mcu_row_offset = yoff;
          c->mcu_column = col + i;
          return SUSPENDED;
        }
        ++i;
      }
      col += count;
    }
    c->mcu_column = 0;
  }
  return FinishImcuRow(o);
}

// Rows of blocks to transform in this iMCU row of a component.
int BlockRowsThisImcu(decompress_object* o, const component_record* comp) {
  if (o->output_row < o->imcu_rows - 1) return comp->v_factor;
  int rem = static_cast<int>(comp->blocks_high % static_cast<uint32_t>(comp->v_factor));
  return rem ? rem : comp->v_factor;
}

int OutputResult(decompress_object* o) { return ++o->output_row < o->imcu_rows ? ROW_COMPLETED : SCAN_COMPLETED; }

int DecompressBuffered(decompress_object* o, uint8_t*** planes) {
  CoefController* c = Controller(o);
  // Keep the input ahead of the output.
  while (o->input_scan < o->output_scan ||
         (o->input_scan == o->output_scan && o->input_row <= o->output_row)) {
    int r = o->input_control->consume_input(o);
    if (r == SUSPENDED) return SUSPENDED;
    if (r == REACHED_EOI) break;  // nothing more will come: show what there is
  }
  for (int ci = 0; ci < o->component_count; ++ci) {
    component_record* comp = &o->components[ci];
    if (!comp->needed) continue;
    uint32_t v = static_cast<uint32_t>(comp->v_factor);
    coef_block** rows = o->memory->access_virtual_blocks(Common(o), c->arrays[ci], o->output_row * v, v, 0);
    idct_kernel kernel = o->idct->kernel[ci];
    uint8_t** out = planes[ci];
    int block_rows = BlockRowsThisImcu(o, comp);
    for (int y = 0; y < block_rows; ++y) {
      uint32_t out_col = 0;
      for (uint32_t x = 0; x < comp->blocks_wide; ++x) {
        kernel(o, comp, rows[y][x], out, out_col);
        out_col += static_cast<uint32_t>(comp->h_block_size);
      }
      out += comp->v_block_size;
    }
  }
  return OutputResult(o);
}

// ---- Block smoothing -----------------------------------------------------------------

// Whether smoothing can work (every table and DC known) and would change
// anything (some low coefficient not yet exact); saves the bit positions.
bool SmoothingUseful(decompress_object* o) {
  CoefController* c = Controller(o);
  if (!o->is_progressive || !o->coefficient_bits) return false;
  if (!c->smoothing_bits)
    c->smoothing_bits = AllocSmall<int>(o, LIFETIME_IMAGE, static_cast<size_t>(o->component_count) * kSmoothingTerms);
  bool useful = false;
  for (int ci = 0; ci < o->component_count; ++ci) {
    const quant_table_record* q = o->components[ci].quant;
    if (!q) return false;
    for (int pos : kSmoothedPositions)
      if (q->steps[pos] == 0) return false;
    const int* bits = o->coefficient_bits[ci];
    if (bits[0] < 0) return false;
    int* saved = c->smoothing_bits + ci * kSmoothingTerms;
    for (int k = 1; k < kSmoothingTerms; ++k) {
      saved[k] = bits[k];
      if (bits[k] != 0) useful = true;
    }
  }
  return useful;
}

int Predict(long long num, long long q, int al) {
  bool negative = num < 0;
  if (negative) num = -num;
  long long pred = (q * 128 + num) / (q * 256);
  if (al > 0 && pred >= (1LL << al)) pred = (1LL << al) - 1;
  return static_cast<int>(negative ? -pred : pred);
}

int DecompressSmooth(decompress_object* o, uint8_t*** planes) {
  CoefController* c = Controller(o);
  while (o->input_scan <= o->output_scan && !o->input_control->eoi_reached) {
    if (o->input_scan == o->output_scan) {
      uint32_t delta = o->scan_Ss == 0 ? 1 : 0;  // a DC scan needs the row below too
      if (o->input_row > o->output_row + delta) break;
    }
    if (o->input_control->consume_input(o) == SUSPENDED) return SUSPENDED;
  }
  const uint32_t last_imcu_row = o->imcu_rows - 1;
  for (int ci = 0; ci < o->component_count; ++ci) {
    component_record* comp = &o->components[ci];
    if (!comp->needed) continue;
    const uint32_t v = static_cast<uint32_t>(comp->v_factor);
    int block_rows = BlockRowsThisImcu(o, comp);
    bool last_row = o->output_row == last_imcu_row;
    uint32_t access = last_row ? static_cast<uint32_t>(block_rows) : 2 * v;
    coef_block** rows;
    bool first_row = o->output_row == 0;
    if (!first_row) {
      rows = o->memory->access_virtual_blocks(Common(o), c->arrays[ci], (o->output_row - 1) * v, access + v, 0);
      rows += v;
    } else {
      rows = o->memory->access_virtual_blocks(Common(o), c->arrays[ci], 0, access, 0);
    }
    const uint16_t* q = comp->quant->steps;
    const long long q00 = q[0], q01 = q[1], q10 = q[8], q20 = q[16], q11 = q[9], q02 = q[2];
    const int* bits = c->smoothing_bits + ci * kSmoothingTerms;
    idct_kernel kernel = o->idct->kernel[ci];
    uint8_t** out = planes[ci];
    int16_t* ws = *c->workspace;
    for (int y = 0; y < block_rows; ++y) {
      coef_block* row = rows[y];
      coef_block* above = (first_row && y == 0) ? row : rows[y - 1];
      coef_block* below = (last_row && y == block_rows - 1) ? row : rows[y + 1];
      long long dc1, dc2, dc3, dc4, dc5, dc6, dc7, dc8, dc9;
      dc1 = dc2 = dc3 = above[0][0];
      dc4 = dc5 = dc6 = row[0][0];
      dc7 = dc8 = dc9 = below[0][0];
      const uint32_t last_col = comp->blocks_wide - 1;
      uint32_t out_col = 0;
      for (uint32_t x = 0; x <= last_col; ++x) {
        std::memcpy(ws, row[x], sizeof(coef_block));
        if (x < last_col) {
          dc3 = above[x + 1][0];
          dc6 = row[x + 1][0];
          dc9 = below[x + 1][0];
        }
        if (bits[1] != 0 && ws[1] == 0) ws[1] = static_cast<int16_t>(Predict(36 * q00 * (dc4 - dc6), q01, bits[1]));
        if (bits[2] != 0 && ws[8] == 0) ws[8] = static_cast<int16_t>(Predict(36 * q00 * (dc2 - dc8), q10, bits[2]));
        if (bits[3] != 0 && ws[16] == 0)
          ws[16] = static_cast<int16_t>(Predict(9 * q00 * (dc2 + dc8 - 2 * dc5), q20, bits[3]));
        if (bits[4] != 0 && ws[9] == 0)
          ws[9] = static_cast<int16_t>(Predict(5 * q00 * (dc1 - dc3 - dc7 + dc9), q11, bits[4]));
        if (bits[5] != 0 && ws[2] == 0)
          ws[2] = static_cast<int16_t>(Predict(9 * q00 * (dc4 + dc6 - 2 * dc5), q02, bits[5]));
        kernel(o, comp, ws, out, out_col);
        dc1 = dc2;
        dc2 = dc3;
        dc4 = dc5;
        dc5 = dc6;
        dc7 = dc8;
        dc8 = dc9;
        out_col += static_cast<uint32_t>(comp->h_block_size);
      }
      out += comp->v_block_size;
    }
  }
  return OutputResult(o);
}

void BeginOutput(decompress_object* o) {
  CoefController* c = Controller(o);
  o->output_row = 0;
  if (c->pub.block_arrays) {
    c->pub.decompress_data = (o->block_smoothing && SmoothingUseful(o)) ? DecompressSmooth : DecompressBuffered;
  }
}

}  // namespace

void InitCoefController(decompress_object* o, bool whole_image) {
  auto* c = AllocSmall<CoefController>(o, LIFETIME_IMAGE);
  std::memset(c, 0, sizeof(*c));
  o->coef = &c->pub;
  c->pub.begin_input = BeginInput;
  c->pub.begin_output = BeginOutput;
  if (whole_image) {
    const uint32_t depth = o->is_progressive ? 3 : 1;  // smoothing looks one block row up and down
    for (int ci = 0; ci < o->component_count; ++ci) {
      const component_record* comp = &o->components[ci];
      uint32_t h = static_cast<uint32_t>(comp->h_factor), v = static_cast<uint32_t>(comp->v_factor);
      c->arrays[ci] = o->memory->request_virtual_blocks(Common(o), LIFETIME_IMAGE, 1,
                                                        static_cast<uint32_t>(jround_up(comp->blocks_wide, h)),
                                                        static_cast<uint32_t>(jround_up(comp->blocks_high, v)),
                                                        v * depth);
    }
    c->pub.consume_data = ConsumeBuffered;
    c->pub.decompress_data = DecompressBuffered;
    c->pub.block_arrays = c->arrays;
    c->workspace = AllocSmall<coef_block>(o, LIFETIME_IMAGE);
  } else {
    auto* blocks = AllocLarge<coef_block>(o, LIFETIME_IMAGE, kOnePassStretch * kMaxBlocksInMcu);
    for (int i = 0; i < kMaxBlocksInMcu; ++i) c->mcu_blocks[i] = blocks + i;
    if (o->max_coef_index == 0) std::memset(blocks, 0, sizeof(coef_block) * kOnePassStretch * kMaxBlocksInMcu);
    c->pub.consume_data = ConsumeNothing;
    c->pub.decompress_data = DecompressOnePass;
    c->pub.block_arrays = nullptr;
  }
}

}  // namespace corvel::detail
