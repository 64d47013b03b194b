// The web client as the engine's source of blobs.
#pragma once

#include "client/client.h"
#include "engine/fetch.h"

namespace tarnok::app {

class ClientFetcher : public engine::Fetcher {
 public:
  explicit ClientFetcher(const client::Client& c) : c_(c) {}
  Result<engine::BlobResponse> Blob(const Cancel& cancel, const std::string& sha, int64_t offset) override;

 private:
  const client::Client& c_;
};

}  // namespace tarnok::app
