// The player's local application data folder pointed elsewhere, the way the player (or
// anything running as the player) can: the "Local AppData" value of the user's own
// shell folders. Restored when the object goes.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "base/strings.h"

namespace tarnok::win::testing {

class RedirectedLocalAppData {
 public:
  explicit RedirectedLocalAppData(const std::filesystem::path& to) {
    RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr);
    DWORD size = sizeof old_ - sizeof(wchar_t);
    had_ = RegQueryValueExW(key_, kValue, nullptr, &type_, reinterpret_cast<BYTE*>(old_), &size) == ERROR_SUCCESS;
    oldSize_ = size;
    set(REG_EXPAND_SZ, to.wstring());
  }
  ~RedirectedLocalAppData() {
    if (had_) RegSetValueExW(key_, kValue, 0, type_, reinterpret_cast<const BYTE*>(old_), oldSize_);
    else RegDeleteValueW(key_, kValue);
    RegCloseKey(key_);
  }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  static constexpr const wchar_t* kValue = L"Local AppData";
  void set(DWORD type, const std::wstring& v) {
    RegSetValueExW(key_, kValue, 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  }
  HKEY key_ = nullptr;
  bool had_ = false;
  DWORD type_ = REG_EXPAND_SZ, oldSize_ = 0;
  wchar_t old_[1024] = {};
};

}  // namespace tarnok::win::testing
