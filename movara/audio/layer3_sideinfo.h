// Layer III side information and the main-data bit reservoir.
#ifndef MOVARA_AUDIO_LAYER3_SIDEINFO_H
#define MOVARA_AUDIO_LAYER3_SIDEINFO_H

#include <cstdint>

namespace movara::detail {

class BitReader;

struct GranuleInfo {
  int part2_3_length;
  int big_values;
  int global_gain;
  int scalefac_compress;
  int window_switching;
  int block_type;
  int mixed_block;
  int table_select[3];
  int subblock_gain[3];
  int region0_count;
  int region1_count;
  int preflag;
  int scalefac_scale;
  int count1table_select;
  bool short_blocks;  // window switching with block type 2
};

struct SideInfo {
  int main_data_begin;
  int private_bits;
  int scfsi[2][4];
  GranuleInfo gr[2][2];  // [granule][channel]
};

// Side-information bytes after the header and check word.
inline int SideInfoBytes(int version, bool stereo) { return version == 0 ? (stereo ? 32 : 17) : (stereo ? 17 : 9); }

// Reads the side information of one frame. False when it is damaged (window
// switching with block type 0, which the standard forbids); the fields read
// up to that point are set.
bool ReadSideInfo(BitReader* bits, int version, int channels, SideInfo* si);

// The main data of the last frames, kept as one run of bytes: the newest
// frame's bytes at the end, and as much of the earlier frames as a frame
// can point back to (511 bytes) before them.
class Reservoir {
 public:
  static constexpr int kKeep = 512;
  static constexpr int kMaxFrameData = 8192;
  // Appends a frame's main data. Result: where (in bits) that frame's main
  // data begins, main_data_begin bytes before the new bytes, or -1 when
  // those bytes never arrived (a stream that starts with a frame pointing
  // back, a seek, a lost frame).
  int Append(const uint8_t* data, int bytes, int main_data_begin);
  const uint8_t* data() const { return buffer_; }
  int limit_bits() const { return length_ * 8; }
  // Forgets everything (a seek, a skip, a damaged frame).
  void Reset() { length_ = 0; }

 private:
  int length_ = 0;  // valid bytes at buffer_
  uint8_t buffer_[kKeep + kMaxFrameData + 16] = {};
};

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_LAYER3_SIDEINFO_H
