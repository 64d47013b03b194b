// Building the controller for the executable: the site check, the trusted keys, the
// web client with its access headers.
#pragma once

#include <memory>
#include <string>

#include "app/controller.h"
#include "base/result.h"

namespace tarnok::app {

// The site check of the web client: https, or plain http only to this machine.
Status checkSite(const std::string& site);
// The controller for a game folder, with its web client for the site.
std::shared_ptr<Controller> newController(const std::string& site, release::Keys keys, const std::string& dir);
// Cloudflare Access service-token headers from CF_ACCESS_CLIENT_ID and _SECRET.
void accessHeaders(Controller& c);

}  // namespace tarnok::app
