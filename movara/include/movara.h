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
/* Stops playing, ends the player's threads, closes what it opened and frees
 * the handle (null is allowed). */
MOVARA_API void MOVARA_delete(MOVARA* mpeg);

/* Fills `info` (ignored when null) with what the movie holds and where
 * playing stands now. */
MOVARA_API void MOVARA_getinfo(MOVARA* mpeg, MOVARA_Info* info);
/* Turns the sound on or off (on has no effect without an audio stream). */
MOVARA_API void MOVARA_enableaudio(MOVARA* mpeg, int enable);
/* Turns the pictures on or off (on has no effect without a video stream). */
MOVARA_API void MOVARA_enablevideo(MOVARA* mpeg, int enable);
/* MOVARA_STATUS_PLAYING while the sound or the pictures play, else
 * MOVARA_STATUS_ERROR when MOVARA_error has a text, else
 * MOVARA_STATUS_STOPPED. With looping on, polling restarts a finished
 * movie. */
MOVARA_API int MOVARA_status(MOVARA* mpeg);
/* Sets the sound volume, 0..100; other values are ignored. */
MOVARA_API void MOVARA_setvolume(MOVARA* mpeg, int volume);
/* Where video is shown: the surface, an optional mutex guarding it and an
 * optional callback. This creates the video decoding state. */
MOVARA_API void MOVARA_setdisplay(MOVARA* mpeg, SDL_Surface* dst, SDL_mutex* surfLock,
                                  MOVARA_DisplayCallback callback);
/* Non-zero: a finished movie starts again from its first byte the next
 * time MOVARA_status is asked. */
MOVARA_API void MOVARA_loop(MOVARA* mpeg, int repeat);
/* Shows the picture `scale` times its size on the surface. */
MOVARA_API void MOVARA_scale(MOVARA* mpeg, int scale);
/* Shows the picture stretched to width x height pixels. */
MOVARA_API void MOVARA_scaleXY(MOVARA* mpeg, int width, int height);
/* Puts the picture's top left corner at (x, y) of the surface. */
MOVARA_API void MOVARA_move(MOVARA* mpeg, int x, int y);
/* Shows only the part (x, y, w, h) of the picture, in picture pixels. */
MOVARA_API void MOVARA_setdisplayregion(MOVARA* mpeg, int x, int y, int w, int h);
/* Starts playing on the library's threads (pictures only after
 * MOVARA_setdisplay). */
MOVARA_API void MOVARA_play(MOVARA* mpeg);
/* Toggles between paused and playing. */
MOVARA_API void MOVARA_pause(MOVARA* mpeg);
/* Stops playing where it is. */
MOVARA_API void MOVARA_stop(MOVARA* mpeg);
/* Stops and goes back to the start of the movie. */
MOVARA_API void MOVARA_rewind(MOVARA* mpeg);
/* Goes to a byte position of the source and plays on from there if it was
 * playing; beyond the source's size nothing happens. */
MOVARA_API void MOVARA_seek(MOVARA* mpeg, int bytes);
/* Moves about `seconds` ahead, throwing away what lies between. */
MOVARA_API void MOVARA_skip(MOVARA* mpeg, float seconds);
/* Decodes up to picture `framenum` (the first picture is 0) on the caller's
 * thread, showing that one only; going back starts again from the first
 * byte. Call it while stopped. A caller stepping n = 0, 1, 2 ... from the
 * start learns the end from MOVARA_getinfo: after MOVARA_renderFrame(mpeg,
 * n), frame_number is n + 1 when picture n was shown, and n or less once
 * the film has ended before it. */
MOVARA_API void MOVARA_renderFrame(MOVARA* mpeg, int framenum);
/* Stops, shows the movie's last picture on `dst` at (x, y) and rewinds. */
MOVARA_API void MOVARA_renderFinal(MOVARA* mpeg, SDL_Surface* dst, int x, int y);
/* Installs `filter` (owned by the player from now on) and returns the one
 * it replaces, which now belongs to the caller; null while video is off. */
MOVARA_API MOVARA_Filter* MOVARA_filter(MOVARA* mpeg, MOVARA_Filter* filter);
/* The error text, valid until MOVARA_delete; null when there is none. */
MOVARA_API const char* MOVARA_error(MOVARA* mpeg);

/* Audio hand-over for callers that run their own mixer (opened with
 * sdl_audio 0): MOVARA_wantedSpec, open a device or not, MOVARA_actualSpec,
 * then MOVARA_play and MOVARA_playAudio for each buffer. */

/* Adds up to `len` bytes of the movie's sound, at the volume set, into
 * `stream` (the samples are added to what is there: the caller zeroes the
 * buffer first, or mixes other sound into it) and returns the bytes added;
 * 0 when the sound is not playing. Waits for the decoder when it is behind.
 * Samples are 16-bit in the format agreed through MOVARA_actualSpec. */
MOVARA_API int MOVARA_playAudio(MOVARA* mpeg, Uint8* stream, int len);
/* The same function under a second name. */
MOVARA_API int MOVARA_playAudioSDL(MOVARA* mpeg, Uint8* stream, int len);
/* Fills `wanted` with the movie's sound format (and the library's own
 * callback) and returns 1; 0 without a sound stream. */
MOVARA_API int MOVARA_wantedSpec(MOVARA* mpeg, SDL_AudioSpec* wanted);
/* Tells the player the format of the device the caller got, so that the
 * samples are converted to its channels, byte order and rate. */
MOVARA_API void MOVARA_actualSpec(MOVARA* mpeg, const SDL_AudioSpec* audio_format);

/* The filters that come with the library, owned by the caller until given
 * to MOVARA_filter; null when out of memory. */
/* Copies the picture unchanged. */
MOVARA_API MOVARA_Filter* MOVARAfilter_null(void);
/* Smooths the picture with a small blur, leaving its border alone. */
MOVARA_API MOVARA_Filter* MOVARAfilter_bilinear(void);
/* Smooths the edges of coded blocks in predicted pictures. */
MOVARA_API MOVARA_Filter* MOVARAfilter_deblocking(void);

#ifdef __cplusplus
}
#endif

#endif /* MOVARA_H */
