// Writes one window of a patch from the matcher's ADDs and COPYs.
//
// Data and addresses go to their sections as each instruction arrives; the instruction
// code waits for the next one, so that an ADD and a COPY that fit one of the default
// table's double codes share a byte. Each COPY address takes the cheapest of the cache's
// modes, and runs inside literal data become RUNs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta/format.h"

namespace tarnok::delta {

class WindowWriter {
 public:
  // Starts a window over target[0, len) with the source segment [segPos, segPos + segLen).
  void begin(const uint8_t* target, size_t len, uint64_t segPos, uint64_t segLen);
  // Target bytes [at, at + n) as literal data.
  void add(size_t at, size_t n);
  // Target bytes at `at` equal n source bytes at absolute offset src, inside the segment.
  void copy(size_t at, size_t n, uint64_t src);
  // Appends the finished window, with its Adler-32, to out.
  void finish(std::vector<uint8_t>& out);

 private:
  struct Inst {
    uint8_t op = vcd::kNoop;
    uint64_t size = 0;
    int mode = 0;
  };
  void push(Inst i);
  void single(const Inst& i);
  int addressMode(uint64_t addr, uint64_t here);
  void emitRaw(size_t at, size_t n);

  const uint8_t* target_ = nullptr;
  size_t len_ = 0;
  uint64_t segPos_ = 0, segLen_ = 0;
  vcd::AddrCache cache_;
  Inst pending_;
  std::vector<uint8_t> data_, inst_, addr_;
};

void putVarint(std::vector<uint8_t>& out, uint64_t v);

}  // namespace tarnok::delta
