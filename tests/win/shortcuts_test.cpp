/*
 * Checks the shortcuts written for a game folder by saving them for real and reading them back
 * from disk. Each test starts from a cleared machine, calls writeShortcuts and then looks at the
 * desktop and the Start menu folder. The later tests prepare the thread's COM apartment first,
 * because the outcome depends on its kind.
 */
#include "win/system/shortcuts.h"

#include <windows.h>
#include <shobjidl.h>

#include "system_fixture.h"
#include <shlobj.h>

#include "win/system/com.h"

namespace tarnok::win {
namespace {

using namespace testing;

class Shortcuts : public MachineTest {};

// The fields stay empty when a getter fails, so a comparison with the expected text fails too. The
// icon is kept as path and index, such as C:\x\Client.exe,0.
struct Link {
  std::string target, arguments, workdir, icon, description;
};

// A shortcut read back through the shell's link object, the one WScript.Shell writes
// through. (Wine's WScript.Shell does not load an existing file in CreateShortcut, so its
// getters cannot read a saved shortcut back.)
Link readLink(const std::string& path) {
  Link l;
  // Declared before the COM pointers, so it is destroyed after them: they must be released while
  // the apartment is still open.
  ComApartment apartment;
  EXPECT_TRUE(apartment.status());
  ComPtr<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(link.put()));
  EXPECT_TRUE(SUCCEEDED(hr));
  // EXPECT does not stop the function, so this return keeps the null link from being used below.
  if (FAILED(hr)) return l;
  ComPtr<IPersistFile> file;
  EXPECT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.put()))));
  hr = file->Load(widen(path).c_str(), STGM_READ);
  EXPECT_TRUE(SUCCEEDED(hr)) << path;
  if (FAILED(hr)) return l;
  wchar_t buf[1024];
  int icon = -1;
  if (SUCCEEDED(link->GetPath(buf, 1024, nullptr, SLGP_RAWPATH))) l.target = narrow(buf);
  if (SUCCEEDED(link->GetArguments(buf, 1024))) l.arguments = narrow(buf);
  if (SUCCEEDED(link->GetWorkingDirectory(buf, 1024))) l.workdir = narrow(buf);
  if (SUCCEEDED(link->GetIconLocation(buf, 1024, &icon))) l.icon = cat(narrow(buf), ",", icon);
  if (SUCCEEDED(link->GetDescription(buf, 1024))) l.description = narrow(buf);
  return l;
}

// Sorted because directory iteration has no fixed order. A folder that cannot be opened gives an
// empty list, not an exception.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(widen(dir), ec)) out.push_back(pathToUTF8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// Three links on the desktop and the same three in the menu make the six; the web shortcut is in
// the menu only.
TEST_F(Shortcuts, SixShortcutsAndTheWebShortcutPointIntoTheGameFolder) {
  std::string f = folder("Hra Tarnok");
  ShortcutDirs d = shortcutDirs();
  ASSERT_FALSE(d.desktop.empty());
  ASSERT_FALSE(d.programs.empty());
  std::string menu = joinPath(d.programs, "Tarnok");
  // Names this program no longer writes, and a shortcut of someone else.
  writeAll(fs::path(widen(d.desktop)) / L"Tarnok Updater2.lnk", "old");
  writeAll(fs::path(widen(menu)) / L"Uninstall Tarnok.lnk", "old");
  writeAll(fs::path(widen(f)) / L"Tarnok website.url", "old");
  writeAll(fs::path(widen(d.desktop)) / L"Jina hra.lnk", "other");

  ASSERT_TRUE(writeShortcuts(f));
  ASSERT_TRUE(writeShortcuts(f));  // twice: the same files

  std::vector<std::string> desktop = names(d.desktop);
  // The whole list is compared, so a leftover old name fails as well. A space sorts before a dot,
  // which puts "Tarnok Updater.lnk" ahead of "Tarnok.lnk".
  EXPECT_EQ(desktop, (std::vector<std::string>{"Jina hra.lnk", "Tarnok Updater.lnk", "Tarnok.lnk", "UOAM.lnk"}));
  EXPECT_EQ(names(menu), (std::vector<std::string>{"Tarnok Updater.lnk", "Tarnok web.url", "Tarnok.lnk", "UOAM.lnk"}));
  EXPECT_FALSE(fs::exists(fs::path(widen(f)) / L"Tarnok website.url"));
  EXPECT_EQ(readAll(fs::path(widen(menu)) / L"Tarnok web.url"),
            std::string("[InternetShortcut]\r\nURL=") + TARNOK_DEFAULT_SITE + "\r\n");

  for (const std::string& at : {d.desktop, menu}) {
    SCOPED_TRACE(at);
    Link game = readLink(joinPath(at, "Tarnok.lnk"));
    EXPECT_EQ(game.target, f + "\\Client.exe");
    EXPECT_EQ(game.arguments, "");
    EXPECT_EQ(game.workdir, f);
    EXPECT_EQ(game.icon, f + "\\Client.exe,0");
    EXPECT_EQ(game.description, "Ultima Online – Tarnok");
    Link updater = readLink(joinPath(at, "Tarnok Updater.lnk"));
    EXPECT_EQ(updater.target, f + "\\TarnokUpdater.exe");
    EXPECT_EQ(updater.arguments, "");
    EXPECT_EQ(updater.workdir, f);
    // The icon comes from the program at helperPath(), although the link starts the updater in the
    // game folder.
    EXPECT_EQ(updater.icon, helperPath() + ",0");
    EXPECT_EQ(updater.description, "Aktualizace hry Tarnok");
    Link uoam = readLink(joinPath(at, "UOAM.lnk"));
    EXPECT_EQ(uoam.target, f + "\\UOAM\\uoam.exe");
    EXPECT_EQ(uoam.arguments, "");
    EXPECT_EQ(uoam.workdir, f + "\\UOAM");
    EXPECT_EQ(uoam.icon, f + "\\UOAM\\uoam.exe,0");
    EXPECT_EQ(uoam.description, "UO Auto Map");
  }

  // Removal takes the Start-menu folder with a player's own file in it, and only this
  // program's names from the desktop.
  writeAll(fs::path(widen(menu)) / L"moje.txt", "x");
  removeShortcuts();
  EXPECT_EQ(names(d.desktop), (std::vector<std::string>{"Jina hra.lnk"}));
  EXPECT_FALSE(fs::exists(widen(menu)));
  // removeShortcuts leaves this file alone and the desktop is outside the test's own folder, so
  // the test has to delete it itself.
  fs::remove(fs::path(widen(d.desktop)) / L"Jina hra.lnk");
}

TEST_F(Shortcuts, AnApartmentAlreadyOnTheThreadStaysThere) {
  // S_OK, not S_FALSE, shows that the thread had no apartment before, which the count below relies
  // on.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  ASSERT_TRUE(writeShortcuts(folder("Hra")));
  // Still initialised: a second initialisation only counts up.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  // One call for each of the two successful initialisations in this test; the apartment closes
  // with the second.
  CoUninitialize();
  CoUninitialize();
  EXPECT_TRUE(fs::exists(widen(joinPath(shortcutDirs().desktop, "Tarnok.lnk"))));
}

// A thread cannot change its apartment kind, so asking for a single-threaded one here gives
// RPC_E_CHANGED_MODE. The web shortcut is plain text and is already written by then, while the
// links are not.
TEST_F(Shortcuts, AMultithreadedApartmentIsRefusedAfterTheWebShortcut) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  Status s = writeShortcuts(folder("Hra"));
  // Called before the assertions, since a failed ASSERT leaves the test at once and would keep the
  // thread multithreaded for the tests that follow.
  CoUninitialize();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().osError(), static_cast<long>(RPC_E_CHANGED_MODE)) << s.error().text();
  ShortcutDirs d = shortcutDirs();
  EXPECT_TRUE(fs::exists(widen(joinPath(d.programs, "Tarnok\\Tarnok web.url"))));
  EXPECT_FALSE(fs::exists(widen(joinPath(d.desktop, "Tarnok.lnk"))));
}

}  // namespace
}  // namespace tarnok::win
