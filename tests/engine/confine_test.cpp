// A symbolic link planted inside the game folder never lets an engine step read or
// write outside it.
#include <gtest/gtest.h>

#include "engine/apply.h"
#include "engine/fetch.h"
#include "engine/plan.h"
#include "engine/uninstall.h"
#include "testutil.h"

namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(Confinement, LinksInsideTheGameFolder) {
  TempDir t;
  auto game = t / "game", outside = t / "outside";
  writeFile(outside / "x.mul", "outside x");
  writeFile(outside / "secret.txt", "outside secret");
  fs::create_directories(game);
  std::error_code ec;
  fs::create_directory_symlink(outside, game / "data", ec);
  if (ec) GTEST_SKIP() << "cannot make links here: " << ec.message();
  fs::create_symlink(outside / "secret.txt", game / "secret.txt", ec);
  ASSERT_FALSE(ec);

  auto x = fileFor("data/x.mul", "new x"), secret = fileFor("secret.txt", "new secret");
  // The plan refuses both paths instead of reading through the links.
  State s;
  s.Installation = newUUID();
  auto p = MakePlan(Cancel(), game, releaseOf({x}), s, "windows", true, nullptr);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("odkaz"), std::string::npos) << p.error().text();
  auto q = MakePlan(Cancel(), game, releaseOf({secret}), s, "windows", true, nullptr);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), "secret.txt není obyčejný soubor");

  // Apply of a plan made before the link appeared writes nothing outside.
  writeFile(game / (".tarnok-update/" + x.SHA256 + ".raw"), "new x");
  Plan plan;
  plan.Need = {x};
  EXPECT_FALSE(Apply(game, releaseOf({x}), plan, s, "windows"));
  EXPECT_EQ(readFile(outside / "x.mul"), "outside x");

  // A state that lists files behind the links deletes nothing outside.
  s.Files["data/x.mul"] = Entry{"data/x.mul", 1, 1, x.SHA256};
  s.Files["secret.txt"] = Entry{"secret.txt", 1, 1, secret.SHA256};
  ASSERT_TRUE(s.Save(game));
  auto u = Uninstall(game);
  EXPECT_TRUE(u.Err);
  EXPECT_EQ(readFile(outside / "x.mul"), "outside x");
  EXPECT_EQ(readFile(outside / "secret.txt"), "outside secret");

  // The staging folder as a link: Fetch refuses to use it.
  fs::remove_all(game / ".tarnok-update");
  fs::create_directory_symlink(outside, game / ".tarnok-update", ec);
  ASSERT_FALSE(ec);
  struct NoFetcher : Fetcher {
    Result<BlobResponse> Blob(const Cancel&, const std::string&, int64_t) override { return Error::New("no"); }
  } none;
  EXPECT_FALSE(Fetch(Cancel(), game, plan, none, 1, nullptr));
  int n = 0;
  for (auto& e : fs::directory_iterator(outside)) n++, (void)e;
  EXPECT_EQ(n, 2) << "nothing was written outside";
}

}  // namespace
}  // namespace tarnok::engine
