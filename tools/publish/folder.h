// A release folder as tarnok-publish writes it: DIR/release.json (the signed envelope
// the site serves) and DIR/blobs/<sha256>.gz.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "release/release.h"

namespace tarnok::publish {

Result<release::Signed> readEnvelope(const std::filesystem::path& dir);
// The manifest without checking its signature: for the publisher's own folders, whose
// blobs are checked against their hashes wherever they are used.
Result<release::Release> readUnchecked(const std::filesystem::path& dir);

std::filesystem::path blobFile(const std::filesystem::path& dir, const std::string& sha);

// One blob a release names: a file's content, the updater or a patch, with the first
// record that names it.
struct BlobRef {
  std::string sha;
  int64_t size = 0, zsize = 0;
  std::string what;  // "data/map0.mul", "the updater", "patch of data/map0.mul"
  const release::File* file = nullptr;  // for a patch: the file it rebuilds
  std::optional<release::Patch> patch;
};
// Every distinct blob of the release, in manifest order: files, the updater, then the
// patches an updater would use.
std::vector<BlobRef> blobsOf(const release::Release& rel);

}  // namespace tarnok::publish
