// Layer III frames: side information, the bit reservoir, and per granule
// the spectrum (scale factors, Huffman values, requantisation, stereo
// processing, reordering, alias reduction) and the hybrid filter bank,
// which leave 18 subband samples per subband for the synthesis filter.
#ifndef MOVARA_AUDIO_LAYER3_H
#define MOVARA_AUDIO_LAYER3_H

#include <cstdint>

#include "audio/layer3_hybrid.h"
#include "audio/layer3_sideinfo.h"
#include "audio/layer3_spectrum.h"
#include "audio/synthesis.h"

namespace movara::detail {

// What the frame header says about the body.
struct Layer3Layout {
  int version;         // 0 MPEG-1 (two granules), 1 lower sampling frequencies (one)
  int mode;            // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  int mode_extension;  // joint stereo: bit 1 mid/side, bit 0 intensity
  int frequency_index;
  bool input_stereo;
  bool output_stereo;  // false: only channel 0 is made (after stereo processing)
};

class Layer3Decoder {
 public:
  explicit Layer3Decoder(unsigned cpu_flags);
  // Forgets the reservoir and the overlap: the next frames that point back
  // into main data not seen give no output.
  void Reset();
  // Decodes one frame body (after the header and any check word).
  // Result: the synthesis steps made (36, or 18 at the lower frequencies),
  // 0 for a frame that gives no output (its main data is missing, it is an
  // information frame, or its side information is damaged).
  int Decode(const Layer3Layout& layout, const uint8_t* body, int bytes, SubbandFrame* out);

 private:
  void Granule(const Layer3Layout& layout, int gr, MainDataReader* bits, SubbandFrame* out);

  HybridDsp dsp_;
  SideInfo si_{};
  Reservoir reservoir_;
  Layer3Channel channel_[2]{};
  alignas(32) float overlap_[2][32][18]{};
};

// An information frame (a VBR table or an encoder's tag) in place of audio.
bool IsInformationFrame(const Layer3Layout& layout, const uint8_t* body, int bytes);

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_LAYER3_H
