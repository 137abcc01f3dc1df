// Huffman entropy decoding: the decoder's set-up, restarts and the passing
// over of unused scans. The scan kinds live in huffman_sequential.cc and
// huffman_progressive.cc, the tables in huffman_tables.cc.
#include <cstring>

#include "core/common.h"
#include "core/cpu.h"
#include "decoder/huffman_decoder.h"
#include "decoder/huffman_scan.h"
#include "decoder/marker_reader.h"
#include "decoder/markers.h"

namespace corvel::detail {
namespace {

// zigzag_position_k: for each natural index (row * k + col) of a k x k
// block, its position in the zigzag order of natural_order_k.
struct ZigzagPositions {
  int pos[9][64];
  constexpr ZigzagPositions() : pos{} {
    // Built from the standard zigzag walk, restricted to the k x k corner.
    int order[64] = {};
    int n = 0;
    for (int s = 0; s < 15; ++s) {
      for (int i = 0; i <= s; ++i) {
        int r = (s % 2 == 0) ? s - i : i;
        int c = s - r;
        if (r < 8 && c < 8) order[n++] = r * 8 + c;
      }
    }
    for (int k = 2; k <= 8; ++k) {
      int z = 0;
      for (int i = 0; i < 64; ++i) {
        int r = order[i] / 8, c = order[i] % 8;
        if (r < k && c < k) pos[k][r * k + c] = z++;
      }
    }
  }
};
constexpr ZigzagPositions kZigzag;
static_assert(kZigzag.pos[8][1] == 1 && kZigzag.pos[8][2] == 5 && kZigzag.pos[8][3] == 6 &&
              kZigzag.pos[8][4] == 14 && kZigzag.pos[8][7] == 28 && kZigzag.pos[8][8] == 2);

}  // namespace

bool ProcessRestart(decompress_object* o, HuffmanDecoder* e) {
  o->marker->discarded += static_cast<unsigned>(e->state.bits_left / 8);
  e->state.bits_left = 0;
  if (!o->marker->read_restart(o)) return false;
  for (int& dc : e->state.last_dc) dc = 0;
  e->state.eob_run = 0;
  e->restarts_left = o->restart_mcus;
  // Damaged data before this marker no longer matters; a marker still
  // pending means this segment is empty too.
  if (o->pending_marker == 0) e->pub.out_of_data = 0;
  return true;
}

// Passes over the entropy-coded data of the scan, restart markers
// included, up to the marker that ends it, which becomes the pending marker
// as if the data had been decoded.
uint8_t PassOverScanData(decompress_object* o, bool* after_ff) {
  source_record* src = o->source;
  while (o->pending_marker == 0) {
    if (src->bytes_available == 0 && !src->fill(o)) return 0;
    if (*after_ff) {
      const int c = *src->next_byte++;
      --src->bytes_available;
      if (c == 0xFF) continue;  // fill bytes before a marker
      *after_ff = false;
      if (c != 0 && (c < kMarkerRst0 || c > kMarkerRst0 + 7)) o->pending_marker = c;
      continue;
    }
    const auto* ff = static_cast<const uint8_t*>(std::memchr(src->next_byte, 0xFF, src->bytes_available));
    const size_t passed = ff ? static_cast<size_t>(ff - src->next_byte) + 1 : src->bytes_available;
    src->next_byte += passed;
    src->bytes_available -= passed;
    *after_ff = ff != nullptr;
  }
  return 1;
}

namespace {

uint8_t SkipScan(decompress_object* o) { return PassOverScanData(o, &Decoder(o)->skip_after_ff); }

// The stored block size for a given last coefficient index.
int StoredBlockSize(int max_coef_index) {
  switch (max_coef_index) {
    case 3: return 2;
    case 8: return 3;
    case 15: return 4;
    case 24: return 5;
    case 35: return 6;
    case 48: return 7;
    default: return 8;
  }
}

}  // namespace

// A reduced block size leaves the higher coefficients out, and a component
// that is not output uses none.
int CoefficientLimit(const decompress_object* o, const component_record* c) {
  if (!c->needed) return 0;
  if (o->max_coef_index == 0) return 1;
  const int k = StoredBlockSize(o->max_coef_index);
  int v = c->v_block_size, h = c->h_block_size;
  if (v < 1 || v > k) v = k;
  if (h < 1 || h > k) h = k;
  return kZigzag.pos[k][(v - 1) * k + (h - 1)] + 1;
}

// Whether the scan can be passed over: every component in it is either not
// output, or output from DC alone while this is an AC scan. Scans whose
// coefficients lie only beyond a larger limit must still be decoded: a
// later refinement scan reaching below the limit reads its correction bits
// by the history of every coefficient in its band.
bool ScanUnused(const decompress_object* o) {
  for (int i = 0; i < o->scan_component_count; ++i) {
    const int limit = CoefficientLimit(o, o->scan_components[i]);
    if (limit > 1 || (limit == 1 && o->scan_Ss == 0)) return false;
  }
  return true;
}

namespace {

void BeginPass(decompress_object* o) {
  HuffmanDecoder* e = Decoder(o);
  if (o->is_progressive)
    BeginProgressiveScan(o);
  else
    BeginSequentialScan(o);
  // Tables are still built and checked above, as for any scan.
  e->pub.skip_scan = ScanUnused(o) ? SkipScan : nullptr;
  e->skip_after_ff = false;
  e->state.eob_run = 0;
  e->state.bit_buffer = 0;
  e->state.bits_left = 0;
  e->pub.out_of_data = 0;
  e->restarts_left = o->restart_mcus;
}

}  // namespace

void InitHuffmanDecoder(decompress_object* o) {
  auto* e = AllocSmall<HuffmanDecoder>(o, LIFETIME_IMAGE);
  std::memset(e, 0, sizeof(*e));
  o->entropy = &e->pub;
  e->pub.begin_pass = BeginPass;
  InitHuffmanDsp(&e->dsp, CpuFlags());
  if (o->is_progressive) {
    auto* bits = AllocSmall<int[64]>(o, LIFETIME_IMAGE, static_cast<size_t>(o->component_count));
    for (int c = 0; c < o->component_count; ++c)
      for (int i = 0; i < 64; ++i) bits[c][i] = -1;
    o->coefficient_bits = bits;
  }
}

}  // namespace corvel::detail
