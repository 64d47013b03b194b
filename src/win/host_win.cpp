#include "win/host.h"

#include <windows.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "win/startup.h"

namespace tarnok::win {

std::string quoteArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string WindowsHost::programPath() { return win::programPath(true); }

Status WindowsHost::relaunch(const std::string& exe, const std::vector<std::string>& args) {
  std::string cmd = quoteArg(exe);
  for (const auto& a : args) cmd += " " + quoteArg(a);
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
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

bool WindowsHost::helperOutdated(const std::string&) {
  logLine("protected copy check skipped: Windows integration is not part of this build");
  return false;
}

bool WindowsHost::systemNeedsFix(const std::string&) {
  logLine("registry check skipped: Windows integration is not part of this build");
  return false;
}

}  // namespace tarnok::win
