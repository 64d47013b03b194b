#include "client/http.h"

namespace tarnok::client {
namespace {

// The product speaks HTTP only through WinHTTP; native builds test the client's logic
// with fakes, and say so plainly if anything tries to go out.
class NoTransport : public Transport {
 public:
  Result<Response> send(const Request& r) override {
    return Error::New(r.method + " \"" + r.url + "\": HTTP is available only in the Windows build");
  }
};

}  // namespace

Result<std::shared_ptr<Transport>> newTransport(const TransportSettings&) {
  return std::shared_ptr<Transport>(std::make_shared<NoTransport>());
}

}  // namespace tarnok::client
