/*
 * Finds the per-user data folders from environment variables, taking the first that is set and
 * falling back to a folder under HOME.
 */
#include <cstdlib>

#include "base/paths.h"

namespace tarnok {

namespace {
std::filesystem::path envDir(const char* primary, const char* xdg, const char* fallback) {
  // A variable set to an empty text counts as unset.
  if (const char* v = std::getenv(primary); v && *v) return v;
  if (const char* v = std::getenv(xdg); v && *v) return v;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / fallback;
  return {};
}
}  // namespace

std::filesystem::path localAppDataDir() { return envDir("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share"); }
std::filesystem::path roamingAppDataDir() { return envDir("APPDATA", "XDG_CONFIG_HOME", ".config"); }

}  // namespace tarnok
