// Binary patches from earlier releases: for each file that changed, a VCDIFF patch
// from the content the same path held before, kept only where it saves real bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "release/release.h"

namespace tarnok::publish {

// Files smaller than this come whole: a patch would save next to nothing.
inline constexpr int64_t kPatchMinSize = 64 * 1024;

// A release folder made earlier: its manifest (read from release.json) and blobs/.
struct Earlier {
  std::filesystem::path dir;
  release::Release rel;
};

// Reads DIR/release.json. The folder is the publisher's own, so the signature is not
// checked here; every blob taken from it is checked against its hash instead.
Result<Earlier> readEarlier(const std::filesystem::path& dir);

// Stores a patch file as a blob (gzip, by hash) and reports it; `drop` removes a blob
// stored that way again.
struct BlobStore {
  std::function<Result<release::Patch>(const std::filesystem::path& file)> put;
  std::function<void(const std::string& sha)> drop;
};

// Adds to f (whose content is the file `now`) a patch from every distinct earlier
// content of its path, most recent release first, at most the updater's limit, each
// kept only when its compressed size is below half of the whole blob's. `work` is a
// folder for temporary files.
Status addPatches(release::File& f, const std::filesystem::path& now, const std::vector<Earlier>& earlier,
                  const std::filesystem::path& work, const BlobStore& store);

}  // namespace tarnok::publish
