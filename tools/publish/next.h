// The next release, announced by the current one so that updaters fetch its new
// contents before its day. The announcement names only what the current release does
// not have (its contents, and patches that start from the current contents), and those
// blobs are placed among the current release's own: the one folder a site or a mirror
// serves then holds everything an updater may ask for, before and on the day.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/crypto.h"
#include "release/release.h"

namespace tarnok::publish {

// The "next" member of `cur` for the release `next`: each of next's files whose
// content no file of `cur` has, with those of its patches that start from a content of
// `cur`. Fails when next is not later than cur, or brings nothing new.
Result<release::Next> nextOf(const release::Release& cur, const release::Release& next);

// Puts the blobs `n` names (contents and patches) from fromDir/blobs/ into toBlobs/,
// each as a hard link where the file system allows, else as a copy written beside and
// renamed into place. A blob already there with its recorded length is kept. Each blob
// of fromDir must have its recorded length. The names added are appended to `added`,
// also on failure, so that a caller can take them back.
Status placeNextBlobs(const release::Next& n, const std::filesystem::path& fromDir,
                      const std::filesystem::path& toBlobs, std::vector<std::filesystem::path>& added);

// tarnok-publish announce: signs the release in `dir` again with `next` set from the
// release in `nextDir`, every other member of its manifest kept as it was. Both
// envelopes must verify against the key's public half first. Nothing changes on failure.
Status announce(const crypto::SigningKey& key, const std::filesystem::path& dir, const std::filesystem::path& nextDir,
                std::ostream& out);

// The summary line of an announcement, as build and announce print it.
std::string nextSummary(const release::Next& n);

}  // namespace tarnok::publish
