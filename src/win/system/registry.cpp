// The registry entries of an installation. The Ultima Online, Origin and EA keys are
// the outside parties' own layout; an earlier registration of another installation is
// replaced wholesale, not merged. Removal deletes only entries that still name the
// folder being removed, so uninstalling one copy of the game leaves another's alone.
#include "win/system/registry.h"

#include <ctime>
#include <filesystem>
#include <vector>

#include "app/texts.h"
#include "app/os.h"
#include "base/arith.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/state.h"
#include "win/system/install_dir.h"
#include "win/system/shortcuts.h"
#include "win/winerr.h"

namespace tarnok::win {

namespace {

// Parent of the three keys that follow, so deleting this tree clears them all.
const char* const kOrigin = "SOFTWARE\\Origin Worlds Online";
const char* const kUO = "SOFTWARE\\Origin Worlds Online\\Ultima Online\\1.0";
const char* const kThirdDawn = "SOFTWARE\\Origin Worlds Online\\Ultima Online Third Dawn\\1.0";
const char* const kKRLegacy = "SOFTWARE\\Origin Worlds Online\\Ultima Online\\KR Legacy Beta";
const char* const kEA = "SOFTWARE\\Electronic Arts\\EA Games\\Ultima Online Classic";
// defaultInstallDir reads this key and the next one back to find an existing installation.
const char* const kAppPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Client.exe";
const char* const kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnok";

// Compares cleaned spellings without regard to letter case; links and short names are not
// resolved. A missing value matches no folder.
bool sameFolder(const std::optional<std::string>& value, const std::string& dir) {
  return value && lowerUnicode(cleanWindowsPath(*value)) == lowerUnicode(cleanWindowsPath(dir));
}

Status setDword(const RegKey& key, const char* name, DWORD value) {
  LSTATUS rc = RegSetValueExW(key.get(), widen(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                              sizeof value);
  return rc == ERROR_SUCCESS ? Status() : winError(name, static_cast<DWORD>(rc));
}

// The size is in bytes and includes the terminating null: "Yes" is written as 8 bytes. The raw
// code is returned so that setStrings can name the full path in its error.
LSTATUS setString(const RegKey& key, const std::string& name, const std::string& value) {
  std::wstring w = widen(value);
  return RegSetValueExW(key.get(), widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                        static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

// A file that is missing or cannot be queried counts as 0, so the estimate works before every
// program copy is in place.
int64_t fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  return (int64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// What the installation occupies, in KiB: the installed release's files as the state
// file records them, and the program copies that exist so far.
DWORD estimatedKiB(const std::string& dir) {
  int64_t bytes = satAdd(fileSize(joinPath(dir, "TarnokUpdater.exe")), fileSize(helperPath()));
  // Without a readable state file the estimate covers the program copies alone.
  if (auto st = engine::LoadState(pathFromUTF8(dir))) bytes = satAdd(bytes, engine::InstalledBytes(*st));
  // Rounds up without adding to bytes first, which could overflow near the limit: 1025 bytes give
  // 1 + 1 = 2 KiB. The next line caps the result at what a DWORD holds.
  int64_t kib = bytes / 1024 + (bytes % 1024 != 0);
  return kib > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<DWORD>(kib);
}

// The local date as eight digits, year, month, day, which is the form Windows expects in
// InstallDate.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &local);
  return buf;
}

// The uninstall entry's values besides its texts. Windows only shows them; a failure
// costs nothing but Modify and Repair buttons or a missing size, so none is reported.
void uninstallExtras(const std::string& dir, bool sameInstall) {
  // Opens the key but does not create it, so writeRegistry must have written the entry's texts
  // before. The query right is for reading InstallDate.
  auto key = kMachine32.open(kUninstall, KEY_SET_VALUE | KEY_QUERY_VALUE);
  if (!key) return;
  (void)setDword(*key, "NoModify", 1);
  (void)setDword(*key, "NoRepair", 1);
  (void)setDword(*key, "EstimatedSize", estimatedKiB(dir));
  // A repair of the same installation keeps the day it was installed.
  if (!sameInstall || !readString(*key, "InstallDate")) (void)setString(*key, "InstallDate", today());
}

}  // namespace

// The view is added to the access rights here, so callers pass the rights alone. The error keeps
// the Win32 code, which deleteTree needs to tell a missing key from a real failure.
Result<RegKey> RegView::open(const std::string& path, REGSAM access) const {
  HKEY h = nullptr;
  LSTATUS rc = RegOpenKeyExW(root_, widen(path).c_str(), 0, access | view_, &h);
  if (rc != ERROR_SUCCESS) return winError(path, static_cast<DWORD>(rc));
  return RegKey(h);
}

// Also makes missing parent keys. A key that already exists is opened with its values intact.
Result<RegKey> RegView::create(const std::string& path, REGSAM access) const {
  HKEY h = nullptr;
  LSTATUS rc = RegCreateKeyExW(root_, widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access | view_,
                               nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return winError(path, static_cast<DWORD>(rc));
  return RegKey(h);
}

// Windows refuses to delete a key that still has subkeys; deleteTree is for those.
LSTATUS RegView::erase(const std::string& path) const { return RegDeleteKeyExW(root_, widen(path).c_str(), view_, 0); }

std::optional<std::string> readString(const RegKey& key, const std::string& name) {
  std::wstring wname = widen(name);
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // The type is checked again because the value may have been replaced between the two reads.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  buf.resize(size / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return narrow(buf);
}

// A missing key and a missing value give the same nullopt, so callers cannot tell them apart.
std::optional<std::string> readMachineString(const std::string& path, const std::string& name) {
  auto key = kMachine32.open(path, KEY_QUERY_VALUE);
  if (!key) return std::nullopt;
  return readString(*key, name);
}

// An empty name sets the key's default value. Values not in the map stay as they are, and a
// failure leaves those written before it in place.
Status setStrings(const RegView& at, const std::string& path, const std::map<std::string, std::string>& values) {
  auto key = at.create(path, KEY_ALL_ACCESS);
  if (!key) return key.error();
  for (const auto& [name, value] : values)
    if (LSTATUS rc = setString(*key, name, value); rc != ERROR_SUCCESS)
      return winError(path + "\\" + name, static_cast<DWORD>(rc));
  return {};
}

// A key that is already gone counts as deleted, so a removal can be repeated.
Status deleteKeyEx(const RegView& at, const std::string& path) {
  LSTATUS rc = at.erase(path);
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return {};
  return winError("delete " + path, static_cast<DWORD>(rc));
}

Status deleteTree(const RegView& at, const std::string& path) {
  std::vector<std::string> names;
  {
    // The names are collected first and deleted after this block: deleting while listing would
    // shift the indexes and skip keys. The block also ends the key's use before the key itself is
    // deleted.
    auto key = at.open(path, KEY_ENUMERATE_SUB_KEYS);
    if (!key) {
      if (key.error().osError() == ERROR_FILE_NOT_FOUND) return {};
      return key.error();
    }
    // A failure while listing ends the list; what was read is deleted.
    for (DWORD i = 0;; i++) {
      wchar_t name[256];
      // A key name has at most 255 characters plus the null. The call overwrites len with the
      // length found, so it must be set anew on each turn.
      DWORD len = 256;
      if (RegEnumKeyExW(key->get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.push_back(narrow(std::wstring_view(name, len)));
    }
  }
  // Subkeys go before their parent, each with its own subtree. The first failure stops the
  // deletion and leaves the parent standing.
  for (const auto& name : names) TARNOK_TRY(deleteTree(at, path + "\\" + name));
  return deleteKeyEx(at, path);
}

Status writeRegistry(const std::string& dir) {
  // Must be asked before the uninstall entry is rewritten below; afterwards InstallLocation would
  // match dir in any case and the old InstallDate would be kept for a new installation.
  bool sameInstall = uninstallEntryIsHere(dir);
  std::map<std::string, std::string> base = {{"ExePath", joinPath(dir, "client.exe")},
                                             {"InstCDPath", dir},
                                             {"StartExePath", joinPath(dir, "uo.exe")},
                                             {"PatchExePath", joinPath(dir, "uopatch.exe")}};
  auto upgraded = base;
  upgraded["Upgraded"] = "Yes";
  // Both trees are emptied before anything is written, so no value of an earlier registration
  // survives. The App Paths and uninstall keys are only overwritten, which is how InstallDate
  // lasts through a repair.
  TARNOK_TRY(deleteTree(kMachine32, kOrigin));
  TARNOK_TRY(deleteTree(kMachine32, kEA));
  TARNOK_TRY(setStrings(kMachine32, kUO, upgraded));
  TARNOK_TRY(setStrings(kMachine32, kThirdDawn, base));
  TARNOK_TRY(setStrings(kMachine32, kKRLegacy, upgraded));
  TARNOK_TRY(setStrings(kMachine32, kEA, {{"GameExecutionPath", "UO.exe"}, {"InstallDir", dir}}));
  TARNOK_TRY(setStrings(kMachine32, kAppPaths, {{"", joinPath(dir, "Client.exe")}}));
  // Runs the protected copy, not the one in the game folder. Both paths are quoted because they
  // may hold spaces, as Program Files does.
  std::string uninstall = "\"" + helperPath() + "\" --uninstall --dir \"" + dir + "\"";
  TARNOK_TRY(setStrings(kMachine32, kUninstall,
                        {{"DisplayName", "Tarnok"},
                         {"Publisher", "Tarnok Team"},
                         {"URLInfoAbout", app::defaultSite()},
                         {"DisplayIcon", joinPath(dir, "Client.exe")},
                         {"DisplayVersion", app::appVersion},
                         {"InstallLocation", dir},
                         {"UninstallString", uninstall},
                         {"QuietUninstallString", uninstall + " --confirmed"}}));
  uninstallExtras(dir, sameInstall);
  return {};
}

// InstCDPath under the Ultima Online key stands for the whole game registration.
bool registryPointsHere(const std::string& dir) { return sameFolder(readMachineString(kUO, "InstCDPath"), dir); }

bool uninstallEntryIsHere(const std::string& dir) {
  return sameFolder(readMachineString(kUninstall, "InstallLocation"), dir);
}

bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Without a Client.exe there is nothing to register, so the answer is false. A missing
// registration counts as one that points elsewhere.
bool systemNeedsFix(const std::string& dir) { return exists(joinPath(dir, "Client.exe")) && !registryPointsHere(dir); }

Status removeSystem(const std::string& dir) {
  // Results are collected, not returned at once, so a failure in one tree does not keep the others
  // from being removed.
  std::vector<Status> results;
  // Asked once for all three trees: the first deletion removes the very value this test reads.
  if (registryPointsHere(dir)) {
    results.push_back(deleteTree(kMachine32, kOrigin));
    results.push_back(deleteTree(kMachine32, kEA));
    results.push_back(deleteTree(kMachine32, kAppPaths));
  }
  // Tested on its own, since the uninstall entry may name a different folder than the game keys
  // do.
  if (uninstallEntryIsHere(dir)) results.push_back(deleteTree(kMachine32, kUninstall));
  removeShortcuts();
  std::string text;
  Error first;
  for (const auto& r : results) {
    if (r) continue;
    // The first error is kept as the cause, while text gathers the messages of all failures, one
    // per line.
    if (!first) first = r.error();
    text += (text.empty() ? "" : "\n") + r.error().text();
  }
  if (!first) return {};
  return Error::Wrapped(text, first);
}

}  // namespace tarnok::win
