// The player's download speed limit, remembered per user: the value LimitRate (bytes per
// second, 0 for none) under HKEY_CURRENT_USER\Software\Tarnok\Updater, where a program
// keeps its per-user settings. It is a choice of comfort, so a value that cannot be read
// or written costs nothing but the remembering.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace tarnok::win {

// The least remembered limit that is used as it is. A smaller value (1 byte per second
// would hold every download, the updater's own included, for ever) is raised to it;
// only the console's flag may ask for less, on purpose.
inline constexpr int64_t kLeastRememberedLimit = 64 << 10;

// The remembered limit; 0 when none is remembered or the value is not a usable number.
int64_t rememberedLimit();
// Remembers the limit for the next start.
Status rememberLimit(int64_t bytesPerSecond);

}  // namespace tarnok::win
