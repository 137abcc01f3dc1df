// What the Huffman decoder's files share: its state, the careful bit
// reader, and the drivers that run a scan kind's MCUs on a memory reader
// first and on the careful reader where that one gives up.
//
// The state that must survive a suspension (bit buffer, end-of-band run,
// DC predictions) is copied into locals at the start of each MCU and written
// back only when the whole MCU is decoded, together with the source
// position; a suspended MCU is simply decoded again later.
//
// MCUs take the memory reader when the source holds enough bytes for the
// worst case of the whole MCU and no marker is pending: bytes are read
// straight from the buffer without refill checks. Meeting a marker there
// abandons the attempt and the MCU is decoded again by the careful reader,
// which stores exactly the same coefficients and does the bookkeeping.
//
// A scan kind is a struct with
//   template <typename Reader> static bool Mcu(o, e, in, st, blocks, undo):
//     one MCU over any reader, false when the source suspended (positions
//     that became non-zero are listed in `undo` when the retry needs the
//     block as it was);
//   kCarefulOnly: its MCUs never take the memory reader one at a time;
//   kReadsPastEnd: it still changes blocks once the data has run out;
//   kBandRuns: inside an end-of-band run its MCUs read nothing;
//   kNeedsPermutation: the memory reader needs a coefficient order that
//     is a permutation (the zigzag masks of the refinement);
//   kPrefetch: the blocks of later MCUs are fetched ahead;
// and optionally static uint32_t Stretch(o, e, in, st, blocks, count) in
// place of the generic run of MCUs on the memory reader.
#ifndef CORVEL_DECODER_HUFFMAN_SCAN_H
#define CORVEL_DECODER_HUFFMAN_SCAN_H

#include <algorithm>
#include <cstdint>

#include "core/common.h"
#include "decoder/huffman_decoder.h"
#include "dsp/bit_reader.h"
#include "dsp/huffman_lookup.h"
#include "dsp/huffman_refine.h"

namespace corvel::detail {

// Below this many buffered bytes the memory reader is not tried at all.
inline constexpr size_t kFastMinimum = 256;

struct SavedState {
  uint64_t bit_buffer;
  int bits_left;
  uint32_t eob_run;
  int last_dc[kMaxScanComponents];
};

struct HuffmanDecoder {
  entropy_decoder pub;
  SavedState state;
  uint32_t restarts_left;
  DecodeTable* dc_tables[4];
  DecodeTable* ac_tables[4];
  // Sequential: per block of the MCU.
  DecodeTable* block_dc[kMaxBlocksInMcu];
  DecodeTable* block_ac[kMaxBlocksInMcu];
  int coef_limit[kMaxBlocksInMcu];
  DecodeTable* scan_ac;  // progressive AC scans
  // For each natural index, its place in coef_order; usable only when that
  // order is a permutation of the 64 indices.
  uint8_t order_position[64];
  bool order_is_permutation;
  // With such an order: for each row of a block and each pattern of
  // non-zero coefficients in it, those coefficients' zigzag positions as bits.
  uint64_t (*zigzag_rows)[256];
  HuffmanDsp dsp;
  bool skip_after_ff;  // skipping a scan: the last byte passed was 0xFF
};

inline HuffmanDecoder* Decoder(decompress_object* o) { return reinterpret_cast<HuffmanDecoder*>(o->entropy); }

// Reads through the data source, handling markers, suspension and the zero
// bits that stand in for missing data.
struct CarefulSource {
  decompress_object* o;
  HuffmanDecoder* e;
  const uint8_t* next;
  size_t left;

  bool Fill(uint64_t& buffer, int& bits, int n) {
    if (o->pending_marker == 0) {
      while (bits < kBitFillTarget) {
        if (left >= 8) {
          const uint8_t* start = next;
          if (WordFill(next, buffer, bits)) {
            left -= static_cast<size_t>(next - start);
            continue;
          }
        }
        if (left == 0) {
          if (!o->source->fill(o)) return false;
          next = o->source->next_byte;
          left = o->source->bytes_available;
        }
        int c = *next++;
        --left;
        if (c == 0xFF) {
          do {
            if (left == 0) {
              if (!o->source->fill(o)) return false;
              next = o->source->next_byte;
              left = o->source->bytes_available;
            }
            c = *next++;
            --left;
          } while (c == 0xFF);
          if (c != 0) {
            o->pending_marker = c;  // the data of this segment ends here
            break;
          }
          c = 0xFF;
        }
        buffer |= static_cast<uint64_t>(c) << (56 - bits);
        bits += 8;
      }
    }
    if (bits < n) {
      if (!e->pub.out_of_data) {
        Warn(o, kMsgPrematureEndOfSegment);
        e->pub.out_of_data = 1;
      }
      bits = kBitFillTarget;  // zeros stand in for the missing data
    }
    return true;
  }
  static constexpr bool Abandoned() { return false; }
  void BadCode() { Warn(o, kMsgBadHuffmanCode); }
};

using CarefulReader = BitReader<CarefulSource>;

inline CarefulReader StartCarefulReader(decompress_object* o, HuffmanDecoder* e) {
  CarefulReader in{{o, e, o->source->next_byte, o->source->bytes_available}, 0, 0};
  in.Load(e->state.bit_buffer, e->state.bits_left);
  return in;
}

// Moves the source and `st` past what the reader has taken.
inline void Commit(const CarefulReader& in, SavedState* st) {
  in.src.o->source->next_byte = in.src.next;
  in.src.o->source->bytes_available = in.src.left;
  in.Save(&st->bit_buffer, &st->bits_left);
}

// Positions of a block that an MCU made non-zero, to be cleared again when
// it suspends.
struct McuUndo {
  int positions[64];
  int count;
};

// Reads the restart marker due now and resets the predictions; false when
// the source suspended.
bool ProcessRestart(decompress_object* o, HuffmanDecoder* e);

// How many coefficients (in zigzag order) of a block of `c` the inverse
// transform uses.
int CoefficientLimit(const decompress_object* o, const component_record* c);

// The scan set-up of each kind's file: checks, tables, decode routines.
void BeginSequentialScan(decompress_object* o);
void BeginProgressiveScan(decompress_object* o);

// The defaults of a scan kind's flags (see the top of this file).
struct ScanTraits {
  static constexpr bool kCarefulOnly = false;
  static constexpr bool kReadsPastEnd = false;
  static constexpr bool kBandRuns = false;
  static constexpr bool kNeedsPermutation = false;
  static constexpr bool kPrefetch = false;
};

// MCUs one after the other on the memory reader, all in registers; returns
// how many were done, with `in` and `st` left after the last of them. An
// attempt that gives up leaves its MCU to decode_mcu: what it wrote came
// from bits that were there, and the retry writes the same.
template <typename Scan>
[[gnu::always_inline]] inline uint32_t FastStretch(decompress_object* o, HuffmanDecoder* e, MemoryBitReader& in,
                                                   SavedState* st, coef_block** blocks, uint32_t count) {
  if constexpr (requires { Scan::Stretch(o, e, in, st, blocks, count); }) {
    return Scan::Stretch(o, e, in, st, blocks, count);
  } else {
    const int per_mcu = o->mcu_block_total;
    uint32_t done = 0;
    for (; done < count; ++done, blocks += per_mcu) {
      if constexpr (Scan::kBandRuns) {
        if (st->eob_run > 0) {  // inside an end-of-band run nothing is read
          st->eob_run--;
          continue;
        }
      }
      if constexpr (Scan::kPrefetch) {
        if (done + 4 < count)
          for (int b = 0; b < per_mcu; ++b) __builtin_prefetch(*blocks[4 * per_mcu + b], 1);
      }
      const ReaderMark mark = Here(in);
      const SavedState before = *st;
      Scan::Mcu(o, e, in, st, blocks, static_cast<McuUndo*>(nullptr));
      if (in.src.abandoned) [[unlikely]] {
        Rewind(in, mark);
        *st = before;
        break;
      }
    }
    return done;
  }
}

// Up to `count` MCUs on a memory reader started from `st`: the source and
// `st` move past those done, whose bad codes are warned about. Returns how many.
template <typename Scan>
[[gnu::always_inline]] inline uint32_t RunFast(decompress_object* o, HuffmanDecoder* e, SavedState* st,
                                               coef_block** blocks, uint32_t count) {
  source_record* src = o->source;
  MemoryBitReader fast = StartMemoryReader(src->next_byte, src->bytes_available, st->bit_buffer, st->bits_left);
  const uint32_t done = FastStretch<Scan>(o, e, fast, st, blocks, count);
  for (int i = 0; i < fast.src.bad_codes; ++i) Warn(o, kMsgBadHuffmanCode);
  src->bytes_available -= static_cast<size_t>(fast.src.next - src->next_byte);
  src->next_byte = fast.src.next;
  fast.Save(&st->bit_buffer, &st->bits_left);
  return done;
}

template <typename Scan>
inline bool FastUsable(const HuffmanDecoder* e) {
  if constexpr (Scan::kNeedsPermutation) return e->zigzag_rows && e->order_is_permutation;
  return true;
}

// One attempt on the memory reader; false when a marker interrupted it, in
// which case the state is as it was and the MCU is left to the careful reader.
template <typename Scan>
bool TryFast(decompress_object* o, HuffmanDecoder* e, SavedState* st, coef_block** blocks) {
  if constexpr (Scan::kCarefulOnly) return false;
  if (!FastUsable<Scan>(e)) return false;
  if (o->pending_marker != 0 || o->source->bytes_available < kFastMinimum) return false;
  // The last MCU of a restart interval ends a few bytes before its marker,
  // where an attempt would almost always give up and be decoded twice.
  if (o->restart_mcus && e->restarts_left <= 1) return false;
  return RunFast<Scan>(o, e, st, blocks, 1) == 1;
}

template <typename Scan>
uint8_t DecodeMcu(decompress_object* o, coef_block** blocks) {
  HuffmanDecoder* e = Decoder(o);
  if (o->restart_mcus && e->restarts_left == 0 && !ProcessRestart(o, e)) return 0;
  if constexpr (Scan::kBandRuns) {
    // Inside an end-of-band run nothing is read at all.
    if (e->state.eob_run > 0 && !e->pub.out_of_data) {
      e->state.eob_run--;
      e->restarts_left--;
      return 1;
    }
  }
  if (!e->pub.out_of_data || Scan::kReadsPastEnd) {
    SavedState st = e->state;
    if (!TryFast<Scan>(o, e, &st, blocks)) {
      CarefulReader in = StartCarefulReader(o, e);
      McuUndo undo;
      undo.count = 0;
      if (!Scan::Mcu(o, e, in, &st, blocks, &undo)) {
        // The retry must find the block as it was.
        while (undo.count > 0) (*blocks[0])[undo.positions[--undo.count]] = 0;
        return 0;
      }
      Commit(in, &st);
    }
    e->state = st;
  }
  e->restarts_left--;
  return 1;
}

// Many MCUs on one memory reader: the per-MCU set-up is paid once, and an
// attempt that gives up costs only the MCU it was in (decode_mcu then takes
// over from there).
template <typename Scan>
uint32_t DecodeMcus(decompress_object* o, coef_block** blocks, uint32_t count) {
  HuffmanDecoder* e = Decoder(o);
  source_record* src = o->source;
  if (!FastUsable<Scan>(e)) return 0;
  if (e->pub.out_of_data || o->pending_marker != 0 || src->bytes_available < kFastMinimum) return 0;
  // Restarts, and the MCU before each (see TryFast), go to decode_mcu.
  if (o->restart_mcus) count = e->restarts_left > 1 ? std::min(count, e->restarts_left - 1) : 0;
  SavedState st = e->state;
  const uint32_t done = RunFast<Scan>(o, e, &st, blocks, count);
  e->restarts_left -= done;
  e->state = st;
  return done;
}

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_HUFFMAN_SCAN_H
