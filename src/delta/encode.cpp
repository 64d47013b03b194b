// The VCDIFF encoder.
//
// The source is fingerprinted once (SourceIndex, a table of fixed ceiling); the target
// is then read one window at a time and scanned greedily. At each position two
// candidates are tried: the continuation of the last match (the same distance between
// target and source, which is how an edit in place or a shift looks once its changed
// bytes are behind), and the indexed block with the same rolling hash (a moved or
// shifted block). A candidate is verified against the source and stretched forwards to
// its end and backwards over the bytes not yet covered. The window's copies must come
// from one source segment no longer than the decoder accepts; when they spread wider,
// the densest stretch is kept and the rest becomes literal data.
#include <algorithm>
#include <cstring>
#include <vector>

#include "delta/format.h"
#include "delta/source_cache.h"
#include "delta/source_index.h"
#include "delta/vcdiff.h"
#include "delta/window_writer.h"

namespace tarnok::delta {

namespace {

constexpr size_t kMinContinue = 8;   // a shorter continuation costs more than its bytes
constexpr size_t kMinIndexed = 16;   // an indexed candidate must prove itself this far
constexpr size_t kBackChunk = 256;

struct Match {
  size_t at;     // target offset in the window
  size_t len;
  int64_t src;   // absolute source offset
};

size_t mismatch(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

class Encoder {
 public:
  Encoder(Source& source, Input& target, Output& patch, const EncodeOptions& options)
      : cache_(source), target_(target), patch_(patch), options_(options) {}

  Status run(const Cancel& cancel) {
    if (options_.window <= 0 || options_.maxSegment <= 0 || options_.tableBits < 10 || options_.tableBits > 28)
      return Error::New("encoder: bad options (window and segment must be positive, tableBits 10..28)");
    TARNOK_TRY(index_.build(cancel, cache_, options_.tableBits));
    std::vector<uint8_t> out(vcd::kMagic, vcd::kMagic + 4);
    out.push_back(0);  // no secondary compression, code table or application header
    TARNOK_TRY(patch_.write(out.data(), out.size()));
    window_.resize(size_t(options_.window));
    for (bool first = true;; first = false) {
      TARNOK_TRY(cancel.check());
      auto n = fill();
      if (!n) return n.error();
      // xdelta3 wants at least one window, even for an empty target.
      if (*n == 0 && !first) return {};
      TARNOK_TRY(encodeWindow(*n));
      base_ += int64_t(*n);
      if (*n < window_.size()) return {};
    }
  }

 private:
  Result<size_t> fill() {
    size_t have = 0;
    while (have < window_.size()) {
      auto r = target_.read(window_.data() + have, window_.size() - have);
      if (!r) return r.error().Wrap("reading the target");
      if (*r == 0) break;
      have += *r;
    }
    return have;
  }

  // Matching bytes of target window position `at` and source offset src, forwards.
  size_t forward(size_t at, int64_t src, size_t limit) {
    limit = size_t(std::min<int64_t>(int64_t(limit), cache_.size() - src));
    size_t n = 0;
    while (n < limit) {
      auto s = cache_.at(src + int64_t(n));
      if (!s) {
        err_ = s.error();
        return 0;
      }
      size_t k = std::min(limit - n, s->size());
      size_t m = mismatch(window_.data() + at + n, s->data(), k);
      n += m;
      if (m < k) break;
    }
    return n;
  }

  // Matching bytes before window position `at` and source offset src, at most limit.
  size_t backward(size_t at, int64_t src, size_t limit) {
    limit = size_t(std::min<int64_t>(int64_t(limit), src));
    size_t n = 0;
    uint8_t buf[kBackChunk];
    while (n < limit) {
      size_t k = std::min(limit - n, kBackChunk);
      if (auto r = cache_.read(src - int64_t(n + k), buf, k); !r) {
        err_ = r.error();
        return n;
      }
      const uint8_t* t = window_.data() + at - n - k;
      size_t i = k;
      while (i > 0 && t[i - 1] == buf[i - 1]) --i;
      n += k - i;
      if (i > 0) break;
    }
    return n;
  }

  void findMatches(size_t len) {
    matches_.clear();
    const uint8_t* t = window_.data();
    constexpr size_t B = SourceIndex::kBlock;
    size_t p = 0, anchor = 0;
    uint64_t h = 0;
    bool hashed = false;
    while (p < len && !err_) {
      size_t best = 0, back = 0;
      int64_t bestSrc = -1;
      // The last match, carried on over the changed bytes.
      if (haveDelta_ && p + kMinContinue <= len) {
        int64_t src = base_ + int64_t(p) + delta_;
        if (src >= 0 && src < cache_.size()) {
          size_t n = forward(p, src, len - p);
          if (n >= kMinContinue) best = n, bestSrc = src;
        }
      }
      if (bestSrc < 0 && p + B <= len) {
        h = hashed ? SourceIndex::roll(h, t[p - 1], t[p + B - 1]) : SourceIndex::hash(t + p);
        hashed = true;
        int64_t src = index_.lookup(h);
        if (src >= 0) {
          size_t n = forward(p, src, len - p);
          if (n >= kMinIndexed) best = n, bestSrc = src;
        }
      }
      if (bestSrc < 0) {
        ++p;
        continue;
      }
      back = backward(p, bestSrc, p - anchor);
      matches_.push_back({p - back, best + back, bestSrc - int64_t(back)});
      p += best;
      anchor = p;
      hashed = false;
      haveDelta_ = true;
      delta_ = bestSrc - (base_ + int64_t(p - best));
    }
  }

  // Keeps the copies inside one segment of at most maxSegment bytes; returns it.
  std::pair<int64_t, int64_t> chooseSegment() {
    if (matches_.empty()) return {0, 0};
    int64_t lo = INT64_MAX, hi = 0;
    for (const Match& m : matches_) lo = std::min(lo, m.src), hi = std::max(hi, m.src + int64_t(m.len));
    const int64_t limit = options_.maxSegment;
    if (hi - lo > limit) {
      // The stretch of the source that the most copied bytes start in.
      std::vector<const Match*> byStart;
      for (const Match& m : matches_) byStart.push_back(&m);
      std::sort(byStart.begin(), byStart.end(), [](auto* a, auto* b) { return a->src < b->src; });
      int64_t sum = 0, bestSum = -1;
      size_t j = 0;
      for (size_t i = 0; i < byStart.size(); ++i) {
        while (j < byStart.size() && byStart[j]->src < byStart[i]->src + limit) sum += int64_t(byStart[j++]->len);
        if (sum > bestSum) bestSum = sum, lo = byStart[i]->src;
        sum -= int64_t(byStart[i]->len);
      }
      hi = lo + limit;
      std::vector<Match> kept;
      for (const Match& m : matches_) {
        int64_t s = std::max(m.src, lo), e = std::min(m.src + int64_t(m.len), hi);
        if (e - s >= int64_t(kMinContinue)) kept.push_back({m.at + size_t(s - m.src), size_t(e - s), s});
      }
      matches_.swap(kept);
      lo = INT64_MAX, hi = 0;
      for (const Match& m : matches_) lo = std::min(lo, m.src), hi = std::max(hi, m.src + int64_t(m.len));
      if (matches_.empty()) return {0, 0};
    }
    return {lo, hi - lo};
  }

  Status encodeWindow(size_t len) {
    findMatches(len);
    if (err_) return err_;
    auto [segPos, segLen] = chooseSegment();
    writer_.begin(window_.data(), len, uint64_t(segPos), uint64_t(segLen));
    size_t at = 0;
    for (const Match& m : matches_) {
      writer_.add(at, m.at - at);
      writer_.copy(m.at, m.len, uint64_t(m.src));
      at = m.at + m.len;
    }
    writer_.add(at, len - at);
    out_.clear();
    writer_.finish(out_);
    return patch_.write(out_.data(), out_.size());
  }

  SourceCache cache_;
  SourceIndex index_;
  Input& target_;
  Output& patch_;
  const EncodeOptions& options_;
  std::vector<uint8_t> window_;
  std::vector<Match> matches_;
  WindowWriter writer_;
  std::vector<uint8_t> out_;
  int64_t base_ = 0;    // target offset of the window
  bool haveDelta_ = false;
  int64_t delta_ = 0;   // source offset minus target offset of the last match
  Error err_;
};

}  // namespace

Status Encode(const Cancel& cancel, Source& source, Input& target, Output& patch, const EncodeOptions& options) {
  return Encoder(source, target, patch, options).run(cancel);
}

}  // namespace tarnok::delta
