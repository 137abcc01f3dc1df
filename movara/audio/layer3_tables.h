// Layer III tables: the scale-factor bands of the six sampling frequencies
// and the scale-factor layouts (stored values of the standards), and the
// tables computed once at start-up (powers, gains, stereo ratios, alias
// butterflies, transform windows).
#ifndef MOVARA_AUDIO_LAYER3_TABLES_H
#define MOVARA_AUDIO_LAYER3_TABLES_H

#include <cstdint>

namespace movara::detail {

constexpr int kGranuleLines = 576;

// Band boundaries in spectral lines: long bands 0..21 run from long[b] to
// long[b + 1]; short band b of one window from short_[b] to short_[b + 1].
struct ScaleFactorBands {
  int16_t long_[23];
  int16_t short_[14];
};

// By version * 3 + frequency index (44.1, 48, 32, 22.05, 24, 16 kHz).
extern const ScaleFactorBands kScaleFactorBands[6];

// slen1 and slen2 of scalefac_compress (MPEG-1).
extern const uint8_t kSlen[2][16];
// Added to the long scale factors when preflag is set.
extern const uint8_t kPretab[22];
// Scale factors per partition at the lower frequencies, by [table][block
// kind: 0 long, 1 short, 2 mixed][partition]; tables 3-5 serve the right
// channel of intensity-coded frames.
extern const uint8_t kPartitionCounts[6][3][4];

struct Layer3Tables {
  // |v|^(4/3) for the largest value the codes can give (15 + 2^13 - 1).
  static constexpr int kPowCount = 8207;
  float pow43[kPowCount];
  // 2^((g - 210) / 4) for g = -64 .. 255 (subblock gain lowers g by 8 per
  // step), at [g + 64].
  float gain[320];
  // 2^(-i / 2).
  float half_step[64];
  // MPEG-1 intensity: left and right factor of position 0..6.
  float is_ratio[7][2];
  // Lower frequencies: [intensity_scale][position 0..63][left, right].
  float is_lsf[2][64][2];
  // Alias butterflies.
  float cs[8], ca[8];
  // Window of each block type (2: the 12-point window in its first 12).
  float window[4][36];
  // cos(pi / 72 (2i + 19)(2k + 1)) and cos(pi / 24 (2i + 7)(2k + 1)).
  float cos_long[36][18];
  float cos_short[12][6];
};

// Built at the first call; afterwards read-only.
const Layer3Tables& GetLayer3Tables();

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_LAYER3_TABLES_H
