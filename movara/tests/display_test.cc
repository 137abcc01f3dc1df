// Frames through the overlay: display region and destination, the filters,
// RenderFrame and RenderFinal.
#include <gtest/gtest.h>

#include <cstring>

#include "video_util.h"

namespace {

using movara_test::Bytes;
using movara_test::Corpus;
using movara_test::VideoFixture;

// One overlay plane set, copied row by row without pitch padding.
Bytes CopyOverlay(const SDL_Overlay* o) {
  // A full 160x120 overlay gives 19200 luma bytes and then two chroma planes of 80x60, 28800 in
  // all. Each row is found through its pitch but only its visible width is copied, so two overlays
  // with different padding still compare equal.
  Bytes out;
  for (int plane = 0; plane < 3; ++plane) {
    int w = plane ? o->w / 2 : o->w, h = plane ? o->h / 2 : o->h;
    for (int y = 0; y < h; ++y) out.insert(out.end(), o->pixels[plane] + y * o->pitches[plane], o->pixels[plane] + y * o->pitches[plane] + w);
  }
  return out;
}

// The same layout (Y, Cr, Cb as in YV12) cut from a decoder frame.
Bytes CutFrame(const movara::detail::FrameImage* f, int pw, const SDL_Rect& r) {
  // `pw` is the length of a luminance row in the decoder frame, and chroma rows are half as long.
  // Cr goes before Cb, as in the overlay, or the result could not be compared with CopyOverlay
  // byte for byte.
  Bytes out;
  for (int y = 0; y < r.h; ++y) out.insert(out.end(), f->luminance + (r.y + y) * pw + r.x, f->luminance + (r.y + y) * pw + r.x + r.w);
  for (const uint8_t* plane : {f->cr, f->cb}) {
    for (int y = 0; y < r.h / 2; ++y) {
      // For the region at (32, 16) of 64x48, chroma row y starts at (8 + y) * (pw / 2) + 16 and
      // gives 32 bytes. Offsets and sizes must be even, since the halves are rounded down.
      const uint8_t* row = plane + (r.y / 2 + y) * (pw / 2) + r.x / 2;
      out.insert(out.end(), row, row + r.w / 2);
    }
  }
  return out;
}

// Keeps SDL video up for one test. The surface belongs to SDL and goes with SDL_Quit, so it is not
// freed here. The tests declare it before the VideoFixture, which is therefore destroyed while SDL
// is still running.
struct Screen {
  Screen(int w, int h) {
    SDL_Init(SDL_INIT_VIDEO);
    surface = SDL_SetVideoMode(w, h, 32, SDL_SWSURFACE);
  }
  ~Screen() { SDL_Quit(); }
  SDL_Surface* surface;
};

// Captures what reaches the overlay (from the display callback, while the
// overlay is locked) and what the decoder handed to the display.
struct Capture {
  // The display callback has no user pointer, so it finds its Capture through this static. Only
  // the Capture attached last receives shown frames.
  static Capture* active;
  movara::detail::MPEGvideo* video = nullptr;
  SDL_Rect region{};
  std::vector<Bytes> shown, decoded;
  std::vector<SDL_Rect> destinations;
  static void Callback(SDL_Surface*, int x, int y, unsigned w, unsigned h) {
    active->shown.push_back(CopyOverlay(active->video->overlay()));
    active->destinations.push_back(SDL_Rect{Sint16(x), Sint16(y), Uint16(w), Uint16(h)});
  }
  // Unlike the callback, the hook gets its Capture back through `self`. It cuts the same region
  // that the display is asked to show, so `decoded` and `shown` can be compared entry by entry.
  static void Hook(void* self, const movara::detail::FrameImage* f, int pw, int) {
    auto* me = static_cast<Capture*>(self);
    me->decoded.push_back(CutFrame(f, pw, me->region));
  }
  // Call this before decoding starts, with the region the overlay will show. The video keeps
  // `this` as the hook argument, so the Capture must stay at its address while frames are decoded.
  void Attach(VideoFixture* f, const SDL_Rect& r) {
    active = this;
    video = f->video.get();
    region = r;
    video->SetFrameHook(Hook, this);
  }
};
Capture* Capture::active = nullptr;

TEST(DisplayTest, NullFilterShowsTheDecodedFramesAndRegionsCrop) {
  MOVARA_NEED_CORPUS();
  MOVARA_NEED_HEADLESS_VIDEO();
  Screen screen(320, 240);
  ASSERT_NE(screen.surface, nullptr);
  // The whole picture first, then a crop that starts away from the origin, so that an ignored
  // offset would show up as different bytes.
  for (SDL_Rect region : {SDL_Rect{0, 0, 160, 120}, SDL_Rect{32, 16, 64, 48}}) {
    VideoFixture f(Corpus("vid_160x120_25_ipb_bf2.m1v"));
    Capture c;
    c.Attach(&f, region);
    f.video->SetDisplayRegion(region.x, region.y, region.w, region.h);
    // The destination is set apart from the region: the 64x48 crop gets a 128x96 destination at
    // (8, 4), while its overlay stays 64 wide.
    f.video->ScaleXY(region.w * 2, region.h * 2);
    f.video->Move(8, 4);
    ASSERT_TRUE(f.video->SetDisplay(screen.surface, nullptr, Capture::Callback));
    ASSERT_NE(f.video->overlay(), nullptr);
    EXPECT_EQ(region.w, f.video->overlay()->w);
    f.video->DecodeToEnd();
    ASSERT_EQ(12u, c.shown.size());
    EXPECT_EQ(c.decoded, c.shown);
    EXPECT_EQ(8, c.destinations.back().x);
    EXPECT_EQ(region.w * 2, c.destinations.back().w) << "the destination keeps its own size";
  }
}

TEST(DisplayTest, DestinationDefaultsToTheSurfaceAndShowsThere) {
  MOVARA_NEED_CORPUS();
  MOVARA_NEED_HEADLESS_VIDEO();
  Screen screen(200, 150);
  VideoFixture f(Corpus("vid_176x144_30_ionly_q2.m1v"));
  Capture c;
  c.Attach(&f, SDL_Rect{0, 0, 176, 144});
  // Neither ScaleXY nor Move is called before this, so the destination must come from the surface:
  // 200x150 although the picture is 176x144.
  ASSERT_TRUE(f.video->SetDisplay(screen.surface, nullptr, Capture::Callback));
  f.video->DecodeToEnd();
  ASSERT_FALSE(c.destinations.empty());
  EXPECT_EQ(200, c.destinations[0].w);
  EXPECT_EQ(150, c.destinations[0].h);
  // The picture (colour bars) reached the screen surface.
  SDL_LockSurface(screen.surface);
  const Uint32* px = static_cast<const Uint32*>(screen.surface->pixels);
  int lit = 0;
  // The flat index takes rows as packed, 200 pixels of 4 bytes each. The mask drops the top byte,
  // which holds no colour, so a pixel counts as lit only if its red, green or blue is set.
  for (int i = 0; i < 200 * 150; ++i) lit += (px[i] & 0xFFFFFF) != 0;
  SDL_UnlockSurface(screen.surface);
  EXPECT_GT(lit, 200 * 150 / 2);
}

// Filters on synthetic overlays.
struct Planes {
  // Luma starts at 0 and chroma at the neutral 128. The overlay points into this object's own
  // vectors and arrays, so a copy would still refer to the original's memory; pass it by reference
  // only.
  Planes(int width, int height)
      : w(width), h(height), y(width * height), cr(width * height / 4, 128), cb(width * height / 4, 128) {
    pitches[0] = Uint16(w);
    pitches[1] = pitches[2] = Uint16(w / 2);
    pixels[0] = y.data();
    pixels[1] = cr.data();
    pixels[2] = cb.data();
    overlay.format = SDL_YV12_OVERLAY;
    overlay.w = w;
    overlay.h = h;
    overlay.planes = 3;
    overlay.pitches = pitches;
    overlay.pixels = pixels;
  }
  int w, h;
  Bytes y, cr, cb;
  Uint16 pitches[3];
  Uint8* pixels[3];
  SDL_Overlay overlay{};
};

TEST(FilterTest, BilinearKeepsFlatPicturesAndTheBorder) {
  MOVARA_Filter* f = MOVARAfilter_bilinear();
  ASSERT_NE(f, nullptr);
  Planes src(32, 32), dst(16, 16);
  SDL_Rect region{8, 8, 16, 16};
  std::fill(src.y.begin(), src.y.end(), 77);
  f->callback(&dst.overlay, &src.overlay, &region, nullptr, f->data);
  for (uint8_t v : dst.y) EXPECT_EQ(77, v);
  // With 32 pixels to a row, i >> 5 is the row number. The values differ between neighbours in
  // both directions, so a shifted row or column does not pass unnoticed.
  for (size_t i = 0; i < src.y.size(); ++i) src.y[i] = static_cast<uint8_t>(i * 37 + (i >> 5) * 11);
  f->callback(&dst.overlay, &src.overlay, &region, nullptr, f->data);
  // Maps a destination pixel to its source through the region's offset of 8: at(5, 5) reads index
  // 13 * 32 + 13 = 429.
  auto at = [&](int x, int yy) { return int(src.y[(8 + yy) * 32 + 8 + x]); };
  // The outermost rows and columns must be plain copies, even though the source has further pixels
  // beyond the region.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(at(i, 0), dst.y[i]);
    EXPECT_EQ(at(i, 15), dst.y[15 * 16 + i]);
    EXPECT_EQ(at(0, i), dst.y[i * 16]);
    EXPECT_EQ(at(15, i), dst.y[i * 16 + 15]);
  }
  // The weights 1, 1, 4, 1, 1 add up to 8, so the shift by 3 keeps the level: a flat 77 gives 616
  // >> 3 = 77, as checked above.
  EXPECT_EQ((at(5, 4) + at(5, 6) + 4 * at(5, 5) + at(4, 5) + at(6, 5)) >> 3, dst.y[5 * 16 + 5]);
  f->destroy(f);
}

// Decodes a stream twice, with the null and with the deblocking filter.
std::pair<std::vector<Bytes>, std::vector<Bytes>> NullAndDeblocked(const char* file, int w, int h) {
  // Each pass builds a new fixture, so both decode from the start of the stream. `first` holds the
  // unfiltered frames and `second` the deblocked ones, both as they stood in the overlay.
  std::pair<std::vector<Bytes>, std::vector<Bytes>> out;
  Screen screen(w, h);
  for (int pass = 0; pass < 2; ++pass) {
    VideoFixture f(Corpus(file));
    Capture c;
    c.Attach(&f, SDL_Rect{0, 0, Uint16(w), Uint16(h)});
    if (pass == 1) {
      // Filter() hands back the filter it replaces, and the caller has to destroy that one. The
      // new filter is in place before the display is set, so it applies from the first frame.
      MOVARA_Filter* old = f.video->Filter(MOVARAfilter_deblocking());
      old->destroy(old);
    }
    f.video->SetDisplay(screen.surface, nullptr, Capture::Callback);
    f.video->DecodeToEnd();
    (pass ? out.second : out.first) = c.shown;
  }
  return out;
}

TEST(FilterTest, DeblockingLeavesIntraPicturesAlone) {
  MOVARA_NEED_CORPUS();
  auto [plain, deblocked] = NullAndDeblocked("vid_176x144_30_ionly_q2.m1v", 176, 144);
  ASSERT_EQ(4u, plain.size());
  // Compares whole frames, chroma included, so a single changed byte in any of the four pictures
  // fails.
  EXPECT_EQ(plain, deblocked);
}

TEST(FilterTest, DeblockingSmoothsPredictedPicturesMostAtBlockEdges) {
  MOVARA_NEED_CORPUS();
  auto [plain, deblocked] = NullAndDeblocked("vid_160x120_25_ipb_bf2.m1v", 160, 120);
  ASSERT_EQ(plain.size(), deblocked.size());
  double edge = 0, inner = 0;
  int edge_n = 0, inner_n = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    // The outermost ring of pixels is left out of the statistics.
    for (int y = 1; y < 119; ++y) {
      for (int x = 1; x < 159; ++x) {
        int d = std::abs(int(plain[i][y * 160 + x]) - int(deblocked[i][y * 160 + x]));
        // Blocks are 8 wide: columns 7 and 8 lie on either side of an edge, 11 and 12 in the
        // middle of a block. Every row adds to both groups, so horizontal block edges do not
        // favour one of them.
        if ((x & 7) == 0 || (x & 7) == 7) {
          edge += d;
          ++edge_n;
        } else if ((x & 7) == 3 || (x & 7) == 4) {
          inner += d;
          ++inner_n;
        }
      }
    }
    // Chroma is copied untouched.
    EXPECT_TRUE(std::equal(plain[i].begin() + 160 * 120, plain[i].end(), deblocked[i].begin() + 160 * 120));
  }
  EXPECT_GT(edge, 0);
  // Compares averages per pixel, not sums: the mean change at the edges must exceed the mean
  // inside the blocks by more than a fifth.
  EXPECT_GT(edge / edge_n, 1.2 * inner / inner_n);
}

TEST(DisplayTest, RenderFrameShowsThatFrameAndRenderFinalTheLast) {
  MOVARA_NEED_CORPUS();
  MOVARA_NEED_HEADLESS_VIDEO();
  Bytes ref = Corpus("vid_160x120_25_ipb_bf2.yuv420p");
  const size_t frame = 160 * 120 * 3 / 2;
  // The reference file stores Cb before Cr. Frame 5 starts at byte 5 * 28800 = 144000, and its Cr
  // plane lies 19200 + 4800 = 24000 bytes further on.
  auto yv12 = [&](int n) {  // the reference frame in the overlay's plane order
    const size_t luma = 160 * 120, chroma = luma / 4;
    const uint8_t* p = ref.data() + n * frame;
    Bytes out(frame);
    std::memcpy(out.data(), p, luma);
    std::memcpy(out.data() + luma, p + luma + chroma, chroma);  // Cr first
    std::memcpy(out.data() + luma + chroma, p + luma, chroma);
    return out;
  };
  auto close = [](const Bytes& a, const Bytes& b) {
    return movara_test::Compare(a, b.data(), a.size()).psnr >= 48;
  };
  Screen screen(160, 120);
  Bytes file = Corpus("vid_160x120_25_ipb_bf2.m1v");
  // The same stream without group headers: RenderFinal must find the end.
  Bytes no_groups;
  for (size_t i = 0; i < file.size(); ++i) {
    if (i + 3 < file.size() && file[i] == 0 && file[i + 1] == 0 && file[i + 2] == 1 && file[i + 3] == 0xB8) {
      // A group header is its 4-byte start code and 4 more bytes. Skipping 7 here and one in the
      // loop's own increment removes all 8.
      i += 7;
      continue;
    }
    no_groups.push_back(file[i]);
  }
  for (const Bytes* stream : {&file, &no_groups}) {
    VideoFixture f(*stream);
    Capture c;
    c.Attach(&f, SDL_Rect{0, 0, 160, 120});
    ASSERT_TRUE(f.video->SetDisplay(screen.surface, nullptr, Capture::Callback));
    f.video->RenderFrame(5);
    ASSERT_EQ(1u, c.shown.size()) << "only the frame asked for is shown";
    EXPECT_TRUE(close(c.shown.back(), yv12(5)));
    f.video->RenderFrame(2);  // backwards: from the start again
    ASSERT_EQ(2u, c.shown.size());
    EXPECT_TRUE(close(c.shown.back(), yv12(2)));
    // The stream has 12 pictures counted from 0, so the final one is number 11.
    f.video->RenderFinal(screen.surface, 0, 0);
    ASSERT_EQ(3u, c.shown.size());
    EXPECT_TRUE(close(c.shown.back(), yv12(11)));
  }
}

TEST(DisplayTest, SteppingThroughEveryFrameDecodesEachPictureOnce) {
  Bytes ref = Corpus("vid_160x120_25_ipb_bf2.yuv420p");
  const size_t frame = 160 * 120 * 3 / 2;
  const int frames = static_cast<int>(ref.size() / frame);
  Screen screen(160, 120);
  VideoFixture f(Corpus("vid_160x120_25_ipb_bf2.m1v"));
  Capture c;
  c.Attach(&f, SDL_Rect{0, 0, 160, 120});
  ASSERT_TRUE(f.video->SetDisplay(screen.surface, nullptr, Capture::Callback));
  int n = 0;
  for (;; ++n) {
    size_t before = c.shown.size();
    f.video->RenderFrame(n);
    // A call that shows nothing means n is past the end; this is the loop's only regular way out,
    // and it leaves n equal to the number of frames.
    if (c.shown.size() == before) break;
    ASSERT_EQ(before + 1, c.shown.size()) << "frame " << n;
    // Checked before the comparison below, which would otherwise read beyond the reference. That
    // comparison covers luma only, the first 160 * 120 bytes of both layouts.
    ASSERT_LT(n, frames);
    EXPECT_GE(movara_test::Compare(c.decoded.back(), ref.data() + n * frame, 160 * 120).psnr, 48) << "frame " << n;
  }
  EXPECT_EQ(frames, n);
  // Each picture was taken up once: the last frame did not start the film
  // over, nor did asking past the end.
  EXPECT_EQ(frames, f.video->state()->pictures_decoded);
}

}  // namespace
