// The web client: one Client talks to the game's web site for the device sign-in,
// the signed manifest, the compressed file bodies (blobs), the outcome report and
// the logout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/rate_limit.h"
#include "base/result.h"
#include "client/http.h"
#include "client/site.h"
#include "release/release.h"

namespace tarnok::json {
class Object;
}

namespace tarnok::client {

// The site's error codes that callers react to; each text is the code itself.
extern const Error ErrAuthorizationPending;  // "authorization_pending"
extern const Error ErrSlowDown;              // "slow_down"
extern const Error ErrAccessDenied;          // "access_denied"
extern const Error ErrExpiredToken;          // "expired_token"
extern const Error ErrInvalidToken;          // "invalid_token"
extern const Error ErrNoRelease;             // "no_release"
// A download that received nothing for the idle limit: a network failure, retried like
// one. It is not the cancellation error, which means the player quit.
extern const Error ErrStalled;
// A mirror's download that brought less than the floor in a window: set aside like a
// failing mirror.
extern const Error ErrTooSlow;
// The proxy on the way refused the request (it wants a sign-in: 407).
extern const Error ErrProxyRefused;

// Limits of the exchanges.
inline constexpr std::chrono::seconds kCallTimeout{30};
inline constexpr size_t kCallMaxBody = 4 << 20;
inline constexpr size_t kManifestMaxBody = 16 << 20;
inline constexpr size_t kErrorMaxBody = 64 << 10;
inline constexpr size_t kReportMaxError = 300;
// A download that receives nothing for this long is aborted.
inline constexpr std::chrono::seconds idleTimeout{60};
// Before its answer a download is aborted after the connection limits together
// (connect 20 s, TLS handshake 20 s, response header 60 s), should the stack miss them.
inline constexpr std::chrono::seconds requestTimeout{100};
// A mirror must bring at least this much in every minute it is not held by the speed limit.
inline constexpr int64_t mirrorFloorBytes = 64 << 10;
inline constexpr std::chrono::seconds mirrorFloorWindow{60};

// The device sign-in answer.
struct Device {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int ExpiresIn = 0;  // seconds
  int Interval = 0;   // seconds between polls
};

// The token endpoint's answer: the access token and the account it belongs to.
struct TokenResponse {
  std::string AccessToken;
  std::string Account;
};

// The manifest answer.
struct Manifest {
  release::Signed Release;
  std::optional<release::Signed> Overlay;
  std::string Account;
};

// The outcome report of an update pass.
struct Report {
  std::string Release;
  std::string Result;  // "ok", "repaired" or "failed"
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Seconds = 0;
  std::string Error;                  // left out when empty
  std::vector<std::string> Modified;  // left out when empty
};

// A blob's body and whether it continues at the requested offset (true) or starts
// at byte 0 (false). Reads fail with the cancellation error once the download has
// received nothing for the idle limit; closing (or destroying) it ends the transfer.
struct BlobStream {
  std::unique_ptr<client::Body> Body;
  bool Resumed = false;
};

// A blob request's answer (internal to the downloads).
struct BlobAnswer;

// Time as WaitToken sees it; tests replace it to run the polling schedule at once.
struct PollClock {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Waits d or until ctx is cancelled (then returns its error).
  std::function<Status(const Cancel& ctx, Clock::duration d)> sleep =
      [](const Cancel& ctx, Clock::duration d) { return ctx.sleep(d); };
};

class Client {
 public:
  std::string Base;   // scheme, host and port, without trailing "/"
  std::string Token;  // bearer token; empty when nobody is signed in
  std::string UA;     // User-Agent
  Headers Header;     // extra fields sent with every request
  std::shared_ptr<Transport> HTTP;
  // The player's speed limit over every blob download (site and mirrors); the other
  // exchanges are small and never wait for it.
  std::shared_ptr<RateLimit> Limit = std::make_shared<RateLimit>();

  // Settings the tests shorten.
  std::chrono::milliseconds IdleTimeout = idleTimeout;
  std::chrono::milliseconds RequestTimeout = requestTimeout;
  int64_t MirrorFloorBytes = mirrorFloorBytes;
  std::chrono::milliseconds MirrorFloorWindow = mirrorFloorWindow;
  PollClock Poll;

  // Builds one request to Base + path; `body`, when given, is sent as JSON.
  Result<Request> req(const Cancel& ctx, std::string_view method, std::string_view path,
                      const std::optional<std::string>& body = std::nullopt) const;
  // One JSON exchange under a 30-second deadline; on success decodes the answer into
  // `out` (when given and the status is not 204).
  Status call(const Cancel& ctx, std::string_view method, std::string_view path,
              const std::optional<std::string>& body,
              const std::function<void(json::Object&)>& out) const;

  Result<Device> StartDevice(const Cancel& ctx, std::string_view installation,
                             std::string_view version, std::string_view os) const;
  // Polls until the player confirms, refuses, the code expires or ctx is cancelled.
  Result<TokenResponse> WaitToken(const Cancel& ctx, const Device& device) const;
  Result<client::Manifest> Manifest(const Cancel& ctx, std::string_view installed) const;
  Status Report(const Cancel& ctx, const client::Report& report) const;
  Status Logout(const Cancel& ctx) const;

  // The blob named by hash, from byte `offset` when the site agrees. floor: the mirrors'
  // floor holds for the site too (a download no player waits for, which must end).
  Result<BlobStream> Blob(const Cancel& ctx, std::string_view hash, int64_t offset, bool floor = false) const;
  // The same blob from a static mirror, as base + hash + ".gz": a plain GET that
  // carries nothing of the site's (no token, no extra fields, no cookies). Any answer
  // but 200, or 206 from `offset`, fails.
  Result<BlobStream> MirrorBlob(const Cancel& ctx, std::string_view base, std::string_view hash,
                                int64_t offset) const;

 private:
  Result<BlobStream> watched(const Cancel& ctx, std::string_view hash, bool floor,
                             const std::function<Result<BlobAnswer>(const Cancel&)>& request) const;
};

// A client for site with the User-Agent agent, over the platform's transport.
// The site is not checked here; every request checks it.
Client New(std::string_view site, std::string_view agent);
// The same over a given transport (tests).
Client New(std::string_view site, std::string_view agent, std::shared_ptr<Transport> transport);

// Turns a response that is not a success into an error; body is what was read of it.
Error apiError(const Response& resp, std::string_view body);

// Adds the Cloudflare Access service-token fields when both values are non-empty
// (the start-up passes CF_ACCESS_CLIENT_ID and CF_ACCESS_CLIENT_SECRET).
void accessHeaders(Client& c, std::string_view clientID, std::string_view clientSecret);

// The User-Agent text: "TarnokUpdater/<version> (<os>)".
std::string userAgent(std::string_view version, std::string_view os);

}  // namespace tarnok::client
