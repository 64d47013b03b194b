// What the folders of a game hold, read with one listing per folder instead of one
// status query per file and per part of its path: a pass over an unchanged game of
// thousands of files then costs one listing per folder. Whatever a listing cannot
// settle plainly (a folder that cannot be listed, a link or a file where a folder
// should be, a name that might match another only by the system's own case rules) is
// left to lstat itself, so every answer is the one lstat would give.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "engine/root.h"

namespace tarnok::engine {

class FolderView {
 public:
  explicit FolderView(const Root& root);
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
  std::unordered_map<std::string, std::unique_ptr<Folder>> folders_;
};

namespace detail {
// False: examine asks lstat for every path (tests compare the two ways).
extern bool viewByListing;
}

}  // namespace tarnok::engine
