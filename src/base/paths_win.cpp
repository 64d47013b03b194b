/*
 * Asks the Windows shell for the per-user data folders; a failed lookup gives an empty path.
 */
#include <windows.h>
#include <shlobj.h>

#include "base/paths.h"

namespace tarnok {

namespace {
std::filesystem::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)) && p) out = p;
  // The caller owns this buffer even after a failure; freeing null does nothing.
  CoTaskMemFree(p);
  return out;
}
}  // namespace

std::filesystem::path localAppDataDir() { return knownFolder(FOLDERID_LocalAppData); }
std::filesystem::path roamingAppDataDir() { return knownFolder(FOLDERID_RoamingAppData); }

}  // namespace tarnok
