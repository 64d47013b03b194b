// RFC 3339 times as the state file and the release manifest write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnok {

// Seconds since the Unix epoch of "2024-05-01T18:30:00Z", "…T20:30:00.5+02:00" and the
// like; none for anything that is not a valid RFC 3339 date-time ("T" and "Z" in
// capitals, every field within its calendar range).
std::optional<int64_t> parseRFC3339(std::string_view s);
// "2024-05-01T18:30:00Z".
std::string formatRFC3339(int64_t unixSeconds);
// The current time in seconds since the Unix epoch.
int64_t nowUnix();

}  // namespace tarnok
