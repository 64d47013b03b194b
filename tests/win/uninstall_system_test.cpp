// The uninstall through its system step: the registry entries, the protected copy and
// the delayed removal. These need the real elevated step and registry removal.
#include <gtest/gtest.h>

#include "profile_redirect.h"
#include "system_fixture.h"
#include "uninstall_fixture.h"
#include "win/system/elevated.h"
#include "win/startup.h"

namespace tarnok::win::testing {
namespace {

const std::vector<std::string> kGame = {"Client.exe", "data/map0.mul", "UOAM/uoam.exe"};

std::string ownProgram() { return programPath(true); }

using UninstallSystem = UninstallTest;

// Already elevated (the uninstall started from an elevated copy): the system step runs
// in this process and the delayed removal is captured.
TEST_F(UninstallSystem, DoneBoxSaysWhetherThePlayersFilesStayed) {
  struct Case {
    bool own;
    std::string text;
  } cases[] = {
      {false, "Tarnok je odinstalovaný."},
      {true, "Tarnok je odinstalovaný.\n\nVe složce %s zůstaly tvoje vlastní soubory. Pokud je nepotřebuješ, smaž "
             "složku ručně."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.own ? "with the player's files" : "game files only");
    {
      std::lock_guard lock(mu);
      boxes.clear();
    }
    install(kGame);
    if (k.own) ownFiles();
    writeUninstallEntry(dir);

    EXPECT_EQ(run(true), 0);
    std::string want = k.text;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, dir);
    auto got = shown();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].caption, "Odinstalace");
    EXPECT_EQ(got[0].text, want);
    EXPECT_EQ(got[0].style, UINT(MB_ICONINFORMATION));
    EXPECT_EQ(uninstallEntryLocation(), "") << "the entry of this folder is gone";
    EXPECT_TRUE(logged("uninstall-system " + dir));

    // The entry named this folder: the protected copy and its folder go too. Nothing in
    // the game folder, which every user can write, is left to the elevated interpreter:
    // the emptied folder went at once, through a handle.
    EXPECT_EQ(laterFiles, (std::vector<std::string>{helperPath(), helperDir() + "\\system-step.log"}));
    EXPECT_EQ(laterFolders, (std::vector<std::string>{helperDir()}));
    EXPECT_EQ(fs::exists(game), k.own);
  }
}

TEST_F(UninstallSystem, SecondFolderLeavesTheProtectedCopyToTheFirst) {
  // The uninstall entry names the first game folder; the second, older one is removed.
  fs::path first = game.parent_path() / pathFromUTF8("Tarnok první & hra");
  fs::create_directories(first);
  std::string firstDir = cleanWindowsPath(pathToUTF8(first));
  writeUninstallEntry(firstDir);
  install(kGame);

  EXPECT_EQ(run(true), 0);
  EXPECT_EQ(uninstallEntryLocation(), firstDir) << "the other installation's entry stays";
  EXPECT_EQ(scheduled, 0) << "no protected copy or folder to remove later";
  EXPECT_FALSE(fs::exists(game)) << "the emptied game folder went at once";
  deleteUninstallEntry();
  fs::remove_all(first);
}

// The game folder's updater name turned into a folder of someone else's file: the
// elevated uninstall removes nothing through it.
TEST_F(UninstallSystem, ElevatedRemovalNeverReachesThroughTheGameFolder) {
  install(kGame);
  writeUninstallEntry(dir);
  fs::remove(game / L"TarnokUpdater.exe");
  writeFile(game / L"TarnokUpdater.exe" / L"victim.txt", "not the game's");
  EXPECT_EQ(run(true), 0);
  EXPECT_EQ(readFile(game / L"TarnokUpdater.exe" / L"victim.txt"), "not the game's");
  for (const auto& f : laterFiles) EXPECT_FALSE(startsWith(lowerUnicode(f), lowerUnicode(dir))) << f;
  for (const auto& f : laterFolders) EXPECT_FALSE(startsWith(lowerUnicode(f), lowerUnicode(dir))) << f;
}

// The road of the uninstall entry: the protected copy started without elevation asks
// for it, the real program performs the system step in a second process, and its
// delayed removal deletes the protected copy and the emptied folders.
TEST_F(UninstallSystem, WholeUninstallThroughTheProtectedCopy) {
  // The build's program, two folders above this test (tests\win\).
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::string exe = pathToUTF8(std::filesystem::path(self).parent_path().parent_path().parent_path());
  struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      fs::remove(pathFromUTF8(helperPath()), ec);
      fs::remove(pathFromUTF8(helperDir()), ec);
    }
  } cleanup;
  fs::create_directories(pathFromUTF8(helperDir()));
  fs::copy_file(pathFromUTF8(exe + "/TarnokUpdater.exe"), pathFromUTF8(helperPath()),
                fs::copy_options::overwrite_existing);
  install(kGame);
  writeUninstallEntry(dir);
  elevated = false;
  detail::setRemoveLaterHook(nullptr);  // the second process starts the real one

  // The elevated step opens nothing where the player's profile points, and its lines
  // still reach the player's log.
  const fs::path redirected = game.parent_path() / L"tarnok-presmerovany-profil";
  fs::remove_all(redirected);
  fs::create_directories(redirected);
  {
    RedirectedLocalAppData profile(redirected);
    EXPECT_EQ(run(true), 0);
  }
  EXPECT_TRUE(fs::is_empty(redirected)) << "the step wrote into the redirected profile";
  fs::remove_all(redirected);
  EXPECT_TRUE(logged("elevated=true args=[\"--uninstall-system\" " + quote(dir) + "]"));
  EXPECT_TRUE(logged("uninstall-system " + dir));
  auto got = shown();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "Tarnok je odinstalovaný.");
  EXPECT_EQ(uninstallEntryLocation(), "");
  EXPECT_EQ(scheduled, 0) << "nothing scheduled by this process";

  // The interpreter waits about ten seconds before its first attempt.
  for (int i = 0; i < 120 && (fs::exists(game) || fs::exists(pathFromUTF8(helperDir()))); i++) Sleep(1000);
  EXPECT_FALSE(fs::exists(pathFromUTF8(helperPath()))) << "protected copy";
  EXPECT_FALSE(fs::exists(pathFromUTF8(helperDir()))) << "its folder";
  EXPECT_FALSE(fs::exists(game)) << "the emptied game folder";
}


// A system step that fails leaves the entries and shortcuts, and the box says why: the
// player declined the prompt, or the elevated step could not remove an entry (it still
// schedules the removal of the protected copy).
TEST_F(UninstallSystem, FailedSystemStepKeepsTheEntriesAndSaysWhy) {
  struct Cleanup {
    ~Cleanup() {
      detail::setShellExecuteHook(nullptr);
      std::error_code ec;
      fs::remove(pathFromUTF8(helperPath()), ec);
      fs::remove(pathFromUTF8(helperDir()), ec);
    }
  } cleanup;
  writeFile(pathFromUTF8(helperPath()), "MZ protected copy");
  detail::setShellExecuteHook([](SHELLEXECUTEINFOW&) -> BOOL {
    SetLastError(ERROR_CANCELLED);
    return FALSE;
  });
  const std::string locked = std::string(kUninstallKey) + "\\Zámek";
  struct Case {
    const char* name;
    bool elevated;
    std::string reason;  // how the reason in the box begins
    std::vector<std::string> later;
  } cases[] = {
      {"declined prompt", false, "Windows nepotvrdil práva správce (dotaz byl zrušen)", {}},
      {"entry cannot be removed", true, locked + ": ", {helperPath(), helperDir() + "\\system-step.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      boxes.clear();
      laterFiles.clear();
    }
    install(kGame);
    writeUninstallEntry(dir);
    elevated = c.elevated;
    {
      // Not even listed: only its access list may be changed.
      auto inTheWay = lockedKey(locked, L"D:P(A;;WD;;;WD)");
      EXPECT_EQ(run(true), 1);
    }
    auto got = shown();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].caption, "Odinstalace");
    std::string head = "Soubory hry jsou smazané (3), ale záznamy v registrech a zástupci zůstali: ";
    EXPECT_TRUE(startsWith(got[0].text, head + c.reason)) << got[0].text;
    EXPECT_EQ(got[0].style, UINT(MB_ICONERROR));
    EXPECT_EQ(uninstallEntryLocation(), dir) << "the entry stays";
    EXPECT_EQ(laterFiles, c.later);
    clearMachine();
  }
}

}  // namespace
}  // namespace tarnok::win::testing
