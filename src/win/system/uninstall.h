// Uninstalling the game from one game folder: the player's half (confirmation, sign-out,
// game files) and the elevated half (registry, shortcuts, the delayed removal). The
// roads themselves, uninstallFlow and uninstallSystemStep, are declared in roads.h.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "engine/uninstall.h"

namespace tarnok::win {

// Without the protected copy there is nothing safe to elevate.
extern const Error ErrNoHelper;

// Signs the installation out of the site (at most 10 seconds; a failure is only
// logged), forgets its token whatever happened, then deletes the game files.
engine::Uninstalled uninstallFiles(const std::string& site, const std::string& dir);

namespace detail {
// Whether this process runs elevated. Tests replace it: under Wine every process is.
void setElevatedCheck(std::function<bool()> check);  // null restores the real check
}  // namespace detail

}  // namespace tarnok::win
