// Transcoding: a compression object set up from a decompression object's
// critical parameters, and MCUs coded from existing coefficients, so that the
// image data stays bit-exact while the entropy coding, scans, restarts and
// markers change.
#include "core/common.h"
#include "encoder/arithmetic_encoder.h"
#include "encoder/coef_buffer.h"
#include "encoder/huffman_encoder.h"
#include "encoder/marker_writer.h"
#include "encoder/parameters.h"
#include "encoder/pass_controller.h"
#include "encoder/transcoder.h"

using namespace corvel::detail;

namespace corvel::detail {
namespace {

// Starts compression at the coefficient stage: settings are copied from a decoder, then the
// caller's block arrays go straight to the entropy encoder. jpeg_copy_critical_parameters runs
// first, then jpeg_write_coefficients, which needs the same ENCODER_START state, installs this
// controller through InitTranscoder and writes the stream header. The blocks are coded later
// through the start and compress pointers: Start rewinds to the top of the image, and a Compress
// call that returns 1 has finished one band. The cursor in TranscodeState is the shared state that
// lets an interrupted band resume.
struct TranscodeState {
  coef_buffer_controller pub;
  McuRowCursor at;
  virtual_array** source_arrays;
  coef_block* dummy_blocks[kMaxBlocksInMcu];
};

// The cast relies on pub being the first member, so that the address stored in c->coef_buffer is
// also the address of the whole state.
TranscodeState* State(compress_object* c) { return reinterpret_cast<TranscodeState*>(c->coef_buffer); }

void StartRow(compress_object* c) { StartMcuRow(c, &State(c)->at); }

// Rewinds to band 0 for a pass over the stored arrays. Any mode but BUFFER_DRAIN is an error,
// because the coefficients already exist and Compress ignores its sample planes.
void Start(compress_object* c, int mode) {
  if (mode != BUFFER_DRAIN) Error(c, kMsgBogusBufferMode);
  State(c)->at.band_position = 0;
  StartRow(c);
}

// The stored blocks past the image edge are not used: the encoder's own
// dummy blocks (flat, at the DC of the block before them) cost the fewest
// bits and are what a compression from pixels would produce there.
uint8_t Compress(compress_object* c, uint8_t***) {
  // Returns 1 with the cursor moved to the next band, or 0 when the entropy encoder could not take
  // an MCU. After a 0 the same call is repeated and continues at the saved MCU, fetching the row
  // pointers again.
  TranscodeState* st = State(c);
  // An encoder that does not look at the blocks lets the band be counted as done without touching
  // the virtual arrays.
  if (c->entropy_encoder->blocks_unused) {
    ++st->at.band_position;
    StartRow(c);
    return 1;
  }
  coef_block** rows[kMaxScanComponents];
  for (int i = 0; i < c->scan_component_count; ++i) {
    const component_record* comp = c->scan_components[i];
    // rows is indexed by position in the scan, source_arrays by the component's own index. With
    // v_factor 2, band 3 maps block rows 6 and 7, read-only.
    rows[i] = c->memory->access_virtual_blocks(Common(c), st->source_arrays[comp->index],
                                               st->at.band_position * static_cast<uint32_t>(comp->v_factor),
                                               static_cast<uint32_t>(comp->v_factor), 0);
  }
  const uint32_t last_column = c->mcu_columns - 1;
  const bool last_band = st->at.band_position == c->imcu_rows - 1;
  coef_block* mcu[kMaxBlocksInMcu];
  const component_record* first = c->scan_components[0];
  if (c->scan_component_count == 1 && first->mcu_blocks_wide == 1 && first->mcu_blocks_high == 1) {
    // One block per MCU, all inside the image: the row's blocks in turn.
    for (int yoffset = st->at.mcu_row_offset; yoffset < st->at.mcu_rows_in_band; ++yoffset) {
      coef_block* row = rows[0][yoffset];
      for (uint32_t col = st->at.mcu_column; col <= last_column; ++col) {
        mcu[0] = row + col;
        if (!c->entropy_encoder->code_mcu(c, mcu)) {
          // Saves the refused MCU itself, not the one after it, so that the retry codes it again.
          st->at.mcu_row_offset = yoffset;
          st->at.mcu_column = col;
          return 0;
        }
      }
      // Later rows must begin at column 0; only the first row of a resumed call starts further in.
      st->at.mcu_column = 0;
    }
    ++st->at.band_position;
    StartRow(c);
    return 1;
  }
  const bool fetch = c->scan_Se == 0;
  for (int yoffset = st->at.mcu_row_offset; yoffset < st->at.mcu_rows_in_band; ++yoffset) {
    for (uint32_t col = st->at.mcu_column; col <= last_column; ++col) {
      // Applies to scans with DC only. The bound keeps the fetched column short of the last one,
      // whose MCU may hold fewer real blocks.
      if (fetch && col + kDcFetchAhead < last_column) FetchDcAhead(c, rows, yoffset, col + kDcFetchAhead, last_band);
      int blk = 0;
      for (int i = 0; i < c->scan_component_count; ++i) {
        const component_record* comp = c->scan_components[i];
        const uint32_t start = col * static_cast<uint32_t>(comp->mcu_blocks_wide);
        // In the last column only last_column_blocks of the MCU's width come from the array; the
        // inner loops fill the rest with dummies.
        const int real = col < last_column ? comp->mcu_blocks_wide : comp->last_column_blocks;
        for (int yy = 0; yy < comp->mcu_blocks_high; ++yy) {
          int x = 0;
          if (!last_band || yoffset + yy < comp->last_row_blocks) {
            coef_block* row = rows[i][yoffset + yy] + start;
            for (; x < real; ++x) mcu[blk++] = row + x;
          }
          for (; x < comp->mcu_blocks_wide; ++x) {
            // Only the DC is set; the AC terms stay zero from InitTranscoder. For a 2x2 component
            // with one real column, block 1 copies the DC of block 0 and block 3 that of block 2.
            // If the lower row is missing too, block 2 copies dummy 1 and block 3 copies dummy 2,
            // so the value carries along. The first block of an MCU must be real, since blk - 1 is
            // read.
            coef_block* dummy = st->dummy_blocks[blk];
            (*dummy)[0] = (*mcu[blk - 1])[0];
            mcu[blk++] = dummy;
          }
        }
      }
      if (!c->entropy_encoder->code_mcu(c, mcu)) {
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

void InitTranscoder(compress_object* c, virtual_array** arrays) {
  auto* st = AllocSmall<TranscodeState>(c, LIFETIME_IMAGE);
  c->coef_buffer = &st->pub;
  st->pub.start = Start;
  st->pub.compress = Compress;
  // Keeps the caller's pointer, so the list of arrays must outlive the compression as well as the
  // arrays themselves.
  st->source_arrays = arrays;
  coef_block* dummies = AllocLarge<coef_block>(c, LIFETIME_IMAGE, kMaxBlocksInMcu);
  // Compress writes element 0 of a dummy and nothing else, so the 63 AC terms have to be zero from
  // here on.
  std::memset(dummies, 0, sizeof(coef_block) * kMaxBlocksInMcu);
  for (int i = 0; i < kMaxBlocksInMcu; ++i) st->dummy_blocks[i] = dummies + i;
}

}  // namespace corvel::detail

extern "C" {

void jpeg_copy_critical_parameters(decompress_object* src, compress_object* c) {
  RequireState(c, ENCODER_START);
  c->width = src->width;
  c->height = src->height;
  c->input_channels = src->component_count;
  // The coefficients are already in the coded space, so input and coded space are the same and no
  // colour conversion is implied.
  c->input_space = src->coded_space;
  c->coded_width = src->out_width;
  c->coded_height = src->out_height;
  c->min_h_block_size = src->min_h_block_size;
  c->min_v_block_size = src->min_v_block_size;
  // Needs the input fields above, and resets the parameters to defaults, so the values taken from
  // the source have to be copied after it.
  jpeg_set_defaults(c);
  // The coded space as it was: an RGB-coded source stays RGB.
  jpeg_set_colorspace(c, src->coded_space);
  c->precision = src->precision;
  c->ccir601 = src->ccir601;
  for (int t = 0; t < 4; ++t) {
    if (!src->quant_tables[t]) continue;
    if (!c->quant_tables[t]) c->quant_tables[t] = jpeg_alloc_quant_table(Common(c));
    std::memcpy(c->quant_tables[t]->steps, src->quant_tables[t]->steps, sizeof(c->quant_tables[t]->steps));
    // Has the copied table written to the new stream even if this slot was sent for an earlier
    // image.
    c->quant_tables[t]->emitted = 0;
  }
  c->component_count = src->component_count;
  if (c->component_count < 1 || c->component_count > kMaxComponents)
    Error(c, kMsgTooManyComponents, c->component_count, kMaxComponents);
  for (int ci = 0; ci < c->component_count; ++ci) {
    const component_record& in = src->components[ci];
    component_record& out = c->components[ci];
    out.id = in.id;
    out.h_factor = in.h_factor;
    out.v_factor = in.v_factor;
    out.quant_selector = in.quant_selector;
    const int t = in.quant_selector;
    // The range test comes first because t is used as an index. A slot defined in the source was
    // also filled in c by the loop above, so the comparison below can read it.
    if (t < 0 || t > 3 || !src->quant_tables[t]) Error(c, kMsgQuantTableUndefined, t);
    // The component's scans used the table as it was at its first scan; a
    // slot redefined since then cannot be carried by one table per slot.
    if (in.quant) {
      for (int k = 0; k < 64; ++k) {
        if (in.quant->steps[k] != c->quant_tables[t]->steps[k]) Error(c, kMsgMultipleQuantUse, t);
      }
    }
  }
  if (src->has_jfif) {
    // A source with another major version keeps the encoder's default version, but its density is
    // still carried over.
    if (src->jfif_major == 1) {
      c->jfif_major = src->jfif_major;
      c->jfif_minor = src->jfif_minor;
    }
    c->pixel_density_units = src->pixel_density_units;
    c->density_x = src->density_x;
    c->density_y = src->density_y;
  }
}

void jpeg_write_coefficients(compress_object* c, virtual_array** arrays) {
  RequireState(c, ENCODER_START);
  // Marks the tables as still to be written, so the new stream does not depend on tables sent
  // before.
  jpeg_suppress_tables(c, 0);
  c->error_handler->reset(Common(c));
  c->destination->open_output(c);
  InitPassController(c, true);
  if (c->arithmetic)
    InitArithmeticEncoder(c);
  else
    InitHuffmanEncoder(c);
  // Takes the coefficient buffer's place; no row buffer, preprocessor or forward DCT is set up, as
  // there are no pixels.
  InitTranscoder(c, arrays);
  InitMarkerWriter(c);
  // Comes after the modules are set up, so that arrays they requested get their storage before any
  // access.
  c->memory->realize_virtual_arrays(Common(c));
  c->marker_writer->put_stream_header(c);
  c->next_row = 0;
  c->state = ENCODER_COEFFICIENTS;
}

}  // extern "C"
