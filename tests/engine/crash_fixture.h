// The release that the crash tests apply, shared by the test and the helper program:
// an old installation (previous release) and the new release with its blobs.
#pragma once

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

}  // namespace tarnok::engine::testing
