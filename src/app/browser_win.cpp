#include <windows.h>
#include <shellapi.h>

#include "app/browser.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"

namespace tarnok::app {

void openURLWindows(const std::string& url) {
  if (!safeBrowserURL(url)) {
    logLine("refused to open " + quote(url));
    return;
  }
  ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

Status startGame(const std::string& dir) {
  std::wstring wdir = widen(dir);
  std::wstring exe = wdir + L"\\Client.exe";
  std::wstring cmd = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, wdir.c_str(), &si, &pi)) {
    DWORD code = GetLastError();
    return Error::OS(cat("start ", dir, "\\Client.exe: Windows error ", code), static_cast<long>(code));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace tarnok::app
