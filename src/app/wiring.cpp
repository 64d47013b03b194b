/*
 * Passes the executable's settings on to the web client and the Controller constructor, with the
 * access headers read from the environment.
 */
#include "app/wiring.h"

#include <cstdlib>

#include "client/site.h"

namespace tarnok::app {

Status checkSite(const std::string& site) { return client::ValidateSite(site); }

std::shared_ptr<Controller> newController(const std::string& site, release::Keys keys, const std::string& dir) {
  return std::make_shared<Controller>(site, std::move(keys), dir);
}

void accessHeaders(Controller& c) {
  // An unset variable becomes an empty string, since a std::string must not be built from a null
  // pointer.
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  client::accessHeaders(c.api(), env("CF_ACCESS_CLIENT_ID"), env("CF_ACCESS_CLIENT_SECRET"));
}

}  // namespace tarnok::app
