// The next release's pre-load: after a pass has reached the ready view, the contents of
// the release the manifest announces are fetched into the pre-load folder by the
// update's own road, while the game stays playable and the view stays ready. Any
// action of the player stops it; what arrived is kept for the next start.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/controller.h"
#include "app/fetcher.h"
#include "app/pass.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/fetch.h"
#include "engine/preload.h"
#include "engine/space.h"

namespace tarnok::app {

namespace {

std::string percentText(int64_t done, int64_t total) {
  int64_t pct = total > 0 ? std::min<int64_t>(99, done * 100 / total) : 0;
  return cat(pct, " %");
}

}  // namespace

void Controller::preloadNext() {
  std::optional<Ready> ready = std::exchange(ready_, std::nullopt);
  if (!ready || preloadMode_ == Preload::Off) return;
  const release::Release& rel = ready->rel;
  const std::filesystem::path dir = pathFromUTF8(view().Dir);
  if (!rel.NextIgnored.empty()) logLine("next release ignored: " + rel.NextIgnored);
  engine::ClearStalePreload(dir, rel, platform());
  if (!rel.Next || preloadMode_ != Preload::Fetch) return;

  const std::string name = "Další verze " + rel.Next->Version;
  auto show = [&](const std::string& text) { set([&](View& v) { v.Preload = text; }); };
  engine::Plan plan = engine::PlanPreload(dir, rel, ready->st, platform());
  if (plan.Need.empty()) {
    show(name + " je připravená");
    return;
  }
  int64_t need = engine::SpaceNeeded(dir, plan, 4, engine::kPreload);
  if (Status s = engine::CheckSpace(dir, need); !s) {
    logLine(cat("preload of release ", rel.Next->Version, " skipped: ", s.error().text()));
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
  show(name + ": staženo 0 %");
  struct Throttle {
    std::mutex mu;
    Clock::time_point last{};
  };
  auto t = std::make_shared<Throttle>();
  engine::Progress progress = [&, t](int64_t done, int64_t total, const std::string&) {
    std::lock_guard lk(t->mu);
    auto now = Clock::now();
    if (now - t->last < std::chrono::milliseconds(250)) return;
    t->last = now;
    show(name + ": staženo " + percentText(done, total));
  };
  ClientFetcher fetcher(api_, usableMirrors(rel.Mirrors));
  Status s = engine::Fetch(stop, dir, plan, fetcher, 4, progress, nullptr, engine::kPreload);
  {
    std::lock_guard lk(qmu_);
    preloading_ = false;
  }
  bool stopped = stop.cancelled();
  stop.cancel();  // releases the derived token
  if (s) {
    logLine(cat("preload of release ", rel.Next->Version, " complete"));
    show(name + " je připravená");
  } else if (stopped) {
    logLine(cat("preload of release ", rel.Next->Version, " stopped; what arrived is kept"));
  } else {
    logLine(cat("preload of release ", rel.Next->Version, " failed: ", s.error().text()));
    show(name + " se dostáhne při příštím spuštění");
  }
}

}  // namespace tarnok::app
