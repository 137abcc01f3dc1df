// Sequential scans: every coefficient of every block of the MCU at once,
// written once over the bit reader (careful or memory).
#include "core/common.h"
#include "decoder/huffman_scan.h"
#include "decoder/huffman_tables.h"

namespace corvel::detail {
namespace {

// Needs no undo list: what is stored depends only on the bits read, so an MCU that suspends
// halfway writes the same values again when it is decoded anew.
struct SequentialScan : ScanTraits {
  template <typename Reader>
  [[gnu::always_inline]] static bool Mcu(decompress_object* o, HuffmanDecoder* e, Reader& in, SavedState* st,
                                         coef_block** blocks, McuUndo*) {
    const int* order = o->coef_order;
    const int max_index = o->max_coef_index;
    for (int b = 0; b < o->mcu_block_total; ++b) {
      int16_t* block = *blocks[b];
      const int ci = o->mcu_block_owner[b];
      const int limit = e->coef_limit[b];
      int diff;
      if (!ReadDc(in, e->block_dc[b], &diff)) return false;
      // The difference is read even when limit is 0, because the AC codes follow it in the data;
      // only the prediction and the store are left out.
      if (limit) {
        st->last_dc[ci] += diff;
        block[0] = static_cast<int16_t>(st->last_dc[ci]);
      }
      if (max_index == 0) continue;
      const DecodeTable* ac = e->block_ac[b];
      int k = 1;
      // limit is tested before the run is added, so the last value may land beyond it: with limit
      // 10, k 8 and run 3 it is stored at order[11].
      for (; k < limit; ++k) {
        int run, value;
        const AcCode code = ReadAc(in, ac, &run, &value);
        if (code == AcCode::kValue) {
          k += run;
          block[order[k]] = static_cast<int16_t>(value);
        } else if (code == AcCode::kZeroRun) {
          k += 15;
        } else if (code == AcCode::kEnd) {
          // The next bits belong to the next block, so the skipping loop below must not run.
          goto next_block;
        } else {
          return false;
        }
      }
      // Coefficients a reduced-size transform would not use: decoded, not kept.
      for (; k <= max_index; ++k) {
        int run;
        const AcCode code = SkipAc(in, ac, &run);
        if (code == AcCode::kValue) {
          k += run;
        } else if (code == AcCode::kZeroRun) {
          k += 15;
        } else if (code == AcCode::kEnd) {
          break;
        } else {
          return false;
        }
      }
    next_block:;
    }
    return true;
  }
};

}  // namespace

void BeginSequentialScan(decompress_object* o) {
  HuffmanDecoder* e = Decoder(o);
  // Only a warning: Mcu goes by max_coef_index and does not look at these parameters.
  if (o->scan_Ss != 0 || o->scan_Ah != 0 || o->scan_Al != 0 ||
      ((o->is_baseline || o->scan_Se < 64) && o->scan_Se != o->max_coef_index))
    Warn(o, kMsgBadSequentialScan);
  e->pub.decode_mcu = DecodeMcu<SequentialScan>;
  e->pub.decode_mcus = DecodeMcus<SequentialScan>;
  for (int i = 0; i < o->scan_component_count; ++i) {
    component_record* c = o->scan_components[i];
    BuildDecodeTable(o, true, c->dc_selector, e->dc_tables);
    if (o->max_coef_index) BuildDecodeTable(o, false, c->ac_selector, e->ac_tables);
    e->state.last_dc[i] = 0;
  }
  // Runs after the loop above, which fills the table slots whose pointers are copied here for each
  // block.
  for (int b = 0; b < o->mcu_block_total; ++b) {
    component_record* c = o->scan_components[o->mcu_block_owner[b]];
    e->block_dc[b] = e->dc_tables[c->dc_selector];
    e->block_ac[b] = o->max_coef_index ? e->ac_tables[c->ac_selector] : nullptr;
    e->coef_limit[b] = CoefficientLimit(o, c);
  }
}

}  // namespace corvel::detail
