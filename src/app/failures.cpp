#include "app/failures.h"

namespace tarnok::app {

// Wired to the engine's and the client's error kinds as those land.
std::optional<std::string> inUsePath(const Error&) { return std::nullopt; }
bool isSiteCode(const Error&, const std::string&) { return false; }
bool diskFull(const Error&) { return false; }
bool isNoSpace(const Error&) { return false; }

}  // namespace tarnok::app
