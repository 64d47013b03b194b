/*
 * Turns a window's literal and copied stretches into instruction codes, data bytes and addresses,
 * gathered in three buffers that finish() joins behind a header. The calls must run begin(), then
 * add() and copy() in target order, then finish(), because the address cache and the one held-back
 * instruction both depend on what came before. The target pointer is kept, not its bytes, so the
 * buffer must stay unchanged until finish() returns.
 */
#include "delta/window_writer.h"

#include <zlib.h>

namespace tarnok::delta {

namespace {
constexpr size_t kMinRun = 8;

int varintLen(uint64_t v) {
  int n = 1;
  while (v >>= 7) ++n;
  return n;
}
}  // namespace

// Groups of 7 bits, highest first, with the top bit set on all but the last: 300 becomes 0x82
// 0x2C. Ten bytes hold a full 64-bit value.
void putVarint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t tmp[10];
  int n = 0;
  do tmp[n++] = uint8_t(v & 0x7F), v >>= 7;
  while (v);
  while (n-- > 0) out.push_back(uint8_t(tmp[n] | (n ? 0x80 : 0)));
}

void WindowWriter::begin(const uint8_t* target, size_t len, uint64_t segPos, uint64_t segLen) {
  target_ = target, len_ = len, segPos_ = segPos, segLen_ = segLen;
  cache_ = {};
  pending_ = {};
  data_.clear(), inst_.clear(), addr_.clear();
}

void WindowWriter::add(size_t at, size_t n) {
  const uint8_t* t = target_;
  size_t lit = at, end = at + n;
  for (size_t i = at; i < end;) {
    size_t j = i + 1;
    while (j < end && t[j] == t[i]) ++j;
    // A shorter run stays in the literal, since lit does not move. Two mixed bytes, nine equal
    // ones and one more give ADD 2, RUN 9, ADD 1.
    if (j - i >= kMinRun) {
      emitRaw(lit, i - lit);
      data_.push_back(t[i]);
      push({vcd::kRun, j - i, 0});
      lit = j;
    }
    i = j;
  }
  emitRaw(lit, end - lit);
}

void WindowWriter::emitRaw(size_t at, size_t n) {
  if (n == 0) return;
  data_.insert(data_.end(), target_ + at, target_ + at + n);
  push({vcd::kAdd, n, 0});
}

int WindowWriter::addressMode(uint64_t addr, uint64_t here) {
  int best = 0, cost = varintLen(addr);
  auto consider = [&](int mode, int c) {
    // Strictly less, so a tie keeps the lower mode. With addr 1000 and here 1100, the plain
    // address takes two bytes and the distance 100 takes one, so mode 1 wins.
    if (c < cost) best = mode, cost = c;
  };
  consider(1, varintLen(here - addr));
  for (int i = 0; i < vcd::kNear; ++i)
    if (addr >= cache_.near[i]) consider(2 + i, varintLen(addr - cache_.near[i]));
  const uint64_t s = addr % (vcd::kSame * 256);
  if (cache_.same[s] == addr) consider(2 + vcd::kNear + int(s / 256), 1);

  if (best == 0) putVarint(addr_, addr);
  else if (best == 1) putVarint(addr_, here - addr);
  else if (best < 2 + vcd::kNear) putVarint(addr_, addr - cache_.near[best - 2]);
  else addr_.push_back(uint8_t(s % 256));
  // Only after the choice: the mode must refer to the cache as it stood before this address.
  cache_.update(addr);
  return best;
}

void WindowWriter::copy(size_t at, size_t n, uint64_t src) {
  const uint64_t addr = src - segPos_;
  push({vcd::kCopy, n, addressMode(addr, segLen_ + at)});
}

void WindowWriter::push(Inst i) {
  if (pending_.op == vcd::kAdd && i.op == vcd::kCopy) {
    if (int c = vcd::codeAddCopy(pending_.size, i.size, i.mode); c >= 0) {
      inst_.push_back(uint8_t(c));
      pending_ = {};
      return;
    }
  }
  if (pending_.op == vcd::kCopy && i.op == vcd::kAdd) {
    if (int c = vcd::codeCopyAdd(pending_.size, pending_.mode, i.size); c >= 0) {
      inst_.push_back(uint8_t(c));
      pending_ = {};
      return;
    }
  }
  // No double code fits, so the older instruction goes out alone and the new one waits.
  if (pending_.op != vcd::kNoop) single(pending_);
  pending_ = i;
}

void WindowWriter::single(const Inst& i) {
  int code = i.op == vcd::kAdd ? vcd::codeAdd(i.size) : i.op == vcd::kRun ? vcd::codeRun() : vcd::codeCopy(i.size, i.mode);
  inst_.push_back(uint8_t(code));
  if (vcd::kDefaultTable[code].a.size == 0) putVarint(inst_, i.size);
}

void WindowWriter::finish(std::vector<uint8_t>& out) {
  // The held instruction must be flushed before the section sizes are taken.
  if (pending_.op != vcd::kNoop) single(pending_);
  pending_ = {};
  std::vector<uint8_t> head;
  putVarint(head, len_);
  head.push_back(0);  // no compressed sections
  putVarint(head, data_.size());
  putVarint(head, inst_.size());
  putVarint(head, addr_.size());
  const uint32_t sum = uint32_t(adler32_z(1, target_, len_));
  for (int sh = 24; sh >= 0; sh -= 8) head.push_back(uint8_t(sum >> sh));

  out.push_back(uint8_t((segLen_ ? vcd::kSource : 0) | vcd::kAdler32));
  if (segLen_) putVarint(out, segLen_), putVarint(out, segPos_);
  putVarint(out, head.size() + data_.size() + inst_.size() + addr_.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), data_.begin(), data_.end());
  out.insert(out.end(), inst_.begin(), inst_.end());
  out.insert(out.end(), addr_.begin(), addr_.end());
}

}  // namespace tarnok::delta
