/* mpeg_to_files: plays an MPEG-1 file without a display or a sound device and
 * writes its first picture as a PPM image and its sound as a WAV file.
 *
 *   mpeg_to_files movie.mpg first_frame.ppm sound.wav
 *
 * SDL runs with its dummy video driver, so no window opens. The picture is
 * read from the display surface after the player has shown frame 0 on it.
 * The sound is mixed through MOVARA_playAudio into a buffer of ours, as a
 * program with its own mixer would do, so no audio device is opened either. */
#define _POSIX_C_SOURCE 200112L /* setenv */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <movara.h>

static int frames_shown = 0;

static void on_frame(SDL_Surface* surface, int x, int y, unsigned int w, unsigned int h) {
  (void)surface, (void)x, (void)y, (void)w, (void)h;
  ++frames_shown;
}

static MOVARA* open_movie(const char* name, MOVARA_Info* info) {
  MOVARA* movie = MOVARA_new(name, info, 0); /* never null; errors are text */
  const char* error = MOVARA_error(movie);
  if (error) {
    fprintf(stderr, "mpeg_to_files: %s: %s\n", name, error);
    MOVARA_delete(movie);
    return NULL;
  }
  return movie;
}

static int write_first_frame(const char* movie_name, const char* name) {
  MOVARA_Info info;
  MOVARA* movie = open_movie(movie_name, &info);
  if (!movie) return 1;
  if (!info.has_video) {
    printf("%s: no video stream, no picture written\n", movie_name);
    MOVARA_delete(movie);
    return 0;
  }
  MOVARA_enableaudio(movie, 0);
  SDL_Surface* screen = SDL_SetVideoMode(info.width, info.height, 32, SDL_SWSURFACE);
  if (!screen) {
    fprintf(stderr, "mpeg_to_files: %s\n", SDL_GetError());
    MOVARA_delete(movie);
    return 1;
  }
  MOVARA_setdisplay(movie, screen, NULL, on_frame);
  MOVARA_renderFrame(movie, 0); /* frames count from 0 */
  MOVARA_delete(movie);
  if (frames_shown == 0) {
    fprintf(stderr, "mpeg_to_files: %s: no picture decoded\n", movie_name);
    return 1;
  }

  FILE* out = fopen(name, "wb");
  if (!out) {
    perror(name);
    return 1;
  }
  fprintf(out, "P6\n%d %d\n255\n", info.width, info.height);
  SDL_LockSurface(screen);
  for (int y = 0; y < info.height; ++y) {
    const Uint8* line = (const Uint8*)screen->pixels + (size_t)y * screen->pitch;
    for (int x = 0; x < info.width; ++x) {
      Uint32 pixel;
      Uint8 rgb[3];
      memcpy(&pixel, line + (size_t)x * screen->format->BytesPerPixel, sizeof pixel);
      SDL_GetRGB(pixel, screen->format, &rgb[0], &rgb[1], &rgb[2]);
      fwrite(rgb, 1, 3, out);
    }
  }
  SDL_UnlockSurface(screen);
  if (fclose(out) != 0) {
    perror(name);
    return 1;
  }
  printf("%s: first picture, %d x %d, written to %s\n", movie_name, info.width, info.height, name);
  return 0;
}

static void put_le(FILE* f, Uint32 v, int bytes) {
  for (int i = 0; i < bytes; ++i) fputc((int)((v >> (8 * i)) & 0xFF), f);
}

static void wav_header(FILE* f, int channels, int rate, Uint32 data_bytes) {
  fwrite("RIFF", 1, 4, f);
  put_le(f, 36 + data_bytes, 4);
  fwrite("WAVEfmt ", 1, 8, f);
  put_le(f, 16, 4);
  put_le(f, 1, 2); /* integer PCM */
  put_le(f, (Uint32)channels, 2);
  put_le(f, (Uint32)rate, 4);
  put_le(f, (Uint32)(rate * channels * 2), 4);
  put_le(f, (Uint32)(channels * 2), 2);
  put_le(f, 16, 2);
  fwrite("data", 1, 4, f);
  put_le(f, data_bytes, 4);
}

static int write_sound(const char* movie_name, const char* name) {
  MOVARA_Info info;
  MOVARA* movie = open_movie(movie_name, &info);
  if (!movie) return 1;
  if (!info.has_audio) {
    printf("%s: no audio stream, no sound written\n", movie_name);
    MOVARA_delete(movie);
    return 0;
  }
  MOVARA_enablevideo(movie, 0);
  /* No device: take the format the stream wants and tell the player that
   * this is what it gets. */
  SDL_AudioSpec format;
  memset(&format, 0, sizeof format);
  MOVARA_wantedSpec(movie, &format);
  MOVARA_actualSpec(movie, &format);

  FILE* out = fopen(name, "wb");
  if (!out) {
    perror(name);
    MOVARA_delete(movie);
    return 1;
  }
  wav_header(out, format.channels, format.freq, 0);
  Uint32 data_bytes = 0;
  Uint8 buffer[4096];
  int idle = 0;
  MOVARA_play(movie);
  /* The player stops by itself at the end of the stream. */
  while (MOVARA_status(movie) == MOVARA_STATUS_PLAYING && idle < 10000) {
    memset(buffer, 0, sizeof buffer); /* the player mixes into what is there */
    int n = MOVARA_playAudio(movie, buffer, (int)sizeof buffer);
    if (n <= 0) {
      ++idle;
      SDL_Delay(1);
      continue;
    }
    idle = 0;
    fwrite(buffer, 1, (size_t)n, out);
    data_bytes += (Uint32)n;
  }
  MOVARA_delete(movie);
  rewind(out);
  wav_header(out, format.channels, format.freq, data_bytes);
  if (fclose(out) != 0) {
    perror(name);
    return 1;
  }
  printf("%s: %u bytes of sound (%d Hz, %d channel(s)) written to %s\n", movie_name, (unsigned)data_bytes,
         format.freq, format.channels, name);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: mpeg_to_files movie.mpg first_frame.ppm sound.wav\n");
    return 2;
  }
  /* Headless unless the caller chose drivers. */
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    fprintf(stderr, "mpeg_to_files: %s\n", SDL_GetError());
    return 1;
  }
  int status = write_first_frame(argv[1], argv[2]);
  if (status == 0) status = write_sound(argv[1], argv[3]);
  SDL_Quit();
  return status;
}
