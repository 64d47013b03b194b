// The codec's three streams over memory, for tests and the fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "delta/vcdiff.h"

namespace tarnok::delta::testing {

// Appends v as a VCDIFF integer: base 128, most significant group first.
inline void varint(std::string& s, uint64_t v) {
  char tmp[10];
  int n = 0;
  do tmp[n++] = char(v & 0x7F), v >>= 7;
  while (v);
  while (n-- > 0) s += char(tmp[n] | (n ? 0x80 : 0));
}

class MemSource : public Source {
 public:
  explicit MemSource(std::string data) : data_(std::move(data)) {}
  int64_t size() const override { return int64_t(data_.size()); }
  Result<size_t> readAt(int64_t offset, void* buf, size_t n) override {
    if (offset < 0 || offset > size()) return Error::New("read outside the source");
    n = std::min(n, data_.size() - size_t(offset));
    std::memcpy(buf, data_.data() + offset, n);
    return n;
  }

 private:
  std::string data_;
};

// Hands out at most `chunk` bytes a read, so that readers meet short reads.
class MemInput : public Input {
 public:
  explicit MemInput(std::string data, size_t chunk = 7) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> read(void* buf, size_t n) override {
    n = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class MemOutput : public Output {
 public:
  Status write(const void* buf, size_t n) override {
    data.append(static_cast<const char*>(buf), n);
    return {};
  }
  std::string data;
};

}  // namespace tarnok::delta::testing
