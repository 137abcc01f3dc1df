// The public header documents itself: every exported function is preceded by
// a comment saying what it does and returns.
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(PublicHeader, EveryFunctionHasAComment) {
  std::ifstream in(std::string(MEDIA_SOURCE_DIR) + "/brennic/include/brennic.h");
  ASSERT_TRUE(in.good());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  int functions = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].rfind("BRENNIC_API ", 0) != 0) continue;
    ++functions;
    const std::string& above = lines[i - 1];
    EXPECT_TRUE(above.size() >= 2 && above.compare(above.size() - 2, 2, "*/") == 0) << lines[i];
  }
  EXPECT_GT(functions, 100);
}

}  // namespace
