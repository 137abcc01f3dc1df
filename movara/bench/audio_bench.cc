// Speed of the audio path, as a multiple of real time: layer II stereo at
// 224 kbit/s, 44.1 and 48 kHz, through the decoder alone (one thread) and
// through the whole path of the interface (the decode thread, the ring and
// the caller's mixing with MOVARA_playAudio); and the layer III decoder alone
// on joint stereo at 128 and 320 kbit/s, 44.1 kHz, and 64 kbit/s, 24 kHz.
// The streams are made with ffmpeg's mp2 and mp3 encoders in a temporary
// folder at start-up, or the layer II one read from the file that
// MOVARA_AUDIO_BENCH_STREAM names (so that a comparison script can time
// other decoders on the same bytes). The interface rows count wall time: pin
// the program to one core (taskset) to count the threads' hand-overs too.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/audio_decoder.h"
#include "audio/mix.h"
#include "movara.h"
#include "base/cpu.h"
#include "demux/mpeg_system.h"

namespace {

using movara::detail::MPEGaudio;
using movara::detail::MPEGchannel;
using movara::detail::MPEGsystem;

constexpr double kSeconds = 20.0;

// The bench signal (a tone over pink noise, kSeconds long, stereo at `rate`)
// encoded by ffmpeg with `codec` (its encoder options and output format) in
// a temporary folder; empty when ffmpeg cannot make it.
std::vector<uint8_t> Encode(int rate, const std::string& codec) {
  char dir[] = "/tmp/movara_audio_bench_XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string r = std::to_string(rate);
  const std::string out = std::string(dir) + "/stream";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i \"sine=frequency=440:sample_rate=" + r +
                          ":duration=" + std::to_string(kSeconds) + "\" -f lavfi -i \"anoisesrc=c=pink:r=" + r +
                          ":d=" + std::to_string(kSeconds) + ":a=0.2\" -filter_complex amerge=inputs=2 -ac 2 " +
                          codec + " " + out;
  std::vector<uint8_t> data;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(out, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(out.c_str());
  rmdir(dir);
  return data;
}

std::vector<uint8_t> MakeStream(int rate) { return Encode(rate, "-c:a mp2 -b:a 224k -f mp2"); }

// A layer III stream of the same signal: `kind` 0 and 1 are 44.1 kHz joint
// stereo at 128 and 320 kbit/s, 2 is 24 kHz joint stereo at 64 kbit/s.
std::vector<uint8_t> MakeLayer3Stream(int kind) {
  static const int kRate[3] = {44100, 44100, 24000};
  static const char* const kBitrate[3] = {"128k", "320k", "64k"};
  return Encode(kRate[kind], std::string("-c:a libmp3lame -joint_stereo 1 -b:a ") + kBitrate[kind] +
                                 " -write_xing 0 -id3v2_version 0 -f mp3");
}

std::vector<uint8_t> ReadStream(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<uint8_t>& Stream(int rate) {
  static const char* given = std::getenv("MOVARA_AUDIO_BENCH_STREAM");
  if (given) {
    static std::vector<uint8_t> s = ReadStream(given);
    return s;
  }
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

// Decodes `data` (stereo at `rate`) once an iteration with the kernels that
// state.range(1) leaves enabled; reports the multiple of real time.
void TimeDecode(benchmark::State& state, const std::vector<uint8_t>& data, int rate, const std::string& label) {
  movara::detail::SetCpuFlagsMask(static_cast<unsigned>(state.range(1)));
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
  state.SetLabel(label + ", " + (state.range(1) ? "SIMD" : "scalar"));
  movara::detail::SetCpuFlagsMask(~0u);
}

void BM_DecodeLayerII(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  TimeDecode(state, Stream(rate), rate, std::to_string(rate) + " Hz stereo 224 kbit/s");
}

BENCHMARK(BM_DecodeLayerII)
    ->Args({44100, ~0})
    ->Args({48000, ~0})
    ->Args({44100, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Plays the whole stream through the interface as a caller with its own
// mixer does, `chunk` bytes per call (the buffer is not cleared between
// calls: the sums saturate, which costs the same); returns the bytes mixed.
long PlayAll(const std::vector<uint8_t>& data, int chunk) {
  SDL_RWops* rw = SDL_RWFromConstMem(data.data(), static_cast<int>(data.size()));
  MOVARA* mpeg = MOVARA_new_rwops(rw, nullptr, 0);
  long bytes = 0;
  SDL_AudioSpec spec;
  if (MOVARA_error(mpeg) == nullptr && MOVARA_wantedSpec(mpeg, &spec)) {
    MOVARA_actualSpec(mpeg, &spec);
    MOVARA_play(mpeg);
    static std::vector<uint8_t> buf;
    buf.assign(chunk, 0);
    for (int n; (n = MOVARA_playAudio(mpeg, buf.data(), chunk)) > 0;) bytes += n;
  }
  MOVARA_delete(mpeg);
  return bytes;
}

void BM_PlayAudio(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int chunk = static_cast<int>(state.range(1));
  const std::vector<uint8_t>& data = Stream(rate);
  if (data.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  long bytes = 0;
  for (auto _ : state) {
    bytes = PlayAll(data, chunk);
    benchmark::DoNotOptimize(bytes);
  }
  double audio_seconds = bytes / 4.0 / rate;
  state.counters["realtime_x"] =
      benchmark::Counter(audio_seconds * state.iterations(), benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(rate) + " Hz stereo 224 kbit/s, " + std::to_string(chunk) + " bytes a call");
}

// 16 KB is the 4096 sample frames the library asks a device for.
BENCHMARK(BM_PlayAudio)
    ->Args({44100, 16384})
    ->Args({48000, 16384})
    ->Args({44100, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The mix kernels on one layer II stereo frame (4608 bytes): 0 the
// reference, 1 SSE2, 2 AVX2; at full volume and scaled.
void BM_Mix(benchmark::State& state) {
  using namespace movara::detail;
  const MixKernel kernels[] = {MixS16, MixS16Sse2, MixS16Avx2};
  const unsigned needs[] = {0, kCpuSse2, kCpuAvx2};
  const int variant = static_cast<int>(state.range(0));
  const int volume = static_cast<int>(state.range(1));
  if ((CpuFlags() & needs[variant]) != needs[variant]) {
    state.SkipWithError("not on this processor");
    return;
  }
  constexpr int kBytes = 4608;
  static uint8_t src[kBytes], dst[kBytes];
  for (int i = 0; i < kBytes; ++i) src[i] = static_cast<uint8_t>(i * 37);
  for (auto _ : state) {
    kernels[variant](dst, src, kBytes, volume, false);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
  static const char* names[] = {"reference", "SSE2", "AVX2"};
  state.SetLabel(names[variant]);
}

BENCHMARK(BM_Mix)->ArgsProduct({{0, 1, 2}, {128, 100}});

void BM_DecodeLayerIII(benchmark::State& state) {
  static const int kRate[3] = {44100, 44100, 24000};
  static const char* const kLabel[3] = {"44100 Hz joint stereo 128 kbit/s", "44100 Hz joint stereo 320 kbit/s",
                                        "24000 Hz joint stereo 64 kbit/s"};
  static std::vector<uint8_t> streams[3] = {MakeLayer3Stream(0), MakeLayer3Stream(1), MakeLayer3Stream(2)};
  const int kind = static_cast<int>(state.range(0));
  TimeDecode(state, streams[kind], kRate[kind], kLabel[kind]);
}

BENCHMARK(BM_DecodeLayerIII)
    ->Args({0, ~0})
    ->Args({1, ~0})
    ->Args({2, ~0})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
