// A process killed in the middle of Apply, at every file operation in turn: the next
// pass (sweep, plan, fetch, apply) must reach exactly the release, with the player's
// own files and seeds untouched and no temporary file left.
#include <gtest/gtest.h>

#include "child.h"
#include "crash_fixture.h"
#include "engine/apply.h"
#include "engine/fetch.h"
#include "fake_fetcher.h"

namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The installed release 1, the player's files, and release 2 fetched into staging.
void prepare(const fs::path& game, FakeFetcher& fetcher) {
  State s = installRelease1(game);
  ASSERT_TRUE(LoadState(game));
  auto rel = crashRelease(2);
  fetcher.blobs = crashBlobs();
  auto plan = MakePlan(Cancel(), game, rel, s, "windows", false, nullptr);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(Fetch(Cancel(), game, *plan, fetcher, 2, nullptr));
}

void expectRelease2(const fs::path& game) {
  for (auto& p : crashPaths()) EXPECT_EQ(readFile(game / pathFromUTF8(p)), crashContent(p, 2)) << p;
  EXPECT_EQ(readFile(game / "seed.cfg"), "the player's settings");
  EXPECT_EQ(readFile(game / "data/my-notes.txt"), "the player's notes");
  EXPECT_FALSE(fs::exists(game / "obsolete.dat"));
  EXPECT_FALSE(fs::exists(game / ".tarnok-update"));
  for (auto& e : fs::recursive_directory_iterator(game)) {
    std::string n = e.path().filename().string();
    EXPECT_FALSE(startsWith(n, ".tarnok-") && endsWith(n, ".tmp")) << e.path();
  }
  auto s = LoadState(game);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Fresh);
  EXPECT_EQ(s->Release, "2024.06.01.1");
  EXPECT_EQ(s->Files.size(), crashPaths().size());
  EXPECT_TRUE(s->Seeds.count("seed.cfg"));
}

TEST(Crash, KilledApplyRecoversOnTheNextPass) {
  auto rel = crashRelease(2);
  int kills = 0;
  for (int k = 1; k < 200; k++) {
    SCOPED_TRACE(cat("killed at operation ", k));
    TempDir t;
    fs::path game = t / "game";
    FakeFetcher fetcher;
    prepare(game, fetcher);
    if (HasFatalFailure()) return;

    Child c;
    ASSERT_TRUE(c.start(helperPath(), {"crash", pathToUTF8(game), std::to_string(k)}));
    int code = c.wait();
    if (code == 0) {  // Apply finished before the k-th operation: every point was tried
      expectRelease2(game);
      break;
    }
    ASSERT_EQ(code, kKilled) << "the helper failed on its own";
    kills++;

    // The next pass.
    SweepTemp(game);
    auto s = LoadState(game);
    ASSERT_TRUE(s);
    auto plan = MakePlan(Cancel(), game, rel, *s, "windows", false, nullptr);
    ASSERT_TRUE(plan) << plan.error().text();
    ASSERT_TRUE(Fetch(Cancel(), game, *plan, fetcher, 2, nullptr));
    auto st = Apply(game, rel, *plan, *s, "windows");
    ASSERT_TRUE(st) << st.error().text();
    expectRelease2(game);
  }
  EXPECT_GE(kills, 10);
  RecordProperty("kills", kills);
}

}  // namespace
}  // namespace tarnok::engine
