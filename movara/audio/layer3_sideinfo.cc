/*
 * Unpacks a frame's side information into SideInfo and keeps the run of main data that it points
 * into. The main_data_begin read by ReadSideInfo is what Reservoir::Append needs to find the
 * frame's first bit. Append moves the stored bytes, so a bit position it returned holds only until
 * the next call.
 */
#include "audio/layer3_sideinfo.h"

#include <algorithm>
#include <cstring>

#include "audio/layer12.h"

namespace movara::detail {

bool ReadSideInfo(BitReader* bits, int version, int channels, SideInfo* si) {
  const bool lsf = version != 0;
  si->main_data_begin = static_cast<int>(bits->Get(lsf ? 8 : 9));
  si->private_bits = static_cast<int>(bits->Get(lsf ? (channels == 1 ? 1 : 2) : (channels == 1 ? 5 : 3)));
  if (!lsf) {
    for (int ch = 0; ch < channels; ++ch) {
      for (int band = 0; band < 4; ++band) si->scfsi[ch][band] = static_cast<int>(bits->Get(1));
    }
  } else {
    std::memset(si->scfsi, 0, sizeof si->scfsi);
  }
  const int granules = lsf ? 1 : 2;
  for (int gr = 0; gr < granules; ++gr) {
    for (int ch = 0; ch < channels; ++ch) {
      GranuleInfo& g = si->gr[gr][ch];
      g.part2_3_length = static_cast<int>(bits->Get(12));
      g.big_values = static_cast<int>(bits->Get(9));
      g.global_gain = static_cast<int>(bits->Get(8));
      g.scalefac_compress = static_cast<int>(bits->Get(lsf ? 9 : 4));
      g.window_switching = static_cast<int>(bits->Get(1));
      // Both branches read 22 bits, so the side information has a fixed size: for MPEG-1 stereo 20
      // + 4 x 59 = 256 bits, the 32 bytes of SideInfoBytes.
      if (g.window_switching) {
        g.block_type = static_cast<int>(bits->Get(2));
        g.mixed_block = static_cast<int>(bits->Get(1));
        if (g.block_type == 0) return false;
        g.table_select[0] = static_cast<int>(bits->Get(5));
        g.table_select[1] = static_cast<int>(bits->Get(5));
        g.table_select[2] = 0;
        for (int w = 0; w < 3; ++w) g.subblock_gain[w] = static_cast<int>(bits->Get(3));
        // Implicit region counts: region 2 is empty.
        g.region0_count = g.block_type == 2 && !g.mixed_block ? 8 : 7;
        g.region1_count = 36;
      } else {
        g.block_type = 0;
        g.mixed_block = 0;
        for (int r = 0; r < 3; ++r) g.table_select[r] = static_cast<int>(bits->Get(5));
        for (int w = 0; w < 3; ++w) g.subblock_gain[w] = 0;
        g.region0_count = static_cast<int>(bits->Get(4));
        g.region1_count = static_cast<int>(bits->Get(3));
      }
      g.preflag = lsf ? 0 : static_cast<int>(bits->Get(1));
      g.scalefac_scale = static_cast<int>(bits->Get(1));
      g.count1table_select = static_cast<int>(bits->Get(1));
      g.short_blocks = g.window_switching && g.block_type == 2;
    }
  }
  return true;
}

// Slides the last 512 bytes at most to the front and adds the new ones behind them. With 1000
// bytes held and main_data_begin 100, the result is (512 - 100) x 8 = 3296.
int Reservoir::Append(const uint8_t* data, int bytes, int main_data_begin) {
  bytes = std::clamp(bytes, 0, kMaxFrameData);
  int keep = std::min(length_, kKeep);
  if (keep > 0 && keep < length_) std::memmove(buffer_, buffer_ + length_ - keep, keep);
  std::memcpy(buffer_ + keep, data, bytes);
  length_ = keep + bytes;
  // Zeroes the bytes behind the data, since the bit readers load eight bytes at once and may reach
  // past the limit.
  std::memset(buffer_ + length_, 0, 16);
  // The new bytes are already stored at this point, so a later frame can still point back into
  // them.
  if (main_data_begin > keep) return -1;
  return (keep - main_data_begin) * 8;
}

}  // namespace movara::detail
