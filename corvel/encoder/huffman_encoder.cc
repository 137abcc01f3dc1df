// The Huffman entropy encoder: sequential and progressive scans, restart
// markers, and the statistics pass that replaces the object's tables with
// image-specific ones.
//
// Each code_mcu call codes into the destination's buffer when it has room
// for the worst case, else into a staging buffer that is then copied out, so
// that a suspending destination sees either the whole MCU or none of it.
#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/common.h"
#include "core/cpu.h"
#include "core/memory_manager.h"
#include "dsp/huffman_encode.h"
#include "encoder/huffman_codes.h"
#include "encoder/huffman_encoder.h"

namespace corvel::detail {
namespace {

// Worst case of one code_mcu call: ten blocks of 64 codes of 26 bits with
// every byte stuffed, a restart marker, or (progressive) one block with a
// full buffer of correction bits and an end-of-band run.
constexpr size_t kStagingBytes = 8192;
constexpr uint32_t kMaxEobRun = 0x7FFF;
constexpr uint32_t kCorrectionBufferSize = 1000;
// One more block's correction bits must always fit.
constexpr uint32_t kMaxCorrectionsBeforeFlush = kCorrectionBufferSize - 64 + 1;
// One word more than the bits need, for a write that straddles the end.
constexpr uint32_t kCorrectionWords = (kCorrectionBufferSize + 63) / 64 + 1;

const HuffmanCodes kNoCodes = {};

// The symbols of a statistics pass, recorded (as dsp/huffman_encode.h lays
// the entries out) so that the output pass only maps them to codes: the
// tables exist only once the counts are complete.
constexpr int kMaxRawPiece = 15;
// Histogram slots: kind and symbol, the entry's low twelve bits.
constexpr uint32_t kHistogramSize = 1u << 12;
// The replay's code table: a word for each kind and symbol (the entry's low
// twelve bits), with the code above five bits of length and kCodeValid;
// raw bits have a valid empty code, and zero (no code, or a restart marker)
// takes the slow way.
constexpr uint32_t kReplaySlots = 1u << 12;
constexpr uint32_t kCodeValid = 1u << 31;
// Entries a chunk holds at most: 4 MB, which the memory manager maps with
// huge pages and keeps for the object's next image. Chunks are kept for the
// image and reused by the scans that follow.
constexpr uint32_t kChunkEntries = 1u << 20;
// Entries a block may take in a sequential scan: the DC symbol, 63 AC
// symbols, 3 zero runs and the end of block. A small image's first chunk
// is cut to what its scan can need at most.
constexpr uint32_t kMostEntriesPerBlock = 68;
// More than one code_mcu call or the end of a pass can add: ten blocks of
// 68 entries, or one progressive block with two end-of-band runs, each with
// a full correction buffer.
constexpr uint32_t kRoomPerCall = 1024;
// Entries replayed into one output window: each sends at most 31 bits,
// which with stuffing take 8 bytes; a restart marker at most 10.
constexpr uint32_t kReplayBatch = (kStagingBytes - 64) / 10;

struct RecordChunk {
  RecordChunk* next;
  uint32_t used;
  uint32_t capacity;
  uint32_t* entries;  // capacity of them, right after the record
};

struct HuffState {
  entropy_encoder pub;
  BitWriter bits;  // acc/count persist between MCUs; `out` is set per call
  int dc_predictor[kMaxScanComponents];
  uint32_t mcus_to_restart;
  int restart_number;
  HuffmanCodes* dc_codes[4];
  HuffmanCodes* ac_codes[4];
  long* dc_counts[4];
  long* ac_counts[4];
  uint8_t gathering;
  int band_table;
  uint32_t eob_run;
  uint32_t correction_count;
  uint64_t* correction_bits;  // packed, first bit at the top of word 0
  uint8_t* staging;
  uint8_t* mcu_start;  // where this call's bytes begin
  bool staged;
  // For this scan, from `dsp` when its blocks suit the kernels; null: the
  // reference walks.
  BlockCoderKernel fast_coder;
  ProgressiveMasksKernel prog_masks;
  NonzeroShiftedKernel nonzero_shifted;
  NonzeroZigzagKernel nonzero_mask;
  BlockRecorderKernel block_recorder;
  HuffmanEncodeDsp dsp;
  bool bmi2;
  // Symbol recording: chunks from the image pool, filled from rec_first on
  // in every statistics pass that records.
  RecordChunk* rec_first;
  RecordChunk* rec_chunk;  // being filled
  uint32_t* rec_pos;       // next entry in rec_chunk
  uint32_t* rec_end;       // where rec_chunk has no room left for a call
  bool recording;          // this statistics pass records
  bool recorded;           // the last statistics pass recorded its scan whole
  uint32_t* histogram;     // for CountEntries
  uint32_t* replay_codes;  // for Replay
};

HuffState* State(compress_object* c) { return reinterpret_cast<HuffState*>(c->entropy_encoder); }

void BeginOutput(compress_object* c, HuffState* st) {
  destination_record* d = c->destination;
  st->staged = d->space_left < kStagingBytes;
  st->mcu_start = st->staged ? st->staging : d->next_output;
  st->bits.out = st->mcu_start;
}

// Hands this call's bytes to the destination. False when it suspended; the
// destination's cursor is then left where this call began.
bool CommitOutput(compress_object* c, HuffState* st) {
  destination_record* d = c->destination;
  size_t n = static_cast<size_t>(st->bits.out - st->mcu_start);
  if (!st->staged) {
    d->next_output += n;
    d->space_left -= n;
    if (d->space_left == 0 && !d->flush_output(c)) {
      d->next_output -= n;
      d->space_left = n;
      return false;
    }
    return true;
  }
  uint8_t* const saved_next = d->next_output;
  const size_t saved_space = d->space_left;
  const uint8_t* p = st->staging;
  while (n > 0) {
    const size_t take = n < d->space_left ? n : d->space_left;
    std::memcpy(d->next_output, p, take);
    d->next_output += take;
    d->space_left -= take;
    p += take;
    n -= take;
    if (d->space_left == 0 && !d->flush_output(c)) {
      d->next_output = saved_next;
      d->space_left = saved_space;
      return false;
    }
  }
  return true;
}

void RaiseBlockStatus(compress_object* c, int status) {
  if (status == kBlockRange) Error(c, kMsgDctCoefficientRange);
  Error(c, kMsgHuffmanMissingCode);
}

// Pads the bits so far to a byte and writes the marker after them.
[[gnu::always_inline]] inline void PutMarker(BitWriter& w, uint8_t marker) {
  FlushBits(w);
  w.count = 0;
  w.out[0] = 0xFF;
  w.out[1] = marker;
  w.out += 2;
}

void EmitRestart(HuffState* st) { PutMarker(st->bits, static_cast<uint8_t>(0xD0 + st->restart_number)); }

void AfterMcu(compress_object* c, HuffState* st) {
  if (c->restart_mcus) {
    if (st->mcus_to_restart == 0) {
      st->mcus_to_restart = c->restart_mcus;
      st->restart_number = (st->restart_number + 1) & 7;
    }
    --st->mcus_to_restart;
  }
}

// ---- Recording and replaying symbols ------------------------------------

// Moves on to the next chunk, taking a new one from the pool while the
// memory budget allows. False when the budget is spent.
[[gnu::noinline]] bool NextChunk(compress_object* c, HuffState* st) {
  RecordChunk* next = st->rec_chunk ? st->rec_chunk->next : st->rec_first;
  if (!next) {
    uint64_t capacity = kChunkEntries;
    if (!st->rec_first) {
      uint64_t blocks = 0;
      for (int i = 0; i < c->scan_component_count; ++i) {
        const component_record* comp = c->scan_components[i];
        blocks += static_cast<uint64_t>(comp->blocks_wide + 3) * (comp->blocks_high + 3);
      }
      const uint64_t most = blocks * kMostEntriesPerBlock + 2 * kRoomPerCall;
      if (most < capacity) capacity = most;
    }
    const size_t size = sizeof(RecordChunk) + sizeof(uint32_t) * capacity;
    if (c->memory->memory_limit - BytesAllocated(Common(c)) < static_cast<long>(size)) return false;
    next = static_cast<RecordChunk*>(c->memory->get_large(Common(c), LIFETIME_IMAGE, size));
    next->next = nullptr;
    next->capacity = static_cast<uint32_t>(capacity);
    next->entries = reinterpret_cast<uint32_t*>(next + 1);
    if (st->rec_chunk) {
      st->rec_chunk->next = next;
    } else {
      st->rec_first = next;
    }
  }
  if (st->rec_chunk) st->rec_chunk->used = static_cast<uint32_t>(st->rec_pos - st->rec_chunk->entries);
  st->rec_chunk = next;
  st->rec_pos = next->entries;
  st->rec_end = next->entries + (next->capacity - kRoomPerCall);
  return true;
}

void SelectGathering(compress_object* c, HuffState* st);

// Called before each call's entries. When the budget is spent the pass goes
// on counting only, and its output pass walks the blocks again; the call
// that finds out still records, into the room a chunk keeps for one call.
inline void RoomForCall(compress_object* c, HuffState* st) {
  if (st->rec_pos > st->rec_end && !NextChunk(c, st)) {
    st->recording = false;
    SelectGathering(c, st);
  }
}

inline void Append(HuffState* st, uint32_t kind, uint32_t symbol, uint32_t bits, int n) {
  *st->rec_pos++ = MakeEntry(kind, symbol, bits, n);
}

// Up to 63 raw bits, `v` below 2^n, in pieces of at most kMaxRawPiece.
inline void AppendRaw(HuffState* st, uint64_t v, int n) {
  while (n > kMaxRawPiece) {
    n -= kMaxRawPiece;
    Append(st, kEntryRaw, 0, static_cast<uint32_t>(v >> n) & ((1u << kMaxRawPiece) - 1), kMaxRawPiece);
  }
  if (n > 0) Append(st, kEntryRaw, 0, static_cast<uint32_t>(v) & ((1u << n) - 1), n);
}

// Adds the symbols of the recorded entries to the counts of their tables,
// chunk by chunk (two histograms, so that runs of one symbol do not wait
// on their own increments).
void CountEntries(compress_object* c, HuffState* st) {
  if (!st->rec_chunk) return;
  if (!st->histogram) st->histogram = AllocLarge<uint32_t>(c, LIFETIME_IMAGE, 2 * kHistogramSize);
  uint32_t* const h0 = st->histogram;
  uint32_t* const h1 = h0 + kHistogramSize;
  for (const RecordChunk* chunk = st->rec_first;; chunk = chunk->next) {
    std::memset(h0, 0, 2 * kHistogramSize * sizeof(uint32_t));
    const uint32_t* e = chunk->entries;
    const uint32_t n = chunk->used;
    uint32_t i = 0;
    for (; i + 1 < n; i += 2) {
      ++h0[e[i] & (kHistogramSize - 1)];
      ++h1[e[i + 1] & (kHistogramSize - 1)];
    }
    if (i < n) ++h0[e[i] & (kHistogramSize - 1)];
    for (uint32_t kind = 0; kind < kEntryRaw; ++kind) {
      long* counts = kind < kEntryAc ? st->dc_counts[kind - kEntryDc] : st->ac_counts[kind - kEntryAc];
      if (!counts) continue;
      for (uint32_t symbol = 0; symbol < 256; ++symbol) {
        const uint32_t at = kind << 8 | symbol;
        counts[symbol] += static_cast<long>(h0[at]) + static_cast<long>(h1[at]);
      }
    }
    if (chunk == st->rec_chunk) break;
  }
}

// The output pass of a recorded scan: every entry mapped to its code, in
// windows that BeginOutput and CommitOutput hand to the destination.
void Replay(compress_object* c, HuffState* st) {
  if (!st->replay_codes) st->replay_codes = AllocSmall<uint32_t>(c, LIFETIME_IMAGE, kReplaySlots);
  uint32_t* const codes = st->replay_codes;
  std::memset(codes, 0, kReplaySlots * sizeof(uint32_t));
  for (uint32_t kind = 0; kind < kEntryRaw; ++kind) {
    const HuffmanCodes* table = kind < kEntryAc ? st->dc_codes[kind - kEntryDc] : st->ac_codes[kind - kEntryAc];
    if (!table) continue;
    for (uint32_t symbol = 0; symbol < 256; ++symbol) {
      if (table->lengths[symbol])
        codes[kind << 8 | symbol] = kCodeValid | table->codes[symbol] << 5 | table->lengths[symbol];
    }
  }
  for (uint32_t symbol = 0; symbol < 256; ++symbol) codes[kEntryRaw << 8 | symbol] = kCodeValid;
  for (const RecordChunk* chunk = st->rec_first;; chunk = chunk->next) {
    const uint32_t* e = chunk->entries;
    const uint32_t* const end = e + chunk->used;
    while (e < end) {
      const uint32_t* const stop = end - e > kReplayBatch ? e + kReplayBatch : end;
      BeginOutput(c, st);
      BitWriter w = st->bits;
      for (; e < stop; ++e) {
        const uint32_t v = *e;
        const uint32_t code = codes[v & (kReplaySlots - 1)];
        const int n = static_cast<int>((v >> 12) & 0xF);
        if (code) {
          PutBits(w, (((code & ~kCodeValid) >> 5) << n) | (v >> 16), static_cast<int>(code & 31) + n);
        } else {
          if (((v >> 8) & 0xF) != kEntryRestart) Error(c, kMsgHuffmanMissingCode);
          PutMarker(w, static_cast<uint8_t>(v));
        }
      }
      st->bits = w;
      if (!CommitOutput(c, st)) Error(c, kMsgCannotSuspend);
    }
    if (chunk == st->rec_chunk) break;
  }
}

// The output pass of a recorded scan takes nothing from the blocks.
uint8_t SkipMcu(compress_object*, coef_block**) { return 1; }

// ---- Sequential -------------------------------------------------------

uint8_t EncodeMcuSequential(compress_object* c, coef_block** blocks) {
  HuffState* st = State(c);
  // Work on copies: a suspension must leave the state as it was.
  BitWriter saved = st->bits;
  int pred[kMaxScanComponents];
  for (int i = 0; i < c->scan_component_count; ++i) pred[i] = st->dc_predictor[i];
  BeginOutput(c, st);
  if (c->restart_mcus && st->mcus_to_restart == 0) {
    EmitRestart(st);
    for (int i = 0; i < c->scan_component_count; ++i) pred[i] = 0;
  }
  for (int b = 0; b < c->mcu_block_total; ++b) {
    const int ci = c->mcu_block_owner[b];
    const component_record* comp = c->scan_components[ci];
    const int16_t* block = blocks[b][0];
    const int diff = block[0] - pred[ci];
    pred[ci] = block[0];
    const HuffmanCodes& dc = *st->dc_codes[comp->dc_selector];
    // Blocks of one coefficient (1 by 1 DCTs) code no AC value, and the scan
    // defines no AC table.
    const HuffmanCodes& ac = c->scan_Se != 0 ? *st->ac_codes[comp->ac_selector] : kNoCodes;
    const int status = st->fast_coder ? st->fast_coder(st->bits, block, diff, dc, ac)
                                      : EncodeBlockReference(st->bits, block, diff, dc, ac, c->coef_order,
                                                             c->max_coef_index);
    if (status != kBlockOk) RaiseBlockStatus(c, status);
  }
  if (!CommitOutput(c, st)) {
    st->bits = saved;
    return 0;
  }
  for (int i = 0; i < c->scan_component_count; ++i) st->dc_predictor[i] = pred[i];
  AfterMcu(c, st);
  return 1;
}

void CountBlock(compress_object* c, const int16_t* block, int diff, long* dc_counts, long* ac_counts) {
  int n = Category(diff);
  if (n > 11) Error(c, kMsgDctCoefficientRange);
  ++dc_counts[n];
  int run = 0;
  for (int k = 1; k <= c->max_coef_index; ++k) {
    const int v = block[c->coef_order[k]];
    if (v == 0) {
      ++run;
      continue;
    }
    while (run > 15) {
      ++ac_counts[0xF0];
      run -= 16;
    }
    n = Category(v);
    if (n > 10) Error(c, kMsgDctCoefficientRange);
    ++ac_counts[(run << 4) + n];
    run = 0;
  }
  if (run > 0) ++ac_counts[0];
}

// The same counts from the zigzag mask of non-zero coefficients (8 by 8
// blocks with the fast coder's masks).
void CountBlockMasked(compress_object* c, const int16_t* block, uint64_t nonzero, int diff, long* dc_counts,
                      long* ac_counts) {
  int n = Category(diff);
  if (n > 11) Error(c, kMsgDctCoefficientRange);
  ++dc_counts[n];
  nonzero &= ~1ull;
  int last = 0;
  while (nonzero) {
    const int k = __builtin_ctzll(nonzero);
    nonzero &= nonzero - 1;
    int run = k - last - 1;
    while (run > 15) {
      ++ac_counts[0xF0];
      run -= 16;
    }
    n = Category(block[natural_order_8[k]]);
    if (n > 10) Error(c, kMsgDctCoefficientRange);
    ++ac_counts[(run << 4) + n];
    last = k;
  }
  if (last != 63) ++ac_counts[0];
}

uint8_t GatherMcuSequential(compress_object* c, coef_block** blocks) {
  HuffState* st = State(c);
  if (c->restart_mcus && st->mcus_to_restart == 0) {
    for (int i = 0; i < c->scan_component_count; ++i) st->dc_predictor[i] = 0;
  }
  for (int b = 0; b < c->mcu_block_total; ++b) {
    const int ci = c->mcu_block_owner[b];
    const component_record* comp = c->scan_components[ci];
    const int16_t* block = blocks[b][0];
    const int diff = block[0] - st->dc_predictor[ci];
    st->dc_predictor[ci] = block[0];
    if (st->nonzero_mask) {
      CountBlockMasked(c, block, st->nonzero_mask(block), diff, st->dc_counts[comp->dc_selector],
                       st->ac_counts[comp->ac_selector]);
    } else {
      CountBlock(c, block, diff, st->dc_counts[comp->dc_selector], st->ac_counts[comp->ac_selector]);
    }
  }
  AfterMcu(c, st);
  return 1;
}

// GatherMcuSequential recording the symbols instead; the counts are taken
// from the entries when the pass ends.
uint8_t RecordMcuSequential(compress_object* c, coef_block** blocks) {
  HuffState* st = State(c);
  RoomForCall(c, st);
  if (c->restart_mcus && st->mcus_to_restart == 0) {
    Append(st, kEntryRestart, 0xD0 + static_cast<uint32_t>(st->restart_number), 0, 0);
    for (int i = 0; i < c->scan_component_count; ++i) st->dc_predictor[i] = 0;
  }
  uint32_t* pos = st->rec_pos;
  for (int b = 0; b < c->mcu_block_total; ++b) {
    const int ci = c->mcu_block_owner[b];
    const component_record* comp = c->scan_components[ci];
    const int16_t* block = blocks[b][0];
    const int diff = block[0] - st->dc_predictor[ci];
    st->dc_predictor[ci] = block[0];
    const uint32_t dc = kEntryDc + static_cast<uint32_t>(comp->dc_selector);
    const uint32_t ac = kEntryAc + static_cast<uint32_t>(comp->ac_selector);
    pos = st->block_recorder ? st->block_recorder(pos, block, diff, dc, ac)
                             : RecordBlockReference(pos, block, diff, dc, ac, c->coef_order, c->max_coef_index);
    if (!pos) Error(c, kMsgDctCoefficientRange);
  }
  st->rec_pos = pos;
  AfterMcu(c, st);
  return 1;
}

// ---- Progressive --------------------------------------------------------
// Each routine is built three times. kWrite sends codes and bits. kGather
// counts symbols instead and drops extra and correction bits, keeping only
// what decides the symbols (the run lengths and the number of correction
// bits pending). kRecord records, in sending order, what kWrite would
// send, so that the output pass can replay it; the counts are taken from
// the recording at the end of the pass.
enum Mode : int { kWrite, kGather, kRecord };

// Table t of the class (DC or AC) the symbol belongs to.
template <int kMode>
inline void ProgSymbol(compress_object* c, HuffState* st, bool dc, int t, int sym) {
  if constexpr (kMode == kGather) {
    ++(dc ? st->dc_counts : st->ac_counts)[t][sym];
  } else if constexpr (kMode == kRecord) {
    Append(st, (dc ? kEntryDc : kEntryAc) + static_cast<uint32_t>(t), static_cast<uint32_t>(sym), 0, 0);
  } else {
    const HuffmanCodes& codes = *(dc ? st->dc_codes : st->ac_codes)[t];
    if (codes.lengths[sym] == 0) Error(c, kMsgHuffmanMissingCode);
    PutBits(st->bits, codes.codes[sym], codes.lengths[sym]);
  }
}

// A symbol and its n extra bits in one write.
template <int kMode>
inline void ProgSymbolBits(compress_object* c, HuffState* st, bool dc, int t, int sym, uint32_t value, int n) {
  if constexpr (kMode == kGather) {
    ++(dc ? st->dc_counts : st->ac_counts)[t][sym];
  } else if constexpr (kMode == kRecord) {
    Append(st, (dc ? kEntryDc : kEntryAc) + static_cast<uint32_t>(t), static_cast<uint32_t>(sym),
           value & ((1u << n) - 1), n);
  } else {
    const HuffmanCodes& codes = *(dc ? st->dc_codes : st->ac_codes)[t];
    if (codes.lengths[sym] == 0) Error(c, kMsgHuffmanMissingCode);
    PutBits(st->bits, (codes.codes[sym] << n) | (value & ((1u << n) - 1)), codes.lengths[sym] + n);
  }
}

// Correction bits are kept packed, in sending order from the top bit of the
// first word down. Writing n bits (1 to 63, `v` below 2^n) at bit `pos`
// clears whatever was stored from there on, so pending bits that were sent
// can be overwritten.
inline void StoreBits(uint64_t* words, uint32_t pos, uint64_t v, int n) {
  const uint32_t i = pos >> 6;
  const int off = static_cast<int>(pos & 63);
  const int room = 64 - off;
  const uint64_t keep = off ? ~0ull << room : 0;
  if (n <= room) {
    words[i] = (words[i] & keep) | (v << (room - n));
  } else {
    words[i] = (words[i] & keep) | (v >> (n - room));
    words[i + 1] = v << (64 - (n - room));
  }
}

// Up to 63 bits, the first of them at bit n - 1.
inline void PutLongBits(BitWriter& w, uint64_t v, int n) {
  if (n > 32) {
    PutBits(w, static_cast<uint32_t>(v >> 32), n - 32);
    n = 32;
  }
  PutBits(w, static_cast<uint32_t>(v & 0xFFFFFFFFu), n);
}

template <int kMode>
void EmitCorrections(HuffState* st, uint32_t start, uint32_t count) {
  if constexpr (kMode == kGather) {
    return;
  } else {
    const uint64_t* words = st->correction_bits;
    while (count > 0) {
      const uint32_t off = start & 63;
      uint32_t take = 64 - off < 32 ? 64 - off : 32;
      if (take > count) take = count;
      const uint32_t v = static_cast<uint32_t>((words[start >> 6] << off) >> (64 - take));
      if constexpr (kMode == kRecord) {
        AppendRaw(st, v, static_cast<int>(take));
      } else {
        PutBits(st->bits, v, static_cast<int>(take));
      }
      start += take;
      count -= take;
    }
  }
}

template <int kMode>
[[gnu::noinline]] void SendEobRun(compress_object* c, HuffState* st) {
  const uint32_t r = st->eob_run;
  const int n = 31 - __builtin_clz(r);
  if (n > 14) Error(c, kMsgHuffmanMissingCode);
  ProgSymbolBits<kMode>(c, st, false, st->band_table, n << 4, r, n);
  st->eob_run = 0;
  EmitCorrections<kMode>(st, 0, st->correction_count);
  st->correction_count = 0;
}

// Called before every symbol of an AC scan; the run is mostly empty.
template <int kMode>
inline void FlushEobRun(compress_object* c, HuffState* st) {
  if (st->eob_run != 0) SendEobRun<kMode>(c, st);
}

template <int kMode>
void ProgRestart(compress_object* c, HuffState* st) {
  FlushEobRun<kMode>(c, st);
  if constexpr (kMode == kWrite) EmitRestart(st);
  if constexpr (kMode == kRecord) Append(st, kEntryRestart, 0xD0 + static_cast<uint32_t>(st->restart_number), 0, 0);
  if (c->scan_Ss == 0) {
    for (int i = 0; i < c->scan_component_count; ++i) st->dc_predictor[i] = 0;
  } else {
    st->eob_run = 0;
    st->correction_count = 0;
  }
}

template <int kMode>
inline void ProgBegin(compress_object* c, HuffState* st) {
  if constexpr (kMode == kWrite) BeginOutput(c, st);
  if constexpr (kMode == kRecord) RoomForCall(c, st);
  if (c->restart_mcus && st->mcus_to_restart == 0) ProgRestart<kMode>(c, st);
}

template <int kMode>
inline uint8_t ProgEnd(compress_object* c, HuffState* st) {
  if constexpr (kMode == kWrite) {
    if (!CommitOutput(c, st)) Error(c, kMsgCannotSuspend);
  }
  AfterMcu(c, st);
  return 1;
}

template <int kMode>
uint8_t EncodeDcFirst(compress_object* c, coef_block** blocks) {
  HuffState* st = State(c);
  ProgBegin<kMode>(c, st);
  const int al = c->scan_Al;
  for (int b = 0; b < c->mcu_block_total; ++b) {
    const int ci = c->mcu_block_owner[b];
    const component_record* comp = c->scan_components[ci];
    const int v = blocks[b][0][0] >> al;
    const int diff = v - st->dc_predictor[ci];
    st->dc_predictor[ci] = v;
    const int n = Category(diff);
    if (n > 11) Error(c, kMsgDctCoefficientRange);
    ProgSymbolBits<kMode>(c, st, true, comp->dc_selector, n, ExtraBits(diff, n), n);
  }
  return ProgEnd<kMode>(c, st);
}

template <int kMode>
uint8_t EncodeDcRefine(compress_object* c, coef_block** blocks) {
  HuffState* st = State(c);
  ProgBegin<kMode>(c, st);
  if constexpr (kMode != kGather) {
    const int al = c->scan_Al;
    uint32_t acc = 0;
    const int n = c->mcu_block_total;
    for (int b = 0; b < n; ++b) acc = (acc << 1) | (static_cast<uint32_t>(blocks[b][0][0] >> al) & 1);
    if constexpr (kMode == kRecord) {
      AppendRaw(st, acc, n);
    } else {
      PutBits(st->bits, acc, n);
    }
  }
  return ProgEnd<kMode>(c, st);
}

// AC first scans: one non-zero value x after `run` zeros.
template <int kMode>
inline void EmitAcFirstValue(compress_object* c, HuffState* st, int t, int run, int x, int al) {
  const int m = (x < 0 ? -x : x) >> al;
  const uint32_t extra = static_cast<uint32_t>(x < 0 ? ~m : m);
  FlushEobRun<kMode>(c, st);
  while (run > 15) {
    ProgSymbol<kMode>(c, st, false, t, 0xF0);
    run -= 16;
  }
  const int n = Category(m);
  if (n > 10) Error(c, kMsgDctCoefficientRange);
  ProgSymbolBits<kMode>(c, st, false, t, (run << 4) + n, extra, n);
}

template <int kMode>
inline void EndAcFirstBlock(compress_object* c, HuffState* st, bool trailing_zeros) {
  if (trailing_zeros && ++st->eob_run == kMaxEobRun) FlushEobRun<kMode>(c, st);
}

// AC refinement: the correction bits pending since the last symbol, kept in
// the run's buffer after the bits already buffered for earlier blocks.
struct Pending {
  uint32_t start;  // bit position in the buffer
  uint32_t count;
};

template <int kMode>
inline void EmitPending(HuffState* st, Pending* p) {
  EmitCorrections<kMode>(st, p->start, p->count);
  p->start = 0;
  p->count = 0;
}

template <int kMode>
inline void AddCorrection(HuffState* st, Pending* p, int m) {
  if constexpr (kMode != kGather) StoreBits(st->correction_bits, p->start + p->count, static_cast<uint64_t>(m & 1), 1);
  ++p->count;
}

// Before a coefficient at position k: runs of 16 zeros are sent as such
// only while a newly non-zero coefficient still follows in this block.
template <int kMode>
inline void EmitRefineZeroRuns(compress_object* c, HuffState* st, int t, int* run, int k, int eob, Pending* p) {
  while (*run > 15 && k <= eob) {
    FlushEobRun<kMode>(c, st);
    ProgSymbol<kMode>(c, st, false, t, 0xF0);
    *run -= 16;
    EmitPending<kMode>(st, p);
  }
}

template <int kMode>
inline void EmitRefineNewValue(compress_object* c, HuffState* st, int t, int run, bool negative, Pending* p) {
  FlushEobRun<kMode>(c, st);
  ProgSymbolBits<kMode>(c, st, false, t, (run << 4) + 1, negative ? 0u : 1u, 1);
  EmitPending<kMode>(st, p);
}

template <int kMode>
inline void EndRefineBlock(compress_object* c, HuffState* st, int run, const Pending& p) {
  if (run > 0 || p.count > 0) {
    ++st->eob_run;
    st->correction_count += p.count;
    if (st->eob_run == kMaxEobRun || st->correction_count > kMaxCorrectionsBeforeFlush) FlushEobRun<kMode>(c, st);
  }
}

template <int kMode>
uint8_t EncodeAcFirst(compress_object* c, coef_block** blocks) {
  HuffState* st = State(c);
  ProgBegin<kMode>(c, st);
  const int16_t* block = blocks[0][0];
  const int t = st->band_table;
  // Locals: stores through byte pointers below would make the compiler
  // reload object fields on every coefficient.
  const int* const order = c->coef_order;
  const int ss = c->scan_Ss, se = c->scan_Se, al = c->scan_Al;
  int run = 0;
  for (int k = ss; k <= se; ++k) {
    const int x = block[order[k]];
    if (((x < 0 ? -x : x) >> al) == 0) {
      ++run;
      continue;
    }
    EmitAcFirstValue<kMode>(c, st, t, run, x, al);
    run = 0;
  }
  EndAcFirstBlock<kMode>(c, st, run > 0);
  return ProgEnd<kMode>(c, st);
}

template <int kMode>
uint8_t EncodeAcRefine(compress_object* c, coef_block** blocks) {
  HuffState* st = State(c);
  ProgBegin<kMode>(c, st);
  const int16_t* block = blocks[0][0];
  const int t = st->band_table;
  const int* const order = c->coef_order;
  const int ss = c->scan_Ss, se = c->scan_Se, al = c->scan_Al;
  int mag[64];
  int eob = 0;
  for (int k = ss; k <= se; ++k) {
    const int x = block[order[k]];
    mag[k] = (x < 0 ? -x : x) >> al;
    if (mag[k] == 1) eob = k;
  }
  int run = 0;
  Pending pending{st->correction_count, 0};
  for (int k = ss; k <= se; ++k) {
    const int m = mag[k];
    if (m == 0) {
      ++run;
      continue;
    }
    EmitRefineZeroRuns<kMode>(c, st, t, &run, k, eob, &pending);
    if (m > 1) {
      AddCorrection<kMode>(st, &pending, m);
      continue;
    }
    EmitRefineNewValue<kMode>(c, st, t, run, block[order[k]] < 0, &pending);
    run = 0;
  }
  EndRefineBlock<kMode>(c, st, run, pending);
  return ProgEnd<kMode>(c, st);
}

// Progressive AC scans walked over the non-zero coefficients only, from
// zigzag masks computed with vector compares: the same symbols and bits as
// the coefficient-by-coefficient walks above.

uint64_t BandMask(int ss, int se) {
  const uint64_t upto = se == 63 ? ~0ull : (1ull << (se + 1)) - 1;
  return upto & ~((1ull << ss) - 1);
}

template <int kMode>
uint8_t EncodeAcFirstMasked(compress_object* c, coef_block** blocks) {
  HuffState* st = State(c);
  ProgBegin<kMode>(c, st);
  const int16_t* block = blocks[0][0];
  const int t = st->band_table;
  const int* const order = c->coef_order;
  const int ss = c->scan_Ss, se = c->scan_Se, al = c->scan_Al;
  uint64_t nz = st->nonzero_shifted(block, al) & BandMask(ss, se);
  int next = ss;  // first position after the last coded coefficient
  while (nz) {
    const int k = __builtin_ctzll(nz);
    nz &= nz - 1;
    EmitAcFirstValue<kMode>(c, st, t, k - next, block[order[k]], al);
    next = k + 1;
  }
  EndAcFirstBlock<kMode>(c, st, next <= se);
  return ProgEnd<kMode>(c, st);
}

template <int kMode>
uint8_t EncodeAcRefineMasked(compress_object* c, coef_block** blocks) {
  HuffState* st = State(c);
  ProgBegin<kMode>(c, st);
  const int16_t* block = blocks[0][0];
  const int t = st->band_table;
  const int* const order = c->coef_order;
  const int ss = c->scan_Ss, se = c->scan_Se, al = c->scan_Al;
  ProgressiveMasks masks;
  st->prog_masks(block, al, &masks);
  const uint64_t band = BandMask(ss, se);
  uint64_t nz = masks.nonzero & band;
  const uint64_t ones = masks.one & band;
  const int eob = ones ? 63 - __builtin_clzll(ones) : 0;
  int run = 0;
  int prev = ss - 1;
  Pending pending{st->correction_count, 0};
  while (nz) {
    const int k = __builtin_ctzll(nz);
    nz &= nz - 1;
    run += k - prev - 1;
    prev = k;
    EmitRefineZeroRuns<kMode>(c, st, t, &run, k, eob, &pending);
    const int x = block[order[k]];
    const int m = (x < 0 ? -x : x) >> al;
    if (m > 1) {
      AddCorrection<kMode>(st, &pending, m);
      continue;
    }
    EmitRefineNewValue<kMode>(c, st, t, run, x < 0, &pending);
    run = 0;
  }
  EndRefineBlock<kMode>(c, st, run + se - prev, pending);
  return ProgEnd<kMode>(c, st);
}

// The same refinement scan walked between newly non-zero coefficients. A
// stretch that ends in one with at most 15 zeros before it cannot hold a
// zero-run symbol, so its symbol, sign and the correction bits of the
// stretch (extracted with one bit gather) go out at once. Longer stretches
// take the coefficient-by-coefficient way.

#if defined(__x86_64__)
// Bit i of v to bit 63 - i.
inline uint64_t ReverseBits(uint64_t v) {
  v = __builtin_bswap64(v);
  v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
  v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
  return ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
}

// The bits of `low` under `select`, lowest position first in sending order
// (at the top of the n-bit result).
[[gnu::target("bmi2")]] inline uint64_t GatherCorrections(uint64_t low, uint64_t select, int n) {
  return ReverseBits(_pext_u64(low, select)) >> (64 - n);
}

template <int kMode>
[[gnu::target("bmi,bmi2,popcnt")]] uint8_t EncodeAcRefineBmi2(compress_object* c, coef_block** blocks) {
  HuffState* st = State(c);
  ProgBegin<kMode>(c, st);
  const int16_t* block = blocks[0][0];
  const int t = st->band_table;
  const int ss = c->scan_Ss, se = c->scan_Se, al = c->scan_Al;
  ProgressiveMasks masks;
  st->prog_masks(block, al, &masks);
  const uint64_t band = BandMask(ss, se);
  const uint64_t nonzero = masks.nonzero & band;
  const uint64_t zeros = band & ~nonzero;
  uint64_t ones = masks.one & band;
  const uint64_t history = nonzero & ~ones;
  uint64_t rest = band;  // positions not yet accounted for
  while (ones) {
    const int k = __builtin_ctzll(ones);
    ones &= ones - 1;
    const uint64_t below = (1ull << k) - 1;
    const uint64_t stretch = rest & below;
    const int start = __builtin_ctzll(rest);
    rest &= ~below & ~(1ull << k);
    const bool negative = block[natural_order_8[k]] < 0;
    const int run = __builtin_popcountll(zeros & stretch);
    if (run <= 15) {
      FlushEobRun<kMode>(c, st);
      ProgSymbolBits<kMode>(c, st, false, t, (run << 4) + 1, negative ? 0u : 1u, 1);
      if constexpr (kMode != kGather) {
        const uint64_t select = history & stretch;
        if (select) {
          const int n = __builtin_popcountll(select);
          if constexpr (kMode == kRecord) {
            AppendRaw(st, GatherCorrections(masks.low, select, n), n);
          } else {
            PutLongBits(st->bits, GatherCorrections(masks.low, select, n), n);
          }
        }
      }
      continue;
    }
    Pending pending{st->correction_count, 0};
    int r = 0, prev = start - 1;
    uint64_t walk = nonzero & (stretch | (1ull << k));
    while (walk) {
      const int j = __builtin_ctzll(walk);
      walk &= walk - 1;
      r += j - prev - 1;
      prev = j;
      EmitRefineZeroRuns<kMode>(c, st, t, &r, j, k, &pending);
      if (j != k) {
        AddCorrection<kMode>(st, &pending, static_cast<int>((masks.low >> j) & 1));
      } else {
        EmitRefineNewValue<kMode>(c, st, t, r, negative, &pending);
      }
    }
  }
  if (rest) {
    const uint64_t select = history & rest;
    const int n = __builtin_popcountll(select);
    if constexpr (kMode != kGather) {
      if (n) StoreBits(st->correction_bits, st->correction_count, GatherCorrections(masks.low, select, n), n);
    }
    ++st->eob_run;
    st->correction_count += static_cast<uint32_t>(n);
    if (st->eob_run == kMaxEobRun || st->correction_count > kMaxCorrectionsBeforeFlush) FlushEobRun<kMode>(c, st);
  }
  return ProgEnd<kMode>(c, st);
}
#endif

// ---- Pass control --------------------------------------------------------

void FinishWriting(compress_object* c) {
  HuffState* st = State(c);
  st->recorded = false;
  BeginOutput(c, st);
  if (c->progressive) FlushEobRun<kWrite>(c, st);
  FlushBits(st->bits);
  st->bits.count = 0;
  if (!CommitOutput(c, st)) Error(c, kMsgCannotSuspend);
}

// The whole scan goes out here, once the coefficient controller has passed
// over its MCUs.
void FinishReplay(compress_object* c) {
  Replay(c, State(c));
  FinishWriting(c);
}

void BuildTable(compress_object* c, huff_table_record** slot, long* counts) {
  if (!*slot) *slot = jpeg_alloc_huff_table(Common(c));
  if (BuildOptimalHuffmanTable(counts, (*slot)->code_counts, (*slot)->symbols) != HuffmanStatus::kOk)
    Error(c, kMsgHuffmanSizeOverflow);
  (*slot)->emitted = 0;
}

void FinishGathering(compress_object* c) {
  HuffState* st = State(c);
  if (c->progressive) {
    if (st->recording) RoomForCall(c, st);
    if (st->recording) {
      FlushEobRun<kRecord>(c, st);
    } else {
      FlushEobRun<kGather>(c, st);
    }
  }
  // Entries recorded before the budget ran out count as well.
  if (st->rec_chunk) st->rec_chunk->used = static_cast<uint32_t>(st->rec_pos - st->rec_chunk->entries);
  CountEntries(c, st);
  st->recorded = st->recording;
  st->recording = false;
  bool dc_done[4] = {}, ac_done[4] = {};
  for (int i = 0; i < c->scan_component_count; ++i) {
    const component_record* comp = c->scan_components[i];
    if (c->scan_Ss == 0 && c->scan_Ah == 0) {
      const int t = comp->dc_selector;
      if (!dc_done[t]) {
        BuildTable(c, &c->dc_tables[t], st->dc_counts[t]);
        dc_done[t] = true;
      }
    }
    if (c->scan_Se != 0) {
      const int t = comp->ac_selector;
      if (!ac_done[t]) {
        BuildTable(c, &c->ac_tables[t], st->ac_counts[t]);
        ac_done[t] = true;
      }
    }
  }
}

void PrepareTable(compress_object* c, HuffState* st, bool dc, int t) {
  if (t < 0 || t > 3) Error(c, kMsgHuffmanTableUndefined, dc ? t : t + 16);
  if (st->gathering) {
    long*& counts = dc ? st->dc_counts[t] : st->ac_counts[t];
    if (!counts) counts = AllocSmall<long>(c, LIFETIME_IMAGE, 257);
    std::memset(counts, 0, 257 * sizeof(long));
    return;
  }
  huff_table_record* table = dc ? c->dc_tables[t] : c->ac_tables[t];
  if (!table) Error(c, kMsgHuffmanTableUndefined, dc ? t : t + 16);
  HuffmanCodes*& codes = dc ? st->dc_codes[t] : st->ac_codes[t];
  if (!codes) codes = AllocSmall<HuffmanCodes>(c, LIFETIME_IMAGE);
  if (DeriveHuffmanCodes(table->code_counts, table->symbols, dc, codes) != HuffmanStatus::kOk)
    Error(c, kMsgBadHuffmanTable);
}

template <int kMode>
void SelectProgressive(compress_object* c, HuffState* st, bool masked) {
#if defined(__x86_64__)
  if (masked && st->bmi2 && c->scan_Ah != 0 && c->scan_Ss != 0) {
    st->pub.code_mcu = EncodeAcRefineBmi2<kMode>;
    return;
  }
#endif
  if (c->scan_Ah == 0) {
    if (c->scan_Ss == 0) {
      st->pub.code_mcu = EncodeDcFirst<kMode>;
    } else {
      st->pub.code_mcu = masked ? EncodeAcFirstMasked<kMode> : EncodeAcFirst<kMode>;
    }
  } else if (c->scan_Ss == 0) {
    st->pub.code_mcu = EncodeDcRefine<kMode>;
  } else {
    st->pub.code_mcu = masked ? EncodeAcRefineMasked<kMode> : EncodeAcRefine<kMode>;
  }
}

void SelectGathering(compress_object* c, HuffState* st) {
  if (c->progressive) {
    SelectProgressive<kGather>(c, st, st->prog_masks != nullptr && st->nonzero_shifted != nullptr);
  } else {
    st->pub.code_mcu = GatherMcuSequential;
  }
}

void Start(compress_object* c, uint8_t gather) {
  HuffState* st = State(c);
  st->gathering = gather;
  st->pub.end_pass = gather ? FinishGathering : FinishWriting;
  st->pub.blocks_unused = 0;
  // A statistics pass records its symbols while the budget allows, so that
  // the output pass need not walk the blocks again.
  if (gather) {
    st->recorded = false;
    st->rec_chunk = nullptr;
    st->recording = NextChunk(c, st);
  }
  const bool replay = !gather && st->recorded;
  st->fast_coder = nullptr;
  st->prog_masks = nullptr;
  st->nonzero_mask = nullptr;
  st->nonzero_shifted = nullptr;
  st->block_recorder = nullptr;
  if (c->max_coef_index == 63 && c->coef_order == natural_order_8) {
    st->fast_coder = st->dsp.block_coder;
    st->prog_masks = st->dsp.progressive_masks;
    st->nonzero_mask = st->dsp.nonzero_zigzag;
    st->nonzero_shifted = st->dsp.nonzero_shifted;
    st->block_recorder = st->dsp.block_recorder;
  }
  if (c->progressive) {
    const bool masked = st->prog_masks != nullptr && st->nonzero_shifted != nullptr;
    if (!gather) {
      SelectProgressive<kWrite>(c, st, masked);
    } else if (st->recording) {
      SelectProgressive<kRecord>(c, st, masked);
    } else {
      SelectGathering(c, st);
    }
    if (c->scan_Ah != 0 && c->scan_Ss != 0 && !st->correction_bits)
      st->correction_bits = AllocSmall<uint64_t>(c, LIFETIME_IMAGE, kCorrectionWords);
    st->band_table = c->scan_components[0]->ac_selector;
    st->eob_run = 0;
    st->correction_count = 0;
  } else {
    st->pub.code_mcu = !gather ? EncodeMcuSequential : st->recording ? RecordMcuSequential : GatherMcuSequential;
  }
  if (replay) {
    st->pub.code_mcu = SkipMcu;
    st->pub.end_pass = FinishReplay;
    st->pub.blocks_unused = 1;
  }
  for (int i = 0; i < c->scan_component_count; ++i) {
    const component_record* comp = c->scan_components[i];
    if (c->scan_Ss == 0 && c->scan_Ah == 0) PrepareTable(c, st, true, comp->dc_selector);
    st->dc_predictor[i] = 0;
    if (c->scan_Se != 0) PrepareTable(c, st, false, comp->ac_selector);
  }
  st->bits.acc = 0;
  st->bits.count = 0;
  st->mcus_to_restart = c->restart_mcus;
  st->restart_number = 0;
}

}  // namespace

void InitHuffmanEncoder(compress_object* c) {
  auto* st = AllocSmall<HuffState>(c, LIFETIME_IMAGE);
  std::memset(static_cast<void*>(st), 0, sizeof *st);
  c->entropy_encoder = &st->pub;
  st->pub.start = Start;
  st->staging = AllocLarge<uint8_t>(c, LIFETIME_IMAGE, kStagingBytes);
  InitHuffmanEncodeDsp(&st->dsp, CpuFlags());
  st->bmi2 = (CpuFlags() & kCpuBmi2) != 0;
}

}  // namespace corvel::detail
