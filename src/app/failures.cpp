/*
 * Sorts an error chain into the few kinds worth telling apart, by engine error type or by the
 * client's error values.
 */
#include "app/failures.h"

#include "client/client.h"
#include "engine/space.h"

namespace tarnok::app {

std::optional<std::string> inUsePath(const Error& err) {
  if (auto* r = err.as<engine::ErrInUse>()) return r->Path;
  return std::nullopt;
}

bool isSiteCode(const Error& err, const std::string& code) {
  for (const Error* e : {&client::ErrAuthorizationPending, &client::ErrSlowDown, &client::ErrAccessDenied,
                         &client::ErrExpiredToken, &client::ErrInvalidToken, &client::ErrNoRelease})
    if (e->text() == code) return err.is(*e);
  return false;
}

bool diskFull(const Error& err) { return engine::DiskFull(err); }
bool isNoSpace(const Error& err) { return err.as<engine::ErrNoSpace>() != nullptr; }

}  // namespace tarnok::app
