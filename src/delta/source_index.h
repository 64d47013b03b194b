// The encoder's index of the source: a fingerprint of every stride-th block, in one
// table whose size has a fixed ceiling.
//
// A source larger than the table can hold gets a longer stride instead of a larger
// table, so memory does not grow with the file. Any run of equal bytes at least
// kBlock + stride - 1 long contains an indexed block and is found; the matcher then
// extends it both ways. Each slot keeps the block's number and, in the bits the number
// does not need, part of its hash, so that most false candidates are dismissed without
// reading the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "delta/source_cache.h"

namespace tarnok::delta {

namespace index_detail {
inline constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
constexpr uint64_t power(uint64_t x, size_t n) {
  uint64_t r = 1;
  while (n--) r *= x;
  return r;
}
}  // namespace index_detail

class SourceIndex {
 public:
  static constexpr size_t kBlock = 32;  // bytes a fingerprint covers
  static constexpr uint64_t kMulPowBlock = index_detail::power(index_detail::kMul, kBlock);

  // Reads the whole source once; at most 2^maxTableBits slots of 4 bytes (maxTableBits 10..28).
  Status build(const Cancel& cancel, SourceCache& source, int maxTableBits);

  // The fingerprint of kBlock bytes, and its rolling update by one byte.
  static uint64_t hash(const uint8_t* p) {
    uint64_t h = 0;
    for (size_t i = 0; i < kBlock; ++i) h = h * index_detail::kMul + p[i];
    return h;
  }
  static uint64_t roll(uint64_t h, uint8_t out, uint8_t in) { return h * index_detail::kMul + in - out * kMulPowBlock; }

  // The source offset of a block that may start with the hashed bytes, or -1.
  int64_t lookup(uint64_t h) const {
    if (table_.empty()) return -1;
    uint32_t e = table_[slot(h)];
    if (e == 0 || (e >> idxBits_) != check(h)) return -1;
    return int64_t((e & idxMask_) - 1) * int64_t(stride_);
  }

 private:
  // Slots and check bits come from the hash's top bits, where every byte counts.
  size_t slot(uint64_t h) const { return size_t(h >> (64 - tableBits_)); }
  uint32_t check(uint64_t h) const {
    return uint32_t((h >> (64 - tableBits_ - (32 - idxBits_))) & ((1u << (32 - idxBits_)) - 1));
  }

  std::vector<uint32_t> table_;
  int tableBits_ = 0;
  int idxBits_ = 32;
  uint32_t idxMask_ = 0;
  size_t stride_ = kBlock;
};

}  // namespace tarnok::delta
