#include "delta/source_index.h"

#include <algorithm>
#include <bit>

namespace tarnok::delta {

Status SourceIndex::build(const Cancel& cancel, SourceCache& source, int maxTableBits) {
  const int64_t size = source.size();
  table_.clear();
  if (size < int64_t(kBlock)) return {};
  // Half as many blocks as slots keeps most of them after collisions.
  const uint64_t maxSlots = uint64_t(1) << maxTableBits;
  stride_ = std::max<size_t>(kBlock / 2, size_t((uint64_t(size) + maxSlots / 2 - 1) / (maxSlots / 2)));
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
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t h = hash(buf.data() + i * stride_);
      table_[slot(h)] = (check(h) << idxBits_) | uint32_t(b + i + 1);
    }
  }
  return {};
}

}  // namespace tarnok::delta
