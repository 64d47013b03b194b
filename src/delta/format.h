// The pieces of the VCDIFF format that the decoder and the encoder share: the header
// and indicator bits, the default instruction code table and the address cache.
//
// xdelta3 adds two things the RFC leaves open, and both sides follow it: an application
// header (Hdr_Indicator bit 0x04, a length and opaque bytes) and a window bit 0x04 that
// puts the Adler-32 of the target window after the three section lengths.
#pragma once

#include <array>
#include <cstdint>

namespace tarnok::delta::vcd {

inline constexpr uint8_t kMagic[4] = {0xD6, 0xC3, 0xC4, 0x00};

// Hdr_Indicator
inline constexpr uint8_t kDecompress = 0x01;
inline constexpr uint8_t kCodeTable = 0x02;
inline constexpr uint8_t kAppHeader = 0x04;
// Win_Indicator
inline constexpr uint8_t kSource = 0x01;
inline constexpr uint8_t kTarget = 0x02;
inline constexpr uint8_t kAdler32 = 0x04;

enum Op : uint8_t { kNoop = 0, kAdd = 1, kRun = 2, kCopy = 3 };

struct Half {
  uint8_t op = kNoop;
  uint8_t size = 0;  // 0: the size follows in the instruction section
  uint8_t mode = 0;
};
struct Code {
  Half a, b;
};

inline constexpr int kNear = 4;
inline constexpr int kSame = 3;
inline constexpr int kModes = 2 + kNear + kSame;  // SELF, HERE, near slots, same slots

// The default code table, built the way the RFC lays it out.
constexpr std::array<Code, 256> makeDefaultTable() {
  std::array<Code, 256> t{};
  int i = 0;
  t[i++].a = {kRun, 0, 0};
  t[i++].a = {kAdd, 0, 0};
  for (int s = 1; s <= 17; ++s) t[i++].a = {kAdd, uint8_t(s), 0};
  for (int m = 0; m < kModes; ++m) {
    t[i++].a = {kCopy, 0, uint8_t(m)};
    for (int s = 4; s <= 18; ++s) t[i++].a = {kCopy, uint8_t(s), uint8_t(m)};
  }
  for (int m = 0; m < 6; ++m)
    for (int a = 1; a <= 4; ++a)
      for (int c = 4; c <= 6; ++c) t[i++] = {{kAdd, uint8_t(a), 0}, {kCopy, uint8_t(c), uint8_t(m)}};
  for (int m = 6; m < kModes; ++m)
    for (int a = 1; a <= 4; ++a) t[i++] = {{kAdd, uint8_t(a), 0}, {kCopy, 4, uint8_t(m)}};
  for (int m = 0; m < kModes; ++m) t[i++] = {{kCopy, 4, uint8_t(m)}, {kAdd, 1, 0}};
  return t;
}
inline constexpr std::array<Code, 256> kDefaultTable = makeDefaultTable();

// Indexes into the default table, for the encoder.
inline constexpr int codeAdd(uint64_t size) { return size <= 17 ? 1 + int(size) : 1; }
inline constexpr int codeCopy(uint64_t size, int mode) {
  return 19 + 16 * mode + (size >= 4 && size <= 18 ? int(size) - 3 : 0);
}
inline constexpr int codeRun() { return 0; }
// ADD of 1..4 then COPY; -1 when no combined code fits.
inline constexpr int codeAddCopy(uint64_t add, uint64_t copy, int mode) {
  if (add < 1 || add > 4) return -1;
  if (mode < 6) return copy >= 4 && copy <= 6 ? 163 + 12 * mode + 3 * (int(add) - 1) + int(copy) - 4 : -1;
  return copy == 4 ? 235 + 4 * (mode - 6) + int(add) - 1 : -1;
}
// COPY of 4 then ADD of 1; -1 when it does not fit.
inline constexpr int codeCopyAdd(uint64_t copy, int mode, uint64_t add) {
  return copy == 4 && add == 1 ? 247 + mode : -1;
}

// The address cache; reset at the start of every window.
struct AddrCache {
  uint64_t near[kNear] = {};
  uint64_t same[kSame * 256] = {};
  int next = 0;

  void update(uint64_t addr) {
    near[next] = addr;
    next = (next + 1) % kNear;
    same[addr % (kSame * 256)] = addr;
  }
};

}  // namespace tarnok::delta::vcd

namespace tarnok::delta::vcd {

// The encoder's index helpers agree with the table, checked when compiling.
constexpr bool helpersMatchTable() {
  const auto& t = kDefaultTable;
  auto is = [](Half h, uint8_t op, uint8_t size, uint8_t mode) {
    return h.op == op && h.size == size && (op != kCopy || h.mode == mode);
  };
  for (int s = 0; s <= 17; ++s)
    if (!is(t[codeAdd(s)].a, kAdd, uint8_t(s), 0) || t[codeAdd(s)].b.op != kNoop) return false;
  for (int m = 0; m < kModes; ++m) {
    if (!is(t[codeCopy(0, m)].a, kCopy, 0, uint8_t(m))) return false;
    for (int s = 4; s <= 18; ++s)
      if (!is(t[codeCopy(s, m)].a, kCopy, uint8_t(s), uint8_t(m))) return false;
    for (int a = 1; a <= 4; ++a)
      for (int c = 4; c <= 6; ++c) {
        int i = codeAddCopy(a, c, m);
        if (i >= 0 && !(is(t[i].a, kAdd, uint8_t(a), 0) && is(t[i].b, kCopy, uint8_t(c), uint8_t(m)))) return false;
      }
    int i = codeCopyAdd(4, m, 1);
    if (!(is(t[i].a, kCopy, 4, uint8_t(m)) && is(t[i].b, kAdd, 1, 0))) return false;
  }
  return is(t[codeRun()].a, kRun, 0, 0);
}
static_assert(helpersMatchTable());

}  // namespace tarnok::delta::vcd
