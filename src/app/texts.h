// View texts for people: failure details, sizes and the Czech plural of "file".
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarnok::app {

// The detail line shown for a failure.
std::string friendly(const Error& err);
// What the player reads of a link at part inside the game folder (windows: not Wine).
std::string linkInsideText(const std::string& part, bool windows);
// "1,5 MB" or "17 kB".
std::string mb(int64_t bytes);
// "soubor", "soubory" or "souborů".
std::string plural(int64_t count);

// The host name of the build's default site, used in fixed texts.
// The build's default web site ("https://tarnok.example" unless the build says otherwise).
const char* defaultSite();
std::string defaultSiteHost();

}  // namespace tarnok::app
