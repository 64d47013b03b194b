/*
 * Checks the helpers around an updater pass: when to ask about the helper, how its version line is
 * read, how arguments are deduplicated, what a report holds, and whether a game folder can be
 * written. The folder tests work on real directories under the system temp folder and remove them
 * afterwards. The denied-folder test goes one step further and passes the error from writable
 * through friendly, so the two must agree on how the error number is carried.
 */
#include "app/pass.h"
#include "app/texts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/timefmt.h"

namespace tarnok::app {
namespace {

namespace fs = std::filesystem;

// A week is 604800 seconds. The cases stay 60 seconds clear of that limit on both sides, so the
// time the test itself takes cannot flip a result.
TEST(Pass, HelperAskDueAfterAWeekOrForAnUnreadableTime) {
  struct {
    std::string asked;
    bool want;
  } cases[] = {
      {"", true},
      {"yesterday", true},
      {formatRFC3339(nowUnix() - 3600), false},
      {formatRFC3339(nowUnix() - 604800 + 60), false},
      {formatRFC3339(nowUnix() - 604801 - 60), true},
  };
  for (auto& c : cases) EXPECT_EQ(helperAskDue(c.asked), c.want) << c.asked;
}

// The line must be exactly the program name and one version word. Tabs, spaces and CR LF around
// them are ignored, while a third word or another name gives an empty string.
TEST(Pass, ParseUpdaterVersion) {
  struct {
    const char *out, *want;
  } cases[] = {
      {"TarnokUpdater 1.0.11\n", "1.0.11"}, {"  TarnokUpdater\t 1.2.3 \r\n", "1.2.3"}, {"TarnokUpdater", ""},
      {"TarnokUpdater 1.0 extra", ""},     {"Other 1.0.11", ""},                      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(parseUpdaterVersion(c.out), c.want) << c.out;
}

TEST(Pass, DedupeKeepsFirstOccurrences) {
  EXPECT_EQ(dedupe({"--cli", "--after-update", "--dir", "C:\\x", "--after-update"}),
            (std::vector<std::string>{"--cli", "--after-update", "--dir", "C:\\x"}));
}

TEST(Pass, ReportCarriesThePlanAndCapsModified) {
  engine::Plan plan;
  plan.Need.resize(3);
  plan.ZBytes = 12345;
  // Paths f0 to f59 go in and the first 50 are kept, so the last one left is f49.
  for (int i = 0; i < 60; i++) plan.Modified.push_back("data/f" + std::to_string(i));
  // Starting 2.5 seconds in the past shows that part seconds are dropped: 2.5 becomes 2, with
  // almost half a second to spare for a slow run.
  auto r = buildReport("2026.12.01.1", "failed", plan, Clock::now() - std::chrono::milliseconds(2500),
                       Error::New(std::string(400, 'e')));
  EXPECT_EQ(r.Release, "2026.12.01.1");
  EXPECT_EQ(r.Result, "failed");
  EXPECT_EQ(r.Files, 3);
  EXPECT_EQ(r.Bytes, 12345);
  EXPECT_EQ(r.Seconds, 2);
  ASSERT_EQ(r.Modified.size(), 50u);
  EXPECT_EQ(r.Modified.back(), "data/f49");
  EXPECT_EQ(r.Error.size(), 400u);  // the web client cuts it when sending
  EXPECT_TRUE(buildReport("v", "ok", engine::Plan{}, Clock::now(), Error()).Error.empty());
}

TEST(Pass, WritableMakesTheFolderAndLeavesNothing) {
  fs::path dir = fs::temp_directory_path() / "tarnok-writable" / "a" / "b";
  // Clears leftovers of an earlier run, so writable has to create the nested levels itself.
  fs::remove_all(dir.parent_path().parent_path());
  ASSERT_TRUE(writable(dir.string()));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir.parent_path().parent_path());
}

TEST(Pass, AFolderThatCannotBeCreatedGetsTheCzechPermissionText) {
  // The kernel's own folder refuses new entries even to an administrator; the C++
  // library reports that as an errno value, which must not be read as a Windows code.
#ifdef _WIN32
  const std::string dir = "Z:\\sys\\tarnok-denied\\hra";
#else
  const std::string dir = "/sys/tarnok-denied/hra";
#endif
  Status st = writable(dir);
  ASSERT_FALSE(st);
  // The added prefix must not hide the error number from friendly.
  EXPECT_EQ(friendly(st.error().Wrap("game folder")),
            "Windows nedovolil zápis do složky hry. Spusť znovu TarnokSetup.exe, opraví práva složky.")
      << st.error().text();
}

TEST(Pass, SameDirIgnoresCaseAndSpelling) {
  fs::path dir = fs::temp_directory_path() / "tarnok-samedir";
  fs::create_directories(dir / "x");
  EXPECT_TRUE(sameDir(dir.string(), (dir / "x" / "..").string()));
  EXPECT_FALSE(sameDir(dir.string(), (dir / "x").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnok::app
