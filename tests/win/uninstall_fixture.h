// A game folder to uninstall, with the flow's boxes answered in-process, the log read
// back and the delayed removal captured instead of started (it would delete the test
// program itself, which is not the protected copy).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../engine/child.h"
#include "app/os.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/state.h"
#include "win/system/install_dir.h"
#include "win/msgbox.h"
#include "win/system/remove_later.h"
#include "win/roads.h"
#include "win/system/uninstall.h"

namespace tarnok::win::testing {

namespace fs = std::filesystem;
using engine::testing::Child;
using engine::testing::selfDir;
using engine::testing::waitForFile;

struct Box {
  std::string caption, text;
  UINT style = 0;
};

inline std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every file under root (relative path with "/", content), folders marked by a "/" end.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = pathToUTF8(fs::relative(e.path(), root));
    for (auto& ch : rel)
      if (ch == '\\') ch = '/';
    if (e.is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = readFile(e.path());
  }
  return out;
}

inline const char* const kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnok";

// The uninstall entry as the install step writes it, naming folder.
inline void writeUninstallEntry(const std::string& folder) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(kUninstallKey).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  auto set = [&](const wchar_t* name, const std::string& value) {
    std::wstring w = widen(value);
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                   static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  };
  std::string cmd = "\"" + helperPath() + "\" --uninstall --dir \"" + folder + "\"";
  set(L"DisplayName", "Tarnok");
  set(L"InstallLocation", folder);
  set(L"UninstallString", cmd);
  set(L"QuietUninstallString", cmd + " --confirmed");
  RegCloseKey(k);
}

// The uninstall entry's InstallLocation, or "" when there is no entry.
inline std::string uninstallEntryLocation() {
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(kUninstallKey).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &k) !=
      ERROR_SUCCESS)
    return "";
  wchar_t buf[1024] = {};
  DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
  std::string out = "(no InstallLocation)";
  if (RegQueryValueExW(k, L"InstallLocation", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS)
    out = narrow(buf);
  RegCloseKey(k);
  return out;
}

inline void deleteUninstallEntry() { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, widen(kUninstallKey).c_str(), KEY_WOW64_32KEY, 0); }

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder name with a space, Czech letters and an ampersand, one per test: the
    // folder's instance guard stays held by this process once taken.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    game = fs::temp_directory_path() / pathFromUTF8("Tarnok hra & čeština " + name);
    fs::remove_all(game);
    fs::create_directories(game);
    dir = cleanWindowsPath(pathToUTF8(game));

    setMessageBoxHook([this](const std::string& caption, const std::string& text, UINT style) {
      std::lock_guard lock(mu);
      boxes.push_back({caption, text, style});
      if (style & MB_YESNO) return answer;
      return IDOK;
    });
    detail::setElevatedCheck([this] { return elevated; });
    detail::setRemoveLaterHook([this](const std::vector<std::string>& files, const std::vector<std::string>& folders) {
      std::lock_guard lock(mu);
      laterFiles = files;
      laterFolders = folders;
      scheduled++;
    });
    setLogHook([this](std::string_view line) {
      std::function<void(std::string_view)> on;
      {
        std::lock_guard lock(mu);
        logs.emplace_back(line);
        on = onLog;
      }
      if (on) on(line);
    });
  }

  void TearDown() override {
    setMessageBoxHook(nullptr);
    detail::setElevatedCheck(nullptr);
    detail::setRemoveLaterHook(nullptr);
    setLogHook(nullptr);
    std::error_code ec;
    fs::remove_all(game, ec);
  }

  // Installs game files as the updater leaves them: the files, the state listing them,
  // the updater copy and an old copy from a self-update.
  void install(const std::vector<std::string>& paths) {
    engine::State s;
    s.Installation = engine::newUUID();
    for (const auto& p : paths) {
      std::string data = "game file " + p;
      writeFile(game / pathFromUTF8(engine::nativePath(p)), data);
      engine::Entry e;
      e.Path = p;
      e.Size = int64_t(data.size());
      e.SHA256 = crypto::sha256Hex(data);
      s.Files[toLower(p)] = e;
    }
    ASSERT_TRUE(s.Save(game));
    installation = s.Installation;
    writeFile(game / "TarnokUpdater.exe", "MZ updater");
    writeFile(game / "TarnokUpdater.exe.1.old", "MZ older updater");
  }

  // The player's own files beside the game.
  void ownFiles() {
    writeFile(game / pathFromUTF8("Macros/léčení.txt"), "macro");
    writeFile(game / "Injection.ini", "[injection]");
  }

  int run(bool confirmed = false) { return uninstallFlow(site, dir, confirmed); }

  std::vector<Box> shown() {
    std::lock_guard lock(mu);
    return boxes;
  }
  bool logged(const std::string& prefix) {
    std::lock_guard lock(mu);
    for (const auto& l : logs)
      if (l.find(prefix) != std::string::npos) return true;
    return false;
  }

  // Starts the helper program; returns once it is ready.
  Child helper(const fs::path& program, std::vector<std::string> args) {
    fs::path readyFile = fs::temp_directory_path() / ("tarnok-helper-ready-" + std::to_string(GetTickCount64()));
    fs::remove(readyFile);
    args.push_back(pathToUTF8(readyFile));
    Child c;
    EXPECT_TRUE(c.start(program, args));
    EXPECT_TRUE(waitForFile(readyFile)) << "helper not ready";
    // The helper may still be closing the file it has just made; a leftover is harmless.
    std::error_code ec;
    fs::remove(readyFile, ec);
    return c;
  }
  static fs::path helperProgram() { return selfDir() / "uninstall_helper.exe"; }

  fs::path game;
  std::string dir, installation;
  std::string site = "http://127.0.0.1:1";  // nothing listens there
  bool elevated = true;
  int answer = IDYES;

  std::mutex mu;
  std::vector<Box> boxes;
  std::vector<std::string> logs;
  std::function<void(std::string_view)> onLog;
  std::vector<std::string> laterFiles, laterFolders;
  int scheduled = 0;
};

}  // namespace tarnok::win::testing
