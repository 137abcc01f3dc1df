// Shows what the MPEG-1 player library does, on the small movie the project
// ships (tools/data/tiny.mpg: 64x48 video with I, P and B pictures and a
// mono layer II sound track, muxed into a system stream, half a second).
// Writes into the output folder:
//   info.txt                  what the library reports about the movie
//   frame_NN.ppm              every frame, through the overlay, in order
//   final_scaled_deblock.ppm  the last frame (RenderFinal), twice the size,
//                             with the deblocking filter
//   region.ppm                frame 6 cut to its middle, stretched to 64x48
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "movara.h"
#include "tool_cli.h"

namespace {

constexpr char kHelp[] =
    "Usage: movara-demo [OUT_DIR]\n"
    "Show what the MPEG-1 player library does on the small movie the project\n"
    "ships: write its frames, a cut-out region, its last frame scaled and\n"
    "filtered, and what the library reports about it into OUT_DIR (the\n"
    "current folder by default).\n"
    "\n"
    "Options:\n"
    "  -h, --help         show this help and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 when the movie cannot be shown or the output\n"
    "cannot be written, 2 on bad usage.\n";

const movara_tools::Program kProgram = {"movara-demo", kHelp};

std::string g_next_file;  // where the display callback writes the next frame

// Runs after each frame is shown: the overlay has been drawn onto the
// surface, so the surface holds the picture as the viewer would see it.
void SaveSurface(SDL_Surface* surface, int x, int y, unsigned w, unsigned h) {
  if (g_next_file.empty()) return;
  FILE* out = std::fopen(g_next_file.c_str(), "wb");
  if (!out) return;
  std::fprintf(out, "P6\n%u %u\n255\n", w, h);
  SDL_LockSurface(surface);
  std::vector<Uint8> row(w * 3);
  for (unsigned yy = 0; yy < h; ++yy) {
    const Uint8* line = static_cast<const Uint8*>(surface->pixels) + (y + yy) * surface->pitch;
    for (unsigned xx = 0; xx < w; ++xx) {
      Uint32 pixel;
      std::memcpy(&pixel, line + (x + xx) * surface->format->BytesPerPixel, sizeof pixel);
      SDL_GetRGB(pixel, surface->format, &row[xx * 3], &row[xx * 3 + 1], &row[xx * 3 + 2]);
    }
    std::fwrite(row.data(), 1, row.size(), out);
  }
  SDL_UnlockSurface(surface);
  std::fclose(out);
  g_next_file.clear();
}

void Describe(FILE* out, const char* how, MOVARA* movie) {
  MOVARA_Info info;
  MOVARA_getinfo(movie, &info);
  const char* error = MOVARA_error(movie);
  std::fprintf(out, "%-8s video %d (%dx%d), audio %d \"%s\", %u bytes, about %.2f s%s%s\n", how, info.has_video,
               info.width, info.height, info.has_audio, info.audio_description, info.total_bytes, info.total_time,
               error ? ", error: " : "", error ? error : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    int answered = movara_tools::AnswerStandardOption(kProgram, argv[1]);
    if (answered >= 0) return answered;
    if (argv[1][0] == '-') return movara_tools::BadUsage(kProgram, "unknown option %s", argv[1]);
  }
  if (argc > 2) return movara_tools::BadUsage(kProgram, "one output folder at a time");
  const std::string out_dir = argc > 1 ? argv[1] : ".";
  const std::string movie_path = std::string(MOVARA_DEMO_DATA) + "/tiny.mpg";
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "movara demo: %s\n", SDL_GetError());
    return 1;
  }
  SDL_Surface* screen = SDL_SetVideoMode(128, 96, 32, SDL_SWSURFACE);
  if (!screen) {
    std::fprintf(stderr, "movara demo: %s\n", SDL_GetError());
    return 1;
  }
  const std::string report_path = out_dir + "/info.txt";
  FILE* report = std::fopen(report_path.c_str(), "w");
  if (!report) {
    std::perror(report_path.c_str());
    return 1;
  }

  // Every frame, one by one, through the overlay onto the surface.
  MOVARA* movie = MOVARA_new(movie_path.c_str(), nullptr, 0);
  for (FILE* f : {stdout, report}) Describe(f, "file", movie);
  MOVARA_enableaudio(movie, 0);
  MOVARA_setdisplay(movie, screen, nullptr, SaveSurface);
  MOVARA_scaleXY(movie, 64, 48);
  int frames = 0;
  for (;; ++frames) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%02d.ppm", frames);
    g_next_file = out_dir + name;
    MOVARA_renderFrame(movie, frames);
    if (!g_next_file.empty()) break;  // nothing was shown: the end
  }
  g_next_file.clear();

  // A part of a frame, stretched: the display region picks the middle.
  MOVARA_setdisplayregion(movie, 16, 12, 32, 24);
  g_next_file = out_dir + "/region.ppm";
  MOVARA_renderFrame(movie, 6);

  // The last frame, twice the size, with the deblocking filter.
  MOVARA_setdisplayregion(movie, 0, 0, 64, 48);
  MOVARA_Filter* old = MOVARA_filter(movie, MOVARAfilter_deblocking());
  if (old) old->destroy(old);
  MOVARA_scale(movie, 2);
  g_next_file = out_dir + "/final_scaled_deblock.ppm";
  MOVARA_renderFinal(movie, screen, 0, 0);
  g_next_file.clear();
  for (FILE* f : {stdout, report}) std::fprintf(f, "frames written: %d\n", frames);

  // The same movie from memory, and data that is not a movie at all.
  std::string bytes;
  if (FILE* in = std::fopen(movie_path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) bytes.append(buf, n);
    std::fclose(in);
  }
  MOVARA* from_memory = MOVARA_new_data(bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  char junk[] = "this is not an MPEG stream";
  MOVARA* not_a_movie = MOVARA_new_data(junk, sizeof junk, nullptr, 0);
  for (FILE* f : {stdout, report}) {
    Describe(f, "memory", from_memory);
    Describe(f, "junk", not_a_movie);
  }
  int status = MOVARA_error(movie) || frames == 0 ? 1 : 0;
  MOVARA_delete(not_a_movie);
  MOVARA_delete(from_memory);
  MOVARA_delete(movie);
  std::fclose(report);
  SDL_Quit();
  std::printf("wrote %d frames, region.ppm, final_scaled_deblock.ppm and info.txt to %s\n", frames, out_dir.c_str());
  return status;
}
