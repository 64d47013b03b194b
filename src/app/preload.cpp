// The next release's pre-load: after a pass has reached the ready view, the contents of
// the release the manifest announces are fetched into the pre-load folder by the
// update's own road, while the game stays playable and the view stays ready. Any
// action of the player stops it; what arrived is kept for the next start.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <atomic>

#include "app/controller.h"
#include "app/fetcher.h"
#include "app/pass.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/fetch.h"
#include "engine/preload.h"
#include "engine/reuse.h"
#include "engine/space.h"

namespace tarnok::app {

namespace {

std::string percentText(int64_t done, int64_t total) {
  int64_t pct = total > 0 ? std::min<int64_t>(99, done * 100 / total) : 0;
  return cat(pct, " %");
}

}  // namespace

void Controller::tidyPreload() {
  if (!ready_ || preloadMode_ == Preload::Off) return;
  const release::Release& rel = ready_->rel;
  if (!rel.NextIgnored.empty()) logLine("next release ignored: " + rel.NextIgnored);
  engine::ClearStalePreload(pathFromUTF8(view().Dir), rel, platform());
}

void Controller::preloadNext() {
  std::optional<Ready> ready = std::exchange(ready_, std::nullopt);
  if (!ready || preloadMode_ != Preload::Fetch) return;
  const release::Release& rel = ready->rel;
  const std::filesystem::path dir = pathFromUTF8(view().Dir);
  if (!rel.Next) return;

  const std::string name = "Další verze " + rel.Next->Version;
  auto show = [&](const std::string& text) { set([&](View& v) { v.Preload = text; }); };
  int waiting = 0;
  engine::Plan all = engine::PlanPreload(dir, rel, ready->st, platform(), &waiting);
  if (all.Need.empty()) {
    // What something planted keeps out waits for the day without a word; "ready" only
    // when every content is here.
    show(waiting ? "" : name + " je připravená");
    return;
  }
  // On a small disk what fits comes now, largest first, and the rest on the day.
  engine::Plan plan = all;
  if (Status s = engine::CheckSpace(dir, engine::SpaceNeeded(dir, all, 4, engine::kPreload)); !s) {
    plan = engine::FitPreload(all, engine::freeBytes(dir));
    logLine(cat("preload of release ", rel.Next->Version, ": ", s.error().text(), "; ", plan.Need.size(), " of ",
                all.Need.size(), " contents fit"));
  }
  const bool partial = plan.Need.size() < all.Need.size();
  const std::string rest = partial ? " (zbytek v den vydání, málo místa na disku)" : "";
  if (plan.Need.empty()) {
    show(name + " se stáhne až v den vydání (málo místa na disku)");
    return;
  }

  tarnok::Cancel stop;
  {
    std::lock_guard lk(qmu_);
    if (!actions_.empty()) return;  // the player has asked for something already
    stop = ctx_.child();
    preloadStop_ = stop;
    preloading_ = true;
  }
  logLine(cat("preload of release ", rel.Next->Version, ": ", plan.Need.size(), " contents, ", plan.ZBytes,
              " B to download"));
  // Percentages are of everything still to come, so a partial pre-load never shows 100.
  const int64_t whole = std::max<int64_t>(all.ZBytes, 1);
  show(name + ": staženo 0 %" + rest);
  struct Throttle {
    std::mutex mu;
    Clock::time_point last{};
    std::atomic<int64_t> done{0};
    std::atomic<Clock::rep> moved{Clock::now().time_since_epoch().count()};
  };
  auto t = std::make_shared<Throttle>();
  engine::Progress progress = [&, t](int64_t done, int64_t, const std::string&) {
    auto now = Clock::now();
    if (done > t->done.exchange(done)) t->moved.store(now.time_since_epoch().count());
    std::lock_guard lk(t->mu);
    if (now - t->last < std::chrono::milliseconds(250)) return;
    t->last = now;
    show(name + ": staženo " + percentText(done, whole) + rest);
  };
  // Without the window nobody would ever notice a pre-load that no longer moves: after
  // kStuckPreload without a byte the process ends, keeping what arrived.
  const Clock::duration look = std::min<Clock::duration>(std::chrono::seconds(5), stuckLimit_ / 4);
  std::thread stuck([&, t] {
    while (stop.sleep(look)) {
      auto since = Clock::now() - Clock::time_point(Clock::duration(t->moved.load()));
      bool alone;
      {
        std::lock_guard lk(qmu_);
        alone = background_;
      }
      if (alone && since >= stuckLimit_) {
        logLine(cat("preload of release ", rel.Next->Version, ": no progress for ",
                    std::chrono::duration_cast<std::chrono::seconds>(since).count(), " s without the window; ending"));
        ctx_.cancel();
        return;
      }
    }
  });
  // The site trickling a byte now and then must not keep it alive either: its downloads
  // keep the mirrors' floor here, which no player waits for.
  engine::CopyLocal(stop, dir, plan, engine::kPreload);
  ClientFetcher fetcher(api_, usableMirrors(rel.Mirrors), true);
  Status s = engine::Fetch(stop, dir, plan, fetcher, 4, progress, nullptr, engine::kPreload);
  {
    std::lock_guard lk(qmu_);
    preloading_ = false;
  }
  bool stopped = stop.cancelled();
  stop.cancel();  // releases the derived token, and the watcher
  stuck.join();
  if (s) {
    logLine(cat("preload of release ", rel.Next->Version, partial ? " done as far as the disk allows" : " complete"));
    if (partial) show(name + ": staženo " + percentText(plan.ZBytes, whole) + rest);
    else show(waiting ? "" : name + " je připravená");
  } else if (stopped) {
    logLine(cat("preload of release ", rel.Next->Version, " stopped; what arrived is kept"));
  } else {
    logLine(cat("preload of release ", rel.Next->Version, " failed: ", s.error().text()));
    show(name + " se dostáhne při příštím spuštění");
  }
}

}  // namespace tarnok::app
