#include "delta/vcdiff.h"

namespace tarnok::delta {

Status Decode(const Cancel&, Source&, Input&, Output&, const DecodeLimits&) {
  return Error::New("vadný patch: dekodér chybí");
}

}  // namespace tarnok::delta
