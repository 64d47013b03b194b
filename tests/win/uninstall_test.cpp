// The uninstall as the player meets it: what it refuses, what it deletes, what it says,
// and the delayed removal that outlives it. Real files, real processes, the real token
// store and the development site; the boxes are answered in-process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/os.h"
#include "client/client.h"
#include "tokens/tokens.h"
#include "engine/root.h"
#include "uninstall_fixture.h"
#include "unix_link.h"

namespace tarnok::win::testing {
namespace {

using nlohmann::json;

const std::vector<std::string> kGame = {"Client.exe", "data/map0.mul", "data/art.mul", "Injection/readme.txt"};

// ---- refusals: each shows its box and changes nothing, not even the sign-in ----

class Refusal : public UninstallTest {
 protected:
  void SetUp() override {
    UninstallTest::SetUp();
    install(kGame);
    ownFiles();
    ASSERT_TRUE(tokens::Save(site, installation, "refusal-token"));
    before = snapshot(game);
  }
  void TearDown() override {
    (void)tokens::Delete(site, installation);
    UninstallTest::TearDown();
  }
  // The flow ends with code and shows exactly the boxes; nothing changed.
  void expectRefused(int code, const std::vector<Box>& want) {
    EXPECT_EQ(run(), code);
    auto got = shown();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(got[i].caption, want[i].caption);
      EXPECT_EQ(got[i].text, want[i].text);
      EXPECT_EQ(got[i].style, want[i].style);
    }
    EXPECT_EQ(snapshot(game), before);
    EXPECT_EQ(tokens::Load(site, installation), "refusal-token");
    EXPECT_EQ(scheduled, 0);
  }
  Box question() const {
    return {"Odinstalovat Tarnok",
            "Odinstalovat Tarnok ze složky\n" + dir +
                "?\n\nSmažou se soubory hry, zástupci a záznamy v registrech. Tvoje vlastní soubory (makra, "
                "Injection, nastavení) ve složce zůstanou.",
            MB_YESNO | MB_ICONQUESTION};
  }
  std::map<std::string, std::string> before;
};

TEST_F(Refusal, PlayerAnswersNo) {
  answer = IDNO;
  expectRefused(0, {question()});
}

TEST_F(Refusal, GameRunsFromTheFolder) {
  // The game's client is the helper program, started from the game folder.
  fs::copy_file(helperProgram(), game / "Client.exe", fs::copy_options::overwrite_existing);
  before = snapshot(game);
  Child client = helper(game / "Client.exe", {"sleep"});
  expectRefused(1, {question(),
                    {"Odinstalace", "Běží Client.exe. Zavři je a spusť odinstalaci znovu. Nic jsem nesmazal.",
                     MB_ICONERROR}});
}

TEST_F(Refusal, GameFileHeldOpen) {
  Child holder = helper(helperProgram(), {"hold", pathToUTF8(game / "data" / "art.mul")});
  expectRefused(1, {question(),
                    {"Odinstalace",
                     "Soubor data/art.mul má otevřený jiný program. Zavři je a spusť odinstalaci znovu. Nic jsem "
                     "nesmazal.",
                     MB_ICONERROR}});
}

TEST_F(Refusal, UpdaterOfTheFolderIsOpen) {
  // Another spelling of the same folder: the guard is per folder, not per text.
  std::string other = toUpper(dir);
  for (auto& ch : other)
    if (ch == '\\') ch = '/';
  Child updater = helper(helperProgram(), {"instance", other});
  expectRefused(1, {question(),
                    {"Odinstalace",
                     "Tarnok Updater pro tuhle hru je otevřený. Zavři je a spusť odinstalaci znovu. Nic jsem nesmazal.",
                     MB_ICONERROR}});
}

TEST_F(Refusal, ProtectedCopyMissingWithoutAdministratorRights) {
  elevated = false;
  std::error_code ec;
  fs::remove(pathFromUTF8(helperPath()), ec);
  ASSERT_FALSE(fs::exists(pathFromUTF8(helperPath())));
  expectRefused(1, {{"Odinstalace",
                     "chybí chráněná část instalace (Program Files\\Tarnok Updater). Spusť znovu TarnokSetup.exe z "
                     "webu, doplní ji, pak odinstaluj.",
                     MB_ICONERROR}});
}

// ---- a partial delete stops before the system step; running again finishes ----

// The attack: a game folder that is a link to someone else's folder, holding a planted
// state file that lists that folder's files; or a link further up its path. Whatever
// its rights, the uninstall refuses, says why and deletes nothing there.
TEST_F(UninstallTest, NeverDeletesThroughALink) {
  install({"important.dll", "sub/keep.cfg"});
  const auto before = snapshot(game);
  const fs::path base = game.parent_path();
  const std::string atFolder = cleanWindowsPath(pathToUTF8(base / L"tarnok-odkaz-hra"));
  const std::string above = cleanWindowsPath(pathToUTF8(base / L"tarnok-odkaz-nad"));
  UnixLink linkAtFolder(dir, atFolder);
  UnixLink linkAbove(cleanWindowsPath(pathToUTF8(base)), above);
  const bool helperThere = fs::exists(pathFromUTF8(helperPath()));
  if (!helperThere) writeFile(pathFromUTF8(helperPath()), "MZ protected copy");
  for (bool admin : {true, false}) {
    for (const std::string& d : {atFolder, above + "\\" + pathToUTF8(game.filename())}) {
      SCOPED_TRACE(d + (admin ? " elevated" : " with the player's rights"));
      elevated = admin;
      {
        std::lock_guard lock(mu);
        boxes.clear();
      }
      EXPECT_EQ(uninstallFlow(site, d, true), 1);
      auto got = shown();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].style, UINT(MB_ICONERROR));
      EXPECT_NE(got[0].text.find(" vede přes odkaz (junction/symlink) "), std::string::npos) << got[0].text;
      EXPECT_TRUE(endsWith(got[0].text, "Nic jsem nesmazal.")) << got[0].text;
      EXPECT_EQ(snapshot(game), before);
      EXPECT_EQ(scheduled, 0);
    }
  }
  if (!helperThere) fs::remove(pathFromUTF8(helperPath()));
  EXPECT_FALSE(engine::linkedFoldersRefused()) << "the rule ends with the uninstall";
}

TEST_F(UninstallTest, PartialDeleteStopsAndASecondRunFinishes) {
  install(kGame);
  ownFiles();
  ASSERT_TRUE(tokens::Save(site, installation, "partial-token"));
  writeUninstallEntry(dir);
  // The game starts while the uninstall signs out (the site cannot be reached), after
  // the check that nothing runs: the file it opens cannot be deleted.
  Child game1;
  onLog = [&](std::string_view line) {
    if (line.find(" logout: ") != std::string_view::npos)
      game1 = helper(helperProgram(), {"hold", pathToUTF8(game / "data" / "art.mul")});
  };
  EXPECT_EQ(run(true), 1);
  onLog = nullptr;

  auto first = shown();
  ASSERT_EQ(first.size(), 1u) << "no question (confirmed), no system step";
  EXPECT_EQ(first[0].caption, "Odinstalace");
  EXPECT_EQ(first[0].style, UINT(MB_ICONERROR));
  const std::string head = "Smazáno 3 souborů, ale ne všechny (";
  const std::string tail = ").\n\nZavři hru (i UOAM, Injection) a spusť odinstalaci znovu.";
  ASSERT_TRUE(startsWith(first[0].text, head) && endsWith(first[0].text, tail)) << first[0].text;
  std::string err = first[0].text.substr(head.size(), first[0].text.size() - head.size() - tail.size());
  EXPECT_NE(err.find("art.mul"), std::string::npos) << err;
  EXPECT_TRUE(logged("uninstall files: " + err));
  EXPECT_EQ(scheduled, 0);
  EXPECT_EQ(uninstallEntryLocation(), dir) << "the registry stays until the files are gone";
  // The sign-out failed, the token is gone all the same, and the uninstall went on.
  EXPECT_TRUE(logged("logout: "));
  EXPECT_EQ(tokens::Load(site, installation), "");

  auto left = snapshot(game);
  EXPECT_TRUE(left.count("data/art.mul"));
  EXPECT_FALSE(left.count("Client.exe") || left.count("data/map0.mul") || left.count("Injection/readme.txt"));
  EXPECT_TRUE(left.count("TarnokUpdater.exe")) << "the updater copy goes only with the last game file";
  EXPECT_TRUE(left.count("Macros/léčení.txt") && left.count("Injection.ini"));
  auto state = engine::LoadState(game);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->Files.size(), 1u);
  EXPECT_EQ(state->Files.begin()->second.Path, "data/art.mul");

  // The player closes the game and runs the uninstall again.
  game1.kill();
  {
    std::lock_guard lock(mu);
    boxes.clear();
  }
  run(true);
  left = snapshot(game);
  std::map<std::string, std::string> own = {{"Macros/", ""},
                                            {"Macros/léčení.txt", "macro"},
                                            {"Injection.ini", "[injection]"}};
  EXPECT_EQ(left, own) << "game files, state, updater copies gone; the player's files stay";
  auto again = shown();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(startsWith(again[0].text, "Smazáno")) << again[0].text;
  deleteUninstallEntry();
}

// ---- the system step ----

TEST_F(UninstallTest, RefusedSystemStepKeepsTheCountAndTheReason) {
  // A game folder inside the installer's own folder: the elevated half refuses it.
  std::error_code ec;
  fs::remove_all(game, ec);
  game = pathFromUTF8(joinPath(helperDir(), "hra"));
  fs::create_directories(game);
  dir = cleanWindowsPath(pathToUTF8(game));
  install(kGame);
  EXPECT_EQ(run(true), 1);
  auto got = shown();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].caption, "Odinstalace");
  EXPECT_EQ(got[0].text,
            "Soubory hry jsou smazané (4), ale záznamy v registrech a zástupci zůstali: tahle složka patří "
            "instalátoru, zvol jinou (např. …\\Tarnok)");
  EXPECT_EQ(got[0].style, UINT(MB_ICONERROR));
  EXPECT_EQ(scheduled, 0) << "a refused folder schedules nothing";
  EXPECT_FALSE(logged("uninstall-system "));
  fs::remove_all(game, ec);
  fs::remove(pathFromUTF8(helperDir()), ec);  // only when nothing else is in it
}

// ---- sign-out ----

std::string fixtureFile(const std::string& name) {
  const char* d = std::getenv("TARNOK_DEVSITE_DIR");
  if (!d) return "";
  std::string dir = d;
  if (startsWith(dir, "/")) dir = "Z:" + dir;  // a host path seen from Wine
  return std::string(trimSpace(readFile(pathFromUTF8(dir + "/" + name))));
}

json get(const std::shared_ptr<client::Transport>& http, const std::string& url) {
  client::Request r;
  r.method = "GET";
  r.url = url;
  auto resp = http->send(r);
  if (!resp) return json::object();
  return json::parse(client::readAtMost(*resp->body, 64 << 20).bytes);
}

TEST_F(UninstallTest, SignOutReachesTheSiteAndTheTokenGoes) {
  std::string base = fixtureFile("http.url");
  if (base.empty()) GTEST_SKIP() << "no development site (run through ctest)";
  install(kGame);
  site = base;
  auto http = client::newTransport();
  ASSERT_TRUE(http);

  // A real sign-in, confirmed on the site's page as a player would.
  client::Client c = client::New(site, client::userAgent(app::appVersion, "test"), *http);
  Cancel ctx;
  auto device = c.StartDevice(ctx, installation, app::appVersion, "test");
  ASSERT_TRUE(device) << device.error().text();
  client::Request confirm;
  confirm.method = "POST";
  confirm.url = site + "/Updater";
  confirm.body = "code=" + device->UserCode + "&action=confirm";
  confirm.headers.set("Content-Type", "application/x-www-form-urlencoded");
  ASSERT_TRUE((*http)->send(confirm));
  auto token = c.WaitToken(ctx, *device);
  ASSERT_TRUE(token) << token.error().text();
  ASSERT_TRUE(tokens::Save(site, installation, token->AccessToken));
  ASSERT_TRUE(tokens::Save(site, "another-installation", "other-token"));

  run(true);
  EXPECT_EQ(tokens::Load(site, installation), "");
  EXPECT_EQ(tokens::Load(site, "another-installation"), "other-token") << "only this installation signs out";
  (void)tokens::Delete(site, "another-installation");
  EXPECT_FALSE(logged("logout: "));
  EXPECT_EQ(snapshot(game).size(), 0u) << "the uninstall went on";

  // The default session is the site's own: other runs may have signed out there too.
  json log = get(*http, site + "/_dev/session/default");
  int logouts = 0;
  for (auto& r : log["requests"]) {
    if (r["path"] != "/api/updater/v1/logout" || r["headers"]["authorization"] != "Bearer " + token->AccessToken)
      continue;
    logouts++;
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["headers"]["user-agent"], client::userAgent(app::appVersion, app::osDescription()));
    EXPECT_FALSE(r["headers"].contains("cf-access-client-id"));
  }
  EXPECT_EQ(logouts, 1);
  // The site forgot the token.
  c.Token = token->AccessToken;
  EXPECT_TRUE(c.Manifest(ctx, "").error().is(client::ErrInvalidToken));
}

TEST_F(UninstallTest, UnreachableSiteStillForgetsTheToken) {
  install(kGame);
  ASSERT_TRUE(tokens::Save(site, installation, "unreachable-token"));
  run(true);
  EXPECT_TRUE(logged("logout: "));
  EXPECT_EQ(tokens::Load(site, installation), "");
  EXPECT_EQ(snapshot(game).size(), 0u) << "the uninstall went on";
}

// ---- the delayed removal ----

const std::string kSys = "C:\\windows\\system32";

TEST(RemovalCommand, ScriptHoldsVariableNamesNeverPaths) {
  const std::string folder = "C:\\Hry\\A & B !x! %PATH% ^& 100%\\Tarnok";
  std::vector<std::string> files = {"C:\\Program Files\\Tarnok Updater\\TarnokSetup.exe", folder + "\\Tarnok&Updater.exe"};
  std::vector<std::string> folders = {"C:\\Program Files\\Tarnok Updater", folder};
  std::vector<std::string> inherited = {"=C:=C:\\x", "PATH=C:\\windows", "tarnok_rm_f0=C:\\victim.txt",
                                        "TARNOK_SYS=C:\\elsewhere", "TARNOK_PLATFORM=windows"};
  RemovalCommand c = removalCommand(kSys, inherited, files, folders);

  const std::string r =
      "del /f /q \"%TARNOK_RM_F0%\" 2>NUL & del /f /q \"%TARNOK_RM_F1%\" 2>NUL & rmdir \"%TARNOK_RM_D0%\" 2>NUL & "
      "rmdir \"%TARNOK_RM_D1%\" 2>NUL";
  EXPECT_EQ(c.commandLine, "\"C:\\windows\\system32\\cmd.exe\" /D /V:OFF /C cd /d \"%TARNOK_SYS%\" & "
                           "\"%TARNOK_PING%\" 127.0.0.1 -n 11 >NUL & " +
                               r + " & \"%TARNOK_PING%\" 127.0.0.1 -n 31 >NUL & " + r);
  for (const auto& p : files) EXPECT_EQ(c.commandLine.find(p), std::string::npos) << p;
  for (const auto& p : folders) EXPECT_EQ(c.commandLine.find(p), std::string::npos) << p;
  EXPECT_EQ(c.program, "C:\\windows\\system32\\cmd.exe");
  EXPECT_EQ(c.workDir, kSys);

  // The inherited environment first, without anything that could shadow our names.
  std::vector<std::string> want = {"=C:=C:\\x",
                                   "PATH=C:\\windows",
                                   "TARNOK_PLATFORM=windows",
                                   "TARNOK_PING=C:\\windows\\system32\\PING.EXE",
                                   "TARNOK_SYS=C:\\windows\\system32",
                                   "TARNOK_RM_F0=" + files[0],
                                   "TARNOK_RM_F1=" + files[1],
                                   "TARNOK_RM_D0=" + folders[0],
                                   "TARNOK_RM_D1=" + folders[1]};
  EXPECT_EQ(c.environment, want);
}

TEST(RemovalCommand, FileAndFolderListsMayBeEmpty) {
  RemovalCommand c = removalCommand(kSys, {}, {}, {"D:\\Tarnok"}, 1, 2);
  EXPECT_EQ(c.commandLine, "\"C:\\windows\\system32\\cmd.exe\" /D /V:OFF /C cd /d \"%TARNOK_SYS%\" & "
                           "\"%TARNOK_PING%\" 127.0.0.1 -n 1 >NUL & rmdir \"%TARNOK_RM_D0%\" 2>NUL & "
                           "\"%TARNOK_PING%\" 127.0.0.1 -n 2 >NUL & rmdir \"%TARNOK_RM_D0%\" 2>NUL");
}

TEST(RemovalCommand, RealRunDeletesExactlyTheListed) {
  // Names built to break a script that held paths: command separators, escapes,
  // percent signs and delayed-expansion marks. (Wine's interpreter, unlike Windows',
  // expands variable names found inside an expanded value again, so "%NAME%" inside
  // a name is left out here: Wine would leave such a file in place.)
  fs::path top = fs::temp_directory_path() / pathFromUTF8("Tarnok rm & x !y! 100% ^ čeština");
  fs::remove_all(top);
  fs::path gone = top / pathFromUTF8("hra & spol ^ 50%");
  fs::path kept = top / pathFromUTF8("makra !a! 5% (moje)");
  fs::path victim = top / "victim.txt";
  writeFile(gone / "TarnokSetup.exe", "MZ");
  writeFile(gone / pathFromUTF8("a%b & c^d.exe"), "MZ");
  writeFile(gone / "empty ^ !" / "x", "");
  fs::remove(gone / "empty ^ !" / "x");
  writeFile(kept / "moje.txt", "own");
  writeFile(kept / "TarnokSetup.exe", "MZ");
  writeFile(victim, "must stay");
  auto win = [](const fs::path& p) { return cleanWindowsPath(pathToUTF8(p)); };

  std::vector<std::string> env = currentEnvironment();
  env.push_back("TARNOK_RM_F0=" + win(victim));  // an inherited value must not win
  RemovalCommand c = removalCommand(app::systemDirectory(), env,
                                    {win(gone / "TarnokSetup.exe"), win(gone / pathFromUTF8("a%b & c^d.exe"))},
                                    {win(gone / "empty ^ !"), win(gone), win(kept)}, 1, 2);
  auto p = startRemoval(c);
  ASSERT_TRUE(p) << p.error().text();
  p->wait();

  EXPECT_FALSE(fs::exists(gone)) << "files deleted, then the emptied folders";
  EXPECT_EQ(readFile(kept / "moje.txt"), "own") << "a folder that is not empty stays";
  EXPECT_TRUE(fs::exists(kept / "TarnokSetup.exe")) << "not listed";
  EXPECT_EQ(readFile(victim), "must stay");
  fs::remove_all(top);
}

}  // namespace
}  // namespace tarnok::win::testing
