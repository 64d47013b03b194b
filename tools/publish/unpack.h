// Checks a gzip blob as the updater does, from bytes pushed in as they come (a file
// read in pieces, a mirror's answer as it arrives): the compressed length, and the
// length and SHA-256 of the content it unpacks to. The content can also be passed on
// (a patch's earlier content is written out to rebuild from).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace tarnok::publish {

class Unpacker {
 public:
  // Receives the content as it is unpacked.
  using Sink = std::function<Status(const void* data, size_t n)>;
  explicit Unpacker(Sink sink = nullptr);
  ~Unpacker();
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // Unpacks more compressed bytes; the first damage found is returned (and again by
  // every later call).
  Status feed(const void* data, size_t n);
  // After the last byte: an error when the gzip stream did not end.
  Status finish();

  int64_t compressed() const { return compressed_; }
  int64_t size() const { return size_; }
  std::string sha256();

  // Compares with a record of the release (a size below 0: any); the reason for the
  // first difference, or "".
  std::string differs(int64_t zsize, int64_t size, const std::string& sha);

 private:
  struct State;
  std::unique_ptr<State> s_;
  Sink sink_;
  int64_t compressed_ = 0, size_ = 0;
  Error err_;
  bool ended_ = false;
};

}  // namespace tarnok::publish
