// Shared pieces of the tests that touch machine-wide state (HKLM, Program Files, the
// public desktop): every test works in a folder of its own under C:\ and removes the
// entries, shortcuts and protected copy it made. CTest runs them one at a time.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "base/paths.h"
#include "base/strings.h"
#include "win/system/install_dir.h"
#include "win/system/registry.h"
#include "win/system/shortcuts.h"

namespace tarnok::win::testing {

namespace fs = std::filesystem;

inline const char* const kOrigin = "SOFTWARE\\Origin Worlds Online";
inline const char* const kEA = "SOFTWARE\\Electronic Arts\\EA Games\\Ultima Online Classic";
inline const char* const kAppPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Client.exe";
inline const char* const kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnok";
inline const RegView kMachine64{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY};

inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every value under a key and its subkeys: "sub\key|name" -> "type:data".
inline void dumpKey(const RegView& at, const std::string& path, const std::string& rel,
                    std::map<std::string, std::string>& out) {
  auto key = at.open(path, KEY_READ);
  if (!key) return;
  for (DWORD i = 0;; i++) {
    wchar_t name[512];
    DWORD nameLen = 512, type = 0, size = 0;
    BYTE data[4096];
    size = sizeof data;
    if (RegEnumValueW(key->get(), i, name, &nameLen, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    std::string text;
    if (type == REG_SZ)
      text = "sz:" + narrow(std::wstring_view(reinterpret_cast<wchar_t*>(data), size / 2 ? size / 2 - 1 : 0));
    else if (type == REG_DWORD)
      text = cat("dword:", *reinterpret_cast<DWORD*>(data));
    else
      text = cat("type", type);
    out[rel + "|" + narrow(std::wstring_view(name, nameLen))] = text;
  }
  for (DWORD i = 0;; i++) {
    wchar_t name[512];
    DWORD nameLen = 512;
    if (RegEnumKeyExW(key->get(), i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::string sub = narrow(std::wstring_view(name, nameLen));
    out[rel + "\\" + sub] = "key";
    dumpKey(at, path + "\\" + sub, rel + "\\" + sub, out);
  }
}

inline std::map<std::string, std::string> dump(const RegView& at, const std::string& path) {
  std::map<std::string, std::string> out;
  dumpKey(at, path, "", out);
  return out;
}

inline bool keyExists(const RegView& at, const std::string& path) { return bool(at.open(path, KEY_READ)); }

inline void clearMachine() {
  for (const char* k : {kOrigin, kEA, kAppPaths, kUninstall}) (void)deleteTree(kMachine32, k);
  // The parents of the EA key, when nothing else lives there (a key with subkeys stays).
  (void)deleteKeyEx(kMachine32, "SOFTWARE\\Electronic Arts\\EA Games");
  (void)deleteKeyEx(kMachine32, "SOFTWARE\\Electronic Arts");
  removeShortcuts();
}

// A test's own folder under C:\ (a real folder of the prefix, unlike Z:\, which Wine
// reports as a link to the Unix root).
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearMachine();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = fs::path(L"C:\\tarnok-systest") / (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override {
    clearMachine();
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove(root.parent_path(), ec);  // only when no other test's folder is left
  }
  std::string folder(const std::string& name) { return cleanWindowsPath(pathToUTF8(root / name)); }
  fs::path root;
};

}  // namespace tarnok::win::testing
