#include "audio/layer12.h"

#include <algorithm>

namespace movara::detail {

// The index is a raw six-bit field, so the 64 entries cover each possible value and the lookups
// need no range check.
const float kScaleFactors[64] = {
    2.000000000e+00f, 1.587401052e+00f, 1.259921050e+00f, 1.000000000e+00f, 7.937005260e-01f, 6.299605249e-01f,
    5.000000000e-01f, 3.968502630e-01f, 3.149802625e-01f, 2.500000000e-01f, 1.984251315e-01f, 1.574901312e-01f,
    1.250000000e-01f, 9.921256575e-02f, 7.874506562e-02f, 6.250000000e-02f, 4.960628287e-02f, 3.937253281e-02f,
    3.125000000e-02f, 2.480314144e-02f, 1.968626640e-02f, 1.562500000e-02f, 1.240157072e-02f, 9.843133202e-03f,
    7.812500000e-03f, 6.200785359e-03f, 4.921566601e-03f, 3.906250000e-03f, 3.100392680e-03f, 2.460783301e-03f,
    1.953125000e-03f, 1.550196340e-03f, 1.230391650e-03f, 9.765625000e-04f, 7.750981699e-04f, 6.151958251e-04f,
    4.882812500e-04f, 3.875490850e-04f, 3.075979126e-04f, 2.441406250e-04f, 1.937745425e-04f, 1.537989563e-04f,
    1.220703125e-04f, 9.688727124e-05f, 7.689947814e-05f, 6.103515625e-05f, 4.844363562e-05f, 3.844973907e-05f,
    3.051757812e-05f, 2.422181781e-05f, 1.922486954e-05f, 1.525878906e-05f, 1.211090890e-05f, 9.612434768e-06f,
    7.629394531e-06f, 6.055454452e-06f, 4.806217384e-06f, 3.814697266e-06f, 3.027727226e-06f, 2.403108692e-06f,
    1.907348633e-06f, 1.513863613e-06f, 1.201554346e-06f, 0.000000000e+00f};

namespace {

// Quantisation classes of layer II, numbered from 1 (0 = not allocated):
// 3, 5, 7, 9, 15, 31, ... 65535 levels. Classes 1, 2 and 4 (3, 5 and 9
// levels) pack three samples into one codeword.
constexpr int kClassCount = 18;
constexpr int kLevels[kClassCount] = {0,   3,    5,    7,    9,    15,    31,    63,    127,
                                      255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
// Bits of one codeword. A grouped class spends them on three samples together, the others on a
// single sample: 27 triples fit in 5 bits, 125 in 7 and 729 in 10.
constexpr int kCodeBits[kClassCount] = {0, 5, 7, 3, 10, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr bool kGrouped[kClassCount] = {false, true, true, false, true};

// Allocation value -> class, one row per group of subbands.
using ClassRow = int8_t[16];
// Rows with fewer than 16 entries are padded with class 0. The field widths set in MakeTables keep
// the values read within the entries listed.
constexpr ClassRow kHighRows[4] = {
    {0, 1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},  // subbands 0-2
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17},    // subbands 3-10
    {0, 1, 2, 3, 4, 5, 6, 17},                                 // subbands 11-22
    {0, 1, 2, 17},                                             // subbands 23-31
};
// Used for all subbands of the low-rate table. From subband 2 up the field has only 3 bits and so
// reaches just the first eight entries, up to class 8.
constexpr ClassRow kLowRow = {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The lower sampling frequencies have one table of their own.
constexpr ClassRow kLsfRows[3] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},  // subbands 0-3
    {0, 1, 2, 4, 5, 6, 7, 8},                                // subbands 4-10
    {0, 1, 2, 4},                                            // subbands 11-29
};

// For each subband, the width of its allocation field and the row that the field's value indexes.
// The rows are static arrays, so the pointers stay valid when Tables is copied.
struct AllocationTable {
  int8_t bits[32];
  const int8_t* rows[32];
};

struct Tables {
  AllocationTable alloc[3];  // low-rate, high-rate, lower sampling frequencies
  // Per class: sample = code * factor + addend, before the scale factor.
  float factor[kClassCount];
  float addend[kClassCount];
  // Dequantised triples for the grouped classes, indexed by codeword.
  float group3[27][3];
  float group5[125][3];
  float group9[729][3];
  // Layer I, allocation a (a + 1 bits per sample).
  float l1_factor[15];
  float l1_addend[15];
};

// Splits codeword v into three base-L digits, the first sample in the lowest digit, and centres
// each digit around zero. With L = 3, v = 5 has the digits 2, 1, 0 and gives 2/3, 0, -2/3.
template <int L>
void FillGroup(float (*table)[3]) {
  for (int v = 0; v < L * L * L; ++v) {
    int x[3] = {v % L, (v / L) % L, v / (L * L)};
    for (int k = 0; k < 3; ++k) table[v][k] = static_cast<float>(2.0 * x[k] - (L - 1)) / static_cast<float>(L);
  }
}

Tables MakeTables() {
  Tables t{};
  for (int sb = 0; sb < 32; ++sb) {
    t.alloc[0].bits[sb] = sb < 2 ? 4 : 3;
    t.alloc[0].rows[sb] = kLowRow;
    t.alloc[1].bits[sb] = sb < 11 ? 4 : sb < 23 ? 3 : 2;
    t.alloc[1].rows[sb] = kHighRows[sb < 3 ? 0 : sb < 11 ? 1 : sb < 23 ? 2 : 3];
    t.alloc[2].bits[sb] = sb < 4 ? 4 : sb < 11 ? 3 : 2;
    t.alloc[2].rows[sb] = kLsfRows[sb < 4 ? 0 : sb < 11 ? 1 : 2];
  }
  // Starts at 1 because class 0 has no levels and would divide by zero. Class 3 has 7 levels, so
  // codes 0, 3 and 6 become -6/7, 0 and 6/7.
  for (int c = 1; c < kClassCount; ++c) {
    // (2 code - (L - 1)) / L: the fraction with its first bit inverted,
    // shifted by D and scaled by C.
    double levels = kLevels[c];
    t.factor[c] = static_cast<float>(2.0 / levels);
    t.addend[c] = static_cast<float>(-(levels - 1.0) / levels);
  }
  // Allocation a uses a + 1 bits but one level fewer than they could code: a = 1 has 2 bits and 3
  // levels, so the factor is 2/3 and the addend -2/3.
  for (int a = 1; a < 15; ++a) {
    double levels = (1 << (a + 1)) - 1;
    t.l1_factor[a] = static_cast<float>(2.0 / levels);
    t.l1_addend[a] = static_cast<float>(-(levels - 1.0) / levels);
  }
  FillGroup<3>(t.group3);
  FillGroup<5>(t.group5);
  FillGroup<9>(t.group9);
  return t;
}

const Tables& GetTables() {
  // A local static is initialised once even when several threads arrive together, so decoders can
  // share the tables without a lock.
  static const Tables tables = MakeTables();
  return tables;
}

}  // namespace

int DecodeLayerISamples(const FrameLayout& layout, BitReader* bits, SubbandFrame* out) {
  const Tables& t = GetTables();
  int nch = layout.input_stereo ? 2 : 1;
  int bound = std::clamp(layout.stereo_bound, 0, 32);
  uint8_t alloc[2][32] = {};
  for (int sb = 0; sb < bound; ++sb) {
    for (int ch = 0; ch < nch; ++ch) alloc[ch][sb] = static_cast<uint8_t>(bits->Get(4));
  }
  // From the bound up both channels share one allocation field. It is copied to both rows so that
  // the scale factor loop can treat the channels alike.
  for (int sb = bound; sb < 32; ++sb) alloc[0][sb] = alloc[1][sb] = static_cast<uint8_t>(bits->Get(4));
  int sample_bits = 0;
  for (int sb = 0; sb < 32; ++sb) {
    for (int ch = 0; ch < nch; ++ch) {
      // Also keeps the index within the 15 entries of l1_factor and l1_addend.
      if (alloc[ch][sb] == 15) return 0;  // forbidden value
      // Counts the bits of one step out of twelve. A shared subband holds one code for both
      // channels, so it is counted for channel 0 only.
      if (alloc[ch][sb] && (ch == 0 || sb < bound)) sample_bits += alloc[ch][sb] + 1;
    }
  }
  float scale[2][32] = {};
  for (int sb = 0; sb < 32; ++sb) {
    for (int ch = 0; ch < nch; ++ch) {
      // Shared subbands still carry a scale factor for each channel. An unallocated subband has
      // none in the stream, and reading one would shift everything after it.
      if (alloc[ch][sb]) scale[ch][sb] = kScaleFactors[bits->Get(6)];
    }
  }
  if (bits->position() + 12 * sample_bits > bits->limit()) return 0;
  for (int s = 0; s < 12; ++s) {
    for (int sb = 0; sb < bound; ++sb) {
      for (int ch = 0; ch < nch; ++ch) {
        int a = alloc[ch][sb];
        float v = 0;
        if (a) v = (static_cast<float>(bits->Get(a + 1)) * t.l1_factor[a] + t.l1_addend[a]) * scale[ch][sb];
        out->s[ch][sb][s] = v;
      }
    }
    // One code serves both channels here, and each applies its own scale factor to the common
    // value.
    for (int sb = bound; sb < 32; ++sb) {
      int a = alloc[0][sb];
      float v = 0;
      if (a) v = static_cast<float>(bits->Get(a + 1)) * t.l1_factor[a] + t.l1_addend[a];
      out->s[0][sb][s] = v * scale[0][sb];
      if (nch == 2) out->s[1][sb][s] = v * scale[1][sb];
    }
  }
  return 12;
}

// Works in 12 groups of three consecutive samples per subband, which makes 36 steps. With mono
// input the second channel is written only from sblimit up.
int DecodeLayerIISamples(const FrameLayout& layout, BitReader* bits, SubbandFrame* out) {
  const Tables& t = GetTables();
  const AllocationTable& table = t.alloc[std::clamp(layout.table, 0, 2)];
  int nch = layout.input_stereo ? 2 : 1;
  int sblimit = std::clamp(layout.subbands, 0, 32);
  int bound = std::clamp(layout.stereo_bound, 0, sblimit);
  uint8_t cls[2][32] = {};
  for (int sb = 0; sb < bound; ++sb) {
    for (int ch = 0; ch < nch; ++ch) cls[ch][sb] = table.rows[sb][bits->Get(table.bits[sb])];
  }
  for (int sb = bound; sb < sblimit; ++sb) cls[0][sb] = cls[1][sb] = table.rows[sb][bits->Get(table.bits[sb])];
  uint8_t scfsi[2][32] = {};
  int sample_bits = 0;
  for (int sb = 0; sb < sblimit; ++sb) {
    for (int ch = 0; ch < nch; ++ch) {
      int c = cls[ch][sb];
      if (!c) continue;
      scfsi[ch][sb] = static_cast<uint8_t>(bits->Get(2));
      // Bits for one group of three samples: a grouped class needs one codeword, the others three.
      // Class 1 adds 5 bits, class 3 adds 3 * 3 = 9.
      if (ch == 0 || sb < bound) sample_bits += kGrouped[c] ? kCodeBits[c] : 3 * kCodeBits[c];
    }
  }
  float scale[2][32][3] = {};
  for (int sb = 0; sb < sblimit; ++sb) {
    for (int ch = 0; ch < nch; ++ch) {
      if (!cls[ch][sb]) continue;
      float* f = scale[ch][sb];
      // The two-bit code says which of the three parts share a scale factor: 0 sends three, 1
      // shares the first two, 2 sends one for all, 3 shares the last two.
      switch (scfsi[ch][sb]) {
        case 0:
          f[0] = kScaleFactors[bits->Get(6)];
          f[1] = kScaleFactors[bits->Get(6)];
          f[2] = kScaleFactors[bits->Get(6)];
          break;
        case 1:
          f[0] = f[1] = kScaleFactors[bits->Get(6)];
          f[2] = kScaleFactors[bits->Get(6)];
          break;
        case 2:
          f[0] = f[1] = f[2] = kScaleFactors[bits->Get(6)];
          break;
        default:
          f[0] = kScaleFactors[bits->Get(6)];
          f[1] = f[2] = kScaleFactors[bits->Get(6)];
          break;
      }
    }
  }
  if (bits->position() + 12 * sample_bits > bits->limit()) return 0;
  for (int gr = 0; gr < 12; ++gr) {
    // Each scale factor covers four groups, that is 12 of the 36 samples: groups 0-3, 4-7 and
    // 8-11.
    int part = gr >> 2;
    for (int sb = 0; sb < sblimit; ++sb) {
      int chans = sb < bound ? nch : 1;
      for (int ch = 0; ch < chans; ++ch) {
        int c = cls[ch][sb];
        float v[3] = {0, 0, 0};
        if (c) {
          int n = kCodeBits[c];
          if (kGrouped[c]) {
            unsigned code = bits->Get(n);
            const float* triple;
            if (c == 1) {
              // Five bits can hold 31 but only 27 triples exist, so larger codes in a damaged
              // frame take the last entry instead of reading past the table. The 7-bit and 10-bit
              // codes are limited in the same way.
              triple = t.group3[std::min(code, 26u)];
            } else if (c == 2) {
              triple = t.group5[std::min(code, 124u)];
            } else {
              triple = t.group9[std::min(code, 728u)];
            }
            v[0] = triple[0];
            v[1] = triple[1];
            v[2] = triple[2];
          } else {
            for (int k = 0; k < 3; ++k) v[k] = static_cast<float>(bits->Get(n)) * t.factor[c] + t.addend[c];
          }
        }
        const float f = scale[ch][sb][part];
        for (int k = 0; k < 3; ++k) out->s[ch][sb][gr * 3 + k] = v[k] * f;
        if (sb >= bound && nch == 2) {
          const float g = scale[1][sb][part];
          for (int k = 0; k < 3; ++k) out->s[1][sb][gr * 3 + k] = v[k] * g;
        }
      }
    }
    // Subbands the table does not code must be cleared, or samples from an earlier frame would
    // remain in the output.
    for (int sb = sblimit; sb < 32; ++sb) {
      for (int k = 0; k < 3; ++k) {
        out->s[0][sb][gr * 3 + k] = 0;
        out->s[1][sb][gr * 3 + k] = 0;
      }
    }
  }
  return 36;
}

}  // namespace movara::detail
