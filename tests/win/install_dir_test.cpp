/*
 * Checks how an install folder is vetted and chosen, against the real system: known folders,
 * machine-wide registry keys, the process environment and a scratch folder on disk. The fixture
 * clears the keys and saves five environment variables before a test, then clears and restores
 * them after it, so no test sees what another one set. The helpers above it plant registry values,
 * and the fixture's own helper makes folders with chosen files. The registry tests need the right
 * to write under HKEY_LOCAL_MACHINE, and the two keys are deleted without being saved.
 */
#include "win/system/install_dir.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/paths.h"
#include "base/strings.h"

namespace tarnok::win {
namespace {

namespace fs = std::filesystem;

const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnok";
const wchar_t* kAppPathsKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Client.exe";

// An empty value removes the variable, since a null pointer is how the system call unsets one.
// TearDown relies on this to bring back a variable that was not set before.
void setEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(widen(name).c_str(), value.empty() ? nullptr : widen(value).c_str());
}

std::string getEnv(const char* name) {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(widen(name).c_str(), buf, 1024);
  // The count leaves out the terminator and is zero for a missing variable, so unset and empty
  // both come back as "".
  return n ? narrow(std::wstring_view(buf, n)) : "";
}

// The view flag picks the 32-bit or 64-bit registry, and a null name writes the key's default
// value. ASSERT_EQ needs a void function and on failure leaves only this helper, not the calling
// test.
void writeValue(const wchar_t* key, REGSAM view, const wchar_t* name, const std::string& value) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  std::wstring w = widen(value);
  // REG_SZ data is measured in bytes with its terminator: a text of 3 characters is passed as (3 +
  // 1) * 2 = 8.
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                 static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

// Clears both views because the tests write to both. Results are ignored, as a key that is not
// there is the usual case.
void deleteKeys() {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, view, 0);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kAppPathsKey, view, 0);
  }
}

class InstallDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also done before the test, since an interrupted run leaves its keys and folder behind.
    deleteKeys();
    root = fs::temp_directory_path() / "tarnok-install-dir";
    fs::remove_all(root);
    fs::create_directories(root);
    // The order must match the names in TearDown, which pairs the two lists by index.
    saved = {getEnv("ProgramFiles(x86)"), getEnv("ProgramFiles"), getEnv("ProgramW6432"), getEnv("USERPROFILE"),
             getEnv("SystemDrive")};
  }
  void TearDown() override {
    deleteKeys();
    fs::remove_all(root);
    const char* names[] = {"ProgramFiles(x86)", "ProgramFiles", "ProgramW6432", "USERPROFILE", "SystemDrive"};
    for (size_t i = 0; i < saved.size(); i++) setEnv(names[i], saved[i]);
  }
  // A folder under the test root, with the given files in it.
  std::string folder(const std::string& name, std::initializer_list<const char*> files = {}) {
    fs::path p = root / name;
    fs::create_directories(p);
    for (auto* f : files) std::ofstream(p / f) << "x";
    // Tests compare this text directly with returned paths, so it has to be in the cleaned form.
    return cleanWindowsPath(pathToUTF8(p));
  }
  fs::path root;
  std::vector<std::string> saved;
};

// Each case pairs a folder with the exact refusal text, or "" where it must be accepted. The near
// misses matter: C:\WindowsApps and the helper folder with "2" appended pass, so names are matched
// whole and not as prefixes.
TEST_F(InstallDir, CheckInstallDirRefusals) {
  // The system folders are the system's own: environment values, which an elevated run
  // may take from the player, change nothing.
  setEnv("ProgramW6432", "C:\\Jinde");
  setEnv("ProgramFiles", "C:\\Jinde");
  setEnv("ProgramFiles(x86)", "C:\\Jinde");
  setEnv("USERPROFILE", "C:\\Jinde");
  setEnv("SystemDrive", "D:");
  const std::string drive = "zvol místní složku s písmenem disku, např. C:\\Program Files\\Tarnok";
  const std::string rootMsg = "nejde instalovat přímo do kořene disku";
  const std::string system = "tahle složka je systémová, zvol podsložku (např. …\\Tarnok)";
  const std::string installer = "tahle složka patří instalátoru, zvol jinou (např. …\\Tarnok)";
  std::string helper = helperDir();
  std::string profile = knownFolder(FOLDERID_Profile);
  std::string users = knownFolder(FOLDERID_UserProfiles);
  ASSERT_FALSE(profile.empty());
  // A short (8.3) name of the protected folder is the protected folder.
  fs::create_directories(widen(helper));
  wchar_t shortBuf[MAX_PATH];
  // Works only for a path that exists, hence the folder is created first.
  DWORD n = GetShortPathNameW(widen(helper).c_str(), shortBuf, MAX_PATH);
  std::string shortHelper = narrow(std::wstring_view(shortBuf, n));
  EXPECT_NE(lowerUnicode(shortHelper), lowerUnicode(helper)) << "no short name to test with";
  struct {
    std::string dir, want;
  } cases[] = {
      {"C:\\", rootMsg},
      {"C:", drive},
      {"Hry\\Tarnok", drive},
      {"\\\\server\\hry\\Tarnok", drive},
      {"\\\\?\\C:\\Hry", drive},
      {"D:\\Hry\\Tarnok", ""},
      {"C:\\Windows", system},
      {"C:\\windows\\Tarnok", system},
      {"C:\\Program Files", system},
      {"c:\\PROGRAM FILES", system},
      {"C:\\Program Files (x86)", system},
      {users, system},
      {profile, system},
      {profile + "\\Hry\\Tarnok", ""},
      {"C:\\Program Files\\Tarnok", ""},
      {"C:\\Program Files (x86)\\Tarnok", ""},
      {"C:\\WindowsApps", ""},
      {"C:\\Jinde", ""},
      {helper, installer},
      {helper + "\\Hra", installer},
      {lowerUnicode(helper), installer},
      {helper + "2", ""},
      // Spellings that Windows reads as another folder.
      {helper + ".", drive},
      {helper + " ", drive},
      {helper + ". .", drive},
      {helper + "::$INDEX_ALLOCATION", drive},
      {"C:\\Hry:stream", drive},
      {"C:\\Windows.\\Temp\\x", drive},
      {"C:\\Hry\\NUL", drive},
      {"C:\\Hry\\com1.txt\\Tarnok", drive},
      {"C:\\Hry\\a|b", drive},
      {shortHelper, installer},
      {shortHelper + "\\Hra", installer},
      // Folders of every account.
      {knownFolder(FOLDERID_CommonStartup), system},
      {users + "\\Default", system},
      {users + "\\Default\\AppData\\Tarnok", system},
      {knownFolder(FOLDERID_ProgramData), system},
      {knownFolder(FOLDERID_ProgramData) + "\\Tarnok", ""},
      {knownFolder(FOLDERID_PublicDesktop), system},
  };
  for (auto& c : cases) {
    Status st = checkInstallDir(c.dir);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.dir;
  }
  // Takes away the folder made for the short name; fs::remove deletes a directory only when it is
  // empty.
  fs::remove(widen(helper));
}

// A foreign folder exists, has something in it and carries no marker; missing, empty and marked
// folders are not foreign.
TEST_F(InstallDir, MarkersAndForeignFolders) {
  EXPECT_FALSE(isTarnokFolder(folder("empty")));
  EXPECT_FALSE(foreignFolder(folder("empty")));
  EXPECT_FALSE(foreignFolder(cleanWindowsPath(pathToUTF8(root / "missing"))));
  for (const char* marker : {"tarnok-updater.json", "TarnokUpdater.exe", "TarnokUpdater2.exe"}) {
    std::string d = folder(std::string("with-") + marker, {marker});
    EXPECT_TRUE(isTarnokFolder(d)) << marker;
    EXPECT_FALSE(foreignFolder(d)) << marker;
  }
  EXPECT_TRUE(foreignFolder(folder("other", {"readme.txt"})));
  // Only files mark a game: a folder of a marker's name is somebody else's.
  std::string planted = folder("planted");
  fs::create_directories(fs::path(widen(planted)) / "TarnokUpdater.exe");
  EXPECT_FALSE(isTarnokFolder(planted));
  EXPECT_TRUE(foreignFolder(planted));
}

// With no registry keys left by SetUp, the order shows: ProgramFiles(x86), then ProgramFiles, then
// a fixed path when both are unset.
TEST_F(InstallDir, DefaultInstallDirFallsBackToProgramFilesX86) {
  setEnv("ProgramFiles(x86)", "C:\\Program Files (x86)");
  EXPECT_EQ(defaultInstallDir(), "C:\\Program Files (x86)\\Tarnok");
  setEnv("ProgramFiles(x86)", "");
  setEnv("ProgramFiles", "D:\\Programy");
  EXPECT_EQ(defaultInstallDir(), "D:\\Programy\\Tarnok");
  setEnv("ProgramFiles", "");
  EXPECT_EQ(defaultInstallDir(), "C:\\Program Files (x86)\\Tarnok");
}

TEST_F(InstallDir, DefaultInstallDirFindsAnEarlierInstallation) {
  // Gives the last expectation a known fallback.
  setEnv("ProgramFiles(x86)", "C:\\Program Files (x86)");
  std::string game = folder("game", {"tarnok-updater.json"});
  std::string plain = folder("plain");

  // InstallLocation without marker files is ignored; App Paths (64-bit view only) wins.
  writeValue(kUninstallKey, KEY_WOW64_32KEY, L"InstallLocation", plain);
  // The null name is the default value, which holds the program's full path; the expected answer
  // is its folder.
  writeValue(kAppPathsKey, KEY_WOW64_64KEY, nullptr, game + "\\Client.exe");
  EXPECT_EQ(defaultInstallDir(), game);

  // A marked InstallLocation is returned unchanged.
  std::string marked = folder("marked", {"TarnokUpdater.exe"});
  // App Paths still names the other game folder here, so this also proves that a marked
  // InstallLocation goes first.
  writeValue(kUninstallKey, KEY_WOW64_32KEY, L"InstallLocation", marked);
  EXPECT_EQ(defaultInstallDir(), marked);
  // Without this, InstallLocation or App Paths would answer before UninstallString is tried.
  deleteKeys();

  // A quoted UninstallString ending in uninstall.exe names its folder; one with arguments does not.
  writeValue(kUninstallKey, KEY_WOW64_32KEY, L"UninstallString", "\"" + marked + "\\Uninstall.exe\"");
  EXPECT_EQ(defaultInstallDir(), marked);
  // Replaces the value just written. The text after the closing quote rules it out, and the
  // environment's folder is returned.
  writeValue(kUninstallKey, KEY_WOW64_32KEY, L"UninstallString", "\"" + marked + "\\uninstall.exe\" /S");
  EXPECT_EQ(defaultInstallDir(), "C:\\Program Files (x86)\\Tarnok");
}

}  // namespace
}  // namespace tarnok::win
