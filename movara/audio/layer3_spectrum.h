// Layer III from the Huffman values to the hybrid filter bank's input:
// scale factors, requantisation, stereo processing, reordering of short
// blocks and alias reduction, for one granule.
#ifndef MOVARA_AUDIO_LAYER3_SPECTRUM_H
#define MOVARA_AUDIO_LAYER3_SPECTRUM_H

#include <cstdint>

#include "audio/layer3_huffman.h"
#include "audio/layer3_sideinfo.h"
#include "audio/layer3_tables.h"

namespace movara::detail {

struct Layer3Channel {
  int scalefac_l[22];
  int scalefac_s[13][3];
  // The largest value each scale factor could take: at the lower
  // frequencies that value marks an intensity position as not used.
  int max_l[22];
  int max_s[13];
  int intensity_scale;
  alignas(32) float scale[kGranuleLines];  // per line, in coded order
  alignas(32) float xr[kGranuleLines];
  int nonzero;  // lines from here on are 0
};

// Reads the scale factors of one granule and channel (part 2). `gr` and
// `scfsi` (MPEG-1) let the second granule reuse the first one's values;
// `intensity_right` selects the lower-frequency layouts of the right
// channel of an intensity-coded frame. Sets g->preflag at the lower
// frequencies.
void ReadScaleFactors(MainDataReader* bits, int version, int gr, const int* scfsi, bool intensity_right, GranuleInfo* g,
                      Layer3Channel* c);

// The requantisation factor of every line, in the order the lines are
// coded: 2^((global_gain - 210 - 8 subblock_gain) / 4) times 2^(-(1 +
// scalefac_scale) / 2 (scale factor + preflag pretab)); the Huffman decoder
// multiplies |q|^(4/3) by it.
void LineScales(const GranuleInfo& g, const ScaleFactorBands& bands, Layer3Channel* c);

// Mid/side (mode extension bit 2) and intensity (bit 1) stereo; the right
// channel's block layout and scale factors give the intensity positions.
void JointStereo(int mode_extension, int version, const GranuleInfo& right, const ScaleFactorBands& bands,
                 Layer3Channel* left, Layer3Channel* rightc);

// Reorders the short-block part of xr so that subband sb, window w, line k
// sits at 18 sb + 6 w + k, then reduces aliasing between long subbands.
// Result: the subbands that may hold non-zero values.
int ReorderAndAlias(const GranuleInfo& g, const ScaleFactorBands& bands, Layer3Channel* c);

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_LAYER3_SPECTRUM_H
