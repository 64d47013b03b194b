#include "win/system/elevated.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "app/os.h"
#include "app/pass.h"
#include "app/texts.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "engine/root.h"
#include "engine/state.h"
#include "system_fixture.h"
#include "profile_redirect.h"
#include "unix_link.h"
#include "win/system/held_folder.h"
#include "win/system/process.h"
#include "win/system/step_log.h"
#include "win/roads.h"
#include "win/winerr.h"

namespace tarnok::win {
namespace {

using namespace testing;

// A file of the build tree, found from this test program's own place in it
// (build\tests\win\win_system_test.exe).
std::string built(const std::string& rel) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  fs::path top = fs::path(std::wstring(buf, n)).parent_path().parent_path().parent_path();
  return cleanWindowsPath(pathToUTF8(top) + "\\" + rel);
}

std::string realExe() { return built("TarnokUpdater.exe"); }

// Log lines written in this process, with those of the elevated children it waited for.
class Logs {
 public:
  Logs() {
    setLogHook([this](std::string_view line) {
      std::lock_guard lock(mu_);
      own_ += line;
      if (!endsWith(line, "\n")) own_ += "\n";
    });
  }
  ~Logs() { setLogHook(nullptr); }
  std::string own() {
    std::lock_guard lock(mu_);
    return own_;
  }
  // An elevated child's lines join this process's log once the child has ended.
  std::string children() { return own(); }

 private:
  std::mutex mu_;
  std::string own_;
};

class Elevated : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // An elevated program an earlier test started may still be ending under load and
    // hold its image; the protected copy it left would answer for a missing one (the
    // renewal then runs it instead of failing). Every test starts without one.
    for (int i = 0; i < 150 && fs::exists(widen(helperDir())); i++) {
      std::error_code ec;
      fs::remove_all(widen(helperDir()), ec);
      if (fs::exists(widen(helperDir()))) Sleep(100);
    }
    ASSERT_FALSE(fs::exists(widen(helperDir()))) << "a protected copy is left from an earlier test";
    download = root / L"Stažené";
    fs::create_directories(download);
    setup = pathToUTF8(download / L"TarnokSetup.exe");
    fs::copy_file(widen(realExe()), widen(setup));
  }
  void TearDown() override {
    detail::setElevationCheck(nullptr);
    detail::setProgramPath("");
    detail::setShellExecuteHook(nullptr);
    detail::setDaclWriter(nullptr);
    detail::setAfterRenewCopy(nullptr);
    std::error_code ec;
    fs::remove_all(widen(helperDir()), ec);
    MachineTest::TearDown();
  }
  fs::path download;
  std::string setup;  // the real program, as a player downloads it
};

TEST_F(Elevated, RunElevatedStartsTheRealProgramAndReturnsItsExitCode) {
  std::string f = folder("Moje hry\\Tarnok");
  Logs logs;
  // The elevated step opens nothing where the player's profile points; its lines reach
  // the player's log through this process.
  fs::path redirected = widen(folder("Presmerovano"));
  fs::create_directories(redirected);
  Result<uint32_t> code = Error::New("not run");
  {
    RedirectedLocalAppData profile(redirected);
    code = runElevated(setup, {"--install-system", f});
  }
  EXPECT_TRUE(fs::is_empty(redirected)) << "the step wrote into the redirected profile";
  EXPECT_NE(logs.own().find("elevated=true args=[\"--install-system\" " + quote(f) + "]\n"), std::string::npos)
      << logs.own();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0u) << logs.children();
  EXPECT_NE(logs.children().find("install-system " + f + "\n"), std::string::npos) << logs.children();
  EXPECT_TRUE(uninstallEntryIsHere(f));
  EXPECT_EQ(readAll(widen(helperPath())), readAll(widen(setup)));

  // A refused folder: the child logs why and exits 1; the step names the log.
  code = runElevated(setup, {"--install-system", "C:\\"});
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1u);
  EXPECT_NE(logs.children().find("system step: nejde instalovat přímo do kořene disku"), std::string::npos);
  Status s = elevatedStep(setup, "--install-system", "C:\\");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "krok se správcem skončil chybou 1 (podrobnosti v %LOCALAPPDATA%\\Tarnok\\updater.log)");

  // A crash code prints unsigned.
  s = elevatedStep(app::systemDirectory() + "\\cmd.exe", "/c", "exit -1073741819");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "krok se správcem skončil chybou 3221225477 (podrobnosti v %LOCALAPPDATA%\\Tarnok\\updater.log)");

  code = runElevated(pathToUTF8(root / L"nic.exe"), {"--install-system", f});
  ASSERT_FALSE(code);
  EXPECT_TRUE(code.error().osError().has_value()) << code.error().text();
}

// Wine shows no consent prompt: the player's "No" is answered where runElevated asks for it.
struct DeclinedPrompt {
  int asked = 0;
  DeclinedPrompt() {
    detail::setShellExecuteHook([this](SHELLEXECUTEINFOW&) -> BOOL {
      asked++;
      SetLastError(ERROR_CANCELLED);
      return FALSE;
    });
  }
  ~DeclinedPrompt() { detail::setShellExecuteHook(nullptr); }
};

// Follows the controller's view from its worker.
struct WatchingUI : app::UI {
  app::Controller& c;
  std::mutex mu;
  std::condition_variable cv;
  int failures = 0;
  bool passed = false;  // the install went through to an update pass
  explicit WatchingUI(app::Controller& c) : c(c) {}
  bool Ask(const std::string&, const std::string&) override { return false; }
  void OpenURL(const std::string&) override {}
  void Changed() override {
    std::lock_guard lock(mu);
    if (c.view().Title == "Instalace se nepovedla") failures++;
    cv.notify_all();
  }
  void passRan() {
    std::lock_guard lock(mu);
    passed = true;
    cv.notify_all();
  }
  void waitFailures(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return failures >= n || passed; });
  }
};

const char* const kDeclined = "Windows nepotvrdil práva správce (dotaz byl zrušen)";

TEST_F(Elevated, DeclinedPromptLeavesNothingAndOffersInstallAgain) {
  std::string f = folder("Nová hra");
  detail::setElevationCheck([] { return false; });
  detail::setProgramPath(setup);
  DeclinedPrompt prompt;

  auto code = runElevated(setup, {"--install-system", f});
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().text(), kDeclined);
  EXPECT_EQ(code.error().osError(), long(ERROR_CANCELLED));

  // The controller's install stage, with the real install step behind it.
  app::Controller c("https://127.0.0.1:1", {}, f);
  WatchingUI ui(c);
  c.setUI(&ui);
  c.setPass([&](bool) -> Status {
    ADD_FAILURE() << "a pass after a failed install";
    ui.passRan();
    return {};
  });
  std::thread worker([&] { c.Run(installElevated()); });
  c.Act(app::actInstall);
  ui.waitFailures(1);
  app::View v = c.view();
  EXPECT_EQ(v.Stage, app::StageInstall) << "Install is offered again";
  EXPECT_EQ(v.Detail, kDeclined);
  c.Act(app::actInstall);  // and pressing it asks again
  ui.waitFailures(2);
  c.Act(app::actQuit);
  worker.join();
  EXPECT_EQ(prompt.asked, 3);

  EXPECT_FALSE(fs::exists(widen(f))) << "no game folder";
  EXPECT_FALSE(fs::exists(widen(helperDir()))) << "no protected copy";
  for (const char* key : {kUninstall, kOrigin, kEA, kAppPaths}) EXPECT_FALSE(keyExists(kMachine32, key)) << key;
  EXPECT_FALSE(fs::exists(widen(joinPath(shortcutDirs().desktop, "Tarnok Updater.lnk"))));
}

// A file held open for reading with renaming and deleting shut out, as no program is.
std::shared_ptr<void> heldShut(const std::string& path) {
  writeAll(widen(path), "held");
  auto h = std::make_shared<Handle>(
      CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(*h) << path;
  return h;
}

// Each part of the install that can fail reaches the player under its own name; only the
// shortcuts are a nicety that fails quietly.
TEST_F(Elevated, EachFailingPartOfTheInstallReachesThePlayer) {
  detail::setElevationCheck([] { return true; });
  detail::setProgramPath(setup);
  using Arrange = std::function<std::shared_ptr<void>(const std::string& game)>;
  struct Case {
    const char* name;
    Arrange arrange;    // what is in the way, until the install has ended
    std::string error;  // how the error begins; empty: the install succeeds
    bool registered;    // the uninstall entry names the folder
  } cases[] = {
      {"folder grant",
       [](const std::string&) {
         detail::setDaclWriter([](HANDLE, PACL) -> DWORD { return ERROR_ACCESS_DENIED; });
         return std::shared_ptr<void>(nullptr, [](void*) { detail::setDaclWriter(nullptr); });
       },
       "práva složky: ", false},
      {"protected copy",
       [](const std::string&) {
         fs::create_directories(widen(helperDir()));
         return heldShut(helperPath());
       },
       "chráněná kopie instalátoru: ", false},
      {"registry", [](const std::string&) { return lockedKey(kAppPaths); }, "registry: ", false},
      {"game folder's copy", [](const std::string& game) { return heldShut(joinPath(game, "TarnokUpdater.exe")); },
       "kopie updateru: ", true},
      {"shortcuts",
       [](const std::string&) {
         writeAll(widen(joinPath(shortcutDirs().programs, "Tarnok")), "a file where the menu folder goes");
         return std::shared_ptr<void>();
       },
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = folder(c.name);
    Logs logs;
    Status s;
    {
      auto inTheWay = c.arrange(f);
      s = installElevated()(f);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().text();
      EXPECT_NE(logs.own().find("shortcuts: create "), std::string::npos) << logs.own();
    } else if (s) {
      ADD_FAILURE() << "the install went through";
    } else {
      EXPECT_TRUE(startsWith(s.error().text(), c.error)) << s.error().text();
      EXPECT_TRUE(s.error().osError().has_value()) << "the system's reason travels along";
    }
    EXPECT_EQ(uninstallEntryIsHere(f), c.registered);
    clearMachine();
    std::error_code ec;
    fs::remove_all(widen(helperDir()), ec);
  }

  // Run elevated, a refusal inside the step is the exit code; the cause is in the log.
  std::string foreign = folder("Cizí");
  writeAll(fs::path(widen(foreign)) / L"readme.txt", "x");
  Logs logs;
  Status s = elevatedStep(setup, "--install-system", foreign);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "krok se správcem skončil chybou 1 (podrobnosti v %LOCALAPPDATA%\\Tarnok\\updater.log)");
  EXPECT_NE(logs.children().find(std::string("system step: ") + kForeignFolderMsg + "\n"), std::string::npos)
      << logs.children();
  EXPECT_FALSE(keyExists(kMachine32, kUninstall));
}

TEST_F(Elevated, FreshInstallOnBothRoadsMakesTheWholeInstallation) {
  for (bool elevated : {false, true}) {
    SCOPED_TRACE(elevated ? "already elevated" : "through runas");
    std::string f = folder(elevated ? "Hra A" : "Hra B");
    detail::setElevationCheck([elevated] { return elevated; });
    detail::setProgramPath(setup);
    Logs logs;
    Status s = installElevated()(f);
    ASSERT_TRUE(s) << s.error().text() << "\n" << logs.children();
    std::string program = readAll(widen(setup));
    EXPECT_EQ(readAll(fs::path(widen(f)) / L"TarnokUpdater.exe"), program);
    EXPECT_EQ(readAll(widen(helperPath())), program);
    EXPECT_TRUE(uninstallEntryIsHere(f));
    EXPECT_TRUE(registryPointsHere(f));
    EXPECT_EQ(readMachineString(kUninstall, "UninstallString"),
              "\"" + helperPath() + "\" --uninstall --dir \"" + f + "\"");
    EXPECT_TRUE(fs::exists(widen(joinPath(shortcutDirs().desktop, "Tarnok Updater.lnk"))));
    // Where the step ran, it said so: in this process, or in the elevated one.
    std::string where = elevated ? logs.own() : logs.children();
    EXPECT_NE(where.find("install-system " + f), std::string::npos) << where;
  }
}

TEST_F(Elevated, RefusedFolderChangesNothing) {
  detail::setElevationCheck([] { return true; });
  Status s = installElevated()(helperDir() + "\\Hra");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "tahle složka patří instalátoru, zvol jinou (např. …\\Tarnok)");
  EXPECT_FALSE(fs::exists(widen(helperDir())));
  EXPECT_FALSE(keyExists(kMachine32, kUninstall));
}

// A folder with exactly this access list (SDDL), not inheriting any other.
void setAcl(const std::string& dir, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring w = widen(dir);
  DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr);
  LocalFree(sd);
  ASSERT_EQ(rc, ERROR_SUCCESS);
}

// Wine keeps no access list on files: it maps the list to the Unix mode bits and gives
// back the system, the owner and Everyone. So only Everyone's entries can be tested
// here; the other three groups go through the same comparison.
TEST_F(Elevated, UsersCanWriteReadsTheFoldersAccessList) {
  struct Case {
    const wchar_t* sddl;
    bool writable;
  } cases[] = {
      {L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;WD)", false},  // Everyone may only read
      {L"D:P(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)", true},                   // Everyone: Modify
      {L"D:P(A;OICI;FA;;;BA)(A;;GA;;;WD)", true},                             // Everyone: all
      {L"D:P(A;OICI;FA;;;BA)", false},                                        // administrators only
      {L"D:P(A;OICI;FA;;;BA)(A;OICI;0x1200ad;;;WD)", true},                   // Everyone: read, make subfolders
      {L"D:P(A;OICI;FA;;;BA)(A;;0x1200ab;;;WD)", true},                       // Everyone: read, add files
  };
  std::string f = folder("Prava");
  fs::create_directories(widen(f));
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.sddl));
    setAcl(f, c.sddl);
    auto held = HeldFolder::Open(f, false);
    ASSERT_TRUE(held) << held.error().text();
    auto can = usersCanWrite(held->handle());
    ASSERT_TRUE(can) << can.error().text();
    EXPECT_EQ(*can, c.writable);
  }
}

// Which rights let a group write into a folder, judged without an access list (Wine
// keeps none to read back).
TEST(FolderRights, MasksThatWriteIntoAFolder) {
  struct {
    ACCESS_MASK mask;
    bool writes;
  } cases[] = {
      {0x1301bf, true},   // Modify
      {0x1f01ff, true},   // Full control
      {0x1200ad, true},   // read, make subfolders (FILE_ADD_SUBDIRECTORY)
      {0x1200ab, true},   // read, add files
      {0x1200a9, false},  // read and run
      {0x120089, false},  // read
      {GENERIC_WRITE, true},
      {GENERIC_ALL, true},
      {FILE_APPEND_DATA, true},
      {GENERIC_READ | GENERIC_EXECUTE, false},
  };
  for (auto& c : cases) EXPECT_EQ(detail::writesInFolder(c.mask), c.writes) << std::hex << c.mask;
}

// What the grant wrote, seen through the seam at the access list (Wine keeps none).
struct Grants {
  std::vector<std::string> folders;  // the real path of each handle granted on
  bool usersModifyInherited = true;  // every list written held Users: Modify, (OI)(CI)
  Grants() {
    detail::setDaclWriter([this](HANDLE h, PACL dacl) -> DWORD {
      folders.push_back(finalPathOf(h).value());
      bool found = false;
      BYTE users[SECURITY_MAX_SID_SIZE];
      DWORD size = sizeof users;
      CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size);
      for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
        void* ace = nullptr;
        GetAce(dacl, i, &ace);
        auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // On the folder itself, passed on to what it holds; on what it holds, inherited.
        const BYTE passed = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
        if (a->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&a->SidStart, users) && a->Mask == 0x1301BF &&
            ((a->Header.AceFlags & passed) == passed || (a->Header.AceFlags & INHERITED_ACE)))
          found = true;
      }
      usersModifyInherited = usersModifyInherited && found;
      return ERROR_SUCCESS;
    });
  }
  ~Grants() { detail::setDaclWriter(nullptr); }
};

// The grant is inherited by everything in the folder, so it goes only on a folder this
// step made, an empty one or a game's; anything else is refused before anything changes.
TEST_F(Elevated, GrantOnlyOnNewEmptyOrGameFolders) {
  detail::setElevationCheck([] { return true; });
  detail::setProgramPath(setup);
  const std::string foreign = kForeignFolderMsg;
  const std::string system = "tahle složka je systémová, zvol podsložku (např. …\\Tarnok)";
  std::string startup = knownFolder(FOLDERID_CommonStartup);
  std::string defaultProfile = knownFolder(FOLDERID_UserProfiles) + "\\Default";
  ASSERT_FALSE(startup.empty());
  fs::create_directories(widen(startup));
  fs::create_directories(widen(defaultProfile));
  struct Case {
    std::string name, dir;
    std::vector<const char*> files;  // made before the step; null: the folder does not exist
    std::string refusal;             // empty: granted
  } cases[] = {
      {"created now", folder("Nova\\Hra"), {nullptr}, ""},
      {"empty", folder("Prazdna"), {}, ""},
      {"game folder", folder("Hra"), {"tarnok-updater.json", "Client.exe"}, ""},
      {"updater only", folder("Hra2"), {"TARNOKUPDATER.EXE"}, ""},
      {"foreign", folder("Cizi"), {"readme.txt"}, foreign},
      {"foreign folder inside", folder("Cizi2"), {"data\\x.bin"}, foreign},
      {"a folder named like the updater", folder("Cizi3"), {"TarnokUpdater.exe\\x"}, foreign},
      {"a folder named like the state file", folder("Cizi4"), {"tarnok-updater.json\\x"}, foreign},
      {"all-users Startup", startup, {}, system},
      {"new accounts' profile", defaultProfile, {}, system},
      {"inside new accounts' profile", defaultProfile + "\\Hra", {nullptr}, system},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.files.empty() || c.files[0]) fs::create_directories(widen(c.dir));
    for (const char* f : c.files)
      if (f) writeAll(fs::path(widen(c.dir)) / widen(f), "x");
    Grants grants;
    Status s = installSystemStep(c.dir);
    if (c.refusal.empty()) {
      ASSERT_TRUE(s) << s.error().text();
      ASSERT_EQ(grants.folders.size(), 1 + c.files.size() - (c.files.empty() || c.files[0] ? 0 : 1));
      EXPECT_EQ(lowerUnicode(grants.folders[0]), lowerUnicode(c.dir));
      EXPECT_TRUE(grants.usersModifyInherited);
      EXPECT_TRUE(uninstallEntryIsHere(c.dir));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.refusal);
      EXPECT_TRUE(grants.folders.empty());
      EXPECT_FALSE(fs::exists(widen(helperDir()))) << "nothing placed";
      EXPECT_FALSE(keyExists(kMachine32, kUninstall)) << "nothing registered";
    }
    clearMachine();
    std::error_code ec;
    fs::remove_all(widen(helperDir()), ec);
  }
  // The window's road refuses a foreign folder before asking for rights.
  detail::setElevationCheck([] { return false; });
  Status s = installElevated()(folder("Cizi"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), foreign);
}

// The grant goes on to what a game folder already holds, as the system would pass it
// on, but never to a link, through one, or to a file with another name (a hard link
// to a file anywhere): the seam sees every object that is written.
TEST_F(Elevated, GrantPassesOnToEntriesButNeverThroughLinks) {
  std::string f = folder("HraSOdkazy"), outside = folder("Venku");
  for (const char* name : {"tarnok-updater.json", "data\\map0.mul", "data\\sub\\x.bin"})
    writeAll(fs::path(widen(f)) / widen(name), "x");
  writeAll(fs::path(widen(outside)) / L"secret.txt", "outside");
  writeAll(fs::path(widen(outside)) / L"dir" / L"y.txt", "outside");
  ASSERT_TRUE(CreateHardLinkW(widen(f + "\\hard.txt").c_str(), widen(outside + "\\secret.txt").c_str(), nullptr));
  UnixLink fileLink(outside + "\\secret.txt", f + "\\filelink.txt");
  UnixLink dirLink(outside + "\\dir", f + "\\data\\dirlink");
  Grants grants;
  auto held = HeldFolder::Open(f, false);
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_TRUE(grantUsers(*held, f));
  std::set<std::string> got;
  for (const auto& g : grants.folders) got.insert(lowerUnicode(g));
  std::set<std::string> want;
  for (const char* name : {"", "\\tarnok-updater.json", "\\data", "\\data\\map0.mul", "\\data\\sub",
                           "\\data\\sub\\x.bin"})
    want.insert(lowerUnicode(f + name));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(grants.usersModifyInherited);
}

TEST_F(Elevated, GrantUsersLeavesWritableFoldersAndLinksAlone) {
  std::string f = folder("Hra");
  fs::create_directories(widen(f));
  Grants grants;
  {
    setAcl(f, L"D:P(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)");
    Logs logs;
    auto held = HeldFolder::Open(f, false);
    ASSERT_TRUE(held);
    ASSERT_TRUE(grantUsers(*held, f));
    EXPECT_TRUE(endsWith(logs.own(), "icacls: " + f + " už je zapisovatelná pro uživatele, beze změny\n"))
        << logs.own();
    EXPECT_TRUE(grants.folders.empty());
  }
  {
    setAcl(f, L"D:P(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)");
    auto held = HeldFolder::Open(f, false);
    ASSERT_TRUE(held);
    ASSERT_TRUE(grantUsers(*held, f));
    EXPECT_EQ(grants.folders.size(), 1u);
  }
  // A game folder below a link gets no grant and is not made through it. A Windows
  // program cannot make links under Wine, but a Unix symbolic link is one to Wine.
  detail::setElevationCheck([] { return true; });
  detail::setProgramPath(setup);
  fs::create_directories(widen(folder("Cil")));
  UnixLink link(folder("Cil"), folder("Odkaz"));
  ASSERT_NE(GetFileAttributesW(widen(folder("Odkaz")).c_str()), INVALID_FILE_ATTRIBUTES) << link.unix;
  std::string linked = folder("Odkaz\\Hra");
  Logs logs;
  Status s = installSystemStep(linked);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_NE(logs.own().find("icacls: " + linked + " vede přes odkaz (junction/symlink) " + folder("Odkaz") +
                            ", práva neměním\n"),
            std::string::npos)
      << logs.own();
  EXPECT_EQ(grants.folders.size(), 1u) << "no further grant";
  EXPECT_FALSE(fs::exists(widen(folder("Cil\\Hra"))));
}

// With administrator rights, every road that writes into the game folder refuses one
// reached through a link (at the folder or above it), changes nothing where the link
// points, and tells the player why; with the player's own rights the link is followed
// (players move game folders to other drives with junctions).
TEST_F(Elevated, ElevatedRoadsRefuseALinkedGameFolder) {
  detail::setElevationCheck([] { return true; });
  detail::setProgramPath(setup);
  const fs::path victim = widen(folder("Obet\\Hra"));
  writeAll(victim / L"tarnok-updater.json", "{\"installation\":\"planted\"}");
  writeAll(victim / L"important.dll", "system's");
  writeAll(victim / L"Tarnok website.url", "system's");
  UnixLink atFolder(pathToUTF8(victim), folder("OdkazHra"));
  UnixLink above(folder("Obet"), folder("OdkazNad"));
  auto snapshot = [&] {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(victim)) out[pathToUTF8(e.path())] = readAll(e.path());
    return out;
  };
  const auto before = snapshot();
  struct Refuse {
    Refuse() { engine::refuseLinkedFolders(true); }
    ~Refuse() { engine::refuseLinkedFolders(false); }
  };
  struct Road {
    const char* name;
    std::function<Status(const std::string&)> run;
  } roads[] = {
      {"shortcuts", [](const std::string& d) { return writeShortcuts(d); }},
      {"updater copy", [](const std::string& d) { return placeExe(d, "TarnokUpdater.exe"); }},
      {"fresh install started elevated", [](const std::string& d) { return installElevated()(d); }},
      {"pass: folder check", [](const std::string& d) { return app::writable(d); }},
      {"pass: state", [](const std::string& d) -> Status {
         auto s = engine::LoadState(pathFromUTF8(d));
         return s ? Status{} : Status{s.error()};
       }},
      {"pass: saving the state", [](const std::string& d) {
         engine::State s;
         s.Installation = engine::newUUID();
         return s.Save(pathFromUTF8(d));
       }},
  };
  for (const std::string& dir : {folder("OdkazHra"), folder("OdkazNad\\Hra")}) {
    for (const auto& road : roads) {
      SCOPED_TRACE(dir + ": " + road.name);
      Refuse refuse;
      Status s = road.run(dir);
      ASSERT_FALSE(s);
      EXPECT_NE(app::friendly(s.error()).find("vede přes odkaz (junction/symlink) "), std::string::npos)
          << s.error().text();
      EXPECT_NE(app::friendly(s.error()).find("spusť updater bez práv správce"), std::string::npos);
      EXPECT_EQ(snapshot(), before);
      EXPECT_FALSE(fs::exists(widen(joinPath(shortcutDirs().desktop, "Tarnok.lnk"))));
      clearMachine();
    }
  }
  // The player's own process follows the link.
  ASSERT_TRUE(placeExe(folder("OdkazHra"), "TarnokUpdater.exe"));
  EXPECT_EQ(readAll(victim / L"TarnokUpdater.exe"), readAll(widen(setup)));
}

TEST_F(Elevated, PlaceExeReplacesARunningCopy) {
  std::string f = folder("Hra");
  fs::path target = fs::path(widen(f)) / L"TarnokUpdater.exe";
  writeAll(target, "old program");
  writeAll(fs::path(widen(f)) / L"TarnokUpdater.exe.ffff.new", "another process's leftover");
  detail::setProgramPath(setup);
  {
    // Held the way Windows holds a running program: renaming allowed, writing not.
    Handle held(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            0, nullptr));
    ASSERT_TRUE(held);
    Status s = placeExe(f, "TarnokUpdater.exe");
    ASSERT_TRUE(s) << s.error().text();
  }
  EXPECT_EQ(readAll(target), readAll(widen(setup)));
  EXPECT_EQ(readAll(fs::path(widen(f)) / L"TarnokUpdater.exe.old"), "old program");
  EXPECT_EQ(readAll(fs::path(widen(f)) / L"TarnokUpdater.exe.ffff.new"), "another process's leftover");
  char mine[64];
  std::snprintf(mine, sizeof mine, "TarnokUpdater.exe.%lx.new", GetCurrentProcessId());
  EXPECT_FALSE(fs::exists(fs::path(widen(f)) / mine));

  // A leftover under this process's own name makes the exclusive creation fail; the
  // installed copy and the leftover stay as they were.
  writeAll(fs::path(widen(f)) / mine, "leftover");
  writeAll(target, "current");
  ASSERT_FALSE(placeExe(f, "TarnokUpdater.exe"));
  EXPECT_EQ(readAll(target), "current");
  EXPECT_EQ(readAll(fs::path(widen(f)) / mine), "leftover");
  fs::remove(fs::path(widen(f)) / mine);

  // Held without leave to rename: the copy cannot be placed and nothing is left behind.
  {
    Handle held(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    ASSERT_FALSE(placeExe(f, "TarnokUpdater.exe"));
  }
  EXPECT_EQ(readAll(target), "current");
  EXPECT_FALSE(fs::exists(fs::path(widen(f)) / mine));

  // The program placing itself onto its own file copies nothing.
  detail::setProgramPath(pathToUTF8(target));
  auto before = fs::last_write_time(target);
  ASSERT_TRUE(placeExe(f, "TarnokUpdater.exe"));
  EXPECT_EQ(fs::last_write_time(target), before);
  EXPECT_TRUE(sameFile(pathToUTF8(target), toUpper(pathToUTF8(target))));
  EXPECT_FALSE(sameFile(pathToUTF8(target), setup));
  EXPECT_FALSE(sameFile(pathToUTF8(target), folder("nic.exe")));
}

TEST_F(Elevated, PlaceExePutsTheOldCopyBackWhenTheFinalRenameFails) {
  std::string f = folder("Hra");
  fs::path target = fs::path(widen(f)) / L"TarnokUpdater.exe";
  writeAll(target, "old program");
  detail::setProgramPath(setup);
  Handle blocker;
  // The new copy is held without leave to rename it, right when it should take the name.
  detail::setBeforePlaceRename([&](const std::string& fresh) {
    blocker.reset(CreateFileW(widen(fresh).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  });
  Status s = placeExe(f, "TarnokUpdater.exe");
  detail::setBeforePlaceRename(nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(blocker);
  blocker.reset();
  EXPECT_EQ(readAll(target), "old program") << "the folder keeps a program under its name";
  EXPECT_FALSE(fs::exists(fs::path(widen(f)) / L"TarnokUpdater.exe.old"));
}

// A running program can be renamed and another file put at its path. The elevated step
// copies its own image, so what it places is the approved program or nothing.
TEST_F(Elevated, RenamedRunningImageIsNotWhatGetsPlaced) {
  std::string f = folder("Hra");
  std::wstring cmd = widen(quoteArg(setup) + " --install-system " + quoteArg(f));
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(widen(setup).c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                             nullptr, &si, &pi));
  Handle process(pi.hProcess), thread(pi.hThread);
  std::wstring moved = widen(setup) + L".moved";
  ASSERT_TRUE(MoveFileW(widen(setup).c_str(), moved.c_str()));
  fs::copy_file(widen(built("tests/win/fake_helper.exe")), widen(setup));
  Logs logs;
  const StepLogMark mark = stepLogMark();
  ResumeThread(thread.get());
  WaitForSingleObject(process.get(), INFINITE);
  copyStepLog(mark);  // as the process that started a step does
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  EXPECT_EQ(code, 1u) << logs.children();
  EXPECT_NE(logs.children().find("is no longer the file this program was started from"), std::string::npos)
      << logs.children();
  EXPECT_FALSE(fs::exists(widen(helperPath()))) << "nothing placed";
}

// Old copies beside a program started elevated lie in a folder the player can write:
// the elevated road leaves them alone.
TEST_F(Elevated, SystemStepLeavesOldCopiesBesideTheProgram) {
  fs::path planted = download / L"TarnokSetup.exe.old";
  writeAll(planted, "planted");
  auto code = runElevated(setup, {"--install-system", folder("Hra")});
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(readAll(planted), "planted");
}

TEST_F(Elevated, HelperOutdatedAsksTheProtectedCopyForItsVersion) {
  std::string f = folder("Hra");
  // No protected copy: only an uninstall entry that names the game folder's own copy counts.
  EXPECT_FALSE(helperOutdated(f));
  ASSERT_TRUE(setStrings(kMachine32, kUninstall,
                         {{"UninstallString", "\"" + toUpper(f) + "\\TARNOKUPDATER.EXE\" --uninstall"}}));
  EXPECT_TRUE(helperOutdated(f));
  ASSERT_TRUE(setStrings(kMachine32, kUninstall, {{"UninstallString", "\"" + helperPath() + "\" --uninstall"}}));
  EXPECT_FALSE(helperOutdated(f));

  fs::create_directories(widen(helperDir()));
  fs::copy_file(widen(realExe()), widen(helperPath()));
  EXPECT_FALSE(helperOutdated(f));  // the real program says its own, current version

  fs::remove(widen(helperPath()));
  fs::copy_file(widen(built("tests/win/fake_helper.exe")), widen(helperPath()));
  struct Case {
    const char* answer;
    bool outdated;
    const char* logged;
  } cases[] = {
      {"TarnokUpdater 1.0.9\n", true, nullptr},
      {"TarnokUpdater 1.0.10\r\n", false, nullptr},
      {"TarnokUpdater 1.0.11\n", false, nullptr},
      {"", true, "protected copy version unknown (no version in its answer \"\"): renewing"},
      {"fail", true, "protected copy version unknown (exit status 1): renewing"},
      {"hang", true, "s, stopped): renewing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    SetEnvironmentVariableW(L"TARNOK_FAKE_HELPER", widen(c.answer).c_str());
    Logs logs;
    EXPECT_EQ(helperOutdated(f), c.outdated);
    if (c.logged) {
      EXPECT_NE(logs.own().find(c.logged), std::string::npos) << logs.own();
    }
  }
  SetEnvironmentVariableW(L"TARNOK_FAKE_HELPER", nullptr);
}

std::vector<std::string> renewFolders() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(std::wstring(buf, n)))
    if (startsWith(pathToUTF8(e.path().filename()), "tarnok-renew-")) out.push_back(pathToUTF8(e.path()));
  return out;
}

TEST_F(Elevated, RenewSystemRunsOnlyAMatchingProgramElevated) {
  std::string f = folder("Hra");
  fs::create_directories(widen(f));
  detail::setProgramPath(setup);
  detail::setElevationCheck([] { return false; });
  std::string sha = *app::fileSHA(setup);

  Status s = renewSystem(f, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "vydání nemá updater, chráněnou část nejde ověřit");

  // Not the release's updater, and no protected copy to fall back to.
  s = renewSystem(f, toUpper(sha));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "tento updater nesedí s podepsaným vydáním, chráněnou část neobnovím");
  EXPECT_FALSE(keyExists(kMachine32, kUninstall));

  // The release's own updater: a checked temporary copy is run elevated and becomes the
  // protected copy; the temporary folder goes.
  // While it waits for the elevated run, the checked copy can be neither changed nor
  // deleted, nor its folder renamed.
  auto leftovers = renewFolders();
  Logs logs;
  int tried = 0;
  detail::setBeforeRenewRun([&](const std::string& copy) {
    tried++;
    std::wstring w = widen(copy);
    Handle write(CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(write) << "opened for writing";
    EXPECT_FALSE(DeleteFileW(w.c_str()));
    EXPECT_FALSE(MoveFileW(w.c_str(), (w + L".x").c_str()));
    std::wstring dir = fs::path(w).parent_path().wstring();
    EXPECT_FALSE(MoveFileW(dir.c_str(), (dir + L"-x").c_str()));
  });
  s = renewSystem(f, sha);
  detail::setBeforeRenewRun(nullptr);
  EXPECT_EQ(tried, 1);
  ASSERT_TRUE(s) << s.error().text() << "\n" << logs.children();
  EXPECT_EQ(*app::fileSHA(helperPath()), sha);
  EXPECT_TRUE(uninstallEntryIsHere(f));
  EXPECT_NE(logs.own().find(std::string("protected copy renewed to ") + app::appVersion), std::string::npos);
  EXPECT_EQ(renewFolders(), leftovers);

  // Another program, with a current protected copy: the protected copy does the step.
  ASSERT_TRUE(deleteTree(kMachine32, kUninstall));
  s = renewSystem(f, std::string(64, 'a'));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(uninstallEntryIsHere(f));

  // Already elevated: the step runs here, no hash asked.
  ASSERT_TRUE(deleteTree(kMachine32, kUninstall));
  detail::setElevationCheck([] { return true; });
  ASSERT_TRUE(renewSystem(f, ""));
  EXPECT_TRUE(uninstallEntryIsHere(f));
}


// The renewal makes nothing the protected copy that is not the release's updater, byte
// for byte: not a temporary copy that changed on its way to disk, and an elevated run
// that ends well but leaves other bytes is no success.
TEST_F(Elevated, RenewSystemChecksTheCopyBeforeAndTheProtectedCopyAfter) {
  std::string f = folder("Hra");
  fs::create_directories(widen(f));
  detail::setProgramPath(setup);
  detail::setElevationCheck([] { return false; });
  const std::string sha = *app::fileSHA(setup);
  auto leftovers = renewFolders();

  int runs = 0;
  detail::setShellExecuteHook([&](SHELLEXECUTEINFOW& info) {
    runs++;
    return ShellExecuteExW(&info);
  });
  detail::setAfterRenewCopy([](const std::string& copy) { writeAll(widen(copy), "MZ not the release"); });
  Status s = renewSystem(f, sha);
  detail::setAfterRenewCopy(nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "dočasná kopie updateru nesedí s vydáním");
  EXPECT_EQ(runs, 0) << "nothing run elevated";
  EXPECT_FALSE(fs::exists(widen(helperDir()))) << "nothing placed";
  EXPECT_FALSE(keyExists(kMachine32, kUninstall));
  EXPECT_EQ(renewFolders(), leftovers);

  // The elevated run is a stand-in that ends with 0 and places nothing.
  const std::wstring standIn = widen(built("tests/win/fake_helper.exe"));
  detail::setShellExecuteHook([&](SHELLEXECUTEINFOW& info) {
    runs++;
    info.lpFile = standIn.c_str();
    return ShellExecuteExW(&info);
  });
  SetEnvironmentVariableW(L"TARNOK_FAKE_HELPER", nullptr);
  struct Case {
    const char* name;
    const char* before;  // the protected copy before the renewal; null: none
    std::string error;
  } cases[] = {
      {"an old protected copy stays", "MZ old protected copy",
       "chráněná část po obnově nesedí s vydáním (SHA-256 " + crypto::sha256Hex("MZ old protected copy") + ")"},
      {"no protected copy", nullptr, "chráněná část po obnově nesedí s vydáním (open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(widen(helperDir()), ec);
    if (c.before) writeAll(widen(helperPath()), c.before);
    runs = 0;
    s = renewSystem(f, sha);
    EXPECT_FALSE(s);
    if (!s) EXPECT_TRUE(startsWith(s.error().text(), c.error)) << s.error().text();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(renewFolders(), leftovers);
  }
}

}  // namespace
}  // namespace tarnok::win
