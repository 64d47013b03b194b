// The staging folder's upkeep: what an earlier version or a killed pass left there, and
// what another user planted.
#include <atomic>

#include "base/log.h"
#include "base/strings.h"
#include "crypto/crypto.h"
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
constexpr std::string_view kFallbackHead = ".tarnok-update-";

bool fallbackName(std::string_view name) {
  return name.size() == kFallbackHead.size() + 8 && equalFold(name.substr(0, kFallbackHead.size()), kFallbackHead) &&
         lowerHex(name.substr(kFallbackHead.size()));
}

// Each name chosen lives as long as the process, so every view of it stays valid.
std::atomic<const std::string*> staging{nullptr};
}  // namespace

std::string_view Staging() {
  const std::string* s = staging.load();
  return s ? std::string_view(*s) : kStagingBase;
}

bool OwnFolder(std::string_view name) {
  return equalFold(name, kStagingBase) || equalFold(name, kPreload) || fallbackName(name);
}

bool TidyOwnFolder(const Root& root, std::string_view area) {
  bool clean = true;
  auto drop = [&](const std::string& name, const char* why) {
    logLine(cat("own folder: ", name, " ", why, "; removing it"));
    if (Status s = root.removeAll(name); !s) {
      logLine(cat("own folder: ", name, ": ", s.error().text()));
      clean = false;
    }
  };
  auto top = root.lstat(area);
  if (!top) return notFound(top.error());
  if (top->type != FileType::Directory) {
    drop(std::string(area), "is not a folder");
    return clean;
  }
  auto list = root.readDir(area);
  if (!list) return false;
  const std::string sep(1, kSep);
  for (const auto& d : *list) {
    const std::string folder = cat(area, sep, d.name);
    if (d.type == FileType::Regular) continue;  // a flat name of an earlier version, or a temporary file
    if (d.type != FileType::Directory) {
      drop(folder, "is a link or a device");
      continue;
    }
    auto inner = root.readDir(folder);
    if (!inner) {
      clean = false;
      continue;
    }
    for (const auto& e : *inner)
      if (e.type != FileType::Regular) drop(cat(folder, sep, e.name), "is not a file");
  }
  return clean;
}

Status removeStagingFolders(const Root& root) {
  Status first = root.removeAll(kStagingBase);
  if (auto list = root.readDir("."))
    for (const auto& e : *list)
      if (fallbackName(e.name))
        if (Status s = root.removeAll(e.name); !s && first) first = s;
  return first;
}

void PickStaging(const std::filesystem::path& dir) {
  auto root = Root::Open(dir);
  if (!root) return;
  const std::string_view now = Staging();
  if (auto list = root->readDir("."))
    for (const auto& e : *list)
      if (fallbackName(e.name) && e.name != now) (void)root->removeAll(e.name);
  if (TidyOwnFolder(*root, kStagingBase)) {
    if (now != kStagingBase) staging.store(new std::string(kStagingBase));
    return;
  }
  if (now != kStagingBase && TidyOwnFolder(*root, now)) return;  // a retry goes on where this process was
  unsigned char r[4] = {};
  (void)crypto::randomBytes(r, sizeof r);
  std::string fresh(kFallbackHead);
  for (unsigned char b : r) fresh += cat("0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]);
  logLine(cat("staging: ", kStagingBase, " cannot be cleared; this pass stages in ", fresh));
  staging.store(new std::string(std::move(fresh)));
}

namespace internal {

// Files that an earlier version left directly in the staging folder move into their
// sub-folders, so that nothing an interrupted pass fetched is fetched again.
void adoptFlat(const Root& root) {
  auto list = root.readDir(kStagingBase);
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
      if (!(folder == "." && OwnFolder(e.name))) sweep(root, name, depth + 1, keep);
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
