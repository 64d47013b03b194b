/*
 * Builds small game folders and checks what MakePlan decides for them: which files are needed,
 * which count as modified by the player, what is removed and how much is downloaded. Each test
 * writes files, sets up a State and compares the plan with both. The State is an input and an
 * output: an entry whose size and time match the disk spares the hashing, and a pass writes back
 * what it hashed. The order of passes over one State therefore matters, and several tests plan
 * twice to show it.
 */
#include "engine/plan.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::vector<std::string> paths(const std::vector<release::File>& v) {
  std::vector<std::string> out;
  for (auto& f : v) out.push_back(f.Path);
  return out;
}

// Plans for Windows without progress reports. The state is taken by reference and may come back
// changed, so a second call with it does not start afresh.
Result<Plan> plan(const fs::path& dir, const release::Release& r, State& s, bool repair = false) {
  return MakePlan(Cancel(), dir, r, s, "windows", repair, nullptr);
}

// Records the files as Apply would: release hash, size and time on disk.
void recordInstalled(const fs::path& dir, const release::Release& r, State& s) {
  auto root = Root::Open(dir);
  for (auto& f : r.Files) {
    auto st = root->lstat(nativePath(f.Path));
    // The hash comes from the release and not from the disk, so the files must already hold that
    // content. A file missing on disk gets no entry.
    if (st) s.Files[toLower(f.Path)] = Entry{f.Path, st->size, st->mtime, f.SHA256};
  }
}

TEST(Plan, MissingWrongSizeAndWrongContent) {
  TempDir t;
  // One file for each outcome: a matches, b has the right size but other content, c is missing,
  // and d has 6 bytes instead of 5.
  auto a = fileFor("a.txt", "alpha"), b = fileFor("b.txt", "bravo"), c = fileFor("c/c.txt", "charlie"),
       d = fileFor("d.txt", "delta");
  writeFile(t / "a.txt", "alpha");
  writeFile(t / "b.txt", "BRAVO");  // same size, other content
  writeFile(t / "d.txt", "delta!");
  auto rel = releaseOf({a, b, c, d});
  State s;
  int64_t lastDone = 0, lastTotal = 0;
  auto p = MakePlan(Cancel(), t.path(), rel, s, "windows", false, [&](int64_t done, int64_t total, const std::string&) {
    lastDone = done, lastTotal = total;
  });
  ASSERT_TRUE(p) << p.error().text();
  // missing and wrong size first (release order), then hash mismatches
  EXPECT_EQ(paths(p->Need), (std::vector<std::string>{"c/c.txt", "d.txt", "b.txt"}));
  EXPECT_EQ(p->Unchanged, 1);
  EXPECT_TRUE(p->Modified.empty()) << "no entry vouched for b.txt";
  EXPECT_EQ(p->Bytes, b.Size + c.Size + d.Size);
  EXPECT_EQ(p->ZBytes, b.ZSize + c.ZSize + d.ZSize);
  // 5 + 5 bytes: c is missing and the size of d already settles it, so neither is read.
  EXPECT_EQ(lastDone, 10);  // a.txt and b.txt hashed
  EXPECT_EQ(lastTotal, 10);
  // hashed files are recorded as they are on disk, matching or not
  ASSERT_EQ(s.Files.size(), 2u);
  EXPECT_EQ(s.Files["a.txt"].SHA256, a.SHA256);
  EXPECT_EQ(s.Files["b.txt"].SHA256, crypto::sha256Hex("BRAVO"));
}

TEST(Plan, TrustBySizeAndTimeRepairHashesEverything) {
  TempDir t;
  auto a = fileFor("Data/A.mul", "original content");
  writeFile(t / "Data/A.mul", "original content");
  auto rel = releaseOf({a});
  State s;
  recordInstalled(t.path(), rel, s);

  // The player changes the content but keeps size and time: only repair notices.
  writeFile(t / "Data/A.mul", "ORIGINAL CONTENT");
  // Writing the file gave it a new time, so the recorded one is set after the write. Size and time
  // then match the entry although the content does not.
  setMTime(t / "Data/A.mul", s.Files["data/a.mul"].MTime);

  auto normal = plan(t.path(), rel, s);
  ASSERT_TRUE(normal);
  EXPECT_TRUE(normal->Need.empty());
  EXPECT_EQ(normal->Unchanged, 1);

  auto repair = plan(t.path(), rel, s, true);
  ASSERT_TRUE(repair);
  EXPECT_EQ(paths(repair->Need), std::vector<std::string>{"Data/A.mul"});
  // The entry named this release's hash and the disk holds something else, which is what makes the
  // file modified and not merely outdated.
  EXPECT_EQ(repair->Modified, std::vector<std::string>{"Data/A.mul"});
}

TEST(Plan, NewTimeSameContentIsHashedAndTrustedAgain) {
  TempDir t;
  auto a = fileFor("a.txt", "same");
  writeFile(t / "a.txt", "same");
  auto rel = releaseOf({a});
  State s;
  recordInstalled(t.path(), rel, s);
  // Moving the recorded time has the same effect as touching the file: the entry no longer matches
  // the disk and the content must be hashed.
  s.Files["a.txt"].MTime -= 1000;  // as if the file was touched since
  auto p = plan(t.path(), rel, s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Unchanged, 1);
  EXPECT_TRUE(p->Need.empty());
  EXPECT_EQ(s.Files["a.txt"].MTime, Root::Open(t.path())->lstat("a.txt")->mtime);

  // Recorded again, the next normal pass opens no file at all.
  int64_t opens = detail::readOpens();
  auto again = plan(t.path(), rel, s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Unchanged, 1);
  EXPECT_EQ(detail::readOpens(), opens);
}

TEST(Plan, RecordedOlderContentIsNeededWithoutReadingIt) {
  TempDir t;
  writeFile(t / "map0.mul", "release 1");
  State s;
  // Both texts are 9 bytes long, so the size cannot show that the file is outdated; only the
  // recorded hash of release 1 can.
  recordInstalled(t.path(), releaseOf({fileFor("map0.mul", "release 1")}), s);
  auto rel = releaseOf({fileFor("map0.mul", "release 2")});  // the same length
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "normal pass");
    int64_t hashed = 0;
    auto p = MakePlan(Cancel(), t.path(), rel, s, "windows", repair,
                      [&](int64_t done, int64_t, const std::string&) { hashed = done; });
    ASSERT_TRUE(p);
    EXPECT_EQ(paths(p->Need), std::vector<std::string>{"map0.mul"});
    // The file still holds what was recorded for it, so it is old but not changed by the player,
    // even when a repair reads it.
    EXPECT_TRUE(p->Modified.empty());
    // The record vouches for what the file holds; a repair trusts no record.
    EXPECT_EQ(hashed, repair ? 9 : 0);
  }
}

TEST(Plan, ModifiedOnlyForFilesWeVouchedFor) {
  TempDir t;
  auto b = fileFor("Data/b.txt", "new b"), c = fileFor("data/C.txt", "new c"), old = fileFor("old.txt", "new o"),
       none = fileFor("zz.txt", "new z");
  for (auto* f : {&b, &c, &old, &none}) writeFile(t / f->Path, "changed!");  // other size
  auto rel = releaseOf({b, c, old, none});
  State s;
  // The first two entries name the hash this release wants, so the changed files count as
  // modified. The entry for old.txt names another hash and zz.txt has none; both are needed but
  // not reported.
  s.Files["data/b.txt"] = Entry{"Data/b.txt", 5, 1, b.SHA256};
  s.Files["data/c.txt"] = Entry{"data/C.txt", 5, 1, c.SHA256};
  s.Files["old.txt"] = Entry{"old.txt", 5, 1, crypto::sha256Hex("older release")};
  auto p = plan(t.path(), rel, s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Need.size(), 4u);
  EXPECT_EQ(p->Modified, (std::vector<std::string>{"Data/b.txt", "data/C.txt"}));
}

TEST(Plan, Seeds) {
  TempDir t;
  auto missing = fileFor("seed/missing.cfg", "m", true), folder = fileFor("seed/folder.cfg", "f", true),
       changed = fileFor("seed/changed.cfg", "c", true), known = fileFor("was-seed.cfg", "k");
  // A folder in the seed's place counts as present: it is neither replaced nor an error, unlike
  // for an ordinary file.
  fs::create_directories(t / "seed/folder.cfg");
  writeFile(t / "seed/changed.cfg", "the player's own");
  writeFile(t / "was-seed.cfg", "the player's too");
  auto rel = releaseOf({missing, folder, changed, known});
  State s;
  // This entry would make the changed file look modified if it were an ordinary file. For a seed
  // it is dropped instead, and the player's content stays.
  s.Files["seed/changed.cfg"] = Entry{"seed/changed.cfg", 1, 1, changed.SHA256};
  s.seed("was-seed.cfg");  // a seed once stays a seed
  auto p = plan(t.path(), rel, s);
  ASSERT_TRUE(p) << p.error().text();
  // Only a seed with nothing at its path is needed. The other three stay as they are, whatever
  // they hold, and count as unchanged.
  EXPECT_EQ(paths(p->Need), std::vector<std::string>{"seed/missing.cfg"});
  EXPECT_EQ(p->Unchanged, 3);
  EXPECT_TRUE(p->Modified.empty());
  EXPECT_TRUE(s.Files.empty());
  EXPECT_EQ(s.Seeds.size(), 3u);
  EXPECT_TRUE(s.Seeds.count("seed/folder.cfg"));
}

TEST(Plan, NotRegularFilesStopThePlan) {
  TempDir t;
  auto a = fileFor("maps", "x");
  // The plan fails as a whole instead of listing the file as needed, so the folder and what is in
  // it are not touched.
  fs::create_directories(t / "maps");
  State s;
  auto p = plan(t.path(), releaseOf({a}), s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "maps není obyčejný soubor");

#ifndef _WIN32
  TempDir u;
  writeFile(u / "target", "x");
  // The link leads to a file with exactly the right content and is still refused, so the link
  // itself is examined and not its target.
  fs::create_symlink(u / "target", u / "link");
  auto q = plan(u.path(), releaseOf({fileFor("link", "x")}), s);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), "link není obyčejný soubor");
#endif
}

TEST(Plan, RemoveListDuplicatesAndReadyBlobs) {
  TempDir t;
  auto one = fileFor("one.txt", "shared"), two = fileFor("two.txt", "shared"), big = fileFor("big.bin", "big one");
  fs::create_directories(t / "oldfolder/sub");
  writeFile(t / "old.txt", "x");
  // big.bin's blob is already unpacked in the staging folder (an interrupted pass)
  writeFile(t / (".tarnok-update/" + big.SHA256 + ".raw"), "big one");
  auto rel = releaseOf({one, two, big}, {"gone.txt", "old.txt", "oldfolder"});
  State s;
  auto p = plan(t.path(), rel, s);
  ASSERT_TRUE(p);
  // gone.txt is not on disk, so it drops out. A folder is listed once by its own name, without its
  // subfolder.
  EXPECT_EQ(p->Remove, (std::vector<std::string>{"old.txt", "oldfolder"}));
  EXPECT_EQ(p->Need.size(), 3u);
  // Bytes counts the content for every needed file: 6 + 6 for the two copies of "shared" and 7 for
  // big.bin.
  EXPECT_EQ(p->Bytes, 6 + 6 + 7);
  // The two equal files share one blob, which is downloaded once, and big.bin adds nothing because
  // its unpacked content is already staged.
  EXPECT_EQ(p->ZBytes, one.ZSize);
}

TEST(Plan, EmptyFilePlatformsAndErrors) {
  TempDir t;
  auto empty = fileFor("empty.dat", ""), mac = fileFor("mac.bin", "m", false, "macos"),
       win = fileFor("win.bin", "w", false, "windows");
  writeFile(t / "empty.dat", "");
  State s;
  auto p = plan(t.path(), releaseOf({empty, mac, win}), s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Unchanged, 1);
  EXPECT_EQ(s.Files["empty.dat"].SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A file for another platform is skipped entirely: mac.bin is neither needed nor counted as
  // unchanged.
  EXPECT_EQ(paths(p->Need), std::vector<std::string>{"win.bin"});

  // a cancelled pass stops before hashing
  Cancel c;
  // Cancelled before the call, so the pass has to notice it by itself and not during a wait.
  c.cancel();
  State s2;
  auto q = MakePlan(c, t.path(), releaseOf({empty}), s2, "windows", false, nullptr);
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().is(ErrCanceled));

  // a release that fails validation is refused unchanged
  auto bad = releaseOf({empty});
  bad.Format = "x";
  auto r = plan(t.path(), bad, s2);
  ASSERT_FALSE(r);
  // The error must be the validator's own text, with nothing added by the plan.
  EXPECT_EQ(r.error().text(), release::Validate(bad).error().text());

  // a missing folder is an error
  EXPECT_FALSE(plan(t / "nope", releaseOf({empty}), s2));
}

}  // namespace
}  // namespace tarnok::engine
