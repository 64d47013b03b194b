// The staging folder's upkeep: what an earlier version or a killed pass left there.
#include "base/strings.h"
#include "engine/fetch.h"
#include "engine/fetch_internal.h"
#include "engine/plan.h"

namespace tarnok::engine {

namespace {
bool lowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

namespace internal {

// Files that an earlier version left directly in the staging folder move into their
// sub-folders, so that nothing an interrupted pass fetched is fetched again.
void adoptFlat(const Root& root) {
  auto list = root.readDir(kStaging);
  if (!list) return;
  for (const auto& e : *list) {
    if (e.type != FileType::Regular || e.name.size() <= 64 || !lowerHex(std::string_view(e.name).substr(0, 64))) continue;
    std::string sha = e.name.substr(0, 64), suffix = e.name.substr(64);
    if (suffix != ".raw" && suffix != ".gz" && suffix != ".gz.part") continue;
    std::string from = flatStagingName(sha, suffix), to = stagingName(sha, suffix);
    if (!root.mkdirAll(folderOf(to), 0700)) continue;
    if (root.lstat(to)) continue;  // the newer name wins; the folder goes as a whole later
    (void)root.rename(from, to);
  }
}

// Temporary files a killed pass left in the staging folder go before anything new is
// written there: a half-unpacked blob can be as large as its file.
void dropTemps(const Root& root, std::string_view area) {
  auto top = root.readDir(area);
  if (!top) return;
  const std::string sep(1, kSep);
  auto drop = [&](const std::string& folder, const DirEntry& e) {
    if (e.type == FileType::Regular && startsWith(e.name, ".tarnok-") && endsWith(e.name, ".tmp"))
      (void)root.remove(cat(folder, sep, e.name));
  };
  for (const auto& d : *top) {
    if (d.type != FileType::Directory) {
      drop(std::string(area), d);
      continue;
    }
    const std::string folder = cat(area, sep, d.name);
    if (auto list = root.readDir(folder))
      for (const auto& e : *list) drop(folder, e);
  }
}

}  // namespace internal

namespace {
void sweep(const Root& root, const std::string& folder, int depth, Listings* keep) {
  std::vector<DirInfo> list;
  if (keep) {
    auto l = root.readDirInfo(folder);
    if (!l) return;
    list = std::move(*l);
  } else {
    auto l = root.readDir(folder);
    if (!l) return;
    for (auto& e : *l) list.push_back({std::move(e.name), FileInfo{e.type}});
  }
  if (depth > 256) return;
  std::vector<DirInfo> kept;
  for (auto& e : list) {
    std::string name = folder == "." ? e.name : cat(folder, std::string(1, kSep), e.name);
    if (e.info.type == FileType::Directory) {
      // The staging and pre-load folders clear their own temporary files, and an
      // elevated pass must not reach into the pre-load.
      if (e.name != kStaging && e.name != kPreload) sweep(root, name, depth + 1, keep);
    } else if (startsWith(e.name, ".tarnok-") && endsWith(e.name, ".tmp")) {
      (void)root.remove(name);
      continue;
    }
    if (keep) kept.push_back(std::move(e));
  }
  if (keep) keep->folders[folder] = std::move(kept);
}
}  // namespace

void SweepTemp(const std::filesystem::path& dir, Listings* keep) {
  if (keep) keep->taken = std::chrono::steady_clock::now();
  auto root = Root::Open(dir);
  if (root) sweep(*root, ".", 0, keep);
}

}  // namespace tarnok::engine
