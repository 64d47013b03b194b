// Presses Install the way the window does, for the end-to-end test of a fresh install:
// runs installElevated for a folder from a program that is not elevated, so the real
// program (argument 1, e.g. a downloaded TarnokSetup.exe) is started with "runas" for
// the system step, and then places itself into the game folder. Wine reports every
// process as elevated, so the check is replaced; the program's path names argument 1,
// as if this process had been started from it.
#include <cstdio>
#include <string>

#include "base/strings.h"
#include "win/system/elevated.h"
#include "win/roads.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: install_driver <TarnokSetup.exe> <game folder>\n", stderr);
    return 2;
  }
  using namespace tarnok;
  win::detail::setElevationCheck([] { return false; });
  win::detail::setProgramPath(narrow(argv[1]));
  Status s = win::installElevated()(narrow(argv[2]));
  if (!s) {
    std::fputs((s.error().text() + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}
