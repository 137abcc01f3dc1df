#ifndef MOVARA_H
#define MOVARA_H

/* Public interface of movara, an MPEG-1 player on SDL 1.2. Compiles as C99
 * and as C++. A movie is opened with one of the MOVARA_new* calls, which never
 * return null: failures are reported as text by MOVARA_error. Every call takes
 * the handle first and must come from one thread at a time; the library runs
 * its own audio and video threads behind the handle. */

#include "SDL.h"

#if defined(MOVARA_BUILDING)
#define MOVARA_API __attribute__((visibility("default")))
#else
#define MOVARA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The player handle; opaque. Ended by MOVARA_delete. */
typedef struct MOVARA MOVARA;

/* What MOVARA_getinfo reports. Audio fields stay zero while audio is
 * disabled, video fields while video is disabled. */
typedef struct MOVARA_Info {
  int has_audio;  /* 1 if the movie has an audio stream (id 0xC0) */
  int has_video;  /* 1 if the movie has a video stream (id 0xE0) */
  int width;      /* picture size in pixels, from the sequence header */
  int height;
  int frame_number;         /* current video frame counter */
  double frames_per_second; /* measured video rate */
  char audio_description[80];
  int audio_frame_number; /* audio frames handed to the mixer so far */
  Uint32 byte_position;   /* bytes consumed from the source, at most total_bytes */
  Uint32 total_bytes;     /* size of the source, 0 if it cannot seek */
  double play_time;       /* current presentation time in seconds */
  double total_time;      /* estimated length in seconds */
} MOVARA_Info;

#define MOVARA_STATUS_ERROR (-1)
#define MOVARA_STATUS_STOPPED 0
#define MOVARA_STATUS_PLAYING 1

/* Extra data a filter asks for through its flags. */
typedef struct MOVARA_FilterInfo {
  Uint16* yuv_mb_square_error; /* per 16x16 macroblock quantiser, row by row; 0 = intra */
  Uint16* yuv_pixel_square_error; /* per luminance pixel error estimate */
} MOVARA_FilterInfo;

#define MOVARA_FILTER_MB_QUANT 1u
#define MOVARA_FILTER_PIXEL_ERROR 2u

struct MOVARA_Filter;
/* Copies `region` of `src` (the decoded picture, YV12, padded size) into
 * `dest` (the display overlay, region-sized). */
typedef void (*MOVARA_FilterCallback)(SDL_Overlay* dest, SDL_Overlay* src, SDL_Rect* region,
                                      MOVARA_FilterInfo* info, void* data);
typedef void (*MOVARA_FilterDestroy)(struct MOVARA_Filter* filter);

/* A frame filter. Whoever holds the record owns it; destroy frees `data`
 * and the record. */
typedef struct MOVARA_Filter {
  Uint32 flags;
  void* data;
  MOVARA_FilterCallback callback;
  MOVARA_FilterDestroy destroy;
} MOVARA_Filter;

/* Called on the video thread after each frame is shown, with both the
 * decoder's and the caller's surface lock held; must not call back into the
 * player. Arguments: the surface given to MOVARA_setdisplay and the
 * destination rectangle. */
typedef void (*MOVARA_DisplayCallback)(SDL_Surface* surface, int x, int y, unsigned int w,
                                       unsigned int h);

/* Opening. `info` (may be null) is filled as by MOVARA_getinfo. With
 * `sdl_audio` non-zero the library opens the SDL audio device itself;
 * otherwise the caller mixes through MOVARA_playAudio. */
MOVARA_API MOVARA* MOVARA_new(const char* file, MOVARA_Info* info, int sdl_audio);
/* The descriptor stays the caller's: it is neither closed nor needed after
 * MOVARA_delete. */
MOVARA_API MOVARA* MOVARA_new_descr(int file, MOVARA_Info* info, int sdl_audio);
/* The bytes are copied; the caller may free them at once. */
MOVARA_API MOVARA* MOVARA_new_data(void* data, int size, MOVARA_Info* info, int sdl_audio);
/* The player takes the data source over and closes it when deleted. */
MOVARA_API MOVARA* MOVARA_new_rwops(SDL_RWops* src, MOVARA_Info* info, int sdl_audio);
MOVARA_API void MOVARA_delete(MOVARA* mpeg);

MOVARA_API void MOVARA_getinfo(MOVARA* mpeg, MOVARA_Info* info);
MOVARA_API void MOVARA_enableaudio(MOVARA* mpeg, int enable);
MOVARA_API void MOVARA_enablevideo(MOVARA* mpeg, int enable);
/* MOVARA_STATUS_*. With looping on, polling restarts a finished movie. */
MOVARA_API int MOVARA_status(MOVARA* mpeg);
/* 0..100; other values are ignored. */
MOVARA_API void MOVARA_setvolume(MOVARA* mpeg, int volume);
/* Where video is shown: the surface, an optional mutex guarding it and an
 * optional callback. This creates the video decoding state. */
MOVARA_API void MOVARA_setdisplay(MOVARA* mpeg, SDL_Surface* dst, SDL_mutex* surfLock,
                                  MOVARA_DisplayCallback callback);
MOVARA_API void MOVARA_loop(MOVARA* mpeg, int repeat);
MOVARA_API void MOVARA_scale(MOVARA* mpeg, int scale);
MOVARA_API void MOVARA_scaleXY(MOVARA* mpeg, int width, int height);
MOVARA_API void MOVARA_move(MOVARA* mpeg, int x, int y);
MOVARA_API void MOVARA_setdisplayregion(MOVARA* mpeg, int x, int y, int w, int h);
MOVARA_API void MOVARA_play(MOVARA* mpeg);
/* Toggles between paused and playing. */
MOVARA_API void MOVARA_pause(MOVARA* mpeg);
MOVARA_API void MOVARA_stop(MOVARA* mpeg);
MOVARA_API void MOVARA_rewind(MOVARA* mpeg);
/* Byte position in the source; beyond its size nothing happens. */
MOVARA_API void MOVARA_seek(MOVARA* mpeg, int bytes);
MOVARA_API void MOVARA_skip(MOVARA* mpeg, float seconds);
MOVARA_API void MOVARA_renderFrame(MOVARA* mpeg, int framenum);
MOVARA_API void MOVARA_renderFinal(MOVARA* mpeg, SDL_Surface* dst, int x, int y);
/* Installs `filter` (owned by the player from now on) and returns the one
 * it replaces, which now belongs to the caller; null while video is off. */
MOVARA_API MOVARA_Filter* MOVARA_filter(MOVARA* mpeg, MOVARA_Filter* filter);
/* The error text, valid until MOVARA_delete; null when there is none. */
MOVARA_API const char* MOVARA_error(MOVARA* mpeg);

/* Audio hand-over for callers that run their own mixer. */
MOVARA_API int MOVARA_playAudio(MOVARA* mpeg, Uint8* stream, int len);
MOVARA_API int MOVARA_playAudioSDL(MOVARA* mpeg, Uint8* stream, int len);
MOVARA_API int MOVARA_wantedSpec(MOVARA* mpeg, SDL_AudioSpec* wanted);
MOVARA_API void MOVARA_actualSpec(MOVARA* mpeg, const SDL_AudioSpec* audio_format);

/* The filters that come with the library; null when out of memory. */
MOVARA_API MOVARA_Filter* MOVARAfilter_null(void);
MOVARA_API MOVARA_Filter* MOVARAfilter_bilinear(void);
MOVARA_API MOVARA_Filter* MOVARAfilter_deblocking(void);

#ifdef __cplusplus
}
#endif

#endif /* MOVARA_H */
