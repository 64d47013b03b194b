// A symbolic link planted inside the game folder never lets an engine step read or
// write outside it.
#include <gtest/gtest.h>

#include <map>

#include "engine/apply.h"
#include "engine/fetch.h"
#include "engine/plan.h"
#include "engine/uninstall.h"
#include "links.h"
#include "testutil.h"

namespace tarnok::engine {
namespace {

using namespace testing;
using tarnok::testing::makeLink;
namespace fs = std::filesystem;

struct NoFetcher : Fetcher {
  Result<BlobResponse> Blob(const Cancel&, const std::string&, int64_t) override { return Error::New("no"); }
};

// Every file below a folder with its content, links not followed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = pathToUTF8(fs::relative(it->path(), dir));
    out[rel] = it->is_directory() ? "<folder>" : readFile(it->path());
  }
  return out;
}

TEST(Confinement, LinksInsideTheGameFolder) {
  TempDir t;
  auto game = t / "game", outside = t / "outside";
  writeFile(outside / "x.mul", "outside x");
  writeFile(outside / "secret.txt", "outside secret");
  fs::create_directories(game);
  std::error_code ec;
  if (!makeLink(outside, game / "data")) GTEST_SKIP() << "cannot make links here";
  ASSERT_TRUE(makeLink(outside / "secret.txt", game / "secret.txt"));

  auto x = fileFor("data/x.mul", "new x"), secret = fileFor("secret.txt", "new secret");
  // The plan refuses both paths instead of reading through the links.
  State s;
  s.Installation = newUUID();
  auto p = MakePlan(Cancel(), game, releaseOf({x}), s, "windows", true, nullptr);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("odkaz"), std::string::npos) << p.error().text();
  auto q = MakePlan(Cancel(), game, releaseOf({secret}), s, "windows", true, nullptr);
#ifdef _WIN32
  // Wine lists a link to a file as a plain file, and a plan that only compares sizes
  // opens nothing; replacing the link must then write nothing outside (below).
  if (q) {
    writeFile(game / (".tarnok-update/" + secret.SHA256 + ".raw"), "new secret");
    (void)Apply(game, releaseOf({secret}), *q, s, "windows");
    EXPECT_EQ(readFile(outside / "secret.txt"), "outside secret");
    tarnok::testing::removeLink(game / "secret.txt");  // the link, or the file now in its place
    ASSERT_TRUE(makeLink(outside / "secret.txt", game / "secret.txt"));
  } else
#endif
  {
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text(), "secret.txt není obyčejný soubor");
  }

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
  ASSERT_TRUE(makeLink(outside, game / ".tarnok-update"));
  NoFetcher none;
  EXPECT_FALSE(Fetch(Cancel(), game, plan, none, 1, nullptr));
  int n = 0;
  for (auto& e : fs::directory_iterator(outside)) n++, (void)e;
  EXPECT_EQ(n, 2) << "nothing was written outside";
  tarnok::testing::removeLink(game / ".tarnok-update");
  tarnok::testing::removeLink(game / "data");
  tarnok::testing::removeLink(game / "secret.txt");
}

// Links planted in the staging folder, or as it, or among the game's folders: the
// sweeps of a pass, the clearing at its end and the uninstall delete nothing through
// them. The victim holds what each step deletes in a folder of ours (temporary files,
// blob folders), so a step that followed a link would show in it.
TEST(Confinement, LinksAmongWhatAPassDeletes) {
  struct Case {
    const char* what;
    const char* link;
    const char* target;  // below the victim folder ("" for the folder itself)
  } cases[] = {
      {"a leftover temporary file", ".tarnok-update/.tarnok-x.tmp", "f.tmp"},
      {"a leftover in a blob's folder", ".tarnok-update/a3/.tarnok-y.tmp", "f.tmp"},
      {"a folder in the staging folder", ".tarnok-update/zz", ""},
      {"the staging folder itself", ".tarnok-update", ""},
      {"a folder among the game's", "maps", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    auto game = t / "game", victim = t / "victim";
    writeFile(victim / "f.tmp", "victim's own");
    writeFile(victim / ".tarnok-z.tmp", "looks like ours");
    writeFile(victim / "a3" / ".tarnok-w.tmp", "looks like ours too");
    writeFile(victim / "sub" / "deep.bin", std::string(5000, 'v'));
    fs::create_directories(game / ".tarnok-update" / "a3");
    if (std::string(c.link) == ".tarnok-update") fs::remove_all(game / ".tarnok-update");
    const auto before = snapshot(victim);
    if (!makeLink(std::string(c.target).empty() ? victim : victim / c.target, game / c.link))
      GTEST_SKIP() << "cannot make links here";
    State s;
    s.Installation = newUUID();
    ASSERT_TRUE(s.Save(game));

    NoFetcher none;
    (void)Fetch(Cancel(), game, Plan{}, none, 1, nullptr);
    SweepTemp(game);
    (void)ClearStaging(game);
    EXPECT_EQ(snapshot(victim), before) << "after a pass";
    (void)Uninstall(game);
    EXPECT_EQ(snapshot(victim), before) << "after the uninstall";
    tarnok::testing::removeLink(game / c.link);
  }
}

}  // namespace
}  // namespace tarnok::engine
