// The web client as the engine's source of blobs.
//
// A release may name static mirrors: plain web hosts that serve the blobs as base +
// sha + ".gz". Blobs are named by their hash and every one is verified after
// unpacking, so a mirror needs no trust, only to work. They are tried first, in the
// release's order, then the site's own endpoint. A mirror that fails is set aside for
// the rest of the fetch and the next source is asked at once: the blob's attempts and
// the waits between them are the site's alone, so no number of dead mirrors can use
// them up.
//
// Bytes on disk are continued only by the source that sent them, or by the site, the
// reference; another mirror starts the blob again from its first byte. This holds
// across runs too, by what the engine keeps beside a partial file; bytes whose source
// is not known are continued by the site alone. When a complete blob fails its check,
// the blame goes to the one source that sent all of it; bytes from several sources, or
// from an earlier run, blame no one and are fetched anew.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/client.h"
#include "engine/fetch.h"

namespace tarnok::app {

// The release's mirrors that may be used, in order: each passing ValidateMirror, no
// repeats, at most release::kMaxMirrors. Every entry left out gets a log line: an earlier
// updater ignores the whole list, so a bad entry costs the release nothing here either.
std::vector<std::string> usableMirrors(const std::vector<std::string>& listed);

class ClientFetcher : public engine::Fetcher {
 public:
  // mirrors: already filtered by usableMirrors.
  // siteFloor: the site's downloads must keep the mirrors' floor too (the pre-load).
  explicit ClientFetcher(const client::Client& c, std::vector<std::string> mirrors = {}, bool siteFloor = false)
      : c_(c), mirrors_(std::move(mirrors)), siteFloor_(siteFloor) {}
  Result<engine::BlobResponse> Blob(const Cancel& cancel, const std::string& sha, int64_t offset) override;
  void kept(const std::string& sha, const std::optional<std::string>& source) override;
  bool attemptFailed(const std::string& sha, const Error& why, engine::Fault where) override;

  // The mirrors set aside so far, in the order they failed.
  std::vector<std::string> setAside() const;

 private:
  // Where the bytes of one blob on disk came from ("" is the site).
  struct Sent {
    std::set<std::string> from;
    // Some were there before this fetch asked anyone: they blame no one. Their source
    // is in from when the partial file knew it; otherwise only the site continues them.
    bool earlier = false;
    std::string asked;  // the source of the latest request
  };

  // The first mirror not set aside, or "" for the site.
  std::string source() const;
  // Sets a mirror aside (once) and logs why.
  void putAside(const std::string& mirror, const Error& why);

  const client::Client& c_;
  const std::vector<std::string> mirrors_;
  const bool siteFloor_;
  mutable std::mutex mu_;
  std::vector<std::string> aside_;
  std::map<std::string, Sent> sent_;  // by sha
};

}  // namespace tarnok::app
