// The HTTP transport under the web client: a request goes out with ordered header
// fields, an optional body and its own cancellation token; the response comes back
// with its status, its header fields and a body to stream.
//
// The real transport is WinHTTP (Windows builds); the client's logic is tested with
// fakes of this interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

namespace tarnok::client {

// Header fields in the order they were added; names compare without letter case.
class Headers {
 public:
  // Replaces every field of that name with one field (in the place of the first).
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The first value of that name, or none.
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return f_; }
  bool empty() const { return f_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> f_;
};

struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  Cancel ctx;  // ends the request at once, whatever it is waiting for
  // Sent without anything the session keeps for a host (cookies, automatic logon):
  // for hosts that must not learn who is asking.
  bool anonymous = false;
};

// A response body. read() returns the number of bytes placed in buf, 0 at the end of
// the body, or an error (the cancellation error when the request's token fired).
class Body {
 public:
  virtual ~Body() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Releases the connection; reading after close is an error. Idempotent.
  virtual Status close() = 0;
};

struct Response {
  int status = 0;
  Headers headers;
  std::unique_ptr<Body> body;  // never null for a response a transport returns
};

// The transport's own receive time-out while reading a body; the download's idle
// cut-off treats it exactly like its own timer.
extern const Error ErrReceiveTimeout;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and waits for the response header. Safe to call from several
  // threads at once.
  virtual Result<Response> send(const Request& req) = 0;
};

// Connection settings of the web client.
struct TransportSettings {
  std::chrono::milliseconds connectTimeout{20000};
  std::chrono::milliseconds tlsTimeout{20000};
  // Waiting for the response header, and for any single receive after that.
  std::chrono::milliseconds responseTimeout{60000};
  std::chrono::milliseconds keepAlive{30000};
  int maxConnsPerHost = 8;
  // The scheme of the site the client talks to; it picks the proxy.
  std::string scheme = "https";
};

// The platform's transport: WinHTTP on Windows; natively a transport whose every
// request fails, since the product speaks HTTP only through the system's stack.
Result<std::shared_ptr<Transport>> newTransport(const TransportSettings& settings = {});

// Reads the body until its end or `limit` bytes, whichever comes first. A read error
// ends reading; what came before it is returned with the error beside it.
struct ReadAll {
  std::string bytes;
  Error err;
  bool truncated = false;  // stopped at the limit with more bytes possibly waiting
};
// expect is the size the answer announces (Content-Length), if any: room for it is
// made at once when it is within the limit, instead of growing step by step.
ReadAll readAtMost(Body& body, size_t limit, std::optional<std::string> expect = std::nullopt);

// The proxy for one scheme, taken from the standard environment variables. A client
// talks to one site only, so one scheme's proxy is all it needs, and the plain
// "host:port" form is the one every WinHTTP understands (Wine's ignores per-scheme lists).
struct ProxyConfig {
  std::string host;     // "host:port", empty for none
  std::string user;     // credentials found in the proxy address (percent-decoded)
  std::string password;
  std::vector<std::string> noProxy;  // NO_PROXY entries, trimmed
  bool any() const { return !host.empty(); }
};
// HTTPS_PROXY for "https", HTTP_PROXY for "http" (either letter case). getenv stands
// in for the environment (tests pass their own).
ProxyConfig proxyFromEnv(std::string (*getenv)(const char* name), std::string_view scheme);

}  // namespace tarnok::client
