// Shared helpers of the movara tests: corpus files, a tiny system-stream
// muxer for fixtures, and draining a channel.
#ifndef MOVARA_TESTS_TEST_UTIL_H
#define MOVARA_TESTS_TEST_UTIL_H

#include <cstdint>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "demux/mpeg_channel.h"

// Skip (with the reason) a test whose environment is missing.
#define MOVARA_NEED_CORPUS()                                                          \
  do {                                                                                \
    if (!::movara_test::HaveCorpus()) GTEST_SKIP() << "no test corpus in " MEDIA_CORPUS_DIR; \
  } while (0)
#define MOVARA_NEED_HEADLESS_VIDEO()                                                        \
  do {                                                                                      \
    if (!::movara_test::Headless("SDL_VIDEODRIVER")) GTEST_SKIP() << "needs SDL_VIDEODRIVER=dummy"; \
  } while (0)
#define MOVARA_NEED_HEADLESS_AUDIO()                                                                 \
  do {                                                                                               \
    if (!::movara_test::Headless("SDL_AUDIODRIVER")) GTEST_SKIP() << "needs SDL_AUDIODRIVER=dummy or disk"; \
  } while (0)

namespace movara_test {

using Bytes = std::vector<uint8_t>;

inline std::string CorpusPath(const std::string& name) { return std::string(MEDIA_CORPUS_DIR) + "/mpeg/" + name; }

// The corpus is copied into the source tree; a tree without it (or a test
// binary moved elsewhere) skips the tests that read it.
inline bool HaveCorpus() { return access(CorpusPath("MANIFEST.tsv").c_str(), R_OK) == 0; }

// Player tests open SDL's headless drivers, which the test command selects
// through the environment; run by hand without them, SDL would reach for a
// real display or sound card.
inline bool Headless(const char* variable) {
  const char* v = std::getenv(variable);
  return v && (std::string(v) == "dummy" || std::string(v) == "disk");
}

// A file name as a test name: every character not a letter or digit
// becomes '_'.
inline std::string TestName(std::string name) {
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes Corpus(const std::string& name) { return ReadFile(CorpusPath(name)); }

// Every byte of a channel from its current position to its end.
inline Bytes Drain(movara::detail::MPEGchannel* channel) {
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    int n = channel->Read(buf, sizeof buf, false);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

inline void PutTimeStamp(Bytes* out, uint8_t marker, double seconds) {
  uint64_t v = static_cast<uint64_t>(seconds * 90000.0 + 0.5);
  out->push_back(static_cast<uint8_t>(marker | ((v >> 29) & 0x0E) | 1));
  out->push_back(static_cast<uint8_t>(v >> 22));
  out->push_back(static_cast<uint8_t>(((v >> 14) & 0xFE) | 1));
  out->push_back(static_cast<uint8_t>(v >> 7));
  out->push_back(static_cast<uint8_t>(((v << 1) & 0xFE) | 1));
}

inline void PutPack(Bytes* out, double scr) {
  out->insert(out->end(), {0x00, 0x00, 0x01, 0xBA});
  PutTimeStamp(out, 0x20, scr);
  out->insert(out->end(), {0x80, 0x1B, 0x83});  // mux rate
}

// A packet of `id` with a presentation stamp (or none when pts < 0).
inline void PutPacket(Bytes* out, uint8_t id, const uint8_t* data, int size, double pts) {
  int length = size + (pts >= 0 ? 5 : 1);
  out->insert(out->end(), {0x00, 0x00, 0x01, id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  if (pts >= 0) {
    PutTimeStamp(out, 0x20, pts);
  } else {
    out->push_back(0x0F);
  }
  out->insert(out->end(), data, data + size);
}

inline void PutSystemHeader(Bytes* out, const std::vector<uint8_t>& ids) {
  Bytes h = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x00, 0x80, 0x1B, 0x83, 0x04, 0xE1, 0xFF};
  for (uint8_t id : ids) h.insert(h.end(), {id, 0xE0, 0x20});
  int length = static_cast<int>(h.size()) - 6;
  h[4] = static_cast<uint8_t>(length >> 8);
  h[5] = static_cast<uint8_t>(length);
  out->insert(out->end(), h.begin(), h.end());
}

// Muxes elementary streams into packs of one packet each, `chunk` payload
// bytes per packet, alternating between the streams; packet i of a stream
// carries the stamp i * step.
struct MuxStream {
  uint8_t id;
  const Bytes* data;
  double step;
};
inline Bytes Mux(const std::vector<MuxStream>& streams, int chunk, bool system_header = true) {
  Bytes out;
  std::vector<size_t> at(streams.size(), 0);
  std::vector<int> count(streams.size(), 0);
  bool first = true;
  for (bool more = true; more;) {
    more = false;
    for (size_t s = 0; s < streams.size(); ++s) {
      const Bytes& d = *streams[s].data;
      if (at[s] >= d.size()) continue;
      more = true;
      int n = static_cast<int>(std::min<size_t>(chunk, d.size() - at[s]));
      PutPack(&out, count[s] * streams[s].step);
      if (first && system_header) {
        std::vector<uint8_t> ids;
        for (const MuxStream& m : streams) ids.push_back(m.id);
        PutSystemHeader(&out, ids);
      }
      first = false;
      PutPacket(&out, streams[s].id, d.data() + at[s], n, count[s] * streams[s].step);
      at[s] += n;
      count[s]++;
    }
  }
  out.insert(out.end(), {0x00, 0x00, 0x01, 0xB9});
  return out;
}

}  // namespace movara_test

#endif  // MOVARA_TESTS_TEST_UTIL_H
