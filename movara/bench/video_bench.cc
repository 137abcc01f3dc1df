// Decode-only throughput of the video decoder, single thread, no display.
// The streams are made with ffmpeg at start-up into a temporary folder:
// I, P and B pictures at 352x240, 720x480 and 1280x720.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "demux/mpeg_system.h"
#include "movara.h"
#include "video/dsp.h"
#include "video/video_decoder.h"

namespace {

using movara::detail::MPEGsystem;
using movara::detail::MPEGvideo;

struct Stream {
  int width, height;
  std::vector<uint8_t> bytes;
};

// At 30 pictures a second this is 8 seconds, or 20 groups of the 12 pictures that -g 12 asks for.
constexpr int kFrames = 240;

// MOVARA_BENCH_DIR names a folder of streams made by the same command
// (bench/compare.sh uses it so that both decoders read the same bytes).
std::string TempDir() {
  // The initializer runs once, so all picture sizes share one folder; if mkdtemp fails, /tmp
  // itself is used.
  static std::string dir = [] {
    if (const char* given = std::getenv("MOVARA_BENCH_DIR")) return std::string(given);
    char tmpl[] = "/tmp/movara-bench.XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

// Returns the stream of this size, made on first use and cached for later runs; null when ffmpeg
// fails. The cache holds pointers, so a Stream already handed out stays in place when the vector
// grows.
const Stream* MakeStream(int w, int h) {
  static std::vector<std::unique_ptr<Stream>> cache;
  for (auto& s : cache) {
    if (s->width == w && s->height == h) return s.get();
  }
  std::string path = TempDir() + "/bench_" + std::to_string(w) + "x" + std::to_string(h) + ".m1v";
  std::ifstream existing(path, std::ios::binary);
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                    ":rate=30 -frames:v " + std::to_string(kFrames) +
                    " -c:v mpeg1video -q:v 4 -bf 2 -g 12 -f mpeg1video " + path;
  // A file already in the folder is taken as it is, and ffmpeg is not started.
  if (!existing && std::system(cmd.c_str()) != 0) return nullptr;
  // Opened at its end, so that tellg gives the size; the read then needs the seek back to 0.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  auto s = std::make_unique<Stream>();
  s->width = w;
  s->height = h;
  s->bytes.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(s->bytes.data()), static_cast<std::streamsize>(s->bytes.size()));
  cache.push_back(std::move(s));
  return cache.back().get();
}

int DecodeOnce(const Stream& s) {
  // SDL_RWFromMem wants writable memory, so each pass decodes a copy of its own. Making it is part
  // of the measured time.
  std::vector<uint8_t> copy = s.bytes;
  SDL_RWops* rw = SDL_RWFromMem(copy.data(), static_cast<int>(copy.size()));
  int frames = 0;
  {
    // The inner scope destroys the decoder first, then the demultiplexer, both before the
    // SDL_RWops they were built on is closed.
    MPEGsystem system(rw);
    movara::detail::MPEGchannel* channel = system.FindStream(0xE0);
    channel->NextPacket(true);
    MPEGvideo video(channel, &system);
    video.SetFreeRunning(true);
    // The hook is a plain function pointer, so the lambda captures nothing and reaches the counter
    // through its first argument.
    video.SetFrameHook([](void* n, const movara::detail::FrameImage*, int, int) { ++*static_cast<int*>(n); },
                       &frames);
    video.SetDisplay(nullptr, nullptr, nullptr);
    video.DecodeToEnd();
  }
  SDL_RWclose(rw);
  return frames;
}

void BM_Decode(benchmark::State& state) {
  // Set before DecodeOnce builds its decoder, since kernels are chosen when a module starts.
  movara::detail::SetCpuFlagsMask(state.range(2) ? ~0u : 0u);
  const Stream* s = MakeStream(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!s) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  int64_t frames = 0;
  for (auto _ : state) frames += DecodeOnce(*s);
  // kIsRate divides by the measured time of the whole loop, so frames has to be the sum over the
  // iterations: 10 passes of 240 pictures count as 2400.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  movara::detail::SetCpuFlagsMask(~0u);
}
BENCHMARK(BM_Decode)
    ->ArgNames({"w", "h", "simd"})
    ->Args({352, 240, 1})
    ->Args({720, 480, 1})
    ->Args({1280, 720, 1})
    ->Args({352, 240, 0})
    ->Args({720, 480, 0})
    ->Args({1280, 720, 0})
    ->Unit(benchmark::kMillisecond);

// Frames stepped one by one through the public interface, shown on a
// 32-bit software screen: a 16x16 display region on a 16x16 screen
// ("small", where showing costs next to nothing: decoding through the
// interface) or the whole picture at its own size ("full", every pixel
// converted to the screen's format).
struct RenderCount {
  // The callback's arguments have no room for a user pointer, so the count is static.
  static int shown;
  static void Callback(SDL_Surface*, int, int, unsigned, unsigned) { ++shown; }
};
int RenderCount::shown = 0;

int RenderOnce(const Stream& s, SDL_Surface* screen, bool full) {
  MOVARA* m = MOVARA_new_data(const_cast<uint8_t*>(s.bytes.data()), static_cast<int>(s.bytes.size()), nullptr, 0);
  MOVARA_enableaudio(m, 0);
  if (!full) MOVARA_setdisplayregion(m, 0, 0, 16, 16);
  MOVARA_setdisplay(m, screen, nullptr, RenderCount::Callback);
  // Cleared after the set-up calls, so that a callback made during them is not counted.
  RenderCount::shown = 0;
  for (int n = 0;; ++n) {
    int before = RenderCount::shown;
    MOVARA_renderFrame(m, n);
    // The frame count is not asked for: the first request that brings no callback ends the loop,
    // and that request adds nothing to the result.
    if (RenderCount::shown == before) break;
  }
  MOVARA_delete(m);
  return RenderCount::shown;
}

void BM_Render(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const bool full = state.range(2) != 0;
  const Stream* s = MakeStream(w, h);
  if (!s) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  // The last argument 0 keeps a driver already named in the environment; otherwise the dummy
  // driver lets this run without a display.
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  // The library may call this function several times per size, so the video subsystem is started
  // just when it is not up yet.
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0 && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    state.SkipWithError("no SDL video");
    return;
  }
  SDL_Surface* screen = SDL_SetVideoMode(full ? w : 16, full ? h : 16, 32, SDL_SWSURFACE);
  if (!screen) {
    state.SkipWithError("no screen");
    return;
  }
  int64_t frames = 0;
  for (auto _ : state) frames += RenderOnce(*s, screen, full);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Render)
    ->ArgNames({"w", "h", "full"})
    ->Args({352, 240, 0})
    ->Args({720, 480, 0})
    ->Args({1280, 720, 0})
    ->Args({352, 240, 1})
    ->Args({720, 480, 1})
    ->Args({1280, 720, 1})
    ->Unit(benchmark::kMillisecond);

void BM_Idct(benchmark::State& state) {
  movara::detail::VideoDsp dsp;
  movara::detail::InitVideoDsp(&dsp, state.range(0) ? movara::detail::CpuFlags() : 0);
  alignas(32) int16_t block[64];
  // Gives a fixed pattern within -100 to 99: the first values are -100, -63 and -26.
  for (int i = 0; i < 64; ++i) block[i] = static_cast<int16_t>((i * 37) % 200 - 100);
  for (auto _ : state) {
    dsp.idct(block);
    benchmark::DoNotOptimize(block);
    // Sets just the first value anew; the other 63 stay as the last call left them.
    block[0] = 100;
  }
}
// 0 passes no CPU flags and so times the reference transform; 1 passes what CpuFlags() reports.
BENCHMARK(BM_Idct)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
