// A release folder as tarnok-publish writes it: DIR/release.json (the signed envelope
// the site serves) and DIR/blobs/<sha256>.gz.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/crypto.h"
#include "release/release.h"

namespace tarnok::publish {

Result<release::Signed> readEnvelope(const std::filesystem::path& dir);
// The manifest of DIR's envelope, only once its signature verifies against one of
// `keys`: a folder about to be signed into another release is taken on its signature,
// never on its location.
Result<release::Release> readVerified(const std::filesystem::path& dir, const release::Keys& keys);
// The manifest without checking its signature: for the publisher's own folders, whose
// blobs are checked against their hashes wherever they are used. A next release that
// breaks a rule is dropped, as the updater drops it (the reason in NextIgnored).
Result<release::Release> readUnchecked(const std::filesystem::path& dir);

// Signs a manifest's JSON text and reads the envelope back exactly as the updater will.
Result<release::Signed> signPayload(const crypto::SigningKey& key, const std::string& payload);
// Writes DIR/release.json beside itself and renames it into place: a failure leaves
// the envelope that was there.
Status writeEnvelope(const std::filesystem::path& dir, const release::Signed& env);

std::filesystem::path blobFile(const std::filesystem::path& dir, const std::string& sha);

// One blob a release names: a file's content, the updater or a patch, with the first
// record that names it.
struct BlobRef {
  std::string sha;
  int64_t size = 0, zsize = 0;
  std::string what;  // "data/map0.mul", "the updater", "patch of data/map0.mul"
  const release::File* file = nullptr;  // for a patch: the file it rebuilds
  std::optional<release::Patch> patch;
  bool next = false;  // named by the next release, for pre-loading
};
// Every distinct blob of the release, in manifest order: files, the updater, the
// patches an updater would use, then the next release's contents and their patches.
std::vector<BlobRef> blobsOf(const release::Release& rel);

}  // namespace tarnok::publish
