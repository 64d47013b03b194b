// The blob road: each needed content handed to a worker, fetched with its attempts
// and sources, and held open once verified.
#include "engine/fetch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/arith.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/fetch_internal.h"
#include "engine/preload.h"
#include "engine/space.h"
#include "engine/state.h"

namespace tarnok::engine {

namespace detail {
std::chrono::milliseconds retryUnit{1000};
}

namespace internal {

Error mismatch(const release::File& f) { return Error::New(cat(f.Path, ": obsah nesedí s podepsaným vydáním")); }
std::string folderOf(const std::string& name) { return name.substr(0, name.rfind(kSep)); }
bool ownDisk(const Error& e) { return e.osError() || e.errnoError(); }

}  // namespace internal

using namespace internal;

namespace {

// Failures a fetcher moves past cost no attempt; this bounds them should it never stop.
constexpr int kMaxMoves = 32;

// Hands one file at a time from the planning thread straight to an idle worker.
class Handoff {
 public:
  explicit Handoff(const Cancel& c) : cancel_(c) {
    reg_ = cancel_.onCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }
  ~Handoff() { reg_.reset(); }

  // Waits until a worker took f; false when the token fired first.
  bool put(const release::File* f) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !slot_ || cancel_.cancelled(); });
    if (cancel_.cancelled()) return false;
    slot_ = f;
    cv_.notify_all();
    cv_.wait(lk, [&] { return slot_ != f || cancel_.cancelled(); });
    if (slot_ == f) {  // not taken: withdraw it
      slot_ = nullptr;
      return false;
    }
    return true;
  }
  // The next file, or null once the queue is closed.
  const release::File* take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return slot_ || closed_; });
    const release::File* f = slot_;
    slot_ = nullptr;
    cv_.notify_all();
    return f;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  Cancel cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  const release::File* slot_ = nullptr;
  bool closed_ = false;
  Cancel::Registration reg_;
};

}  // namespace

Status fetchOne(const Cancel& cancel, const Root& root, Fetcher& fetcher, const Reporter& report,
                const release::File& file, int attempts, OpenFile* raw, Tap* tap, std::string_view area) {
  const std::string zname = stagingName(file.SHA256, ".gz", area);
  Error last;
  int attempt = 0, moves = 0;
  for (;;) {
    Fault where = Fault::Local;
    OpenFile got;
    Status s = download(cancel, root, zname, fetcher, report, file, &where, &got, tap);
    if (tap) {
      tap->end(s && got.isOpen());
      tap = nullptr;
    }
    if (s && !got.isOpen()) {
      // The complete blob was on disk already.
      s = unpack(root, zname, file, &got);
      if (!s) {
        (void)root.remove(zname);  // the next attempt downloads it anew
        where = ownDisk(s.error()) ? Fault::Local : Fault::Content;
      }
    }
    if (s) {
      if (raw) *raw = std::move(got);
      return {};
    }
    last = s.error();
    if (cancel.cancelled()) return cancel.err();
    if (DiskFull(last)) break;  // no other source or wait makes room
    // Retries are silent to the player; the log says why a download is slow.
    if (fetcher.attemptFailed(file.SHA256, last, where) && ++moves <= kMaxMoves) {
      logLine(cat(file.Path, ": download failed: ", last.text(), "; trying the next source at once"));
      continue;
    }
    attempt++;
    logLine(cat(file.Path, ": download attempt ", attempt, " failed: ", last.text()));
    if (attempt >= attempts) break;
    if (auto w = cancel.sleep(detail::retryUnit * (1 << (attempt - 1))); !w) return w;
  }
  return last.Wrap(file.Path);
}

void HeldContent::keep(const std::string& sha, int64_t size, OpenFile f) {
  if (size < kMinSize || !f.isOpen()) return;
  std::lock_guard lk(mu_);
  if (files_.size() < kMaxFiles) files_.emplace(sha, std::move(f));
}

bool HeldContent::holds(const std::string& sha) {
  std::lock_guard lk(mu_);
  return files_.count(sha) > 0;
}

OpenFile HeldContent::take(const std::string& sha) {
  std::lock_guard lk(mu_);
  auto it = files_.find(sha);
  if (it == files_.end()) return {};
  OpenFile f = std::move(it->second);
  files_.erase(it);
  return f;
}

Status Fetch(const Cancel& cancel, const std::filesystem::path& dir, const Plan& plan, Fetcher& fetcher, int workers,
             const Progress& progress, HeldContent* held, std::string_view area) {
  auto root = Root::Open(dir);
  if (!root) return root.error();
  TARNOK_TRY(root->mkdirAll(area, 0700));
  if (area == kStagingBase) adoptFlat(*root);
  dropTemps(*root, area);

  std::vector<const release::File*> work;
  std::set<std::string> seen;
  for (const auto& f : plan.Need)
    if (seen.insert(f.SHA256).second) work.push_back(&f);
  std::stable_sort(work.begin(), work.end(),
                   [&](auto* a, auto* b) { return downloadSize(plan, *a) > downloadSize(plan, *b); });

  std::atomic<int64_t> done{0}, total{plan.ZBytes};
  Reporter report = [&](int64_t delta, const std::string& path) {
    int64_t now = done.fetch_add(delta) + delta;
    if (progress) progress(now, total.load(), path);
  };
  auto grow = [&](int64_t n) { total.fetch_add(n); };

  Cancel inner = cancel.child();
  std::mutex errMu;
  Error first;
  Handoff queue(inner);
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(workers, 1); i++) {
    threads.emplace_back([&] {
      while (const release::File* f = queue.take()) {
        auto patch = plan.Patches.find(f->SHA256);
        OpenFile raw;
        Status s = patch == plan.Patches.end()
                       ? fetchOne(inner, *root, fetcher, report, *f, kBlobAttempts, &raw, nullptr, area)
                       : fetchPatched(inner, *root, fetcher, report, *f, patch->second, grow, &raw, area);
        // A content that may go into place unread (held open, or pre-loaded for its day)
        // is flushed here, so the workers flush in parallel. The rest are hashed again
        // as Apply copies them, and only the copies need it; .gz and .part files too are
        // read and checked again before any use.
        bool unread = area == kPreload || (held && f->Size >= HeldContent::kMinSize);
        if (s && unread && raw.isOpen()) s = raw.sync();
        if (s && area == kPreload && raw.isOpen()) s = RecordPreloaded(*root, *f, raw);
        if (s && held) held->keep(f->SHA256, f->Size, std::move(raw));
        if (!s) {
          std::lock_guard lk(errMu);
          if (!first) {
            first = s.error();
            inner.cancel();
          }
        }
      }
    });
  }
  for (const auto* f : work) {
    if (inner.cancelled()) break;
    // The pre-load's plan already left out what its records vouch for; a content there
    // without one may never have reached the disk, and comes again.
    if (held && held->holds(f->SHA256)) continue;
    if (area == kPreload ? PreloadRecorded(*root, *f) : rawReady(*root, *f, area)) continue;
    if (!queue.put(f)) break;
  }
  queue.close();
  for (auto& t : threads) t.join();

  std::lock_guard lk(errMu);
  if (first) {
    inner.cancel();
    return first;
  }
  Error e = inner.err();
  inner.cancel();  // releases the derived token
  if (e) return e;
  return {};
}

}  // namespace tarnok::engine
