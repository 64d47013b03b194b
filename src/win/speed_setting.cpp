#include "win/speed_setting.h"

#include <windows.h>

#include <algorithm>

#include "win/system/registry.h"
#include "win/winerr.h"

namespace tarnok::win {

namespace {
// HKCU is the user's own hive in either registry view; no redirection applies to it.
const RegView kUser{HKEY_CURRENT_USER, 0};
const char* const kKey = "Software\\Tarnok\\Updater";
const wchar_t* const kValue = L"LimitRate";
}  // namespace

int64_t rememberedLimit() {
  auto key = kUser.open(kKey, KEY_QUERY_VALUE);
  if (!key) return 0;
  // Either width: a DWORD as written by hand or by this program, a QWORD for the rest.
  uint64_t value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(key->get(), nullptr, kValue, RRF_RT_REG_DWORD | RRF_RT_REG_QWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS)
    return 0;
  if (size == sizeof(DWORD)) value &= 0xFFFFFFFFu;
  if (value > static_cast<uint64_t>(INT64_MAX)) return 0;
  return value == 0 ? 0 : std::max(static_cast<int64_t>(value), kLeastRememberedLimit);
}

Status rememberLimit(int64_t bytesPerSecond) {
  auto key = kUser.create(kKey, KEY_SET_VALUE);
  if (!key) return key.error();
  uint64_t v = bytesPerSecond > 0 ? static_cast<uint64_t>(bytesPerSecond) : 0;
  DWORD small = static_cast<DWORD>(v);
  bool fits = v <= 0xFFFFFFFFu;
  LSTATUS rc = RegSetValueExW(key->get(), kValue, 0, fits ? REG_DWORD : REG_QWORD,
                              fits ? reinterpret_cast<const BYTE*>(&small) : reinterpret_cast<const BYTE*>(&v),
                              fits ? sizeof small : sizeof v);
  return rc == ERROR_SUCCESS ? Status() : winError("LimitRate", static_cast<DWORD>(rc));
}

}  // namespace tarnok::win
