// The exported player interface: opening, information, errors and commands
// that need no decoding.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "movara.h"
#include "test_util.h"

namespace {

using movara_test::Bytes;
using movara_test::Corpus;
using movara_test::CorpusPath;

// Checks the player's C interface on good, damaged and missing input, then its playback state with
// a picture surface attached. Constructors hand back a handle even when opening fails, so the
// tests read failures through MOVARA_error and MOVARA_status and still delete the handle. OpenData
// feeds a movie from memory, casting away const because the interface takes a plain pointer.
// PlayerShownTest adds SDL's video setup for the tests that really play, where playback runs on a
// thread and state is observed by polling.
MOVARA* OpenData(const Bytes& b) {
  return MOVARA_new_data(const_cast<uint8_t*>(b.data()), static_cast<int>(b.size()), nullptr, 0);
}

TEST(PlayerTest, AllFourConstructorsDescribeTheSameMovie) {
  MOVARA_NEED_CORPUS();
  const std::string path = CorpusPath("sys_160x120_25_ipb_mp2s44.mpg");
  Bytes file = Corpus("sys_160x120_25_ipb_mp2s44.mpg");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  MOVARA* movies[4] = {MOVARA_new(path.c_str(), nullptr, 0), MOVARA_new_descr(fd, nullptr, 0), OpenData(file),
                       MOVARA_new_rwops(SDL_RWFromFile(path.c_str(), "rb"), nullptr, 0)};
  for (MOVARA* m : movies) {
    ASSERT_NE(m, nullptr);
    // No error is reported as a null pointer, not as an empty string.
    EXPECT_EQ(nullptr, MOVARA_error(m));
    MOVARA_Info info;
    MOVARA_getinfo(m, &info);
    EXPECT_EQ(1, info.has_audio);
    EXPECT_EQ(1, info.has_video);
    EXPECT_EQ(160, info.width);
    EXPECT_EQ(120, info.height);
    EXPECT_STREQ("MPEG-1 Layer 2 128kbit/s 44100Hz stereo", info.audio_description);
    EXPECT_EQ(file.size(), info.total_bytes);
    EXPECT_LE(info.byte_position, info.total_bytes);
    // Opening alone has already read some of the source to find the streams, so the position is
    // past 0 before any play call.
    EXPECT_GT(info.byte_position, 0u);
    MOVARA_delete(m);
  }
  // The descriptor stays the caller's.
  EXPECT_EQ(0, lseek(fd, 0, SEEK_SET));
  EXPECT_EQ(0, close(fd));
}

TEST(PlayerTest, DataIsCopied) {
  MOVARA_NEED_CORPUS();
  Bytes file = Corpus("vid_176x144_30_ionly_q2.m1v");
  Bytes scratch = file;
  MOVARA* m = OpenData(scratch);
  // A player that had kept the pointer would now read zeros, or freed memory once the vector gives
  // up its storage.
  std::memset(scratch.data(), 0, scratch.size());
  scratch.clear();
  scratch.shrink_to_fit();
  MOVARA_Info info;
  MOVARA_getinfo(m, &info);
  EXPECT_EQ(176, info.width);
  EXPECT_EQ(0, info.has_audio);
  // Without audio the description is an empty string; a null pointer would fail this check.
  EXPECT_STREQ("", info.audio_description);
  MOVARA_delete(m);
}

struct BadCase {
  const char* name;
  Bytes data;
  // Null where no particular outcome is demanded: such a case only has to survive the calls.
  const char* error;  // expected MOVARA_error text
};

TEST(PlayerTest, BadInputIsReportedNeverFatal) {
  MOVARA_NEED_CORPUS();
  Bytes video = Corpus("vid_176x144_30_ionly_q2.m1v");
  Bytes padding_only;
  for (int i = 0; i < 8; ++i) {
    movara_test::PutPack(&padding_only, i * 0.1);
    // A padding packet of 16 bytes of 0xFF.
    Bytes pad(6 + 16, 0xFF);
    // Start code, then a big-endian length: 0x0010 is the 16 payload bytes that follow.
    const uint8_t head[6] = {0x00, 0x00, 0x01, 0xBE, 0x00, 0x10};
    std::copy(head, head + 6, pad.begin());
    padding_only.insert(padding_only.end(), pad.begin(), pad.end());
  }
  Bytes truncated = movara_test::Mux({{0xE0, &video, 0.1}}, 2000);
  // The pack takes 12 bytes, the system header 15 and the packet header 11, so payload starts at
  // 38 and only 22 bytes of it remain.
  truncated.resize(60);  // inside the first packet
  // The first packet claims 65535 bytes; the file ends long before.
  Bytes overlong = movara_test::Mux({{0xE0, &video, 0.1}}, 2000);
  overlong.resize(3000);
  // Guards the offsets: the packet starts at 12 + 15 = 27, its id is at 30 and its length at 31
  // and 32. A change in the muxer's layout stops the test here instead of corrupting other bytes.
  ASSERT_EQ(0xE0, overlong[30]);
  overlong[31] = overlong[32] = 0xFF;
  Bytes text(5000, 'x');
  const BadCase cases[] = {
      {"empty", {}, "Could not find the beginning of MPEG data\n"},
      {"text", text, "Could not find the beginning of MPEG data\n"},
      {"padding_only", padding_only, "No audio/video stream found in MPEG"},
      {"truncated_packet", truncated, nullptr},
      {"length_past_end", overlong, nullptr},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // For the empty case data() may be null, so the constructor has to cope with a null pointer
    // and size 0.
    MOVARA* m = MOVARA_new_data(const_cast<uint8_t*>(c.data.data()), static_cast<int>(c.data.size()), nullptr, 0);
    ASSERT_NE(m, nullptr);
    const char* e = MOVARA_error(m);
    if (c.error) {
      ASSERT_NE(e, nullptr);
      EXPECT_STREQ(c.error, e);
      EXPECT_EQ(MOVARA_STATUS_ERROR, MOVARA_status(m));
    }
    // Commands on a broken movie do nothing harmful.
    MOVARA_play(m);
    MOVARA_seek(m, 10);
    MOVARA_skip(m, 1.0f);
    MOVARA_rewind(m);
    MOVARA_stop(m);
    MOVARA_Info info;
    MOVARA_getinfo(m, &info);
    MOVARA_delete(m);
  }
}

TEST(PlayerTest, ErrorsOfMissingHandlesAndFiles) {
  MOVARA_NEED_CORPUS();
  // The one call here made without a handle; it answers with a fixed text.
  EXPECT_STREQ("NULL mpeg (unknown error)", MOVARA_error(nullptr));
  MOVARA* m = MOVARA_new("/nonexistent/movie.mpg", nullptr, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(nullptr, MOVARA_error(m));
  EXPECT_EQ(MOVARA_STATUS_ERROR, MOVARA_status(m));
  MOVARA_play(m);
  EXPECT_EQ(nullptr, MOVARA_filter(m, nullptr));
  MOVARA_delete(m);
  MOVARA* d = MOVARA_new_descr(-1, nullptr, 0);
  // The system's own reason for rejecting descriptor -1 must come through unchanged.
  EXPECT_STREQ(std::strerror(EBADF), MOVARA_error(d));
  MOVARA_delete(d);
}

TEST(PlayerTest, DisabledVideoTakesNoFilterAndReportsNoVideoFields) {
  MOVARA_NEED_CORPUS();
  Bytes file = Corpus("sys_160x120_25_ipb_mp2s44.mpg");
  MOVARA* m = OpenData(file);
  MOVARA_enablevideo(m, 0);
  MOVARA_Filter* f = MOVARAfilter_null();
  EXPECT_EQ(nullptr, MOVARA_filter(m, f));
  // A refused filter still belongs to the caller, who frees it through its own destroy function.
  f->destroy(f);
  MOVARA_Info info;
  MOVARA_getinfo(m, &info);
  // has_video tells what the stream contains and stays 1, while the size is cleared with the video
  // disabled.
  EXPECT_EQ(1, info.has_video);
  EXPECT_EQ(0, info.width);
  MOVARA_enableaudio(m, 0);
  MOVARA_getinfo(m, &info);
  EXPECT_STREQ("", info.audio_description);
  MOVARA_delete(m);
}

TEST(PlayerTest, UnseekableSourceFailsSeeksQuietly) {
  MOVARA_NEED_CORPUS();
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  Bytes file = Corpus("vid_176x144_30_ionly_q2.m1v");
  // Nobody reads yet, so the whole file must fit in the pipe's buffer; a larger one would block
  // here.
  ASSERT_EQ(static_cast<ssize_t>(file.size()), write(pipe_fds[1], file.data(), file.size()));
  // Without this close the reader would wait for more data instead of reaching the end.
  close(pipe_fds[1]);
  MOVARA* m = MOVARA_new_descr(pipe_fds[0], nullptr, 0);
  // Closed while the movie is in use, which must go on answering below.
  close(pipe_fds[0]);
  EXPECT_EQ(nullptr, MOVARA_error(m));
  MOVARA_Info info;
  MOVARA_getinfo(m, &info);
  EXPECT_EQ(176, info.width);
  // A pipe has no known length, which is reported as 0.
  EXPECT_EQ(0u, info.total_bytes);
  MOVARA_seek(m, 100);
  MOVARA_rewind(m);
  // A seek that cannot be done must not turn a working movie into a failed one.
  EXPECT_EQ(nullptr, MOVARA_error(m));
  MOVARA_delete(m);
}

}  // namespace

namespace {

// A movie shown on a headless screen of its size.
class PlayerShownTest : public ::testing::Test {
 protected:
  // A skip or failure here keeps the test body from running, but TearDown still follows; SDL_Quit
  // allows that.
  void SetUp() override {
    MOVARA_NEED_CORPUS();
    MOVARA_NEED_HEADLESS_VIDEO();
    ASSERT_EQ(0, SDL_Init(SDL_INIT_VIDEO));
  }
  void TearDown() override { SDL_Quit(); }
  // The caller deletes the returned movie, while the screen belongs to SDL and goes with SDL_Quit.
  // EXPECT is used because ASSERT cannot return from a function with a result.
  MOVARA* Show(const Bytes& file, int w, int h) {
    SDL_Surface* screen = SDL_SetVideoMode(w, h, 32, SDL_SWSURFACE);
    EXPECT_NE(screen, nullptr);
    MOVARA* m = OpenData(file);
    MOVARA_setdisplay(m, screen, nullptr, nullptr);
    return m;
  }
};

TEST_F(PlayerShownTest, LoopingRestartsAFinishedMovieWhenPolled) {
  Bytes file = Corpus("vid_176x144_30_ionly_q2.m1v");  // 4 frames at 30 per second
  MOVARA* m = Show(file, 176, 144);
  EXPECT_EQ(MOVARA_STATUS_STOPPED, MOVARA_status(m));
  MOVARA_play(m);
  EXPECT_EQ(MOVARA_STATUS_PLAYING, MOVARA_status(m));
  // Waits at most 200 * 10 ms = 2 s for a clip of about 0.13 s, so a stuck player fails the next
  // check instead of hanging.
  for (int i = 0; i < 200 && MOVARA_status(m) == MOVARA_STATUS_PLAYING; ++i) SDL_Delay(10);
  EXPECT_EQ(MOVARA_STATUS_STOPPED, MOVARA_status(m));
  MOVARA_Info info;
  MOVARA_getinfo(m, &info);
  EXPECT_EQ(4, info.frame_number);
  EXPECT_NEAR(4.0 / 30, info.play_time, 0.01);
  // Set only after the movie has ended; the status call that follows is what notices the end and
  // starts it again.
  MOVARA_loop(m, 1);
  EXPECT_EQ(MOVARA_STATUS_PLAYING, MOVARA_status(m)) << "restarted from byte 0";
  MOVARA_pause(m);
  EXPECT_EQ(MOVARA_STATUS_STOPPED, MOVARA_status(m)) << "a paused movie does not loop";
  // Pause is a toggle, so the second call resumes.
  MOVARA_pause(m);
  EXPECT_EQ(MOVARA_STATUS_PLAYING, MOVARA_status(m));
  MOVARA_stop(m);
  MOVARA_delete(m);
}

}  // namespace

namespace {

TEST_F(PlayerShownTest, SeekWhilePausedStaysPausedAndBeyondTheEndDoesNothing) {
  Bytes file = Corpus("vid_160x120_25_ipb_bf2.m1v");
  MOVARA* m = Show(file, 160, 120);
  MOVARA_play(m);
  MOVARA_pause(m);
  EXPECT_EQ(MOVARA_STATUS_STOPPED, MOVARA_status(m));
  MOVARA_Info before;
  MOVARA_getinfo(m, &before);
  // One byte past the size; the position is compared before and after to show the request was
  // ignored.
  MOVARA_seek(m, static_cast<int>(file.size()) + 1);
  MOVARA_Info after;
  MOVARA_getinfo(m, &after);
  EXPECT_EQ(before.byte_position, after.byte_position) << "beyond the end: nothing happens";
  // A valid target, halfway through the file: the seek is accepted without ending the pause.
  MOVARA_seek(m, static_cast<int>(file.size() / 2));
  EXPECT_EQ(MOVARA_STATUS_STOPPED, MOVARA_status(m)) << "still paused";
  EXPECT_EQ(nullptr, MOVARA_error(m));
  // Playback must still be resumable after the seek, which shows the pause was kept and the movie
  // not stopped.
  MOVARA_pause(m);
  EXPECT_EQ(MOVARA_STATUS_PLAYING, MOVARA_status(m));
  MOVARA_delete(m);  // stops the thread it started
}

}  // namespace
