// The frame filters that come with the library. Each copies the display
// region of the decoded picture into the locked overlay: the null filter as
// it is, the bilinear filter smoothed, the deblocking filter smoothed across
// block edges as far as the macroblock's quantiser makes plausible.
#include <cstdlib>
#include <cstring>

#include "movara.h"

namespace {

constexpr int kWeightsPerQuantizer = 512 * 8;
constexpr int kWeightCount = 4096 + 31 * kWeightsPerQuantizer;  // 131072
constexpr int kWeightCenter = 2048;  // entry of q 0, difference 0, position 0
constexpr int kFullWeight = 262144;  // four neighbours of 65536

void DestroyFilter(MOVARA_Filter* filter) {
  if (!filter) return;
  std::free(filter->data);
  std::free(filter);
}

void CopyPlane(const Uint8* src, int src_pitch, int x, int y, Uint8* dst, int dst_pitch, int w, int h) {
  for (int row = 0; row < h; ++row) std::memcpy(dst + row * dst_pitch, src + (y + row) * src_pitch + x, w);
}

void CopyChroma(SDL_Overlay* dest, SDL_Overlay* src, const SDL_Rect* region) {
  for (int plane = 1; plane < 3; ++plane) {
    CopyPlane(src->pixels[plane], src->pitches[plane], region->x / 2, region->y / 2, dest->pixels[plane],
              dest->pitches[plane], region->w / 2, region->h / 2);
  }
}

void NullCallback(SDL_Overlay* dest, SDL_Overlay* src, SDL_Rect* region, MOVARA_FilterInfo*, void*) {
  CopyPlane(src->pixels[0], src->pitches[0], region->x, region->y, dest->pixels[0], dest->pitches[0], region->w,
            region->h);
  CopyChroma(dest, src, region);
}

// The border of the region is copied; `inner` computes every other pixel
// from its centre c and neighbours up, down, left, right at picture (x, y).
template <typename Inner>
void FilterLuminance(SDL_Overlay* dest, SDL_Overlay* src, const SDL_Rect* region, Inner inner) {
  const int sp = src->pitches[0], dp = dest->pitches[0];
  const Uint8* s = src->pixels[0] + region->y * sp + region->x;
  Uint8* d = dest->pixels[0];
  const int w = region->w, h = region->h;
  for (int y = 0; y < h; ++y) {
    const Uint8* row = s + y * sp;
    Uint8* out = d + y * dp;
    if (y == 0 || y == h - 1) {
      std::memcpy(out, row, w);
      continue;
    }
    out[0] = row[0];
    for (int x = 1; x < w - 1; ++x) {
      out[x] = inner(row[x], row[x - sp], row[x + sp], row[x - 1], row[x + 1], region->x + x, region->y + y);
    }
    if (w > 1) out[w - 1] = row[w - 1];
  }
}

void BilinearCallback(SDL_Overlay* dest, SDL_Overlay* src, SDL_Rect* region, MOVARA_FilterInfo*, void*) {
  FilterLuminance(dest, src, region, [](int c, int u, int d, int l, int r, int, int) {
    return static_cast<Uint8>((u + d + 4 * c + l + r) >> 3);
  });
  CopyChroma(dest, src, region);
}

void DeblockingCallback(SDL_Overlay* dest, SDL_Overlay* src, SDL_Rect* region, MOVARA_FilterInfo* info,
                        void* data) {
  const Uint16* weights = static_cast<const Uint16*>(data);
  const Uint16* quant = info ? info->yuv_mb_square_error : nullptr;
  if (!quant || !weights) {
    NullCallback(dest, src, region, info, data);
    return;
  }
  const int mb_per_row = src->w / 16;
  FilterLuminance(dest, src, region, [&](int c, int u, int d, int l, int r, int x, int y) {
    int q = quant[mb_per_row * (y / 16) + x / 16];
    if (q <= 0 || q > 31) return static_cast<Uint8>(c);
    // Block edges are where they are in the picture, whatever the region.
    const Uint16* base = weights + kWeightCenter;
    auto weight = [&](int diff, int k) { return static_cast<int>(base[(512 * q + diff) * 8 + k]); };
    int wu = weight(c - u, y & 7), wd = weight(c - d, y & 7);
    int wl = weight(c - l, x & 7), wr = weight(c - r, x & 7);
    int v = ((kFullWeight - wr - wl - wd - wu) * c + r * wr + l * wl + d * wd + u * wu) >> 18;
    return static_cast<Uint8>(v);
  });
  CopyChroma(dest, src, region);
}

MOVARA_Filter* NewFilter(Uint32 flags, MOVARA_FilterCallback callback) {
  auto* filter = static_cast<MOVARA_Filter*>(std::malloc(sizeof(MOVARA_Filter)));
  if (!filter) return nullptr;
  filter->flags = flags;
  filter->data = nullptr;
  filter->callback = callback;
  filter->destroy = DestroyFilter;
  return filter;
}

}  // namespace

extern "C" {

MOVARA_API MOVARA_Filter* MOVARAfilter_null(void) { return NewFilter(0, NullCallback); }

MOVARA_API MOVARA_Filter* MOVARAfilter_bilinear(void) { return NewFilter(0, BilinearCallback); }

MOVARA_API MOVARA_Filter* MOVARAfilter_deblocking(void) {
  MOVARA_Filter* filter = NewFilter(MOVARA_FILTER_MB_QUANT, DeblockingCallback);
  if (!filter) return nullptr;
  auto* table = static_cast<Uint16*>(std::calloc(kWeightCount, sizeof(Uint16)));
  if (!table) {
    std::free(filter);
    return nullptr;
  }
  // Row t of a quantiser's block stands for the difference t - 256; the
  // eight entries weigh positions in an 8-pixel block, heaviest at its edges.
  for (unsigned q = 1; q <= 31; ++q) {
    for (int t = 0; t < 512; ++t) {
      unsigned dv = static_cast<unsigned>((t - 256) * (t - 256));
      unsigned q2 = q * q;
      Uint16 w9 = static_cast<Uint16>((q2 * 9 * 65536u) / (dv + 9 * q2));
      Uint16 w5 = static_cast<Uint16>((q2 * 5 * 65536u) / (dv + 5 * q2));
      Uint16 w1 = static_cast<Uint16>((q2 * 65536u) / (dv + q2));
      Uint16* row = table + 4096 + (q - 1) * kWeightsPerQuantizer + t * 8;
      const Uint16 pattern[8] = {w9, w5, w1, w1, w1, w1, w5, w9};
      std::memcpy(row, pattern, sizeof pattern);
    }
  }
  filter->data = table;
  return filter;
}

}  // extern "C"
