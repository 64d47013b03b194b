// The elevated steps and the uninstall flow are not part of this build yet.
// Each road says so plainly instead of pretending to work; the console road is complete.
#include <windows.h>

#include "base/log.h"
#include "win/elevated.h"
#include "win/msgbox.h"
#include "win/registry.h"
#include "win/roads.h"

namespace tarnok::win {

namespace {
const char* const kMissing = "not available in this build";
const char* const kUseConsole =
    "Okno updateru v této verzi ještě není. Spusť TarnokUpdater.exe --cli --dir <složka hry>.";
}  // namespace

Status installSystemStep(const std::string&) { return Error::New(std::string("install step: ") + kMissing); }
Status uninstallSystemStep(const std::string&) { return Error::New(std::string("uninstall step: ") + kMissing); }

int uninstallFlow(const std::string&, const std::string&, bool) {
  logLine(std::string("uninstall: ") + kMissing);
  messageBox(nullptr, "Tarnok Updater", kUseConsole, MB_ICONERROR);
  return 1;
}

Result<uint32_t> runElevated(const std::string& exe, const std::vector<std::string>&) {
  return Error::New("run elevated " + exe + ": " + kMissing);
}
Status elevatedStep(const std::string&, const std::string& flag, const std::string&) {
  return Error::New(flag + ": " + kMissing);
}
bool uninstallEntryIsHere(const std::string&) { return false; }
Status removeSystem(const std::string&) { return Error::New(std::string("remove system: ") + kMissing); }

app::InstallStep installElevated() {
  return [](const std::string&) -> Status { return Error::New(std::string("install: ") + kMissing); };
}

}  // namespace tarnok::win
