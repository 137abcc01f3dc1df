// The command interfaces through which the player drives its two decoders.
// Both decoders run a worker thread of their own; the caller's thread reaches
// it only through these operations, which stop and join the worker before
// touching decoder state.
#ifndef MOVARA_BASE_MPEG_ACTION_H
#define MOVARA_BASE_MPEG_ACTION_H

#include <atomic>

#include "movara.h"

namespace movara::detail {

// What the audio decoder tells about its stream.
struct MPEG_AudioInfo {
  int mpegversion;  // 0 MPEG-1, 1 lower sampling frequencies
  int mode;         // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  int frequency;    // Hz
  int layer;        // 1..3
  int bitrate;      // kbit/s
  int current_frame;
};

// What the video decoder tells about its stream.
struct MPEG_VideoInfo {
  int width;
  int height;
  int current_frame;
  double current_fps;
};

class MPEGaction {
 public:
  virtual ~MPEGaction() = default;
  virtual void Loop(bool on) { looping_ = on; }
  // Current presentation time in seconds.
  virtual double Clock() = 0;
  // Starts (or restarts) output; clears the paused state.
  virtual void Play() = 0;
  virtual void Stop() = 0;
  // Stops and drops all decoding state, so decoding restarts from the
  // channel's current position.
  virtual void Rewind() = 0;
  virtual void ResyncClock(double seconds) = 0;
  virtual void Skip(float seconds) = 0;
  // Toggles: paused → playing, otherwise stop and remember being paused.
  virtual void Pause() {
    if (paused_) {
      paused_ = false;
      Play();
    } else {
      Stop();
      paused_ = true;
    }
  }
  // -1 not able to play, 0 stopped or finished, 1 playing.
  virtual int Status() = 0;

 protected:
  // Read by the worker threads while the caller's thread changes them.
  std::atomic<bool> playing_{false};
  bool paused_ = false;
  bool looping_ = false;  // kept for callers; the decoders never read it
  // The clock base of the action, seconds; written by the worker threads,
  // read by the caller and by the other action.
  std::atomic<double> play_time_{0};
  std::atomic<bool> force_exit_{false};  // tells the worker thread to end
};

class MPEGaudioaction : public MPEGaction {
 public:
  virtual bool DescribeAudio(MPEG_AudioInfo* info) = 0;
  virtual void SetVolume(int volume) = 0;
};

class MPEGvideoaction : public MPEGaction {
 public:
  // The audio action whose Clock() paces the video; null = the wall clock.
  virtual void SetClockSource(MPEGaudioaction* source) { clock_source_ = source; }
  virtual bool DescribeVideo(MPEG_VideoInfo* info) = 0;
  virtual bool SetDisplay(SDL_Surface* surface, SDL_mutex* lock, MOVARA_DisplayCallback callback) = 0;
  virtual void Move(int x, int y) = 0;
  virtual void ScaleXY(int w, int h) = 0;
  virtual void SetDisplayRegion(int x, int y, int w, int h) = 0;
  virtual void RenderFrame(int frame) = 0;
  virtual void RenderFinal(SDL_Surface* surface, int x, int y) = 0;
  // Installs `filter` and returns the previous one, which the caller owns.
  virtual MOVARA_Filter* Filter(MOVARA_Filter* filter) = 0;

 protected:
  std::atomic<MPEGaudioaction*> clock_source_{nullptr};
};

}  // namespace movara::detail

#endif  // MOVARA_BASE_MPEG_ACTION_H
