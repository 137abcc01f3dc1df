// The refinement on processors with BMI2 (which all have POPCNT too): as the
// reference walk, but the correction bits are gathered into one mask with a
// deposit per run and applied when the block is done (corrections never
// change which coefficients are zero, so nothing read in between depends on
// them). Only this file's own functions are built for BMI2, so that no copy
// of a shared inline function made here can reach other processors.
#include <immintrin.h>

#include "dsp/huffman_refine.h"
#include "dsp/x86/nonzero_mask_sse2.h"

namespace corvel::detail {
namespace {

// clang takes the target of these helpers from an attribute, not the pragma.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("bmi,bmi2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("bmi,bmi2,popcnt")
#endif

// Bit z: the coefficient at zigzag position z is non-zero.
[[gnu::always_inline]] inline uint64_t ZigzagNonzero(const RefineScan& scan, const int16_t* block) {
  const uint64_t natural = NonzeroMaskSse2(block);
  uint64_t zigzag = 0;
  for (int row = 0; row < 8; ++row) zigzag |= scan.zigzag_rows[row][(natural >> (8 * row)) & 0xFF];
  return zigzag;
}

// Zigzag positions 0..last as bits.
[[gnu::always_inline]] inline uint64_t ZigzagUpTo(int last) {
  return last >= 63 ? ~uint64_t{0} : (uint64_t{1} << (last + 1)) - 1;
}

[[gnu::always_inline]] inline uint64_t ReverseBits(uint64_t x) {
  x = __builtin_bswap64(x);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  return ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
}

// Reads the correction bits of the coefficients marked in `zigzag` (one
// at least) and returns those whose bit is one. Bits come in zigzag order:
// reversed, the first one read lands on the lowest position of the mask,
// so a deposit puts every bit in its place at once.
[[gnu::always_inline]] inline uint64_t TakeCorrections(MemoryBitReader& in, uint64_t zigzag) {
  const int n = static_cast<int>(_mm_popcnt_u64(zigzag));
  if (n <= 32) [[likely]] {
    if (in.bits < n) Fill(in);
    const uint64_t bits = in.buffer >> (64 - n);
    in.Drop(n);
    return _pdep_u64(ReverseBits(bits) >> (64 - n), zigzag);
  }
  uint64_t ones = 0;
  while (zigzag) {
    const uint64_t lowest = zigzag & (0 - zigzag);
    zigzag ^= lowest;
    if (in.bits < 1) Fill(in);
    if (in.Peek(1)) ones |= lowest;
    in.Drop(1);
  }
  return ones;
}

// One block; a reader that gives up leaves the block as it was.
[[gnu::always_inline]] inline void RefineBlock(const RefineScan& scan, MemoryBitReader& in, uint32_t& eob_run,
                                               int16_t* block) {
  const int se = scan.se, p1 = scan.p1, m1 = scan.m1;
  const int* order = scan.order;
  const DecodeTable* table = scan.table;
  int k = scan.ss;
  const uint64_t nonzero = ZigzagNonzero(scan, block) & ZigzagUpTo(se);
  const uint64_t zero = ~nonzero & ZigzagUpTo(se);
  uint64_t ones = 0;  // positions whose correction bit is one
  if (eob_run == 0) {
    for (; k <= se; ++k) {
      if (in.bits < 32) Fill(in);  // after giving up the block is undone below
      int r, value;
      if (const int32_t entry = table->refine_ac[in.Peek(kAcBits)]) [[likely]] {
        in.Drop(entry & 0xFF);
        r = (entry >> 8) & 15;
        if (entry & kRefineEnd) {
          eob_run = 1u << r;
          if (r) {  // at least 21 bits are left
            eob_run += static_cast<uint32_t>(in.Peek(r));
            in.Drop(r);
          }
          break;
        }
        value = (entry >> 16) * p1;
      } else {
        const int sym = FastSymbol(in, table);
        r = sym >> 4;
        const int s = sym & 15;
        if (s == 0 && r != 15) {
          eob_run = 1u << r;
          if (r) {
            eob_run += static_cast<uint32_t>(in.Peek(r));
            in.Drop(r);
          }
          break;
        }
        if (s > 1) in.BadCode();
        const int coded = s != 0;
        value = (in.Peek(1) ? p1 : m1) & -coded;
        in.Drop(coded);
      }
      // The (r+1)-th position from k that is still zero; the non-zero
      // ones before it take their correction bits.
      const uint64_t ahead = ~uint64_t{0} << k;
      const uint64_t target = _pdep_u64(uint64_t{1} << r, zero & ahead);
      if (target) [[likely]] {
        if (const uint64_t passed = nonzero & ahead & (target - 1)) ones |= TakeCorrections(in, passed);
        k = __builtin_ctzll(target);  // positions before k never matter again
        block[order[k]] = static_cast<int16_t>(block[order[k]] | value);  // the position is zero
      } else {
        if (const uint64_t passed = nonzero & ahead) ones |= TakeCorrections(in, passed);
        k = se + 1;
        // Past the band the position may hold a coefficient: written only
        // once nothing more is read for the block, so there is nothing to undo.
        if (value && !in.src.abandoned) block[order[k]] = static_cast<int16_t>(value);
      }
    }
  }
  if (eob_run > 0) {
    if (k <= se)
      if (const uint64_t passed = nonzero & (~uint64_t{0} << k)) ones |= TakeCorrections(in, passed);
    eob_run--;
  }
  if (in.src.abandoned) [[unlikely]] {
    // Only positions that were zero have been written.
    for (uint64_t z = zero; z; z &= z - 1) block[order[__builtin_ctzll(z)]] = 0;
    return;
  }
  while (ones) {
    int16_t* coef = block + order[__builtin_ctzll(ones)];
    ones &= ones - 1;
    const int v = *coef;
    const int sign = v >> 31;
    // Only a coefficient without the bit yet moves away from zero by p1.
    const int take = -static_cast<int>((v & p1) == 0);
    *coef = static_cast<int16_t>(v + (((p1 ^ sign) - sign) & take));
  }
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace

// The reader is copied into a local and back (a copy per block cost more than
// the refinement saved); with BMI2, variable shifts need no count register.
[[gnu::target("bmi,bmi2,popcnt")]] uint32_t RefineStretchBmi2(const RefineScan& scan_in, MemoryBitReader& reader,
                                                             uint32_t* eob_run_io, CoefBlock* const* blocks,
                                                             uint32_t count) {
  MemoryBitReader in = reader;
  const RefineScan scan = scan_in;
  uint32_t eob_run = *eob_run_io;
  uint32_t done = 0;
  for (; done < count; ++done) {
    int16_t* block = *blocks[done];
    const uint32_t run_before = eob_run;
    const ReaderMark before = Here(in);
    RefineBlock(scan, in, eob_run, block);
    if (in.src.abandoned) [[unlikely]] {
      Rewind(in, before);
      eob_run = run_before;
      break;
    }
  }
  reader = in;
  *eob_run_io = eob_run;
  return done;
}

}  // namespace corvel::detail
