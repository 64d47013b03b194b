/*
 * Opens the log in a temporary folder, writes a line, closes it through the function openLogIn
 * returned, and then inspects the files on disk.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include "../files.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "base/paths.h"

namespace tarnok {
namespace {

namespace fs = std::filesystem;

using tarnok::testing::slurp;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tarnok-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that never reached TearDown may have left behind.
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(LogTest, LinesHaveLocalTimePrefixAndFolderIsCreated) {
  // Neither dir nor its subfolder exists yet, so opening has to create both.
  auto close = openLogIn(dir / "Tarnok", false);
  logLine("hello");
  close();
  std::string got = slurp(dir / "Tarnok" / "updater.log");
  // regex_match must cover the whole file, so a second line would fail too.
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n)"))) << got;
}

TEST_F(LogTest, RotatesOnlyAboveOneMebibyte) {
  fs::create_directories(dir);
  for (size_t size : {1048576u, 1048577u}) {
    bool rotated = size > 1048576;
    fs::remove(dir / "updater.log.1");
    // An older generation is in the way, and the size check below proves it was replaced.
    if (rotated) std::ofstream(dir / "updater.log.1") << "older generation";
    { std::ofstream(dir / "updater.log", std::ios::binary) << std::string(size, 'x'); }
    auto close = openLogIn(dir, false);
    logLine("next");
    close();
    EXPECT_EQ(fs::exists(dir / "updater.log.1"), rotated) << size;
    if (rotated) {
      EXPECT_EQ(fs::file_size(dir / "updater.log.1"), size);
      // Only the new line, about 25 bytes, may be in the fresh file.
      EXPECT_LT(fs::file_size(dir / "updater.log"), 100u);
    } else {
      EXPECT_GT(fs::file_size(dir / "updater.log"), size);
    }
  }
}

}  // namespace
}  // namespace tarnok
