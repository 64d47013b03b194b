// Symbolic links as a player makes them. Natively a link is made directly; under Wine
// a Unix symbolic link is made with ln, which Wine shows as a link (a Windows program
// cannot make one there), so the tests meet what Linux and macOS players have.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <string>
#include <system_error>

#include "base/paths.h"
#include "base/strings.h"

namespace tarnok::testing {

#ifdef _WIN32
// A Windows path as the Unix path Wine keeps it at ("" outside Wine).
inline std::string unixPath(const std::string& path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  auto toUnix = reinterpret_cast<ToUnix>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name"));
  char* p = toUnix ? toUnix(widen(path).c_str()) : nullptr;
  std::string out = p ? p : "";
  if (p) HeapFree(GetProcessHeap(), 0, p);
  return out;
}

// Starts a Unix program, which Wine runs for a Windows one without a handle to wait
// on, and waits until done() holds (about 10 s at most).
template <class Done>
inline void unixRun(const wchar_t* program, const std::string& commandLine, Done done) {
  std::wstring w = widen(commandLine);
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program, w.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  for (int i = 0; i < 200 && !done(); i++) Sleep(50);
}

inline bool listed(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}
#endif

// Makes link a symbolic link to target; false where links cannot be made.
inline bool makeLink(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  std::string l = pathToUTF8(link), t = pathToUTF8(target);
  std::string parent = unixPath(pathToUTF8(link.parent_path()));
  std::string to = unixPath(t);
  if (parent.empty() || to.empty()) return false;
  std::string unix = parent + "/" + pathToUTF8(link.filename());
  unixRun(L"Z:\\bin\\ln", "/bin/ln -s \"" + to + "\" \"" + unix + "\"", [&] { return listed(l); });
  return listed(l);
#else
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
#endif
}

// Removes a link made by makeLink, never its target.
inline void removeLink(const std::filesystem::path& link) {
#ifdef _WIN32
  std::string l = pathToUTF8(link);
  std::string unix = unixPath(pathToUTF8(link.parent_path())) + "/" + pathToUTF8(link.filename());
  unixRun(L"Z:\\bin\\rm", "/bin/rm -f \"" + unix + "\"", [&] { return !listed(l); });
#else
  std::error_code ec;
  std::filesystem::remove(link, ec);
#endif
}

}  // namespace tarnok::testing
