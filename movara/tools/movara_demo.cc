// Shows what the MPEG-1 player library does, on the small movie the project
// ships (tools/data/tiny.mpg: 64x48 video with I, P and B pictures and a
// mono layer II sound track, muxed into a system stream).
#include <cstdio>
#include <string>

#include "movara.h"

namespace {

void Describe(FILE* out, const char* how, MOVARA* movie) {
  MOVARA_Info info;
  MOVARA_getinfo(movie, &info);
  const char* error = MOVARA_error(movie);
  std::fprintf(out, "%-10s video %d (%dx%d), audio %d \"%s\", %u of %u bytes read, about %.2f s long%s%s\n", how,
               info.has_video, info.width, info.height, info.has_audio, info.audio_description,
               info.byte_position, info.total_bytes, info.total_time, error ? ", error: " : "", error ? error : "");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string out_dir = argc > 1 ? argv[1] : ".";
  const std::string movie_path = std::string(MOVARA_DEMO_DATA) + "/tiny.mpg";
  const std::string report_path = out_dir + "/info.txt";
  FILE* report = std::fopen(report_path.c_str(), "w");
  if (!report) {
    std::perror(report_path.c_str());
    return 1;
  }
  std::printf("movara demo: opening %s\n", movie_path.c_str());
  MOVARA* movie = MOVARA_new(movie_path.c_str(), nullptr, 0);
  for (FILE* f : {stdout, report}) Describe(f, "file", movie);

  // The same movie from memory, and a stream that is not a movie at all.
  FILE* in = std::fopen(movie_path.c_str(), "rb");
  std::string bytes;
  if (in) {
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
  int status = MOVARA_error(movie) ? 1 : 0;
  MOVARA_delete(not_a_movie);
  MOVARA_delete(from_memory);
  MOVARA_delete(movie);
  std::fclose(report);
  std::printf("wrote %s\n", report_path.c_str());
  return status;
}
