/*
 * Proposes an install folder, judges a folder given to it, and supplies the path helpers both jobs
 * need. The proposal tries registry entries first, then the environment, then a fixed path; a
 * registered folder counts only if a marker file lies in it. The judgement checks the spelling
 * first, then has the system resolve the folder and the protected ones and compares the
 * lower-cased results. Nothing here creates or changes a folder.
 */
#include "win/system/install_dir.h"

#include <windows.h>
#include <shlobj.h>

#include <optional>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"
#include "win/system/held_folder.h"
#include "win/winerr.h"

namespace tarnok::win {

namespace {

const char* const kMarkers[] = {"tarnok-updater.json", "TarnokUpdater.exe", "TarnokUpdater2.exe"};

// An unset variable gives the same "" as an empty one. The first call counts the terminating null
// and the second does not: for a value of 5 characters n is 6, then 5, and the resize cuts the
// null off.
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
  // The registry counts in bytes and need not have stored a terminating null, hence the spare
  // character and the trimming below. "C:\x" stored with its null is 10 bytes: the buffer gets 6
  // characters, is cut to 5, and loses the null to end at 4.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  buf.resize(size / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return narrow(buf);
}

// Returns nullptr on any failure; otherwise the caller must close the key. view picks the 32-bit
// or 64-bit half of the registry.
HKEY openKey(const wchar_t* path, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

// A path without a backslash has the parent ".". A drive root keeps its backslash, because "C:"
// alone means the current folder of that drive.
std::string parentOf(const std::string& path) {
  std::string p = cleanWindowsPath(path);
  auto slash = p.find_last_of('\\');
  if (slash == std::string::npos) return ".";
  if (slash == 2 && p.size() > 1 && p[1] == ':') return p.substr(0, 3);  // C:\x -> C:\ .
  return p.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  std::string p = cleanWindowsPath(path);
  auto slash = p.find_last_of('\\');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool isFile(const std::string& path) {
  const DWORD a = GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::string lowerUnicode(const std::string& s) {
  std::wstring w = widen(s);
  // Works in place on UTF-16, so letters outside ASCII are folded too.
  if (!w.empty()) CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
  return narrow(w);
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return cleanWindowsPath(b);
  return cleanWindowsPath(a + "\\" + b);
}

std::string helperDir() {
  std::string base = knownFolder(FOLDERID_ProgramFiles);
  // The fallback keeps the result from ever being empty, which checkInstallDir relies on when it
  // compares against this folder.
  if (base.empty()) base = "C:\\Program Files";
  return joinPath(base, "Tarnok Updater");
}

std::string helperPath() { return joinPath(helperDir(), "TarnokSetup.exe"); }

bool isMarkerName(const std::string& name, DWORD attributes) {
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return false;
  for (const char* m : kMarkers)
    if (lowerUnicode(name) == lowerUnicode(m)) return true;
  return false;
}

bool isTarnokFolder(const std::string& dir) {
  for (const char* m : kMarkers)
    if (isFile(joinPath(dir, m))) return true;
  return false;
}

bool foreignFolder(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(widen(joinPath(dir, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool any = false;
  // The first match is usually ".", so finding something is not enough; the loop ends at the first
  // real entry.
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
    // An entry can outlive its installation, so a folder without a marker is passed over and the
    // search goes on.
    if (!candidate.empty() && isTarnokFolder(candidate)) return candidate;
  }
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY key = openKey(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Client.exe", view);
    if (!key) continue;
    // The null name reads the key's default value, which holds the program's full path; its parent
    // is the folder.
    auto value = readString(key, nullptr);
    RegCloseKey(key);
    if (value && !value->empty()) {
      std::string folder = parentOf(*value);
      if (isTarnokFolder(folder)) return folder;
    }
  }
  std::string pf = env("ProgramFiles(x86)");
  if (pf.empty()) pf = env("ProgramFiles");
  if (pf.empty()) pf = "C:\\Program Files (x86)";
  return joinPath(pf, "Tarnok");
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p)) && p) out = narrow(p);
  // Freed on failure as well; a null pointer is allowed here.
  CoTaskMemFree(p);
  return out;
}

namespace {

const char* const kDriveMsg = "zvol místní složku s písmenem disku, např. C:\\Program Files\\Tarnok";
const char* const kSystemMsg = "tahle složka je systémová, zvol podsložku (např. …\\Tarnok)";

// Windows reads some names as other names: a part's trailing dots and spaces are
// dropped, a colon opens a stream, and a device name is the device wherever it stands.
// Such a spelling would pass the text rules and then act on another folder.
bool aliasFree(const std::string& dir) {
  // The search starts behind the drive's own colon at index 1. The substr(3) below needs at least
  // three characters, so the caller checks for the "C:\" form first.
  if (dir.find(':', 2) != std::string::npos) return false;
  for (const auto& part : split(dir.substr(3), '\\')) {
    if (part.empty()) continue;
    if (part.back() == '.' || part.back() == ' ') return false;
    for (unsigned char c : part)
      if (c < 32 || std::string_view("<>\"|?*/").find(char(c)) != std::string_view::npos) return false;
    // The device name ends at the first dot, and blanks before that dot do not count: "nul.txt"
    // gives NUL and "con .txt" gives CON.
    std::string stem = toUpper(part.substr(0, part.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
      return false;
    // Exactly one digit makes a device: COM1 is refused, COM10 has five characters and passes.
    if (stem.size() == 4 && (startsWith(stem, "COM") || startsWith(stem, "LPT")) && stem[3] >= '0' && stem[3] <= '9')
      return false;
  }
  return true;
}

}  // namespace

std::string realPath(const std::string& dir) {
  std::string path = cleanWindowsPath(dir);
  std::string rest;
  for (;;) {
    // The backup flag is what lets a folder be opened at all. Links are followed, since the target
    // is what is wanted, and full sharing avoids clashes with other users of the folder.
    Handle h(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h) {
      if (auto real = finalPathOf(h.get())) return cleanWindowsPath(*real + rest);
      return cleanWindowsPath(dir);
    }
    auto slash = path.find_last_of('\\');
    if (path.size() <= 3 || slash == std::string::npos || slash < 2) return cleanWindowsPath(dir);
    // The part that would not open moves to the front of rest. With only C:\Games present,
    // "C:\Games\New" leaves rest "\New" and path "C:\Games", whose real path then gets "\New"
    // appended. At slash 2 the root keeps its backslash; the loop ends there at the latest.
    rest = path.substr(slash) + rest;
    path = slash == 2 ? path.substr(0, 3) : path.substr(0, slash);
  }
}

Status checkInstallDir(const std::string& dir) {
  bool driveLetter = dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/') &&
                     ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z'));
  if (!driveLetter || startsWith(dir, "\\\\") || !aliasFree(cleanWindowsPath(dir))) return Error::New(kDriveMsg);
  // A bare root such as "C:\" has three characters; the shortest folder has four.
  if (lowerUnicode(dir).size() < 4) return Error::New("nejde instalovat přímo do kořene disku");

  // The rules below judge the folder the path really leads to (short names, links and
  // letter case resolved by the system), compared with the real protected folders.
  std::string lower = lowerUnicode(realPath(dir));
  // A folder the system does not know stays "" and is skipped by the comparisons below.
  auto real = [](const std::string& p) { return p.empty() ? p : lowerUnicode(realPath(p)); };
  // The added backslash keeps C:\Windows2 from counting as beneath C:\Windows.
  auto beneath = [&](const std::string& top) { return !top.empty() && startsWith(lower, top + "\\"); };

  wchar_t buf[MAX_PATH];
  // Returns 0 on failure and the needed size when the buffer is too small; neither may be used as
  // a length.
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
  std::string windows = real(n > 0 && n < MAX_PATH ? narrow(std::wstring_view(buf, n)) : "");
  std::string profiles = knownFolder(FOLDERID_UserProfiles);
  std::string defaultProfile = real(profiles.empty() ? "" : profiles + "\\Default");
  std::string startMenu = real(knownFolder(FOLDERID_CommonStartMenu));
  // Folders that belong to the system or to every account. Beneath the Windows folder,
  // the profile that new accounts are made from and the all-users Start menu, nothing
  // may be given to every user.
  for (const auto& id : {FOLDERID_ProgramFilesX64, FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86,
                         FOLDERID_Profile, FOLDERID_UserProfiles, FOLDERID_Public, FOLDERID_PublicDesktop,
                         FOLDERID_ProgramData, FOLDERID_CommonPrograms, FOLDERID_CommonStartup}) {
    // Only the folder itself is refused here, so a subfolder such as Program Files\Tarnok stays
    // allowed.
    std::string entry = real(knownFolder(id));
    if (!entry.empty() && lower == entry) return Error::New(kSystemMsg);
  }
  for (const auto& top : {windows, defaultProfile, startMenu})
    if (!top.empty() && (lower == top || beneath(top))) return Error::New(kSystemMsg);

  std::string helper = real(helperDir());
  // Refused in both directions: a game folder may neither lie in the protected copy's folder nor
  // contain it.
  if (lower == helper || beneath(helper) || startsWith(helper, lower + "\\"))
    return Error::New("tahle složka patří instalátoru, zvol jinou (např. …\\Tarnok)");
  return {};
}

}  // namespace tarnok::win
