// The all-users shortcuts of an installation: the game, the updater and UOAM on the
// public desktop and in the Start-menu folder "Tarnok", plus the web site there.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tarnok::win {

struct ShortcutDirs {
  std::string desktop;   // the public desktop; empty when unknown
  std::string programs;  // the all-users Start-menu programs folder; empty when unknown
};
ShortcutDirs shortcutDirs();

// Writes the six shortcuts and the web-site shortcut for the game folder.
Status writeShortcuts(const std::string& dir);
// Removes this program's shortcuts and the Start-menu folder; failures are ignored.
void removeShortcuts();
// Tells the shell to re-read the folders and drop its cached icons.
void refreshShell(const std::vector<std::string>& folders);
// refreshShell of the public desktop and the Start-menu programs folder.
void refreshDesktop();

}  // namespace tarnok::win
