#include "delta/source_cache.h"

#include <algorithm>
#include <cstring>

#include "base/arith.h"

namespace tarnok::delta {

namespace {
// How far past the cached bytes a read still counts as going on with them: the bytes a
// patch changed between two COPYs from the same run.
constexpr size_t kRunGap = 256;
}  // namespace

// A small source gets no more cache than it has bytes.
SourceCache::SourceCache(Source& source, size_t blockSize, size_t slots)
    : source_(source), size_(std::max<int64_t>(source.size(), 0)) {
  blockSize_ = size_t(std::clamp<int64_t>(size_, 1, int64_t(blockSize)));
  const int64_t blocks = (size_ + int64_t(blockSize_) - 1) / int64_t(blockSize_);
  slots_.resize(size_t(std::clamp<int64_t>(blocks, 1, int64_t(slots))));
}

Status SourceCache::fetch(int64_t offset, uint8_t* dst, size_t n) {
  while (n > 0) {
    spent_ = satAdd(spent_, kReadCost);
    auto got = source_.readAt(offset, dst, n);
    if (!got) return got.error().Wrap("čtení zdroje");
    if (*got == 0) return Error::New("čtení zdroje: soubor se během čtení zkrátil");
    spent_ = satAdd(spent_, int64_t(*got));
    offset += int64_t(*got), dst += *got, n -= *got;
  }
  return {};
}

// want: the bytes the caller needs from offset, or 0 for the whole block.
Result<std::span<const uint8_t>> SourceCache::cached(int64_t offset, size_t want) {
  const int64_t block = offset / int64_t(blockSize_);
  const int64_t start = block * int64_t(blockSize_);
  const size_t len = size_t(std::min<int64_t>(int64_t(blockSize_), size_ - start));
  const size_t at = size_t(offset - start);
  const size_t idx = size_t(block) % slots_.size();
  if (data_.empty()) data_.resize(blockSize_ * slots_.size());
  uint8_t* p = data_.data() + idx * blockSize_;
  Slot& s = slots_[idx];
  if (s.block != block || at < s.lo || at >= s.hi) {
    // A read just past what the slot holds goes on with a run: the rest of the block
    // joins it. Any other short read takes only its own bytes.
    Slot next{block, 0, len};
    size_t from = 0;
    if (want > 0 && s.block == block && at >= s.hi && at - s.hi <= kRunGap) next.lo = s.lo, from = s.hi;
    else if (want > 0) next.lo = from = at, next.hi = std::min(len, at + want);
    s = {};  // holds nothing until the read succeeds
    TARNOK_TRY(fetch(start + int64_t(from), p + from, next.hi - from));
    s = next;
  }
  return std::span<const uint8_t>(p + at, s.hi - at);
}

Result<std::span<const uint8_t>> SourceCache::at(int64_t offset) { return cached(offset, 0); }

Status SourceCache::read(int64_t offset, uint8_t* dst, size_t n) {
  if (n >= blockSize_) return fetch(offset, dst, n);
  while (n > 0) {
    auto s = cached(offset, n);
    if (!s) return s.error();
    size_t k = std::min(n, s->size());
    std::memcpy(dst, s->data(), k);
    offset += int64_t(k), dst += k, n -= k;
  }
  return {};
}

}  // namespace tarnok::delta
