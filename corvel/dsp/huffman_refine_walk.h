// The refinement walk on masks, written once over how the mask of a block's
// non-zero coefficients is found (plainly, or with the vector unit); the
// reference kernel and its SSE2 twin are its instantiations. Included only
// by the files that define those kernels.
#ifndef CORVEL_DSP_HUFFMAN_REFINE_WALK_H
#define CORVEL_DSP_HUFFMAN_REFINE_WALK_H

#include <cstdint>
#include <cstring>

#include "dsp/huffman_refine.h"

namespace corvel::detail::refine {

// Bit i of the result: coefficient i (natural order) is non-zero.
using NonzeroMaskFn = uint64_t (*)(const int16_t* block);

inline uint64_t NonzeroMaskPlain(const int16_t* block) {
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(block[i] != 0) << i;
  return mask;
}

// Bit z: the coefficient at zigzag position z is non-zero.
template <NonzeroMaskFn kNonzero>
[[gnu::always_inline]] inline uint64_t ZigzagNonzero(const RefineScan& scan, const int16_t* block) {
  const uint64_t natural = kNonzero(block);
  uint64_t zigzag = 0;
  for (int row = 0; row < 8; ++row) zigzag |= scan.zigzag_rows[row][(natural >> (8 * row)) & 0xFF];
  return zigzag;
}

// Zigzag positions 0..last as bits.
inline uint64_t ZigzagUpTo(int last) { return last >= 63 ? ~uint64_t{0} : (uint64_t{1} << (last + 1)) - 1; }

// Gives each coefficient marked in `zigzag` (bits by zigzag position) one
// correction bit from the stream, in zigzag order. A stand-in zero after the
// reader has given up: the caller undoes the block then.
[[gnu::always_inline]] inline void CorrectMarked(MemoryBitReader& in, int16_t* block, const int* order,
                                                 uint64_t zigzag, int p1) {
  while (zigzag) {
    if (in.bits < 32) Fill(in);
    uint64_t buffer = in.buffer;
    int used = 0;
    do {
      int16_t* coef = block + order[__builtin_ctzll(zigzag)];
      zigzag &= zigzag - 1;
      int v = *coef;
      // Only a coefficient without the bit yet moves away from zero by p1.
      int take = -static_cast<int>((buffer >> 63) & ((v & p1) == 0));
      *coef = static_cast<int16_t>(v + ((v >= 0 ? p1 : -p1) & take));
      buffer <<= 1;
      ++used;
    } while (zigzag && used < 32);
    in.buffer = buffer;
    in.bits -= used;
  }
}

// The lowest set bit of `bits` after its r lowest are cleared (0 if none).
inline uint64_t SelectBit(uint64_t bits, int r) {
  for (int i = 0; i < r && bits; ++i) bits &= bits - 1;
  return bits & (0 - bits);
}

// One block: the same walk as the careful refinement, the zero positions to
// skip and the coefficients to correct found with bit operations instead of
// a branch per coefficient. A reader that gives up leaves garbage the
// caller undoes.
template <NonzeroMaskFn kNonzero>
[[gnu::always_inline]] inline void RefineBlock(const RefineScan& scan, MemoryBitReader& in, uint32_t& eob_run,
                                               int16_t* block) {
  const int se = scan.se, p1 = scan.p1, m1 = scan.m1;
  const int* order = scan.order;
  int k = scan.ss;
  const uint64_t nonzero = ZigzagNonzero<kNonzero>(scan, block);
  const uint64_t band_end = ZigzagUpTo(se);
  if (eob_run == 0) {
    for (; k <= se; ++k) {
      // FastSymbol leaves at least 15 bits: enough for the sign or the run length.
      int sym = FastSymbol(in, scan.table);
      int r = sym >> 4, s = sym & 15;
      if (s) {
        if (s != 1) in.BadCode();
        s = in.Peek(1) ? p1 : m1;
        in.Drop(1);
      } else if (r != 15) {
        eob_run = 1u << r;
        if (r) {
          eob_run += static_cast<uint32_t>(in.Peek(r));
          in.Drop(r);
        }
        break;
      }
      // The (r+1)-th position from k that is still zero; the non-zero
      // ones before it get their correction bits.
      const uint64_t ahead = band_end & (~uint64_t{0} << k);
      const uint64_t target = SelectBit(~nonzero & ahead, r);
      if (target) [[likely]] {
        const int t = __builtin_ctzll(target);
        CorrectMarked(in, block, order, nonzero & ahead & ((uint64_t{1} << t) - 1), p1);
        k = t;  // positions before k never matter again
        // The position is zero: or-ing places a new coefficient and leaves
        // it as it is after a zero run (s == 0), without a branch.
        block[order[k]] = static_cast<int16_t>(block[order[k]] | s);
      } else {
        CorrectMarked(in, block, order, nonzero & ahead, p1);
        k = se + 1;
        if (s) block[order[k]] = static_cast<int16_t>(s);
      }
    }
  }
  if (eob_run > 0) {
    if (k <= se) CorrectMarked(in, block, order, nonzero & band_end & (~uint64_t{0} << k), p1);
    eob_run--;
  }
}

template <NonzeroMaskFn kNonzero>
[[gnu::always_inline]] inline uint32_t RefineStretch(const RefineScan& scan, MemoryBitReader& in,
                                                     uint32_t* eob_run, CoefBlock* const* blocks, uint32_t count) {
  uint32_t done = 0;
  for (; done < count; ++done) {
    int16_t* block = *blocks[done];
    const ReaderMark mark = Here(in);
    const uint32_t run_before = *eob_run;
    // Corrections change coefficients already there: a retry needs the block as it was.
    CoefBlock saved;
    std::memcpy(saved, block, sizeof(saved));
    RefineBlock<kNonzero>(scan, in, *eob_run, block);
    if (in.src.abandoned) [[unlikely]] {
      std::memcpy(block, saved, sizeof(saved));
      Rewind(in, mark);
      *eob_run = run_before;
      break;
    }
  }
  return done;
}

}  // namespace corvel::detail::refine

#endif  // CORVEL_DSP_HUFFMAN_REFINE_WALK_H
