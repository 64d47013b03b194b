// Deterministic data shaped like a shard's archives, for tests and the benchmark:
// fixed-size map-like records and variable-length entries, random but structured
// enough that gzip shrinks them two to four times, as it does the real files.
#pragma once

#include <cstdint>
#include <string>

namespace tarnok::delta::testing {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return uint32_t(next() % n); }

 private:
  uint64_t s_;
};

inline constexpr size_t kRecordSize = 196;  // a header and 8x8 cells of tile and height

// One map block: each cell a tile from the block's small palette and a height near the
// block's level.
inline void appendRecord(std::string& out, Rng& r, uint32_t serial) {
  uint16_t palette[6];
  for (auto& t : palette) t = uint16_t(r.below(900));
  const int level = int(r.below(40));
  for (int i = 0; i < 4; ++i) out += char(serial >> (8 * i));
  for (int c = 0; c < 64; ++c) {
    uint16_t tile = palette[r.below(8) < 5 ? 0 : r.below(6)];
    out += char(tile & 0xFF);
    out += char(tile >> 8);
    out += char(level + int(r.below(3)));
  }
}

inline std::string records(uint64_t seed, size_t count) {
  Rng r(seed);
  std::string out;
  out.reserve(count * kRecordSize);
  for (size_t i = 0; i < count; ++i) appendRecord(out, r, uint32_t(i));
  return out;
}

// Entries of 64 B to 16 KiB: a small header, then rows of pixels from a palette with
// runs, as art and gump entries look.
inline std::string entries(uint64_t seed, size_t bytes) {
  Rng r(seed);
  std::string out;
  out.reserve(bytes + 16384);
  while (out.size() < bytes) {
    size_t len = 64 + (size_t(r.below(1 << 14)) * r.below(1 << 14) >> 14);
    uint32_t id = uint32_t(r.next());
    for (int i = 0; i < 4; ++i) out += char(id >> (8 * i));
    for (int i = 0; i < 4; ++i) out += char(len >> (8 * i));
    uint16_t palette[12];
    for (auto& p : palette) p = uint16_t(r.next());
    for (size_t n = 0; n < len;) {
      uint16_t px = palette[r.below(12)];
      size_t run = 1 + (r.below(4) == 0 ? r.below(6) : 0);
      for (size_t k = 0; k < run && n < len; ++k, n += 2) out += char(px & 0xFF), out += char(px >> 8);
    }
  }
  out.resize(bytes);
  return out;
}

// Changes a few cells in `share` of the records (1 in 100 for 0.01), in place.
inline void touchRecords(std::string& data, uint64_t seed, double share) {
  Rng r(seed);
  const size_t count = data.size() / kRecordSize;
  const size_t n = size_t(double(count) * share);
  for (size_t i = 0; i < n; ++i) {
    size_t rec = size_t(r.next() % count);
    for (int k = 0, cells = 1 + int(r.below(8)); k < cells; ++k) {
      size_t at = rec * kRecordSize + 4 + 3 * r.below(64);
      data[at] = char(r.below(256));
      data[at + 2] = char(data[at + 2] + 1);
    }
  }
}

}  // namespace tarnok::delta::testing
