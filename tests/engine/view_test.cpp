// Plans read from folder listings must equal plans read file by file, on every shape a
// game folder can take; and the reparse-tag rule that decides what counts as a link.
#include "engine/folder_view.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "engine/fetch.h"
#include "engine/plan.h"
#include "testutil.h"

namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Bit 0x20000000 of a reparse tag is the one Windows defines for name surrogates, tags whose file
// stands for another name. The three tags that start with 0xA have it: 0xA0000003 & 0x20000000 is
// not zero. Those that start with 0x8, 0x9 or 0xC do not, so such a file keeps its own type,
// folder or regular file, except the socket and the pipe, which come out as Other.
TEST(ReparseTags, OnlyNameSurrogatesAreLinks) {
  constexpr uint32_t kFile = 0x20, kDir = 0x10, kReparse = 0x400;
  struct Case {
    const char* what;
    uint32_t attrs, tag;
    FileType want;
  } cases[] = {
      {"plain file", kFile, 0, FileType::Regular},
      {"plain folder", kDir, 0, FileType::Directory},
      {"symbolic link to a file", kFile | kReparse, 0xA000000C, FileType::Symlink},
      {"symbolic link to a folder", kDir | kReparse, 0xA000000C, FileType::Symlink},
      {"junction", kDir | kReparse, 0xA0000003, FileType::Symlink},
      {"WSL symbolic link", kFile | kReparse, 0xA000001D, FileType::Symlink},
      {"Unix symbolic link to a file under Wine", kFile | kReparse, 0, FileType::Symlink},
      {"Unix symbolic link to a folder under Wine", kDir | kReparse, 0, FileType::Symlink},
      {"compact /exe (WOF)", kFile | kReparse, 0x80000017, FileType::Regular},
      {"deduplicated", kFile | kReparse, 0x80000013, FileType::Regular},
      {"OneDrive placeholder", kFile | kReparse, 0x9000001A, FileType::Regular},
      {"cloud placeholder, other provider", kFile | kReparse, 0x9000701A, FileType::Regular},
      {"cloud placeholder folder", kDir | kReparse, 0x9000001A, FileType::Directory},
      {"HSM (offline storage)", kFile | kReparse, 0xC0000004, FileType::Regular},
      {"Unix socket", kFile | kReparse, 0x80000023, FileType::Other},
      {"WSL named pipe", kFile | kReparse, 0x80000024, FileType::Other},
      {"device", 0x40, 0, FileType::Other},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detail::winFileType(c.attrs, c.tag), c.want);
    // Asked only where the reparse bit is set, because tag 0 has two meanings: with the bit it is
    // a link, as in the Wine rows, and without it a plain file or folder. The plain rows would
    // otherwise contradict the Wine rows.
    if (c.attrs & kReparse) EXPECT_EQ(detail::isLinkReparse(c.tag), c.want == FileType::Symlink);
  }
  // Wine 8 cannot give a file a reparse point of any kind, so the handle's use of this
  // rule on real files (reading a compressed file through its filter) is shown only on
  // Windows.
}

// A game folder shape: what is on disk and what the release asks for.
struct Shape {
  const char* what;
  std::function<void(const TempDir&)> make;
  std::vector<std::pair<std::string, std::string>> release;  // path, content
  std::vector<std::string> remove;
  std::vector<std::string> recorded;  // paths the state records as installed
};

// The make functions capture nothing and the list is built anew for each call, so a test can run
// them on empty folders of its own. ShapesPlanAsExpected looks its plans up by the shape's name
// and skips a shape it has no plan for, so a name has to be changed in both places.
std::vector<Shape> shapes() {
  return {
      {"nested folders",
       [](const TempDir& t) {
         writeFile(t / "a/b/c/d.txt", "delta");
         // The release has "ECHO" here: four bytes on both sides, so the size cannot tell them
         // apart and the content must be read. a/x.txt already differs in length, 14 bytes against
         // 5.
         writeFile(t / "a/b/e.txt", "echo");
         writeFile(t / "a/x.txt", "x-ray, changed");
         writeFile(t / "a/b/extra.txt", "not in the release");
         fs::create_directories(t / "a/old/sub");
       },
       {{"a/b/c/d.txt", "delta"}, {"a/b/e.txt", "ECHO"}, {"a/b/missing.txt", "m"}, {"a/x.txt", "x-ray"},
        {"z/y/w.txt", "w"}},
       {"a/b/extra.txt", "a/old", "gone/none.txt"},
       {"a/b/c/d.txt", "a/x.txt"}},
      {"empty folders",
       [](const TempDir& t) {
         fs::create_directories(t / "empty/inner");
         fs::create_directories(t / "stale");
         writeFile(t / "full/f.txt", "f");
       },
       {{"empty/f.txt", "f"}, {"empty/inner/g.txt", "g"}, {"full/f.txt", "f"}},
       {"stale", "empty/inner/none"},
       {}},
      {"Czech letters and spaces",
       [](const TempDir& t) {
         // The release asks for names without accents, kun.txt and, for removal, Prilis.txt.
         // Neither is on disk, and the accented name must count as a different file.
         writeFile(t / "Mapy a data/Příliš žluťoučký kůň.txt", "úpěl");
         writeFile(t / "Mapy a data/a b.txt", "space");
         writeFile(t / "Mapy a data/ďábelské ódy/c d.txt", "ódy");
       },
       {{"Mapy a data/a b.txt", "space"}, {"Mapy a data/kun.txt", "kun"}, {"Mapy a data/x y/z.txt", "z"}},
       {"Mapy a data/Prilis.txt"},
       {"Mapy a data/a b.txt"}},
      {"letter case differs from the release",
       [](const TempDir& t) {
         // Where the file system ignores case, these three are the release's own files; where it
         // tells case apart, they are strangers to it. The expected plans therefore differ between
         // Windows and the rest.
         writeFile(t / "Data/Art.MUL", "art");
         writeFile(t / "data2/SOUND.mul", "sound");
         writeFile(t / "data2/Old.MUL", "old");
       },
       {{"DATA/art.mul", "art"}, {"Data2/sound.MUL", "sound"}, {"data/Missing.mul", "m"}},
       {"DATA2/old.mul"},
       {"DATA/art.mul"}},
      {"read-only files",
       [](const TempDir& t) {
         writeFile(t / "ro/locked.txt", "locked");
         writeFile(t / "ro/other.txt", "other!");
         // Write permission goes only after the content is in place, since an ordinary user could
         // not open the file for writing afterwards.
         fs::permissions(t / "ro/locked.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
         fs::permissions(t / "ro/other.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       },
       {{"ro/locked.txt", "locked"}, {"ro/other.txt", "other"}},
       {},
       {"ro/locked.txt", "ro/other.txt"}},
      {"a file replaced by a folder",
       [](const TempDir& t) {
         writeFile(t / "maps/map0.mul/inside.txt", "x");
         writeFile(t / "maps/map1.mul", "map1");
       },
       {{"maps/map0.mul", "map0"}, {"maps/map1.mul", "map1"}},
       {},
       {"maps/map0.mul"}},
      {"a folder replaced by a file",
       [](const TempDir& t) {
         writeFile(t / "sounds", "now a file");
         writeFile(t / "noise", "a file too");
         writeFile(t / "music/a.mp3", "a");
       },
       {{"music/a.mp3", "a"}, {"sounds/a.wav", "wav"}},
       {"noise/old.wav"},
       {}},
      {"a seed present as a folder, one missing",
       [](const TempDir& t) {
         fs::create_directories(t / "settings.cfg");
         writeFile(t / "x.txt", "x");
       },
       {{"settings.cfg", "default"}, {"user.cfg", "default"}, {"x.txt", "x"}},
       {},
       {}},
  };
}

// One text holds the whole outcome, the state after planning included. A single comparison then
// covers the order of the lists, the totals and the size, time and hash of every entry, and a
// failure shows which line differs. Of a seed only the key is written.
std::string describe(const Result<Plan>& p, const State& s) {
  if (!p) return "error: " + p.error().text();
  std::string out;
  for (auto& f : p->Need) out += "need " + f.Path + "\n";
  for (auto& m : p->Modified) out += "modified " + m + "\n";
  for (auto& r : p->Remove) out += "remove " + r + "\n";
  out += cat("unchanged ", p->Unchanged, " bytes ", p->Bytes, " zbytes ", p->ZBytes, "\n");
  for (auto& [k, e] : s.Files) out += cat("entry ", k, " ", e.Path, " ", e.Size, " ", e.MTime, " ", e.SHA256, "\n");
  for (auto& [k, v] : s.Seeds) out += "seed " + k + "\n";
  return out;
}

// Keeps three outcomes apart: a failure, a good answer that nothing is there, and a description. A
// folder's size is written as 0, so whatever number either way reports for a folder cannot make
// the answers differ.
std::string describe(const Result<std::optional<FileInfo>>& r) {
  if (!r) return "error: " + r.error().text();
  if (!*r) return "missing";
  auto& i = **r;
  return cat("type ", int(i.type), " size ", i.type == FileType::Directory ? 0 : i.size, " mtime ", i.mtime,
             " ro ", i.readOnly);
}

TEST(FolderView, ListingsGiveWhatLstatGives) {
  for (auto& shape : shapes()) {
    SCOPED_TRACE(shape.what);
    TempDir t;
    shape.make(t);
    std::vector<release::File> files;
    for (auto& [p, c] : shape.release) files.push_back(fileFor(p, c, startsWith(p, "settings") || startsWith(p, "user")));
    auto rel = releaseOf(files, shape.remove);

    auto root = Root::Open(t.path());
    ASSERT_TRUE(root);
    State base;
    base.Installation = newUUID();
    for (auto& p : shape.recorded) {
      // The entry takes size and time from the disk but the hash from the release. So a/x.txt is
      // recorded as the release's content although it holds "x-ray, changed", a record that only
      // reading the file can contradict. A path on which lstat fails gets no entry.
      auto st = root->lstat(nativePath(p));
      if (!st) continue;
      for (auto& f : files)
        if (f.Path == p) base.Files[toLower(p)] = Entry{p, st->size, st->mtime, f.SHA256};
    }

    // Each path, and each of its parents, examined both ways.
    std::vector<std::string> names = shape.remove;
    // Cuts the path at one slash after another: a/b/c/d.txt gives a, a/b, a/b/c and, once find
    // returns npos, the whole path. The break has to come before the step, because npos + 1 is 0
    // and the search would start again.
    for (auto& f : files)
      for (size_t i = f.Path.find('/'); ; i = f.Path.find('/', i + 1)) {
        names.push_back(f.Path.substr(0, i));
        if (i == std::string::npos) break;
      }
    // Names a release never holds must still get lstat's answer, also right after a
    // name in a folder the view has just used.
    for (const char* odd : {"/a", "a//b", "a/./x.txt", "a/../a/x.txt", "maps/", "Mapy a data/", "./x.txt"})
      names.push_back(odd);
    // One view for all names too: it keeps the folder of the last name.
    FolderView shared(*root);
    for (auto& n : names) {
      SCOPED_TRACE(n);
      FolderView listed(*root), single(*root);
      auto a = listed.examine(n);
      auto c = shared.examine(n);
      // The flag is shared by all views, so it is off for this one call and on again right after.
      // Left off, the later views and plans would also go file by file, and the comparison would
      // set one method against itself.
      detail::viewByListing = false;
      auto b = single.examine(n);
      detail::viewByListing = true;
      EXPECT_EQ(describe(a), describe(b));
      EXPECT_EQ(describe(c), describe(b));
    }

    for (bool repair : {false, true}) {
      SCOPED_TRACE(repair ? "repair" : "normal");
      // Each plan gets its own copy of the state, because describe prints the state as the plan
      // left it. With one shared copy, the second run would start from whatever the first had
      // changed.
      State s1 = base, s2 = base;
      auto p1 = MakePlan(Cancel(), t.path(), rel, s1, "windows", repair, nullptr);
      detail::viewByListing = false;
      auto p2 = MakePlan(Cancel(), t.path(), rel, s2, "windows", repair, nullptr);
      detail::viewByListing = true;
      EXPECT_EQ(describe(p1, s1), describe(p2, s2));
      // The same from the listings a sweep kept (with a left-over temporary file in the
      // way, which the sweep deletes).
      std::ofstream(t.path() / ".tarnok-left.tmp") << "x";
      State s3 = base;
      Listings kept;
      // The left-over file is complete by now, since the unnamed stream closed at the end of its
      // statement. Nothing writes to the folder between this sweep and the plan that uses kept, so
      // the listings still describe what is on disk.
      SweepTemp(t.path(), &kept);
      EXPECT_FALSE(fs::exists(t.path() / ".tarnok-left.tmp"));
      auto p3 = MakePlan(Cancel(), t.path(), rel, s3, "windows", repair, nullptr, &kept);
      EXPECT_EQ(describe(p1, s1), describe(p3, s3));
    }
  }
}

// The shapes give the plans they were made for (so the comparison above compares
// something).
TEST(FolderView, ShapesPlanAsExpected) {
  // The order counts as well as the names: a/b/e.txt, the file of equal size, stands after the
  // three that are absent or of another length. Listed removals that are not on disk, such as
  // gone/none.txt, do not appear in a plan.
  std::map<std::string, std::string> want = {
      {"nested folders", "need a/b/missing.txt|need a/x.txt|need z/y/w.txt|need a/b/e.txt|remove a/b/extra.txt|"
                         "remove a/old|"},
      {"empty folders", "need empty/f.txt|need empty/inner/g.txt|remove stale|"},
      {"Czech letters and spaces", "need Mapy a data/kun.txt|need Mapy a data/x y/z.txt|"},
      {"read-only files", "need ro/other.txt|"},
      {"a file replaced by a folder", "error: maps/map0.mul není obyčejný soubor"},
      {"a seed present as a folder, one missing", "need user.cfg|"},
  };
#ifdef _WIN32
  want["letter case differs from the release"] = "need data/Missing.mul|remove DATA2/old.mul|";
  want["a folder replaced by a file"] = "need sounds/a.wav|";
#else
  want["letter case differs from the release"] = "need DATA/art.mul|need data/Missing.mul|need Data2/sound.MUL|";
#endif
  for (auto& shape : shapes()) {
    // Outside Windows the shape "a folder replaced by a file" has no plan in the map and is passed
    // over here. Without this check, want[...] below would insert an entry for it and compare with
    // that.
    if (!want.count(shape.what)) continue;
    SCOPED_TRACE(shape.what);
    TempDir t;
    shape.make(t);
    std::vector<release::File> files;
    for (auto& [p, c] : shape.release) files.push_back(fileFor(p, c, startsWith(p, "settings") || startsWith(p, "user")));
    State s;
    auto p = MakePlan(Cancel(), t.path(), releaseOf(files, shape.remove), s, "windows", false, nullptr);
    std::string got;
    if (!p) {
      got = "error: " + p.error().text();
    } else {
      for (auto& f : p->Need) got += "need " + f.Path + "|";
      for (auto& r : p->Remove) got += "remove " + r + "|";
    }
    EXPECT_EQ(got, want[shape.what]);
  }
}

}  // namespace
}  // namespace tarnok::engine
