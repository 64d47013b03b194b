// A helper program for the uninstall tests, standing in for what the player has running:
//   uninstall_helper instance FOLDER READY  hold the folder's single-instance guard (an
//                                           open updater window), create READY, wait
//   uninstall_helper hold FILE READY        open FILE without delete sharing, create READY, wait
//   uninstall_helper sleep READY            create READY, wait (the game running from a folder)
// and for the player's journey, which drives the real window from outside:
//   uninstall_helper controls TITLE         print each child control of the top-level window
//                                           TITLE: id, visible (0/1), screen rectangle, text
//   uninstall_helper reg KEY [VALUE]         print a text value of an HKLM key in the 32-bit
//                                           view as UTF-8; exit 1 when the key or value is missing
//   uninstall_helper run COMMAND_LINE       start a command line as Windows starts an
//                                           uninstall entry's command, wait, exit with its code
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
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
  if (mode == "controls" && argc == 3) {
    HWND top = FindWindowW(nullptr, widen(argv[2]).c_str());
    if (!top) return 1;
    EnumChildWindows(
        top,
        [](HWND h, LPARAM) -> BOOL {
          RECT r{};
          GetWindowRect(h, &r);
          // WM_GETTEXT, not GetWindowTextW: across processes only the message reads
          // an edit field's current text.
          wchar_t text[512] = {};
          DWORD_PTR got = 0;
          SendMessageTimeoutW(h, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &got);
          std::printf("%d\t%d\t%ld\t%ld\t%ld\t%ld\t%s\n", GetDlgCtrlID(h), IsWindowVisible(h) ? 1 : 0, r.left,
                      r.top, r.right, r.bottom, narrow(text).c_str());
          return TRUE;
        },
        0);
    std::fflush(stdout);
    return 0;
  }
  if (mode == "reg" && (argc == 3 || argc == 4)) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(argv[2]).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &k) !=
        ERROR_SUCCESS)
      return 1;
    int code = 0;
    if (argc == 4) {
      wchar_t buf[4096] = {};
      DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
      if (RegQueryValueExW(k, widen(argv[3]).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
              ERROR_SUCCESS &&
          (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::fputs(narrow(buf).c_str(), stdout);
        std::fflush(stdout);
      } else {
        code = 1;
      }
    }
    RegCloseKey(k);
    return code;
  }
  if (mode == "run" && argc == 3) {
    std::wstring cmd = widen(argv[2]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      std::fprintf(stderr, "cannot start %s: Windows error %lu\n", argv[2].c_str(), GetLastError());
      return 255;
    }
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return int(code);
  }
  if (mode == "sleep" && argc == 3) {
    ready(argv[2]);
    waitForever();
  }
  return 2;
}
