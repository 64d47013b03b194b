// The web client as the engine's source of blobs.
//
// A release may name static mirrors: plain web hosts that serve the blobs as base +
// sha + ".gz". Blobs are named by their hash and every one is verified after
// unpacking, so a mirror needs no trust, only to work. They are tried first, in the
// release's order, then the site's own endpoint. A mirror that fails an attempt is set
// aside for the rest of the fetch, and the blob goes on from the next source with the
// bytes already on disk; the engine's bound on attempts holds whatever the sources.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "engine/fetch.h"

namespace tarnok::app {

// At most this many mirrors are used; further ones are ignored.
inline constexpr size_t kMaxMirrors = 8;

// The release's mirrors that may be used, in order: each passing ValidateMirror, no
// repeats, at most kMaxMirrors. Every entry left out gets a log line: an earlier
// updater ignores the whole list, so a bad entry costs the release nothing here either.
std::vector<std::string> usableMirrors(const std::vector<std::string>& listed);

class ClientFetcher : public engine::Fetcher {
 public:
  // mirrors: already filtered by usableMirrors.
  explicit ClientFetcher(const client::Client& c, std::vector<std::string> mirrors = {})
      : c_(c), mirrors_(std::move(mirrors)) {}
  Result<engine::BlobResponse> Blob(const Cancel& cancel, const std::string& sha, int64_t offset) override;
  void attemptFailed(const std::string& sha, const Error& why) override;

  // The mirrors set aside so far, in the order they failed.
  std::vector<std::string> setAside() const;

 private:
  // The first mirror not set aside, or "" for the site.
  std::string source() const;

  const client::Client& c_;
  const std::vector<std::string> mirrors_;
  mutable std::mutex mu_;
  std::vector<std::string> aside_;
  std::map<std::string, std::string> asked_;  // sha -> the source of its latest request
};

}  // namespace tarnok::app
