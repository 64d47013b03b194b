#include "delta/source_index.h"

#include <algorithm>
#include <bit>
#include <cassert>

namespace tarnok::delta {

namespace {
using index_detail::kMul;
using index_detail::power;
constexpr size_t kHalf = SourceIndex::kBlock / 2;
static_assert(kHalf == 16);

// The same polynomial as SourceIndex::hash over 16 bytes, in four independent chains so
// that the multiplications overlap: indexing is the part of encoding that reads every
// byte of the source.
uint64_t halfHash(const uint8_t* p) {
  constexpr uint64_t k4 = power(kMul, 4);
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (size_t m = 0; m < kHalf; m += 4) {
    a0 = a0 * k4 + p[m];
    a1 = a1 * k4 + p[m + 1];
    a2 = a2 * k4 + p[m + 2];
    a3 = a3 * k4 + p[m + 3];
  }
  return ((a0 * kMul + a1) * kMul + a2) * kMul + a3;
}
}  // namespace

Status SourceIndex::build(const Cancel& cancel, SourceCache& source, int maxTableBits) {
  const int64_t size = source.size();
  table_.clear();
  if (size < int64_t(kBlock)) return {};
  // Half as many blocks as slots keeps most of them after collisions.
  const uint64_t maxSlots = uint64_t(1) << maxTableBits;
  // A whole number of half blocks, so that a block's halves are shared with its neighbours.
  stride_ = std::max<size_t>(kHalf, size_t((uint64_t(size) + maxSlots / 2 - 1) / (maxSlots / 2)));
  stride_ = (stride_ + kHalf - 1) / kHalf * kHalf;
  const uint64_t blocks = (uint64_t(size) - kBlock) / stride_ + 1;
  tableBits_ = std::clamp(int(std::bit_width(blocks * 2 - 1)), 10, maxTableBits);
  idxBits_ = int(std::bit_width(blocks + 1));  // below 32: blocks never outnumber the slots
  idxMask_ = (1u << idxBits_) - 1;
  table_.assign(size_t(1) << tableBits_, 0);

  // Whole chunks of blocks, read with enough overlap for the last block of each.
  const size_t chunkBlocks = size_t(std::min<uint64_t>((size_t(1) << 20) / stride_ + 1, blocks));
  std::vector<uint8_t> buf(chunkBlocks * stride_ + kBlock);
  for (uint64_t b = 0; b < blocks; b += chunkBlocks) {
    TARNOK_TRY(cancel.check());
    const uint64_t n = std::min<uint64_t>(chunkBlocks, blocks - b);
    const int64_t start = int64_t(b * stride_);
    const size_t len = size_t((n - 1) * stride_ + kBlock);
    TARNOK_TRY(source.read(start, buf.data(), len));
    constexpr uint64_t k16 = power(kMul, kHalf);
    uint64_t next = halfHash(buf.data());
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* p = buf.data() + i * stride_;
      const uint64_t first = stride_ == kHalf ? next : halfHash(p);
      next = halfHash(p + kHalf);
      const uint64_t h = first * k16 + next;
      assert(h == hash(p));
      table_[slot(h)] = (check(h) << idxBits_) | uint32_t(b + i + 1);
    }
  }
  return {};
}

}  // namespace tarnok::delta
