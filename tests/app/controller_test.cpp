/*
 * Tests the controller's loop, view and cancellation without a window, a server or a real install.
 * Most cases run Run on a worker thread with a scripted pass, send actions from the test thread
 * and join the worker before they read the results. Passes can hold a pass open, so that actions,
 * a quit or a cancel arrive at a known moment, and RecordingUI keeps a copy of the view at every
 * change. The last test covers a separate decision: with whose rights the game is started.
 */
#include "app/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/browser.h"
#include "app/texts.h"

namespace tarnok::app {
namespace {

using namespace std::chrono_literals;

struct RecordingUI : UI {
  Controller& c;
  std::mutex mu;
  std::vector<View> seen;
  explicit RecordingUI(Controller& c) : c(c) {}
  bool Ask(const std::string&, const std::string&) override { return false; }
  void Changed() override {
    View v = c.view();
    // The view is copied before mu is taken, so no controller code runs while this lock is held.
    // Changed may come from the worker while the test calls views().
    std::lock_guard lk(mu);
    seen.push_back(v);
  }
  void OpenURL(const std::string&) override {}
  std::vector<View> views() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// A pass that records its repair switch and blocks until released.
struct Passes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> runs;
  int released = 0;
  bool block = false;

  // The returned pass refers to this object and to the controller, so both must outlive the
  // worker; the tests join it before either goes out of scope.
  Controller::PassFn fn(Controller& c) {
    return [this, &c](bool repair) -> Status {
      std::unique_lock lk(mu);
      runs.push_back(repair);
      // Passes are numbered from 1 in order of arrival; the number decides which release call lets
      // this one go.
      size_t me = runs.size();
      cv.notify_all();
      // Cancelling the controller does not signal cv. A test that cancels a blocked pass must
      // notify cv itself, or the pass sleeps on.
      if (block) cv.wait(lk, [&] { return released >= static_cast<int>(me) || c.ctx().cancelled(); });
      if (c.ctx().cancelled()) return c.ctx().err();
      return {};
    };
  }
  void waitRuns(size_t n) {
    std::unique_lock lk(mu);
    // A failed ASSERT leaves only this helper; the calling test goes on. The ten seconds keep a
    // lost pass from hanging the run.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return runs.size() >= n; })) << "runs: " << runs.size();
  }
  void release(int n) {
    std::lock_guard lk(mu);
    // This is a level, not a number of permits: release(100) frees passes 1 to 100, including
    // those that have not started yet.
    released = n;
    cv.notify_all();
  }
};

TEST(Controller, NewControllerStartsWorking) {
  Controller c("https://x.example", {}, "C:\\Games\\Tarnok");
  View v = c.view();
  EXPECT_EQ(v.Stage, StageWorking);
  EXPECT_EQ(v.Title, "Tarnok Updater");
  EXPECT_EQ(v.Dir, "C:\\Games\\Tarnok");
  EXPECT_TRUE(v.Detail.empty());
  EXPECT_FALSE(v.CanRetry || v.CanPlay || v.CanRepair);
}

TEST(Controller, ActionsQueueDuringAPassAndAFifthIsDropped) {
  Controller c("https://x.example", {}, "dir");
  Passes p;
  p.block = true;
  c.setPass(p.fn(c));
  std::thread worker([&] { c.Run(nullptr); });
  p.waitRuns(1);
  // Four actions fit in the queue while the first pass is blocked. The runs are then false for the
  // start, true for repair, false for retry, false for install, which without an install step is a
  // plain pass, and true for the second repair. The last retry is lost.
  for (action a : {actRepair, actRetry, actInstall, actRepair, actRetry}) c.Act(a);
  p.release(100);
  p.waitRuns(5);
  std::this_thread::sleep_for(50ms);  // a dropped fifth action would start a sixth pass here
  c.Act(actQuit);
  worker.join();
  EXPECT_EQ(p.runs, (std::vector<bool>{false, true, false, false, true}));
}

TEST(Controller, InstallStageIgnoresOtherActionsAndShowsRawFailure) {
  Controller c("https://x.example", {}, "C:\\Hry\\Tarnok");
  RecordingUI ui(c);
  c.setUI(&ui);
  Passes p;
  c.setPass(p.fn(c));
  std::atomic<int> installs = 0;
  std::thread worker([&] {
    c.Run([&](const std::string& dir) -> Status {
      EXPECT_EQ(dir, "C:\\Hry\\Tarnok");
      // Only the first call fails, so the same Run must survive a failure and offer the install
      // again.
      if (++installs == 1) return Error::New("přístup odepřen: raw text that is not made friendly");
      return {};
    });
  });
  // Both actions are used up at the install stage without starting a pass or changing the view,
  // which is why views[1] below is already the running install.
  c.Act(actRetry);
  c.Act(actRepair);
  c.Act(actInstall);
  // Wait for the failed install to show, then install again.
  for (int i = 0; i < 500 && c.view().Title != "Instalace se nepovedla"; i++) std::this_thread::sleep_for(10ms);
  View failed = c.view();
  EXPECT_EQ(failed.Stage, StageInstall);
  EXPECT_EQ(failed.Detail, "přístup odepřen: raw text that is not made friendly");
  EXPECT_TRUE(p.runs.empty());
  c.Act(actInstall);
  // The first pass starts only after the second install has succeeded.
  p.waitRuns(1);
  c.Act(actQuit);
  worker.join();
  EXPECT_EQ(installs, 2);
  auto views = ui.views();
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(views[0].Stage, StageInstall);
  EXPECT_EQ(views[0].Title, "Instalace Tarnoku");
  EXPECT_EQ(views[0].Detail, "Hra se nainstaluje do složky níže. Potom se přihlásíš svým účtem z " + defaultSiteHost() +
                                 " a updater stáhne soubory hry.");
  EXPECT_EQ(views[1].Title, "Instaluji");
  EXPECT_EQ(views[1].Detail, "Potvrď prosím dotaz Windows (správce).");
}

TEST(Controller, QuitDuringInstallStageEndsRun) {
  Controller c("https://x.example", {}, "dir");
  Passes p;
  c.setPass(p.fn(c));
  // The install step would succeed, so a quit mistaken for an install would show up as a recorded
  // pass.
  std::thread worker([&] { c.Run([](const std::string&) -> Status { return {}; }); });
  c.Act(actQuit);
  worker.join();
  EXPECT_TRUE(p.runs.empty());
}

TEST(Controller, CancelDuringAPassEndsRunWithoutAnAction) {
  Controller c("https://x.example", {}, "dir");
  Passes p;
  p.block = true;
  c.setPass(p.fn(c));
  std::thread worker([&] { c.Run(nullptr); });
  p.waitRuns(1);
  c.cancel();
  {
    // Taking the lock first closes a gap: the pass either has yet to test its condition and will
    // see the cancel, or is already waiting and gets the notification.
    std::lock_guard lk(p.mu);
    p.cv.notify_all();
  }
  worker.join();  // would hang if Run waited for an action
  EXPECT_EQ(p.runs.size(), 1u);
}

TEST(Controller, AQuitDuringTheInstallStepWaitsForItAndStartsNothingAfter) {
  Controller c("https://x.example", {}, "dir");
  Passes p;
  c.setPass(p.fn(c));
  std::mutex mu;
  std::condition_variable cv;
  // A handshake under mu: entered tells the test that the step is running, and leave keeps it
  // there while the checks are made.
  bool entered = false, leave = false;
  std::thread worker([&] {
    c.Run([&](const std::string&) -> Status {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return leave; });
      return {};
    });
  });
  EXPECT_FALSE(c.Installing());
  c.Act(actInstall);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
  }
  EXPECT_TRUE(c.Installing());
  // The install step does not count as writing, yet cancelBusy reports either of them as a reason
  // to wait.
  EXPECT_FALSE(c.Writing());
  EXPECT_TRUE(c.cancelBusy());  // the front end must wait for the step
  // Once cancelled, the controller refuses to begin writing, so no new write can start behind a
  // front end that is closing.
  EXPECT_FALSE(c.beginWriting());
  {
    std::lock_guard lk(mu);
    leave = true;
    cv.notify_all();
  }
  worker.join();
  EXPECT_FALSE(c.Installing());
  EXPECT_FALSE(c.cancelBusy());
  EXPECT_TRUE(p.runs.empty());  // a successful install after a quit starts no pass
}

TEST(Controller, WritingBegunBeforeAQuitKeepsTheFrontEndWaiting) {
  Controller c("https://x.example", {}, "dir");
  ASSERT_TRUE(c.beginWriting());
  EXPECT_TRUE(c.Writing());
  // The cancel does not break off a write already begun: the front end has to wait until
  // endWriting, and after that no further write may begin.
  EXPECT_TRUE(c.cancelBusy());
  c.endWriting();
  EXPECT_FALSE(c.cancelBusy());
  EXPECT_FALSE(c.beginWriting());
  EXPECT_FALSE(c.Writing());
}

TEST(Controller, FailedPassWaitsForTheNextAction) {
  Controller c("https://x.example", {}, "dir");
  std::atomic<int> runs = 0;
  c.setPass([&](bool) -> Status {
    runs++;
    return Error::New("boom");
  });
  std::thread worker([&] { c.Run(nullptr); });
  for (int i = 0; i < 500 && runs < 1; i++) std::this_thread::sleep_for(10ms);
  // Gives a loop that wrongly repeats a failed pass by itself the time to be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs, 1);
  c.Act(actRetry);
  for (int i = 0; i < 500 && runs < 2; i++) std::this_thread::sleep_for(10ms);
  c.cancel();
  worker.join();
  EXPECT_EQ(runs, 2);
}

TEST(Controller, WorkingAndFailKeepWhatTheyShould) {
  Controller c("https://x.example", {}, "dir");
  // Every field gets a value other than its default, so that a reset and a kept value can be told
  // apart.
  c.set([](View& v) {
    v.URL = "u";
    v.Account = "hrac";
    v.Release = "2026.01.01.1";
    v.Done = 7;
    v.Total = 9;
    v.Code = "ABCD-EFGH";
    v.CanPlay = v.CanRepair = true;
  });
  c.fail("Titulek", Error::New("důvod"), true);
  View f = c.view();
  EXPECT_EQ(f.Stage, StageFailed);
  EXPECT_EQ(f.Detail, "důvod");
  EXPECT_TRUE(f.CanRetry && f.CanPlay);
  EXPECT_FALSE(f.CanRepair);
  // A failure clears the total but leaves the done count; working is what sets that back to 0.
  EXPECT_EQ(f.Done, 7);
  EXPECT_EQ(f.Total, 0);
  EXPECT_EQ(f.Code, "");
  EXPECT_EQ(f.Account, "hrac");

  c.working("Kontroluji", "detail");
  View w = c.view();
  EXPECT_EQ(w.Stage, StageWorking);
  EXPECT_EQ(w.Done, 0);
  EXPECT_FALSE(w.CanRetry || w.CanPlay);
  EXPECT_EQ(w.URL, "u");
  EXPECT_EQ(w.Release, "2026.01.01.1");
  EXPECT_EQ(w.Dir, "dir");
}

TEST(Controller, ProgressIsThrottledButTheLastReportAlwaysShows) {
  Controller c("https://x.example", {}, "dir");
  RecordingUI ui(c);
  c.setUI(&ui);
  auto report = c.progress("Stahuji");
  // The first report of a callback shows at once, whatever its numbers are.
  report(0, 2097152, "a.mul");
  report(1048576, 2097152, "b.mul");  // within 100 ms: dropped
  EXPECT_EQ(ui.views().size(), 1u);
  report(2097152, 2097152, "c.mul");  // reaches the total: shown
  auto views = ui.views();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].Detail, "2,0 MB z 2,0 MB · c.mul");
  EXPECT_EQ(views[1].Title, "Stahuji");
  // Longer than the 100 ms limit, so the next report shows although it is neither the first nor
  // the last.
  std::this_thread::sleep_for(120ms);
  report(1048576, 2097152, "d.mul");
  EXPECT_EQ(ui.views().size(), 3u);
  // A new callback starts afresh.
  auto other = c.progress("Ověřuji");
  other(1, 10, "x");
  EXPECT_EQ(ui.views().size(), 4u);
}

TEST(Controller, GameInstalledLooksForClientExe) {
  // The folder name is fixed, so remains of an aborted run are removed before the first check.
  auto dir = std::filesystem::temp_directory_path() / "tarnok-controller-game";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Controller c("https://x.example", {}, dir.string());
  EXPECT_FALSE(c.gameInstalled());
  // Two bytes are enough: the file's presence is what counts, not whether it could run.
  std::ofstream(dir / "Client.exe") << "MZ";
  EXPECT_TRUE(c.gameInstalled());
  std::filesystem::remove_all(dir);
}

// The game leaves an updater started as administrator with the shell's ordinary rights
// wherever the shell has them (UAC on), never with ours: without the shell's token it is
// not started at all. An unelevated updater starts it as it runs.
TEST(GameStart, WithThePlayersRightsOrNotAtAll) {
  struct {
    bool elevated;
    // The three flags are, in order, known, elevated and token, as the failure message prints
    // them.
    Shell shell;
    GameStart want;
  } cases[] = {
      {true, {true, false, true}, GameStart::ShellsToken},  // "Run as administrator" with UAC on
      {true, {true, true, true}, GameStart::Direct},        // UAC off: the shell has full rights too
      {true, {true, true, false}, GameStart::Direct},       // UAC off, the token not needed
      {true, {false, false, false}, GameStart::Refused},    // no shell window, or its process cannot be opened
      {true, {true, false, false}, GameStart::Refused},     // UAC on, duplicating its token failed
      {false, {false, false, false}, GameStart::Direct},    // an ordinary start
      {false, {true, false, true}, GameStart::Direct},
  };
  // How the rows decide: an unelevated updater starts the game directly whatever the shell is. An
  // elevated one refuses if the shell is unknown, starts directly if the shell is elevated too,
  // and otherwise needs the shell's token or refuses.
  for (auto& c : cases)
    EXPECT_EQ(gameStart(c.elevated, c.shell), c.want)
        << c.elevated << c.shell.known << c.shell.elevated << c.shell.token;
}

}  // namespace
}  // namespace tarnok::app
