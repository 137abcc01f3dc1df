/*
 * Converts YV12 pictures to 16-bit or 32-bit RGB pixels, adding to each luminance sample an
 * integer offset looked up by chrominance value. Those tables define the exact result. The
 * multiplier searches look for fixed-point factors that reproduce them without a single deviation,
 * so that arithmetic can stand in for lookups. ChooseConverter picks the AVX2 routine only when
 * the processor has it and such factors exist, and otherwise the scalar loop that reads the
 * tables. DescribeDisplay turns an SDL pixel format into the shifts the scalar loop packs with.
 */
#include "video/yuv_display.h"

#include <cstring>

#include "base/cpu.h"

namespace movara::detail {

namespace {

YuvTables MakeTables() {
  YuvTables t;
  // The overlay's own factors and its truncation toward zero, in double.
  for (int i = 0; i < 256; ++i) {
    int c = i - 128;
    // The inner cast drops the fraction toward zero, so c and -c get opposite values: 100 gives
    // 140 and -100 gives -140. The searches below rely on this by working with magnitudes.
    t.cr_r[i] = static_cast<int16_t>(static_cast<int>((0.419 / 0.299) * c));
    t.cr_g[i] = static_cast<int16_t>(static_cast<int>(-(0.299 / 0.419) * c));
    t.cb_g[i] = static_cast<int16_t>(static_cast<int>(-(0.114 / 0.331) * c));
    t.cb_b[i] = static_cast<int16_t>(static_cast<int>((0.587 / 0.331) * c));
  }
  return t;
}

inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

int CountBits(Uint32 mask) { return __builtin_popcount(mask); }

// The smallest multiplier that reproduces one table, or -1.
int FindMultiplier(const int16_t* table, bool same_sign) {
  // Each entry sets a lower bound for k, rounded up; magnitude 140 at a = 100 needs at least
  // 91751. The largest bound is the only candidate worth testing.
  int k = 0;
  for (int c = -128; c <= 127; ++c) {
    if (c == 0) continue;
    int a = c < 0 ? -c : c;
    int want = table[128 + c] < 0 ? -table[128 + c] : table[128 + c];
    // (a * k) >> 16 == want needs k >= want * 65536 / a.
    int low = (want * 65536 + a - 1) / a;
    if (low > k) k = low;
  }
  // A larger k can only raise the products, so if the smallest possible one overshoots anywhere,
  // no multiplier exists.
  for (int c = -128; c <= 127; ++c) {
    int a = c < 0 ? -c : c;
    int v = (a * k) >> 16;
    if ((c < 0) == same_sign) v = -v;
    if (c == 0) v = 0;
    if (v != table[128 + c]) return -1;
  }
  return k;
}

// The same with a whole part of 0 or 1 and a 16-bit fraction, or false.
bool FindMultiplier16(const int16_t* table, bool same_sign, int* whole, int* fraction) {
  for (int w = 0; w <= 1; ++w) {
    int k = 0;
    bool possible = true;
    for (int c = -128; c <= 127 && possible; ++c) {
      if (c == 0) continue;
      int a = c < 0 ? -c : c;
      int want = (table[128 + c] < 0 ? -table[128 + c] : table[128 + c]) - w * a;
      // The whole part alone already exceeds the table, so this w is out, and the k computed below
      // is discarded.
      if (want < 0) possible = false;
      int low = (want * 65536 + a - 1) / a;
      if (low > k) k = low;
    }
    // The fraction must fit 16 unsigned bits. The red table fails here with w = 0, needing 91751
    // or more, and goes on to w = 1, where only the remaining 40 at a = 100 has to come from the
    // fraction.
    if (!possible || k > 65535) continue;
    bool exact = true;
    for (int c = -128; c <= 127; ++c) {
      int a = c < 0 ? -c : c;
      int v = w * a + ((a * k) >> 16);
      if ((c < 0) == same_sign) v = -v;
      if (v != table[128 + c]) exact = false;
    }
    if (exact) {
      *whole = w;
      *fraction = k;
      return true;
    }
  }
  return false;
}

}  // namespace

bool OverlayMultipliers16(YuvMultipliers16* out) {
  static const YuvMultipliers16 found = [] {
    const YuvTables& t = OverlayTables();
    YuvMultipliers16 m{};
    const int16_t* tables[4] = {t.cr_r, t.cr_g, t.cb_g, t.cb_b};
    const bool same[4] = {true, false, false, true};
    for (int i = 0; i < 4; ++i) {
      // The -1 is stored with the cached result, so a failed search isn't repeated on later calls.
      if (!FindMultiplier16(tables[i], same[i], &m.whole[i], &m.fraction[i])) m.whole[i] = -1;
    }
    return m;
  }();
  *out = found;
  for (int w : found.whole) {
    if (w < 0) return false;
  }
  return true;
}

const YuvTables& OverlayTables() {
  static const YuvTables tables = MakeTables();
  return tables;
}

// The result is written to out even on false, with -1 for a factor that wasn't found, so check the
// return value before use.
bool OverlayMultipliers(YuvMultipliers* out) {
  static const YuvMultipliers found = [] {
    const YuvTables& t = OverlayTables();
    return YuvMultipliers{FindMultiplier(t.cr_r, true), FindMultiplier(t.cr_g, false), FindMultiplier(t.cb_g, false),
                          FindMultiplier(t.cb_b, true)};
  }();
  *out = found;
  return found.cr_r >= 0 && found.cr_g >= 0 && found.cb_g >= 0 && found.cb_b >= 0;
}

bool DescribeDisplay(const SDL_PixelFormat* f, DisplayFormat* out) {
  if (!f || (f->BytesPerPixel != 2 && f->BytesPerPixel != 4)) return false;
  Uint32 masks[3] = {f->Rmask, f->Gmask, f->Bmask};
  int loss[3], shift[3];
  for (int i = 0; i < 3; ++i) {
    int bits = CountBits(masks[i]);
    // An empty mask has no lowest bit to find, and one over 8 bits would make the loss negative.
    // For 5-6-5 pixels, red has 5 bits, so loss 3 and shift 11.
    if (bits == 0 || bits > 8) return false;
    loss[i] = 8 - bits;
    shift[i] = __builtin_ctz(masks[i]);
  }
  out->bytes = f->BytesPerPixel;
  out->r_loss = loss[0];
  out->g_loss = loss[1];
  out->b_loss = loss[2];
  out->r_shift = shift[0];
  out->g_shift = shift[1];
  out->b_shift = shift[2];
  return true;
}

void ConvertYv12Scalar(const uint8_t* y, int y_pitch, const uint8_t* cr, const uint8_t* cb, int c_pitch,
                       uint8_t* dst, int dst_pitch, int w, int h, const DisplayFormat& f) {
  const YuvTables& t = OverlayTables();
  // Rows and columns go in pairs because a 2x2 block shares one Cr and one Cb sample. An odd last
  // row or column isn't written.
  for (int row = 0; row + 1 < h; row += 2) {
    const uint8_t* y1 = y + row * y_pitch;
    const uint8_t* y2 = y1 + y_pitch;
    const uint8_t* r = cr + (row / 2) * c_pitch;
    const uint8_t* b = cb + (row / 2) * c_pitch;
    uint8_t* d1 = dst + row * dst_pitch;
    uint8_t* d2 = d1 + dst_pitch;
    for (int x = 0; x + 1 < w; x += 2) {
      int dr = t.cr_r[r[x / 2]];
      int dg = t.cr_g[r[x / 2]] + t.cb_g[b[x / 2]];
      int db = t.cb_b[b[x / 2]];
      for (int k = 0; k < 4; ++k) {
        // k = 0 and 1 are the upper two pixels of the block, 2 and 3 the lower two.
        int lum = (k < 2 ? y1 : y2)[x + (k & 1)];
        uint32_t pixel = (static_cast<uint32_t>(Clamp255(lum + dr) >> f.r_loss) << f.r_shift) |
                         (static_cast<uint32_t>(Clamp255(lum + dg) >> f.g_loss) << f.g_shift) |
                         (static_cast<uint32_t>(Clamp255(lum + db) >> f.b_loss) << f.b_shift);
        uint8_t* out = (k < 2 ? d1 : d2) + (x + (k & 1)) * f.bytes;
        if (f.bytes == 4) {
          std::memcpy(out, &pixel, 4);
        } else {
          uint16_t p16 = static_cast<uint16_t>(pixel);
          std::memcpy(out, &p16, 2);
        }
      }
    }
  }
}

ConvertFn ChooseConverter(unsigned cpu_flags) {
  YuvMultipliers m;
  if ((cpu_flags & kCpuAvx2) && OverlayMultipliers(&m)) return ConvertYv12Avx2;
  return ConvertYv12Scalar;
}

}  // namespace movara::detail
