/*
 * Exercises the file operations reached through Root, which take names relative to one opened
 * folder, against real temporary folders. The first tests cover ordinary use: create, append,
 * read, rename, list, remove, permissions and long paths. The later ones cover confinement: names
 * that lead out, links inside the folder, and a folder replaced between two operations. Checks of
 * the outcome mostly go round Root, through the standard filesystem calls and the readFile helper,
 * so that a mistake in Root cannot hide itself. The last test works through a hook called with an
 * operation's name, and shares state with it in the swap namespace.
 */
#include "engine/root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "testutil.h"

namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Reads on until a read returns 0 bytes, since one read may bring fewer than asked for. A failed
// read is recorded as a test failure and ends the loop with what was gathered so far.
std::string slurp(OpenFile& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.read(buf, sizeof buf);
    EXPECT_TRUE(n) << n.error().text();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(Root, OpenMissingFolderIsNotFound) {
  TempDir t;
  auto r = Root::Open(t / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(notFound(r.error())) << r.error().text();
  writeFile(t / "file", "x");
  // A root has to be a folder: an existing plain file is refused too, though the kind of error is
  // left open here.
  EXPECT_FALSE(Root::Open(t / "file"));
}

TEST(Root, FileOperationsRoundTrip) {
  TempDir t;
  auto root = Root::Open(t.path());
  ASSERT_TRUE(root) << root.error().text();
  ASSERT_TRUE(root->mkdirAll("data/maps", 0755));
  ASSERT_TRUE(root->mkdirAll("data/maps", 0755));  // existing is fine

  auto f = root->create("data/maps/a.mul", 0600);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->write("hello", 5));
  ASSERT_TRUE(f->close());
  auto again = root->create("data/maps/a.mul", 0600);
  EXPECT_FALSE(again) << "create must refuse an existing name";

  auto ap = root->openAppend("data/maps/a.mul");
  ASSERT_TRUE(ap) << ap.error().text();
  ASSERT_TRUE(ap->write(" world", 6));
  ASSERT_TRUE(ap->close());

  auto st = root->lstat("data/maps/a.mul");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, FileType::Regular);
  EXPECT_EQ(st->size, 11);
  // Times are nanoseconds since 1970: a value in seconds or in 100 ns units would fall far below
  // this bound. The cast comes first because the product, 1.5e18, overflows a 32-bit int but fits
  // in 64 bits.
  EXPECT_GT(st->mtime, int64_t(1'500'000'000) * 1'000'000'000);
  EXPECT_EQ(root->lstat("data")->type, FileType::Directory);

  auto rd = root->openRead("data/maps/a.mul");
  ASSERT_TRUE(rd);
  EXPECT_EQ(slurp(*rd), "hello world");
  auto fst = rd->stat();
  ASSERT_TRUE(fst);
  EXPECT_EQ(fst->size, 11);
  // The time read through the open file must equal the one read by name, to the last digit.
  EXPECT_EQ(fst->mtime, st->mtime);
  ASSERT_TRUE(rd->close());

  // rename replaces an existing target
  writeFile(t / "data/b.mul", "old");
  ASSERT_TRUE(root->rename("data/maps/a.mul", "data/b.mul"));
  EXPECT_EQ(readFile(t / "data/b.mul"), "hello world");
  EXPECT_TRUE(notFound(root->lstat("data/maps/a.mul").error()));

  auto list = root->readDir("data");
  ASSERT_TRUE(list);
  // Folders get a trailing slash, so one comparison covers both name and type; sorting frees the
  // test from the order of the listing.
  std::vector<std::string> names;
  for (auto& e : *list) names.push_back(e.name + (e.type == FileType::Directory ? "/" : ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.mul", "maps/"}));

  // remove: files and empty folders; a folder with content stays
  EXPECT_FALSE(root->remove("data"));
  // This works because the rename above moved the only file out of data/maps.
  EXPECT_TRUE(root->remove("data/maps"));
  // A plain remove reports a missing name as not found, while removeAll below takes it as success.
  auto gone = root->remove("data/maps");
  EXPECT_TRUE(notFound(gone.error())) << gone.error().text();
  EXPECT_TRUE(root->removeAll("data"));
  EXPECT_FALSE(std::filesystem::exists(t / "data"));
  EXPECT_TRUE(root->removeAll("data"));  // missing is no error
}

TEST(Root, ReadOnlyMarkFollowsPermission) {
  TempDir t;
  auto root = Root::Open(t.path());
  writeFile(t / "ro.txt", "x");
  ASSERT_TRUE(root->chmod("ro.txt", 0444));
  EXPECT_TRUE(root->lstat("ro.txt")->readOnly);
  ASSERT_TRUE(root->chmod("ro.txt", 0644));
  EXPECT_FALSE(root->lstat("ro.txt")->readOnly);
}

TEST(Root, LongPaths) {
  TempDir t;
  auto root = Root::Open(t.path());
  std::string deep;
  // Six parts of 60 letters and a slash make 366 characters, 374 with the file name. The trailing
  // slash stays on the name given to mkdirAll.
  for (int i = 0; i < 6; i++) deep += std::string(60, char('a' + i)) + "/";
  ASSERT_TRUE(root->mkdirAll(deep, 0755));
  std::string name = deep + "file.bin";  // well over 260 characters
  auto f = root->create(name, 0600);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->write("x", 1));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(root->lstat(name)->size, 1);
  // The first part is the top of the whole chain, so this removal must also cope with the long
  // paths beneath it.
  EXPECT_TRUE(root->removeAll(std::string(60, 'a')));
}

// Every operation refuses names that leave the folder, and touches nothing outside.
TEST(Root, NamesThatLeaveTheFolderFail) {
  TempDir t;
  auto game = t / "game";
  std::filesystem::create_directories(game);
  writeFile(t / "outside.txt", "keep");
  auto root = Root::Open(game);
  ASSERT_TRUE(root);

  // The second name starts inside and leaves only once resolved: a/.. cancels out and the next ..
  // climbs above the root.
  std::vector<std::string> hostile = {"../outside.txt", "a/../../outside.txt", "..", "/etc/passwd",
                                      pathToUTF8(t / "outside.txt")};
#ifdef _WIN32
  // These forms mean something only on Windows: backslash separators, a drive, a network share, a
  // stream of a file and a path relative to a drive. Elsewhere backslash and colon are ordinary
  // characters in a name.
  for (std::string s : {"..\\outside.txt", "C:\\Windows\\win.ini", "\\\\server\\share\\x", "a.txt:stream",
                        "Z:outside.txt"})
    hostile.push_back(s);
#endif
  for (auto& name : hostile) {
    SCOPED_TRACE(name);
    // The text is matched so that a mere "not found" does not pass: the refusal must be about the
    // name leading out of the game folder.
    auto check = [&](const Error& e) {
      ASSERT_TRUE(e);
      EXPECT_NE(e.text().find("vede mimo složku hry"), std::string::npos) << e.text();
    };
    check(root->openRead(name).error());
    check(root->create(name, 0600).error());
    check(root->openAppend(name).error());
    check(root->lstat(name).error());
    check(root->remove(name).error());
    check(root->removeAll(name).error());
    check(root->rename(name, "in.txt").error());
    // in.txt does not exist, so the target's name must be reported ahead of the missing source.
    check(root->rename("in.txt", name).error());
    check(root->mkdirAll(name + "/sub", 0755).error());
    check(root->chmod(name, 0644).error());
  }
  EXPECT_EQ(readFile(t / "outside.txt"), "keep");
  // ".." inside the folder that stays inside is fine
  writeFile(game / "x.txt", "in");
  // No folder "sub" exists here, so the name has to be resolved as text, not by walking the disk.
  EXPECT_TRUE(root->lstat("sub/../x.txt"));
}

// A link inside the folder is never followed, whatever it points at.
TEST(Root, LinksAreNotFollowed) {
  TempDir t;
  auto game = t / "game";
  auto outside = t / "outside";
  writeFile(outside / "secret.txt", "keep");
  std::filesystem::create_directories(game);
  std::error_code ec;
  std::filesystem::create_directory_symlink(outside, game / "dirlink", ec);
  // Making links can need a privilege the account lacks; the test is then skipped, not failed.
  if (ec) GTEST_SKIP() << "cannot make links here: " << ec.message();
  std::filesystem::create_symlink(outside / "secret.txt", game / "filelink", ec);
  if (ec) GTEST_SKIP() << "cannot make links here: " << ec.message();
  auto root = Root::Open(game);
  ASSERT_TRUE(root);

  EXPECT_EQ(root->lstat("dirlink")->type, FileType::Symlink);
  EXPECT_EQ(root->lstat("filelink")->type, FileType::Symlink);
  EXPECT_FALSE(root->openRead("filelink"));
  EXPECT_FALSE(root->openAppend("filelink"));
  EXPECT_FALSE(root->openRead("dirlink/secret.txt"));
  EXPECT_FALSE(root->lstat("dirlink/secret.txt"));
  EXPECT_FALSE(root->create("dirlink/new.txt", 0600));
  EXPECT_FALSE(root->mkdirAll("dirlink/sub", 0755));
  EXPECT_FALSE(root->remove("dirlink/secret.txt"));
  EXPECT_FALSE(root->rename("dirlink/secret.txt", "stolen.txt"));
  EXPECT_FALSE(root->chmod("filelink", 0444));
  EXPECT_FALSE(root->readDir("dirlink"));
  // The error must name the link ("odkaz") as the reason.
  auto e = root->openRead("dirlink/secret.txt").error();
  EXPECT_NE(e.text().find("odkaz"), std::string::npos) << e.text();

  // Removing the link removes the link only.
  EXPECT_TRUE(root->removeAll("dirlink"));
  EXPECT_TRUE(root->remove("filelink"));
  EXPECT_EQ(readFile(outside / "secret.txt"), "keep");
  // These two would exist had create or mkdirAll above gone through the link.
  EXPECT_FALSE(std::filesystem::exists(outside / "new.txt"));
  EXPECT_FALSE(std::filesystem::exists(outside / "sub"));
}


// Another account swaps a folder under the program between two of its operations:
// renames it away and makes a new one of the same name (on Windows it could as well be
// a junction to any folder). Nothing the program does afterwards may land in the new
// folder.
namespace swap {
// The hook is handed only the operation's name, so the test passes it everything else through
// these variables and sets them anew for each case.
fs::path game;
const char* when = nullptr;  // the operation before which the swap happens
int countdown = 0;
// tried means the chosen moment came; swapped means the rename also succeeded.
bool tried = false, swapped = false;
void hook(const char* op) {
  // Only operations of the chosen name count down. With a countdown of 2 the first leaves 1 and
  // returns, the second reaches 0 and goes on to swap.
  if (tried || std::string_view(op) != when || --countdown > 0) return;
  // Set before the rename, so a refused swap is not attempted again at a later operation.
  tried = true;
  std::error_code ec;
  fs::rename(game / "stage", game / "moved", ec);
  if (ec) return;  // refused: the folder is held open
  swapped = true;
  // The new folder repeats names the cases act on: victim.txt is the target of the rename case,
  // and sub is a folder the tree removal would enter.
  writeFile(game / "stage/victim.txt", "keep");
  writeFile(game / "stage/sub/victim.txt", "keep");
}
}  // namespace swap

TEST(Root, SwappedFolderReceivesNothing) {
  struct Case {
    const char* what;
    const char* when;
    int nth;
    std::function<void(const Root&)> act;
  } cases[] = {
      {"removing a tree, swapped after its first delete", "remove", 2,
       [](const Root& r) { (void)r.removeAll("stage"); }},
      {"a temporary file renamed into place", "rename", 1,
       [](const Root& r) {
         // The swap comes after this file is closed and before its rename, so the temporary file
         // has by then moved away with the old folder.
         auto f = r.create("stage/.tmp", 0600);
         ASSERT_TRUE(f);
         ASSERT_TRUE(f->write("new", 3));
         ASSERT_TRUE(f->close());
         (void)r.rename("stage/.tmp", "stage/victim.txt");
         (void)r.remove("stage/a.txt");
       }},
      {"files written one after another", "create", 2,
       [](const Root& r) {
         // The swap falls between the two files. Either create may fail without failing the test;
         // what counts is that two.txt does not appear in the new folder.
         for (const char* n : {"stage/one.txt", "stage/two.txt"})
           if (auto f = r.create(n, 0600)) (void)f->write("new", 3);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    swap::game = t / "game";
    for (const char* n : {"stage/a.txt", "stage/b.txt", "stage/sub/c.txt", "stage/sub/deeper/d.txt"})
      writeFile(swap::game / n, "old");
    auto root = Root::Open(swap::game);
    ASSERT_TRUE(root);
    swap::when = c.when;
    swap::countdown = c.nth;
    swap::tried = swap::swapped = false;
    detail::setOpHook(swap::hook);
    c.act(*root);
    // Unhooked before the checks, so that nothing after the action can set off a swap.
    detail::setOpHook(nullptr);
    EXPECT_TRUE(swap::tried) << "the hook never ran";
    if (!swap::swapped) continue;  // the program held the folder: nothing to swap
    std::vector<std::string> inNew;
    for (auto& e : fs::recursive_directory_iterator(swap::game / "stage"))
      inNew.push_back(pathToUTF8(fs::relative(e.path(), swap::game / "stage")) + "=" +
                      (e.is_directory() ? "" : readFile(e.path())));
    std::sort(inNew.begin(), inNew.end());
    // Exactly what the hook made: the folder sub and the two victim files. A fourth entry is
    // something that landed here, a missing one something deleted.
    EXPECT_EQ(inNew.size(), 3u);
    EXPECT_EQ(readFile(swap::game / "stage/victim.txt"), "keep");
    EXPECT_EQ(readFile(swap::game / "stage/sub/victim.txt"), "keep");
  }
}

}  // namespace
}  // namespace tarnok::engine
