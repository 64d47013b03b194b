// Saturating arithmetic for byte counts. Sizes come from a signed release and may be
// absurd; a sum that would overflow stays at the largest value instead, which any
// space check then refuses.
#pragma once

#include <cstdint>
#include <limits>

namespace tarnok {

inline constexpr int64_t kMaxBytes = std::numeric_limits<int64_t>::max();

// a + b for non-negative a and b, at most kMaxBytes.
inline int64_t satAdd(int64_t a, int64_t b) { return a > kMaxBytes - b ? kMaxBytes : a + b; }
// a * b for non-negative a and b, at most kMaxBytes.
inline int64_t satMul(int64_t a, int64_t b) { return b != 0 && a > kMaxBytes / b ? kMaxBytes : a * b; }

}  // namespace tarnok
