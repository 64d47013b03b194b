// A release that moves, copies or renames contents: what the player holds already is
// copied from the installed file, never downloaded again, and a source that no longer
// holds what its record says is never trusted.
#include "engine/reuse.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crash_fixture.h"
#include "engine/apply.h"
#include "engine/fetch.h"
#include "engine/preload.h"
#include "fake_fetcher.h"

namespace tarnok::engine {
namespace {

using namespace testing;

class Reuse : public ::testing::Test {
 protected:
  void SetUp() override {
    game = t / "game";
    state = installRelease1(game);
    one = crashRelease(1);
  }
  // Release 1 with the map moved, the art copied to a second path and Client.exe
  // renamed; one new file only.
  release::Release reorganised() {
    auto r = crashRelease(1);
    r.Version = "2024.07.01.1";
    std::vector<release::File> files;
    for (auto f : r.Files) {
      if (f.Path == "obsolete.dat") continue;
      if (f.Path == "data/maps/map0.mul") f.Path = "data/maps/new/map0.mul";
      if (f.Path == "Client.exe") f.Path = "Game.exe";
      files.push_back(f);
      if (f.Path == "data/art.mul") {
        f.Path = "data/art-copy.mul";
        files.push_back(f);
      }
    }
    files.push_back(fileFor("new.txt", "only this is new"));
    fetcher.add(files.back().SHA256, gzip("only this is new"));
    fresh = files.back();
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return toLower(a.Path) < toLower(b.Path); });
    r.Files = files;
    r.Remove = {"Client.exe", "data/maps/map0.mul", "obsolete.dat"};
    return r;
  }
  // One whole update; the blob requests it made.
  std::vector<std::string> update(const release::Release& r, int wantCopied, const std::string& unchecked = "") {
    auto st = LoadState(game);
    EXPECT_TRUE(st);
    auto plan = MakePlan(Cancel(), game, r, *st, "windows", false, nullptr);
    EXPECT_TRUE(plan) << plan.error().text();
    size_t before = fetcher.calls().size();
    EXPECT_EQ(CopyLocal(Cancel(), game, *plan), wantCopied);
    EXPECT_TRUE(Fetch(Cancel(), game, *plan, fetcher, 2, nullptr));
    auto applied = Apply(game, r, *plan, *st, "windows");
    EXPECT_TRUE(applied) << applied.error().text();
    std::vector<std::string> asked;
    for (size_t i = before; i < fetcher.calls().size(); i++) asked.push_back(fetcher.calls()[i].sha);
    for (auto& f : r.Files)
      if (!f.Seed && f.Path != unchecked) EXPECT_EQ(sha256Of(readFile(game / pathFromUTF8(f.Path))), f.SHA256) << f.Path;
    return asked;
  }
  static std::string sha256Of(const std::string& s) { return crypto::sha256Hex(s); }

  TempDir t;
  fs::path game;
  State state;
  release::Release one;
  release::File fresh;
  FakeFetcher fetcher;
};

TEST_F(Reuse, MovedCopiedAndRenamedContentsAreCopiedNotDownloaded) {
  auto r = reorganised();
  auto st = LoadState(game);
  auto plan = MakePlan(Cancel(), game, r, *st, "windows", false, nullptr);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->Local.size(), 3u) << "the map, the art and the client";
  EXPECT_EQ(plan->ZBytes, fresh.ZSize) << "only the new file is a download";
  auto asked = update(r, 3);
  EXPECT_EQ(asked, std::vector<std::string>{fresh.SHA256});
  EXPECT_FALSE(fs::exists(game / "Client.exe"));
  EXPECT_EQ(readFile(game / "data/my-notes.txt"), "the player's notes");
}

// A source is taken on its record's word only while size and time still match it; one
// whose bytes changed behind an unchanged size and time fails its check as it is copied,
// and the content is downloaded instead. Nothing wrong is ever put in place.
TEST_F(Reuse, ASourceThatChangedIsNotUsedOrFallsBackToADownload) {
  auto r = reorganised();
  for (auto& f : crashRelease(1).Files) fetcher.add(f.SHA256, gzip(f.Seed ? "x" : crashContent(f.Path, 1)));
  const fs::path map = game / "data/maps/map0.mul", art = game / "data/art.mul";
  // A new modification time: no longer vouched for, so no source.
  setMTime(map, 1'000'000'000LL);
  // Other bytes of the same length under the old time: vouched, but not the content.
  auto stArt = Root::Open(game)->lstat(nativePath("data/art.mul"));
  std::string bytes = readFile(art);
  bytes[bytes.size() / 2] ^= 1;
  writeFile(art, bytes);
  setMTime(art, stArt->mtime);

  auto st = LoadState(game);
  auto plan = MakePlan(Cancel(), game, r, *st, "windows", false, nullptr);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->Local.count(crashRelease(1).Files[2].SHA256), 0u) << "the touched map is no source";
  // Only the client is served from the folder. The art's own path is vouched for by its
  // record, so an ordinary pass leaves it (a repair finds it); its copy is downloaded.
  auto asked = update(r, 1, "data/art.mul");
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> want;
  for (auto& f : r.Files)
    if (f.Path == "data/maps/new/map0.mul" || f.Path == "data/art-copy.mul" || f.Path == "new.txt")
      want.push_back(f.SHA256);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(asked, want);
}

}  // namespace
}  // namespace tarnok::engine
