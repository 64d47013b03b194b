/*
 * Turns Win32 codes and HRESULTs into readable text and wraps that text, together with the number,
 * in an Error; both error builders go through systemMessage.
 */
#include "win/winerr.h"

#include <cstdio>

#include "base/strings.h"

namespace tarnok::win {

std::string systemMessage(DWORD code) {
  auto format = [code](DWORD lang) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string s = n && buf ? narrow(std::wstring_view(buf, n)) : "";
    // The system allocated this buffer, so it is freed once copied; after a failed lookup it is
    // still null, which LocalFree accepts.
    LocalFree(buf);
    return s;
  };
  std::string s = format(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (s.empty()) s = format(0);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  // Codes with the top bit set read better in hex, such as 0x80070005; smaller ones stay decimal.
  if (s.empty() && code >= 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    s = std::string("Windows error ") + hex;  // an HRESULT
  }
  if (s.empty()) s = cat("Windows error ", code);
  return s;
}

Error winError(std::string_view what, DWORD code) {
  return Error::OS(cat(what, ": ", systemMessage(code)), static_cast<long>(code));
}

Error lastError(std::string_view what) { return winError(what, GetLastError()); }

}  // namespace tarnok::win
