// A Fetcher serving blobs from memory that can truncate, stall, corrupt, refuse
// ranges and fail, and that records every call.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/fetch.h"

namespace tarnok::engine::testing {

class StringBody : public BlobBody {
 public:
  StringBody(std::string data, Cancel cancel, size_t stallAt = std::string::npos)
      : data_(std::move(data)), cancel_(std::move(cancel)), stallAt_(stallAt) {}
  Result<size_t> read(void* buf, size_t n) override {
    if (pos_ >= stallAt_) {
      cancel_.waitCancelled();  // hangs like a silent server until the token fires
      return cancel_.err();
    }
    if (cancel_.cancelled()) return cancel_.err();
    size_t k = std::min({n, data_.size() - pos_, stallAt_ - pos_});
    std::copy_n(data_.data() + pos_, k, static_cast<char*>(buf));
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  Cancel cancel_;
  size_t stallAt_;
  size_t pos_ = 0;
};

class FakeFetcher : public Fetcher {
 public:
  struct Call {
    std::string sha;
    int64_t offset;
  };
  // What one call answers: by default the blob from the offset asked for.
  struct Answer {
    std::string body;             // replaces the served bytes when set
    bool useBody = false;
    bool fromStart = false;       // ignore the offset (resumed = false)
    size_t stallAt = std::string::npos;
    Error fail;                   // the call itself fails
  };
  using Script = std::function<Answer(const Call& call, int callNumber, const std::string& blob)>;

  std::map<std::string, std::string> blobs;  // sha -> gzip bytes
  Script script;

  void add(const std::string& sha, std::string gz) { blobs[sha] = std::move(gz); }

  Result<BlobResponse> Blob(const Cancel& cancel, const std::string& sha, int64_t offset) override {
    int n;
    {
      std::lock_guard lk(mu_);
      calls_.push_back({sha, offset});
      n = int(std::count_if(calls_.begin(), calls_.end(), [&](auto& c) { return c.sha == sha; }));
    }
    auto it = blobs.find(sha);
    if (it == blobs.end()) return Error::New("404 no such blob");
    Answer a = script ? script({sha, offset}, n, it->second) : Answer{};
    if (a.fail) return a.fail;
    std::string data = a.useBody ? a.body : it->second;
    bool resumed = !a.fromStart && offset > 0;
    if (resumed) data = offset <= int64_t(data.size()) ? data.substr(size_t(offset)) : "";
    BlobResponse r;
    r.body = std::make_unique<StringBody>(std::move(data), cancel, a.stallAt);
    r.resumed = resumed;
    return r;
  }

  std::vector<Call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace tarnok::engine::testing
