// Elevated steps: the program started a second time with administrator rights for one
// system step, and the protected copy it is started from.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/controller.h"
#include "base/result.h"
#include "win/winerr.h"

namespace tarnok::win {

// Starts exe with the "runas" verb and the arguments, waits for it and returns its exit code.
Result<uint32_t> runElevated(const std::string& exe, const std::vector<std::string>& args);
// Runs one system step (flag, e.g. "--install-system", and the game folder) in an elevated
// copy of exe; a declined prompt or a non-zero exit code is an error.
Status elevatedStep(const std::string& exe, const std::string& flag, const std::string& dir);

class HeldFolder;
// Refusal of a folder that holds another program's files.
extern const char* const kForeignFolderMsg;
// Gives the built-in Users group Modify rights on the held game folder (dir is its path
// for the log): only a folder just made, an empty one or one holding a game; unless a
// broad group can already write there (asked only of a folder that existed before).
Status grantUsers(const HeldFolder& folder, const std::string& dir);
// Whether Users, Authenticated Users, Everyone or INTERACTIVE may write into the folder.
Result<bool> usersCanWrite(HANDLE folder);
// Puts a copy of the running program at dir\name, also while a program runs from that name.
Status placeExe(const std::string& dir, const std::string& name);
// The running program's own file (its path in path), open for reading with writing and
// deleting shut out, and proven to be the image this process runs.
Result<Handle> openOwnImage(std::string& path);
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
// Tests see the access list that a grant writes to a folder's handle (Wine keeps none).
using DaclWriter = std::function<DWORD(HANDLE folder, PACL dacl)>;
void setDaclWriter(DaclWriter w);
// Whether the grant on a folder goes on to an entry inside it, from the entry's
// attributes, its number of names and whether it was reached through a link.
bool grantReaches(DWORD attributes, DWORD links, bool reachedThroughLink);
// Whether an allowed entry with this mask lets its holder write into a folder.
bool writesInFolder(ACCESS_MASK mask);
// The program's own path (links resolved), or the one a test set.
std::string ownProgram();
bool programPathSet();
// Runs when the renewal's checked temporary copy is about to be started elevated.
void setBeforeRenewRun(std::function<void(const std::string& copy)> hook);
// Runs when the renewal's temporary copy has been written and closed, before it is checked.
void setAfterRenewCopy(std::function<void(const std::string& copy)> hook);
// Called instead of ShellExecuteExW by runElevated: Wine shows no consent prompt, so tests
// answer it here (a declined prompt is FALSE with ERROR_CANCELLED as the last error).
using ShellExecuteHook = std::function<BOOL(SHELLEXECUTEINFOW& info)>;
void setShellExecuteHook(ShellExecuteHook hook);
// Runs between moving the old copy aside and renaming the new one into place.
void setBeforePlaceRename(std::function<void(const std::string& fresh)> hook);
}  // namespace detail

}  // namespace tarnok::win
