// The coefficient buffer: transforms each MCU's blocks (adding dummy blocks
// at the right and bottom edges) and passes them to the entropy encoder,
// either straight through or via whole-image arrays for multi-pass work.
#include "core/common.h"
#include "encoder/coef_buffer.h"
#include "encoder/forward_dct.h"
#include "encoder/huffman_encoder.h"

namespace corvel::detail {
namespace {

// Feeds the entropy encoder one MCU at a time. In single-pass work CompressPassThrough transforms
// each MCU into a small work area and codes it at once. With whole-image arrays,
// CompressSaveAndPass transforms a band of every component into them and codes it through Drain,
// and later passes run Drain alone. Start picks the routine for a pass and refuses a mode that
// does not fit the buffers InitCoefBuffer set up. All share the cursor, which keeps the place to
// resume when code_mcu returns 0.
struct CoefState {
  coef_buffer_controller pub;
  McuRowCursor at;  // in the current pass
  // Single-pass work sets these pointers once, to consecutive blocks of one allocation; Drain
  // points them into the arrays anew for each MCU.
  coef_block* mcu_blocks[kMaxBlocksInMcu];
  virtual_array* arrays[kMaxComponents];  // null in single-pass work
};

CoefState* State(compress_object* c) { return reinterpret_cast<CoefState*>(c->coef_buffer); }

void StartRow(compress_object* c) { StartMcuRow(c, &State(c)->at); }

// Dummy blocks take the DC of the block before them in their component, so their DC difference is
// 0 and, having no AC coefficients, they cost few bits.
void ZeroBlocks(coef_block* blocks, int count, int16_t dc) {
  std::memset(blocks, 0, sizeof(coef_block) * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) blocks[i][0] = dc;
}

// The cursor moves only when an MCU is refused or a row ends. A retry transforms the refused MCU
// again, so the caller must pass the same samples until this returns 1.
uint8_t CompressPassThrough(compress_object* c, uint8_t*** planes) {
  CoefState* st = State(c);
  const uint32_t last_column = c->mcu_columns - 1;
  const uint32_t last_row = c->imcu_rows - 1;
  for (int yoffset = st->at.mcu_row_offset; yoffset < st->at.mcu_rows_in_band; ++yoffset) {
    for (uint32_t col = st->at.mcu_column; col <= last_column; ++col) {
      int blk = 0;
      for (int i = 0; i < c->scan_component_count; ++i) {
        component_record* comp = c->scan_components[i];
        const forward_transform transform = c->forward_dct->transform[comp->index];
        const int count = col < last_column ? comp->mcu_blocks_wide : comp->last_column_blocks;
        const uint32_t x = col * static_cast<uint32_t>(comp->mcu_sample_width);
        uint32_t y = static_cast<uint32_t>(yoffset * comp->v_block_size);
        for (int yy = 0; yy < comp->mcu_blocks_high; ++yy, y += static_cast<uint32_t>(comp->v_block_size)) {
          coef_block* row = st->mcu_blocks[blk];
          if (st->at.band_position < last_row || yoffset + yy < comp->last_row_blocks) {
            transform(c, comp, planes[comp->index], row, y, x, static_cast<uint32_t>(count));
            // The right edge: with mcu_blocks_wide 2 and last_column_blocks 1, block 0 is
            // transformed and block 1 is zeroed and given block 0's DC.
            if (count < comp->mcu_blocks_wide) ZeroBlocks(row + count, comp->mcu_blocks_wide - count, row[count - 1][0]);
          } else {
            // Block blk - 1 ends the row above in the same MCU. It belongs to this component
            // because the row at yy 0 is real as long as last_row_blocks is at least 1.
            ZeroBlocks(row, comp->mcu_blocks_wide, st->mcu_blocks[blk - 1][0][0]);
          }
          blk += comp->mcu_blocks_wide;
        }
      }
      if (!c->entropy_encoder->code_mcu(c, st->mcu_blocks)) {
        st->at.mcu_row_offset = yoffset;
        st->at.mcu_column = col;
        return 0;
      }
    }
    st->at.mcu_column = 0;
  }
  ++st->at.band_position;
  StartRow(c);
  return 1;
}

}  // namespace

void FetchDcAhead(const compress_object* c, coef_block** const* rows, int yoffset, uint32_t col, bool last_band) {
  for (int i = 0; i < c->scan_component_count; ++i) {
    const component_record* comp = c->scan_components[i];
    const uint32_t start = col * static_cast<uint32_t>(comp->mcu_blocks_wide);
    for (int yy = 0; yy < comp->mcu_blocks_high; ++yy) {
      if (last_band && yoffset + yy >= comp->last_row_blocks) break;
      const coef_block* row = rows[i][yoffset + yy] + start;
      for (int x = 0; x < comp->mcu_blocks_wide; ++x) __builtin_prefetch(row + x);
    }
  }
}

namespace {

// Codes the current MCU row of the scan from the whole-image arrays.
uint8_t Drain(compress_object* c) {
  CoefState* st = State(c);
  if (c->entropy_encoder->blocks_unused) {  // nor read back from the backing store
    ++st->at.band_position;
    StartRow(c);
    return 1;
  }
  coef_block** rows[kMaxScanComponents];
  for (int i = 0; i < c->scan_component_count; ++i) {
    const component_record* comp = c->scan_components[i];
    rows[i] = c->memory->access_virtual_blocks(Common(c), st->arrays[comp->index],
                                               st->at.band_position * static_cast<uint32_t>(comp->v_factor),
                                               static_cast<uint32_t>(comp->v_factor), 0);
  }
  const bool fetch = c->scan_Se == 0;
  for (int yoffset = st->at.mcu_row_offset; yoffset < st->at.mcu_rows_in_band; ++yoffset) {
    for (uint32_t col = st->at.mcu_column; col < c->mcu_columns; ++col) {
      // The bound keeps the fetch inside the row: with 100 columns, column 91 fetches 99 and later
      // ones fetch nothing. `last_band` can be false even at the bottom, because the arrays are
      // rounded up to whole MCUs and so hold the dummy rows.
      if (fetch && col + kDcFetchAhead < c->mcu_columns) FetchDcAhead(c, rows, yoffset, col + kDcFetchAhead, false);
      int blk = 0;
      for (int i = 0; i < c->scan_component_count; ++i) {
        const component_record* comp = c->scan_components[i];
        const uint32_t start = col * static_cast<uint32_t>(comp->mcu_blocks_wide);
        for (int yy = 0; yy < comp->mcu_blocks_high; ++yy) {
          coef_block* row = rows[i][yy + yoffset] + start;
          for (int xx = 0; xx < comp->mcu_blocks_wide; ++xx) st->mcu_blocks[blk++] = row + xx;
        }
      }
      if (!c->entropy_encoder->code_mcu(c, st->mcu_blocks)) {
        st->at.mcu_row_offset = yoffset;
        st->at.mcu_column = col;
        return 0;
      }
    }
    st->at.mcu_column = 0;
  }
  ++st->at.band_position;
  StartRow(c);
  return 1;
}

uint8_t CompressDrain(compress_object* c, uint8_t***) { return Drain(c); }

// Every component is transformed here, whichever of them the first scan holds, since later passes
// read the arrays and get no planes.
uint8_t CompressSaveAndPass(compress_object* c, uint8_t*** planes) {
  CoefState* st = State(c);
  const uint32_t last_row = c->imcu_rows - 1;
  // The whole MCU row is transformed once; a suspension below only repeats
  // the coding, so transform only on the first attempt.
  if (st->at.mcu_row_offset == 0 && st->at.mcu_column == 0) {
    for (int ci = 0; ci < c->component_count; ++ci) {
      component_record* comp = &c->components[ci];
      const uint32_t v = static_cast<uint32_t>(comp->v_factor);
      coef_block** rows = c->memory->access_virtual_blocks(Common(c), st->arrays[ci], st->at.band_position * v, v, 1);
      int real_rows = comp->v_factor;
      if (st->at.band_position == last_row) {
        // Counts the real block rows of the last band: 5 rows with a v_factor of 2 leave 1, so one
        // row is real and one is dummy; 6 rows leave 0, which means a full band.
        const int rem = static_cast<int>(comp->blocks_high % v);
        real_rows = rem == 0 ? comp->v_factor : rem;
      }
      const uint32_t wide = comp->blocks_wide;
      const int pad = static_cast<int>(wide % static_cast<uint32_t>(comp->h_factor));
      // Fills up the last MCU: 5 blocks with an h_factor of 4 give pad 1 and 3 dummies, so `mcus`
      // below is (5 + 3) / 4 = 2.
      const int dummies = pad == 0 ? 0 : comp->h_factor - pad;
      const forward_transform transform = c->forward_dct->transform[ci];
      for (int r = 0; r < real_rows; ++r) {
        coef_block* row = rows[r];
        transform(c, comp, planes[ci], row, static_cast<uint32_t>(r * comp->v_block_size), 0, wide);
        if (dummies) ZeroBlocks(row + wide, dummies, row[wide - 1][0]);
      }
      // Missing block rows at the bottom: zero blocks carrying the DC of the
      // last block of the same MCU in the row above.
      const uint32_t mcus = (wide + static_cast<uint32_t>(dummies)) / static_cast<uint32_t>(comp->h_factor);
      // Goes downward, as each row takes its DCs from the row above, which may itself be a dummy
      // just filled in. real_rows is at least 1, so rows[r - 1] exists.
      for (int r = real_rows; r < comp->v_factor; ++r) {
        coef_block* row = rows[r];
        const coef_block* above = rows[r - 1];
        for (uint32_t m = 0; m < mcus; ++m) {
          const uint32_t first = m * static_cast<uint32_t>(comp->h_factor);
          ZeroBlocks(row + first, comp->h_factor, above[first + static_cast<uint32_t>(comp->h_factor) - 1][0]);
        }
      }
    }
  }
  return Drain(c);
}

void Start(compress_object* c, int mode) {
  CoefState* st = State(c);
  st->at.band_position = 0;
  StartRow(c);
  const bool whole = st->arrays[0] != nullptr;
  switch (mode) {
    case BUFFER_PASS_THROUGH:
      if (whole) Error(c, kMsgBogusBufferMode);
      st->pub.compress = CompressPassThrough;
      break;
    case BUFFER_SAVE_AND_PASS:
      if (!whole) Error(c, kMsgBogusBufferMode);
      st->pub.compress = CompressSaveAndPass;
      break;
    case BUFFER_DRAIN:
      if (!whole) Error(c, kMsgBogusBufferMode);
      st->pub.compress = CompressDrain;
      break;
    default:
      Error(c, kMsgBogusBufferMode);
  }
}

}  // namespace

void StartMcuRow(const compress_object* c, McuRowCursor* cursor) {
  // An interleaved MCU already spans all of a component's block rows in the band, so there is one
  // MCU row. With a single component an MCU is one block and each block row counts: 3 bands with
  // v_factor 2 and last_row_blocks 1 give 2, 2 and 1.
  if (c->scan_component_count > 1) {
    cursor->mcu_rows_in_band = 1;
  } else {
    const component_record* comp = c->scan_components[0];
    cursor->mcu_rows_in_band = cursor->band_position < c->imcu_rows - 1 ? comp->v_factor : comp->last_row_blocks;
  }
  cursor->mcu_column = 0;
  cursor->mcu_row_offset = 0;
}

void InitCoefBuffer(compress_object* c, bool whole_image) {
  auto* st = AllocSmall<CoefState>(c, LIFETIME_IMAGE);
  c->coef_buffer = &st->pub;
  st->pub.start = Start;
  st->pub.compress = CompressPassThrough;
  for (auto& a : st->arrays) a = nullptr;
  if (whole_image) {
    for (int ci = 0; ci < c->component_count; ++ci) {
      const component_record& comp = c->components[ci];
      // Only a request: realize_virtual_arrays must run before the first access. Both dimensions
      // are rounded up to the sampling factors to leave room for the dummy blocks.
      st->arrays[ci] = c->memory->request_virtual_blocks(
          Common(c), LIFETIME_IMAGE, 0,
          static_cast<uint32_t>(jround_up(comp.blocks_wide, comp.h_factor)),
          static_cast<uint32_t>(jround_up(comp.blocks_high, comp.v_factor)), static_cast<uint32_t>(comp.v_factor));
    }
  } else {
    // One contiguous run, since CompressPassThrough transforms and zeroes several blocks from a
    // single pointer.
    coef_block* work = AllocLarge<coef_block>(c, LIFETIME_IMAGE, kMaxBlocksInMcu);
    for (int i = 0; i < kMaxBlocksInMcu; ++i) st->mcu_blocks[i] = work + i;
  }
}

}  // namespace corvel::detail
