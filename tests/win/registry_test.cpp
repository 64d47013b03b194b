#include "win/system/registry.h"

#include "app/os.h"
#include "system_fixture.h"

namespace tarnok::win {
namespace {

using namespace testing;
using Values = std::map<std::string, std::string>;

class Registry : public MachineTest {};

// What writeRegistry leaves below each root for folder f (the uninstall entry's date
// and size aside, which depend on the day and the machine).
Values expectedOrigin(const std::string& f) {
  Values v;
  auto base = [&](const std::string& key, bool upgraded) {
    v[key] = "key";
    v[key + "|ExePath"] = "sz:" + f + "\\client.exe";
    v[key + "|InstCDPath"] = "sz:" + f;
    v[key + "|StartExePath"] = "sz:" + f + "\\uo.exe";
    v[key + "|PatchExePath"] = "sz:" + f + "\\uopatch.exe";
    if (upgraded) v[key + "|Upgraded"] = "sz:Yes";
  };
  v["\\Ultima Online"] = "key";
  v["\\Ultima Online Third Dawn"] = "key";
  base("\\Ultima Online\\1.0", true);
  base("\\Ultima Online Third Dawn\\1.0", false);
  base("\\Ultima Online\\KR Legacy Beta", true);
  return v;
}

Values expectedUninstall(const std::string& f) {
  std::string cmd = "\"" + helperPath() + "\" --uninstall --dir \"" + f + "\"";
  return {{"|DisplayName", "sz:Tarnok"},
          {"|Publisher", "sz:Tarnok Team"},
          {"|URLInfoAbout", std::string("sz:") + TARNOK_DEFAULT_SITE},
          {"|DisplayIcon", "sz:" + f + "\\Client.exe"},
          {"|DisplayVersion", std::string("sz:") + app::appVersion},
          {"|InstallLocation", "sz:" + f},
          {"|UninstallString", "sz:" + cmd},
          {"|QuietUninstallString", "sz:" + cmd + " --confirmed"},
          {"|NoModify", "dword:1"},
          {"|NoRepair", "dword:1"}};
}

TEST_F(Registry, WritesEveryKeyInThe32BitViewOnlyAndReplacesForeignOnes) {
  std::string f = folder("Hra s mezerou");
  // Another installation's registration, with keys and values of its own.
  ASSERT_TRUE(setStrings(kMachine32, std::string(kOrigin) + "\\Ultima Online\\1.0", {{"InstCDPath", "D:\\Jina"}}));
  ASSERT_TRUE(setStrings(kMachine32, std::string(kOrigin) + "\\Ultima Online\\Patches\\x", {{"a", "b"}}));
  ASSERT_TRUE(setStrings(kMachine32, kOrigin, {{"Foreign", "1"}}));
  ASSERT_TRUE(setStrings(kMachine32, kEA, {{"Language", "enu"}}));

  ASSERT_TRUE(writeRegistry(f));
  auto origin = dump(kMachine32, kOrigin), ea = dump(kMachine32, kEA), app = dump(kMachine32, kAppPaths);
  auto uninstall = dump(kMachine32, kUninstall);
  EXPECT_EQ(origin, expectedOrigin(f));
  EXPECT_EQ(ea, (Values{{"|GameExecutionPath", "sz:UO.exe"}, {"|InstallDir", "sz:" + f}}));
  EXPECT_EQ(app, (Values{{"|", "sz:" + f + "\\Client.exe"}}));
  // Beyond the fixed values: the day of the install and the size in KiB.
  ASSERT_EQ(uninstall.size(), expectedUninstall(f).size() + 2);
  for (const auto& [k, v] : expectedUninstall(f)) EXPECT_EQ(uninstall[k], v) << k;
  EXPECT_EQ(uninstall["|InstallDate"].size(), 3 + 8u);
  EXPECT_EQ(uninstall["|EstimatedSize"].rfind("dword:", 0), 0u);

  // Nothing in the 64-bit view. (Wine shares App Paths between the views, as Windows 7
  // did; there the key must at least live in the 32-bit branch.)
  for (const char* k : {kOrigin, kEA, kUninstall}) EXPECT_FALSE(keyExists(kMachine64, k)) << k;
  EXPECT_EQ(dump(kMachine64, "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Client.exe"), app);

  // Writing again gives the same content.
  ASSERT_TRUE(writeRegistry(f));
  EXPECT_EQ(dump(kMachine32, kOrigin), origin);
  EXPECT_EQ(dump(kMachine32, kEA), ea);
  EXPECT_EQ(dump(kMachine32, kAppPaths), app);
  EXPECT_EQ(dump(kMachine32, kUninstall), uninstall);
}

TEST_F(Registry, EstimatedSizeCountsTheInstalledReleaseFiles) {
  std::string f = folder("Hra");
  writeAll(fs::path(widen(f)) / L"tarnok-updater.json",
           R"({"installation":"5f0c3a0e-8d7e-4a34-9d6c-2f1f3b6f4e11","release":"r1","files":{)"
           R"("client.exe":{"path":"Client.exe","size":3000000,"mtime":1,"sha256":"00"},)"
           R"("data/a.mul":{"path":"data/a.mul","size":1000000,"mtime":1,"sha256":"00"}}})");
  ASSERT_TRUE(writeRegistry(f));
  auto v = dump(kMachine32, kUninstall);
  int64_t helper = fs::exists(widen(helperPath())) ? int64_t(fs::file_size(widen(helperPath()))) : 0;
  EXPECT_EQ(v["|EstimatedSize"], cat("dword:", (4000000 + helper + 1023) / 1024));
}

TEST_F(Registry, RemovalTakesOnlyTheEntriesThatNameTheFolder) {
  std::string a = folder("A"), b = folder("B");
  ASSERT_TRUE(writeRegistry(a));
  ASSERT_TRUE(writeRegistry(b));  // B took everything over
  auto before = dump(kMachine32, "SOFTWARE\\Origin Worlds Online");
  ASSERT_TRUE(removeSystem(a));
  EXPECT_EQ(dump(kMachine32, kOrigin), before);
  EXPECT_TRUE(uninstallEntryIsHere(b));
  EXPECT_TRUE(registryPointsHere(b));
  EXPECT_TRUE(keyExists(kMachine32, kAppPaths));

  // The uninstall entry back on A, the game keys still on B: only the entry goes.
  ASSERT_TRUE(setStrings(kMachine32, kUninstall, {{"InstallLocation", a}}));
  ASSERT_TRUE(removeSystem(a));
  EXPECT_FALSE(keyExists(kMachine32, kUninstall));
  EXPECT_TRUE(registryPointsHere(b));

  ASSERT_TRUE(writeRegistry(b));
  ASSERT_TRUE(removeSystem(b));
  for (const char* k : {kOrigin, kEA, kAppPaths, kUninstall}) EXPECT_FALSE(keyExists(kMachine32, k)) << k;
}

TEST_F(Registry, PointsHereIgnoresCaseAndTrailingSeparatorButNotOtherTypes) {
  std::string f = folder("Hra");
  const std::string uo = std::string(kOrigin) + "\\Ultima Online\\1.0";
  EXPECT_FALSE(registryPointsHere(f));
  writeAll(fs::path(widen(f)) / L"Client.exe", "MZ");
  EXPECT_TRUE(systemNeedsFix(f));
  EXPECT_FALSE(systemNeedsFix(folder("Prazdna")));  // no Client.exe, nothing to fix

  ASSERT_TRUE(setStrings(kMachine32, uo, {{"InstCDPath", toUpper(f) + "\\"}}));
  EXPECT_TRUE(registryPointsHere(f));
  EXPECT_FALSE(systemNeedsFix(f));
  EXPECT_FALSE(registryPointsHere(f + "2"));

  // InstCDPath as a number does not count.
  auto key = kMachine32.open(uo, KEY_SET_VALUE);
  ASSERT_TRUE(key);
  DWORD one = 1;
  RegSetValueExW(key->get(), L"InstCDPath", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one);
  EXPECT_FALSE(registryPointsHere(f));
  EXPECT_TRUE(systemNeedsFix(f));
}

TEST_F(Registry, DeleteTreeGoesDeepestFirstAndAbsentKeysAreNoError) {
  const std::string top = std::string(kOrigin) + "\\Strom";
  ASSERT_TRUE(setStrings(kMachine32, top + "\\a\\b\\c", {{"x", "1"}}));
  ASSERT_TRUE(setStrings(kMachine32, top + "\\a\\d", {{"", "v"}}));
  // A key with subkeys cannot be deleted on its own; the error keeps the system's code.
  Status one = deleteKeyEx(kMachine32, top);
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().osError().has_value());
  EXPECT_EQ(one.error().text().rfind("delete " + top + ": ", 0), 0u) << one.error().text();

  ASSERT_TRUE(deleteTree(kMachine32, top));
  EXPECT_FALSE(keyExists(kMachine32, top));
  EXPECT_TRUE(deleteTree(kMachine32, top));
  EXPECT_TRUE(deleteKeyEx(kMachine32, top + "\\a"));
}

}  // namespace
}  // namespace tarnok::win
