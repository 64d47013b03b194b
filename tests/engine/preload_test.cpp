// The next release fetched before its day: the game and its state stay as they are
// whatever happens meanwhile, and on the day only checked contents are used.
#include "engine/preload.h"

#include <gtest/gtest.h>

#include <map>

#include "child.h"
#include "crash_fixture.h"
#include "engine/apply.h"
#include "engine/fetch.h"
#include "fake_fetcher.h"
#include "links.h"

namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Every file of the game folder but the pre-load, with its bytes.
std::map<std::string, std::string> gameFiles(const fs::path& game) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(game); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == kPreload) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[pathToUTF8(fs::relative(it->path(), game))] = readFile(it->path());
  }
  return out;
}

// The blob files in the pre-load folder.
std::vector<std::string> preloadNames(const fs::path& game) {
  std::vector<std::string> out;
  if (!fs::exists(game / kPreload)) return out;
  for (auto& e : fs::recursive_directory_iterator(game / kPreload)) {
    std::string name = pathToUTF8(e.path().filename());
    if (!e.is_directory() && name.size() > 64 && !endsWith(name, ".done")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Preload : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = detail::retryUnit;
    detail::retryUnit = std::chrono::milliseconds(1);
    game = t / "game";
    state = installRelease1(game);
    fetcher.blobs = crashBlobs();
  }
  void TearDown() override { detail::retryUnit = saved_; }

  Status preloadAll() {
    Plan plan = PlanPreload(game, rel, state, "windows");
    return Fetch(Cancel(), game, plan, fetcher, 2, nullptr, nullptr, kPreload);
  }
  // The day: release 2 arrives; what the pass downloads, and the game after it.
  void updateToRelease2(int wantPreloaded, int64_t wantZBytes, size_t wantCalls) {
    auto two = crashRelease(2);
    auto s = LoadState(game);
    ASSERT_TRUE(s);
    auto plan = MakePlan(Cancel(), game, two, *s, "windows", false, nullptr);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(AdoptPreloaded(game, *plan), wantPreloaded);
    EXPECT_EQ(plan->ZBytes, wantZBytes);
    size_t before = fetcher.calls().size();
    ASSERT_TRUE(Fetch(Cancel(), game, *plan, fetcher, 2, nullptr));
    EXPECT_EQ(fetcher.calls().size() - before, wantCalls);
    auto st = Apply(game, two, *plan, *s, "windows");
    ASSERT_TRUE(st) << st.error().text();
    for (auto& p : crashPaths()) EXPECT_EQ(readFile(game / pathFromUTF8(p)), crashContent(p, 2)) << p;
    EXPECT_EQ(readFile(game / "seed.cfg"), "the player's settings");
    EXPECT_EQ(readFile(game / "data/my-notes.txt"), "the player's notes");
    EXPECT_EQ(LoadState(game)->Release, two.Version);
  }

  TempDir t;
  fs::path game;
  State state;
  release::Release rel = crashReleaseWithNext();
  FakeFetcher fetcher;
  std::chrono::milliseconds saved_;
};

TEST_F(Preload, KilledAtAnyOperationNeverChangesTheGameAndResumes) {
  const auto before = gameFiles(game);
  const size_t contents = rel.Next->Files.size();
  int kills = 0;
  for (int k = 1; k < 200; k++) {
    SCOPED_TRACE(cat("killed at operation ", k));
    fs::remove_all(game / kPreload);
    Child c;
    ASSERT_TRUE(c.start(helperPath(), {"preload", pathToUTF8(game), std::to_string(k)}));
    int code = c.wait();
    ASSERT_TRUE(code == 0 || code == kKilled) << "the helper failed on its own: " << code;
    EXPECT_EQ(gameFiles(game), before) << "the game and its state stay the installed release";
    if (code == 0) break;  // the pre-load finished before the k-th operation: every point was tried
    kills++;

    // The next start picks up where it stopped and fetches only what is missing.
    size_t calls = fetcher.calls().size();
    Plan rest = PlanPreload(game, rel, state, "windows");
    EXPECT_LE(rest.Need.size(), contents);
    ASSERT_TRUE(Fetch(Cancel(), game, rest, fetcher, 2, nullptr, nullptr, kPreload));
    EXPECT_LE(fetcher.calls().size() - calls, rest.Need.size());
    EXPECT_TRUE(PlanPreload(game, rel, state, "windows").Need.empty());
    EXPECT_EQ(gameFiles(game), before);
    // What a killed download left beside a finished content goes at the next tidying.
    ClearStalePreload(game, rel, "windows");
    for (auto& n : preloadNames(game)) EXPECT_TRUE(endsWith(n, ".raw")) << n;
  }
  EXPECT_GE(kills, 4);
  EXPECT_EQ(preloadNames(game).size(), contents);
  updateToRelease2(int(contents), 0, 0);
}

TEST_F(Preload, TheDayChecksEachContentAndFetchesADamagedOneAgain) {
  ASSERT_TRUE(preloadAll());
  EXPECT_EQ(preloadNames(game).size(), rel.Next->Files.size());
  // One content altered in place (its length kept), one cut short, one partly fetched.
  auto& damaged = rel.Next->Files[0];
  auto& cut = rel.Next->Files[1];
  auto& partial = rel.Next->Files[2];
  std::string bytes = readFile(game / stagingName(damaged.SHA256, ".raw", kPreload));
  bytes[bytes.size() / 2] ^= 1;
  writeFile(game / stagingName(damaged.SHA256, ".raw", kPreload), bytes);
  writeFile(game / stagingName(cut.SHA256, ".raw", kPreload), "short");
  fs::remove(game / stagingName(partial.SHA256, ".raw", kPreload));
  const std::string& gz = fetcher.blobs[partial.SHA256];
  writeFile(game / stagingName(partial.SHA256, ".gz.part", kPreload), gz.substr(0, gz.size() / 2));
  writeFile(game / stagingName(partial.SHA256, ".gz.from", kPreload), "site");

  // The damaged contents are fetched whole; the partial one continues from its half.
  updateToRelease2(int(rel.Next->Files.size()) - 3, damaged.ZSize + cut.ZSize + partial.ZSize, 3);
  auto calls = fetcher.calls();
  auto resumed = std::find_if(calls.rbegin(), calls.rend(), [&](auto& c) { return c.sha == partial.SHA256; });
  ASSERT_NE(resumed, calls.rend());
  EXPECT_EQ(resumed->offset, int64_t(gz.size() / 2));
  EXPECT_TRUE(preloadNames(game).empty()) << "the damaged contents are deleted, never installed";
}

TEST_F(Preload, AGoodContentThatCannotMoveStaysAndWhatStagingHoldsIsNotCountedTwice) {
  ASSERT_TRUE(preloadAll());
  const auto& blocked = rel.Next->Files[0];  // a folder stands where staging would put it
  const auto& staged = rel.Next->Files[1];   // an earlier pass left it ready in staging
  fs::create_directories(game / stagingName(blocked.SHA256, ".raw"));
  writeFile(game / stagingName(staged.SHA256, ".raw"), readFile(game / stagingName(staged.SHA256, ".raw", kPreload)));
  auto two = crashRelease(2);
  auto plan = MakePlan(Cancel(), game, two, state, "windows", false, nullptr);
  ASSERT_TRUE(plan);
  const int64_t before = plan->ZBytes;
  EXPECT_EQ(before, [&] {
    int64_t z = 0;
    for (auto& f : rel.Next->Files) z += f.SHA256 == staged.SHA256 ? 0 : f.ZSize;
    return z;
  }());
  HeldContent held;
  EXPECT_EQ(AdoptPreloaded(game, *plan, &held), int(rel.Next->Files.size()) - 2);
  EXPECT_EQ(plan->ZBytes, blocked.ZSize) << "only the blocked one is left to download";
  EXPECT_TRUE(fs::exists(game / stagingName(blocked.SHA256, ".raw", kPreload))) << "a good content is never deleted";
}

TEST_F(Preload, PlanTakesOnlyNewContentsForThePlatformWithPatchesFromInstalledFiles) {
  auto& next = rel.Next->Files;
  const release::File& client = *std::find_if(next.begin(), next.end(), [](auto& f) { return f.Path == "Client.exe"; });
  release::File mac = fileFor("macos/Client", "mac only"), win = fileFor("win.dll", "windows only");
  mac.Platform = "macos";
  win.Platform = "windows";
  release::File same = rel.Files[1];  // a content the installed release has already
  same.Path = "moved/" + same.Path;
  release::File twice = client;  // a second path with the same content
  twice.Path = "copy/Client.exe";
  next.push_back(mac), next.push_back(win), next.push_back(same), next.push_back(twice);
  // Client.exe has a patch from what is installed, and one from a content it never held.
  auto& patched = *std::find_if(next.begin(), next.end(), [](auto& f) { return f.Path == "Client.exe"; });
  release::Patch fromInstalled{rel.Files[0].SHA256, std::string(64, 'c'), 10, 12};
  release::Patch fromElsewhere{std::string(64, 'e'), std::string(64, 'f'), 10, 12};
  patched.Patches = {fromElsewhere, fromInstalled};
  ASSERT_EQ(rel.Files[0].Path, "Client.exe");

  Plan plan = PlanPreload(game, rel, state, "windows");
  std::vector<std::string> paths;
  for (auto& f : plan.Need) paths.push_back(f.Path);
  EXPECT_EQ(paths.size(), crashPaths().size() + 1) << "release 2's new contents and the windows file, once each";
  EXPECT_NE(std::find(paths.begin(), paths.end(), "win.dll"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "macos/Client"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), same.Path), paths.end());
  ASSERT_EQ(plan.Patches.size(), 1u);
  EXPECT_EQ(plan.Patches.begin()->second.Patch.SHA256, fromInstalled.SHA256);
  EXPECT_EQ(plan.Patches.begin()->second.Path, "Client.exe");
  EXPECT_EQ(plan.ZBytes, [&] {
    int64_t z = 0;
    for (auto& f : plan.Need) z += f.Path == "Client.exe" ? fromInstalled.ZSize : f.ZSize;
    return z;
  }());
  EXPECT_EQ(PlanPreload(game, crashRelease(1), state, "windows").Need.size(), 0u) << "no next release, nothing";
}

TEST_F(Preload, WhatTheNextReleaseNoLongerListsGoesAndNothingThroughALink) {
  ASSERT_TRUE(preloadAll());
  writeFile(game / ".tarnok-preload/zz/stray.txt", "not ours");
  writeFile(game / ".tarnok-preload/loose.txt", "not ours");
  writeFile(t / "victim/keep.txt", "outside the game folder");
  // Its temporary files are the pre-load's own to clear, never the start-of-pass sweep's.
  writeFile(game / ".tarnok-preload/zz/.tarnok-0123.tmp", "a pre-load's half-written content");
  SweepTemp(game);
  EXPECT_TRUE(fs::exists(game / ".tarnok-preload/zz/.tarnok-0123.tmp"));
  bool linked = tarnok::testing::makeLink(t / "victim", game / ".tarnok-preload/ab");

  // The next release changes its mind about one content.
  auto dropped = rel.Next->Files.back();
  rel.Next->Files.pop_back();
  ClearStalePreload(game, rel, "windows");
  auto names = preloadNames(game);
  EXPECT_EQ(names.size(), rel.Next->Files.size());
  EXPECT_FALSE(fs::exists(game / ".tarnok-preload/zz/stray.txt"));
  EXPECT_FALSE(fs::exists(game / ".tarnok-preload/loose.txt"));
  EXPECT_EQ(std::find(names.begin(), names.end(), dropped.SHA256 + ".raw"), names.end());
  EXPECT_EQ(readFile(t / "victim/keep.txt"), "outside the game folder");

  // A release that announces nothing: the whole folder goes, the game stays.
  const auto before = gameFiles(game);
  ClearStalePreload(game, crashRelease(1), "windows");
  if (!linked) EXPECT_FALSE(fs::exists(game / kPreload));
  EXPECT_TRUE(preloadNames(game).empty());
  EXPECT_EQ(gameFiles(game), before);
  EXPECT_EQ(readFile(t / "victim/keep.txt"), "outside the game folder");
}

// A content counts as pre-loaded only with the record written once it was checked and
// flushed: junk of the right length under its name, planted before the pre-load or over
// a finished content, is fetched again.
TEST_F(Preload, CompletenessIsJudgedByTheRecordNotTheLength) {
  const auto& before = rel.Next->Files[0];
  writeFile(game / stagingName(before.SHA256, ".raw", kPreload), std::string(size_t(before.Size), '\0'));
  int64_t flushed = detail::flushes();
  ASSERT_TRUE(preloadAll());
  EXPECT_GE(detail::flushes() - flushed, int64_t(2 * rel.Next->Files.size())) << "each content and its record";
  EXPECT_TRUE(PlanPreload(game, rel, state, "windows").Need.empty());
  const auto& over = rel.Next->Files[1];
  fs::path raw = game / stagingName(over.SHA256, ".raw", kPreload);
  fs::remove(raw);  // a new file under the old name, as a planter makes it
  writeFile(raw, std::string(size_t(over.Size), '\0'));
  Plan again = PlanPreload(game, rel, state, "windows");
  ASSERT_EQ(again.Need.size(), 1u);
  EXPECT_EQ(again.Need[0].SHA256, over.SHA256);
  ASSERT_TRUE(Fetch(Cancel(), game, again, fetcher, 2, nullptr, nullptr, kPreload));
  EXPECT_TRUE(PlanPreload(game, rel, state, "windows").Need.empty());
  updateToRelease2(int(rel.Next->Files.size()), 0, 0);
}

// Another user of the game folder plants entries of the wrong kind in the updater's own
// folders: each goes as itself, nothing through a link, and the day still ends with
// the release in place.
TEST_F(Preload, WhatOthersPlantInTheUpdatersOwnFoldersNeverStopsTheDay) {
  ASSERT_TRUE(preloadAll());
  const auto& a = rel.Next->Files[0];
  fs::remove(game / stagingName(a.SHA256, ".raw", kPreload));
  fs::create_directories(game / stagingName(a.SHA256, ".gz.part", kPreload) / "inner");
  writeFile(t / "victim/keep.txt", "outside the game folder");
  bool linked = tarnok::testing::makeLink(t / "victim", game / stagingName(a.SHA256, ".gz", kPreload));
  writeFile(game / ".tarnok-update", "planted");

  PickStaging(game);
  EXPECT_EQ(Staging(), kStagingBase);
  EXPECT_TRUE(fs::is_directory(game / ".tarnok-update") || !fs::exists(game / ".tarnok-update"));
  Plan plan = PlanPreload(game, rel, state, "windows");
  EXPECT_FALSE(fs::exists(game / stagingName(a.SHA256, ".gz.part", kPreload)));
  // Natively the link goes as itself, and the content is fetched again. Wine cannot
  // delete a Unix link by its own name: it stays, and that content waits for its day.
  const bool stays = linked && fs::exists(game / stagingName(a.SHA256, ".gz", kPreload) / "keep.txt");
#ifdef _WIN32
  EXPECT_EQ(stays, linked);
#else
  EXPECT_FALSE(stays);
#endif
  EXPECT_EQ(plan.Need.size(), stays ? 0u : 1u);
  EXPECT_EQ(readFile(t / "victim/keep.txt"), "outside the game folder");

  // Planted again after the pre-load: the day moves only files and fetches that one.
  fs::create_directories(game / stagingName(a.SHA256, ".gz.part", kPreload));
  updateToRelease2(int(rel.Next->Files.size()) - 1, a.ZSize, 1);
  EXPECT_EQ(readFile(t / "victim/keep.txt"), "outside the game folder");
}

// On a small disk the pre-load takes what fits beside the usual margin, largest first.
TEST(PreloadFit, WhatFitsLargestFirst) {
  Plan plan;
  auto file = [](const char* path, int64_t size) {
    release::File f;
    f.Path = path;
    f.SHA256 = std::string(64, path[0]);
    f.Size = size;
    f.ZSize = size / 2;
    return f;
  };
  plan.Need = {file("a", 40 << 20), file("b", 10 << 20), file("c", 50 << 10)};
  for (auto& f : plan.Need) plan.ZBytes += f.ZSize, plan.Bytes += f.Size;
  const int64_t margin = 64 << 20;
  struct Case {
    int64_t free;
    std::vector<std::string> want;
  } cases[] = {
      // 4 blobs at once, the unpacked files and a copy of the largest, beside the margin
      {margin - 1, {}},
      {margin + (200 << 10), {"c"}},
      {margin + (40 << 20) + (50 << 10), {"b", "c"}},  // the largest does not fit
      {margin + (40 << 20) - 1, {"c"}},
      {margin + (170 << 20) + (50 << 10), {"a", "b", "c"}},
  };
  for (auto& c : cases) {
    Plan fit = FitPreload(plan, c.free);
    std::vector<std::string> got;
    for (auto& f : fit.Need) got.push_back(f.Path);
    EXPECT_EQ(got, c.want) << c.free;
    int64_t z = 0;
    for (auto& f : fit.Need) z += f.ZSize;
    EXPECT_EQ(fit.ZBytes, z);
  }
}

}  // namespace
}  // namespace tarnok::engine
