#include "engine/updater.h"

#include <gtest/gtest.h>

#include <regex>

#include "child.h"
#include "engine/plan.h"
#include "engine/space.h"
#include "testutil.h"

namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = detail::renameStep;
    detail::renameStep = std::chrono::milliseconds(1);
  }
  void TearDown() override { detail::renameStep = saved_; }

  release::Updater stage(const std::string& program) {
    writeFile(d / (".tarnok-update/" + crypto::sha256Hex(program) + ".raw"), program);
    auto f = fileFor("TarnokUpdater.exe", program);
    return release::Updater{"1.0.12", f.SHA256, f.Size, f.ZSize, ""};
  }

  TempDir d;
  std::chrono::milliseconds saved_;
};

TEST_F(UpdaterTest, ReplacesTheProgramAndKeepsTheOldAside) {
  auto up = stage("new program");
  writeFile(d / "TarnokUpdater.exe", "old program");
  writeFile(d / "TarnokUpdater.exe.old", "stale copy");
  auto moved = ReplaceUpdater(d.path(), up);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, "TarnokUpdater.exe.old");
  EXPECT_EQ(readFile(d / "TarnokUpdater.exe"), "new program");
  EXPECT_EQ(readFile(d / "TarnokUpdater.exe.old"), "old program");
  EXPECT_FALSE(fs::exists(d / "TarnokUpdater.exe.new"));
  EXPECT_TRUE(fs::exists(d / (".tarnok-update/" + up.SHA256 + ".raw"))) << "the blob stays for the staging cleanup";
}

// Between moving the old program aside and putting the new one in place, something
// takes the name (here a folder, which neither rename can replace on any system).
std::filesystem::path blockedDir;
int renames = 0;
void blockTheName(const char* op) {
  if (std::string(op) == "rename" && ++renames == 3) {  // .new written, old moved aside
    std::filesystem::create_directories(blockedDir / "TarnokUpdater.exe" / "x");
  }
}

TEST_F(UpdaterTest, FailedSwapKeepsAProgramAndTheNextStartPutsItBack) {
  for (bool haveNew : {true, false}) {
    SCOPED_TRACE(haveNew ? "from the new copy" : "from the old copy");
    fs::remove_all(d / "TarnokUpdater.exe");
    auto up = stage("new program");
    writeFile(d / "TarnokUpdater.exe", "old program");
    blockedDir = d.path();
    renames = 0;
    detail::setOpHook(blockTheName);
    auto moved = ReplaceUpdater(d.path(), up);
    detail::setOpHook(nullptr);
    ASSERT_FALSE(moved);
    // Neither copy is lost: the verified new one and the old one under its aside name.
    EXPECT_EQ(readFile(d / "TarnokUpdater.exe.new"), "new program");
    EXPECT_EQ(readFile(d / "TarnokUpdater.exe.old"), "old program");

    fs::remove_all(d / "TarnokUpdater.exe");  // the obstacle goes away
    if (!haveNew) fs::remove(d / "TarnokUpdater.exe.new");
    ASSERT_TRUE(RestoreUpdater(d.path()));
    EXPECT_EQ(readFile(d / "TarnokUpdater.exe"), haveNew ? "new program" : "old program");
    ASSERT_TRUE(RestoreUpdater(d.path()));  // a present program is left alone
    EXPECT_EQ(readFile(d / "TarnokUpdater.exe"), haveNew ? "new program" : "old program");
    fs::remove(d / "TarnokUpdater.exe.old");
    fs::remove(d / "TarnokUpdater.exe.new");
  }
}

TEST_F(UpdaterTest, NoProgramInTheFolder) {
  auto up = stage("new program");
  auto moved = ReplaceUpdater(d.path(), up);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "");
  EXPECT_EQ(readFile(d / "TarnokUpdater.exe"), "new program");
}

TEST_F(UpdaterTest, CorruptBlobIsFoundBeforeAnythingMoves) {
  auto up = stage("new program");
  writeFile(d / (".tarnok-update/" + up.SHA256 + ".raw"), "new PROGRAM");
  writeFile(d / "TarnokUpdater.exe", "old program");
  auto moved = ReplaceUpdater(d.path(), up);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "TarnokUpdater.exe: obsah nesedí s podepsaným vydáním");
  EXPECT_EQ(readFile(d / "TarnokUpdater.exe"), "old program");
  EXPECT_FALSE(fs::exists(d / "TarnokUpdater.exe.new"));
  EXPECT_FALSE(fs::exists(d / "TarnokUpdater.exe.old"));
}

// When the first ".old" name can be neither deleted nor replaced, a name with eight
// hexadecimal digits is used.
TEST_F(UpdaterTest, MoveAsideFallsBackToAFreshName) {
  writeFile(d / "TarnokUpdater.exe", "running");
  writeFile(d / "TarnokUpdater.exe.old/busy", "cannot go");
  auto root = Root::Open(d.path());
  auto moved = MoveAside(*root, "TarnokUpdater.exe");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_TRUE(std::regex_match(*moved, std::regex("TarnokUpdater\\.exe\\.[0-9a-f]{8}\\.old"))) << *moved;
  EXPECT_EQ(readFile(d / *moved), "running");
  EXPECT_EQ(*MoveAside(*root, "TarnokUpdater.exe"), "") << "nothing left to move";

  // OldCopies finds both forms and nothing else.
  writeFile(d / "TarnokUpdater.exe", "x");
  writeFile(d / "TarnokUpdater.exe.new", "x");
  std::vector<std::string> names;
  for (auto& p : OldCopies(d.path(), "TarnokUpdater.exe")) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{*moved, "TarnokUpdater.exe.old"}));
  EXPECT_TRUE(OldCopies(d / "missing", "TarnokUpdater.exe").empty());
}

TEST_F(UpdaterTest, RenameRetryGivesUp) {
  writeFile(d / "a", "a");
  writeFile(d / "dir/inside", "x");
  auto root = Root::Open(d.path());
  EXPECT_FALSE(renameRetry(*root, "a", "dir"));
  EXPECT_EQ(readFile(d / "a"), "a");
  EXPECT_TRUE(renameRetry(*root, "a", "b"));
}

#ifdef _WIN32
// Windows lets a running program be renamed, not deleted: this is how the updater
// steps aside for its new version.
TEST_F(UpdaterTest, RunningProgramIsMovedAside) {
  fs::path self = selfDir();
  std::string name;
  {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    name = pathToUTF8(fs::path(std::wstring(buf, n)).filename());
  }
  auto root = Root::Open(self);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->remove(name)) << "a running program cannot be deleted";
  auto moved = MoveAside(*root, name);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_FALSE(moved->empty());
  bool listed = false;
  for (auto& p : OldCopies(self, name)) listed |= p.filename() == pathFromUTF8(*moved);
  EXPECT_TRUE(listed);
  ASSERT_TRUE(renameRetry(*root, *moved, name));  // put the test program back
}
#endif

}  // namespace
}  // namespace tarnok::engine

#ifdef _WIN32
namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A program that holds the updater without delete sharing: it cannot be moved aside,
// and nothing changes.
TEST_F(UpdaterTest, HeldProgramCannotBeMovedAside) {
  auto up = stage("new program");
  writeFile(d / "TarnokUpdater.exe", "old program");
  Child holder;
  ASSERT_TRUE(holder.start(helperPath(), {"hold", pathToUTF8(d / "TarnokUpdater.exe"), pathToUTF8(d / "held")}));
  ASSERT_TRUE(waitForFile(d / "held"));
  auto moved = ReplaceUpdater(d.path(), up);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(inUse(moved.error())) << moved.error().text();
  holder.kill();
  EXPECT_EQ(readFile(d / "TarnokUpdater.exe"), "old program");
  EXPECT_FALSE(fs::exists(d / "TarnokUpdater.exe.new"));
  EXPECT_TRUE(OldCopies(d.path(), "TarnokUpdater.exe").empty());
}

// A scanner that opens the running program for a moment is waited out by the swap's
// own retries, at their real pace.
TEST_F(UpdaterTest, BriefHoldOnTheProgramIsWaitedOut) {
  detail::renameStep = std::chrono::milliseconds(150);
  auto up = stage("new program");
  writeFile(d / "TarnokUpdater.exe", "old program");
  Child holder;
  ASSERT_TRUE(
      holder.start(helperPath(), {"hold", pathToUTF8(d / "TarnokUpdater.exe"), pathToUTF8(d / "held"), "300"}));
  ASSERT_TRUE(waitForFile(d / "held"));
  auto moved = ReplaceUpdater(d.path(), up);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(readFile(d / "TarnokUpdater.exe"), "new program");
  EXPECT_EQ(readFile(d / *moved), "old program");
  EXPECT_FALSE(fs::exists(d / "TarnokUpdater.exe.new"));
}

}  // namespace
}  // namespace tarnok::engine
#endif
