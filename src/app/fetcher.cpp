/*
 * Serves the engine's blob requests from the first mirror not set aside, or from the site once
 * none is left. Blob picks the source and offset, sends the request and records who sent the
 * bytes; attemptFailed uses that record to set a mirror aside, which changes what the next Blob
 * picks. The mutex guards the record and the set-aside list, and is released during the web
 * request so that a slow source does not block other callers.
 */
#include "app/fetcher.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "client/site.h"

namespace tarnok::app {

namespace {

class Body : public engine::BlobBody {
 public:
  explicit Body(std::unique_ptr<client::Body> b) : b_(std::move(b)) {}
  ~Body() override { (void)b_->close(); }
  Result<size_t> read(void* buf, size_t n) override { return b_->read(static_cast<char*>(buf), n); }

 private:
  std::unique_ptr<client::Body> b_;
};

std::string shown(const std::string& source) { return source.empty() ? "the site" : "mirror " + source; }

}  // namespace

std::vector<std::string> usableMirrors(const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  for (const auto& m : listed) {
    std::string why;
    if (Status st = client::ValidateMirror(m); !st) why = st.error().text();
    else if (std::find(out.begin(), out.end(), m) != out.end()) why = "listed twice";
    else if (out.size() >= release::kMaxMirrors) why = cat("more than ", release::kMaxMirrors, " mirrors");
    if (why.empty()) out.push_back(m);
    else logLine(cat("mirror ", quote(m), " ignored: ", why));
  }
  return out;
}

// Reads aside_ without locking, so the caller must hold mu_.
std::string ClientFetcher::source() const {
  for (const auto& m : mirrors_)
    if (std::find(aside_.begin(), aside_.end(), m) == aside_.end()) return m;
  return "";
}

std::vector<std::string> ClientFetcher::setAside() const {
  std::lock_guard l(mu_);
  return aside_;
}

Result<engine::BlobResponse> ClientFetcher::Blob(const Cancel& cancel, const std::string& sha, int64_t offset) {
  std::string from;
  int64_t ask = offset;
  {
    std::lock_guard l(mu_);
    from = source();
    auto [it, fresh] = sent_.try_emplace(sha);
    Sent& b = it->second;
    // Only the first sight of a blob can mark its bytes as earlier; later offsets come from
    // requests recorded here.
    if (fresh) b.earlier = offset > 0;
    b.asked = from;
    // all_of is true for an empty set, so bytes of unknown origin need this separate test or any
    // mirror could continue them.
    bool known = !b.earlier || !b.from.empty();
    bool theirs = known && std::all_of(b.from.begin(), b.from.end(), [&](const std::string& s) { return s == from; });
    // With 500 bytes from mirror A on disk, mirror B is asked from 0, while A or the site is asked
    // from 500.
    if (offset > 0 && !from.empty() && !theirs) ask = 0;
  }
  if (ask != offset)
    logLine(cat("blob ", sha.substr(0, 12), ": the ", offset, " bytes on disk came from another source; ", shown(from),
                " starts it again"));
  auto s = from.empty() ? c_.Blob(cancel, sha, ask, siteFloor_) : c_.MirrorBlob(cancel, from, sha, ask);
  if (!s) return s.error();
  {
    std::lock_guard l(mu_);
    Sent& b = sent_[sha];
    if (s->Resumed) {
      b.from.insert(from);
    } else {
      // An answer that did not resume starts at byte 0, so whoever sent the older bytes no longer
      // matters.
      b.from = {from};
      b.earlier = false;
    }
  }
  logLine(cat("blob ", sha.substr(0, 12), " from ", shown(from),
              s->Resumed ? cat(", continuing at byte ", offset) : std::string()));
  engine::BlobResponse r;
  r.body = std::make_unique<Body>(std::move(s->Body));
  r.resumed = s->Resumed;
  r.source = from;
  return r;
}

void ClientFetcher::kept(const std::string& sha, const std::optional<std::string>& source) {
  std::lock_guard l(mu_);
  auto [it, fresh] = sent_.try_emplace(sha);
  if (!fresh) return;  // this fetch knows them better
  it->second.earlier = true;
  if (source) it->second.from = {*source};
}

void ClientFetcher::putAside(const std::string& mirror, const Error& why) {
  // Several blobs can report the same mirror; only the first report adds and logs it. The caller
  // holds mu_, which source() below needs too.
  if (std::find(aside_.begin(), aside_.end(), mirror) != aside_.end()) return;
  aside_.push_back(mirror);
  logLine(cat("mirror ", mirror, " set aside: ", why.text(), "; next source: ", shown(source())));
}

bool ClientFetcher::attemptFailed(const std::string& sha, const Error& why, engine::Fault where) {
  if (where == engine::Fault::Local) return false;  // ours, not a source's
  std::lock_guard l(mu_);
  auto it = sent_.find(sha);
  if (where == engine::Fault::Source) {
    // The latest request failed, or its body did.
    if (it == sent_.end() || it->second.asked.empty()) return false;
    putAside(it->second.asked, why);
    return true;
  }
  // The complete blob failed its check and is gone from the disk; whatever is there
  // now was not fetched by anyone this fetch knows of.
  Sent b = it == sent_.end() ? Sent{} : std::move(it->second);
  // Dropping the record lets the next Blob judge the disk afresh; b was moved out first because
  // the blame below still needs it.
  if (it != sent_.end()) sent_.erase(it);
  if (b.earlier || b.from.size() != 1) {
    logLine(cat("blob ", sha.substr(0, 12), " failed its check with bytes from more than one source or an earlier",
                " run; fetching it again from the start"));
    return true;
  }
  const std::string& only = *b.from.begin();
  // With from = {""} the result is false, with one mirror that mirror is set aside, and with two
  // sources the branch above has already returned.
  if (only.empty()) return false;  // the site's own bytes: that counts
  putAside(only, why);
  return true;
}

}  // namespace tarnok::app
