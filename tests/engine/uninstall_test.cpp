#include "engine/uninstall.h"

#include <gtest/gtest.h>

#include "child.h"
#include "engine/state.h"
#include "testutil.h"

namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A game folder as Apply leaves it, plus the player's own things.
void install(const TempDir& d, const std::vector<std::string>& files) {
  State s;
  s.Installation = newUUID();
  s.Release = "2024.05.01.1";
  for (auto& f : files) {
    writeFile(d / f, "game " + f);
    s.Files[toLower(f)] = Entry{f, 1, 1, std::string(64, 'a')};
  }
  s.seed("Macros/seed.cfg");
  ASSERT_TRUE(s.Save(d.path()));
}

TEST(Uninstall, DeletesExactlyTheListedFiles) {
  TempDir t;
  auto game = t / "game";
  fs::create_directories(game);
  std::vector<std::string> files = {"Client.exe", "data/maps/map0.mul", "data/maps/map1.mul", "Macros/x.mac",
                                    "already/deleted.txt"};
  {
    State s;
    s.Installation = newUUID();
    for (auto& f : files) {
      if (f != "already/deleted.txt") writeFile(game / pathFromUTF8(f), "game");
      s.Files[toLower(f)] = Entry{f, 1, 1, std::string(64, 'a')};
    }
    // Paths no release could hold are never touched, and their entries go.
    writeFile(t / "outside.txt", "keep");
    s.Files["../outside.txt"] = Entry{"../outside.txt", 1, 1, ""};
    s.Files["data\\maps"] = Entry{"data\\maps", 1, 1, ""};
    s.Files["abs"] = Entry{pathToUTF8(t / "outside.txt"), 1, 1, ""};
    ASSERT_TRUE(s.Save(game));
  }
  writeFile(game / "Macros/seed.cfg", "the player's");
  writeFile(game / "TarnokUpdater.exe", "updater");
  writeFile(game / ".tarnok-update/x.raw", "staged");
  writeFile(game / ".tarnok-preload/ab/ab.raw", "the next release, fetched before its day");
  auto r = Uninstall(game);
  EXPECT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Deleted, 4);
  EXPECT_FALSE(fs::exists(game / "data")) << "folders that held only game files go";
  EXPECT_FALSE(fs::exists(game / "already"));
  EXPECT_EQ(readFile(game / "Macros/seed.cfg"), "the player's");
  EXPECT_TRUE(fs::exists(game / "TarnokUpdater.exe"));
  EXPECT_FALSE(fs::exists(game / ".tarnok-update"));
  EXPECT_FALSE(fs::exists(game / ".tarnok-preload"));
  EXPECT_FALSE(fs::exists(game / "tarnok-updater.json"));
  EXPECT_EQ(readFile(t / "outside.txt"), "keep");

  // Nothing left to do: no state, nothing deleted, the folder itself stays.
  fs::remove_all(game / "Macros");
  fs::remove(game / "TarnokUpdater.exe");
  writeFile(game / ".tarnok-update/y.raw", "staged");
  auto again = Uninstall(game);
  EXPECT_FALSE(again.Err);
  EXPECT_EQ(again.Deleted, 0);
  EXPECT_FALSE(fs::exists(game / ".tarnok-update"));
  EXPECT_TRUE(fs::is_directory(game));
  EXPECT_TRUE(Uninstall(t / "missing").Err);
}

// A file that cannot be deleted stays, is the error, and is all the new state lists.
TEST(Uninstall, PartialFailureKeepsOnlyTheUndeletable) {
  TempDir d;
  install(d, {"a.txt", "data/busy.mul", "data/z.txt"});
#ifdef _WIN32
  Child holder;
  ASSERT_TRUE(holder.start(helperPath(), {"hold", pathToUTF8(d / "data/busy.mul"), pathToUTF8(d / "held")}));
  ASSERT_TRUE(waitForFile(d / "held"));
#else
  // Natively a non-empty folder under a file's name cannot be deleted as a file.
  fs::remove(d / "data/busy.mul");
  writeFile(d / "data/busy.mul/inside", "x");
#endif
  auto r = Uninstall(d.path());
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Deleted, 2);
  EXPECT_TRUE(fs::exists(d / "data/busy.mul"));
  auto s = LoadState(d.path());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Files.size(), 1u);
  EXPECT_EQ(s->Files.begin()->second.Path, "data/busy.mul");
  EXPECT_EQ(s->Release, "2024.05.01.1");
  EXPECT_TRUE(s->Seeds.count("macros/seed.cfg"));
#ifdef _WIN32
  holder.kill();
#else
  fs::remove_all(d / "data/busy.mul");
  writeFile(d / "data/busy.mul", "x");
#endif
  auto again = Uninstall(d.path());
  EXPECT_FALSE(again.Err) << again.Err.text();
  EXPECT_EQ(again.Deleted, 1);
  EXPECT_FALSE(fs::exists(d / "data"));
  EXPECT_FALSE(fs::exists(d / "tarnok-updater.json"));
}

#ifdef _WIN32
// A scanner's brief hold on a game file is waited out: everything goes.
TEST(Uninstall, BriefHoldIsWaitedOut) {
  TempDir d;
  install(d, {"a.txt", "data/busy.mul"});
  Child holder;
  ASSERT_TRUE(holder.start(helperPath(), {"hold", pathToUTF8(d / "data/busy.mul"), pathToUTF8(d / "held"), "300"}));
  ASSERT_TRUE(waitForFile(d / "held"));
  auto r = Uninstall(d.path());
  EXPECT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Deleted, 2);
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_FALSE(fs::exists(d / "data"));
}
#endif

}  // namespace
}  // namespace tarnok::engine
