// Every small input of tests/regress/ against its row of EXPECTED.tsv:
// what the player reports on opening it, its error text, and how many
// pictures it shows when stepped frame by frame; then a seek into its
// middle and its sound mixed to the end, which must simply come back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "movara.h"
#include "audio_test_util.h"

namespace {

const std::string kRegressDir = std::string(MEDIA_SOURCE_DIR) + "/movara/tests/regress/";

struct RegressCase {
  std::string file;
  int video = 0, audio = 0;
  int frames = -1;    // -1: not stepped
  std::string error;  // empty: none expected
};

std::vector<RegressCase> ReadTable() {
  std::vector<RegressCase> cases;
  std::ifstream in(kRegressDir + "EXPECTED.tsv");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    RegressCase c;
    std::string frames;
    std::getline(fields, c.file, '\t');
    fields >> c.video >> c.audio >> frames;
    fields.ignore(1);
    std::getline(fields, c.error);
    c.frames = frames == "-" ? -1 : std::stoi(frames);
    if (c.error == "-") c.error.clear();
    cases.push_back(c);
  }
  return cases;
}

// The pictures shown while stepping: after MOVARA_renderFrame(n) the frame
// number is n + 1 exactly when picture n was there.
int StepFrames(MOVARA* mpeg, const MOVARA_Info& info) {
  SDL_Surface* screen = SDL_SetVideoMode(info.width > 0 ? info.width : 16, info.height > 0 ? info.height : 16, 32,
                                         SDL_SWSURFACE);
  if (!screen) return -1;
  MOVARA_setdisplay(mpeg, screen, nullptr, nullptr);
  for (int n = 0; n < 100000; ++n) {
    MOVARA_renderFrame(mpeg, n);
    MOVARA_Info now;
    MOVARA_getinfo(mpeg, &now);
    if (now.frame_number <= n) return now.frame_number;
  }
  return -1;
}

TEST(RegressTest, EveryInputDoesWhatItsRowSays) {
  std::vector<RegressCase> cases = ReadTable();
  ASSERT_FALSE(cases.empty()) << "no table at " << kRegressDir;
  MOVARA_NEED_HEADLESS_VIDEO();
  ASSERT_EQ(0, SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  for (const RegressCase& c : cases) {
    SCOPED_TRACE(c.file);
    MOVARA_Info info;
    MOVARA* mpeg = MOVARA_new((kRegressDir + c.file).c_str(), &info, 0);
    const char* error = MOVARA_error(mpeg);
    if (c.error.empty()) {
      EXPECT_EQ(nullptr, error) << error;
    } else {
      ASSERT_NE(nullptr, error);
      EXPECT_NE(std::string::npos, std::string(error).find(c.error)) << error;
    }
    EXPECT_EQ(c.video, info.has_video);
    EXPECT_EQ(c.audio, info.has_audio);
    if (c.frames >= 0) {
      EXPECT_EQ(c.frames, StepFrames(mpeg, info));
      MOVARA_seek(mpeg, static_cast<int>(info.total_bytes / 2));
      MOVARA_renderFrame(mpeg, 1 << 20);
    }
    MOVARA_delete(mpeg);
    if (c.audio) {
      MOVARA* sound = MOVARA_new((kRegressDir + c.file).c_str(), nullptr, 0);
      movara_test::MixAll(sound);
      MOVARA_delete(sound);
    }
  }
  SDL_Quit();
}

TEST(RegressTest, EveryInputHasARow) {
  std::set<std::string> rows, files;
  for (const RegressCase& c : ReadTable()) rows.insert(c.file);
  for (const auto& e : std::filesystem::directory_iterator(kRegressDir)) {
    if (e.path().filename() != "EXPECTED.tsv") files.insert(e.path().filename().string());
  }
  EXPECT_EQ(files, rows);
}

}  // namespace
