// Where the controller meets the web client, the release keys and the engine.
#pragma once

#include <string>

#include "base/result.h"

namespace tarnok::app {

// The site check of the web client: https, or plain http only to this machine.
Status checkSite(const std::string& site);

}  // namespace tarnok::app
