// The VCDIFF codec under hostile input. The input is a road byte, a two-byte source
// length, the source, and the rest:
//   even road: the rest is a patch; decoding must end in success or an error, within
//              small limits, and never write past them;
//   odd road:  the rest is a target; our patch for it (small windows and segments, so
//              that every path of the encoder is taken) must decode to it exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>

#include "delta/vcdiff.h"
#include "mem_io.h"

using namespace tarnok;
using namespace tarnok::delta;
using namespace tarnok::delta::testing;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t road = data[0];
  const size_t srcLen = std::min<size_t>(size - 3, size_t(data[1]) << 8 | data[2]);
  std::string source(reinterpret_cast<const char*>(data) + 3, srcLen);
  std::string rest(reinterpret_cast<const char*>(data) + 3 + srcLen, size - 3 - srcLen);

  if (road % 2 == 0) {
    MemSource src(source);
    MemInput patch(rest, 1 + road % 64);
    MemOutput out;
    const DecodeLimits limits{.maxWindow = 1 << 16, .maxTarget = 1 << 18};
    Status st = Decode(Cancel(), src, patch, out, limits);
    check(out.data.size() <= size_t(limits.maxTarget));
    if (!st) check(st.error().text().rfind("vadný patch: ", 0) == 0);
    return 0;
  }

  MemSource src(source);
  MemInput target(rest, 1 + road % 64);
  MemOutput patch;
  const EncodeOptions options{.window = 64 + (road >> 1) * 16, .maxSegment = 256 + (road >> 1) * 8, .tableBits = 10};
  check(bool(Encode(Cancel(), src, target, patch, options)));
  MemSource src2(source);
  MemInput in(patch.data, 1 + road % 64);
  MemOutput out;
  const DecodeLimits limits{.maxWindow = std::max(options.window, options.maxSegment),
                            .maxTarget = int64_t(rest.size())};
  Status st = Decode(Cancel(), src2, in, out, limits);
  check(bool(st) && out.data == rest);
  return 0;
}
