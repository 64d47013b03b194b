/*
 * Runs Apply on real temporary folders and checks both the files on disk and the state that
 * LoadState reads back. A test stages raw blobs under .tarnok-update, takes a plan from MakePlan
 * or builds one by hand, then applies it with the platform fixed to "windows" whatever the host.
 * The success case covers replacement, removal and bookkeeping; the failure cases check that
 * finished files stay recorded while the rest can be resumed. The Windows-only part at the end
 * lets a helper process hold a file open, either from the start or through an operation hook that
 * shares the global tempHold.
 */
#include "engine/apply.h"

#include <gtest/gtest.h>

#include "engine/space.h"
#include "testutil.h"

namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Apply finds a blob by the SHA-256 of its content, not by path, so files with equal content share
// one raw.
void stageRaw(const TempDir& d, const std::string& content) {
  writeFile(d / (".tarnok-update/" + crypto::sha256Hex(content) + ".raw"), content);
}

// Walks the staging folder too, but needs both the prefix and the suffix, so staged .raw files do
// not count as leftovers.
std::vector<std::string> tempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (startsWith(n, ".tarnok-") && endsWith(n, ".tmp")) out.push_back(e.path().string());
  }
  return out;
}

bool readOnly(const fs::path& p) { return (fs::status(p).permissions() & fs::perms::owner_write) == fs::perms::none; }

TEST(Apply, PutsTheReleaseInPlace) {
  TempDir d;
  // dup1 and dup2 have the same content under two paths, and mac belongs to another platform than
  // the one applied below.
  auto a = fileFor("Data/A.mul", "new a"), b = fileFor("b.txt", "new b"), dup1 = fileFor("x/one.bin", "same"),
       dup2 = fileFor("y/two.bin", "same"), seed = fileFor("seed.cfg", "defaults", true),
       mac = fileFor("mac.bin", "m", false, "macos");
  auto rel = releaseOf({a, b, dup1, dup2, seed, mac}, {"old.txt", "gone.txt"});
  writeFile(d / "b.txt", "old b!");
  // A write-protected target must still be replaced, and the new file must come out writable.
  fs::permissions(d / "b.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  writeFile(d / "old.txt", "old");
  writeFile(d / "notes.txt", "the player's");
  // Four raws serve five files: "same" is staged once and has to fill both x/one.bin and
  // y/two.bin. Nothing is staged for mac.bin, so asking for it would fail.
  for (auto* c : {"new a", "new b", "same", "defaults"}) stageRaw(d, c);
  writeFile(d / ".tarnok-update/leftover-of-another-release.raw", "x");

  State s;
  s.Installation = newUUID();
  // Entries that must not survive: left.txt is not in the release, mac.bin is for another
  // platform, seed.cfg is now a seed and old.txt is removed by the release.
  s.Files["left.txt"] = Entry{"left.txt", 1, 1, std::string(64, '1')};
  s.Files["mac.bin"] = Entry{"mac.bin", 1, 1, mac.SHA256};
  s.Files["seed.cfg"] = Entry{"seed.cfg", 1, 1, seed.SHA256};
  s.Files["old.txt"] = Entry{"old.txt", 3, 1, std::string(64, '2')};

  auto plan = MakePlan(Cancel(), d.path(), rel, s, "windows", false, nullptr);
  ASSERT_TRUE(plan) << plan.error().text();
  plan->Remove.push_back("gone.txt");  // deleted between planning and applying
  ASSERT_TRUE(Apply(d.path(), rel, *plan, s, "windows"));

  EXPECT_EQ(readFile(d / "Data/A.mul"), "new a");
  EXPECT_EQ(readFile(d / "b.txt"), "new b");
  EXPECT_FALSE(readOnly(d / "b.txt"));
  EXPECT_EQ(readFile(d / "x/one.bin"), "same");
  EXPECT_EQ(readFile(d / "y/two.bin"), "same");
  EXPECT_EQ(readFile(d / "seed.cfg"), "defaults");
  EXPECT_EQ(readFile(d / "notes.txt"), "the player's");
  EXPECT_FALSE(fs::exists(d / "old.txt"));
  EXPECT_FALSE(fs::exists(d / ".tarnok-update"));
  EXPECT_TRUE(tempFiles(d.path()).empty());

  // The saved state is what is in memory: current entries only, the seed in Seeds.
  auto saved = LoadState(d.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Release, "2024.05.01.1");
  std::vector<std::string> keys;
  for (auto& [k, e] : saved->Files) keys.push_back(k);
  // Keys are lower-cased paths, so Data/A.mul is recorded as data/a.mul while the file keeps its
  // own spelling.
  EXPECT_EQ(keys, (std::vector<std::string>{"b.txt", "data/a.mul", "x/one.bin", "y/two.bin"}));
  EXPECT_TRUE(saved->Seeds.count("seed.cfg"));
  auto st = Root::Open(d.path())->lstat("b.txt");
  EXPECT_EQ(saved->Files["b.txt"].MTime, st->mtime);
  EXPECT_EQ(saved->Files["b.txt"].SHA256, b.SHA256);

  // The next normal pass trusts everything without reading.
  auto again = MakePlan(Cancel(), d.path(), rel, *saved, "windows", false, nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Need.empty());
}

// A failure stops Apply; what was done is recorded, the rest waits for the next pass.
TEST(Apply, FailuresKeepWhatWasDone) {
  auto one = fileFor("a/one.bin", "shared"), two = fileFor("b/two.bin", "shared"), x = fileFor("c/x.bin", "x content");
  // Each case fails at a different point, after a/one.bin is already in place.
  struct Case {
    std::string name;
    std::vector<release::File> need;
    std::vector<std::string> remove;
    std::function<void(const TempDir&)> prepare;
    // Expected start of the error; empty means that the raw of c/x.bin is missing and the error
    // must be a not-found one.
    std::string text;
    // Whether the raw of "shared" outlives the failure. In the order one, x, two it stops at x
    // while two still needs the raw, so it stays; in the order one, two, x its last user is done
    // and it is gone.
    bool sharedRawLeft;
  } cases[] = {
      {"raw deleted after fetch", {one, x, two}, {}, [](const TempDir&) {}, "", true},
      {"raw deleted, shared one used up", {one, two, x}, {}, [](const TempDir&) {}, "", false},
      {"raw no longer matches", {one, two, x}, {},
       [&](const TempDir& d) { writeFile(d / (".tarnok-update/" + x.SHA256 + ".raw"), "x CONTENT"); },
       "c/x.bin: c/x.bin: obsah nesedí s podepsaným vydáním", false},
      {"removal of a folder with content", {one, two}, {"keep"},
       [](const TempDir& d) { writeFile(d / "keep/inside.txt", "player"); }, "smazat keep: ", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    stageRaw(d, "shared");
    // Only the third case stages a raw for x: "x CONTENT" has the same nine bytes in length as "x
    // content", so only the hash can tell them apart.
    c.prepare(d);
    auto rel = releaseOf({one, two, x});
    Plan plan;
    // The plan is built by hand because the order of Need decides what is done before the failure.
    plan.Need = c.need;
    plan.Remove = c.remove;
    State s;
    s.Installation = newUUID();
    s.Release = "2024.01.01.1";
    auto e = Apply(d.path(), rel, plan, s, "windows");
    ASSERT_FALSE(e);
    if (c.text.empty()) {
      EXPECT_TRUE(startsWith(e.error().text(), "c/x.bin: open ")) << e.error().text();
      // The error must still be recognised as not-found beneath the path put in front of it.
      EXPECT_TRUE(notFound(e.error()));
    } else {
      EXPECT_TRUE(startsWith(e.error().text(), c.text)) << e.error().text();
    }
    auto saved = LoadState(d.path());
    ASSERT_TRUE(saved);
    // The release number moves on only when the whole pass succeeds, though the finished files are
    // already recorded.
    EXPECT_EQ(saved->Release, "2024.01.01.1");
    EXPECT_TRUE(saved->Files.count("a/one.bin"));
    EXPECT_FALSE(saved->Files.count("c/x.bin"));
    EXPECT_EQ(readFile(d / "a/one.bin"), "shared");
    EXPECT_FALSE(fs::exists(d / "c/x.bin"));
    EXPECT_EQ(fs::exists(d / (".tarnok-update/" + one.SHA256 + ".raw")), c.sharedRawLeft);
    EXPECT_TRUE(fs::exists(d / ".tarnok-update")) << "the staging folder stays for the next pass";
    EXPECT_TRUE(tempFiles(d.path()).empty());
  }
}

// Apply must not create a missing game folder, not even to save its state there.
TEST(Apply, MissingFolderSavesNothing) {
  TempDir d;
  State s;
  auto e = Apply(d / "missing", releaseOf({fileFor("a", "a")}), Plan{}, s, "windows");
  EXPECT_TRUE(notFound(e.error()));
  EXPECT_FALSE(fs::exists(d / "missing"));
}

TEST(Apply, HelpersRemoveFileAndClearStaging) {
  TempDir d;
  auto root = Root::Open(d.path());
  writeFile(d / "ro.txt", "x");
  fs::permissions(d / "ro.txt", fs::perms::owner_read);
  EXPECT_TRUE(removeFile(*root, "ro.txt"));
  EXPECT_FALSE(fs::exists(d / "ro.txt"));
  // A second removal reports not-found, although Apply itself accepts a file that is already gone.
  EXPECT_TRUE(notFound(removeFile(*root, "ro.txt").error()));

  EXPECT_TRUE(ClearStaging(d.path()));  // none there
  writeFile(d / ".tarnok-update/sub/x.raw", "x");
  EXPECT_TRUE(ClearStaging(d.path()));
  EXPECT_FALSE(fs::exists(d / ".tarnok-update"));
  // A missing staging folder is fine, a missing game folder is an error.
  EXPECT_FALSE(ClearStaging(d / "missing"));

  // verifiedCopy refuses a source that is not a regular file, leaving the target
  writeFile(d / "target", "old");
  fs::create_directories(d / "dir");
  auto e = verifiedCopy(*root, "dir", "target", 0644, fileFor("target", "new"));
  EXPECT_EQ(e.error().text(), "dir není obyčejný soubor");
  EXPECT_EQ(readFile(d / "target"), "old");
}

}  // namespace
}  // namespace tarnok::engine

#ifdef _WIN32
#include "child.h"
#include "engine/fetch.h"

namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The temporary file of the copy that goes to data/: another program opens it the
// moment before it is renamed over the target, as a virus scanner does.
struct TempHold {
  // Only this folder is searched, so the temporary file of a.txt, which goes to the root, is never
  // taken.
  fs::path folder;
  std::vector<std::string> args;  // the helper's arguments after the file
  Child holder;
  // Makes the hook act once per case; the test resets it before each use.
  bool started = false;
} tempHold;

// The hook is a plain function, so its settings come from tempHold. The rename for a.txt finds no
// temporary file in data/ and leaves started false; the one for data/map0.mul finds its own and
// starts the holder.
void holdTheTemp(const char* op) {
  if (std::string(op) != "rename" || tempHold.started) return;
  for (auto& e : fs::directory_iterator(tempHold.folder)) {
    std::string n = e.path().filename().string();
    if (!startsWith(n, ".tarnok-") || !endsWith(n, ".tmp")) continue;
    std::vector<std::string> args{"hold", pathToUTF8(e.path())};
    args.insert(args.end(), tempHold.args.begin(), tempHold.args.end());
    // Blocks until the helper signals that it holds the file; otherwise the rename could win the
    // race.
    tempHold.started = tempHold.holder.start(helperPath(), args) && waitForFile(tempHold.args[0]);
  }
}

// Another program holds the target or the new file without delete sharing. A brief
// hold (a scanner) is waited out and the pass succeeds; a lasting one (the game) stops
// Apply with ErrInUse for that path, with the files before it in place and recorded.
TEST(Apply, TargetOrItsTempHeldOpenByAnotherProgram) {
  struct Case {
    const char* name;
    bool temp;   // the new file, not the target
    int holdMs;  // 0: until the test ends it
  } cases[] = {{"target, briefly", false, 300},
               {"new file, briefly", true, 300},
               {"target, lasting", false, 0},
               {"new file, lasting", true, 0}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    // The held file stands between two others, which shows that a.txt is finished and z.txt not
    // begun.
    auto a = fileFor("a.txt", "new a"), map = fileFor("data/map0.mul", "new map"), z = fileFor("z.txt", "new z");
    writeFile(d / "data/map0.mul", "old map");
    for (auto* c : {"new a", "new map", "new z"}) stageRaw(d, c);
    std::vector<std::string> rest{pathToUTF8(d / "held")};
    // Without this argument the helper holds the file until it is killed.
    if (k.holdMs) rest.push_back(std::to_string(k.holdMs));
    Child holder;
    if (k.temp) {
      tempHold.folder = d / "data";
      tempHold.args = rest;
      tempHold.started = false;
      detail::setOpHook(holdTheTemp);
    } else {
      std::vector<std::string> args{"hold", pathToUTF8(d / "data/map0.mul")};
      args.insert(args.end(), rest.begin(), rest.end());
      ASSERT_TRUE(holder.start(helperPath(), args));
      ASSERT_TRUE(waitForFile(d / "held"));
    }

    auto rel = releaseOf({a, map, z});
    Plan plan;
    plan.Need = {a, map, z};
    State s;
    s.Installation = newUUID();
    auto e = Apply(d.path(), rel, plan, s, "windows");
    // Unhooked before the checks, so the second Apply runs undisturbed.
    detail::setOpHook(nullptr);
    if (k.temp) {
      EXPECT_TRUE(tempHold.started);
      // The move swaps, leaving tempHold with an empty Child for the next case and the local one
      // to end the process.
      holder = std::move(tempHold.holder);
    }
    if (k.holdMs) {
      ASSERT_TRUE(e) << e.error().text();
      EXPECT_EQ(holder.wait(), 0) << "the hold ended on its own";
      EXPECT_EQ(readFile(d / "a.txt"), "new a");
      EXPECT_EQ(readFile(d / "data/map0.mul"), "new map");
      EXPECT_EQ(readFile(d / "z.txt"), "new z");
      EXPECT_TRUE(tempFiles(d.path()).empty());
      continue;
    }
    ASSERT_FALSE(e);
    auto* r = e.error().as<ErrInUse>();
    ASSERT_NE(r, nullptr) << e.error().text();
    EXPECT_EQ(r->Path, "data/map0.mul");
    EXPECT_EQ(e.error().text(), "soubor data/map0.mul je otevřený (běží hra?)");
    // kill also waits for the process to end, so its handle is closed before the sweep and the
    // second Apply.
    holder.kill();

    EXPECT_EQ(readFile(d / "a.txt"), "new a");
    EXPECT_EQ(readFile(d / "data/map0.mul"), "old map");
    EXPECT_FALSE(fs::exists(d / "z.txt"));
    // A held new file cannot be deleted either; the next pass sweeps it away.
    EXPECT_EQ(tempFiles(d.path()).size(), k.temp ? 1u : 0u);
    SweepTemp(d.path());
    EXPECT_TRUE(tempFiles(d.path()).empty());
    auto saved = LoadState(d.path());
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->Files.count("a.txt"));
    EXPECT_FALSE(saved->Files.count("data/map0.mul"));

    // With the program gone, the next pass plans only the rest and finishes.
    auto next = MakePlan(Cancel(), d.path(), rel, *saved, "windows", false, nullptr);
    ASSERT_TRUE(next);
    // These are data/map0.mul and z.txt; a.txt is recorded and unchanged.
    EXPECT_EQ(next->Need.size(), 2u);
    // Nothing is fetched in between, so this works only if the failed pass left both raws in
    // staging.
    ASSERT_TRUE(Apply(d.path(), rel, *next, *saved, "windows"));
    EXPECT_EQ(readFile(d / "data/map0.mul"), "new map");
  }
}

}  // namespace
}  // namespace tarnok::engine
#endif
