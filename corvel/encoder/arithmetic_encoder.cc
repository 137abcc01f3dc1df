// Arithmetic entropy encoding: the adaptive binary coder and the decision
// models of sequential and progressive scans.
//
// The coder's registers are copied into a local Coder for the length of one
// MCU and written back when it is done. The decision that needs no
// renormalisation (an MPS leaving at least half the range) is the only
// branch on the decision; the rest picks the interval part on masks the
// compiler cannot turn back into branches, and the decision that ends a
// run of zeros, seldom that case, has no branch at all. A statistics bin
// holds the whole table entry of its estimate, and the coefficient walk
// reads each bin a decision ahead: the cost left is mostly mispredicted
// branches, and after one the next bin is at hand.
// Completed bytes wait while a carry may still change them: first up to
// three in the wide code register, where later carries are simply added;
// then the last one taken out is pending, 0xFF bytes after it are counted,
// and zero bytes are counted too, so that the zeros that end a segment are
// never written (the decoder supplies them). Blocks are walked from one
// non-zero coefficient to the next on masks made by the encoder's kernels.
#include <cstring>

#include "core/common.h"
#include "core/cpu.h"
#include "core/qe_table.h"
#include "dsp/huffman_encode.h"
#include "encoder/arithmetic_encoder.h"
#include "encoder/huffman_encoder.h"

namespace corvel::detail {
namespace {

constexpr int kDcArea = 64;
constexpr int kAcArea = 256;

// A statistics bin holds all that coding a decision with it needs, so that
// one load (not a load of the state and one of its table entry) stands
// between the bin and the branch on the decision: Qe (bits 0-15), Qe
// doubled until it is at least one half (16-31) and the doublings (32-39),
// the MPS (40), and the bins that follow an MPS that renormalises (48-55)
// and an LPS (56-63), as indexes of the table of bins.
using Bin = uint64_t;

constexpr int kBinValues = 2 * kQeStates;

// The bin of each estimation state (index / 2) and MPS (index % 2).
const Bin* BinValues() {
  static const struct Table {
    Bin values[kBinValues];
    Table() : values() {
      for (int i = 0; i < kBinValues; ++i) {
        const uint32_t entry = kQeTable[i / 2];
        const uint32_t mps = static_cast<uint32_t>(i & 1);
        const uint32_t qe = entry >> 16;
        uint32_t shift = 0;
        while ((qe << shift) < 0x8000) ++shift;
        const uint32_t after_mps = (entry >> 8) & 0x7F;
        const uint32_t after_lps = entry & 0x7F;
        const uint32_t lps_mps = mps ^ ((entry >> 7) & 1);
        values[i] = Bin{qe} | Bin{(qe << shift) & 0xFFFF} << 16 | Bin{shift} << 32 | Bin{mps} << 40 |
                    Bin{after_mps * 2 + mps} << 48 | Bin{after_lps * 2 + lps_mps} << 56;
      }
    }
  } table;
  return table.values;
}

struct ArithEncoder {
  entropy_encoder pub;
  uint64_t code_register;
  uint32_t interval;
  uint32_t stacked_ff;
  uint32_t stacked_zeros;
  int bit_counter;
  int pending_byte;
  int dc_predictor[kMaxScanComponents];
  int dc_condition[kMaxScanComponents];
  uint32_t mcus_to_restart;
  int restart_number;
  Bin* dc_bins[16];
  Bin* ac_bins[16];
  const Bin* bin_values;
  // The mask kernels, for blocks of 8 by 8 in the standard zigzag order.
  bool zigzag_8x8;
  NonzeroShiftedKernel nonzero_shifted;
  ProgressiveMasksKernel progressive_masks;
};

ArithEncoder* State(compress_object* c) { return reinterpret_cast<ArithEncoder*>(c->entropy_encoder); }

[[gnu::noinline]] void EmitByte(compress_object* c, int value) {
  destination_record* d = c->destination;
  *d->next_output++ = static_cast<uint8_t>(value);
  if (--d->space_left == 0 && !d->flush_output(c)) Error(c, kMsgCannotSuspend);
}

// The bytes that wait for a carry live in the record: only the output of a
// byte touches them, out of line.
void EmitZeros(compress_object* o, ArithEncoder* e) {
  for (; e->stacked_zeros; --e->stacked_zeros) EmitByte(o, 0);
}

void EmitStuffed(compress_object* o, int value) {
  EmitByte(o, value);
  if (value == 0xFF) EmitByte(o, 0);
}

// A carry into the pending byte: the held 0xFF bytes become zeros.
void Carry(compress_object* o, ArithEncoder* e) {
  if (e->pending_byte >= 0) {
    EmitZeros(o, e);
    EmitStuffed(o, e->pending_byte + 1);
  }
  e->stacked_zeros += e->stacked_ff;
  e->stacked_ff = 0;
}

// The pending byte and the held 0xFF bytes are final.
void Release(compress_object* o, ArithEncoder* e) {
  if (e->pending_byte == 0) {
    ++e->stacked_zeros;
  } else if (e->pending_byte > 0) {
    EmitZeros(o, e);
    EmitByte(o, e->pending_byte);
  }
  if (e->stacked_ff) {
    EmitZeros(o, e);
    for (; e->stacked_ff; --e->stacked_ff) {
      EmitByte(o, 0xFF);
      EmitByte(o, 0);
    }
  }
}

// A completed byte t (with the carry in bit 8).
inline void ByteOut(compress_object* o, ArithEncoder* e, uint32_t t) {
  // The common case: no carry possible into it, and nothing held but a
  // non-zero pending byte, which becomes final.
  if (t < 0xFF && e->pending_byte > 0 && (e->stacked_zeros | e->stacked_ff) == 0) {
    destination_record* d = o->destination;
    *d->next_output++ = static_cast<uint8_t>(e->pending_byte);
    if (--d->space_left == 0 && !d->flush_output(o)) Error(o, kMsgCannotSuspend);
    e->pending_byte = static_cast<int>(t);
  } else if (t > 0xFF) {
    Carry(o, e);
    e->pending_byte = static_cast<int>(t & 0xFF);
  } else if (t == 0xFF) {
    ++e->stacked_ff;
  } else {
    Release(o, e);
    e->pending_byte = static_cast<int>(t);
  }
}

struct Drained {
  uint64_t c;
  int ct;
};

// Takes the completed bytes out of the code register, oldest first. Each
// carries what the later ones added above it: the oldest into the bytes
// held before it, the others within the register.
[[gnu::noinline]] Drained TakeBytes(compress_object* o, ArithEncoder* e, uint64_t c, int ct) {
  // The common case in local copies (the byte stores could alias the
  // records): a non-zero byte pending with nothing held after it, and
  // completed bytes with no carry that are not 0xFF, each making the one
  // before it final.
  int pending = e->pending_byte;
  if (pending > 0 && (e->stacked_zeros | e->stacked_ff) == 0) {
    destination_record* d = o->destination;
    uint8_t* out = d->next_output;
    size_t left = d->space_left;
    while (ct <= 0 && pending > 0 && left > 1) {
      const int at = 19 - ct;
      const uint32_t t = static_cast<uint32_t>(c >> at);
      if (t >= 0xFF) break;
      *out++ = static_cast<uint8_t>(pending);
      --left;
      pending = static_cast<int>(t);
      c &= (uint64_t{1} << at) - 1;
      ct += 8;
    }
    d->next_output = out;
    d->space_left = left;
    e->pending_byte = pending;
  }
  while (ct <= 0) {
    const int at = 19 - ct;
    ByteOut(o, e, static_cast<uint32_t>(c >> at));
    c &= (uint64_t{1} << at) - 1;
    ct += 8;
  }
  return {c, ct};
}

// The registers of the coder, local to one MCU so that they stay in
// machine registers (stores to statistics bytes could alias anything in
// memory). The code register is wider than the standard's 28 bits so that
// a renormalisation shifts it in one step whatever the bit counter says;
// the bytes it completes are taken out after.
struct Coder {
  compress_object* o;
  ArithEncoder* e;
  uint64_t c;
  uint32_t a;
  int ct;

  const Bin* bin_values;

  // The bit counter when three bytes are complete: the register then
  // holds 16 fraction bits, 3 spacer bits, those bytes and a carry bit,
  // and a shift of up to 15 more keeps it within 64 bits.
  static constexpr int kTakeBytesAt = -16;

  // Codes a decision of probability estimate q (of the LPS), which
  // renormalises to q_norm in `shift` doublings; lps says the decision was
  // the less probable symbol. No branch depends on the decision: the
  // interval part is picked arithmetically.
  [[gnu::always_inline]] inline void Step(uint32_t q, uint32_t q_norm, int shift, uint32_t lps) {
    const uint32_t a1 = a - q;
    // The LPS takes the upper part q unless that is the larger one, the MPS
    // the lower part unless it is the smaller one (the conditional
    // exchange).
    // The choice is an all-ones or all-zeros mask hidden from the compiler,
    // which would otherwise turn the selections back into branches, and on
    // a value the predictor cannot guess.
    uint32_t upper = 0u - (lps ^ static_cast<uint32_t>(a1 < q));
    asm("" : "+r"(upper));
    // The interval was at least one half, so a1 is more than an eighth:
    // its renormalisation is two doublings at most, found without a
    // search.
    const uint32_t a1_shift = static_cast<uint32_t>(a1 < 0x8000) + static_cast<uint32_t>(a1 < 0x4000);
    c += a1 & upper;
    const uint32_t n = a1_shift ^ ((a1_shift ^ static_cast<uint32_t>(shift)) & upper);
    const uint32_t lower = a1 << a1_shift;
    a = lower ^ ((lower ^ q_norm) & upper);
    c <<= n;
    ct -= static_cast<int>(n);
    // Completed bytes stay in the register until there are three.
    if (ct <= kTakeBytesAt) [[unlikely]] {
      const Drained r = TakeBytes(o, e, c, ct);
      c = r.c;
      ct = r.ct;
    }
  }

  // Codes decision d (0 or 1) with the adaptive statistics bin *st.
  [[gnu::always_inline]] inline void Encode(Bin* st, int d) { Encode(st, *st, d); }

  // The same with the bin's value b read earlier, before the branches of the
  // decisions between, so that after one of them is mispredicted the value
  // is at hand. No decision between may use the bin.
  [[gnu::always_inline]] inline void Encode(Bin* st, Bin b, int d) {
    const uint32_t q = static_cast<uint32_t>(b) & 0xFFFF;
    const uint32_t lps = static_cast<uint32_t>(d) ^ (static_cast<uint32_t>(b >> 40) & 1);
    // An MPS that leaves at least half the range changes nothing else.
    if (!lps && a - q >= 0x8000) {
      a -= q;
      return;
    }
    // The estimate moves after an LPS, and after an MPS that renormalises.
    *st = bin_values[(b >> (48 + 8 * lps)) & 0xFF];
    Step(q, static_cast<uint32_t>(b >> 16) & 0xFFFF, static_cast<int>(b >> 32) & 0xFF, lps);
  }

  // The same without a branch on the decision, for the decisions that are
  // rarely an MPS leaving half the range.
  [[gnu::always_inline]] inline void EncodeFree(Bin* st, Bin b, int d) {
    const uint32_t q = static_cast<uint32_t>(b) & 0xFFFF;
    const uint32_t lps = static_cast<uint32_t>(d) ^ (static_cast<uint32_t>(b >> 40) & 1);
    uint32_t keep = 0u - static_cast<uint32_t>(!lps && a - q >= 0x8000);
    asm("" : "+r"(keep));
    const Bin moved = bin_values[(b >> (48 + 8 * lps)) & 0xFF];
    *st = moved ^ ((moved ^ b) & (Bin{0} - (keep & 1)));
    Step(q, static_cast<uint32_t>(b >> 16) & 0xFFFF, static_cast<int>(b >> 32) & 0xFF, lps);
  }

  // Codes decision d of the fixed estimate one half (signs and refinement
  // bits), whose more probable symbol stays 0.
  [[gnu::always_inline]] inline void EncodeHalf(int d) { Step(kFixedHalfQe, kFixedHalfQe << 1, 1, static_cast<uint32_t>(d)); }

  // Ends a segment with the fewest bytes that decode the same.
  void Flush() {
    const Drained r = TakeBytes(o, e, c, ct);
    c = r.c;
    ct = r.ct;
    uint32_t cc = static_cast<uint32_t>(c);
    const uint32_t t = (a - 1 + cc) & 0xFFFF0000u;
    cc = t < cc ? t + 0x8000 : t;
    cc <<= ct;
    if (cc & 0xF8000000u)
      Carry(o, e);
    else
      Release(o, e);
    if (cc & 0x7FFF800u) {
      EmitZeros(o, e);
      EmitStuffed(o, static_cast<int>((cc >> 19) & 0xFF));
      if (cc & 0x7F800u) EmitStuffed(o, static_cast<int>((cc >> 11) & 0xFF));
    }
    c = cc;
  }

  void Reset() {
    c = 0;
    a = 0x10000;
    ct = 11;
    e->stacked_ff = 0;
    e->stacked_zeros = 0;
    e->pending_byte = -1;
  }
};

struct Session {
  ArithEncoder* e;
  Coder coder;
  Session(compress_object* o, ArithEncoder* s) : e(s), coder{o, s, s->code_register, s->interval, s->bit_counter, s->bin_values} {}
  void Save() {
    e->code_register = coder.c;
    e->interval = coder.a;
    e->bit_counter = coder.ct;
  }
};

bool CodesDc(const compress_object* c) { return c->scan_Ss == 0 && c->scan_Ah == 0; }

void FillBins(Bin* bins, int count, Bin value) {
  for (int i = 0; i < count; ++i) bins[i] = value;
}

void ClearStatistics(compress_object* c, ArithEncoder* e) {
  // State 0 with MPS 0.
  const Bin initial = e->bin_values[0];
  for (int i = 0; i < c->scan_component_count; ++i) {
    const component_record* comp = c->scan_components[i];
    if (CodesDc(c)) {
      FillBins(e->dc_bins[comp->dc_selector], kDcArea, initial);
      e->dc_predictor[i] = 0;
      e->dc_condition[i] = 0;
    }
    if (c->scan_Se != 0) FillBins(e->ac_bins[comp->ac_selector], kAcArea, initial);
  }
}

// The restart bookkeeping at the top of each MCU, before the MCU's own
// copy of the registers is made: that copy must never have its address
// taken, or it would live in memory.
void StartMcu(compress_object* c, ArithEncoder* e) {
  if (!c->restart_mcus) return;
  if (e->mcus_to_restart == 0) [[unlikely]] {
    Session s(c, e);
    s.coder.Flush();
    EmitByte(c, 0xFF);
    EmitByte(c, 0xD0 + e->restart_number);
    ClearStatistics(c, e);
    s.coder.Reset();
    s.Save();
    e->mcus_to_restart = c->restart_mcus;
    e->restart_number = (e->restart_number + 1) & 7;
  }
  --e->mcus_to_restart;
}

// Codes the difference of DC value `value` from the component's prediction.
[[gnu::always_inline]] inline void EncodeDc(Session& s, int ci, int table, int value) {
  compress_object* c = s.coder.o;
  ArithEncoder* e = s.e;
  Coder& d = s.coder;
  Bin* const area = e->dc_bins[table];
  Bin* st = area + e->dc_condition[ci];
  int v = value - e->dc_predictor[ci];
  if (v == 0) {
    d.Encode(st, 0);
    e->dc_condition[ci] = 0;
    return;
  }
  e->dc_predictor[ci] = value;
  d.Encode(st, 1);
  if (v > 0) {
    d.Encode(st + 1, 0);
    st += 2;
    e->dc_condition[ci] = 4;
  } else {
    v = -v;
    d.Encode(st + 1, 1);
    st += 3;
    e->dc_condition[ci] = 8;
  }
  // The category: as many 1 decisions as v has bits, then a 0; then the
  // bits of v below its top one.
  int top = -1;
  if (--v != 0) {
    d.Encode(st, 1);
    top = 31 - __builtin_clz(static_cast<unsigned>(v));
    st = area + 20;
    for (int i = 0; i < top; ++i) d.Encode(st++, 1);
  }
  d.Encode(st, 0);
  const int m = top < 0 ? 0 : 1 << top;
  if (m < (1 << c->arith_dc_low[table]) >> 1)
    e->dc_condition[ci] = 0;
  else if (m > (1 << c->arith_dc_high[table]) >> 1)
    e->dc_condition[ci] += 8;
  st += 14;
  for (int i = top - 1; i >= 0; --i) d.Encode(st, (v >> i) & 1);
}

// Codes the magnitude v (at least 1) of the coefficient at k, whose first
// category bin is st.
[[gnu::always_inline]] inline void EncodeAcMagnitude(Coder& d, Bin* area, Bin* st, Bin first, int k, int split,
                                                     int v) {
  if (--v == 0) {
    d.Encode(st, first, 0);
    return;
  }
  d.Encode(st, first, 1);
  if (v == 1) {
    d.Encode(st, 0);
    return;
  }
  d.Encode(st, 1);
  const int top = 31 - __builtin_clz(static_cast<unsigned>(v));
  st = area + (k <= split ? 189 : 217);
  for (int i = 1; i < top; ++i) d.Encode(st++, 1);
  d.Encode(st, 0);
  st += 14;
  for (int i = top - 1; i >= 0; --i) d.Encode(st, (v >> i) & 1);
}

// The magnitude of a coefficient after the point transform.
inline int Shifted(int v, int al) { return (v < 0 ? -v : v) >> al; }

// Zigzag positions start..end as bits.
inline uint64_t Band(int start, int end) { return (~uint64_t{0} >> (63 - end)) & (~uint64_t{0} << start); }

// The masks of the kernels for any coefficient order and block size,
// positions start..end.
void MasksAnyOrder(const int16_t* block, const int* order, int start, int end, int al, ProgressiveMasks* out) {
  out->nonzero = out->one = out->low = 0;
  for (int k = start; k <= end; ++k) {
    const int m = Shifted(block[order[k]], al);
    if (m != 0) out->nonzero |= uint64_t{1} << k;
    if (m == 1) out->one |= uint64_t{1} << k;
    if (m & 1) out->low |= uint64_t{1} << k;
  }
}

// Bit k: the coefficient at zigzag position k, start <= k <= end, is not
// zero after the point transform.
[[gnu::always_inline]] inline uint64_t Significant(const ArithEncoder* e, const compress_object* c,
                                                   const int16_t* block, int start, int end, int al) {
  if (e->zigzag_8x8) return e->nonzero_shifted(block, al) & Band(start, end);
  ProgressiveMasks masks;
  MasksAnyOrder(block, c->coef_order, start, end, al, &masks);
  return masks.nonzero;
}

// AC coefficients start..end of one block, magnitudes shifted by al. The
// walk goes from one non-zero coefficient to the next on the mask; the
// zeros between them are each a decision of their own.
[[gnu::always_inline]] inline void EncodeAcBand(Session& s, int table, int start, int end, int al,
                                                const int16_t* block) {
  compress_object* c = s.coder.o;
  Coder& d = s.coder;
  Bin* const area = s.e->ac_bins[table];
  const int split = c->arith_ac_split[table];
  const int* const order = c->coef_order;
  uint64_t nonzero = Significant(s.e, c, block, start, end, al);
  int k = start;
  Bin* st = area + 3 * (k - 1);
  // Each coefficient is read an iteration ahead, before the branches of
  // the one before it, whose outcomes are hard to predict: the value is
  // ready when the branches on it come.
  int p = nonzero ? __builtin_ctzll(nonzero) : start;
  int x_next = block[order[p]];
  // So are the bins, each before the decision ahead of its own. The end of
  // block bin of the next position is read before the magnitude is coded,
  // whose bins lie apart from the positions' own (it is used only at a
  // position before the last).
  Bin eob = st[0];
  while (nonzero) {
    nonzero &= nonzero - 1;
    const int x = x_next;
    const int v = Shifted(x, al);
    const int here = p;
    p = nonzero ? __builtin_ctzll(nonzero) : p;
    x_next = block[order[p]];
    Bin zero = st[1];
    d.Encode(st, eob, 0);
    for (; k < here; ++k) {
      const Bin b = zero;
      zero = st[4];
      d.Encode(st + 1, b, 0);
      st += 3;
    }
    const Bin magnitude = st[2];
    d.EncodeFree(st + 1, zero, 1);
    eob = st[3];
    d.EncodeHalf(x < 0 ? 1 : 0);
    EncodeAcMagnitude(d, area, st + 2, magnitude, here, split, v);
    st += 3;
    ++k;
  }
  if (k <= end) d.Encode(st, eob, 1);
}

uint8_t EncodeSequential(compress_object* c, coef_block** blocks) {
  ArithEncoder* e = State(c);
  StartMcu(c, e);
  Session s(c, e);
  for (int b = 0; b < c->mcu_block_total; ++b) {
    const int ci = c->mcu_block_owner[b];
    const component_record* comp = c->scan_components[ci];
    const int16_t* block = blocks[b][0];
    EncodeDc(s, ci, comp->dc_selector, block[0]);
    if (c->max_coef_index > 0) EncodeAcBand(s, comp->ac_selector, 1, c->max_coef_index, 0, block);
  }
  s.Save();
  return 1;
}

uint8_t EncodeDcFirst(compress_object* c, coef_block** blocks) {
  ArithEncoder* e = State(c);
  StartMcu(c, e);
  Session s(c, e);
  for (int b = 0; b < c->mcu_block_total; ++b) {
    const int ci = c->mcu_block_owner[b];
    EncodeDc(s, ci, c->scan_components[ci]->dc_selector, blocks[b][0][0] >> c->scan_Al);
  }
  s.Save();
  return 1;
}

uint8_t EncodeDcRefine(compress_object* c, coef_block** blocks) {
  ArithEncoder* e = State(c);
  StartMcu(c, e);
  Session s(c, e);
  for (int b = 0; b < c->mcu_block_total; ++b) s.coder.EncodeHalf((blocks[b][0][0] >> c->scan_Al) & 1);
  s.Save();
  return 1;
}

uint8_t EncodeAcFirst(compress_object* c, coef_block** blocks) {
  ArithEncoder* e = State(c);
  StartMcu(c, e);
  Session s(c, e);
  EncodeAcBand(s, c->scan_components[0]->ac_selector, c->scan_Ss, c->scan_Se, c->scan_Al, blocks[0][0]);
  s.Save();
  return 1;
}

uint8_t EncodeAcRefine(compress_object* c, coef_block** blocks) {
  ArithEncoder* e = State(c);
  StartMcu(c, e);
  Session s(c, e);
  Coder& d = s.coder;
  const int16_t* block = blocks[0][0];
  const int* const order = c->coef_order;
  const int ss = c->scan_Ss, se = c->scan_Se;
  Bin* const area = e->ac_bins[c->scan_components[0]->ac_selector];
  ProgressiveMasks masks;
  if (e->zigzag_8x8)
    e->progressive_masks(block, c->scan_Al, &masks);
  else
    MasksAnyOrder(block, order, ss, se, c->scan_Al, &masks);
  uint64_t nonzero = masks.nonzero & Band(ss, se);
  // Coefficients significant in the earlier scans get a correction bit;
  // the end of block of those scans is the last of them.
  const uint64_t earlier = nonzero & ~masks.one;
  const int kex = earlier ? 63 - __builtin_clzll(earlier) : ss - 1;
  int k = ss;
  Bin* st = area + 3 * (k - 1);
  while (nonzero) {
    const int p = __builtin_ctzll(nonzero);
    nonzero &= nonzero - 1;
    if (k > kex) d.Encode(st, 0);
    for (; k < p; ++k) {
      d.Encode(st + 1, 0);
      st += 3;
    }
    if ((earlier >> p) & 1) {
      d.Encode(st + 2, static_cast<int>((masks.low >> p) & 1));
    } else {
      d.Encode(st + 1, 1);  // newly significant
      d.EncodeHalf(block[order[p]] < 0 ? 1 : 0);
    }
    st += 3;
    ++k;
  }
  if (k <= se) d.Encode(st, 1);
  s.Save();
  return 1;
}

Bin* Area(compress_object* c, Bin** areas, int table, int size) {
  if (table < 0 || table > 15) Error(c, kMsgArithTableUndefined, table);
  if (!areas[table]) areas[table] = AllocSmall<Bin>(c, LIFETIME_IMAGE, static_cast<size_t>(size));
  return areas[table];
}

void Start(compress_object* c, uint8_t gather) {
  ArithEncoder* e = State(c);
  if (gather) Error(c, kMsgFeatureOmitted);
  if (!c->progressive)
    e->pub.code_mcu = EncodeSequential;
  else if (c->scan_Ah == 0)
    e->pub.code_mcu = c->scan_Ss == 0 ? EncodeDcFirst : EncodeAcFirst;
  else
    e->pub.code_mcu = c->scan_Ss == 0 ? EncodeDcRefine : EncodeAcRefine;
  for (int i = 0; i < c->scan_component_count; ++i) {
    const component_record* comp = c->scan_components[i];
    if (CodesDc(c)) Area(c, e->dc_bins, comp->dc_selector, kDcArea);
    if (c->scan_Se != 0) Area(c, e->ac_bins, comp->ac_selector, kAcArea);
  }
  e->zigzag_8x8 = c->coef_order == natural_order_8;
  ClearStatistics(c, e);
  Session s(c, e);
  s.coder.Reset();
  s.Save();
  e->mcus_to_restart = c->restart_mcus;
  e->restart_number = 0;
}

void EndPass(compress_object* c) {
  Session s(c, State(c));
  s.coder.Flush();
  s.Save();
}

}  // namespace

void InitArithmeticEncoder(compress_object* c) {
  auto* e = AllocSmall<ArithEncoder>(c, LIFETIME_IMAGE);
  std::memset(e, 0, sizeof(*e));
  c->entropy_encoder = &e->pub;
  e->pub.start = Start;
  e->pub.end_pass = EndPass;
  e->bin_values = BinValues();
  HuffmanEncodeDsp dsp;
  InitHuffmanEncodeDsp(&dsp, CpuFlags());
  e->nonzero_shifted = dsp.nonzero_shifted ? dsp.nonzero_shifted : NonZeroShiftedReference;
  e->progressive_masks = dsp.progressive_masks ? dsp.progressive_masks : ProgressiveMasksReference;
}

}  // namespace corvel::detail
