// Checks a gzip blob as the updater does, from bytes pushed in as they come (a file
// read in pieces, a mirror's answer as it arrives): the compressed length, and the
// length and SHA-256 of the content it unpacks to. The content can also be passed on
// (a patch's earlier content is written out to rebuild from).
//
// A few hundred kilobytes of gzip can hold gigabytes of zeros, so unpacking stops at
// the first byte past the length the release gives: what the release says is the
// only bound a blob from a folder or a mirror can be held to.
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
  // `size` is the content's length in the release; the sink never sees more.
  explicit Unpacker(int64_t size, Sink sink = nullptr);
  ~Unpacker();
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // Unpacks more compressed bytes; the first damage found, or content past `size`, is
  // returned (and again by every later call).
  Status feed(const void* data, size_t n);
  // After the last byte: an error when the gzip stream did not end.
  Status finish();

  int64_t compressed() const { return compressed_; }
  int64_t size() const { return size_; }
  std::string sha256();

  // Compares with a record of the release; the reason for the first difference, or "".
  std::string differs(int64_t zsize, int64_t size, const std::string& sha);

 private:
  struct State;
  std::unique_ptr<State> s_;
  unsigned room() const;
  Status take(size_t got);

  Sink sink_;
  int64_t limit_;
  int64_t compressed_ = 0, size_ = 0;
  Error err_;
  bool ended_ = false;
};

}  // namespace tarnok::publish
