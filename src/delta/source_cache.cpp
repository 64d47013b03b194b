#include "delta/source_cache.h"

#include <algorithm>
#include <cstring>

namespace tarnok::delta {

namespace {
Status readExact(Source& s, int64_t offset, uint8_t* dst, size_t n) {
  while (n > 0) {
    auto got = s.readAt(offset, dst, n);
    if (!got) return got.error().Wrap("čtení zdroje");
    if (*got == 0) return Error::New("čtení zdroje: soubor se během čtení zkrátil");
    offset += int64_t(*got), dst += *got, n -= *got;
  }
  return {};
}
}  // namespace

// A small source gets no more cache than it has bytes.
SourceCache::SourceCache(Source& source, size_t blockSize, size_t slots)
    : source_(source), size_(std::max<int64_t>(source.size(), 0)) {
  blockSize_ = size_t(std::clamp<int64_t>(size_, 1, int64_t(blockSize)));
  const int64_t blocks = (size_ + int64_t(blockSize_) - 1) / int64_t(blockSize_);
  blockOf_.assign(size_t(std::clamp<int64_t>(blocks, 1, int64_t(slots))), -1);
}

Result<std::span<const uint8_t>> SourceCache::at(int64_t offset) {
  const int64_t block = offset / int64_t(blockSize_);
  const size_t slot = size_t(block) % blockOf_.size();
  const int64_t start = block * int64_t(blockSize_);
  const size_t len = size_t(std::min<int64_t>(int64_t(blockSize_), size_ - start));
  if (data_.empty()) data_.resize(blockSize_ * blockOf_.size());
  uint8_t* p = data_.data() + slot * blockSize_;
  if (blockOf_[slot] != block) {
    blockOf_[slot] = -1;
    TARNOK_TRY(readExact(source_, start, p, len));
    blockOf_[slot] = block;
  }
  const size_t skip = size_t(offset - start);
  return std::span<const uint8_t>(p + skip, len - skip);
}

Status SourceCache::read(int64_t offset, uint8_t* dst, size_t n) {
  if (n >= blockSize_) return readExact(source_, offset, dst, n);
  while (n > 0) {
    auto s = at(offset);
    if (!s) return s.error();
    size_t k = std::min(n, s->size());
    std::memcpy(dst, s->data(), k);
    offset += int64_t(k), dst += k, n -= k;
  }
  return {};
}

}  // namespace tarnok::delta
