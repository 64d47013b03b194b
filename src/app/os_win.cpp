/*
 * Answers the machine questions from Windows itself, looking up ntdll exports at run time so that
 * a missing one yields a fallback instead of a failed start.
 */
#include <windows.h>

#include "app/os.h"
#include "base/strings.h"

namespace tarnok::app {

std::string osDescription() {
  // RtlGetVersion is not subject to the compatibility shims that GetVersionEx applies.
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  RTL_OSVERSIONINFOW info{};
  // The caller must set the structure's size before the call. If the function is not found, the
  // zeroed fields give "windows 0.0.0 amd64".
  info.dwOSVersionInfoSize = sizeof info;
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (fn) fn(&info);
  }
  return cat("windows ", info.dwMajorVersion, ".", info.dwMinorVersion, ".", info.dwBuildNumber, " amd64");
}

bool isElevated() {
  HANDLE token = nullptr;
  // A token that cannot be opened or queried counts as not elevated.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                  elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::string systemDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  // For a buffer too small the call returns the size it needs, so using n as a length would read
  // past buf.
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32";
  return narrow(std::wstring_view(buf, n));
}

}  // namespace tarnok::app
