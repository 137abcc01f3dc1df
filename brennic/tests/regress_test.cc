// The regression inputs of tests/regress/: every row of the table in its
// README.md runs one harness over one file and checks the outcome there.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "fuzz_harness.h"
#include "test_support.h"

namespace {

struct RegressCase {
  std::string file, harness, outcome, message;
};

void PrintTo(const RegressCase& c, std::ostream* os) { *os << c.file << " (" << c.harness << ")"; }

std::string RegressDir() { return std::string(MEDIA_SOURCE_DIR) + "/brennic/tests/regress"; }

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  const size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The rows of the README's table (the lines that start with "| " after the
// header and its rule).
std::vector<RegressCase> ReadTable() {
  std::ifstream in(RegressDir() + "/README.md");
  std::vector<RegressCase> rows;
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    if (line.rfind("| ", 0) != 0) continue;
    if (seen++ < 2) continue;  // header and rule
    std::vector<std::string> cells;
    std::stringstream ss(line.substr(1));
    std::string cell;
    while (std::getline(ss, cell, '|')) cells.push_back(Trim(cell));
    if (cells.size() >= 4) rows.push_back({cells[0], cells[1], cells[2], cells[3]});
  }
  return rows;
}

class Regress : public ::testing::TestWithParam<RegressCase> {};

TEST_P(Regress, DoesWhatTheTableSays) {
  const RegressCase& c = GetParam();
  const std::vector<uint8_t> bytes = brennic_test::ReadFileBytes(RegressDir() + "/" + c.file);
  ASSERT_FALSE(bytes.empty()) << c.file;
  brennic_test::MessageLog log;
  if (c.harness == "read") {
    brennic_harness::ReadAll(bytes.data(), bytes.size());
  } else if (c.harness == "decode") {
    brennic_harness::DecodeAll(bytes.data(), bytes.size());
  } else if (c.harness == "rewrite") {
    brennic_harness::RewriteAll(bytes.data(), bytes.size());
  } else {
    FAIL() << "unknown harness " << c.harness;
  }
  if (c.outcome == "read") {
    EXPECT_TRUE(log.errors.empty()) << log.All();
    EXPECT_TRUE(c.message.empty() || log.HasWarning(c.message)) << log.All();
  } else if (c.outcome == "warn") {
    EXPECT_TRUE(log.HasWarning(c.message)) << log.All();
  } else if (c.outcome == "fail") {
    EXPECT_TRUE(log.HasError(c.message)) << log.All();
  } else {
    FAIL() << "unknown outcome " << c.outcome;
  }
}

std::string CaseName(const ::testing::TestParamInfo<RegressCase>& info) {
  std::string name = info.param.file + "_" + info.param.harness;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, Regress, ::testing::ValuesIn(ReadTable()), CaseName);

// Every file of the folder has a row, and every row a file.
TEST(RegressTable, CoversTheFolder) {
  std::set<std::string> files, listed;
  for (const auto& entry : std::filesystem::directory_iterator(RegressDir()))
    if (entry.path().filename() != "README.md") files.insert(entry.path().filename().string());
  for (const RegressCase& c : ReadTable()) listed.insert(c.file);
  EXPECT_EQ(files, listed);
}

}  // namespace
