// The library's own conversion of a picture onto a software screen against
// SDL's software overlay, pixel for pixel, for each kernel this machine has.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "video/yuv_display.h"
#include "video_util.h"

namespace {

using movara::detail::ConvertFn;
using movara::detail::DisplayFormat;
using movara_test::Bytes;

struct Case {
  const char* name;
  int bpp;            // of the screen
  Uint32 masks[3];    // a surface of its own with these masks, or all 0: the screen
};

// Screen formats, and 32-bit surfaces in other channel orders.
const Case kCases[] = {
    {"screen32", 32, {0, 0, 0}},
    {"screen16", 16, {0, 0, 0}},
    {"rgb555", 16, {0x7C00, 0x03E0, 0x001F}},
    {"rgba32", 32, {0x000000FF, 0x0000FF00, 0x00FF0000}},
    {"argb_high32", 32, {0xFF000000, 0x00FF0000, 0x0000FF00}},
    {"bgr16", 16, {0x001F, 0x07E0, 0xF800}},
};

class YuvDisplayTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_EQ(0, SDL_Init(SDL_INIT_VIDEO)); }
  void TearDown() override { SDL_Quit(); }
};

// A picture whose chroma pairs take every value (at 512 x 512 each pair
// once) with random luminance, extremes included.
void FillPicture(int w, int h, std::mt19937* rng, Bytes* y, Bytes* cr, Bytes* cb) {
  y->resize(w * h);
  cr->resize(w * h / 4);
  cb->resize(w * h / 4);
  for (auto& v : *y) v = static_cast<uint8_t>((*rng)() % 5 == 0 ? ((*rng)() & 1) * 255 : (*rng)());
  for (int j = 0; j < h / 2; ++j) {
    for (int i = 0; i < w / 2; ++i) {
      (*cr)[j * (w / 2) + i] = static_cast<uint8_t>(i * 256 / (w / 2) + (*rng)() % (w < 512 ? 256 : 1));
      (*cb)[j * (w / 2) + i] = static_cast<uint8_t>(j * 256 / (h / 2) + (*rng)() % (h < 512 ? 256 : 1));
    }
  }
}

// What SDL's overlay puts on `target`, row by row without the pitch.
Bytes OverlayPixels(SDL_Surface* target, int w, int h, const Bytes& y, const Bytes& cr, const Bytes& cb) {
  SDL_Overlay* o = SDL_CreateYUVOverlay(w, h, SDL_YV12_OVERLAY, target);
  EXPECT_NE(o, nullptr);
  if (!o) return {};
  EXPECT_EQ(0, o->hw_overlay);
  SDL_LockYUVOverlay(o);
  const Bytes* planes[3] = {&y, &cr, &cb};
  for (int p = 0; p < 3; ++p) {
    int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
    for (int r = 0; r < ph; ++r) std::memcpy(o->pixels[p] + r * o->pitches[p], planes[p]->data() + r * pw, pw);
  }
  SDL_UnlockYUVOverlay(o);
  SDL_Rect dst = {0, 0, static_cast<Uint16>(w), static_cast<Uint16>(h)};
  SDL_DisplayYUVOverlay(o, &dst);
  SDL_FreeYUVOverlay(o);
  Bytes out;
  SDL_LockSurface(target);
  const int bytes = target->format->BytesPerPixel;
  for (int r = 0; r < h; ++r) {
    const uint8_t* row = static_cast<const uint8_t*>(target->pixels) + r * target->pitch;
    out.insert(out.end(), row, row + w * bytes);
  }
  SDL_UnlockSurface(target);
  return out;
}

Bytes Converted(ConvertFn fn, const DisplayFormat& f, int w, int h, const Bytes& y, const Bytes& cr, const Bytes& cb) {
  const int pitch = w * f.bytes + 12;  // rows not packed, as on a real surface
  Bytes buffer(pitch * h + 64, 0xA5);
  fn(y.data(), w, cr.data(), cb.data(), w / 2, buffer.data(), pitch, w, h, f);
  Bytes out;
  for (int r = 0; r < h; ++r) out.insert(out.end(), buffer.begin() + r * pitch, buffer.begin() + r * pitch + w * f.bytes);
  // Nothing outside the picture was written.
  for (int r = 0; r < h; ++r) {
    for (int i = w * f.bytes; i < pitch; ++i) EXPECT_EQ(0xA5, buffer[r * pitch + i]);
  }
  return out;
}

TEST_P(YuvDisplayTest, ConversionEqualsTheOverlay) {
  const Case& c = GetParam();
  std::mt19937 rng(7);
  struct Size {
    int w, h;
  };
  for (Size size : {Size{512, 512}, Size{352, 240}, Size{50, 36}, Size{2, 2}, Size{18, 6}}) {
    SDL_Surface* screen = SDL_SetVideoMode(size.w, size.h, c.bpp, SDL_SWSURFACE);
    ASSERT_NE(screen, nullptr) << SDL_GetError();
    SDL_Surface* target = screen;
    SDL_Surface* own = nullptr;
    if (c.masks[0]) {
      own = SDL_CreateRGBSurface(SDL_SWSURFACE, size.w, size.h, c.bpp, c.masks[0], c.masks[1],
                                 c.masks[2], 0);
      ASSERT_NE(own, nullptr);
      target = own;
    }
    DisplayFormat format;
    ASSERT_TRUE(movara::detail::DescribeDisplay(target->format, &format));
    Bytes y, cr, cb;
    FillPicture(size.w, size.h, &rng, &y, &cr, &cb);
    Bytes want = OverlayPixels(target, size.w, size.h, y, cr, cb);
    ASSERT_EQ(want.size(), static_cast<size_t>(size.w * size.h * format.bytes));
    for (unsigned flags : {0u, movara::detail::CpuFlags()}) {
      ConvertFn fn = movara::detail::ChooseConverter(flags);
      Bytes got = Converted(fn, format, size.w, size.h, y, cr, cb);
      ASSERT_EQ(want.size(), got.size());
      size_t first = 0;
      while (first < want.size() && want[first] == got[first]) ++first;
      EXPECT_EQ(want.size(), first) << size.w << "x" << size.h << " flags " << flags << ": first difference at pixel "
                                    << first / format.bytes;
    }
    if (own) SDL_FreeSurface(own);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, YuvDisplayTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// What reached the overlay and the screen at each displayed frame.
struct Seen {
  static Seen* active;
  movara::detail::MPEGvideo* video;
  std::vector<Bytes> planes, pixels;
  static void Callback(SDL_Surface* s, int x, int y, unsigned w, unsigned h) {
    SDL_Overlay* o = active->video->overlay();
    Bytes yuv;
    for (int p = 0; p < 3; ++p) {
      int pw = p ? o->w / 2 : o->w, ph = p ? o->h / 2 : o->h;
      for (int r = 0; r < ph; ++r) yuv.insert(yuv.end(), o->pixels[p] + r * o->pitches[p], o->pixels[p] + r * o->pitches[p] + pw);
    }
    active->planes.push_back(yuv);
    Bytes rgb;
    for (unsigned r = 0; r < h; ++r) {
      const uint8_t* row = static_cast<const uint8_t*>(s->pixels) + (y + r) * s->pitch + x * 4;
      rgb.insert(rgb.end(), row, row + w * 4);
    }
    active->pixels.push_back(rgb);
  }
};
Seen* Seen::active = nullptr;

// Through the player: frames shown on a 32-bit software screen (placed
// away from its corner) are the pixels SDL's overlay gives for the same
// overlay contents.
TEST(YuvDisplayPlayerTest, ShownFramesEqualTheOverlaysConversion) {
  ASSERT_EQ(0, SDL_Init(SDL_INIT_VIDEO));
  SDL_Surface* screen = SDL_SetVideoMode(200, 160, 32, SDL_SWSURFACE);
  ASSERT_NE(screen, nullptr);
  movara_test::VideoFixture f(movara_test::Corpus("vid_160x120_25_ipb_bf2.m1v"));
  Seen seen;
  Seen::active = &seen;
  seen.video = f.video.get();
  ASSERT_TRUE(f.video->SetDisplay(screen, nullptr, Seen::Callback));
  f.video->Move(24, 20);
  f.video->ScaleXY(160, 120);
  f.video->DecodeToEnd();
  ASSERT_EQ(12u, seen.pixels.size());
  // The same overlay contents through SDL, on a screen of the same format.
  SDL_Surface* check = SDL_CreateRGBSurface(SDL_SWSURFACE, 160, 120, 32, screen->format->Rmask, screen->format->Gmask,
                                            screen->format->Bmask, 0);
  ASSERT_NE(check, nullptr);
  for (size_t n = 0; n < seen.pixels.size(); ++n) {
    const Bytes& yuv = seen.planes[n];
    Bytes y(yuv.begin(), yuv.begin() + 160 * 120);
    Bytes cr(yuv.begin() + 160 * 120, yuv.begin() + 160 * 120 * 5 / 4);
    Bytes cb(yuv.begin() + 160 * 120 * 5 / 4, yuv.end());
    EXPECT_TRUE(seen.pixels[n] == OverlayPixels(check, 160, 120, y, cr, cb)) << "frame " << n;
  }
  SDL_FreeSurface(check);
  f.video.reset();
  SDL_Quit();
}

}  // namespace
