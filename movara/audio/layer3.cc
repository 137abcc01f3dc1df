/*
 * Decodes layer III frame bodies into subband samples, one granule of 18 steps at a time. Decode
 * reads the side information, adds the rest of the body to a bit reservoir and hands each granule
 * to Granule, which unpacks the channels, undoes joint stereo and runs the hybrid filter. The
 * reservoir and the filter overlap carry over from frame to frame, so frames must arrive in stream
 * order, with a Reset where that order breaks.
 */
#include "audio/layer3.h"

#include <algorithm>
#include <cstring>

#include "audio/layer12.h"

namespace movara::detail {

Layer3Decoder::Layer3Decoder(unsigned cpu_flags) {
  InitHybridDsp(&dsp_, cpu_flags);
  InitLayer3Huffman();
  GetLayer3Tables();
}

void Layer3Decoder::Reset() {
  reservoir_.Reset();
  std::memset(overlap_, 0, sizeof overlap_);
}

bool IsInformationFrame(const Layer3Layout& layout, const uint8_t* body, int bytes) {
  const int side = SideInfoBytes(layout.version, layout.input_stereo);
  // The length test comes first, so a short body is never compared past its end.
  auto at = [&](int offset, const char* tag) { return offset + 4 <= bytes && std::memcmp(body + offset, tag, 4) == 0; };
  // An information frame carries no audio: its side information is all
  // zero. The VBRI table stands 32 bytes after the header whatever the
  // side information; the others right after it.
  for (int i = 0; i < side && i < bytes; ++i) {
    if (body[i]) return false;
  }
  return at(side, "Xing") || at(side, "Info") || at(32, "VBRI");
}

int Layer3Decoder::Decode(const Layer3Layout& layout, const uint8_t* body, int bytes, SubbandFrame* out) {
  const int channels = layout.input_stereo ? 2 : 1;
  const int side = SideInfoBytes(layout.version, layout.input_stereo);
  if (bytes < side) return 0;
  // Returns before Append, so the bytes of an information frame do not enter the reservoir.
  if (IsInformationFrame(layout, body, bytes)) return 0;
  BitReader bits(body, side);
  const bool intact = ReadSideInfo(&bits, layout.version, channels, &si_);
  // The bytes are stored even when the side information is bad, because later frames may point
  // back into them. main_data_begin tells how far before this frame its own data starts.
  const int start = reservoir_.Append(body + side, bytes - side, intact ? si_.main_data_begin : 0);
  if (!intact || start < 0) return 0;
  MainDataReader main(reservoir_.data(), reservoir_.limit_bits(), start);
  const int granules = layout.version == 0 ? 2 : 1;
  for (int gr = 0; gr < granules; ++gr) Granule(layout, gr, &main, out);
  return granules * 18;
}

void Layer3Decoder::Granule(const Layer3Layout& layout, int gr, MainDataReader* bits, SubbandFrame* out) {
  const ScaleFactorBands& bands = kScaleFactorBands[layout.version * 3 + layout.frequency_index];
  const int channels = layout.input_stereo ? 2 : 1;
  const bool joint = layout.mode == 1 && channels == 2;
  // A mono output needs the second channel only to undo joint stereo.
  const int decoded = layout.output_stereo || joint ? channels : 1;
  for (int ch = 0; ch < channels; ++ch) {
    GranuleInfo& g = si_.gr[gr][ch];
    // A channel's part starts where the previous one left the reader, so the paths that skip
    // decoding move it to end_bit themselves.
    const int part_start = bits->position();
    HuffmanRegions r;
    r.end_bit = part_start + g.part2_3_length;
    if (ch >= decoded) {
      bits->set_position(r.end_bit);
      continue;
    }
    Layer3Channel& c = channel_[ch];
    ReadScaleFactors(bits, layout.version, gr, si_.scfsi[ch], joint && ch == 1 && (layout.mode_extension & 1), &g, &c);
    // big_values counts pairs of lines. The cap keeps a damaged count inside the granule.
    r.big_end = std::min(2 * g.big_values, kGranuleLines);
    if (g.window_switching) {
      r.region1_start = g.short_blocks && !g.mixed_block ? 36 : bands.long_[8];
      // Window switching leaves only two regions, so the third starts at the end and is empty.
      r.region2_start = kGranuleLines;
    } else {
      // The header counts are one less than the number of bands: 7 and 13 put the borders at bands
      // 8 and 22. The cap at 22 holds larger sums to the last border.
      r.region1_start = bands.long_[std::min(g.region0_count + 1, 22)];
      r.region2_start = bands.long_[std::min(g.region0_count + g.region1_count + 2, 22)];
    }
    for (int i = 0; i < 3; ++i) r.table[i] = g.table_select[i];
    r.count1_table = g.count1table_select;
    if (bits->position() > r.end_bit) {
      // Scale factors longer than the part: nothing of it is decoded.
      std::memset(c.xr, 0, sizeof c.xr);
      c.nonzero = 0;
      bits->set_position(r.end_bit);
      continue;
    }
    LineScales(g, bands, &c);
    c.nonzero = DecodeHuffman(bits, r, c.scale, c.xr);
  }
  // Runs after the loop because it needs the lines of both channels, and before reordering and the
  // filter.
  if (joint && layout.mode_extension) {
    JointStereo(layout.mode_extension, layout.version, si_.gr[gr][1], bands, &channel_[0], &channel_[1]);
  }
  const int outputs = layout.output_stereo ? 2 : 1;
  for (int ch = 0; ch < outputs; ++ch) {
    const GranuleInfo& g = si_.gr[gr][ch];
    Layer3Channel& c = channel_[ch];
    const int active = ReorderAndAlias(g, bands, &c);
    for (int sb = 0; sb < 32; ++sb) {
      float t[18];
      float* overlap = overlap_[ch][sb];
      if (sb < active) {
        // The mixed flag gives the two lowest subbands the normal window,
        // whatever the block type (the start and stop types included).
        int type = g.window_switching && g.mixed_block && sb < 2 ? 0 : g.block_type;
        dsp_.subband(c.xr + 18 * sb, type, overlap, t);
      } else {
        // With no input the filter would give just the stored overlap, so that is copied out and
        // cleared for the next granule.
        std::memcpy(t, overlap, sizeof t);
        std::memset(overlap, 0, sizeof t);
      }
      float* dst = &out->s[ch][sb][gr * 18];
      // Every second sample of the odd subbands changes sign, undoing the frequency inversion of
      // the polyphase filter bank.
      if (sb & 1) {
        for (int i = 0; i < 18; i += 2) dst[i] = t[i], dst[i + 1] = -t[i + 1];
      } else {
        std::memcpy(dst, t, sizeof t);
      }
    }
  }
}

}  // namespace movara::detail
