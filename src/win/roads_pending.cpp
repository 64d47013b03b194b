// The window and the uninstall flow are not part of this build yet.
// Each road says so plainly instead of pretending to work; the console road is complete.
#include <windows.h>

#include "base/log.h"
#include "win/msgbox.h"
#include "win/roads.h"

namespace tarnok::win {

namespace {
const char* const kMissing = "not available in this build";
const char* const kUseConsole =
    "Okno updateru v této verzi ještě není. Spusť TarnokUpdater.exe --cli --dir <složka hry>.";
}  // namespace

Status uninstallSystemStep(const std::string&) { return Error::New(std::string("uninstall step: ") + kMissing); }

int uninstallFlow(const std::string&, const std::string&, bool) {
  logLine(std::string("uninstall: ") + kMissing);
  messageBox(nullptr, "Tarnok Updater", kUseConsole, MB_ICONERROR);
  return 1;
}

int runGUI(const std::shared_ptr<app::Controller>&, const app::InstallStep&, bool) {
  logLine(std::string("window: ") + kMissing);
  messageBox(nullptr, "Tarnok Updater", kUseConsole, MB_ICONINFORMATION);
  return 1;
}

}  // namespace tarnok::win
