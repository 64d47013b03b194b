#include "delta/vcdiff.h"

namespace tarnok::delta {

Status Encode(const Cancel&, Source&, Input&, Output&, const EncodeOptions&) {
  return Error::New("encoder missing");
}

}  // namespace tarnok::delta
