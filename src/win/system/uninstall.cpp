// The uninstall runs with the player's own rights as far as it can: the game files are
// the player's to delete, and a sign-out needs the player's sealed token. Only the
// machine-wide part (registry, shortcuts, the protected copy) is handed to an elevated
// run of the protected copy. Nothing is deleted until the folder is known to be free:
// the instance guard keeps the updater of this folder away, the busy check the game
// and its tools. A partial delete stops before the system step, so that running the
// uninstall again finds the rest and the entries still point at the folder meanwhile.
#include <windows.h>

#include <chrono>
#include <mutex>

#include "app/os.h"
#include "base/cancel.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "client/client.h"
#include "engine/root.h"
#include "engine/space.h"
#include "engine/state.h"
#include "engine/updater.h"
#include "tokens/tokens.h"
#include "win/system/elevated.h"
#include "win/system/install_dir.h"
#include "win/instance.h"
#include "win/msgbox.h"
#include "win/system/registry.h"
#include "win/system/remove_later.h"
#include "win/system/step_log.h"
#include "win/roads.h"
#include "win/startup.h"
#include "win/system/uninstall.h"

namespace tarnok::win {

const Error ErrNoHelper = Error::Sentinel(
    "chybí chráněná část instalace (Program Files\\Tarnok Updater). Spusť znovu TarnokSetup.exe z webu, doplní ji");

namespace {

constexpr auto kLogoutLimit = std::chrono::seconds(10);
const char* const kCaption = "Odinstalace";

std::mutex checkMu;
std::function<bool()> elevatedCheck;

bool elevated() {
  std::function<bool()> check;
  {
    std::lock_guard lock(checkMu);
    check = elevatedCheck;
  }
  return check ? check() : app::isElevated();
}

bool pathExists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// The updater copy and its moved-aside old copies; a running copy simply stays.
void deleteUpdaterCopies(const std::string& dir) {
  auto root = engine::Root::Open(pathFromUTF8(dir));
  if (!root) return;
  (void)root->remove(engine::kUpdaterExe);
  for (const auto& old : engine::OldCopies(pathFromUTF8(dir), engine::kUpdaterExe))
    (void)root->remove(pathToUTF8(old.filename()));
}

// The game folder goes when it is empty. Every user can write it, so an elevated
// process never hands it to the interpreter by path (a link put in its place would
// turn the removal elsewhere): elevated, it is removed at once through a handle that
// does not follow links; otherwise the interpreter removes it later with the player's
// rights, once the elevated run has let go of it.
void removeGameFolder(const std::string& dir, bool admin) {
  if (!admin) return removeLater({}, {dir});
  auto parent = engine::Root::Open(pathFromUTF8(dir).parent_path());
  if (parent) (void)parent->remove(pathToUTF8(pathFromUTF8(dir).filename()));
}

// While the uninstall runs, no folder is reached through a link, whatever its rights.
struct NoLinks {
  bool before = engine::linkedFoldersRefused();
  NoLinks() { engine::refuseLinkedFolders(true); }
  ~NoLinks() { engine::refuseLinkedFolders(before); }
};

bool holdsAnything(const std::string& dir) {
  auto root = engine::Root::Open(pathFromUTF8(dir));
  if (!root) return false;
  auto list = root->readDir(".");
  return list && !list->empty();
}

}  // namespace

namespace detail {
void setElevatedCheck(std::function<bool()> check) {
  std::lock_guard lock(checkMu);
  elevatedCheck = std::move(check);
}
}  // namespace detail

engine::Uninstalled uninstallFiles(const std::string& site, const std::string& dir) {
  if (auto state = engine::LoadState(pathFromUTF8(dir))) {
    std::string token = tokens::Load(site, state->Installation);
    if (!token.empty()) {
      // No access headers: the sign-out is a courtesy, not worth another secret.
      client::Client c = client::New(site, client::userAgent(app::appVersion, app::osDescription()));
      c.Token = token;
      if (Status st = c.Logout(Cancel().withTimeout(kLogoutLimit)); !st) logLine("logout: " + st.error().text());
      (void)tokens::Delete(site, state->Installation);
    }
  }
  return engine::Uninstall(pathFromUTF8(dir));
}

int uninstallFlow(const std::string& site, const std::string& dirArg, bool confirmed) {
  // The elevated half runs with another working folder, so a relative folder is made
  // absolute here, once.
  auto absolute = absolutePath(dirArg);
  const std::string dir = absolute ? *absolute : cleanWindowsPath(dirArg);
  const bool admin = elevated();
  const std::string helper = helperPath();

  if (!admin && !pathExists(helper)) {
    messageBox(nullptr, kCaption, ErrNoHelper.text() + ", pak odinstaluj.", MB_ICONERROR);
    return 1;
  }
  // A game folder that is (or lies below) a junction or symbolic link would have the
  // listed files deleted wherever it points: such a folder is refused as a whole, and
  // every later open walks the path again without following a link, so a link put in
  // place after this check is refused too.
  NoLinks noLinks;
  if (auto root = engine::Root::Open(pathFromUTF8(dir)); !root) {
    if (auto* link = root.error().as<engine::ErrLinkedFolder>()) {
      logLine("uninstall: " + root.error().text());
      messageBox(nullptr, kCaption,
                 "Složka hry " + dir + " vede přes odkaz (junction/symlink) " + link->part +
                     ". Přes odkaz nic nemažu: spusť odinstalaci pro skutečnou složku hry. Nic jsem nesmazal.",
                 MB_ICONERROR);
      return 1;
    }
  }
  if (!confirmed) {
    std::string question = "Odinstalovat Tarnok ze složky\n" + dir +
                           "?\n\nSmažou se soubory hry, zástupci a záznamy v registrech. "
                           "Tvoje vlastní soubory (makra, Injection, nastavení) ve složce zůstanou.";
    if (messageBox(nullptr, "Odinstalovat Tarnok", question, MB_YESNO | MB_ICONQUESTION) != IDYES) return 0;
  }
  // An updater that only pre-loads the next release, its window gone, gives way.
  if (!singleInstance(dir, false) && !(stopBackgroundPreload(dir) && singleInstance(dir, true))) {
    messageBox(nullptr, kCaption,
               "Tarnok Updater pro tuhle hru je otevřený. Zavři je a spusť odinstalaci znovu. Nic jsem nesmazal.",
               MB_ICONERROR);
    return 1;
  }
  if (std::string busy = engine::Busy(pathFromUTF8(dir), std::nullopt); !busy.empty()) {
    messageBox(nullptr, kCaption, busy + ". Zavři je a spusť odinstalaci znovu. Nic jsem nesmazal.", MB_ICONERROR);
    return 1;
  }

  engine::Uninstalled removed = uninstallFiles(site, dir);
  if (removed.Err) {
    logLine("uninstall files: " + removed.Err.text());
    messageBox(nullptr, kCaption,
               cat("Smazáno ", removed.Deleted, " souborů, ale ne všechny (", removed.Err.text(),
                   ").\n\nZavři hru (i UOAM, Injection) a spusť odinstalaci znovu."),
               MB_ICONERROR);
    return 1;
  }
  deleteUpdaterCopies(dir);

  Status system = admin ? uninstallSystemStep(dir) : elevatedStep(helper, "--uninstall-system", dir);
  if (!system) {
    messageBox(nullptr, kCaption,
               cat("Soubory hry jsou smazané (", removed.Deleted, "), ale záznamy v registrech a zástupci zůstali: ",
                   system.error().text()),
               MB_ICONERROR);
    return 1;
  }

  removeGameFolder(dir, admin);
  std::string done = "Tarnok je odinstalovaný.";
  if (holdsAnything(dir))
    done += "\n\nVe složce " + dir + " zůstaly tvoje vlastní soubory. Pokud je nepotřebuješ, smaž složku ručně.";
  messageBox(nullptr, kCaption, done, MB_ICONINFORMATION);
  return 0;
}

Status uninstallSystemStep(const std::string& dirArg) {
  const std::string dir = cleanWindowsPath(dirArg);
  if (Status st = checkInstallDir(dir); !st) return st;
  logLine("uninstall-system " + dir);

  // Asked before anything goes: the entry is what tells whose protected copy it is.
  const bool here = uninstallEntryIsHere(dir);
  Status removed = removeSystem(dir);

  // Only what lies in the protected folder, which ordinary users cannot change, is left
  // to the elevated interpreter. The game folder and anything in it are removed with
  // the player's own rights (see removeGameFolder).
  if (here) removeLater({helperPath(), stepLogPath()}, {helperDir()});
  return removed;
}

}  // namespace tarnok::win
