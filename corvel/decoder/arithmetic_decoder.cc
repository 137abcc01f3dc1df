// Arithmetic entropy decoding: the adaptive binary decoder and the decision
// models of sequential and progressive scans.
//
// The coder's registers are copied into a local Coder for the length of one
// MCU, or of a run of MCUs up to the next restart, so that the decisions of
// the hot loops work on registers; they are written back when the MCU or
// the run is done. Bytes come four at a time from the source where none is
// 0xFF, else one at a time; a marker met inside the data is left pending
// and zeros are decoded from then on, as the encoder leaves out trailing
// zero bytes.
//
// A decision takes few instructions: the borrows of its comparison and its
// subtraction go into one register, which indexes the next statistics entry
// and whose parity is the decoded bit, a flag to branch on or a mask.
//
// What is left of the cost is mostly mispredicted branches on decisions.
// Choices on bits as good as random (signs, correction and DC refinement
// bits) are made on masks hidden from the compiler, which otherwise turns
// them back into branches; refinement scans walk the positions before the
// earlier end of block on the block's zigzag mask of non-zero coefficients,
// one decision per position with its entry picked on the mask; and where a
// branch must stay (the end of a run of zeros, a coefficient's magnitude)
// the entry of the decision after it is read before it, or kept in a
// register where the same entry is used again.
#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>

#include "dsp/x86/nonzero_mask_sse2.h"
#include "dsp/x86/zigzag_mask_avx2.h"
#endif

#include "core/common.h"
#include "core/cpu.h"
#include "core/qe_table.h"
#include "decoder/arithmetic_decoder.h"
#include "decoder/huffman_decoder.h"
#include "decoder/marker_reader.h"

namespace corvel::detail {
namespace {

constexpr int kDcArea = 64;
constexpr int kAcArea = 256;
// Marks of the bit counter: a segment whose data went bad (the rest of the
// restart interval is not decoded), and one not started yet.
constexpr int kSegmentBad = -1;
constexpr int kSegmentStart = -16;
// A refill leaves more than this many bits below the window (at most 8
// more): the register, below the interval (32 bits) shifted by them, stays
// under 2^64.
constexpr int kLookaheadBits = 24;

// A statistics entry holds all a decision needs in one load: Qe in the top
// 16 bits, where the interval register keeps the interval, the state's
// index in bits 1..7 and its MPS in bit 0. A decision's outcome is its low
// byte times 4, plus twice whether the lowered interval fell below Qe, plus
// whether the code lies in the lower part (see Coder::Split); kNextEntry
// maps it to the entry after a renormalisation.
uint32_t Entry(uint32_t state, uint32_t mps) { return (kQeTable[state] & 0xFFFF0000u) | state << 1 | mps; }

// Whether an outcome is an LPS: the code in the upper part, unless the
// lowered interval fell below Qe (the conditional exchange).
constexpr uint32_t OutcomeLps(uint32_t outcome) { return ((outcome >> 1) ^ outcome ^ 1) & 1; }

struct NextEntries {
  uint32_t next[256 * 4];
};

const NextEntries kNextEntry = [] {
  NextEntries t{};
  for (uint32_t state = 0; state < kQeStates; ++state) {
    const uint32_t q = kQeTable[state];
    for (uint32_t mps = 0; mps < 2; ++mps)
      for (uint32_t parts = 0; parts < 4; ++parts) {
        const uint32_t outcome = (state << 1 | mps) << 2 | parts;
        t.next[outcome] = OutcomeLps(outcome) ? Entry(q & 0x7F, mps ^ ((q >> 7) & 1)) : Entry((q >> 8) & 0x7F, mps);
      }
  }
  return t;
}();

struct McuDecoders;
using ZigzagRows = const uint64_t (*)[256];

struct ArithDecoder {
  entropy_decoder pub;
  const McuDecoders* decoders;
  uint64_t code_register;
  uint32_t interval;
  int bit_counter;
  int last_dc[kMaxScanComponents];
  int dc_context[kMaxScanComponents];
  uint32_t restarts_left;
  bool skip_after_ff;
  uint32_t* dc_stats[16];
  uint32_t* ac_stats[16];
  // Per block of the MCU: its scan component and statistics areas.
  int block_component[kMaxBlocksInMcu];
  uint32_t* block_dc[kMaxBlocksInMcu];
  uint32_t* block_ac[kMaxBlocksInMcu];
  int block_ac_split[kMaxBlocksInMcu];
  uint8_t block_dc_low[kMaxBlocksInMcu];
  uint8_t block_dc_high[kMaxBlocksInMcu];
  // For refinement scans when the coefficient order is a permutation of the
  // block: for each row and pattern of non-zero coefficients in it, their
  // zigzag positions. Null otherwise.
  ZigzagRows zigzag_rows;
  uint64_t (*zigzag_table)[256];
#if defined(__x86_64__)
  // The same order as byte shuffles, built with the table.
  ZigzagShuffles* zigzag_shuffles;
#endif
};

// A value the compiler must have in a register here: a load read ahead of
// need stays where it is written rather than being moved to its use.
[[gnu::always_inline]] inline uint32_t Held(uint32_t v) {
  asm("" : "+r"(v));
  return v;
}

// v negated when `sign` (0 or 1) is set. A sign bit is as good as random,
// and a plain condition on it was compiled as a branch: the mask is hidden
// from the compiler.
[[gnu::always_inline]] inline int Signed(int v, int sign) {
  int mask = -sign;
  asm("" : "+r"(mask));
  return (v ^ mask) - mask;
}

// v negated where `mask` is -1, as Signed.
[[gnu::always_inline]] inline int Masked(int v, int mask) {
  asm("" : "+r"(mask));
  return (v ^ mask) - mask;
}

// Damaged data may add differences without end; the predictor wraps
// rather than overflows (only its low 16 bits are ever stored).
int WrapAdd(int a, int b) {
  return static_cast<int>(static_cast<int16_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)));
}

ArithDecoder* Decoder(decompress_object* o) { return reinterpret_cast<ArithDecoder*>(o->entropy); }

// The next byte of the data, without suspension.
[[gnu::noinline]] int SourceByte(decompress_object* o) {
  source_record* src = o->source;
  if (src->bytes_available == 0 && (!src->fill(o) || src->bytes_available == 0)) Error(o, kMsgCannotSuspend);
  --src->bytes_available;
  return *src->next_byte++;
}

// The next byte of coded data: 0 once a marker is pending. Stuffed zeros
// after 0xFF are removed; fill bytes before a marker are passed over.
[[gnu::noinline]] uint32_t CodedByte(decompress_object* o) {
  if (o->pending_marker) return 0;
  int data = SourceByte(o);
  if (data != 0xFF) return static_cast<uint32_t>(data);
  do data = SourceByte(o);
  while (data == 0xFF);
  if (data == 0) return 0xFF;
  o->pending_marker = data;
  return 0;
}

// The decoder's C register holds the code bits read so far, compared with
// the interval shifted left by `ct`; the interval register holds the
// interval times 2^16, so that renormalising shifts by its leading zeros.
// Reading bytes ahead of need decodes the same (the comparison ignores bits
// below the window), so the register is topped up a few bytes at a time.
struct Coder {
  decompress_object* o;
  uint64_t c;
  uint32_t a;
  int ct;

  // Out of line and by value, so that the registers never live in memory
  // (stores to statistics entries could alias anything that did).
  struct Bits {
    uint64_t c;
    int ct;
  };
  [[gnu::noinline]] static Bits Refilled(decompress_object* o, uint64_t c, int ct) {
    source_record* src = o->source;
    // Four bytes at once where none is 0xFF (no stuffing, no marker) and
    // the register has room for them: 32 bits with it shifted by ct <= 0.
    if (ct <= 0 && src->bytes_available >= 4 && !o->pending_marker) {
      uint32_t word;
      std::memcpy(&word, src->next_byte, 4);
      if ((((~word) - 0x01010101u) & word & 0x80808080u) == 0) {
        const uint8_t* p = src->next_byte;
        const uint32_t bytes = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        src->next_byte += 4;
        src->bytes_available -= 4;
        return {c << 32 | bytes, ct + 32};
      }
    }
    do {
      uint32_t byte;
      if (src->bytes_available && *src->next_byte != 0xFF && !o->pending_marker) {
        byte = *src->next_byte++;
        --src->bytes_available;
      } else {
        byte = CodedByte(o);
      }
      c = (c << 8) | byte;
      ct += 8;
    } while (ct <= kLookaheadBits);
    return {c, ct};
  }
  void Refill() {
    const Bits b = Refilled(o, c, ct);
    c = b.c;
    ct = b.ct;
  }

  // The start of a segment: the register filled (two bytes of the window
  // and the lookahead), the interval at its top. That is 2^32 in the
  // register, which holds it as 0: every decision subtracts Qe first.
  void Start() {
    c = 0;
    ct = -32;
    Refill();
    a = 0;
  }

  // One decision's split of the interval with Qe (both times 2^16), for
  // an entry whose low byte is `low`: updates the registers and returns the
  // outcome (see Entry). No branches: whether the code lies in the upper
  // part is what a branch would guess worst.
  [[gnu::always_inline]] inline uint64_t Split(uint32_t qe, uint64_t low) {
    a -= qe;
    const uint64_t temp = static_cast<uint64_t>(a) << ct;
#if defined(__x86_64__)
    // The borrows of one comparison and one subtraction build the outcome,
    // and that subtraction is also the register of the upper part; the
    // compiler compared and subtracted separately and set each flag apart.
    uint64_t rest = c;
    // Built in a 64-bit register, so that indexing by it needs no widening.
    uint64_t outcome = low;
    asm("cmp %[qe], %[a]\n\t"
        "adc %[outcome], %[outcome]\n\t"
        "sub %[temp], %[rest]\n\t"
        "cmovae %[rest], %[c]\n\t"
        "cmovae %[qe], %[a]\n\t"
        "adc %[outcome], %[outcome]"
        : [rest] "+&r"(rest), [c] "+r"(c), [a] "+r"(a), [outcome] "+r"(outcome)
        : [temp] "r"(temp), [qe] "r"(qe)
        : "cc");
    return outcome;
#else
    const uint32_t lower = c < temp;
    const uint64_t outcome = low << 2 | static_cast<uint64_t>(a < qe) << 1 | lower;
    c = lower ? c : c - temp;
    a = lower ? a : qe;
    return outcome;
#endif
  }
  [[gnu::always_inline]] inline void Renormalise() {
    const int n = __builtin_clz(a);  // the interval is never 0 here
    a <<= n;
    ct -= n;
    if (ct < 0) [[unlikely]]
      Refill();
  }

  // The decoded bit of an outcome: its MPS unless an LPS. In the upper
  // part the conditional exchange makes the LPS the larger of the two
  // parts; in the lower part without renormalisation the interval stays
  // above any Qe, so this gives the MPS there too. The parity of the three
  // bits is one flag on x86.
  [[gnu::always_inline]] static inline int Bit(uint64_t outcome) {
#if defined(__x86_64__) && defined(__GCC_ASM_FLAG_OUTPUTS__)
    bool even;
    asm("test $7, %b[outcome]" : "=@ccp"(even) : [outcome] "q"(outcome));
    return even;
#else
    return static_cast<int>(__builtin_parity(outcome & 7) ^ 1);
#endif
  }

  // One binary decision with the adaptive statistics entry *st, whose value
  // is `s`: the entry is updated and the outcome returned. The state moves
  // only when the interval is renormalised.
  [[gnu::always_inline]] inline uint64_t Take(uint32_t* st, uint32_t s) {
    const uint64_t outcome = Split(s & 0xFFFF0000u, s & 0xFF);
    const uint32_t next = kNextEntry.next[outcome];
    *st = static_cast<int32_t>(a) < 0 ? s : next;
    Renormalise();
    return outcome;
  }

  // The decoded bit of the decision with the entry *st.
  [[gnu::always_inline]] inline int Decode(uint32_t* st) { return Decode(st, *st); }

  // The same with the entry's value read ahead (`s` is *st), so that after
  // a mispredicted branch on the last decision it is already in a register.
  [[gnu::always_inline]] inline int Decode(uint32_t* st, uint32_t s) { return Bit(Take(st, s)); }

  // Decode for a decision that only steers a branch: the branch is taken
  // on the flag itself, where the compiler would set the flag aside in a
  // register and test it again when it moves other work in between.
  [[gnu::always_inline]] inline bool DecodeIf(uint32_t* st) { return DecodeIf(st, *st); }
  [[gnu::always_inline]] inline bool DecodeIf(uint32_t* st, uint32_t s) {
    const uint64_t outcome = Take(st, s);
#if defined(__x86_64__)
    asm goto("test $7, %b[outcome]\n\tjp %l[one]" : : [outcome] "q"(outcome) : "cc" : one);
    return false;
  one:
    return true;
#else
    return Bit(outcome);
#endif
  }

  // The same where the next decision uses the same entry: its new value is
  // kept in `s` as well as stored, so that the next decision does not wait
  // for the store to be read back.
  [[gnu::always_inline]] inline int DecodeKept(uint32_t* st, uint32_t& s) {
    const uint32_t old = s;
    const uint64_t outcome = Split(old & 0xFFFF0000u, old & 0xFF);
    const uint32_t next = kNextEntry.next[outcome];
    s = static_cast<int32_t>(a) < 0 ? old : next;
    *st = s;
    Renormalise();
    return Bit(outcome);
  }

  // A decision of the fixed probability one half, whose state never moves
  // and whose MPS is 0, as a mask: -1 where the LPS (1) was decoded, else
  // 0, ready to negate with.
  [[gnu::always_inline]] inline int DecodeHalfMask() {
    constexpr uint32_t qe = kFixedHalfQe << 16;
    a -= qe;
    const uint64_t temp = static_cast<uint64_t>(a) << ct;
    // Whether the code lies in the lower part less whether the lowered
    // interval fell below Qe: even for the LPS.
#if defined(__x86_64__)
    uint64_t rest = c;
    int64_t count;
    asm("cmp %[qe], %[a]\n\t"
        "sbb %[count], %[count]\n\t"
        "sub %[temp], %[rest]\n\t"
        "cmovae %[rest], %[c]\n\t"
        "cmovae %[qe], %[a]\n\t"
        "adc $0, %[count]"
        : [rest] "+&r"(rest), [c] "+r"(c), [a] "+r"(a), [count] "=&r"(count)
        : [temp] "r"(temp), [qe] "r"(qe)
        : "cc");
#else
    const int64_t lower = c < temp;
    const int64_t count = lower - static_cast<int64_t>(a < qe);
    c = lower ? c : c - temp;
    a = lower ? a : qe;
#endif
    Renormalise();
    return static_cast<int>(count & 1) - 1;
  }
};

void ResetCoder(ArithDecoder* e) {
  e->code_register = 0;
  e->interval = 0;
  e->bit_counter = kSegmentStart;
}

// Clears the statistics the scan uses, as at its start and at each restart.
void ResetStatistics(decompress_object* o, ArithDecoder* e) {
  const bool dc = !o->is_progressive || (o->scan_Ss == 0 && o->scan_Ah == 0);
  const bool ac = o->is_progressive ? o->scan_Ss != 0 : o->max_coef_index > 0;
  for (int i = 0; i < o->scan_component_count; ++i) {
    const component_record* comp = o->scan_components[i];
    if (dc) {
      std::fill_n(e->dc_stats[comp->dc_selector], kDcArea, Entry(0, 0));
      e->last_dc[i] = 0;
      e->dc_context[i] = 0;
    }
    if (ac) std::fill_n(e->ac_stats[comp->ac_selector], kAcArea, Entry(0, 0));
  }
}

void ProcessRestart(decompress_object* o, ArithDecoder* e) {
  if (!o->marker->read_restart(o)) Error(o, kMsgCannotSuspend);
  ResetStatistics(o, e);
  ResetCoder(e);
  e->restarts_left = o->restart_mcus;
}

// The restart bookkeeping at the top of each MCU; false when the MCU lies in
// a segment whose data went bad and is left undecoded.
[[gnu::always_inline]] inline bool StartMcu(decompress_object* o, ArithDecoder* e) {
  if (o->restart_mcus) {
    if (e->restarts_left == 0) ProcessRestart(o, e);
    --e->restarts_left;
  }
  if (e->bit_counter == kSegmentStart) {
    Coder d{o, 0, 0, 0};
    d.Start();
    e->code_register = d.c;
    e->interval = d.a;
    e->bit_counter = d.ct;
  }
  return e->bit_counter != kSegmentBad;
}

struct Session {
  ArithDecoder* e;
  Coder coder;
  Session(decompress_object* o, ArithDecoder* d) : e(d), coder{o, d->code_register, d->interval, d->bit_counter} {}
  void Save() {
    e->code_register = coder.c;
    e->interval = coder.a;
    e->bit_counter = coder.ct;
  }
  // Damaged data: one warning, and the rest of the segment is not decoded.
  void Corrupt() {
    Warn(coder.o, kMsgBadArithmeticCode);
    coder.c = 0;
    coder.a = 0;
    coder.ct = kSegmentBad;
  }
};

// A DC difference with the component's statistics; false on a bad code.
[[gnu::always_inline]] inline bool DecodeDcDifference(Session& s, uint32_t* area, int* context, int low, int high,
                                             int* diff) {
  Coder& d = s.coder;
  uint32_t* st = area + *context;
  if (!d.DecodeIf(st)) {
    *context = 0;
    *diff = 0;
    return true;
  }
  const int sign = d.Decode(st + 1);
  st += 2 + sign;
  int m = d.Decode(st);
  if (m != 0) {
    st = area + 20;
    while (d.DecodeIf(st)) {
      if ((m <<= 1) == 0x8000) return false;
      ++st;
    }
  }
  if (m < (1 << low) >> 1)
    *context = 0;
  else if (m > (1 << high) >> 1)
    *context = 12 + sign * 4;
  else
    *context = 4 + sign * 4;
  int v = m;
  st += 14;
  uint32_t entry = *st;
  while (m >>= 1)
    if (d.DecodeKept(st, entry)) v |= m;
  v += 1;
  *diff = Signed(v, sign);
  return true;
}

// The magnitude of an AC coefficient whose first category bin is st; false
// on a bad code.
[[gnu::always_inline]] inline bool DecodeAcMagnitude(Coder& d, uint32_t* area, uint32_t* st, int k, int split, int* value) {
  uint32_t entry = *st;
  int m = d.DecodeKept(st, entry);
  if (m != 0 && d.DecodeKept(st, entry)) {
    m <<= 1;
    st = area + (k <= split ? 189 : 217);
    while (d.DecodeIf(st)) {
      if ((m <<= 1) == 0x8000) return false;
      ++st;
    }
  }
  int v = m;
  st += 14;
  entry = *st;
  while (m >>= 1)
    if (d.DecodeKept(st, entry)) v |= m;
  *value = v + 1;
  return true;
}

// The "zero?" decisions from position k (entries at st) up to the first
// coefficient that is not zero, leaving k and st there; false when the run
// passes `end`, which only damaged data does. The end of a run is what a
// branch guesses worst, so the next position's entry is read before the
// branch on this one.
[[gnu::always_inline]] inline bool DecodeZeroRun(Coder& d, uint32_t*& st, int& k, int end, uint32_t entry) {
  for (;;) {
    const uint32_t ahead = Held(st[4]);
    if (d.DecodeIf(st + 1, entry)) return true;
    entry = ahead;
    st += 3;
    if (++k > end) return false;
  }
}

// AC coefficients k = start..end of one block, each stored times `scale`;
// false on a bad code.
[[gnu::always_inline]] inline bool DecodeAcBand(Session& s, uint32_t* area, int split, int start, int end, int scale,
                                       const int* order, int16_t* block) {
  Coder& d = s.coder;
  // The end-of-block entry of the next position is read before the
  // branches on the magnitude of this one.
  uint32_t* st = area + 3 * (start - 1);
  uint32_t eob = *st;
  for (int k = start; k <= end; ++k, st += 3) {
    // So is the entry of the run's first position, before the branch on
    // the end of block.
    const uint32_t zero = Held(st[1]);
    if (d.DecodeIf(st, eob)) break;  // end of block
    if (!DecodeZeroRun(d, st, k, end, zero)) return false;
    eob = Held(st[3]);
    const int negative = d.DecodeHalfMask();
    int v;
    if (!DecodeAcMagnitude(d, area, st + 2, k, split, &v)) return false;
    block[order[k]] = static_cast<int16_t>(Masked(v, negative) * scale);
  }
  return true;
}

// One MCU of each scan kind with the coder of `s`; false on a bad code,
// after which the rest of the segment is not decoded.
[[gnu::always_inline]] inline bool SequentialMcu(decompress_object* o, Session& s, coef_block** blocks) {
  ArithDecoder* e = s.e;
  const int end = o->max_coef_index;
  for (int b = 0; b < o->mcu_block_total; ++b) {
    int16_t* block = *blocks[b];
    const int ci = e->block_component[b];
    int diff;
    if (!DecodeDcDifference(s, e->block_dc[b], &e->dc_context[ci], e->block_dc_low[b], e->block_dc_high[b], &diff))
      return false;
    e->last_dc[ci] = WrapAdd(e->last_dc[ci], diff);
    block[0] = static_cast<int16_t>(e->last_dc[ci]);
    if (end > 0 && !DecodeAcBand(s, e->block_ac[b], e->block_ac_split[b], 1, end, 1, o->coef_order, block))
      return false;
  }
  return true;
}

[[gnu::always_inline]] inline bool DcFirstMcu(decompress_object* o, Session& s, coef_block** blocks) {
  ArithDecoder* e = s.e;
  const uint32_t scale = uint32_t{1} << o->scan_Al;
  for (int b = 0; b < o->mcu_block_total; ++b) {
    const int ci = e->block_component[b];
    int diff;
    if (!DecodeDcDifference(s, e->block_dc[b], &e->dc_context[ci], e->block_dc_low[b], e->block_dc_high[b], &diff))
      return false;
    e->last_dc[ci] = WrapAdd(e->last_dc[ci], diff);
    (*blocks[b])[0] = static_cast<int16_t>(static_cast<uint32_t>(e->last_dc[ci]) * scale);
  }
  return true;
}

// Refinement bits of DC: decisions of fixed probability, which no data can
// make bad.
[[gnu::always_inline]] inline bool DcRefineMcu(decompress_object* o, Session& s, coef_block** blocks) {
  const int bit = 1 << o->scan_Al;
  for (int b = 0; b < o->mcu_block_total; ++b) {
    // A bit as good as random: set on a mask the compiler cannot turn
    // into a branch.
    int mask = s.coder.DecodeHalfMask();
    asm("" : "+r"(mask));
    (*blocks[b])[0] = static_cast<int16_t>((*blocks[b])[0] | (bit & mask));
  }
  return true;
}

[[gnu::always_inline]] inline bool AcFirstMcu(decompress_object* o, Session& s, coef_block** blocks) {
  return DecodeAcBand(s, s.e->block_ac[0], s.e->block_ac_split[0], o->scan_Ss, o->scan_Se, 1 << o->scan_Al,
                      o->coef_order, *blocks[0]);
}

// Bit i: coefficient i (natural order) of the block is non-zero.
[[gnu::always_inline]] inline uint64_t NonzeroMask(const int16_t* block) {
#if defined(__x86_64__)
  return NonzeroMaskSse2(block);
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(block[i] != 0) << i;
  return mask;
#endif
}

// The refinement walk where the block's mask of non-zero coefficients is at
// hand. Before the earlier end of block every position takes one decision,
// a correction bit where the coefficient is non-zero and the new-coefficient
// bit where it is zero, and its entry is picked on the mask: the only
// branch left there is on a new coefficient. Past it every coefficient is
// zero, as in a first scan. The walk before it ends on a non-zero
// coefficient (kex itself), so an end-of-block decision always comes next.
[[gnu::always_inline]] inline bool AcRefineMasked(Coder& d, uint32_t* area, uint64_t zigzag, int kex, int ss, int se,
                                                  int p1, int m1, const int* order, int16_t* block) {
  int k = ss;
  if (k <= kex) {
    // Corrections are gathered as bits and applied once the walk is done
    // (nothing in it reads the coefficients), which keeps the block and
    // its order out of the registers the decisions need. The walk ends when
    // no non-zero coefficient is left ahead, that is after kex; that one is
    // non-zero, so no run of zeros is open there.
    uint64_t left = zigzag >> k;  // bit 0: the coefficient at this position
    uint64_t ones = 0;  // positions whose decision was one
    uint32_t* entry = area + 3 * k - 2;  // the new-coefficient entry; the correction entry follows
    do {
      const uint64_t was = left & 1;
      const uint64_t bit = static_cast<uint64_t>(d.Decode(entry + was));
      ones |= bit << k;
      if (bit > was) {
        // Indexed here rather than by a pointer stepped with k, which the
        // compiler would keep in memory.
        int at = k;
        asm("" : "+r"(at));
        block[order[at]] = static_cast<int16_t>(Masked(p1, d.DecodeHalfMask()));
      }
      ++k;
      entry += 3;
      left >>= 1;
    } while (left != 0);
    for (uint64_t fix = ones & zigzag; fix != 0; fix &= fix - 1) {
      int16_t* coef = &block[order[__builtin_ctzll(fix)]];
      const int old = *coef;
      *coef = static_cast<int16_t>(old + (old < 0 ? m1 : p1));
    }
  }
  uint32_t* st = area + 3 * (k - 1);
  for (; k <= se; ++k, st += 3) {
    const uint32_t zero = Held(st[1]);
    if (d.DecodeIf(st)) break;
    if (!DecodeZeroRun(d, st, k, se, zero)) return false;
    block[order[k]] = static_cast<int16_t>(Masked(p1, d.DecodeHalfMask()));
  }
  return true;
}

// Bit z: the coefficient at zigzag position z is non-zero, for blocks whose
// order is a permutation (zigzag_rows is set).
using ZigzagMaskFn = uint64_t (*)(const ArithDecoder* e, const int16_t* block);

[[gnu::always_inline]] inline uint64_t ZigzagNonzeroRows(const ArithDecoder* e, const int16_t* block) {
  const uint64_t natural = NonzeroMask(block);
  uint64_t zigzag = 0;
  for (int row = 0; row < 8; ++row) zigzag |= e->zigzag_rows[row][(natural >> (8 * row)) & 0xFF];
  return zigzag;
}

#if defined(__x86_64__)
// Not forced inline: AcRefineMcu, not built for AVX2 itself, could not take
// it in; the compiler inlines it once AcRefineMcu is inside the AVX2 run
// decoders.
[[gnu::target("avx2")]] inline uint64_t ZigzagNonzeroShuffled(const ArithDecoder* e, const int16_t* block) {
  return ZigzagNonzeroAvx2(block, *e->zigzag_shuffles);
}
#endif

template <ZigzagMaskFn kZigzag>
[[gnu::always_inline]] inline bool AcRefineMcu(decompress_object* o, Session& s, coef_block** blocks) {
  Coder& d = s.coder;
  int16_t* block = *blocks[0];
  const int* order = o->coef_order;
  const int ss = o->scan_Ss, se = o->scan_Se;
  const int p1 = 1 << o->scan_Al, m1 = -p1;
  uint32_t* area = s.e->block_ac[0];
  // The end of block of the earlier scans: the last non-zero coefficient up
  // to se (or 0), found on the block's mask of them without a loop.
  if (s.e->zigzag_rows) {
    const uint64_t zigzag = kZigzag(s.e, block) & ~uint64_t{0} >> (63 - se);
    const int kex = 63 - __builtin_clzll(zigzag | 1);
    return AcRefineMasked(d, area, zigzag, kex, ss, se, p1, m1, order, block);
  }
  int kex = se;
  while (kex >= 4 && (block[order[kex]] | block[order[kex - 1]] | block[order[kex - 2]] | block[order[kex - 3]]) == 0)
    kex -= 4;
  while (kex > 0 && block[order[kex]] == 0) --kex;
  for (int k = ss; k <= se; ++k) {
    uint32_t* st = area + 3 * (k - 1);
    if (k > kex && d.DecodeIf(st)) break;
    for (;;) {
      int16_t* coef = &block[order[k]];
      if (*coef != 0) {
        // The correction bit is as good as random: added without a branch.
        const int bit = d.Decode(st + 2);
        *coef = static_cast<int16_t>(*coef + ((*coef < 0 ? m1 : p1) & -bit));
        break;
      }
      if (d.DecodeIf(st + 1)) {
        *coef = static_cast<int16_t>(Masked(p1, d.DecodeHalfMask()));
        break;
      }
      st += 3;
      if (++k > se) return false;
    }
  }
  return true;
}

using McuBody = bool (*)(decompress_object*, Session&, coef_block**);

// decode_mcu: one MCU, with the restart and segment bookkeeping.
template <McuBody kMcu>
[[gnu::always_inline]] inline uint8_t DecodeOne(decompress_object* o, coef_block** blocks) {
  ArithDecoder* e = Decoder(o);
  if (!StartMcu(o, e)) return 1;
  Session s(o, e);
  if (!kMcu(o, s, blocks)) s.Corrupt();
  s.Save();
  return 1;
}

// decode_mcus: the MCUs up to the next restart, the coder kept in registers
// from one to the next. A segment to start or gone bad is left to
// decode_mcu.
template <McuBody kMcu>
[[gnu::always_inline]] inline uint32_t DecodeRun(decompress_object* o, coef_block** blocks, uint32_t count) {
  ArithDecoder* e = Decoder(o);
  if (e->bit_counter < 0) return 0;
  const uint32_t n = o->restart_mcus && e->restarts_left < count ? e->restarts_left : count;
  Session s(o, e);
  const size_t per_mcu = static_cast<size_t>(o->mcu_block_total);
  uint32_t done = 0;
  while (done < n) {
    const bool good = kMcu(o, s, blocks + done * per_mcu);
    ++done;
    if (!good) {
      s.Corrupt();
      break;
    }
  }
  if (o->restart_mcus) e->restarts_left -= done;
  s.Save();
  return done;
}

// The decoders of each scan kind, plain and built for processors with
// leading-zero counts and flag-free shifts, which shorten the chain from
// one decision to the next.
using McuDecoder = uint8_t (*)(decompress_object*, coef_block**);
using RunDecoder = uint32_t (*)(decompress_object*, coef_block**, uint32_t);
struct ScanDecoder {
  McuDecoder one;
  RunDecoder run;
};
struct McuDecoders {
  ScanDecoder sequential, dc_first, dc_refine, ac_first, ac_refine;
};

template <McuBody kMcu>
uint8_t PlainOne(decompress_object* o, coef_block** blocks) {
  return DecodeOne<kMcu>(o, blocks);
}
template <McuBody kMcu>
uint32_t PlainRun(decompress_object* o, coef_block** blocks, uint32_t count) {
  return DecodeRun<kMcu>(o, blocks, count);
}

template <McuBody kMcu>
constexpr ScanDecoder kPlain{PlainOne<kMcu>, PlainRun<kMcu>};
constexpr McuDecoders kPlainDecoders{kPlain<SequentialMcu>, kPlain<DcFirstMcu>, kPlain<DcRefineMcu>,
                                     kPlain<AcFirstMcu>, kPlain<AcRefineMcu<ZigzagNonzeroRows>>};

#if defined(__x86_64__)
template <McuBody kMcu>
[[gnu::target("bmi,bmi2,lzcnt")]] uint8_t Bmi2One(decompress_object* o, coef_block** blocks) {
  return DecodeOne<kMcu>(o, blocks);
}
template <McuBody kMcu>
[[gnu::target("bmi,bmi2,lzcnt")]] uint32_t Bmi2Run(decompress_object* o, coef_block** blocks, uint32_t count) {
  return DecodeRun<kMcu>(o, blocks, count);
}

template <McuBody kMcu>
constexpr ScanDecoder kBmi2{Bmi2One<kMcu>, Bmi2Run<kMcu>};
constexpr McuDecoders kBmi2Decoders{kBmi2<SequentialMcu>, kBmi2<DcFirstMcu>, kBmi2<DcRefineMcu>,
                                    kBmi2<AcFirstMcu>, kBmi2<AcRefineMcu<ZigzagNonzeroRows>>};

// With AVX2 as well, refinement scans find a block's zigzag mask with byte
// shuffles.
template <McuBody kMcu>
[[gnu::target("avx2,bmi,bmi2,lzcnt")]] uint8_t Avx2One(decompress_object* o, coef_block** blocks) {
  return DecodeOne<kMcu>(o, blocks);
}
template <McuBody kMcu>
[[gnu::target("avx2,bmi,bmi2,lzcnt")]] uint32_t Avx2Run(decompress_object* o, coef_block** blocks, uint32_t count) {
  return DecodeRun<kMcu>(o, blocks, count);
}
constexpr McuDecoders kAvx2Decoders{kBmi2<SequentialMcu>, kBmi2<DcFirstMcu>, kBmi2<DcRefineMcu>, kBmi2<AcFirstMcu>,
                                    ScanDecoder{Avx2One<AcRefineMcu<ZigzagNonzeroShuffled>>,
                                                Avx2Run<AcRefineMcu<ZigzagNonzeroShuffled>>}};

// LZCNT is a flag of its own (extended leaf, ECX bit 5), though every
// processor with BMI2 so far has it.
bool HasLzcnt() {
  unsigned eax, ebx, ecx, edx;
  return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 5)) != 0;
}
#endif

const McuDecoders* ChooseDecoders() {
#if defined(__x86_64__)
  const unsigned flags = CpuFlags();
  if ((flags & kCpuBmi2) != 0 && HasLzcnt()) return (flags & kCpuAvx2) != 0 ? &kAvx2Decoders : &kBmi2Decoders;
#endif
  return &kPlainDecoders;
}

uint8_t SkipScan(decompress_object* o) { return PassOverScanData(o, &Decoder(o)->skip_after_ff); }

uint32_t* StatisticsArea(decompress_object* o, uint32_t** areas, int table, int size) {
  if (table < 0 || table > 15) Error(o, kMsgArithTableUndefined, table);
  if (!areas[table]) areas[table] = AllocSmall<uint32_t>(o, LIFETIME_IMAGE, static_cast<size_t>(size));
  return areas[table];
}

void BuildZigzagRows(decompress_object* o, ArithDecoder* e) {
  if (o->max_coef_index != 63) return;
  uint8_t position[64];
  uint64_t seen = 0;
  for (int k = 0; k < 64; ++k) {
    const int n = o->coef_order[k];
    if (n < 0 || n > 63) return;
    seen |= uint64_t{1} << n;
    position[n] = static_cast<uint8_t>(k);
  }
  if (seen != ~uint64_t{0}) return;
  if (!e->zigzag_table) {
    e->zigzag_table = AllocSmall<uint64_t[256]>(o, LIFETIME_IMAGE, 8);
    for (int row = 0; row < 8; ++row)
      for (int pattern = 0; pattern < 256; ++pattern) {
        uint64_t bits = 0;
        for (int col = 0; col < 8; ++col)
          if (pattern & (1 << col)) bits |= uint64_t{1} << position[row * 8 + col];
        e->zigzag_table[row][pattern] = bits;
      }
#if defined(__x86_64__)
    e->zigzag_shuffles = AllocSmall<ZigzagShuffles>(o, LIFETIME_IMAGE);
    MakeZigzagShuffles(o->coef_order, e->zigzag_shuffles);
#endif
  }
  e->zigzag_rows = e->zigzag_table;
}

void BeginPass(decompress_object* o) {
  ArithDecoder* e = Decoder(o);
  const int ss = o->scan_Ss, ah = o->scan_Ah;
  bool dc, ac;
  const McuDecoders& all = *e->decoders;
  const ScanDecoder* kind;
  if (o->is_progressive) {
    CheckProgression(o);
    if (ss == 0)
      kind = ah == 0 ? &all.dc_first : &all.dc_refine;
    else
      kind = ah == 0 ? &all.ac_first : &all.ac_refine;
    dc = ss == 0 && ah == 0;
    ac = ss != 0;
  } else {
    if (ss != 0 || ah != 0 || o->scan_Al != 0 || (o->scan_Se < 64 && o->scan_Se != o->max_coef_index))
      Warn(o, kMsgBadSequentialScan);
    kind = &all.sequential;
    dc = true;
    ac = o->max_coef_index > 0;
  }
  e->pub.decode_mcu = kind->one;
  e->pub.decode_mcus = kind->run;
  for (int i = 0; i < o->scan_component_count; ++i) {
    const component_record* comp = o->scan_components[i];
    if (dc) StatisticsArea(o, e->dc_stats, comp->dc_selector, kDcArea);
    if (ac) StatisticsArea(o, e->ac_stats, comp->ac_selector, kAcArea);
  }
  ResetStatistics(o, e);
  for (int b = 0; b < o->mcu_block_total; ++b) {
    const int ci = o->mcu_block_owner[b];
    const component_record* comp = o->scan_components[ci];
    e->block_component[b] = ci;
    e->block_dc[b] = dc ? e->dc_stats[comp->dc_selector] : nullptr;
    e->block_ac[b] = ac ? e->ac_stats[comp->ac_selector] : nullptr;
    e->block_dc_low[b] = dc ? o->arith_dc_low[comp->dc_selector] : 0;
    e->block_dc_high[b] = dc ? o->arith_dc_high[comp->dc_selector] : 0;
    e->block_ac_split[b] = ac ? o->arith_ac_split[comp->ac_selector] : 0;
  }
  e->zigzag_rows = nullptr;
  if (o->is_progressive && ss != 0 && ah != 0) BuildZigzagRows(o, e);
  ResetCoder(e);
  e->restarts_left = o->restart_mcus;
  e->pub.out_of_data = 0;
  // Statistics areas are still checked above, as for any scan.
  e->pub.skip_scan = ScanUnused(o) ? SkipScan : nullptr;
  e->skip_after_ff = false;
}

}  // namespace

void InitArithmeticDecoder(decompress_object* o) {
  auto* e = AllocSmall<ArithDecoder>(o, LIFETIME_IMAGE);
  std::memset(e, 0, sizeof(*e));
  o->entropy = &e->pub;
  e->pub.begin_pass = BeginPass;
  e->decoders = ChooseDecoders();
  if (o->is_progressive) {
    auto* bits = AllocSmall<int[64]>(o, LIFETIME_IMAGE, static_cast<size_t>(o->component_count));
    for (int c = 0; c < o->component_count; ++c)
      for (int i = 0; i < 64; ++i) bits[c][i] = -1;
    o->coefficient_bits = bits;
  }
}

}  // namespace corvel::detail
