#include "app/fetcher.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "client/site.h"
#include "engine/space.h"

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
    else if (out.size() >= kMaxMirrors) why = cat("more than ", kMaxMirrors, " mirrors");
    if (why.empty()) out.push_back(m);
    else logLine(cat("mirror ", quote(m), " ignored: ", why));
  }
  return out;
}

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
  {
    std::lock_guard l(mu_);
    from = source();
    asked_[sha] = from;
  }
  auto s = from.empty() ? c_.Blob(cancel, sha, offset) : c_.MirrorBlob(cancel, from, sha, offset);
  if (!s) return s.error();
  logLine(cat("blob ", sha.substr(0, 12), " from ", shown(from),
              s->Resumed ? cat(", continuing at byte ", offset) : std::string()));
  engine::BlobResponse r;
  r.body = std::make_unique<Body>(std::move(s->Body));
  r.resumed = s->Resumed;
  return r;
}

void ClientFetcher::attemptFailed(const std::string& sha, const Error& why) {
  // A full disk is ours, not the mirror's.
  if (engine::DiskFull(why)) return;
  std::lock_guard l(mu_);
  auto it = asked_.find(sha);
  if (it == asked_.end()) return;  // nothing was asked in this attempt: the bytes came from an earlier one
  std::string from = std::move(it->second);
  asked_.erase(it);
  if (from.empty() || std::find(aside_.begin(), aside_.end(), from) != aside_.end()) return;
  aside_.push_back(from);
  logLine(cat("mirror ", from, " set aside: ", why.text(), "; next source: ", shown(source())));
}

}  // namespace tarnok::app
