// Reading the source by offset through a few cached blocks.
//
// Both sides of the codec jump around the source (a COPY may come from anywhere in its
// segment), yet nearby reads dominate: a small direct-mapped cache turns those into
// memory copies, and a read as long as a block goes straight to the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "delta/vcdiff.h"

namespace tarnok::delta {

class SourceCache {
 public:
  explicit SourceCache(Source& source, size_t blockSize = size_t(1) << 16, size_t slots = 64);

  int64_t size() const { return size_; }
  // Exactly n bytes at offset; the range must lie within size().
  Status read(int64_t offset, uint8_t* dst, size_t n);
  // The cached bytes from offset to the end of their block (offset < size()).
  Result<std::span<const uint8_t>> at(int64_t offset);

 private:
  Source& source_;
  int64_t size_;
  size_t blockSize_;
  std::vector<uint8_t> data_;      // slots * blockSize
  std::vector<int64_t> blockOf_;   // which block each slot holds, -1 for none
};

}  // namespace tarnok::delta
