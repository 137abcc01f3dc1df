/*
 * Defines the constant Layer III layouts and computes the remaining tables from formulas. The
 * first GetLayer3Tables call runs the Builder constructor, which works in double and narrows each
 * result to float; later calls return that same object. The constant arrays can be read without
 * that call.
 */
#include "audio/layer3_tables.h"

#include <cmath>

namespace movara::detail {

// Long rows end at 576 lines and short rows at 192, since three windows share the granule: 3 * 192
// = 576.
const ScaleFactorBands kScaleFactorBands[6] = {
    // 44.1 kHz
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576},
     {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192}},
    // 48 kHz
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 42, 50, 60, 72, 88, 106, 128, 156, 190, 230, 276, 330, 384, 576},
     {0, 4, 8, 12, 16, 22, 28, 38, 50, 64, 80, 100, 126, 192}},
    // 32 kHz
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 54, 66, 82, 102, 126, 156, 194, 240, 296, 364, 448, 550, 576},
     {0, 4, 8, 12, 16, 22, 30, 42, 58, 78, 104, 138, 180, 192}},
    // 22.05 kHz
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192}},
    // 24 kHz
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 114, 136, 162, 194, 232, 278, 332, 394, 464, 540, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 136, 180, 192}},
    // 16 kHz
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
};

// The column is the scalefac_compress value: 11 gives lengths 3 and 1.
const uint8_t kSlen[2][16] = {{0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
                              {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3}};

const uint8_t kPretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};

// Each long row sums to 21, each short row to 36 (12 bands of 3 windows) and each mixed row to 33
// (6 long bands plus 9 short bands of 3 windows).
const uint8_t kPartitionCounts[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},       {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}, {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},     {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}},
};

namespace {

struct Builder {
  // Starts uninitialised, so the constructor has to fill every element.
  Layer3Tables t;
  Builder() {
    for (int v = 0; v < Layer3Tables::kPowCount; ++v) t.pow43[v] = static_cast<float>(std::pow(double(v), 4.0 / 3.0));
    // Gain is 1 at g = 210, stored at index 274; the offset of 64 keeps g = -64 at index 0.
    for (int g = -64; g < 256; ++g) t.gain[g + 64] = static_cast<float>(std::pow(2.0, (g - 210) / 4.0));
    for (int i = 0; i < 64; ++i) t.half_step[i] = static_cast<float>(std::pow(2.0, -i / 2.0));
    for (int i = 0; i < 7; ++i) {
      // Position 6 is the ratio tan(pi / 2): everything to the left.
      double r = i == 6 ? 1e11 : std::tan(i * M_PI / 12);
      // The two factors add up to 1: position 3 has r = 1 and gives 0.5 to each side.
      t.is_ratio[i][0] = static_cast<float>(r / (1 + r));
      t.is_ratio[i][1] = static_cast<float>(1 / (1 + r));
    }
    for (int scale = 0; scale < 2; ++scale) {
      double base = scale ? std::sqrt(0.5) : std::pow(2.0, -0.25);
      for (int i = 0; i < 64; ++i) {
        double l = 1, r = 1;
        // Odd positions attenuate the left channel, even ones the right, and position 0 leaves
        // both at 1. With scale 1, position 3 gives left 0.5 and right 1.
        if (i & 1) {
          l = std::pow(base, (i + 1) / 2);
        } else {
          r = std::pow(base, i / 2);
        }
        t.is_lsf[scale][i][0] = static_cast<float>(l);
        t.is_lsf[scale][i][1] = static_cast<float>(r);
      }
    }
    const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
    for (int i = 0; i < 8; ++i) {
      // Dividing by s makes cs² + ca² = 1, so each butterfly is a rotation and keeps the energy of
      // its pair.
      double s = std::sqrt(1 + c[i] * c[i]);
      t.cs[i] = static_cast<float>(1 / s);
      t.ca[i] = static_cast<float>(c[i] / s);
    }
    for (int i = 0; i < 36; ++i) {
      double normal = std::sin(M_PI / 36 * (i + 0.5));
      t.window[0][i] = static_cast<float>(normal);
      // Start block: long rise, flat, short fall, silence.
      double start = i < 18 ? normal : i < 24 ? 1.0 : i < 30 ? std::sin(M_PI / 12 * (i - 18 + 0.5)) : 0.0;
      // Stop block: the mirror of the start block.
      double stop = i < 6 ? 0.0 : i < 12 ? std::sin(M_PI / 12 * (i - 6 + 0.5)) : i < 18 ? 1.0 : normal;
      t.window[1][i] = static_cast<float>(start);
      t.window[3][i] = static_cast<float>(stop);
      t.window[2][i] = i < 12 ? static_cast<float>(std::sin(M_PI / 12 * (i + 0.5))) : 0.0f;
    }
    for (int i = 0; i < 36; ++i) {
      for (int k = 0; k < 18; ++k)
        t.cos_long[i][k] = static_cast<float>(std::cos(M_PI / 72 * (2 * i + 19) * (2 * k + 1)));
    }
    for (int i = 0; i < 12; ++i) {
      for (int k = 0; k < 6; ++k)
        t.cos_short[i][k] = static_cast<float>(std::cos(M_PI / 24 * (2 * i + 7) * (2 * k + 1)));
    }
  }
};

}  // namespace

const Layer3Tables& GetLayer3Tables() {
  // The local static is initialised once even if threads race to the first call, and it is never
  // deleted, so the reference stays valid until the process exits.
  static const Builder* builder = new Builder;
  return builder->t;
}

}  // namespace movara::detail
