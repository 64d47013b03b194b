// The install folder: the proposal for a fresh install, the rules a folder must meet,
// and where the protected copy lives.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <string>

#include "base/result.h"

namespace tarnok::win {

// The proposed game folder; never fails.
std::string defaultInstallDir();
// No error when a cleaned folder path is acceptable; otherwise one of four Czech refusals.
Status checkInstallDir(const std::string& dir);
// True when one of the marker files exists in the folder (as a file, not a folder).
bool isTarnokFolder(const std::string& dir);
// True when an entry of that name and kind marks a game folder: a regular file with a
// marker's name, letter case aside. A folder or link of that name proves nothing, since
// a user who may only make folders could plant one.
bool isMarkerName(const std::string& name, DWORD attributes);
// True when the folder can be listed, is not empty and is not a game folder.
bool foreignFolder(const std::string& dir);
// Program Files\Tarnok Updater, and the protected copy in it.
std::string helperDir();
std::string helperPath();

// The path as the system resolves it: the nearest existing part's real path (short
// names, links and letter case resolved) with the parts that do not exist yet behind it.
std::string realPath(const std::string& dir);

// A known folder's path as the system keeps it (never from the environment); "" when
// it has none.
std::string knownFolder(REFKNOWNFOLDERID id);

// Lower case by the simple Unicode mapping (Windows' own tables).
std::string lowerUnicode(const std::string& s);
// Joins two Windows path parts and cleans the result.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace tarnok::win
