// Blob downloads: ranges for resuming, and an idle timer that cuts off a stalled
// transfer instead of letting it hang.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "client/client.h"
#include "client/site.h"

namespace tarnok::client {
namespace {

// One thread watches the idle time of every download: a thread of its own for each
// download would cost more than a small download itself (under Wine, about 4 ms).
class IdleWatch {
 public:
  struct Timer {
    std::chrono::milliseconds limit;
    Clock::time_point due;
    std::function<void(const Error&)> fire;
    bool fired = false;
    // A floor on what arrives (mirrors only): at least floorBytes in every floorWindow
    // of the time not spent waiting for the speed limit; 0 for none.
    int64_t floorBytes = 0;
    std::chrono::milliseconds floorWindow{0};
    Clock::time_point windowDue = Clock::time_point::max();
    Clock::duration windowLeft{};  // of the window, while the speed limit holds it
    int64_t windowBytes = 0;
  };

  static IdleWatch& get() {
    static IdleWatch* w = new IdleWatch;  // lives as long as the process, like its thread
    return *w;
  }

  void add(Timer& t) {
    std::lock_guard l(mu_);
    t.due = Clock::now() + t.limit;
    timers_.insert(&t);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_all();
  }
  // n bytes arrived.
  void got(Timer& t, size_t n) {
    std::lock_guard l(mu_);
    t.due = Clock::now() + t.limit;  // later only: the watcher finds out when it wakes
    t.windowBytes += int64_t(n);
  }
  // The answer came: the body's idle limit, and its floor's first window, start now.
  void answered(Timer& t, std::chrono::milliseconds limit) {
    std::lock_guard l(mu_);
    t.limit = limit;
    t.due = Clock::now() + limit;
    if (t.floorBytes > 0) t.windowDue = Clock::now() + t.floorWindow;
    cv_.notify_all();  // the new limit may be the shorter one
  }
  // Stops the timer while the download waits for the speed limit: that wait is ours, not
  // a stall; resume starts the full limit again and the floor's window where it was.
  void hold(Timer& t) {
    std::lock_guard l(mu_);
    t.due = Clock::time_point::max();
    if (t.windowDue != Clock::time_point::max()) {
      t.windowLeft = t.windowDue - Clock::now();
      t.windowDue = Clock::time_point::max();
    }
  }
  void resume(Timer& t) {
    std::lock_guard l(mu_);
    t.due = Clock::now() + t.limit;
    if (t.floorBytes > 0 && t.windowDue == Clock::time_point::max()) t.windowDue = Clock::now() + t.windowLeft;
    cv_.notify_all();  // the watcher may be waiting without a time
  }
  // Returns once the timer can no longer fire.
  void remove(Timer& t) {
    std::unique_lock l(mu_);
    fired_.wait(l, [&] { return firing_ != &t; });
    timers_.erase(&t);
  }

 private:
  IdleWatch() = default;

  void loop() {
    std::unique_lock l(mu_);
    for (;;) {
      auto now = Clock::now();
      auto next = Clock::time_point::max();
      Timer* due = nullptr;
      Error why;
      for (Timer* t : timers_) {
        if (t->fired) continue;
        if (t->due <= now) {
          due = t;
          why = ErrStalled;
          break;
        }
        if (t->windowDue <= now) {
          if (t->windowBytes < t->floorBytes) {
            due = t;
            why = ErrTooSlow;
            break;
          }
          t->windowBytes = 0;
          t->windowDue = now + t->floorWindow;
        }
        next = std::min({next, t->due, t->windowDue});
      }
      if (due) {
        due->fired = true;
        firing_ = due;
        l.unlock();
        due->fire(why);
        l.lock();
        firing_ = nullptr;
        fired_.notify_all();
      } else if (next == Clock::time_point::max()) {
        cv_.wait(l);
      } else {
        cv_.wait_until(l, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, fired_;
  std::set<Timer*> timers_;
  Timer* firing_ = nullptr;
  std::thread thread_;
};

// The body of one download, under its own token and idle timer. A stall ends the
// download with ErrStalled, whether our timer or the transport's own receive time-out
// noticed it first, so the caller retries it as the network failure it is; only the
// caller's own cancellation ends it with the cancellation error.
class IdleBody : public Body {
 public:
  IdleBody(std::unique_ptr<Body> body, Cancel parent, Cancel cancel, std::unique_ptr<IdleWatch::Timer> timer,
           std::shared_ptr<RateLimit> limit)
      : body_(std::move(body)), parent_(parent), cancel_(cancel), timer_(std::move(timer)), limit_(std::move(limit)) {}
  ~IdleBody() override { (void)close(); }

  Result<size_t> read(char* buf, size_t n) override {
    bool limited = limit_ && limit_->rate() > 0;
    if (limited) n = limit_->chunk(n);
    auto got = body_->read(buf, n);
    if (got && *got > 0) {
      IdleWatch::get().got(*timer_, *got);
      if (limited) TARNOK_TRY(pace(*got));
    }
    if (!got && !parent_.cancelled()) {
      if (cancel_.err().is(ErrTooSlow)) return ErrTooSlow;
      if (cancel_.err().is(ErrStalled) || got.error().is(ErrReceiveTimeout)) {
        cancel_.cancel(ErrStalled);
        return ErrStalled;
      }
    }
    return got;
  }

  Status close() override {
    if (closed_) return {};
    closed_ = true;
    IdleWatch::get().remove(*timer_);
    cancel_.cancel();
    return body_->close();
  }

 private:
  std::unique_ptr<Body> body_;
  Cancel parent_, cancel_;
  std::unique_ptr<IdleWatch::Timer> timer_;
  std::shared_ptr<RateLimit> limit_;
  bool closed_ = false;

  Status pace(size_t got) {
    IdleWatch::get().hold(*timer_);
    Status st = limit_->take(cancel_, got);
    IdleWatch::get().resume(*timer_);
    return st;
  }
};

bool validHash(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "bytes <start>-..." -> start.
std::optional<int64_t> rangeStart(std::string_view v) {
  if (!startsWith(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  int64_t n = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    if (n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (v[i] - '0');
  }
  if (i == 0 || i >= v.size() || v[i] != '-') return std::nullopt;
  return n;
}

}  // namespace

struct BlobAnswer {
  Response resp;
  bool resumed = false;
};

// The request and its answer, with one repeat from the start on 416.
static Result<BlobAnswer> blobRequest(const Client& c, const Cancel& ctx, std::string_view hash, int64_t offset) {
  auto r = c.req(ctx, "GET", cat("/api/updater/v1/blob/", hash));
  if (!r) return r.error();
  r->headers.set("Accept", "application/gzip");
  r->headers.set("Accept-Encoding", "identity");
  if (offset > 0) r->headers.set("Range", cat("bytes=", offset, "-"));
  auto resp = c.HTTP->send(*r);
  if (!resp) return resp.error();
  switch (resp->status) {
    case 200:
      return BlobAnswer{std::move(*resp), false};
    case 206: {
      std::string cr = resp->headers.get("Content-Range").value_or("");
      auto start = rangeStart(cr);
      if (!start || *start != offset) {
        (void)resp->body->close();
        return Error::New(cat("web poslal jiný úsek (", cr, ")"));
      }
      return BlobAnswer{std::move(*resp), true};
    }
    case 416:
      (void)resp->body->close();
      if (offset > 0) return blobRequest(c, ctx, hash, 0);
      return Error::New("web odmítl i stažení od začátku (416)");
    default: {
      auto got = readAtMost(*resp->body, kErrorMaxBody);
      (void)resp->body->close();
      return apiError(*resp, got.bytes);
    }
  }
}

// A mirror is a plain static host: only the file, its range and our name go there.
// Nothing of the site's (token, Cloudflare Access fields, cookies) may, since the
// mirror must learn nothing about the player's account. Any answer but the blob is
// the mirror's failure; the caller moves on to the next source instead.
static Result<BlobAnswer> mirrorRequest(const Client& c, const Cancel& ctx, std::string_view base,
                                        std::string_view hash, int64_t offset) {
  TARNOK_TRY(ValidateMirror(base));
  Request r;
  r.method = "GET";
  r.url = cat(base, hash, ".gz");
  r.ctx = ctx;
  r.anonymous = true;
  r.headers.set("User-Agent", c.UA);
  r.headers.set("Accept-Encoding", "identity");
  if (offset > 0) r.headers.set("Range", cat("bytes=", offset, "-"));
  auto resp = c.HTTP->send(r);
  if (!resp) return resp.error();
  if (resp->status == 200) return BlobAnswer{std::move(*resp), false};
  if (resp->status == 206) {
    std::string cr = resp->headers.get("Content-Range").value_or("");
    auto start = rangeStart(cr);
    if (start && *start == offset) return BlobAnswer{std::move(*resp), true};
    (void)resp->body->close();
    return Error::New(cat("zrcadlo ", base, " poslalo jiný úsek (", cr, ")"));
  }
  (void)resp->body->close();
  return Error::New(cat("zrcadlo ", base, " vrátilo chybu ", resp->status));
}

// Runs one download's request under a token of its own and hands its body over with
// the idle timer running.
Result<BlobStream> Client::watched(const Cancel& ctx, std::string_view hash, bool floor,
                                   const std::function<Result<BlobAnswer>(const Cancel&)>& request) const {
  // The name becomes part of the address: only a SHA-256 in hex may go there.
  if (!validHash(hash)) return Error::New(cat("blob ", quote(hash), ": neplatný název"));
  Cancel c = ctx.child();
  // Until the answer comes the stack's own limits apply; the timer watches them too,
  // with all of them together as its limit, so that a step of the stack that never
  // completes is a stall to retry instead of a wait for ever.
  auto timer = std::make_unique<IdleWatch::Timer>(
      IdleWatch::Timer{RequestTimeout, {}, [c](const Error& why) { c.cancel(why); }});
  // A mirror that trickles a byte now and then never meets the idle limit, yet no blob
  // would ever arrive from it: below the floor it is set aside as a failing source. The
  // site, the reference, keeps the idle limit alone, but for a pre-load, which must end.
  if (floor) {
    timer->floorBytes = MirrorFloorBytes;
    timer->floorWindow = MirrorFloorWindow;
  }
  IdleWatch::get().add(*timer);
  auto a = request(c);
  if (!a) {
    IdleWatch::get().remove(*timer);
    c.cancel();
    return a.error();
  }
  IdleWatch::get().answered(*timer, IdleTimeout);
  BlobStream out;
  out.Body = std::make_unique<IdleBody>(std::move(a->resp.body), ctx, c, std::move(timer), Limit);
  out.Resumed = a->resumed;
  return out;
}

Result<BlobStream> Client::Blob(const Cancel& ctx, std::string_view hash, int64_t offset, bool floor) const {
  return watched(ctx, hash, floor, [&](const Cancel& c) { return blobRequest(*this, c, hash, offset); });
}

Result<BlobStream> Client::MirrorBlob(const Cancel& ctx, std::string_view base, std::string_view hash,
                                      int64_t offset) const {
  return watched(ctx, hash, true, [&](const Cancel& c) { return mirrorRequest(*this, c, base, hash, offset); });
}

}  // namespace tarnok::client
