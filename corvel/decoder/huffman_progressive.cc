// Progressive scans: DC first and refinement scans over all components of
// the MCU, AC first and refinement scans over one block. Each kind is
// written once over the bit reader (careful or memory), but for the AC
// refinement, whose memory-reader form is a kernel (dsp/huffman_refine.h).
#include "core/common.h"
#include "decoder/huffman_scan.h"
#include "decoder/huffman_tables.h"

namespace corvel::detail {
namespace {

struct DcFirstScan : ScanTraits {
  template <typename Reader>
  [[gnu::always_inline]] static bool Mcu(decompress_object* o, HuffmanDecoder* e, Reader& in, SavedState* st,
                                         coef_block** blocks, McuUndo*) {
    const int al = o->scan_Al;
    for (int b = 0; b < o->mcu_block_total; ++b) {
      const int ci = o->mcu_block_owner[b];
      int diff;
      if (!ReadDc(in, e->dc_tables[o->scan_components[ci]->dc_selector], &diff)) return false;
      st->last_dc[ci] += diff;
      (*blocks[b])[0] = static_cast<int16_t>(static_cast<unsigned>(st->last_dc[ci]) << al);
    }
    return true;
  }
};

struct AcFirstScan : ScanTraits {
  static constexpr bool kBandRuns = true;

  template <typename Reader>
  [[gnu::always_inline]] static bool Mcu(decompress_object* o, HuffmanDecoder* e, Reader& in, SavedState* st,
                                         coef_block** blocks, McuUndo*) {
    if (st->eob_run > 0) {
      st->eob_run--;
      return true;
    }
    const int se = o->scan_Se, al = o->scan_Al;
    const int* order = o->coef_order;
    const DecodeTable* table = e->scan_ac;
    int16_t* block = *blocks[0];
    for (int k = o->scan_Ss; k <= se; ++k) {
      int run, value;
      const AcCode code = ReadAc(in, table, &run, &value);
      if (code == AcCode::kValue) {
        k += run;
        block[order[k]] = static_cast<int16_t>(static_cast<unsigned>(value) << al);
      } else if (code == AcCode::kZeroRun) {
        k += 15;
      } else if (code == AcCode::kEnd) {
        uint32_t eob_run = 1u << run;
        if (run) {
          int extra;
          if (!ReadRunBits(in, run, &extra)) return false;
          eob_run += static_cast<uint32_t>(extra);
        }
        st->eob_run = eob_run - 1;  // this block is the first of the run
        break;
      } else {
        return false;
      }
    }
    return true;
  }
};

// One bit per block, all taken at once; nothing is written unless they are
// all there. MCUs are a few bits: one at a time they stay careful.
struct DcRefineScan : ScanTraits {
  static constexpr bool kCarefulOnly = true;
  static constexpr bool kReadsPastEnd = true;
  static constexpr bool kPrefetch = true;

  template <typename Reader>
  [[gnu::always_inline]] static bool Mcu(decompress_object* o, HuffmanDecoder*, Reader& in, SavedState*,
                                         coef_block** blocks, McuUndo*) {
    const int n = o->mcu_block_total;
    if (!in.Ensure(n)) return false;
    if (in.Abandoned()) return true;
    const uint32_t taken = static_cast<uint32_t>(in.Peek(n));
    in.Drop(n);
    const int p1 = 1 << o->scan_Al;
    for (int b = 0; b < n; ++b)
      (*blocks[b])[0] = static_cast<int16_t>((*blocks[b])[0] | (p1 & -static_cast<int>((taken >> (n - 1 - b)) & 1)));
    return true;
  }
};

// Gives a coefficient that is already non-zero its correction bit.
template <typename Reader>
inline bool Correct(Reader& in, int16_t* coef, int p1, int m1) {
  int bit;
  if (!GetBits(in, 1, &bit)) return false;
  if (bit && (*coef & p1) == 0) *coef = static_cast<int16_t>(*coef + (*coef >= 0 ? p1 : m1));
  return true;
}

struct AcRefineScan : ScanTraits {
  static constexpr bool kNeedsPermutation = true;

  // The careful walk, a coefficient at a time.
  template <typename Reader>
  static bool Mcu(decompress_object* o, HuffmanDecoder* e, Reader& in, SavedState* st, coef_block** blocks,
                  McuUndo* undo) {
    const int se = o->scan_Se;
    const int p1 = 1 << o->scan_Al;
    const int m1 = -p1;
    const int* order = o->coef_order;
    int16_t* block = *blocks[0];
    int k = o->scan_Ss;
    if (st->eob_run == 0) {
      for (; k <= se; ++k) {
        int sym;
        if (!DecodeSymbol(in, e->scan_ac, &sym)) return false;
        int r = sym >> 4, s = sym & 15;
        if (s) {
          if (s != 1) in.BadCode();
          int bit;
          if (!GetBits(in, 1, &bit)) return false;
          s = bit ? p1 : m1;
        } else if (r != 15) {
          st->eob_run = 1u << r;
          if (r) {
            int extra;
            if (!GetBits(in, r, &extra)) return false;
            st->eob_run += static_cast<uint32_t>(extra);
          }
          break;
        }
        // Walk to the r-th zero-history position, correcting non-zero ones.
        do {
          int16_t* coef = block + order[k];
          if (*coef != 0) {
            if (!Correct(in, coef, p1, m1)) return false;
          } else if (--r < 0) {
            break;
          }
          ++k;
        } while (k <= se);
        if (s) {
          int pos = order[k];
          block[pos] = static_cast<int16_t>(s);
          undo->positions[undo->count++] = pos;
        }
      }
    }
    if (st->eob_run > 0) {
      for (; k <= se; ++k) {
        int16_t* coef = block + order[k];
        if (*coef != 0 && !Correct(in, coef, p1, m1)) return false;
      }
      st->eob_run--;
    }
    return true;
  }

  // On the memory reader, the refinement kernel chosen for this processor.
  static uint32_t Stretch(decompress_object* o, HuffmanDecoder* e, MemoryBitReader& in, SavedState* st,
                          coef_block** blocks, uint32_t count) {
    const int p1 = 1 << o->scan_Al;
    const RefineScan scan{o->scan_Ss, o->scan_Se, p1, -p1, o->coef_order, e->scan_ac, e->zigzag_rows};
    return e->dsp.refine_stretch(scan, in, &st->eob_run, blocks, count);
  }
};

}  // namespace

void CheckProgression(decompress_object* o) {
  const int ss = o->scan_Ss, se = o->scan_Se, ah = o->scan_Ah, al = o->scan_Al;
  bool bad = false;
  if (ss == 0) {
    bad = se != 0;
  } else {
    bad = se < ss || se > o->max_coef_index || o->scan_component_count != 1;
  }
  if ((ah != 0 && al != ah - 1) || al > 13) bad = true;
  if (bad) Error(o, kMsgBadProgression, ss, se, ah, al);

  for (int i = 0; i < o->scan_component_count; ++i) {
    int c = o->scan_components[i]->index;
    int* bits = o->coefficient_bits[c];
    if (ss != 0 && bits[0] < 0) Warn(o, kMsgInconsistentProgression, c, 0);
    for (int j = ss; j <= se; ++j) {
      int expected = bits[j] < 0 ? 0 : bits[j];
      if (ah != expected) Warn(o, kMsgInconsistentProgression, c, j);
      bits[j] = al;
    }
  }
}

namespace {

// The masks of the refinement: where each natural index stands in the
// coefficient order, and for each row pattern its zigzag positions.
void BuildRefineMasks(decompress_object* o, HuffmanDecoder* e) {
  uint64_t seen = 0;
  // The order of a smaller block size holds no more than its own indices.
  for (int k = 0; k <= o->max_coef_index && k < 64; ++k) {
    int n = o->coef_order[k];
    if (n < 0 || n > 63) break;
    seen |= uint64_t{1} << n;
    e->order_position[n] = static_cast<uint8_t>(k);
  }
  e->order_is_permutation = seen == ~uint64_t{0};
  if (e->order_is_permutation && o->scan_Ss != 0 && o->scan_Ah != 0) {
    if (!e->zigzag_rows) e->zigzag_rows = AllocSmall<uint64_t[256]>(o, LIFETIME_IMAGE, 8);
    for (int row = 0; row < 8; ++row)
      for (int pattern = 0; pattern < 256; ++pattern) {
        uint64_t bits = 0;
        for (int col = 0; col < 8; ++col)
          if (pattern & (1 << col)) bits |= uint64_t{1} << e->order_position[row * 8 + col];
        e->zigzag_rows[row][pattern] = bits;
      }
  }
}

}  // namespace

void BeginProgressiveScan(decompress_object* o) {
  HuffmanDecoder* e = Decoder(o);
  CheckProgression(o);
  const int ss = o->scan_Ss, ah = o->scan_Ah;
  if (ss == 0) {
    e->pub.decode_mcu = ah == 0 ? DecodeMcu<DcFirstScan> : DecodeMcu<DcRefineScan>;
    e->pub.decode_mcus = ah == 0 ? DecodeMcus<DcFirstScan> : DecodeMcus<DcRefineScan>;
  } else {
    e->pub.decode_mcu = ah == 0 ? DecodeMcu<AcFirstScan> : DecodeMcu<AcRefineScan>;
    e->pub.decode_mcus = ah == 0 ? DecodeMcus<AcFirstScan> : DecodeMcus<AcRefineScan>;
  }
  BuildRefineMasks(o, e);
  for (int i = 0; i < o->scan_component_count; ++i) {
    component_record* c = o->scan_components[i];
    if (ss == 0) {
      if (ah == 0) BuildDecodeTable(o, true, c->dc_selector, e->dc_tables);
    } else {
      e->scan_ac = BuildDecodeTable(o, false, c->ac_selector, e->ac_tables);
    }
    e->state.last_dc[i] = 0;
  }
}

}  // namespace corvel::detail
