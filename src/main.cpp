// Entry point: parses the command line and takes exactly one road: print the version,
// run an elevated system step, run the uninstall flow, or run the updater in a window
// or the console for one game folder.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/cli.h"
#include "app/controller.h"
#include "app/os.h"
#include "app/texts.h"
#include "app/wiring.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/rate_limit.h"
#include "base/strings.h"
#include "engine/root.h"
#include "win/system/install_dir.h"
#include "win/instance.h"
#include "release/release.h"
#include "win/console.h"
#include "win/host.h"
#include "win/msgbox.h"
#include "win/roads.h"
#include "win/speed_setting.h"
#include "win/startup.h"
#include "win/system/step_log.h"

using namespace tarnok;

namespace {

struct Options {
  std::string dir, site = app::defaultSite(), installSystem, uninstallSystem;
  bool cli = false, repair = false, version = false, afterUpdate = false, uninstall = false, confirmed = false;
  bool preload = false;
  std::optional<int64_t> limitRate;  // none: the player's remembered choice
};

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  win::releaseConsole();
  // Worker tasks may still be running; the process ends without waiting for them.
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Before anything can load a DLL by name: from here on, only the system folder is
  // searched, never the (possibly user-writable) folder the program was started from.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Output is UTF-8 with plain line ends, whatever the C runtime would translate.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  win::useParentConsole();
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(narrow(argv[i]));

  Options o;
  FlagSet flags("TarnokUpdater.exe");
  flags.text("dir", &o.dir, "složka hry (výchozí: složka updateru)");
  flags.text("site", &o.site, "web");
  flags.toggle("cli", &o.cli, "bez okna, výstup do konzole");
  flags.toggle("repair", &o.repair, "ověřit všechny soubory (Opravit instalaci)");
  flags.toggle("preload", &o.preload, "v konzoli potom stáhnout i ohlášenou další verzi hry");
  flags.toggle("version", &o.version, "vypsat verzi");
  flags.toggle("after-update", &o.afterUpdate, "interní: spuštěno po aktualizaci updateru");
  flags.text("install-system", &o.installSystem, "interní: instalační krok se správcem do dané složky");
  flags.text("uninstall-system", &o.uninstallSystem, "interní: odinstalační krok se správcem pro danou složku");
  flags.toggle("uninstall", &o.uninstall, "odinstalovat Tarnok z této složky");
  flags.toggle("confirmed", &o.confirmed, "interní: odinstalace už potvrzená");
  flags.value(
      "limit-rate", "RATE",
      [&](const std::string& v) -> std::string {
        auto rate = parseRate(v);
        if (!rate) return rate.error().text();
        o.limitRate = *rate;
        return "";
      },
      "omezit rychlost stahování na RATE bajtů za sekundu (přípony k, M, G; 0 = bez omezení; výchozí: volba "
      "zapamatovaná v okně)");
  auto parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    std::fputs(flags.usage().c_str(), stderr);
    finish(0);
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    std::fputs((parsed.error + "\n" + flags.usage()).c_str(), stderr);
    finish(2);
  }

  if (o.version) {
    std::fputs(cat("TarnokUpdater ", app::appVersion, "\n").c_str(), stdout);
    finish(0);
  }

  while (!o.site.empty() && o.site.back() == '/') o.site.pop_back();
  if (Status st = app::checkSite(o.site); !st) win::fatal(st.error());

  // With administrator rights the game folder is never reached through a link: every
  // user can turn a game folder into a junction to a folder of the system's. Under Wine
  // every process reports itself elevated though no boundary exists, and players there
  // often reach their game folder through a symbolic link, so there it is followed.
  engine::refuseLinkedFolders(app::isElevated() && !app::underWine());

  const bool systemStep = !o.installSystem.empty() || !o.uninstallSystem.empty();
  if (systemStep) SetCurrentDirectoryW(widen(app::systemDirectory()).c_str());

  // A system step runs elevated and opens nothing in the player's profile.
  auto closeLog = systemStep ? win::openStepLog(o.cli) : setupLog(o.cli);
  logLine(cat("TarnokUpdater ", app::appVersion, " (", app::osDescription(), ") elevated=", app::isElevated(),
              " args=", quoteList(args)));

  auto keys = release::TrustedKeys();
  if (!keys) win::fatal(keys.error());
  if (release::DevelopmentKeyBuilt())
    logLine("WARNING: this build trusts the development release key; anyone can sign releases for it");

  if (systemStep) {
    Status st = !o.uninstallSystem.empty() ? win::uninstallSystemStep(o.uninstallSystem)
                                           : win::installSystemStep(o.installSystem);
    if (!st) {
      logLine("system step: " + st.error().text());
      finish(1);
    }
    closeLog();
    finish(0);
  }

  // Old copies lie beside the program, in a folder the player can write: never removed
  // on an elevated road, where a link there could turn the delete elsewhere.
  win::cleanupOld();
  std::string exe = win::programPath(true);
  std::string programDir = pathToUTF8(pathFromUTF8(exe).parent_path());

  if (o.uninstall) finish(win::uninstallFlow(o.site, o.dir.empty() ? programDir : o.dir, o.confirmed));

  auto [folder, fresh] = win::resolveGameFolder(o.dir, exe);
  auto absolute = win::absolutePath(folder);
  if (!absolute) win::fatal(absolute.error());

  auto controller = app::newController(o.site, *keys, *absolute);
  controller->setAfterUpdate(o.afterUpdate);
  controller->setHost(std::make_shared<win::WindowsHost>(args));
  app::accessHeaders(*controller);
  int64_t rate = o.limitRate ? *o.limitRate : win::rememberedLimit();
  controller->api().Limit->setRate(rate);
  if (rate > 0) logLine(cat("download limit: ", rate, " bytes per second", o.limitRate ? "" : " (remembered)"));

  // An elevated process never pre-loads: the pre-load writes in a folder every user can
  // write, and has all the time in the world to wait for the player's own run.
  using Preload = app::Controller::Preload;
  controller->setPreload(engine::linkedFoldersRefused() ? Preload::Off
                         : o.cli && !o.preload          ? Preload::Tidy
                                                        : Preload::Fetch);

  // An updater that only pre-loads in the background, its window gone, gives way.
  if (!win::singleInstance(*absolute, o.afterUpdate) &&
      !(win::stopBackgroundPreload(*absolute) && win::singleInstance(*absolute, true))) {
    win::messageBox(nullptr, "Tarnok Updater",
                    "Tarnok Updater pro tuhle hru už běží. Přepni se do jeho okna (hlavní panel), nebo ho zavři a "
                    "spusť znovu.",
                    MB_ICONERROR);
    finish(0);
  }

  app::InstallStep install = fresh ? win::installElevated() : nullptr;
  if (o.cli) finish(app::runCLI(controller, install, o.repair));
  finish(win::runGUI(controller, install, o.repair));
}
