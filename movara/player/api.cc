// The exported interface: thin shims that check the handle and call into the
// player object.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

#include "audio/audio_decoder.h"
#include "movara.h"
#include "player/mpeg.h"
#include "video/video_decoder.h"

// The handle holds nothing but a pointer to the player. The pointer is null when the player could
// not be allocated; the handle is still returned then, so that MOVARA_error can say "Out of
// memory" and MOVARA_delete can free it.
struct MOVARA {
  movara::detail::MPEG* obj;
};

namespace {

using movara::detail::MPEG;

// Takes over `source` and `data` whatever happens: the player closes and frees them in its
// destructor, and the failure branches do so here when there is no player to own them. A null
// `source` still builds a player, which records `error` as its text. The result is null only when
// the handle itself cannot be allocated.
MOVARA* Open(SDL_RWops* source, uint8_t* data, MOVARA_Info* info, int sdl_audio, const char* error) {
  auto* handle = new (std::nothrow) MOVARA{nullptr};
  if (!handle) {
    if (source) SDL_RWclose(source);
    delete[] data;
    return nullptr;
  }
  handle->obj = new (std::nothrow) MPEG(source, data, sdl_audio != 0, error);
  if (!handle->obj) {
    if (source) SDL_RWclose(source);
    delete[] data;
  }
  MOVARA_getinfo(handle, info);
  return handle;
}

// Folds a null handle and a handle without a player into one null, so that a single check covers
// both.
MPEG* Get(MOVARA* handle) { return handle ? handle->obj : nullptr; }

}  // namespace

extern "C" {

MOVARA_API MOVARA* MOVARA_new(const char* file, MOVARA_Info* info, int sdl_audio) {
  SDL_RWops* source = file ? SDL_RWFromFile(file, "rb") : nullptr;
  return Open(source, nullptr, info, sdl_audio, source ? nullptr : (file ? SDL_GetError() : "No file name"));
}

MOVARA_API MOVARA* MOVARA_new_descr(int file, MOVARA_Info* info, int sdl_audio) {
  // A duplicate of the descriptor, so that closing our stream on delete
  // leaves the caller's descriptor open and nothing leaks.
  int copy = dup(file);
  FILE* stream = copy >= 0 ? fdopen(copy, "rb") : nullptr;
  if (!stream) {
    // Must come before close, which can change errno. The text belongs to whichever of dup and
    // fdopen failed.
    const char* reason = std::strerror(errno);
    if (copy >= 0) close(copy);
    return Open(nullptr, nullptr, info, sdl_audio, reason);
  }
  // The 1 makes SDL close the stream together with the source, which also closes the duplicate. If
  // no source comes back, fclose has to do both.
  SDL_RWops* source = SDL_RWFromFP(stream, 1);
  if (!source) {
    std::fclose(stream);
    return Open(nullptr, nullptr, info, sdl_audio, SDL_GetError());
  }
  return Open(source, nullptr, info, sdl_audio, nullptr);
}

MOVARA_API MOVARA* MOVARA_new_data(void* data, int size, MOVARA_Info* info, int sdl_audio) {
  if (size < 0 || (!data && size > 0)) return Open(nullptr, nullptr, info, sdl_audio, "Invalid data buffer");
  // A size of 0 passes the check above even with null `data`; one byte is allocated and the copy
  // is skipped, so memcpy never gets the null pointer.
  auto* copy = new (std::nothrow) uint8_t[size > 0 ? size : 1];
  if (!copy) return Open(nullptr, nullptr, info, sdl_audio, "Out of memory");
  if (size > 0) std::memcpy(copy, data, size);
  SDL_RWops* source = SDL_RWFromMem(copy, size);
  if (!source) {
    delete[] copy;
    return Open(nullptr, nullptr, info, sdl_audio, SDL_GetError());
  }
  // The source reads straight from `copy`, so the player gets the block too and must keep it
  // longer than the source.
  return Open(source, copy, info, sdl_audio, nullptr);
}

MOVARA_API MOVARA* MOVARA_new_rwops(SDL_RWops* src, MOVARA_Info* info, int sdl_audio) {
  return Open(src, nullptr, info, sdl_audio, src ? nullptr : "Null data source");
}

MOVARA_API void MOVARA_delete(MOVARA* mpeg) {
  if (!mpeg) return;
  delete mpeg->obj;
  delete mpeg;
}

MOVARA_API void MOVARA_getinfo(MOVARA* mpeg, MOVARA_Info* info) {
  if (!info) return;
  *info = MOVARA_Info{};
  if (MPEG* m = Get(mpeg)) m->GetInfo(info);
}

MOVARA_API void MOVARA_enableaudio(MOVARA* mpeg, int enable) {
  if (MPEG* m = Get(mpeg)) m->EnableAudio(enable != 0);
}

MOVARA_API void MOVARA_enablevideo(MOVARA* mpeg, int enable) {
  if (MPEG* m = Get(mpeg)) m->EnableVideo(enable != 0);
}

MOVARA_API int MOVARA_status(MOVARA* mpeg) {
  MPEG* m = Get(mpeg);
  if (!m) return MOVARA_STATUS_ERROR;
  // Asked first because Status restarts a finished movie when looping is on. An error text counts
  // only once nothing plays.
  if (m->Status() == 1) return MOVARA_STATUS_PLAYING;
  return m->HasError() ? MOVARA_STATUS_ERROR : MOVARA_STATUS_STOPPED;
}

MOVARA_API void MOVARA_setvolume(MOVARA* mpeg, int volume) {
  if (MPEG* m = Get(mpeg); m && m->audio()) m->audio()->SetVolume(volume);
}

MOVARA_API void MOVARA_setdisplay(MOVARA* mpeg, SDL_Surface* dst, SDL_mutex* surfLock,
                                  MOVARA_DisplayCallback callback) {
  if (MPEG* m = Get(mpeg); m && m->video()) m->video()->SetDisplay(dst, surfLock, callback);
}

MOVARA_API void MOVARA_loop(MOVARA* mpeg, int repeat) {
  if (MPEG* m = Get(mpeg)) m->SetLoop(repeat != 0);
}

MOVARA_API void MOVARA_scale(MOVARA* mpeg, int scale) {
  MPEG* m = Get(mpeg);
  if (!m || !m->has_video_channel() || !m->video()) return;
  movara::detail::MPEG_VideoInfo v{};
  m->video()->DescribeVideo(&v);
  // A picture of 352 x 240 with scale 2 asks for 704 x 480.
  m->video()->ScaleXY(v.width * scale, v.height * scale);
}

MOVARA_API void MOVARA_scaleXY(MOVARA* mpeg, int width, int height) {
  if (MPEG* m = Get(mpeg); m && m->video()) m->video()->ScaleXY(width, height);
}

MOVARA_API void MOVARA_move(MOVARA* mpeg, int x, int y) {
  if (MPEG* m = Get(mpeg); m && m->video()) m->video()->Move(x, y);
}

MOVARA_API void MOVARA_setdisplayregion(MOVARA* mpeg, int x, int y, int w, int h) {
  if (MPEG* m = Get(mpeg); m && m->video()) m->video()->SetDisplayRegion(x, y, w, h);
}

MOVARA_API void MOVARA_play(MOVARA* mpeg) {
  if (MPEG* m = Get(mpeg)) m->Play();
}

MOVARA_API void MOVARA_pause(MOVARA* mpeg) {
  if (MPEG* m = Get(mpeg)) m->Pause();
}

MOVARA_API void MOVARA_stop(MOVARA* mpeg) {
  if (MPEG* m = Get(mpeg)) m->Stop();
}

MOVARA_API void MOVARA_rewind(MOVARA* mpeg) {
  // SeekTo, unlike Seek, does not start playing again afterwards.
  if (MPEG* m = Get(mpeg)) m->SeekTo(0);
}

MOVARA_API void MOVARA_seek(MOVARA* mpeg, int bytes) {
  if (MPEG* m = Get(mpeg)) m->Seek(bytes);
}

MOVARA_API void MOVARA_skip(MOVARA* mpeg, float seconds) {
  if (MPEG* m = Get(mpeg)) m->Skip(seconds);
}

MOVARA_API void MOVARA_renderFrame(MOVARA* mpeg, int framenum) {
  if (MPEG* m = Get(mpeg); m && m->video()) m->video()->RenderFrame(framenum);
}

MOVARA_API void MOVARA_renderFinal(MOVARA* mpeg, SDL_Surface* dst, int x, int y) {
  MPEG* m = Get(mpeg);
  if (!m) return;
  // Sound and pictures are stopped before the last picture is drawn. Without a video decoder
  // nothing is drawn, but the movie still goes back to byte 0.
  if (m->video()) m->video()->Stop();
  if (m->audio()) m->audio()->Stop();
  if (m->video()) m->video()->RenderFinal(dst, x, y);
  m->SeekTo(0);
}

MOVARA_API MOVARA_Filter* MOVARA_filter(MOVARA* mpeg, MOVARA_Filter* filter) {
  MPEG* m = Get(mpeg);
  // On this path the new filter is not handed over, so it remains the caller's to destroy.
  if (!m || !m->video()) return nullptr;
  return m->video()->Filter(filter);
}

MOVARA_API const char* MOVARA_error(MOVARA* mpeg) {
  if (!mpeg) return "NULL mpeg (unknown error)";
  if (!mpeg->obj) return "Out of memory";
  return mpeg->obj->ErrorText();
}

MOVARA_API int MOVARA_playAudio(MOVARA* mpeg, Uint8* stream, int len) {
  MPEG* m = Get(mpeg);
  if (!m || !m->audio_decoder() || !stream || len <= 0) return 0;
  return m->audio_decoder()->PlayAudio(stream, len);
}

MOVARA_API int MOVARA_playAudioSDL(MOVARA* mpeg, Uint8* stream, int len) {
  return MOVARA_playAudio(mpeg, stream, len);
}

MOVARA_API int MOVARA_wantedSpec(MOVARA* mpeg, SDL_AudioSpec* wanted) {
  MPEG* m = Get(mpeg);
  // Stream and decoder are checked apart, because the player records a stream before it tries to
  // allocate the decoder for it.
  if (!m || !m->has_audio_channel() || !m->audio_decoder() || !wanted) return 0;
  return m->audio_decoder()->WantedSpec(wanted) ? 1 : 0;
}

MOVARA_API void MOVARA_actualSpec(MOVARA* mpeg, const SDL_AudioSpec* audio_format) {
  MPEG* m = Get(mpeg);
  if (!m || !m->has_audio_channel() || !m->audio_decoder() || !audio_format) return;
  m->audio_decoder()->ActualSpec(audio_format);
}

}  // extern "C"
