// Helpers of the audio tests: decoding a whole stream through the caller's
// mixer path, and comparing PCM with a reference.
#ifndef MOVARA_TESTS_AUDIO_TEST_UTIL_H
#define MOVARA_TESTS_AUDIO_TEST_UTIL_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "movara.h"
#include "test_util.h"

namespace movara_test {

using Pcm = std::vector<int16_t>;

inline Pcm ToPcm(const Bytes& b) {
  Pcm p(b.size() / 2);
  std::memcpy(p.data(), b.data(), p.size() * 2);
  return p;
}

// Plays `mpeg` (audio only) through MOVARA_playAudio at full volume into
// silence, the way a caller's own mixer would, until the stream ends.
// `actual` (optional) stands for the device the caller got.
inline Pcm MixAll(MOVARA* mpeg, const SDL_AudioSpec* actual = nullptr, int chunk = 4096) {
  SDL_AudioSpec wanted{};
  Pcm out;
  if (!MOVARA_wantedSpec(mpeg, &wanted)) return out;
  MOVARA_actualSpec(mpeg, actual ? actual : &wanted);
  MOVARA_enablevideo(mpeg, 0);
  MOVARA_play(mpeg);
  std::vector<uint8_t> buf(chunk);
  for (int guard = 0; guard < 1000000; ++guard) {
    std::fill(buf.begin(), buf.end(), 0);
    int n = MOVARA_playAudio(mpeg, buf.data(), chunk);
    if (n <= 0) {
      if (MOVARA_status(mpeg) != MOVARA_STATUS_PLAYING) break;
      continue;
    }
    size_t at = out.size();
    out.resize(at + n / 2);
    std::memcpy(out.data() + at, buf.data(), n / 2 * 2);
  }
  return out;
}

inline Pcm MixFile(const std::string& path, const SDL_AudioSpec* actual = nullptr) {
  MOVARA* mpeg = MOVARA_new(path.c_str(), nullptr, 0);
  Pcm out = MixAll(mpeg, actual);
  MOVARA_delete(mpeg);
  return out;
}

struct Difference {
  double rms = 0;  // LSB
  int max = 0;
  size_t compared = 0;
};

// Over the common prefix of the two.
inline Difference Compare(const Pcm& a, const Pcm& b) {
  Difference d;
  d.compared = std::min(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < d.compared; ++i) {
    int e = a[i] - b[i];
    sum += double(e) * e;
    d.max = std::max(d.max, std::abs(e));
  }
  d.rms = d.compared ? std::sqrt(sum / d.compared) : 0;
  return d;
}

inline double Dbfs(double rms) { return rms > 0 ? 20 * std::log10(rms / 32768) : -999; }

}  // namespace movara_test

#endif  // MOVARA_TESTS_AUDIO_TEST_UTIL_H
