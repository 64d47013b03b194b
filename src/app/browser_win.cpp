/*
 * Opens addresses and starts the game on Windows. startGame gathers the facts for gameStart,
 * asking shellToken about the desktop shell only when this process counts as elevated, and then
 * launches with the shell's token or as itself. A failed launch with the token returns an error
 * and does not fall through to the plain launch.
 */
#include <windows.h>
#include <shellapi.h>

#include "app/browser.h"
#include "app/os.h"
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

namespace {

// Closes its handle at the end of the scope; null means none is held. Pass it by reference, since
// a copy would close the same handle twice.
struct OwnedHandle {
  HANDLE h = nullptr;
  ~OwnedHandle() {
    if (h) CloseHandle(h);
  }
};

// What the desktop shell's process runs with, and a primary token of it for starting a
// program with its rights.
Shell shellToken(OwnedHandle& out) {
  // Every early return leaves known false, which makes gameStart refuse an elevated start.
  Shell s;
  HWND shell = GetShellWindow();
  DWORD pid = 0;
  if (!shell || !GetWindowThreadProcessId(shell, &pid) || !pid) return s;
  OwnedHandle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  OwnedHandle token;
  if (!process.h || !OpenProcessToken(process.h, TOKEN_DUPLICATE | TOKEN_QUERY, &token.h)) return s;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.h, TokenElevation, &elevation, sizeof elevation, &size)) return s;
  s.known = true;
  s.elevated = elevation.TokenIsElevated != 0;
  // This can fail with known already set; gameStart then refuses unless the shell is elevated
  // itself. The new token goes to the caller's out and so outlives the handles opened here.
  s.token = DuplicateTokenEx(token.h, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT |
                                          TOKEN_ADJUST_SESSIONID,
                             nullptr, SecurityImpersonation, TokenPrimary, &out.h);
  return s;
}

}  // namespace

Status startGame(const std::string& dir) {
  std::wstring wdir = widen(dir);
  std::wstring exe = wdir + L"\\Client.exe";
  // Quoted because the folder may contain spaces. CreateProcessW may write into its command line,
  // so it gets this string's own buffer.
  std::wstring cmd = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  OwnedHandle token;
  // Wine has no UAC: every process reports itself elevated and has the player's rights.
  bool elevated = isElevated() && !underWine();
  GameStart how = gameStart(elevated, elevated ? shellToken(token) : Shell{});
  if (how == GameStart::Refused) {
    logLine("game not started: elevated, and the desktop shell's token cannot be had");
    return Error::New(kElevatedNoShell);
  }
  if (how == GameStart::ShellsToken) {
    if (!CreateProcessWithTokenW(token.h, 0, exe.c_str(), cmd.data(), 0, nullptr, wdir.c_str(), &si, &pi)) {
      // Read at once, because later system calls may overwrite the thread's last error.
      DWORD code = GetLastError();
      // Never with our own rights instead: the file is one any user may replace.
      return Error::OS(cat("start ", dir, "\\Client.exe with the player's rights: Windows error ", code),
                       static_cast<long>(code));
    }
    logLine("game started with the desktop shell's rights");
  } else if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, wdir.c_str(), &si, &pi)) {
    DWORD code = GetLastError();
    return Error::OS(cat("start ", dir, "\\Client.exe: Windows error ", code), static_cast<long>(code));
  }
  // Closing these handles does not end the game; it only gives up this process's hold on it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace tarnok::app
