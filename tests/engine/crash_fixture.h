// The release that the crash tests apply, shared by the test and the helper program:
// an old installation (previous release) and the new release with its blobs.
#pragma once

#include "engine/root.h"
#include "engine/state.h"
#include "testutil.h"

namespace tarnok::engine::testing {

inline std::string crashContent(const std::string& path, int version) {
  std::string s;
  for (int i = 0; i < 2000 + int(path.size()) * 300; i++) s += char('A' + (i * 7 + version * 13 + int(path[0])) % 26);
  return path + " v" + std::to_string(version) + "\n" + s;
}

inline const std::vector<std::string>& crashPaths() {
  static const std::vector<std::string> p = {"Client.exe", "data/art.mul", "data/maps/map0.mul", "data/maps/map1.mul",
                                             "tools/Injection/script.txt"};
  return p;
}

// version 1 is the installed release, version 2 the new one; "seed.cfg" is a seed
// and "obsolete.dat" leaves with release 2.
inline release::Release crashRelease(int version) {
  std::vector<release::File> files;
  for (auto& p : crashPaths()) files.push_back(fileFor(p, crashContent(p, version)));
  files.push_back(fileFor("seed.cfg", "default settings", true));
  std::vector<std::string> remove;
  if (version == 1) files.push_back(fileFor("obsolete.dat", "old stuff"));
  else remove.push_back("obsolete.dat");
  auto r = releaseOf(std::move(files), std::move(remove));
  r.Version = version == 1 ? "2024.05.01.1" : "2024.06.01.1";
  return r;
}

// Release 1 announcing release 2 as its next: the entries of release 2 whose contents
// release 1 does not have.
inline release::Release crashReleaseWithNext() {
  auto r = crashRelease(1), two = crashRelease(2);
  auto& next = r.Next.emplace();
  next.Version = two.Version;
  for (auto& f : two.Files) {
    bool have = std::any_of(r.Files.begin(), r.Files.end(), [&](auto& g) { return g.SHA256 == f.SHA256; });
    if (!have) next.Files.push_back(f);
  }
  return r;
}

// The gzip blobs of release 2, by content hash.
inline std::map<std::string, std::string> crashBlobs() {
  std::map<std::string, std::string> out;
  for (auto& f : crashRelease(2).Files) out[f.SHA256] = gzip(f.Seed ? "default settings" : crashContent(f.Path, 2));
  return out;
}

// Release 1 in place in game with its state, the player's settings in the seed and a
// file of the player's own.
inline State installRelease1(const fs::path& game) {
  auto old = crashRelease(1);
  State s;
  s.Installation = newUUID();
  s.Release = old.Version;
  for (auto& f : old.Files) {
    std::string data = f.Seed ? "the player's settings" : crashContent(f.Path, 1);
    if (f.Path == "obsolete.dat") data = "old stuff";
    writeFile(game / pathFromUTF8(f.Path), data);
    if (f.Seed) {
      s.seed(f.Path);
      continue;
    }
    auto st = Root::Open(game)->lstat(nativePath(f.Path));
    s.Files[toLower(f.Path)] = Entry{f.Path, st->size, st->mtime, f.SHA256};
  }
  writeFile(game / "data/my-notes.txt", "the player's notes");
  (void)s.Save(game);
  return s;
}

}  // namespace tarnok::engine::testing
