#include "app/cli.h"

#include <cstdlib>
#include <thread>

#include "app/browser.h"
#include "app/os.h"
#include "base/strings.h"

namespace tarnok::app {

void cliUI::Changed() {
  View v = c_.view();
  std::lock_guard lk(mu_);
  std::string key = std::to_string(static_cast<int>(v.Stage)) + v.Title + v.Code;
  bool headed = key != lastKey_;
  if (!headed) {
    auto now = Clock::now();
    // Only a step under way has progress: the ready view keeps its full bar while the
    // next release's pre-load changes its status line.
    if (v.Stage == StageWorking && v.Total > 0 && (lastProg_ == Clock::time_point{} || now - lastProg_ > std::chrono::seconds(1))) {
      lastProg_ = now;
      char pct[16];
      std::snprintf(pct, sizeof pct, "%3lld", static_cast<long long>(v.Done * 100 / v.Total));
      out_ << "  " << pct << " %  " << v.Detail << "\n" << std::flush;
    }
  } else {
    lastKey_ = key;
    switch (v.Stage) {
      case StageSignIn:
        // The sign-in view stays after success with its code cleared: nothing to show then.
        if (!v.Code.empty())
          out_ << "\n" << v.Title << "\n  kód: " << v.Code << "\n  potvrď na: " << v.URL << "\n\n";
        break;
      case StageReady:
        out_ << v.Title << " – " << v.Detail << " (hra " << v.Release << ", updater " << appVersion << ")\n";
        break;
      case StageFailed:
        out_ << "CHYBA: " << v.Title << " – " << v.Detail << "\n";
        break;
      default:
        out_ << v.Title << "… " << v.Detail << "\n";
    }
    out_ << std::flush;
  }
  // A final stage counts once, when it is shown. Offering it on every call into a queue
  // of one could drop the second pass's stage of --repair when both passes end before
  // the main thread looks, and runCLI would then wait forever.
  // The pre-load's progress once a second, as a download's; its outcome always.
  if (v.Preload != lastPreload_ && !v.Preload.empty()) {
    auto now = Clock::now();
    bool progress = v.Preload.find(": staženo ") != std::string::npos;
    if (!progress || lastPreloadAt_ == Clock::time_point{} || now - lastPreloadAt_ > std::chrono::seconds(1)) {
      lastPreload_ = v.Preload;
      lastPreloadAt_ = now;
      out_ << "  " << v.Preload << "\n" << std::flush;
    }
  }
  if (headed && (v.Stage == StageReady || v.Stage == StageFailed)) {
    std::lock_guard dl(dmu_);
    done_.push_back(v.Stage);
    dcv_.notify_all();
  }
}

bool cliUI::Ask(const std::string& title, const std::string& text) {
  {
    std::lock_guard lk(mu_);
    out_ << title << "\n" << text << " [a/N] " << std::flush;
  }
  std::string line;
  if (!std::getline(in_, line)) return false;
  std::string answer = toLower(trimSpace(line));
  return startsWith(answer, "a");
}

void cliUI::OpenURL(const std::string& url) {
  const char* no = std::getenv("TARNOK_NO_BROWSER");
  if (no && *no) return;
  openBrowser(url);
}

std::optional<Stage> cliUI::nextFinal() {
  std::unique_lock lk(dmu_);
  dcv_.wait(lk, [&] { return !done_.empty() || finished_; });
  if (!done_.empty()) {
    Stage s = done_.front();
    done_.pop_front();
    return s;
  }
  return std::nullopt;
}

void cliUI::finished() {
  std::lock_guard lk(dmu_);
  finished_ = true;
  dcv_.notify_all();
}

bool cliUI::waitFinished(std::chrono::milliseconds limit) {
  std::unique_lock lk(dmu_);
  return dcv_.wait_for(lk, limit, [&] { return finished_; });
}

int runCLI(const std::shared_ptr<Controller>& c, const InstallStep& install, bool repair, std::ostream& out,
           std::istream& in, std::ostream& err) {
  if (install) {
    err << "Instalace v konzoli není: spusť TarnokSetup.exe bez --cli, nebo zadej --dir.\n" << std::flush;
    return 2;
  }
  auto ui = std::make_shared<cliUI>(*c, out, in);
  c->setUI(ui.get());
  // The worker keeps the controller and the front end alive while it runs.
  std::thread worker([c, ui] {
    c->Run(nullptr);
    ui->finished();
  });
  int awaited = 1;
  if (repair) {
    c->Act(actRepair);
    awaited = 2;
  }
  int code = 1;
  Stage last = StageFailed;
  int i = 0;
  for (; i < awaited; i++) {
    auto s = ui->nextFinal();
    if (!s) break;
    last = *s;
  }
  code = i < awaited ? 3 : last == StageReady ? 0 : 1;
  // With --preload the next release's contents are fetched before the console returns.
  if (code == 0 && c->preloadMode() == Controller::Preload::Fetch) c->waitIdle();
  c->cancel();
  c->Act(actQuit);
  // The process ends only after the worker has returned: Wine may report a process that
  // exits while one of its threads is still ending as killed, and a launcher reading the
  // exit code would see a crash. A cancelled worker returns promptly; the limit only
  // guards against a stuck system call.
  if (ui->waitFinished(std::chrono::seconds(15))) worker.join();
  else worker.detach();
  return code;
}

}  // namespace tarnok::app
