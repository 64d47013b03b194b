// Shared pieces of the tests that touch machine-wide state (HKLM, Program Files, the
// public desktop): every test works in a folder of its own under C:\ and removes the
// entries, shortcuts and protected copy it made. CTest runs them one at a time.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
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

// A machine key with this access list (by default anyone may read it, nobody may write or
// delete it), until the returned owner lets go of it.
inline std::shared_ptr<void> lockedKey(const std::string& path, const wchar_t* sddl = L"D:P(A;;KR;;;WD)(A;;WD;;;WD)") {
  auto set = [path](const wchar_t* sddl) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(path).c_str(), 0, nullptr, 0,
                              READ_CONTROL | WRITE_DAC | KEY_WOW64_32KEY, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr);
    EXPECT_EQ(RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    LocalFree(sd);
    RegCloseKey(k);
  };
  set(sddl);
  return std::shared_ptr<void>(nullptr, [set](void*) { set(L"D:(A;CI;KA;;;WD)"); });
}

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
  std::string folder(const std::string& name) { return cleanWindowsPath(pathToUTF8(root / pathFromUTF8(name))); }
  fs::path root;
};

}  // namespace tarnok::win::testing
