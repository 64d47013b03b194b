// The window is not part of this build yet. Its road says so plainly instead of
// pretending to work; the console road is complete.
#include <windows.h>

#include "base/log.h"
#include "win/msgbox.h"
#include "win/roads.h"

namespace tarnok::win {

int runGUI(const std::shared_ptr<app::Controller>&, const app::InstallStep&, bool) {
  logLine("window: not available in this build");
  messageBox(nullptr, "Tarnok Updater",
             "Okno updateru v této verzi ještě není. Spusť TarnokUpdater.exe --cli --dir <složka hry>.",
             MB_ICONINFORMATION);
  return 1;
}

}  // namespace tarnok::win
