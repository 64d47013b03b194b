// What the files of fetching share: the blob road (fetch.cpp), the download and its
// unpacking (download.cpp), the patch road (fetch_patch.cpp) and the staging folder's
// upkeep (staging.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/root.h"
#include "release/release.h"

namespace tarnok::engine::internal {

inline constexpr size_t kReadChunk = 256 * 1024;

Error mismatch(const release::File& f);
// The folder a staging name lies in.
std::string folderOf(const std::string& name);
// Our own disk's failures carry a system error number; any other failure to unpack
// means the blob's bytes were not the release's.
bool ownDisk(const Error& e);

// Files that an earlier version left directly in the staging folder move into their
// sub-folders, so that nothing an interrupted pass fetched is fetched again.
void adoptFlat(const Root& root);
// Temporary files a killed pass left in the staging folder (or the folder area laid out
// like it) go before anything new is written there: a half-unpacked blob can be as
// large as its file.
void dropTemps(const Root& root, std::string_view area);

}  // namespace tarnok::engine::internal
