#include "app/wiring.h"

#include "base/strings.h"

namespace tarnok::app {

Status checkSite(const std::string& site) {
  // Interim until the web client's own check is connected.
  if (startsWith(site, "https://") && site.size() > 8) return {};
  if (startsWith(site, "http://127.0.0.1") || startsWith(site, "http://localhost")) return {};
  return Error::New("bad site " + quote(site));
}

}  // namespace tarnok::app
