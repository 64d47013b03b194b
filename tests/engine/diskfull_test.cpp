// A full disk, for real: a small RAM disk (natively, when we may mount one). Every
// step reports an error that DiskFull recognises and loses nothing.
#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/apply.h"
#include "engine/fetch.h"
#include "engine/space.h"
#include "fake_fetcher.h"
#include "testutil.h"

namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game = t / "small-disk";
    fs::create_directories(game);
    if (geteuid() != 0 || mount("tarnok-test", game.c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "cannot mount a small disk here";
    mounted = true;
    saved = detail::retryUnit;
    detail::retryUnit = std::chrono::milliseconds(1);
  }
  void TearDown() override {
    if (mounted) {
      umount(game.c_str());
      detail::retryUnit = saved;
    }
  }
  TempDir t;
  fs::path game;
  bool mounted = false;
  std::chrono::milliseconds saved{};
};

TEST_F(DiskFullTest, ApplyAndFetchReportAFullDiskAndLoseNothing) {
  std::string old(40 * 1024, 'o'), small(8 * 1024, 's');
  std::string big;
  for (int i = 0; i < 120 * 1024; i++) big += char('a' + (i * 31 + i / 7) % 26);
  auto a = fileFor("a.bin", small), b = fileFor("b.bin", big);
  writeFile(game / "b.bin", old);
  State s;
  s.Installation = newUUID();
  s.Release = "2024.01.01.1";
  ASSERT_TRUE(s.Save(game));

  // Fetch: the unpacked blob does not fit beside the compressed one.
  FakeFetcher fetcher;
  fetcher.add(a.SHA256, gzip(small));
  fetcher.add(b.SHA256, gzip(big));
  writeFile(game / "filler", std::string(100 * 1024, 'f'));
  Plan plan;
  plan.Need = {a, b};
  auto f = Fetch(Cancel(), game, plan, fetcher, 1, nullptr);
  ASSERT_FALSE(f);
  EXPECT_TRUE(DiskFull(f.error())) << f.error().text();
  EXPECT_TRUE(startsWith(f.error().text(), "b.bin: ")) << f.error().text();
  int asked = 0;
  for (auto& c : fetcher.calls()) asked += c.sha == b.SHA256;
  EXPECT_EQ(asked, 1) << "a full disk is not retried";
  fs::remove(game / "filler");

  // Apply: the new b.bin does not fit beside the old one; the old stays whole.
  ASSERT_TRUE(Fetch(Cancel(), game, plan, fetcher, 1, nullptr));
  writeFile(game / "filler", std::string(60 * 1024, 'f'));
  auto e = Apply(game, releaseOf({a, b}), plan, s, "windows");
  ASSERT_FALSE(e);
  EXPECT_TRUE(DiskFull(e.error())) << e.error().text();
  EXPECT_TRUE(startsWith(e.error().text(), "b.bin: ")) << e.error().text();
  EXPECT_EQ(readFile(game / "a.bin"), small);
  EXPECT_EQ(readFile(game / "b.bin"), old);
  for (auto& x : fs::recursive_directory_iterator(game))
    EXPECT_FALSE(endsWith(x.path().string(), ".tmp")) << x.path();
  auto saved = LoadState(game);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Files.count("a.bin"));
  EXPECT_EQ(saved->Release, "2024.01.01.1");
}

}  // namespace
}  // namespace tarnok::engine
#endif
