/*
 * Finds, proposes and vets installation folders. defaultInstallDir tries the uninstall entry, then
 * App Paths, then falls back to a folder under Program Files; a folder from the registry counts
 * only when isTarnokFolder finds a marker file in it. checkInstallDir refuses drive roots, system
 * folders and the helper's own folder by comparing lower-cased text, so it relies on getting a
 * path that is already absolute and cleaned.
 */
#include "win/install_dir.h"

#include <windows.h>
#include <shlobj.h>

#include <optional>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"

namespace tarnok::win {

namespace {

const char* const kMarkers[] = {"tarnok-updater.json", "TarnokUpdater.exe", "TarnokUpdater2.exe"};

// Asks for the size first, which includes the terminator; the second call returns the length
// without it, so the resize drops it. Unset and empty variables both give "".
std::string env(const char* name) {
  std::wstring w = widen(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  buf.resize(n);
  return narrow(buf);
}

// A REG_SZ or REG_EXPAND_SZ value as stored (variables not expanded); other types count as absent.
std::optional<std::string> readString(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // The size is in bytes, and a stored string need not end in a null, hence the spare character.
  // "C:\T" stored with its terminator is 10 bytes: the buffer gets 6 characters, is cut to 5, and
  // the loop below strips the last null to leave 4.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  buf.resize(size / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return narrow(buf);
}

// Returns null on any failure; otherwise the caller must close the key. The view chooses the
// 32-bit or 64-bit side of the registry.
HKEY openKey(const wchar_t* path, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

std::string parentOf(const std::string& path) {
  std::string p = cleanWindowsPath(path);
  auto slash = p.find_last_of('\\');
  if (slash == std::string::npos) return ".";
  // The root keeps its backslash, since "C:" alone means the current folder of that drive.
  if (slash == 2 && p.size() > 1 && p[1] == ':') return p.substr(0, 3);  // C:\x -> C:\ .
  return p.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  std::string p = cleanWindowsPath(path);
  auto slash = p.find_last_of('\\');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Folders count as well as files; any failure to read the attributes counts as absent.
bool exists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// Lowers in UTF-16, so letters outside ASCII are folded too.
std::string lowerUnicode(const std::string& s) {
  std::wstring w = widen(s);
  if (!w.empty()) CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
  return narrow(w);
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return cleanWindowsPath(b);
  return cleanWindowsPath(a + "\\" + b);
}

std::string helperDir() {
  PWSTR p = nullptr;
  std::string base;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &p)) && p) base = narrow(p);
  // The buffer has to be freed even when the call fails; freeing null does nothing.
  CoTaskMemFree(p);
  if (base.empty()) base = "C:\\Program Files";
  return joinPath(base, "Tarnok Updater");
}

std::string helperPath() { return joinPath(helperDir(), "TarnokSetup.exe"); }

bool isTarnokFolder(const std::string& dir) {
  for (const char* m : kMarkers)
    if (exists(joinPath(dir, m))) return true;
  return false;
}

// True only for a folder that has some entry but no marker file. An empty, missing or unreadable
// folder gives false.
bool foreignFolder(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(widen(joinPath(dir, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool any = false;
  do {
    std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") any = true;
  } while (!any && FindNextFileW(h, &fd));
  FindClose(h);
  return any && !isTarnokFolder(dir);
}

std::string defaultInstallDir() {
  if (HKEY key = openKey(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnok", KEY_WOW64_32KEY)) {
    std::string candidate;
    if (auto loc = readString(key, L"InstallLocation"); loc && !loc->empty()) {
      candidate = *loc;
    } else if (auto un = readString(key, L"UninstallString")) {
      std::string s = *un;
      while (!s.empty() && s.front() == '"') s.erase(0, 1);
      while (!s.empty() && s.back() == '"') s.pop_back();
      if (equalFold(baseOf(s), "uninstall.exe")) candidate = parentOf(s);
    }
    RegCloseKey(key);
    // An entry that points to a folder without a marker is passed over, and the search goes on.
    if (!candidate.empty() && isTarnokFolder(candidate)) return candidate;
  }
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY key = openKey(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Client.exe", view);
    if (!key) continue;
    // A null name reads the key's default value, which under App Paths is the full path of the
    // program.
    auto value = readString(key, nullptr);
    RegCloseKey(key);
    if (value && !value->empty()) {
      std::string folder = parentOf(*value);
      if (isTarnokFolder(folder)) return folder;
    }
  }
  // 32-bit Windows has no ProgramFiles(x86), hence the second variable. This last proposal isn't
  // checked for markers, as the folder need not exist yet.
  std::string pf = env("ProgramFiles(x86)");
  if (pf.empty()) pf = env("ProgramFiles");
  if (pf.empty()) pf = "C:\\Program Files (x86)";
  return joinPath(pf, "Tarnok");
}

Status checkInstallDir(const std::string& dir) {
  bool driveLetter = dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/') &&
                     ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z'));
  if (!driveLetter || startsWith(dir, "\\\\"))
    return Error::New("zvol místní složku s písmenem disku, např. C:\\Program Files\\Tarnok");
  std::string lower = lowerUnicode(dir);
  // A bare root such as "C:\" has three characters.
  if (lower.size() < 4) return Error::New("nejde instalovat přímo do kořene disku");

  wchar_t buf[MAX_PATH];
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
  // When the buffer is too small the call returns the size it needs, so a value of MAX_PATH or
  // more is treated as unknown.
  std::string windows = n > 0 && n < MAX_PATH ? narrow(std::wstring_view(buf, n)) : "";
  std::string systemDrive = env("SystemDrive");
  std::vector<std::string> system = {windows, env("ProgramW6432"), env("ProgramFiles"), env("ProgramFiles(x86)"),
                                     env("USERPROFILE"), systemDrive.empty() ? "" : systemDrive + "\\Users"};
  std::string windowsLower = windows.empty() ? "" : lowerUnicode(cleanWindowsPath(windows));
  // Only an exact match is refused here, so a subfolder of Program Files or of the user's profile
  // passes.
  for (const auto& entry : system) {
    if (entry.empty()) continue;
    if (lower == lowerUnicode(cleanWindowsPath(entry)))
      return Error::New("tahle složka je systémová, zvol podsložku (např. …\\Tarnok)");
  }
  // For the Windows folder everything below it is refused too. The added backslash keeps
  // C:\Windows2 from matching C:\Windows.
  if (!windowsLower.empty() && startsWith(lower, windowsLower + "\\"))
    return Error::New("tahle složka je systémová, zvol podsložku (např. …\\Tarnok)");

  // Refused in both directions: inside the helper's folder and above it. The backslash matters
  // again: "...\Tarnok" is a textual prefix of "...\Tarnok Updater" but not its parent.
  std::string helper = lowerUnicode(cleanWindowsPath(helperDir()));
  if (lower == helper || startsWith(lower, helper + "\\") || startsWith(helper, lower + "\\"))
    return Error::New("tahle složka patří instalátoru, zvol jinou (např. …\\Tarnok)");
  return {};
}

}  // namespace tarnok::win
