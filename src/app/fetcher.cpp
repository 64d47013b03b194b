#include "app/fetcher.h"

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

}  // namespace

Result<engine::BlobResponse> ClientFetcher::Blob(const Cancel& cancel, const std::string& sha, int64_t offset) {
  auto s = c_.Blob(cancel, sha, offset);
  if (!s) return s.error();
  engine::BlobResponse r;
  r.body = std::make_unique<Body>(std::move(s->Body));
  r.resumed = s->Resumed;
  return r;
}

}  // namespace tarnok::app
