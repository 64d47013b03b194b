// The window's small rules that need no screen: the status line, the typed folder and
// the folder browser's proposal. The window itself is tested under X by gui_test.py.
#include "win/window/window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/os.h"
#include "base/paths.h"

namespace tarnok::win {
namespace {

TEST(Window, StatusLineJoinsAccountReleaseAndVersion) {
  app::View v;
  const std::string updater = std::string("updater ") + app::appVersion;
  EXPECT_EQ(statusLine(v), updater);
  v.Release = "2025.3";
  EXPECT_EQ(statusLine(v), "hra 2025.3 · " + updater);
  v.Account = "Šárka";
  EXPECT_EQ(statusLine(v), "Přihlášený účet: Šárka · hra 2025.3 · " + updater);
  v.Release = "";
  EXPECT_EQ(statusLine(v), "Přihlášený účet: Šárka · " + updater);
}

TEST(Window, TypedFolderIsTrimmedAndCleaned) {
  EXPECT_EQ(typedFolder("  D:\\Hry\\Tarnok\\  "), "D:\\Hry\\Tarnok");
  EXPECT_EQ(typedFolder("\tD:/Hry//./Tarnok/\n"), "D:\\Hry\\Tarnok");
  EXPECT_EQ(typedFolder("D:\\"), "D:\\");
  EXPECT_EQ(typedFolder("   "), ".");  // refused by the folder check like any relative path
}

TEST(Window, BrowserProposesATarnokSubfolder) {
  EXPECT_EQ(proposedFolder("D:\\Games"), "D:\\Games\\Tarnok");
  EXPECT_EQ(proposedFolder("D:\\"), "D:\\Tarnok");
  EXPECT_EQ(proposedFolder("D:\\Games\\tarnok"), "D:\\Games\\tarnok");
  EXPECT_EQ(proposedFolder("D:\\Games\\TARNOK\\"), "D:\\Games\\TARNOK");
  EXPECT_EQ(proposedFolder("D:\\Games\\Tarnok2"), "D:\\Games\\Tarnok2\\Tarnok");

  // A folder that already holds the game stays as it is, whatever its name.
  auto dir = std::filesystem::temp_directory_path() / "tarnok-window-test" / "UO";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "tarnok-updater.json") << "{}";
  std::string path = pathToUTF8(dir);
  EXPECT_EQ(proposedFolder(path), cleanWindowsPath(path));
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace tarnok::win
