// Elevated steps: the program started a second time with administrator rights for one
// system step, and the protected copy it is started from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/controller.h"
#include "base/result.h"

namespace tarnok::win {

// Starts exe with the "runas" verb and the arguments, waits for it and returns its exit code.
Result<uint32_t> runElevated(const std::string& exe, const std::vector<std::string>& args);
// Runs one system step (flag, e.g. "--install-system", and the game folder) in an elevated
// copy of exe; a declined prompt or a non-zero exit code is an error.
Status elevatedStep(const std::string& exe, const std::string& flag, const std::string& dir);

// Gives the built-in Users group Modify rights on the game folder, unless a broad group can
// already write there (checked only for a folder that existed before) or the path leads
// through a link.
Status grantUsers(const std::string& dir, bool justCreated);
// Whether Users, Authenticated Users, Everyone or INTERACTIVE may write into the folder.
Result<bool> usersCanWrite(const std::string& dir);
// The first folder on the way up that is a junction or symbolic link; "" for none.
std::string reparseOnPath(const std::string& dir);
// Puts a copy of the running program at dir\name, also while a program runs from that name.
Status placeExe(const std::string& dir, const std::string& name);
// Both paths can be examined and name the same file.
bool sameFile(const std::string& a, const std::string& b);
// The protected copy is missing where an old uninstall entry needs it, or too old.
bool helperOutdated(const std::string& dir);
// Renews the protected copy, registry entries and shortcuts (elevated), but only from a
// program whose bytes match the release's updater, or from a current protected copy.
Status renewSystem(const std::string& dir, const std::string& updaterSHA);

namespace detail {
// Tests replace the elevation check and the program's own path (empty restores them).
void setElevationCheck(std::function<bool()> check);
void setProgramPath(std::string path);
// The program's own path (links resolved), or the one a test set.
std::string ownProgram();
}  // namespace detail

}  // namespace tarnok::win
