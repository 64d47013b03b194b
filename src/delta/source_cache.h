// Reading the source by offset through a few cached blocks.
//
// Both sides of the codec jump around the source (a COPY may come from anywhere in its
// segment), yet nearby reads dominate: a small direct-mapped cache turns those into
// memory copies, and a read as long as a block goes straight to the caller's buffer.
//
// A short read that misses reads only its own bytes, and the rest of a block follows
// only when the next read goes on just past them: a run of nearby COPYs then costs two
// reads a block, while tiny COPYs scattered over the source, or alternating between
// blocks that share a slot, cannot each turn into a block's worth of reading. What
// reading costs is counted, so that the decoder can hold a patch to a budget.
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
  // Each read of the source costs its bytes and this much for the call itself, which
  // takes about as long as copying a few KiB.
  static constexpr int64_t kReadCost = 4096;

  explicit SourceCache(Source& source, size_t blockSize = size_t(1) << 16, size_t slots = 64);

  int64_t size() const { return size_; }
  // Exactly n bytes at offset; the range must lie within size().
  Status read(int64_t offset, uint8_t* dst, size_t n);
  // Cached bytes from offset on, at most to the end of their block (offset < size()).
  Result<std::span<const uint8_t>> at(int64_t offset);
  // What reading the source has cost so far.
  int64_t spent() const { return spent_; }

 private:
  // The bytes [lo, hi) of one block.
  struct Slot {
    int64_t block = -1;
    size_t lo = 0, hi = 0;
  };
  Result<std::span<const uint8_t>> cached(int64_t offset, size_t want);
  Status fetch(int64_t offset, uint8_t* dst, size_t n);

  Source& source_;
  int64_t size_;
  size_t blockSize_;
  std::vector<uint8_t> data_;  // slots * blockSize
  std::vector<Slot> slots_;
  int64_t spent_ = 0;
};

}  // namespace tarnok::delta
