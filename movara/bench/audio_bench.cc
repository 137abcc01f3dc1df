// Decode-only speed of the audio decoder: layer II stereo at 224 kbit/s,
// 44.1 and 48 kHz, and layer III joint stereo at 128 and 320 kbit/s, 44.1
// kHz, and 64 kbit/s, 24 kHz, one thread, reported as a multiple of real
// time. The streams are made with ffmpeg's mp2 and mp3 encoders in a
// temporary folder at start-up.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/audio_decoder.h"
#include "base/cpu.h"
#include "demux/mpeg_system.h"

namespace {

using movara::detail::MPEGaudio;
using movara::detail::MPEGchannel;
using movara::detail::MPEGsystem;

constexpr double kSeconds = 20.0;

std::vector<uint8_t> MakeStream(int rate) {
  char dir[] = "/tmp/movara_audio_bench_XXXXXX";
  if (!mkdtemp(dir)) return {};
  std::string out = std::string(dir) + "/stream.mp2";
  std::string cmd = "ffmpeg -v error -y -f lavfi -i \"sine=frequency=440:sample_rate=" + std::to_string(rate) +
                    ":duration=" + std::to_string(kSeconds) + "\" -f lavfi -i \"anoisesrc=c=pink:r=" +
                    std::to_string(rate) + ":d=" + std::to_string(kSeconds) +
                    ":a=0.2\" -filter_complex amerge=inputs=2 -ac 2 -c:a mp2 -b:a 224k -f mp2 " + out;
  std::vector<uint8_t> data;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(out, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(out.c_str());
  rmdir(dir);
  return data;
}

// A layer III stream of the same signal: `kind` 0 and 1 are 44.1 kHz joint
// stereo at 128 and 320 kbit/s, 2 is 24 kHz joint stereo at 64 kbit/s.
std::vector<uint8_t> MakeLayer3Stream(int kind) {
  static const int kRate[3] = {44100, 44100, 24000};
  static const char* const kBitrate[3] = {"128k", "320k", "64k"};
  char dir[] = "/tmp/movara_audio_bench_XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string rate = std::to_string(kRate[kind]);
  std::string out = std::string(dir) + "/stream.mp3";
  std::string cmd = "ffmpeg -v error -y -f lavfi -i \"sine=frequency=440:sample_rate=" + rate +
                    ":duration=" + std::to_string(kSeconds) + "\" -f lavfi -i \"anoisesrc=c=pink:r=" + rate +
                    ":d=" + std::to_string(kSeconds) +
                    ":a=0.2\" -filter_complex amerge=inputs=2 -ac 2 -c:a libmp3lame -joint_stereo 1 -b:a " +
                    kBitrate[kind] + " -write_xing 0 -id3v2_version 0 -f mp3 " + out;
  std::vector<uint8_t> data;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(out, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(out.c_str());
  rmdir(dir);
  return data;
}

const std::vector<uint8_t>& Stream(int rate) {
  static std::vector<uint8_t> s44 = MakeStream(44100);
  static std::vector<uint8_t> s48 = MakeStream(48000);
  return rate == 44100 ? s44 : s48;
}

// Decodes the whole stream; returns the samples made (all channels).
long DecodeAll(const std::vector<uint8_t>& data) {
  SDL_RWops* rw = SDL_RWFromConstMem(data.data(), static_cast<int>(data.size()));
  long samples = 0;
  {
    MPEGsystem system(rw);
    MPEGchannel* channel = nullptr;
    for (int i = 0; i < system.StreamCount(); ++i) {
      MPEGchannel* s = system.Stream(i);
      if (s->id() == 0xC0) channel = s;
    }
    if (channel) {
      channel->NextPacket(true);
      MPEGaudio audio(channel, false);
      static int16_t pcm[MPEGaudio::kMaxFrameSamples];
      for (int n; (n = audio.DecodeFrame(pcm)) >= 0;) samples += n;
    }
  }
  SDL_RWclose(rw);
  return samples;
}

void BM_DecodeLayerII(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  movara::detail::SetCpuFlagsMask(static_cast<unsigned>(state.range(1)));
  const std::vector<uint8_t>& data = Stream(rate);
  if (data.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  long samples = 0;
  for (auto _ : state) {
    samples = DecodeAll(data);
    benchmark::DoNotOptimize(samples);
  }
  double audio_seconds = samples / 2.0 / rate;
  state.counters["realtime_x"] =
      benchmark::Counter(audio_seconds * state.iterations(), benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(rate) + " Hz stereo 224 kbit/s, " + (state.range(1) ? "SIMD" : "scalar"));
  movara::detail::SetCpuFlagsMask(~0u);
}

BENCHMARK(BM_DecodeLayerII)->Args({44100, ~0})->Args({48000, ~0})->Args({44100, 0})->Unit(benchmark::kMillisecond);

void BM_DecodeLayerIII(benchmark::State& state) {
  static const int kRate[3] = {44100, 44100, 24000};
  static const char* const kLabel[3] = {"44100 Hz joint stereo 128 kbit/s", "44100 Hz joint stereo 320 kbit/s",
                                        "24000 Hz joint stereo 64 kbit/s"};
  static std::vector<uint8_t> streams[3] = {MakeLayer3Stream(0), MakeLayer3Stream(1), MakeLayer3Stream(2)};
  const int kind = static_cast<int>(state.range(0));
  movara::detail::SetCpuFlagsMask(static_cast<unsigned>(state.range(1)));
  const std::vector<uint8_t>& data = streams[kind];
  if (data.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  long samples = 0;
  for (auto _ : state) {
    samples = DecodeAll(data);
    benchmark::DoNotOptimize(samples);
  }
  double audio_seconds = samples / 2.0 / kRate[kind];
  state.counters["realtime_x"] =
      benchmark::Counter(audio_seconds * state.iterations(), benchmark::Counter::kIsRate);
  state.SetLabel(std::string(kLabel[kind]) + ", " + (state.range(1) ? "SIMD" : "scalar"));
  movara::detail::SetCpuFlagsMask(~0u);
}

BENCHMARK(BM_DecodeLayerIII)
    ->Args({0, ~0})
    ->Args({1, ~0})
    ->Args({2, ~0})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
