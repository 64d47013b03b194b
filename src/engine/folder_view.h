// What the folders of a game hold, read with one listing per folder instead of one
// status query per file and per part of its path: a pass over an unchanged game of
// thousands of files then costs one listing per folder. Whatever a listing cannot
// settle plainly (a folder that cannot be listed, a link or a file where a folder
// should be, a name that might match another only by the system's own case rules) is
// left to lstat itself, so every answer is the one lstat would give.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "engine/root.h"

namespace tarnok::engine {

// Listings of a game folder's folders made a moment earlier (by the sweep of a pass,
// for the plan of the same pass), keyed as FolderView names folders: "." and relative
// names with the system's separator.
struct Listings {
  std::chrono::steady_clock::time_point taken;  // when the walk began
  std::unordered_map<std::string, std::vector<DirInfo>> folders;
};

class FolderView {
 public:
  // With earlier listings, a folder found there is not listed again (its listing is
  // taken over).
  explicit FolderView(const Root& root, Listings* earlier = nullptr);
  ~FolderView();
  FolderView(const FolderView&) = delete;
  FolderView& operator=(const FolderView&) = delete;

  // The entry at a release path (forward slashes), links not followed: its info,
  // nothing when there is none, or the error lstat gives.
  Result<std::optional<FileInfo>> examine(std::string_view releasePath);

 private:
  struct Folder;
  Folder* folder(const std::string& name);
  Result<std::optional<FileInfo>> byLstat(std::string_view releasePath);

  const Root& root_;
  Listings* earlier_;
  std::unordered_map<std::string, std::unique_ptr<Folder>> folders_;
  const Folder* last_ = nullptr;  // the listed folder of the last path examined, and that path's folder
  std::string lastParent_;
};

namespace detail {
// False: examine asks lstat for every path (tests compare the two ways).
extern bool viewByListing;
}

}  // namespace tarnok::engine
