// movara-play: plays an MPEG-1 movie in an SDL window with sound, or writes
// its frames and sound to files without a display. The options are
// described once, in kHelp below (movara-play --help).
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/start_codes.h"
#include "base/stream_tables.h"
#include "movara.h"
#include "tool_cli.h"

namespace {

using movara_tools::kExitFailure;
using movara_tools::kExitOk;

// Turns the command line into an Options record and then takes one of three ways: print the
// movie's details, write frames and sound to files, or play in a window. Each way opens its own
// movie through Open, which reports failures itself, and deletes it before returning. Frames are
// requested one by one and reach the disk through a display callback, while sound is pulled in
// blocks until the movie stops playing. SDL must be started before the writers or the window run,
// and main shuts it down after them.
constexpr char kHelp[] =
    "Usage: movara-play [OPTION]... MOVIE\n"
    "Play an MPEG-1 movie (a system stream, or raw video or audio) in an SDL\n"
    "window with sound, or write its frames and sound to files without a\n"
    "display.\n"
    "\n"
    "Options:\n"
    "  --loop             play again from the start when the movie ends\n"
    "  --scale N          show the picture N times its size (1 to 16)\n"
    "  --filter NAME      null, bilinear or deblocking (default null)\n"
    "  --no-audio         leave the sound out\n"
    "  --no-video         leave the pictures out\n"
    "  --volume N         sound volume, 0 to 100 (default 100)\n"
    "  --info             print what the movie holds and exit\n"
    "  --frames DIR       write every frame as DIR/frame_NNNNN.ppm, without a window\n"
    "  --audio FILE       write the mixed sound as a WAV file, without a sound device\n"
    "  --progress         show the frames written on standard error even when it\n"
    "                     is not a terminal\n"
    "  --quiet            show no progress\n"
    "  -h, --help         show this help and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "Keys while playing: space or p pause, right and left arrows seek forward\n"
    "and back, up and down arrows change the volume, q or escape quit.\n"
    "\n"
    "Exit status: 0 on success, 1 when the movie cannot be read or its frames or\n"
    "sound cannot be written, 2 on bad usage.\n";

const movara_tools::Program kProgram = {"movara-play", kHelp};

// kTerminal shows progress only when standard error is a terminal; the other two override that
// test.
enum class Progress { kTerminal, kAlways, kNever };

// The initial values are the defaults in force when an option is absent. A non-empty frames_dir or
// audio_file also selects running without a window.
struct Options {
  bool loop = false;
  int scale = 1;
  std::string filter = "null";
  bool audio = true;
  bool video = true;
  int volume = 100;
  bool info = false;
  Progress progress = Progress::kTerminal;
  std::string frames_dir;
  std::string audio_file;
  std::string movie;
};

// Accepts a decimal number only if nothing follows it, so "16x" fails. errno is cleared first
// because strtol sets it on overflow but does not reset it on success. The range is checked on the
// long, before narrowing to int, and *out keeps its old value on failure.
bool ParseInt(const char* text, int lo, int hi, int* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || !end || *end || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// -1 to go on with the options, else the exit status.
int ParseOptions(int argc, char** argv, Options* o) {
  using movara_tools::BadUsage;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Arguments are handled in order, so an earlier bad option is reported before a later --help
    // is reached.
    int answered = movara_tools::AnswerStandardOption(kProgram, argv[i]);
    if (answered >= 0) return answered;
    const bool takes_value = a == "--scale" || a == "--filter" || a == "--volume" || a == "--frames" || a == "--audio";
    if (takes_value && i + 1 >= argc) return BadUsage(kProgram, "%s needs a value", a.c_str());
    // Advancing i consumes the value, so it is not examined as an option itself: "--frames --help"
    // names a folder called --help. v is null for options without a value, and only the branches
    // that take one read it.
    const char* v = takes_value ? argv[++i] : nullptr;
    if (a == "--loop") {
      o->loop = true;
    } else if (a == "--scale") {
      if (!ParseInt(v, 1, 16, &o->scale)) return BadUsage(kProgram, "--scale takes 1 to 16, not %s", v);
    } else if (a == "--filter") {
      o->filter = v;
      if (o->filter != "null" && o->filter != "bilinear" && o->filter != "deblocking") {
        return BadUsage(kProgram, "unknown filter %s", v);
      }
    } else if (a == "--no-audio") {
      o->audio = false;
    } else if (a == "--no-video") {
      o->video = false;
    } else if (a == "--volume") {
      if (!ParseInt(v, 0, 100, &o->volume)) return BadUsage(kProgram, "--volume takes 0 to 100, not %s", v);
    } else if (a == "--info") {
      o->info = true;
    } else if (a == "--progress") {
      o->progress = Progress::kAlways;
    } else if (a == "--quiet") {
      o->progress = Progress::kNever;
    } else if (a == "--frames") {
      o->frames_dir = v;
    } else if (a == "--audio") {
      o->audio_file = v;
    } else if (!a.empty() && a[0] == '-') {
      // A movie whose name starts with a dash lands here too; it has to be given with a path, such
      // as ./-name.mpg.
      return BadUsage(kProgram, "unknown option %s", a.c_str());
    } else if (o->movie.empty()) {
      o->movie = a;
    } else {
      return BadUsage(kProgram, "one movie at a time (%s and %s)", o->movie.c_str(), a.c_str());
    }
  }
  if (o->movie.empty()) return BadUsage(kProgram, "no movie given");
  return -1;
}

// Names other than the two tested give the null filter; ParseOptions has already refused unknown
// ones. The result is handed to MOVARA_filter, and the caller destroys the filter that call gives
// back.
MOVARA_Filter* MakeFilter(const std::string& name) {
  if (name == "bilinear") return MOVARAfilter_bilinear();
  if (name == "deblocking") return MOVARAfilter_deblocking();
  return MOVARAfilter_null();
}

// The frame writer needs pictures and the WAV writer needs sound; --info and the window accept
// either.
enum class Need { kAny, kVideo, kAudio };

// Opens the movie; a clear message and null when it cannot be played or
// lacks the stream that is needed.
MOVARA* Open(const Options& o, MOVARA_Info* info, int sdl_audio, Need need = Need::kAny) {
  MOVARA* m = MOVARA_new(o.movie.c_str(), info, sdl_audio);
  const char* error = MOVARA_error(m);
  if (error || (!info->has_audio && !info->has_video)) {
    // Trailing newlines are cut from this copy so that the message stays on one line.
    std::string text = error ? error : "no audio or video stream";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::fprintf(stderr, "movara-play: cannot play %s: %s\n", o.movie.c_str(), text.c_str());
    MOVARA_delete(m);
    return nullptr;
  }
  // On this failure, as on the one above, the movie is deleted here, so a caller that gets null
  // has nothing to release.
  if ((need == Need::kVideo && !info->has_video) || (need == Need::kAudio && !info->has_audio)) {
    std::fprintf(stderr, "movara-play: %s has no %s stream\n", o.movie.c_str(), need == Need::kVideo ? "video" : "audio");
    MOVARA_delete(m);
    return nullptr;
  }
  return m;
}

void PrintInfo(const Options& o, const MOVARA_Info& info) {
  std::printf("file: %s\n", o.movie.c_str());
  std::printf("video: %s", info.has_video ? "yes" : "no");
  if (info.has_video) std::printf(", %dx%d", info.width, info.height);
  std::printf("\naudio: %s", info.has_audio ? "yes" : "no");
  if (info.has_audio && info.audio_description[0]) std::printf(", %s", info.audio_description);
  std::printf("\nsize: %u bytes\nlength: %.2f s\n", info.total_bytes, info.total_time);
}

// Headless frames: each frame shown reaches the surface through the overlay;
// the display callback writes the surface out.
struct FrameWriter {
  // The display callback has no argument for user data, so it finds its writer here. It must point
  // to a live writer whenever the movie can show a frame.
  static FrameWriter* active;
  std::string dir;
  int written = 0;
  bool failed = false;
  static void Callback(SDL_Surface* surface, int x, int y, unsigned w, unsigned h) {
    FrameWriter* me = active;
    char name[64];
    // Numbered by files written so far, so names run without gaps: the third frame becomes
    // frame_00002.ppm.
    std::snprintf(name, sizeof name, "/frame_%05d.ppm", me->written);
    std::string path = me->dir + name;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
      // The callback cannot return an error; the loop in WriteFrames reads this flag before asking
      // for another frame.
      me->failed = true;
      return;
    }
    std::fprintf(out, "P6\n%u %u\n255\n", w, h);
    std::vector<Uint8> row(w * 3);
    SDL_LockSurface(surface);
    const SDL_PixelFormat* fmt = surface->format;
    for (unsigned yy = 0; yy < h; ++yy) {
      // x and y place the picture within the surface, and pitch may be larger than the visible
      // row, so each row's address is worked out afresh.
      const Uint8* line = static_cast<const Uint8*>(surface->pixels) + (y + yy) * surface->pitch;
      for (unsigned xx = 0; xx < w; ++xx) {
        Uint32 pixel;
        // Copies a whole Uint32, which fits because WriteFrames asks for a 32-bit screen.
        // SDL_GetRGB then turns the surface's channel order into the R, G, B bytes that PPM
        // expects.
        std::memcpy(&pixel, line + (x + xx) * fmt->BytesPerPixel, sizeof pixel);
        SDL_GetRGB(pixel, surface->format, &row[xx * 3], &row[xx * 3 + 1], &row[xx * 3 + 2]);
      }
      std::fwrite(row.data(), 1, row.size(), out);
    }
    SDL_UnlockSurface(surface);
    // Closing flushes buffered data, so a full disk may only show up here.
    if (std::fclose(out) != 0) me->failed = true;
    ++me->written;
  }
};
FrameWriter* FrameWriter::active = nullptr;

// About how many pictures the movie holds: its length times the picture
// rate of its first sequence header (0 when either is unknown).
int EstimateFrames(const std::string& path, double seconds) {
  if (seconds <= 0) return 0;
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return 0;
  // Only the first 1 MiB is searched; a sequence header further on counts as unknown and gives 0.
  std::vector<Uint8> head(1 << 20);
  size_t n = std::fread(head.data(), 1, head.size(), in);
  std::fclose(in);
  // The bound keeps byte i + 7, read below for the picture rate, inside the data that was read.
  for (size_t i = 0; i + 8 <= n; ++i) {
    // Start codes are stored high byte first. The first byte is widened to uint32_t because
    // shifting a promoted int by 24 could reach the sign bit.
    uint32_t code = (uint32_t{head[i]} << 24) | (head[i + 1] << 16) | (head[i + 2] << 8) | head[i + 3];
    if (code == movara::detail::kSequenceCode) {
      // After the four code bytes, three hold the 12-bit width and height; the next one carries
      // the picture rate code in its low four bits.
      double rate = movara::detail::PictureRate(head[i + 7]);
      // Adding 0.5 rounds to the nearest whole: 10 s at 29.97 gives 299.7, so 300.
      return static_cast<int>(seconds * rate + 0.5);
    }
  }
  return 0;
}

// "frame N of about M" on standard error, rewritten in place.
class ProgressLine {
 public:
  ProgressLine(Progress when, int estimate)
      : on_(when == Progress::kAlways || (when == Progress::kTerminal && isatty(STDERR_FILENO))), estimate_(estimate) {}
  void Show(int done) {
    if (!on_) return;
    // The total is left out once the count reaches it, and when the estimate is 0. With an
    // estimate of 13, frame 12 shows it and frame 13 does not.
    if (estimate_ > done) {
      std::fprintf(stderr, "\rmovara-play: frame %d of about %d", done, estimate_);
    } else {
      std::fprintf(stderr, "\rmovara-play: frame %d", done);
    }
    shown_ = true;
  }
  // Show leaves the cursor on its line, so this ends it, but only if something was printed.
  ~ProgressLine() {
    if (shown_) std::fputc('\n', stderr);
  }

 private:
  bool on_;
  int estimate_;
  bool shown_ = false;
};

int WriteFrames(const Options& o) {
  MOVARA_Info info;
  MOVARA* m = Open(o, &info, 0, Need::kVideo);
  if (!m) return kExitFailure;
  MOVARA_enableaudio(m, 0);
  // The 32-bit depth is what FrameWriter::Callback relies on. The surface belongs to SDL and is
  // not freed here.
  SDL_Surface* screen = SDL_SetVideoMode(info.width * o.scale, info.height * o.scale, 32, SDL_SWSURFACE);
  if (!screen) {
    std::fprintf(stderr, "movara-play: %s\n", SDL_GetError());
    MOVARA_delete(m);
    return kExitFailure;
  }
  FrameWriter writer;
  writer.dir = o.frames_dir;
  FrameWriter::active = &writer;
  // MOVARA_filter returns the filter it replaces, which is now the caller's to destroy.
  MOVARA_Filter* old = MOVARA_filter(m, MakeFilter(o.filter));
  if (old) old->destroy(old);
  MOVARA_scale(m, o.scale);
  MOVARA_setdisplay(m, screen, nullptr, FrameWriter::Callback);
  // Frame by frame, so that none is dropped however long writing takes.
  // After MOVARA_renderFrame(n) the frame number is n + 1 exactly when
  // frame n was there; anything less is the end of the film.
  {
    // The inner block ends the progress line before the messages below are printed.
    ProgressLine progress(o.progress, EstimateFrames(o.movie, info.total_time));
    for (int n = 0; !writer.failed; ++n) {
      MOVARA_renderFrame(m, n);
      MOVARA_Info now;
      MOVARA_getinfo(m, &now);
      if (now.frame_number <= n) break;
      progress.Show(writer.written);
    }
  }
  // Deleted while writer still exists, since the callback reaches it through FrameWriter::active.
  MOVARA_delete(m);
  if (writer.failed) {
    std::fprintf(stderr, "movara-play: cannot write frames to %s\n", o.frames_dir.c_str());
    return kExitFailure;
  }
  std::printf("wrote %d frames to %s\n", writer.written, o.frames_dir.c_str());
  return 0;
}

// Writes the low byte first whatever the machine's own byte order: 44100 (0xAC44) in four bytes
// becomes 44 AC 00 00.
void PutLe(FILE* f, Uint32 v, int bytes) {
  for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
}

int WriteAudio(const Options& o) {
  MOVARA_Info info;
  MOVARA* m = Open(o, &info, 0, Need::kAudio);
  if (!m) return kExitFailure;
  MOVARA_enablevideo(m, 0);
  SDL_AudioSpec audio_format;
  std::memset(&audio_format, 0, sizeof audio_format);
  // No sound device is opened, so the format the movie asks for is passed straight back as the one
  // in use.
  MOVARA_wantedSpec(m, &audio_format);
  MOVARA_actualSpec(m, &audio_format);
  MOVARA_setvolume(m, o.volume);
  FILE* out = std::fopen(o.audio_file.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "movara-play: cannot write %s: %s\n", o.audio_file.c_str(), std::strerror(errno));
    MOVARA_delete(m);
    return kExitFailure;
  }
  // A field left at zero falls back to stereo or 44100 Hz, so the header never states zero
  // channels or a zero rate.
  const int channels = audio_format.channels ? audio_format.channels : 2;
  const Uint32 rate = audio_format.freq ? static_cast<Uint32>(audio_format.freq) : 44100;
  // The length is given explicitly because the text holds zero bytes. They reserve the RIFF size,
  // which is known only at the end.
  std::fwrite("RIFF\0\0\0\0WAVEfmt ", 1, 16, out);
  // The format block: its length of 16, PCM, channels, rate, bytes per second, bytes per sample
  // frame and bits per sample. Stereo at 44100 Hz gives 176400 bytes per second and 4 per sample
  // frame.
  PutLe(out, 16, 4);
  PutLe(out, 1, 2);
  PutLe(out, static_cast<Uint32>(channels), 2);
  PutLe(out, rate, 4);
  PutLe(out, rate * channels * 2, 4);
  PutLe(out, static_cast<Uint32>(channels * 2), 2);
  PutLe(out, 16, 2);
  std::fwrite("data\0\0\0\0", 1, 8, out);
  Uint32 data_bytes = 0;
  // The loop below runs only while the status is playing, so the movie has to be started first.
  MOVARA_play(m);
  std::vector<Uint8> buffer(4096);
  while (MOVARA_status(m) == MOVARA_STATUS_PLAYING) {
    std::fill(buffer.begin(), buffer.end(), 0);  // mixing adds to what is there
    int n = MOVARA_playAudio(m, buffer.data(), static_cast<int>(buffer.size()));
    // No sound yet is not the end: the status decides that, so wait a little and ask again.
    if (n <= 0) {
      SDL_Delay(1);
      continue;
    }
    std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out);
    data_bytes += static_cast<Uint32>(n);
  }
  MOVARA_delete(m);
  // Fills in the two sizes left at zero. The header is 44 bytes and the RIFF size leaves out its
  // first 8, hence 36 plus the data: 4096 bytes of sound give 4132. The data size itself sits at
  // offset 40.
  std::fseek(out, 4, SEEK_SET);
  PutLe(out, 36 + data_bytes, 4);
  std::fseek(out, 40, SEEK_SET);
  PutLe(out, data_bytes, 4);
  bool ok = std::fclose(out) == 0;
  std::printf("wrote %u bytes of sound to %s\n", data_bytes, o.audio_file.c_str());
  return ok ? kExitOk : kExitFailure;
}

int PlayWindow(const Options& o) {
  MOVARA_Info info;
  MOVARA* m = Open(o, &info, o.audio ? 1 : 0);
  if (!m) return kExitFailure;
  if (!o.audio) MOVARA_enableaudio(m, 0);
  if (!o.video) MOVARA_enablevideo(m, 0);
  // Without pictures a small window still opens, because the keys are read from its events.
  int w = info.has_video && o.video ? info.width * o.scale : 320;
  int h = info.has_video && o.video ? info.height * o.scale : 32;
  // A depth of 0 takes the display's current one; nothing here reads pixels, so any depth will do.
  SDL_Surface* screen = SDL_SetVideoMode(w, h, 0, SDL_SWSURFACE);
  if (!screen) {
    std::fprintf(stderr, "movara-play: %s\n", SDL_GetError());
    MOVARA_delete(m);
    return kExitFailure;
  }
  SDL_WM_SetCaption(o.movie.c_str(), "movara-play");
  if (o.video && info.has_video) {
    MOVARA_Filter* old = MOVARA_filter(m, MakeFilter(o.filter));
    if (old) old->destroy(old);
    MOVARA_setdisplay(m, screen, nullptr, [](SDL_Surface* s, int x, int y, unsigned cw, unsigned ch) {
      // Drawing on a software surface does not show by itself; this brings the changed rectangle
      // to the screen.
      SDL_UpdateRect(s, x, y, cw, ch);
    });
    MOVARA_scale(m, o.scale);
  }
  int volume = o.volume;
  MOVARA_setvolume(m, volume);
  MOVARA_loop(m, o.loop);
  MOVARA_play(m);
  bool quit = false, paused = false;
  while (!quit) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      if (e.type == SDL_QUIT) quit = true;
      if (e.type != SDL_KEYDOWN) continue;
      MOVARA_Info now;
      MOVARA_getinfo(m, &now);
      // One arrow press moves a twentieth of the file, counted in bytes rather than time: 100000
      // for a 2000000-byte movie.
      int step = static_cast<int>(now.total_bytes / 20);
      switch (e.key.keysym.sym) {
        case SDLK_q:
        case SDLK_ESCAPE: quit = true; break;
        case SDLK_SPACE:
        case SDLK_p:
          MOVARA_pause(m);
          // Kept in step with each pause call, for the end test below the event loop.
          paused = !paused;
          break;
        case SDLK_RIGHT: MOVARA_seek(m, static_cast<int>(now.byte_position) + step); break;
        case SDLK_LEFT: {
          int to = static_cast<int>(now.byte_position) - step;
          // Going back from near the start stops at byte 0 instead of passing a negative position.
          MOVARA_seek(m, to > 0 ? to : 0);
          break;
        }
        case SDLK_UP:
          // Steps of 10 are held within 0 to 100: from 95 one press up gives 100, and the next
          // press down 90.
          volume = volume + 10 > 100 ? 100 : volume + 10;
          MOVARA_setvolume(m, volume);
          break;
        case SDLK_DOWN:
          volume = volume - 10 < 0 ? 0 : volume - 10;
          MOVARA_setvolume(m, volume);
          break;
        default: break;
      }
    }
    // A paused movie may not report playing, so the status counts as the end only when not paused.
    if (!paused && MOVARA_status(m) != MOVARA_STATUS_PLAYING) break;
    SDL_Delay(10);
  }
  MOVARA_stop(m);
  MOVARA_delete(m);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int parsed = ParseOptions(argc, argv, &o);
  if (parsed >= 0) return parsed;
  // Handled before SDL_Init, so --info needs neither a display nor a sound device, and it wins
  // over --frames and --audio.
  if (o.info) {
    MOVARA_Info info;
    MOVARA* m = Open(o, &info, 0);
    if (!m) return kExitFailure;
    PrintInfo(o, info);
    MOVARA_delete(m);
    return 0;
  }
  bool headless = !o.frames_dir.empty() || !o.audio_file.empty();
  // Writing frames still needs the video part for its surface. The audio part is started only for
  // a window with sound.
  Uint32 systems = SDL_INIT_VIDEO | (headless || !o.audio ? 0 : SDL_INIT_AUDIO);
  if (SDL_Init(systems) != 0) {
    std::fprintf(stderr, "movara-play: %s\n", SDL_GetError());
    return kExitFailure;
  }
  int status = 0;
  if (!o.frames_dir.empty()) status = WriteFrames(o);
  // With both outputs requested the movie is opened twice, frames first; if the frames fail, the
  // sound is not written and that status is returned.
  if (status == 0 && !o.audio_file.empty()) status = WriteAudio(o);
  if (!headless) status = PlayWindow(o);
  SDL_Quit();
  return status;
}
