// The frame filters that come with the library. Each copies the display
// region of the decoded picture into the locked overlay.
#include <cstdlib>
#include <cstring>

#include "movara.h"

namespace {

void DestroyFilter(MOVARA_Filter* filter) {
  if (!filter) return;
  std::free(filter->data);
  std::free(filter);
}

void CopyPlane(const Uint8* src, int src_pitch, int x, int y, Uint8* dst, int dst_pitch, int w, int h) {
  for (int row = 0; row < h; ++row) std::memcpy(dst + row * dst_pitch, src + (y + row) * src_pitch + x, w);
}

void NullCallback(SDL_Overlay* dest, SDL_Overlay* src, SDL_Rect* region, MOVARA_FilterInfo*, void*) {
  CopyPlane(src->pixels[0], src->pitches[0], region->x, region->y, dest->pixels[0], dest->pitches[0], region->w,
            region->h);
  for (int plane = 1; plane < 3; ++plane) {
    CopyPlane(src->pixels[plane], src->pitches[plane], region->x / 2, region->y / 2, dest->pixels[plane],
              dest->pitches[plane], region->w / 2, region->h / 2);
  }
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

}  // extern "C"
