// check-mirror's HTTP on Windows: the updater's own WinHTTP transport, as anonymous
// as its mirror downloads (no cookies, no automatic logon, no redirect followed). The
// transfer's time limit is its request's deadline; a body that is not the blob is
// never read, only its status counts.
#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "client/http.h"
#include "mirror.h"

namespace tarnok::publish {

namespace {

class WinHTTP : public MirrorHTTP {
 public:
  WinHTTP(std::shared_ptr<client::Transport> t, std::string agent) : t_(std::move(t)), agent_(std::move(agent)) {}

  MirrorAnswer fetch(const std::string& url, bool head, std::chrono::seconds limit,
                     const std::function<Status(const char*, size_t)>& body) override {
    MirrorAnswer a;
    auto late = [&](const Error& e) {
      return e.is(ErrDeadline) ? Error::New(cat(head ? "HEAD " : "GET ", quote(url), ": not done in ", limit.count(), " s"))
                               : e;
    };
    client::Request r;
    r.ctx = Cancel().withTimeout(limit);
    r.method = head ? "HEAD" : "GET";
    r.url = url;
    r.anonymous = true;
    r.headers.set("User-Agent", agent_);
    r.headers.set("Accept-Encoding", "identity");
    auto resp = t_->send(r);
    if (!resp) {
      a.err = late(resp.error());
      return a;
    }
    a.status = resp->status;
    a.location = resp->headers.get("Location").value_or("");
    if (auto len = resp->headers.get("Content-Length")) {
      char* end = nullptr;
      long long n = std::strtoll(len->c_str(), &end, 10);
      if (end && *end == '\0' && !len->empty() && n >= 0) a.length = n;
    }
    if (!head && a.status == 200 && body) {
      int64_t received = 0;
      std::vector<char> buf(256 * 1024);
      for (;;) {
        auto got = resp->body->read(buf.data(), buf.size());
        if (!got) {
          a.err = late(got.error());
          break;
        }
        if (*got == 0) {
          // A connection closed early can look like an orderly end here.
          if (a.length && received < *a.length)
            a.err = Error::New(cat("GET ", quote(url), ": the connection ended after ", received, " of ", *a.length,
                                   " bytes"));
          break;
        }
        received += int64_t(*got);
        if (Status st = body(buf.data(), *got); !st) {
          a.err = st.error();
          break;
        }
      }
    }
    (void)resp->body->close();
    return a;
  }

 private:
  std::shared_ptr<client::Transport> t_;
  std::string agent_;
};

}  // namespace

Result<std::unique_ptr<MirrorHTTP>> newMirrorHTTP(const MirrorSettings& s) {
  client::TransportSettings ts;
  ts.responseTimeout = s.idle;
  ts.maxConnsPerHost = s.connections;
  ts.scheme = s.scheme;
  auto t = client::newTransport(ts);
  if (!t) return t.error();
  return std::unique_ptr<MirrorHTTP>(std::make_unique<WinHTTP>(*t, s.agent));
}

}  // namespace tarnok::publish
