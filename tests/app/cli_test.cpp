/*
 * Drives the console front end against a real Controller whose pass is a scripted lambda, then
 * compares the exit code and the printed text. The pass changes the view on the controller's
 * worker, the front end turns those changes into lines, and runCLI returns a code: 0 ready, 1
 * failed, 2 refused, 3 ended without a result. Input and output are string streams, so no real
 * console is needed.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/os.h"

namespace tarnok::app {
namespace {

using namespace std::chrono_literals;

// Thread-safe enough for the test: the console front end writes under its own lock,
// and the test reads only after runCLI has returned and the worker has gone quiet.
std::shared_ptr<Controller> controllerWith(Controller::PassFn pass) {
  auto c = std::make_shared<Controller>("https://x.example", release::Keys{}, "C:\\Hry\\Tarnok");
  c->setPass(std::move(pass));
  return c;
}

// Publishes the final success view that makes runCLI return 0. The release text reappears in the
// closing line after "hra".
void ready(Controller& c, const std::string& release) {
  c.set([&](View& v) {
    v.Stage = StageReady;
    v.Title = "Hra je aktuální";
    v.Detail = "nic nového";
    v.Release = release;
  });
}

TEST(Console, UpToDatePassPrintsOneHeadingPerChangeAndEndsReady) {
  auto c = controllerWith(nullptr);
  // The pass captures a raw pointer on purpose: a shared_ptr held by a pass that the controller
  // stores would keep the controller alive for ever.
  c->setPass([c = c.get()](bool) -> Status {
    c->working("Kontroluji aktualizace", "Spojuji se s tarnok.example.");
    c->working("Kontroluji aktualizace", "Spojuji se s tarnok.example.");  // same heading: printed once
    c->working("Kontroluji soubory hry", "");
    ready(*c, "2026.12.01.1");
    return {};
  });
  std::ostringstream out, err;
  std::istringstream in;
  int code = runCLI(c, nullptr, false, out, in, err);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.str(),
            "Kontroluji aktualizace… Spojuji se s tarnok.example.\n"
            "Kontroluji soubory hry… \n"
            "Hra je aktuální – nic nového (hra 2026.12.01.1, updater " +
                std::string(appVersion) + ")\n");
}

TEST(Console, RepairAwaitsTwoFinalStagesAndReturnsTheSecond) {
  auto c = controllerWith(nullptr);
  std::atomic<int> passes = 0;
  c->setPass([c = c.get(), &passes](bool repair) -> Status {
    // Passes count from 1: the first is the ordinary start-up check, the second the requested
    // repair. The first ends ready, so exit code 1 shows that its result was not taken for the
    // answer.
    int n = ++passes;
    EXPECT_EQ(repair, n == 2);
    if (n == 1) {
      ready(*c, "1");
      return {};
    }
    c->fail("Kontrola souborů se nepovedla", Error::New("rozbité"), false);
    return Error::New("rozbité");
  });
  std::ostringstream out, err;
  std::istringstream in;
  EXPECT_EQ(runCLI(c, nullptr, true, out, in, err), 1);
  EXPECT_EQ(passes, 2);
  EXPECT_NE(out.str().find("CHYBA: Kontrola souborů se nepovedla – rozbité\n"), std::string::npos) << out.str();
}

TEST(Console, FreshInstallIsRefused) {
  auto c = controllerWith(nullptr);
  std::ostringstream out, err;
  std::istringstream in;
  // A non-null install step means that nothing is installed yet. The refusal goes to the error
  // stream alone, and no pass runs.
  EXPECT_EQ(runCLI(c, [](const std::string&) -> Status { return {}; }, false, out, in, err), 2);
  EXPECT_EQ(err.str(), "Instalace v konzoli není: spusť TarnokSetup.exe bez --cli, nebo zadej --dir.\n");
  EXPECT_EQ(out.str(), "");
}

TEST(Console, LoopEndingEarlyGivesThree) {
  auto c = controllerWith(nullptr);
  c->setPass([c = c.get()](bool) -> Status {
    c->cancel();  // as after a self-update relaunch
    return ErrCanceled;
  });
  std::ostringstream out, err;
  std::istringstream in;
  EXPECT_EQ(runCLI(c, nullptr, false, out, in, err), 3);
}

TEST(Console, SignInHeadingAndProgressLines) {
  auto c = controllerWith(nullptr);
  c->setPass([c = c.get()](bool) -> Status {
    c->set([](View& v) {
      v.Stage = StageSignIn;
      v.Title = "Přihlášení";
      v.Code = "WDJB-MJHT";
      v.URL = "https://tarnok.example/device";
    });
    // Signed in: the view keeps the sign-in stage with the code cleared; nothing is printed.
    c->set([](View& v) { v.Code = ""; });
    // The heading comes from working; the progress callback then adds indented lines below it.
    c->working("Stahuji", "");
    auto p = c->progress("Stahuji");
    p(0, 1000, "a");
    std::this_thread::sleep_for(150ms);
    p(500, 1000, "b");  // within a second of the previous line: not printed
    std::this_thread::sleep_for(1100ms);
    // About 1250 ms after the first line, so it is printed. 999 of 1000 shows as 99 %, cut down
    // and not rounded to 100, while the sizes do round to 1 kB.
    p(999, 1000, "c");
    ready(*c, "r");
    return {};
  });
  std::ostringstream out, err;
  std::istringstream in;
  EXPECT_EQ(runCLI(c, nullptr, false, out, in, err), 0);
  std::string want =
      "\nPřihlášení\n  kód: WDJB-MJHT\n  potvrď na: https://tarnok.example/device\n\n"
      "Stahuji… \n"
      "    0 %  0 kB z 1 kB · a\n"
      "   99 %  1 kB z 1 kB · c\n";
  // Only the beginning is compared, because the closing line follows it.
  EXPECT_EQ(out.str().substr(0, want.size()), want) << out.str();
}

TEST(Console, AskAnswersYesOnlyForA) {
  struct {
    const char* input;
    bool want;
  } cases[] = {{"a\n", true}, {"  Ano \n", true}, {"A", true}, {"n\n", false}, {"\n", false}, {"", false},
               {"yes\n", false}};
  // Case and surrounding blanks do not matter, and "A" without a newline still counts. An empty
  // line or the end of input means no, so an unattended run agrees to nothing.
  for (auto& tc : cases) {
    Controller c("https://x.example", {}, "dir");
    std::ostringstream out;
    std::istringstream in(tc.input);
    cliUI ui(c, out, in);
    EXPECT_EQ(ui.Ask("Otázka", "Obnovit?"), tc.want) << tc.input;
    EXPECT_EQ(out.str(), "Otázka\nObnovit? [a/N] ");
  }
}

}  // namespace
}  // namespace tarnok::app
