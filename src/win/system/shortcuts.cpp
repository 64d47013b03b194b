// Shortcut files are written by the shell's own scripting object "WScript.Shell"
// (CreateShortcut, four properties, Save) rather than by hand: it knows the .lnk format
// of every Windows version. No target is checked: on a fresh install the game files
// arrive only with the first update, and the pass refreshes the icons then.
#include "win/system/shortcuts.h"

#include <windows.h>
#include <shlobj.h>

#include <filesystem>

#include "app/texts.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/root.h"
#include "win/system/com.h"
#include "win/system/install_dir.h"
#include "win/winerr.h"

namespace tarnok::win {

namespace {

struct Shortcut {
  bool onDesktop;
  const char* file;
  const char* target;  // relative to the game folder
  const char* description;
  bool helperIcon;  // the protected copy's icon instead of the target's
};

const Shortcut kShortcuts[] = {
    {true, "Tarnok.lnk", "Client.exe", "Ultima Online – Tarnok", false},
    {false, "Tarnok.lnk", "Client.exe", "Ultima Online – Tarnok", false},
    {true, "Tarnok Updater.lnk", "TarnokUpdater.exe", "Aktualizace hry Tarnok", true},
    {false, "Tarnok Updater.lnk", "TarnokUpdater.exe", "Aktualizace hry Tarnok", true},
    {true, "UOAM.lnk", "UOAM\\uoam.exe", "UO Auto Map", false},
    {false, "UOAM.lnk", "UOAM\\uoam.exe", "UO Auto Map", false},
};

std::string parentFolder(const std::string& path) {
  auto slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

Status writeInternetShortcut(const std::string& path) {
  const std::string text = std::string("[InternetShortcut]\r\nURL=") + app::defaultSite() + "\r\n";
  Handle f(CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return lastError("create " + path);
  DWORD wrote = 0;
  if (!WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) || wrote != text.size())
    return lastError("write " + path);
  if (!CloseHandle(f.release())) return lastError("close " + path);
  return {};
}

Status saveShortcut(IDispatch* shell, const std::string& file, const std::string& target,
                    const std::string& description, const std::string& icon) {
  auto link = callForObject(shell, "CreateShortcut", {file});
  if (!link) return link.error();
  TARNOK_TRY(putText(link->get(), "TargetPath", target));
  TARNOK_TRY(putText(link->get(), "WorkingDirectory", parentFolder(target)));
  TARNOK_TRY(putText(link->get(), "Description", description));
  TARNOK_TRY(putText(link->get(), "IconLocation", icon + ",0"));
  if (Status s = callMethod(link->get(), "Save"); !s) return s.error().Wrap(file);
  return {};
}

}  // namespace

ShortcutDirs shortcutDirs() { return {knownFolder(FOLDERID_PublicDesktop), knownFolder(FOLDERID_CommonPrograms)}; }

void refreshShell(const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    if (f.empty()) continue;
    std::wstring w = widen(f);
    SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHW | SHCNF_FLUSH, w.c_str(), nullptr);
  }
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
}

void refreshDesktop() {
  ShortcutDirs d = shortcutDirs();
  refreshShell({d.desktop, d.programs});
}

Status writeShortcuts(const std::string& dir) {
  const ShortcutDirs d = shortcutDirs();
  if (d.desktop.empty() || d.programs.empty()) return Error::New("nenašel jsem plochu nebo nabídku Start");
  // Whatever happens below, the shell re-reads both folders.
  struct Refresh {
    const ShortcutDirs& d;
    ~Refresh() { refreshShell({d.desktop, d.programs}); }
  } refresh{d};

  // The game folder is writable by every user and this runs elevated: the old web
  // shortcut there is removed through the confined handle, which never follows a link,
  // and a game folder behind a link, which an elevated process refuses, leaves
  // everything as it was.
  auto game = engine::Root::Open(pathFromUTF8(dir));
  if (!game && game.error().as<engine::ErrLinkedFolder>()) return game.error();
  const std::string menu = joinPath(d.programs, "Tarnok");
  std::error_code ec;
  std::filesystem::create_directories(pathFromUTF8(menu), ec);
  if (ec) return Error::OS(cat("create ", menu, ": ", ec.message()), ec.value());
  for (const auto& old : {joinPath(d.desktop, "Tarnok Updater2.lnk"), joinPath(menu, "Tarnok Updater2.lnk"),
                          joinPath(menu, "Uninstall Tarnok.lnk"), joinPath(menu, "Tarnok Website.lnk")})
    DeleteFileW(widen(old).c_str());
  if (game) (void)game->remove("Tarnok website.url");
  TARNOK_TRY(writeInternetShortcut(joinPath(menu, "Tarnok web.url")));

  ComApartment apartment;
  TARNOK_TRY(apartment.status());
  auto shell = createObject("WScript.Shell");
  if (!shell) return shell.error();
  for (const auto& s : kShortcuts) {
    std::string target = joinPath(dir, s.target);
    TARNOK_TRY(saveShortcut(shell->get(), joinPath(s.onDesktop ? d.desktop : menu, s.file), target, s.description,
                            s.helperIcon ? helperPath() : target));
  }
  return {};
}

void removeShortcuts() {
  const ShortcutDirs d = shortcutDirs();
  if (!d.desktop.empty())
    for (const char* name : {"Tarnok.lnk", "Tarnok Updater.lnk", "UOAM.lnk", "Tarnok Updater2.lnk"})
      DeleteFileW(widen(joinPath(d.desktop, name)).c_str());
  if (!d.programs.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(pathFromUTF8(joinPath(d.programs, "Tarnok")), ec);
  }
  refreshShell({d.desktop, d.programs});
}

}  // namespace tarnok::win
