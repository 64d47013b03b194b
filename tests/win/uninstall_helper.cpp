// A helper program for the uninstall tests, standing in for what the player has running:
//   uninstall_helper instance FOLDER READY  hold the folder's single-instance guard (an
//                                           open updater window), create READY, wait
//   uninstall_helper hold FILE READY        open FILE without delete sharing, create READY, wait
//   uninstall_helper sleep READY            create READY, wait (the game running from a folder)
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "win/instance.h"

using namespace tarnok;

namespace {
void ready(const std::string& path) { std::ofstream(std::filesystem::path(widen(path))) << "ready"; }
[[noreturn]] void waitForever() {
  for (;;) Sleep(INFINITE);
}
}  // namespace

int main() {
  // The arguments as UTF-16: folder names in the tests are not ASCII.
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> argv;
  for (int i = 0; i < argc; i++) argv.push_back(narrow(wargv[i]));
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "instance" && argc == 4) {
    if (!win::singleInstance(argv[2], false)) return 1;
    ready(argv[3]);
    waitForever();
  }
  if (mode == "hold" && argc == 4) {
    HANDLE h = CreateFileW(widen(argv[2]).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    ready(argv[3]);
    waitForever();
  }
  if (mode == "sleep" && argc == 3) {
    ready(argv[2]);
    waitForever();
  }
  return 2;
}
