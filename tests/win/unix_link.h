// Links as a Linux player makes them: a Unix symbolic link, which Wine shows as a link
// (a Windows program cannot make one under Wine).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "base/strings.h"
#include "win/winerr.h"

namespace tarnok::win::testing {

// A Windows path as the Unix path Wine keeps it at.
inline std::string unixPath(const std::string& path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  auto toUnix = reinterpret_cast<ToUnix>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name"));
  char* p = toUnix ? toUnix(widen(path).c_str()) : nullptr;
  std::string out = p ? p : "";
  if (p) HeapFree(GetProcessHeap(), 0, p);
  return out;
}

// Starts a Unix program, which Wine runs for a Windows one without a handle to wait
// on, and waits until done() holds.
inline void unixRun(const wchar_t* program, const std::string& commandLine, const std::function<bool()>& done) {
  std::wstring w = widen(commandLine);
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program, w.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
  Handle process(pi.hProcess), thread(pi.hThread);
  for (int i = 0; i < 200 && !done(); i++) Sleep(50);
}

// A Unix symbolic link, which Wine shows as a link: a Windows program cannot make one.
struct UnixLink {
  std::string unix;
  UnixLink(const std::string& target, const std::string& link) {
    std::string parent = unixPath(link.substr(0, link.find_last_of('\\')));
    unix = parent + "/" + link.substr(link.find_last_of('\\') + 1);
    auto there = [w = widen(link)] { return GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES; };
    unixRun(L"Z:\\bin\\ln", "/bin/ln -s \"" + unixPath(target) + "\" \"" + unix + "\"", there);
    gone = [there] { return !there(); };
  }
  ~UnixLink() { unixRun(L"Z:\\bin\\rm", "/bin/rm -f \"" + unix + "\"", gone); }
  std::function<bool()> gone;
};

}  // namespace tarnok::win::testing
