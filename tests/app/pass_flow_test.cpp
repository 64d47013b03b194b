// Whole update passes against an in-process web site that serves a release made by
// tarnok-publish: real files, the real engine, the real client logic; only the HTTP
// transport is replaced.
#include <gtest/gtest.h>

#include "../files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <sstream>

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "app/controller.h"
#include "app/os.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/fetch.h"
#include "engine/root.h"
#include "engine/space.h"
#include "engine/state.h"
#include "publish.h"
#include "tokens/tokens.h"

namespace tarnok::app {
namespace {

namespace fs = std::filesystem;

using tarnok::testing::slurp;

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class MemBody : public client::Body {
 public:
  explicit MemBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status close() override { return {}; }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// A body that never delivers a byte: it waits until its request is cancelled.
class StalledBody : public client::Body {
 public:
  explicit StalledBody(Cancel ctx) : ctx_(std::move(ctx)) {}
  Result<size_t> read(char*, size_t) override {
    ctx_.waitCancelled();
    return ctx_.err();
  }
  Status close() override { return {}; }

 private:
  Cancel ctx_;
};

// The web site's API over a release directory, answering at once.
class FakeSite : public client::Transport {
 public:
  fs::path release;
  int refuseTokens = 0;  // answer invalid_token this many times
  bool noRelease = false;
  std::atomic<bool> stallBlobs{false};
  std::set<std::string> stallShas;  // blobs that stall however stallBlobs is set
  std::mutex mu;
  std::vector<nlohmann::json> reports;
  int devices = 0, blobs = 0;
  std::vector<std::string> manifestAsks;  // the installed release each manifest request named

  Result<client::Response> send(const client::Request& r) override {
    std::lock_guard lk(mu);
    std::string path = r.url.substr(r.url.find("/api/updater/v1/") + 16);
    if (path == "device") {
      devices++;
      return json(200, R"({"device_code":"dev","user_code":"BCDF-GHJK","verification_uri":"https://x.example/d",)"
                       R"("expires_in":900,"interval":1})");
    }
    if (path == "token") return json(200, R"({"access_token":"secret-token","account":"Tester"})");
    if (path == "manifest") {
      manifestAsks.push_back(r.headers.get("X-Tarnok-Release").value_or("?"));
      if (noRelease) return json(404, R"({"error":"no_release"})");
      if (refuseTokens > 0) {
        refuseTokens--;
        return json(401, R"({"error":"invalid_token"})");
      }
      return json(200, R"({"account":"Tester","release":)" + slurp(release / "release.json") + "}");
    }
    if (path == "report") {
      reports.push_back(nlohmann::json::parse(*r.body));
      return json(204, "");
    }
    if (startsWith(path, "blob/")) {
      blobs++;
      if (stallBlobs || stallShas.count(path.substr(5, 64))) {
        client::Response resp;
        resp.status = 200;
        resp.body = std::make_unique<StalledBody>(r.ctx);
        return resp;
      }
      std::string gz = slurp(release / "blobs" / (path.substr(5) + ".gz"));
      client::Response resp;
      resp.status = 200;
      resp.body = std::make_unique<MemBody>(gz);
      return resp;
    }
    return json(404, R"({"error":"not_found"})");
  }

 private:
  static client::Response json(int status, std::string body) {
    client::Response resp;
    resp.status = status;
    resp.headers.set("Content-Type", "application/json");
    resp.body = std::make_unique<MemBody>(std::move(body));
    return resp;
  }
};

// Records what the pass asks of the Windows integration and of the process around it.
struct RecordingHost : Host {
  bool outdated = false, needsFix = false;
  Status renewResult;
  int refreshes = 0;
  std::vector<std::string> renewed;
  std::string program;  // the running program's path; empty: unknown
  Status relaunchResult;
  std::vector<std::vector<std::string>> relaunched;
  std::string programPath() override { return program; }
  std::vector<std::string> args() override { return {"--cli", "--after-update"}; }
  Status relaunch(const std::string& exe, const std::vector<std::string>& args) override {
    relaunched.push_back(args);
    return relaunchResult;
  }
  bool helperOutdated(const std::string&) override { return outdated; }
  Status renewSystem(const std::string&, const std::string& sha) override {
    renewed.push_back(sha);
    return renewResult;
  }
  bool systemNeedsFix(const std::string&) override { return needsFix; }
  void refreshDesktop() override { refreshes++; }
};

struct AnsweringUI : UI {
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  bool answer = false;
  std::vector<std::string> asked;
  bool Ask(const std::string& title, const std::string&) override {
    asked.push_back(title);
    return answer;
  }
  void Changed() override {
    std::lock_guard lk(mu);
    changes++;
    cv.notify_all();
  }
  void OpenURL(const std::string&) override {}
  // Waits until the controller's view satisfies ok (or gives up after a minute).
  bool waitFor(Controller& c, const std::function<bool(const View&)>& ok) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::minutes(1), [&] { return ok(c.view()); });
  }
};

// The platform the pass believes it runs on; empty: the default.
void setPlatform(const std::string& p) {
#ifdef _WIN32
  _putenv_s("TARNOK_PLATFORM", p.c_str());
#else
  setenv("TARNOK_PLATFORM", p.c_str(), 1);
#endif
}

// The running program's version with its last number moved by delta.
std::string appVersionPlus(int delta) {
  return cat(TARNOK_VERSION_MAJOR, ".", TARNOK_VERSION_MINOR, ".", TARNOK_VERSION_PATCH + delta);
}

class PassFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tarnok-pass-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root);
    source = root / "source";
    put(source / "Client.exe", "MZ game client");
    put(source / "settings.ini", "hlasitost=5\n");
    for (int i = 0; i < 12; i++) put(source / "data" / ("f" + std::to_string(i) + ".mul"), std::string(1000 * i, char('a' + i)));
    build("2026.12.01.1", "rel1");

    tokens::Hooks h;
    h.file = [this]() -> Result<fs::path> { return root / "tokens.json"; };
    h.seal = [](const std::string& t) -> Result<std::string> { return "dpapi:" + base64Encode(t.data(), t.size()); };
    h.unseal = [](const std::string& s) -> Result<std::string> {
      auto raw = base64Decode(s.substr(6));
      if (!raw) return Error::New("bad");
      return std::string(raw->begin(), raw->end());
    };
    tokens::setHooks(h);

    site = std::make_shared<FakeSite>();
    site->release = root / "rel1";
    game = root / "game";
    c = std::make_unique<Controller>("https://x.example", *release::TrustedKeys(), pathToUTF8(game));
    c->api().HTTP = site;
    c->api().Poll.sleep = [](const Cancel&, Clock::duration) -> Status { return {}; };
    host = std::make_shared<RecordingHost>();
    c->setHost(host);
  }
  void TearDown() override {
    setLogHook(nullptr);
    setPlatform("");
    tokens::setHooks({});
    fs::remove_all(root);
  }
  void build(const std::string& version, const std::string& out, std::vector<std::string> extra = {}) {
    const char* src = std::getenv("TARNOK_SOURCE_DIR");
    std::vector<std::string> args = {"build", "--key", std::string(src ? src : TARNOK_TEST_SOURCE_DIR) + "/keys/dev-release.key",
                                     "--version", version, "--seed", "settings.ini", "--out", (root / out).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(source.string());
    std::ostringstream o, e;
    ASSERT_EQ(publish::run(args, o, e), 0) << e.str();
  }
  // Signs the release in dir again after edit changed its payload.
  void resign(const fs::path& dir, const std::function<void(nlohmann::json&)>& edit) {
    auto env = nlohmann::json::parse(slurp(dir / "release.json"));
    auto payloadBytes = *base64Decode(env["payload"].get<std::string>());
    auto payload = nlohmann::json::parse(std::string(payloadBytes.begin(), payloadBytes.end()));
    edit(payload);
    std::string text = payload.dump();
    const char* src = std::getenv("TARNOK_SOURCE_DIR");
    auto key = publish::readKeyFile(fs::path(src ? src : TARNOK_TEST_SOURCE_DIR) / "keys" / "dev-release.key");
    ASSERT_TRUE(key);
    auto sig = crypto::ed25519Sign(*key, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(sig);
    env["payload"] = base64Encode(text.data(), text.size());
    env["signature"] = base64Encode(sig->data(), sig->size());
    put(dir / "release.json", env.dump());
  }
  // A new controller on another game folder, with the same site and host.
  void useGame(const fs::path& dir) {
    game = dir;
    c = std::make_unique<Controller>("https://x.example", *release::TrustedKeys(), pathToUTF8(game));
    c->api().HTTP = site;
    c->api().Poll.sleep = [](const Cancel&, Clock::duration) -> Status { return {}; };
    c->setHost(host);
  }
  // A release whose updater entry offers newExe at the given version and platform.
  void offerUpdater(const std::string& newExe, const std::string& version, const std::string& platform) {
    put(root / "updater" / "TarnokUpdater.exe", newExe);
    std::string out = "offer" + std::to_string(++offers);
    build("2026.12.02.1", out,
          {"--updater", (root / "updater" / "TarnokUpdater.exe").string(), "--updater-version", "1.0.1"});
    resign(root / out, [&](nlohmann::json& payload) {
      payload["updater"]["version"] = version;
      payload["updater"]["platform"] = platform;
    });
    site->release = root / out;
  }
  std::vector<std::string> gameFolderNames() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(game)) names.push_back(pathToUTF8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }
  void expectInstalled() {
    for (auto& f : fs::recursive_directory_iterator(source)) {
      if (!f.is_regular_file()) continue;
      fs::path rel = fs::relative(f.path(), source);
      EXPECT_EQ(slurp(game / rel), slurp(f.path())) << rel;
    }
  }

  fs::path root, source, game;
  std::shared_ptr<FakeSite> site;
  std::shared_ptr<RecordingHost> host;
  std::unique_ptr<Controller> c;
  int offers = 0;
};

TEST_F(PassFlow, FirstInstallThenUpToDate) {
  ASSERT_TRUE(c->pass(false));
  View v = c->view();
  EXPECT_EQ(v.Stage, StageReady);
  EXPECT_EQ(v.Title, "Hra je aktuální");
  EXPECT_EQ(v.Release, "2026.12.01.1");
  EXPECT_EQ(v.Account, "Tester");
  EXPECT_TRUE(v.CanPlay && v.CanRepair && !v.CanRetry);
  expectInstalled();
  EXPECT_EQ(site->devices, 1);
  ASSERT_EQ(site->reports.size(), 1u);
  EXPECT_EQ(site->reports[0]["result"], "ok");
  EXPECT_EQ(site->reports[0]["files"], 14);
  EXPECT_EQ(host->refreshes, 1);  // Client.exe was put in place

  // A second pass signs in from the stored token and finds nothing to do.
  int blobs = site->blobs;
  ASSERT_TRUE(c->pass(false));
  EXPECT_EQ(site->devices, 1);
  EXPECT_EQ(site->blobs, blobs);
  EXPECT_EQ(site->reports.size(), 1u);  // "uptodate" is not reported
  EXPECT_EQ(host->refreshes, 1);

  // Nothing changed: the state file is not written again. A file touched since (its
  // time changed, not its bytes) is hashed, and what was learned is saved.
  auto stateFile = game / "tarnok-updater.json";
  auto state = nlohmann::ordered_json::parse(slurp(stateFile));
  state["updated"] = "2001-01-01T00:00:00Z";
  std::ofstream(stateFile, std::ios::binary) << state.dump(1);
  std::string marked = slurp(stateFile);
  ASSERT_TRUE(c->pass(false));
  EXPECT_EQ(slurp(stateFile), marked);
  fs::last_write_time(game / "data" / "f5.mul", fs::last_write_time(game / "data" / "f5.mul") - std::chrono::hours(1));
  ASSERT_TRUE(c->pass(false));
  auto saved = nlohmann::json::parse(slurp(stateFile));
  EXPECT_NE(saved["updated"], "2001-01-01T00:00:00Z");
  EXPECT_NE(saved["files"]["data/f5.mul"]["mtime"], state["files"]["data/f5.mul"]["mtime"]);
  EXPECT_EQ(site->blobs, blobs);
}

// The manifest is asked for with what the state file's head names while the rest is
// read; when the whole file says otherwise (a later member wins), it is asked again.
TEST_F(PassFlow, ManifestAskedWithWhatTheWholeStateSays) {
  ASSERT_TRUE(c->pass(false));
  auto stateFile = game / "tarnok-updater.json";
  std::string text = slurp(stateFile);
  ASSERT_EQ(site->manifestAsks, std::vector<std::string>{""});

  // The head as written: one request, with the installed release.
  ASSERT_TRUE(c->pass(false));
  EXPECT_EQ(site->manifestAsks.back(), "2026.12.01.1");
  EXPECT_EQ(site->manifestAsks.size(), 2u);

  struct Case {
    const char* what;
    std::string head, tail;         // members put before and after the file's own
    std::vector<std::string> asks;  // the pass's manifest requests
    int devices;                    // sign-ins so far
  } cases[] = {
      {"a later release member", "", R"(, "release": "2000.01.01.1")", {"2026.12.01.1", "2000.01.01.1"}, 1},
      {"a later installation member (no token for it: a sign-in)", "",
       R"(, "installation": "00000000-0000-4000-8000-000000000000")", {"2026.12.01.1", "2026.12.01.1"}, 2},
      {"a head that does not start with texts", R"("x": 5,)", "", {"2026.12.01.1"}, 2},
  };
  ASSERT_EQ(text.back(), '}');
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::ofstream(stateFile, std::ios::binary) << "{" << k.head << text.substr(1, text.size() - 2) << k.tail << "}";
    size_t before = site->manifestAsks.size();
    ASSERT_TRUE(c->pass(false));
    std::vector<std::string> asks(site->manifestAsks.begin() + long(before), site->manifestAsks.end());
    EXPECT_EQ(asks, k.asks);
    EXPECT_EQ(site->devices, k.devices);
    EXPECT_EQ(c->view().Stage, StageReady);
  }
}

TEST_F(PassFlow, ProtectedCopyQuestionWaitsAWeekUnlessRepairing) {
  put(root / "updater" / "TarnokUpdater.exe", "MZ newer updater");
  build("2026.12.02.1", "rel2", {"--updater", (root / "updater" / "TarnokUpdater.exe").string(), "--updater-version", appVersionPlus(1)});
  site->release = root / "rel2";
  AnsweringUI ui;
  c->setUI(&ui);
  host->outdated = true;

  ASSERT_TRUE(c->pass(false));  // declined
  EXPECT_EQ(ui.asked, std::vector<std::string>{"Dokončit aktualizaci"});
  auto st = engine::LoadState(game);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->HelperAsked.empty());
  EXPECT_EQ(c->view().Stage, StageReady);

  ASSERT_TRUE(c->pass(false));  // within the week: not asked
  EXPECT_EQ(ui.asked.size(), 1u);

  ui.answer = true;
  ASSERT_TRUE(c->pass(true));  // a repair pass asks at once
  EXPECT_EQ(ui.asked.size(), 2u);
  ASSERT_EQ(host->renewed.size(), 1u);
  EXPECT_EQ(host->renewed[0], crypto::sha256Hex("MZ newer updater"));
  EXPECT_TRUE(engine::LoadState(game)->HelperAsked.empty());
}

TEST_F(PassFlow, RegistryQuestionOnlyInRepairAndItsFailureFailsThePass) {
  AnsweringUI ui;
  ui.answer = true;
  c->setUI(&ui);
  host->needsFix = true;
  host->renewResult = Error::New("elevated step failed");
  ASSERT_TRUE(c->pass(false));
  EXPECT_TRUE(ui.asked.empty());  // a release without an updater entry, and no repair
  Status st = c->pass(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(ui.asked, std::vector<std::string>{"Opravit instalaci"});
  EXPECT_EQ(c->view().Title, "Oprava registrů se nepovedla");
  EXPECT_EQ(c->view().Detail, "elevated step failed");
}

TEST_F(PassFlow, RefusedTokenSignsInOnceMore) {
  ASSERT_TRUE(c->pass(false));
  site->refuseTokens = 1;
  ASSERT_TRUE(c->pass(false));
  EXPECT_EQ(site->devices, 2);
  site->refuseTokens = 2;  // refused again after the new sign-in: the pass fails
  EXPECT_FALSE(c->pass(false));
  EXPECT_EQ(c->view().Title, "Nepodařilo se spojit s tarnok.example");
  EXPECT_TRUE(c->view().CanPlay);
}

TEST_F(PassFlow, TamperedManifestTouchesNothing) {
  ASSERT_TRUE(c->pass(false));
  auto env = nlohmann::json::parse(slurp(root / "rel1" / "release.json"));
  auto payload = *base64Decode(env["payload"].get<std::string>());
  std::string text(payload.begin(), payload.end());
  text.replace(text.find("2026.12.01.1"), 12, "2026.12.01.2");
  env["payload"] = base64Encode(text.data(), text.size());
  put(root / "rel1" / "release.json", env.dump());
  std::string before = slurp(game / "tarnok-updater.json");

  Status st = c->pass(false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(startsWith(st.error().text(), "[podpis] ")) << st.error().text();
  EXPECT_EQ(c->view().Title, "Vydání na webu neprošlo kontrolou podpisu");
  EXPECT_EQ(slurp(game / "tarnok-updater.json"), before);
  expectInstalled();
  ASSERT_EQ(site->reports.size(), 2u);
  EXPECT_EQ(site->reports[1]["result"], "failed");
  EXPECT_EQ(site->reports[1]["release"], "");
}

TEST_F(PassFlow, RepairRestoresAChangedFileAndReportsIt) {
  ASSERT_TRUE(c->pass(false));
  // Give the file a whole-second time (which every platform can set back exactly) and
  // let a pass record it; then change a byte and put size and time back.
  fs::path victim = game / "data" / "f5.mul";
  auto mtime = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(victim)) - std::chrono::hours(1);
  fs::last_write_time(victim, mtime);
  ASSERT_TRUE(c->pass(false));
  std::string data = slurp(victim);
  data[10] ^= 1;
  put(victim, data);
  fs::last_write_time(victim, mtime);

  ASSERT_TRUE(c->pass(false));  // size and time kept: trusted
  EXPECT_TRUE(slurp(victim) != slurp(source / "data" / "f5.mul"));
  ASSERT_TRUE(c->pass(true));
  EXPECT_EQ(c->view().Title, "Instalace opravena");
  expectInstalled();
  ASSERT_EQ(site->reports.size(), 2u);
  EXPECT_EQ(site->reports[1]["result"], "repaired");
  EXPECT_EQ(site->reports[1]["modified"], nlohmann::json::array({"data/f5.mul"}));
}

TEST_F(PassFlow, StalledDownloadFailsThePassButNotTheProgram) {
  // A site that stops sending is a download failure to retry, not the player quitting:
  // Run keeps going, shows the Czech download failure and runs the next pass asked for.
  auto savedRetry = engine::detail::retryUnit;
  engine::detail::retryUnit = std::chrono::milliseconds(1);
  c->api().IdleTimeout = std::chrono::milliseconds(100);
  site->stallBlobs = true;
  AnsweringUI ui;
  c->setUI(&ui);
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    c->Run(nullptr);
    returned = true;
  });
  ASSERT_TRUE(ui.waitFor(*c, [](const View& v) { return v.Stage == StageFailed; }));
  View v = c->view();
  EXPECT_EQ(v.Title, "Stahování se nepovedlo");
  EXPECT_NE(v.Detail.find("web přestal posílat data"), std::string::npos) << v.Detail;
  EXPECT_TRUE(v.CanRetry);
  EXPECT_FALSE(returned);
  ASSERT_EQ(site->reports.size(), 1u);
  EXPECT_EQ(site->reports[0]["result"], "failed");

  site->stallBlobs = false;  // the site recovers; the repair pass asked for now succeeds
  c->Act(actRepair);
  ASSERT_TRUE(ui.waitFor(*c, [](const View& v) { return v.Stage == StageReady; }));
  expectInstalled();
  c->cancel();
  worker.join();
  engine::detail::retryUnit = savedRetry;
}

TEST_F(PassFlow, AbsurdSizesInASignedReleaseAreRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(c->pass(false));
  // A correctly signed release whose sizes add up beyond any 64-bit count.
  resign(root / "rel1", [](nlohmann::json& payload) {
    payload["version"] = "2026.12.01.2";
    for (auto& f : payload["files"])
      if (f["path"] != "settings.ini") f["size"] = INT64_MAX - 5;
  });
  std::string state = slurp(game / "tarnok-updater.json");
  int blobs = site->blobs;

  Status st = c->pass(false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().as<engine::ErrNoSpace>(), nullptr) << st.error().text();
  EXPECT_EQ(site->blobs, blobs);
  EXPECT_EQ(slurp(game / "tarnok-updater.json"), state);
  expectInstalled();
  EXPECT_FALSE(fs::exists(game / ".tarnok-update"));
}

// The release's updater replaces the running program only when it is newer, meant for
// this platform, and the program is the game folder's own TarnokUpdater.exe that differs
// from it, and not a program that was just relaunched. Otherwise the pass goes on with
// the game's files.
TEST_F(PassFlow, SelfUpdateOnlyWhenEveryConditionHolds) {
  const std::string oldExe = "MZ running updater", newExe = "MZ newer updater";
  struct Case {
    const char* what;
    std::string version, platform;  // of the release's updater entry
    std::string runningOn;          // TARNOK_PLATFORM; empty: the default (windows)
    bool afterUpdate;
    std::string program;            // the running program, relative to the test's folder
    bool runningIsNew;              // the running file already holds the entry's content
    bool swaps;
  } cases[] = {
      {"an older updater", appVersionPlus(-1), "", "", false, "game/TarnokUpdater.exe", false, false},
      {"the same version", appVersion, "", "", false, "game/TarnokUpdater.exe", false, false},
      {"an updater for macOS on Windows", appVersionPlus(1), "macos", "", false, "game/TarnokUpdater.exe", false, false},
      {"an updater for Windows on Linux", appVersionPlus(1), "windows", "linux", false, "game/TarnokUpdater.exe", false,
       false},
      {"a program started by a relaunch", appVersionPlus(1), "", "", true, "game/TarnokUpdater.exe", false, false},
      {"a program running as TarnokSetup.exe", appVersionPlus(1), "", "", false, "game/TarnokSetup.exe", false, false},
      {"a program running from another folder", appVersionPlus(1), "", "", false, "elsewhere/TarnokUpdater.exe", false,
       false},
      {"a running file that already is the newer updater", appVersionPlus(1), "", "", false, "game/TarnokUpdater.exe",
       true, false},
      // The same fixture does see a swap when every condition holds.
      {"a newer updater for every platform", appVersionPlus(1), "", "", false, "game/TarnokUpdater.exe", false, true},
      {"a newer updater for macOS on darwin", appVersionPlus(1), "macos", "darwin", false, "game/TarnokUpdater.exe",
       false, true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    offerUpdater(newExe, k.version, k.platform);
    setPlatform(k.runningOn);
    useGame(root / ("game" + std::to_string(++n)));
    fs::path program = game.parent_path() / ("folder" + std::to_string(n)) / k.program;
    if (startsWith(k.program, "game/")) program = game / fs::path(k.program).filename();
    put(program, k.runningIsNew ? newExe : oldExe);
    host->program = pathToUTF8(program);
    host->relaunched.clear();
    c->setAfterUpdate(k.afterUpdate);
    size_t reports = site->reports.size();

    Status st = c->pass(false);

    if (k.swaps) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(ErrCanceled)) << st.error().text();
      EXPECT_EQ(host->relaunched, (std::vector<std::vector<std::string>>{{"--cli", "--after-update"}}));
      EXPECT_EQ(slurp(program), newExe);
      EXPECT_EQ(slurp(game / "TarnokUpdater.exe.old"), oldExe);
      continue;
    }
    EXPECT_TRUE(st) << st.error().text();
    if (!st) continue;  // swapped and relaunched: the pass ended there
    EXPECT_TRUE(host->relaunched.empty());
    EXPECT_EQ(slurp(program), k.runningIsNew ? newExe : oldExe);
    // The pass went on: the game is installed and ready, and nothing failed.
    View v = c->view();
    EXPECT_EQ(v.Stage, StageReady);
    EXPECT_EQ(v.Release, "2026.12.02.1");
    expectInstalled();
    ASSERT_EQ(site->reports.size(), reports + 1);
    EXPECT_EQ(site->reports.back()["result"], "ok") << site->reports.back().dump();
    for (const auto& name : gameFolderNames()) EXPECT_FALSE(endsWith(name, ".old") || endsWith(name, ".new")) << name;
  }
}

// When the new program cannot be started after the swap, the old one is put back under
// its name and the pass goes on with the game's files in the old version.
TEST_F(PassFlow, FailedRelaunchPutsTheOldProgramBack) {
  const std::string oldExe = "MZ running updater", newExe = "MZ newer updater";
  offerUpdater(newExe, appVersionPlus(1), "");
  put(game / "TarnokUpdater.exe", oldExe);
  put(game / "TarnokUpdater.exe.old", "MZ a copy left by an older swap");
  host->program = pathToUTF8(game / "TarnokUpdater.exe");
  host->relaunchResult = Error::New("CreateProcess: access denied");
  std::vector<std::string> logs;
  std::mutex logMu;
  setLogHook([&](std::string_view line) {
    std::lock_guard lk(logMu);
    logs.emplace_back(line);
  });

  ASSERT_TRUE(c->pass(false));

  EXPECT_EQ(host->relaunched.size(), 1u);  // the swap did happen, and the start was tried
  EXPECT_EQ(slurp(game / "TarnokUpdater.exe"), oldExe);
  EXPECT_FALSE(fs::exists(game / "TarnokUpdater.exe.new"));
  for (const auto& name : gameFolderNames()) EXPECT_FALSE(endsWith(name, ".old") || endsWith(name, ".new")) << name;
  View v = c->view();
  EXPECT_EQ(v.Stage, StageReady);
  EXPECT_EQ(v.Title, "Hra je aktuální");
  expectInstalled();
  ASSERT_EQ(site->reports.size(), 2u);
  EXPECT_EQ(site->reports[0]["result"], "failed");
  EXPECT_EQ(site->reports[0]["error"], "[samoaktualizace] CreateProcess: access denied") << site->reports[0].dump();
  EXPECT_EQ(site->reports[1]["result"], "ok");
  std::lock_guard lk(logMu);
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
    return endsWith(line, " self-update failed, continuing: CreateProcess: access denied\n");
  })) << logs.size() << " lines";
}

TEST_F(PassFlow, NoReleaseOnTheSite) {
  site->noRelease = true;
  ASSERT_FALSE(c->pass(false));
  View v = c->view();
  EXPECT_EQ(v.Stage, StageFailed);
  EXPECT_EQ(v.Title, "Na webu zatím není žádné vydání");
  EXPECT_EQ(v.Detail, "Tým ještě nevydal soubory pro nový updater. Zkus to později.");
  EXPECT_FALSE(v.CanPlay);
  EXPECT_TRUE(fs::exists(game / "tarnok-updater.json"));  // the new installation got its state file
}

// Every file operation of a pass, with whether the controller said at that moment that
// files were being replaced: what the window relies on to hold a close back.
struct WriteWatch {
  struct Op {
    std::string op;
    bool writing;
  };
  static inline std::mutex mu;
  static inline Controller* c = nullptr;
  static inline std::vector<Op> ops;
  static inline int quitsBusy = -1;  // what a quit at the first replacing operation was told

  static void hook(const char* op) {
    std::lock_guard lk(mu);
    bool w = c->Writing();
    // The player closes the window just as the replacing begins.
    if (w && quitsBusy < 0) quitsBusy = c->cancelBusy() ? 1 : 0;
    ops.push_back({op, w});
  }
  explicit WriteWatch(Controller& ctl) {
    c = &ctl;
    ops.clear();
    quitsBusy = -1;
    engine::detail::setOpHook(hook);
  }
  ~WriteWatch() { engine::detail::setOpHook(nullptr); }

  // The operations seen while writing, provided they form one unbroken run.
  std::vector<std::string> writingRun() const {
    std::vector<std::string> run;
    size_t i = 0;
    while (i < ops.size() && !ops[i].writing) i++;
    for (; i < ops.size() && ops[i].writing; i++) run.push_back(ops[i].op);
    for (; i < ops.size(); i++) EXPECT_FALSE(ops[i].writing) << "a second writing run at operation " << i;
    return run;
  }
};

// A quit while game files or the program's own file are replaced is told to wait, the
// replacement runs to its end with the switch on all the way, and the files are whole.
TEST_F(PassFlow, QuitWhileReplacingWaitsForTheWholeReplacement) {
  struct Case {
    const char* what;
    bool selfUpdate;
    size_t renames;  // at least this many renames happen while writing
  } cases[] = {
      {"game files put in place", false, 14},
      {"the program's own file swapped", true, 1},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    if (k.selfUpdate) {
      put(root / "updater" / "TarnokUpdater.exe", "MZ newer updater");
      build("2026.12.02.1", "rel2",
            {"--updater", (root / "updater" / "TarnokUpdater.exe").string(), "--updater-version", appVersionPlus(1)});
      site->release = root / "rel2";
      put(game / "TarnokUpdater.exe", "MZ running updater");
      host->program = pathToUTF8(game / "TarnokUpdater.exe");
    }
    WriteWatch watch(*c);
    (void)c->pass(false);

    EXPECT_EQ(WriteWatch::quitsBusy, 1) << "the quit was not told to wait";
    auto run = watch.writingRun();
    EXPECT_GE(std::count(run.begin(), run.end(), "rename"), long(k.renames));
    EXPECT_FALSE(c->Writing()) << "the switch stays on after the replacement";
    EXPECT_FALSE(c->cancelBusy());
    if (k.selfUpdate) {
      EXPECT_EQ(slurp(game / "TarnokUpdater.exe"), "MZ newer updater");
    } else {
      expectInstalled();
      auto st = engine::LoadState(game);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->Release, "2026.12.01.1");
      EXPECT_FALSE(fs::exists(game / ".tarnok-update"));
    }
    TearDown();
  }
}

// Release 2026.12.24.1 built from the source changed (three files altered, one added,
// one of 4 MiB that does not compress) and announced by the installed 2026.12.01.1.
class Preloading : public PassFlow {
 protected:
  void SetUp() override {
    PassFlow::SetUp();
    for (auto& f : fs::recursive_directory_iterator(source))
      if (f.is_regular_file()) before[pathToUTF8(fs::relative(f.path(), source))] = slurp(f.path());
    put(source / "Client.exe", "MZ game client, patch day edition");
    put(source / "data" / "f3.mul", std::string(5000, 'x'));
    put(source / "data" / "f7.mul", "seven");
    std::string noise(4 << 20, '\0');
    uint32_t x = 7;
    for (auto& ch : noise) x = x * 1103515245 + 12345, ch = char(x >> 24);
    put(source / "maps" / "new.mul", noise);
    build("2026.12.24.1", "rel2");
    std::ostringstream o, e;
    ASSERT_EQ(publish::run({"announce", "--key", keyFile(), "--next", (root / "rel2").string(), (root / "rel1").string()},
                           o, e),
              0)
        << e.str();
    c->setUI(&ui);
  }
  void TearDown() override {
    c->cancel();
    if (worker.joinable()) worker.join();
    PassFlow::TearDown();
  }
  static std::string keyFile() {
    const char* src = std::getenv("TARNOK_SOURCE_DIR");
    return std::string(src ? src : TARNOK_TEST_SOURCE_DIR) + "/keys/dev-release.key";
  }
  void start(Controller::Preload mode) {
    c->setPreload(mode);
    worker = std::thread([this] { c->Run(nullptr); });
  }
  // The game as release 2026.12.01.1 left it, and its state naming that release.
  void expectRelease1() {
    for (auto& [path, data] : before) EXPECT_EQ(slurp(game / pathFromUTF8(path)), data) << path;
    EXPECT_FALSE(fs::exists(game / "maps"));
    EXPECT_EQ(engine::LoadState(game)->Release, "2026.12.01.1");
  }
  // Another pass, and the pre-load after it, to their end.
  void passAgain(action a = actRetry) {
    auto asked = [&] {
      std::lock_guard lk(site->mu);
      return site->manifestAsks.size();
    };
    size_t before = asked();
    c->Act(a);
    for (int i = 0; i < 6000 && asked() == before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c->waitIdle();
  }
  bool waitForRelease2() {
    return ui.waitFor(*c, [](const View& v) { return v.Stage == StageReady && v.Release == "2026.12.24.1"; });
  }

  std::map<std::string, std::string> before;
  AnsweringUI ui;
  std::thread worker;
};

TEST_F(Preloading, TheDayDownloadsNothingThatWasPreloaded) {
  start(Controller::Preload::Fetch);
  c->waitIdle();
  EXPECT_EQ(c->view().Preload, "Další verze 2026.12.24.1 je připravená");
  EXPECT_EQ(c->view().Release, "2026.12.01.1");
  expectRelease1();
  EXPECT_TRUE(fs::exists(game / ".tarnok-preload"));
  ASSERT_EQ(site->reports.size(), 1u);

  // Another start finds it all there and downloads nothing.
  int blobs = site->blobs;
  passAgain();
  EXPECT_EQ(c->view().Preload, "Další verze 2026.12.24.1 je připravená");
  EXPECT_EQ(site->blobs, blobs);

  // The day: the site serves release 2, which arrives without a download.
  site->release = root / "rel2";
  c->Act(actRetry);
  ASSERT_TRUE(waitForRelease2());
  EXPECT_EQ(site->blobs, blobs);
  expectInstalled();
  ASSERT_EQ(site->reports.size(), 2u);
  EXPECT_EQ(site->reports[1]["result"], "ok");
  EXPECT_EQ(site->reports[1]["files"], 0) << "only what was downloaded on the day counts";
  EXPECT_EQ(site->reports[1]["bytes"], 0);
  c->waitIdle();
  EXPECT_FALSE(fs::exists(game / ".tarnok-preload")) << "release 2 announces nothing: the folder goes";
  EXPECT_EQ(c->view().Preload, "");
}

TEST_F(Preloading, ElevatedNeverTouchesItAndTheConsoleOnlyTidiesWithoutTheFlag) {
  struct Case {
    Controller::Preload mode;
    bool strayStays, fetched;
  } cases[] = {
      {Controller::Preload::Off, true, false},
      {Controller::Preload::Tidy, false, false},
      {Controller::Preload::Fetch, false, true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(int(k.mode));
    SetUp();
    put(game / ".tarnok-preload" / "ab" / "stray.raw", "left by an older announcement");
    start(k.mode);
    c->waitIdle();
    ASSERT_EQ(c->view().Stage, StageReady);
    expectRelease1();
    EXPECT_EQ(fs::exists(game / ".tarnok-preload" / "ab" / "stray.raw"), k.strayStays);
    auto st = engine::LoadState(game);
    ASSERT_TRUE(st);
    bool fetched = false;
    for (auto& e : fs::recursive_directory_iterator(game))
      fetched |= endsWith(pathToUTF8(e.path().filename()), ".raw") && e.path().filename() != "stray.raw";
    EXPECT_EQ(fetched, k.fetched);
    EXPECT_EQ(c->view().Preload.empty(), !k.fetched);
    TearDown();
  }
}

TEST_F(Preloading, AnyActionStopsItAndItResumesAfter) {
  auto savedRetry = engine::detail::retryUnit;
  engine::detail::retryUnit = std::chrono::milliseconds(1);
  c->setPreload(Controller::Preload::Fetch);
  ASSERT_TRUE(c->pass(false));  // installed; the pre-load comes with the worker's passes
  site->stallBlobs = true;      // and hangs on a silent site...
  start(Controller::Preload::Fetch);
  ASSERT_TRUE(ui.waitFor(*c, [](const View& v) { return !v.Preload.empty(); }));
  EXPECT_EQ(c->view().Preload, "Další verze 2026.12.24.1: staženo 0 %");
  int blobs = site->blobs;
  site->stallBlobs = false;
  passAgain(actRepair);  // ...until the player asks for a repair, which comes first
  expectRelease1();
  EXPECT_EQ(c->view().Preload, "Další verze 2026.12.24.1 je připravená");
  EXPECT_GT(site->blobs, blobs);
  site->release = root / "rel2";
  int ready = site->blobs;
  c->Act(actRetry);
  ASSERT_TRUE(waitForRelease2());
  EXPECT_EQ(site->blobs, ready);
  expectInstalled();
  engine::detail::retryUnit = savedRetry;
}

// After Play the window is gone and nobody would notice a pre-load that moves nothing:
// after the limit the worker ends (and with it the process), the game as it was.
TEST_F(Preloading, WithoutTheWindowAPreloadThatMovesNothingEnds) {
  {
    std::lock_guard lk(site->mu);
    site->stallShas.insert(crypto::sha256Hex(slurp(source / "maps" / "new.mul")));
  }
  c->setStuckLimit(std::chrono::milliseconds(400));
  start(Controller::Preload::Fetch);
  bool background = false;
  for (int i = 0; i < 3000 && !background; i++) {
    background = c->continueInBackground();
    if (!background) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(background) << "the pre-load started";
  EXPECT_TRUE(c->waitStopped(std::chrono::seconds(60))) << "the worker ends by itself";
  expectRelease1();
}

#ifndef _WIN32
// A disk with room for the game but not for the whole next release besides the update's
// margin: what fits comes now, the rest on the day, the status says so and never
// "ready", and the pass is not failed.
TEST_F(Preloading, OnASmallDiskWhatFitsComesAndTheRestWaitsForTheDay) {
  fs::create_directories(game);
  if (geteuid() != 0 || mount("tarnok-test", game.c_str(), "tmpfs", 0, "size=68m") != 0)
    GTEST_SKIP() << "cannot mount a small disk here";
  struct Unmount {
    fs::path p;
    ~Unmount() { umount(p.c_str()); }
  } unmount{game};
  start(Controller::Preload::Fetch);
  c->waitIdle();
  View v = c->view();
  EXPECT_EQ(v.Stage, StageReady);
  EXPECT_EQ(v.Title, "Hra je aktuální");
  EXPECT_TRUE(startsWith(v.Preload, "Další verze 2026.12.24.1: staženo ")) << v.Preload;
  EXPECT_TRUE(endsWith(v.Preload, " % (zbytek v den vydání, málo místa na disku)")) << v.Preload;
  expectRelease1();
  int held = 0;
  for (auto& e : fs::recursive_directory_iterator(game / ".tarnok-preload"))
    held += endsWith(pathToUTF8(e.path().filename()), ".raw");
  EXPECT_GT(held, 0) << "the small contents that fit are pre-loaded";
  c->cancel();
  worker.join();
}
#endif

}  // namespace
}  // namespace tarnok::app
