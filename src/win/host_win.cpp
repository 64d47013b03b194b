/*
 * Connects the host interface to the free functions of tarnok::win. Every method passes its
 * arguments straight on except relaunch, which builds a command line and starts the program
 * without waiting for it.
 */
#include "win/host.h"

#include <windows.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "win/system/elevated.h"
#include "win/system/process.h"
#include "win/system/registry.h"
#include "win/system/shortcuts.h"
#include "win/startup.h"

namespace tarnok::win {

std::string WindowsHost::programPath() { return win::programPath(true); }

Status WindowsHost::relaunch(const std::string& exe, const std::vector<std::string>& args) {
  // The new program gets one string and splits it itself, so each argument is quoted; the
  // program's path goes first, as argv[0].
  std::string cmd = quoteArg(exe);
  for (const auto& a : args) cmd += " " + quoteArg(a);
  // CreateProcessW may write into the command line, so it needs a mutable buffer.
  std::wstring wcmd = widen(cmd);
  std::wstring wexe = widen(exe);
  std::wstring folder = pathFromUTF8(exe).parent_path().native();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles are inherited: the new program has no standard streams of ours.
  if (!CreateProcessW(wexe.c_str(), wcmd.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                      folder.c_str(), &si, &pi)) {
    DWORD code = GetLastError();
    return Error::OS(cat("start ", exe, ": Windows error ", code), static_cast<long>(code));
  }
  // Closing these handles doesn't end the new program.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

// Without win:: the name would find this method again and recurse without end.
bool WindowsHost::helperOutdated(const std::string& dir) { return win::helperOutdated(dir); }

Status WindowsHost::renewSystem(const std::string& dir, const std::string& updaterSHA) {
  return win::renewSystem(dir, updaterSHA);
}

bool WindowsHost::systemNeedsFix(const std::string& dir) { return win::systemNeedsFix(dir); }

void WindowsHost::refreshDesktop() { win::refreshDesktop(); }

}  // namespace tarnok::win
