/*
 * Takes a granule from scale factors to the spectrum that the hybrid filter bank expects, with
 * Layer3Channel holding the state between steps. ReadScaleFactors comes first, then LineScales
 * turns its values into one factor per line, in the coded order DecodeHuffman wants. JointStereo
 * needs both channels decoded and still in coded order, because it walks short blocks band by band
 * and window by window. ReorderAndAlias therefore comes last and returns how many subbands need
 * filtering.
 */
#include "audio/layer3_spectrum.h"

#include <algorithm>
#include <cstring>

namespace movara::detail {

namespace {

// Long bands of a mixed block: those below line 36.
int MixedLongBands(const ScaleFactorBands& bands) {
  int b = 0;
  while (b < 22 && bands.long_[b + 1] <= 36) ++b;
  return b;
}

}  // namespace

// MPEG-1 takes two field lengths from a table. The lower frequencies split scalefac_compress into
// up to four lengths, one per partition, and also record each band's largest value for
// JointStereo.
void ReadScaleFactors(MainDataReader* bits, int version, int gr, const int* scfsi, bool intensity_right, GranuleInfo* g,
                      Layer3Channel* c) {
  if (version == 0) {
    const int slen1 = kSlen[0][g->scalefac_compress & 15];
    const int slen2 = kSlen[1][g->scalefac_compress & 15];
    if (g->short_blocks) {
      int sfb = 0;
      if (g->mixed_block) {
        for (; sfb < 8; ++sfb) c->scalefac_l[sfb] = static_cast<int>(bits->Get(slen1));
        // The eight long bands cover the lines of short bands 0 to 2, so the short ones start at
        // 3.
        sfb = 3;
      }
      for (; sfb < 12; ++sfb) {
        int n = sfb < 6 ? slen1 : slen2;
        for (int w = 0; w < 3; ++w) c->scalefac_s[sfb][w] = static_cast<int>(bits->Get(n));
      }
      for (int w = 0; w < 3; ++w) c->scalefac_s[12][w] = 0;
    } else {
      static const int kGroups[5] = {0, 6, 11, 16, 21};
      for (int group = 0; group < 4; ++group) {
        // Granule 1 reads no bits for a shared group and keeps what granule 0 left in scalefac_l,
        // so the channel must not be cleared between granules.
        if (gr == 1 && scfsi[group]) continue;
        int n = group < 2 ? slen1 : slen2;
        for (int sfb = kGroups[group]; sfb < kGroups[group + 1]; ++sfb)
          c->scalefac_l[sfb] = static_cast<int>(bits->Get(n));
      }
      c->scalefac_l[21] = 0;
    }
    for (int& m : c->max_l) m = 7;
    for (int& m : c->max_s) m = 7;
    return;
  }

  int slen[4] = {0, 0, 0, 0};
  int table;
  int sfc = g->scalefac_compress;
  // No preflag bit is sent at the lower frequencies; only values of 500 and up turn it on.
  g->preflag = 0;
  if (intensity_right) {
    // The lowest bit selects the intensity ratio table and the rest gives the lengths. For 100,
    // scale is 0 and x is 50, so the lengths are 1, 2 and 2.
    c->intensity_scale = sfc & 1;
    int x = sfc >> 1;
    if (x < 180) {
      slen[0] = x / 36, slen[1] = (x % 36) / 6, slen[2] = x % 6;
      table = 3;
    } else if (x < 244) {
      x -= 180;
      slen[0] = (x & 63) >> 4, slen[1] = (x & 15) >> 2, slen[2] = x & 3;
      table = 4;
    } else {
      x -= 244;
      slen[0] = x / 3, slen[1] = x % 3;
      table = 5;
    }
  } else if (sfc < 400) {
    // For example, 200 gives 200 >> 4 = 12, so the lengths are 2, 2, 2 and 0.
    slen[0] = (sfc >> 4) / 5, slen[1] = (sfc >> 4) % 5, slen[2] = (sfc & 15) >> 2, slen[3] = sfc & 3;
    table = 0;
  } else if (sfc < 500) {
    int x = sfc - 400;
    slen[0] = (x >> 2) / 5, slen[1] = (x >> 2) % 5, slen[2] = x & 3;
    table = 1;
  } else {
    int x = sfc - 500;
    slen[0] = x / 3, slen[1] = x % 3;
    g->preflag = 1;
    table = 2;
  }
  const int kind = g->short_blocks ? (g->mixed_block ? 2 : 1) : 0;
  int values[40], maxima[40];
  int n = 0;
  for (int p = 0; p < 4; ++p) {
    for (int i = 0; i < kPartitionCounts[table][kind][p]; ++i, ++n) {
      values[n] = static_cast<int>(bits->Get(slen[p]));
      // The all-ones value marks a band as not intensity-coded. A length of 0 gives maximum 0, so
      // its value 0 counts as that mark too.
      maxima[n] = (1 << slen[p]) - 1;
    }
  }
  // Clears the tail so that the copies below, which take up to 36 entries, never read an unset
  // one.
  for (int i = n; i < 40; ++i) values[i] = 0, maxima[i] = 0;
  int at = 0;
  if (kind == 0) {
    for (int sfb = 0; sfb < 21; ++sfb, ++at) c->scalefac_l[sfb] = values[at], c->max_l[sfb] = maxima[at];
    c->scalefac_l[21] = 0;
    c->max_l[21] = c->max_l[20];
  } else {
    int sfb = 0;
    if (kind == 2) {
      for (; sfb < 6; ++sfb, ++at) c->scalefac_l[sfb] = values[at], c->max_l[sfb] = maxima[at];
      sfb = 3;
    }
    for (; sfb < 12; ++sfb) {
      for (int w = 0; w < 3; ++w, ++at) c->scalefac_s[sfb][w] = values[at];
      c->max_s[sfb] = maxima[at - 1];
    }
    for (int w = 0; w < 3; ++w) c->scalefac_s[12][w] = 0;
    c->max_s[12] = c->max_s[11];
  }
}

// Writes factors in coded order: long bands by line, then for each short band all lines of window
// 0, 1 and 2. In a mixed block the short part goes on at the line where the long bands stopped.
void LineScales(const GranuleInfo& g, const ScaleFactorBands& bands, Layer3Channel* c) {
  const Layer3Tables& t = GetLayer3Tables();
  const int shift = g.scalefac_scale + 1;
  float* scale = c->scale;
  auto fill = [&](int from, int to, float factor) {
    for (int i = from; i < to; ++i) scale[i] = factor;
  };
  int line = 0;
  if (!g.short_blocks || g.mixed_block) {
    const int long_bands = g.short_blocks ? MixedLongBands(bands) : 22;
    const float gain = t.gain[g.global_gain + 64];
    for (int sfb = 0; sfb < long_bands; ++sfb) {
      int sf = c->scalefac_l[sfb] + (g.preflag ? kPretab[sfb] : 0);
      int next = bands.long_[sfb + 1];
      fill(line, next, gain * t.half_step[std::min(sf * shift, 63)]);
      line = next;
    }
  }
  if (g.short_blocks) {
    for (int sfb = g.mixed_block ? 3 : 0; sfb < 13; ++sfb) {
      int width = bands.short_[sfb + 1] - bands.short_[sfb];
      for (int w = 0; w < 3; ++w) {
        // The offset of 64 keeps the index positive: the largest subblock gain, 7, takes away 56,
        // so even global_gain 0 gives 8.
        float gain = t.gain[g.global_gain - 8 * g.subblock_gain[w] + 64];
        // The cap at 63 bounds the index into half_step; a set scalefac_scale doubles the step per
        // scale factor.
        fill(line, line + width, gain * t.half_step[std::min(c->scalefac_s[sfb][w] * shift, 63)]);
        line += width;
      }
    }
  }
}

namespace {

constexpr float kInvSqrt2 = 0.7071068286895752f;

void MidSide(float* l, float* r, int from, int to) {
  for (int i = from; i < to; ++i) {
    float m = l[i], s = r[i];
    l[i] = (m + s) * kInvSqrt2;
    r[i] = (m - s) * kInvSqrt2;
  }
}

// One run of lines with one treatment.
struct Segment {
  int start, width;
  int position;  // intensity position, or -1 below the intensity bound
  int maximum;   // the position that means "not intensity-coded"
};

bool AnyNonZero(const float* x, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (x[i] != 0.0f) return true;
  }
  return false;
}

}  // namespace

// Without intensity, mid/side covers the whole used range. With it, each band is treated on its
// own: those above the right channel's last non-zero value are rebuilt from the left, and the
// others get mid/side if it is on.
void JointStereo(int mode_extension, int version, const GranuleInfo& g, const ScaleFactorBands& bands,
                 Layer3Channel* left, Layer3Channel* right) {
  const bool ms = mode_extension & 2;
  const bool intensity = mode_extension & 1;
  float* l = left->xr;
  float* r = right->xr;
  const int both = std::max(left->nonzero, right->nonzero);
  if (!intensity) {
    if (ms) MidSide(l, r, 0, both);
    // After mid/side either channel may hold values up to the longer one's end, so both take that
    // length.
    left->nonzero = right->nonzero = both;
    return;
  }
  // Cut the granule into bands (and windows), each marked with its
  // intensity position when it lies above the right channel's last
  // non-zero value.
  Segment seg[64];
  int count = 0;
  // Requantisation keeps zeros zero and everything else non-zero.
  const float* rq = right->xr;
  if (!g.short_blocks || g.mixed_block) {
    const int long_bands = g.short_blocks ? MixedLongBands(bands) : 22;
    bool short_part_zero = true;
    // In a mixed block, a long band lies above the bound only if the right channel's whole short
    // part is zero.
    if (g.short_blocks) short_part_zero = !AnyNonZero(rq, bands.long_[long_bands], kGranuleLines);
    int last = -1;  // last long band with a non-zero right value
    for (int sfb = 0; sfb < long_bands; ++sfb) {
      if (AnyNonZero(rq, bands.long_[sfb], bands.long_[sfb + 1])) last = sfb;
    }
    for (int sfb = 0; sfb < long_bands; ++sfb) {
      int p = -1;
      if (sfb > last && short_part_zero) {
        // The last band has no scale factor of its own: it takes the one
        // before it.
        int from = sfb == 21 ? 20 : sfb;
        p = right->scalefac_l[from];
      }
      int maximum = version == 0 ? 7 : right->max_l[sfb == 21 ? 20 : sfb];
      seg[count++] = {bands.long_[sfb], bands.long_[sfb + 1] - bands.long_[sfb], p, maximum};
    }
  }
  if (g.short_blocks) {
    const int first = g.mixed_block ? 3 : 0;
    // Each window has its own bound, so one window can be intensity-coded in a band where another
    // still has right-channel values.
    int last[3] = {-1, -1, -1};
    int line = 3 * bands.short_[first];
    for (int sfb = first; sfb < 13; ++sfb) {
      int width = bands.short_[sfb + 1] - bands.short_[sfb];
      for (int w = 0; w < 3; ++w, line += width) {
        if (AnyNonZero(rq, line, line + width)) last[w] = sfb;
      }
    }
    line = 3 * bands.short_[first];
    for (int sfb = first; sfb < 13; ++sfb) {
      int width = bands.short_[sfb + 1] - bands.short_[sfb];
      int from = sfb == 12 ? 11 : sfb;
      for (int w = 0; w < 3; ++w, line += width) {
        int p = sfb > last[w] ? right->scalefac_s[from][w] : -1;
        int maximum = version == 0 ? 7 : right->max_s[from];
        seg[count++] = {line, width, p, maximum};
      }
    }
  }
  const Layer3Tables& t = GetLayer3Tables();
  const int left_end = left->nonzero;
  int right_end = right->nonzero;
  for (int i = 0; i < count; ++i) {
    const Segment& s = seg[i];
    // Segments run in rising line order, so from here on both channels hold only zeros.
    if (s.start >= std::max(left_end, right_end)) break;
    const int end = s.start + s.width;
    // MPEG-1 positions 0 to 6 select a ratio; 7 and above leave the band to mid/side or unchanged.
    if (s.position < 0 || s.position == s.maximum || (version == 0 && s.position > 6)) {
      if (ms) MidSide(l, r, s.start, end);
      continue;
    }
    float fl, fr;
    if (version == 0) {
      fl = t.is_ratio[s.position][0];
      fr = t.is_ratio[s.position][1];
    } else {
      fl = t.is_lsf[right->intensity_scale][s.position & 63][0];
      fr = t.is_lsf[right->intensity_scale][s.position & 63][1];
    }
    for (int k = s.start; k < end; ++k) {
      // The left line is the shared signal, so it is saved before being scaled, or the right
      // channel would get both factors.
      float v = l[k];
      l[k] = v * fl;
      r[k] = v * fr;
    }
    right_end = std::max(right_end, end);
  }
  left->nonzero = right->nonzero = std::max(std::max(left_end, right_end), right->nonzero);
}

int ReorderAndAlias(const GranuleInfo& g, const ScaleFactorBands& bands, Layer3Channel* c) {
  float* xr = c->xr;
  const int end = c->nonzero;
  if (g.short_blocks) {
    const int first = g.mixed_block ? 3 : 0;
    const int start = 3 * bands.short_[first];
    // If nothing lies past the start of the short part, it is all zero and its order does not
    // matter.
    if (end > start) {
      alignas(32) float tmp[kGranuleLines];
      int line = start;
      for (int sfb = first; sfb < 13; ++sfb) {
        const int f0 = bands.short_[sfb];
        const int width = bands.short_[sfb + 1] - f0;
        for (int w = 0; w < 3; ++w) {
          for (int k = 0; k < width; ++k, ++line) {
            int f = f0 + k;
            // Puts each window's six lines of a subband together, as the hybrid kernels read them.
            // Frequency 13 of window 1 goes to (13 / 6) x 18 + 6 + 1 = 43.
            tmp[(f / 6) * 18 + w * 6 + f % 6] = xr[line];
          }
        }
      }
      std::memcpy(xr + start, tmp + start, sizeof(float) * (kGranuleLines - start));
      // Reordering spreads values over the range, so the old end no longer holds and the full
      // granule counts as used.
      c->nonzero = kGranuleLines;
    }
    if (!g.mixed_block) return std::min(32, (c->nonzero + 17) / 18);
  }
  const Layer3Tables& t = GetLayer3Tables();
  // Butterflies reach 8 lines into the next subband.
  int subbands = std::min(32, (c->nonzero + 17) / 18 + 1);
  const int last_boundary = g.short_blocks ? 1 : subbands - 1;
  for (int sb = 1; sb <= last_boundary && sb < 32; ++sb) {
    float* a = xr + 18 * sb - 1;
    float* b = xr + 18 * sb;
    for (int i = 0; i < 8; ++i) {
      // Both lines are read before either is written, as each result needs both old values; the
      // pairs mirror each other around the boundary.
      float lo = a[-i], hi = b[i];
      a[-i] = lo * t.cs[i] - hi * t.ca[i];
      b[i] = hi * t.cs[i] + lo * t.ca[i];
    }
  }
  if (g.short_blocks) return std::min(32, (c->nonzero + 17) / 18);
  return subbands;
}

}  // namespace movara::detail
