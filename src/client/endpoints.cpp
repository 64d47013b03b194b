// The sign-in, manifest, report and logout endpoints.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "client/client.h"

namespace tarnok::client {
namespace {

// Accepts four consonants, a dash and four more, such as "BCDF-GHJK"; lower case, vowels, digits
// and Y fail. StartDevice appends the code to a URL without escaping it, so this check also keeps
// characters like "/" and "?" out of that address.
bool validUserCode(std::string_view c) {
  constexpr std::string_view consonants = "BCDFGHJKLMNPQRSTVWXZ";
  if (c.size() != 9 || c[4] != '-') return false;
  for (size_t i = 0; i < c.size(); ++i)
    if (i != 4 && consonants.find(c[i]) == std::string_view::npos) return false;
  return true;
}

}  // namespace

Result<Device> Client::StartDevice(const Cancel& ctx, std::string_view installation,
                                   std::string_view version, std::string_view os) const {
  nlohmann::json body = {{"installation", installation}, {"os", os}, {"version", version}};
  Device d;
  TARNOK_TRY(call(ctx, "POST", "/api/updater/v1/device", json::compact(body), [&](json::Object& o) {
    o.text("device_code", d.DeviceCode);
    o.text("user_code", d.UserCode);
    o.text("verification_uri", d.VerificationURI);
    o.text("verification_uri_complete", d.VerificationURIComplete);
    o.int32("expires_in", d.ExpiresIn);
    o.int32("interval", d.Interval);
  }));
  if (d.DeviceCode.empty() || !validUserCode(d.UserCode)) return Error::New("web nevrátil přihlašovací kód");
  // The browser only ever goes to the configured site, whatever the answer named.
  d.VerificationURI = Base + "/Updater";
  d.VerificationURIComplete = d.VerificationURI + "/" + d.UserCode;
  // WaitToken uses both numbers unchecked. An interval of 0 would make it poll without a pause, so
  // 0 or 61 becomes 5.
  if (d.Interval < 1 || d.Interval > 60) d.Interval = 5;
  // Bounds the whole wait to 15 minutes: 0 or 3600 becomes 900.
  if (d.ExpiresIn < 1 || d.ExpiresIn > 900) d.ExpiresIn = 900;
  return d;
}

// Sleeps before each poll and looks at the deadline only after a failed one. With interval 5,
// expiry 12 and instant answers, polls go out at 5, 10 and 15 seconds; the last can still bring a
// token, otherwise the wait ends there.
Result<TokenResponse> Client::WaitToken(const Cancel& ctx, const Device& device) const {
  auto interval = std::chrono::seconds(device.Interval);
  auto deadline = Poll.now() + std::chrono::seconds(device.ExpiresIn);
  std::string body = json::compact(nlohmann::json{{"device_code", device.DeviceCode}});
  for (;;) {
    TARNOK_TRY(Poll.sleep(ctx, interval));
    TokenResponse t;
    auto st = call(ctx, "POST", "/api/updater/v1/token", body, [&](json::Object& o) {
      o.text("access_token", t.AccessToken);
      o.text("account", t.Account);
    });
    if (st) {
      if (t.AccessToken.empty()) return Error::New("web nevrátil token");
      return t;
    }
    const Error& e = st.error();
    // Tested before cancellation, so a final answer from the site is reported as such even if ctx
    // was cancelled meanwhile.
    if (e.is(ErrAccessDenied) || e.is(ErrExpiredToken)) return e;
    if (ctx.cancelled()) return ctx.err();
    if (e.is(ErrSlowDown)) {
      // The longer pause holds for the rest of the wait: two such answers raise 5 seconds to 15.
      interval += std::chrono::seconds(5);
    } else if (!e.is(ErrAuthorizationPending)) {
      // Network trouble or a server error: keep trying while the code lives.
      if (Poll.now() >= deadline) return e;
    }
    if (Poll.now() >= deadline) return ErrExpiredToken;
  }
}

// Sends its own request instead of using call(), which has no way to pass the extra header field
// or the larger body limit.
Result<client::Manifest> Client::Manifest(const Cancel& ctx, std::string_view installed) const {
  Cancel c = ctx.withTimeout(kCallTimeout);
  auto r = req(c, "GET", "/api/updater/v1/manifest");
  if (!r) return r.error();
  r->headers.set("X-Tarnok-Release", installed);
  auto resp = HTTP->send(*r);
  if (!resp) return resp.error();
  auto got = readAtMost(*resp->body, kManifestMaxBody, resp->headers.get("Content-Length"));
  (void)resp->body->close();
  // The body is read before the status is judged because apiError needs its text.
  if (resp->status != 200) return apiError(*resp, got.bytes);
  client::Manifest m;
  auto st = json::decode(got.bytes, [&](json::Object& o) {
    o.object("release", [&](json::Object& s) { release::decodeSigned(s, m.Release); });
    // Overlay stays without a value unless this callback runs.
    o.object("overlay", [&](json::Object& s) { release::decodeSigned(s, m.Overlay.emplace()); });
    o.text("account", m.Account);
  });
  if (!st) return st.error().Wrap("manifest nečitelný");
  return m;
}

Status Client::Report(const Cancel& ctx, const client::Report& report) const {
  // The ordered type writes the fields in the order they are assigned here; plain nlohmann::json
  // would sort them by key.
  nlohmann::ordered_json b;
  b["release"] = report.Release;
  b["result"] = report.Result;
  b["files"] = report.Files;
  b["bytes"] = report.Bytes;
  b["seconds"] = report.Seconds;
  if (!report.Error.empty())
    b["error"] = report.Error.size() > kReportMaxError ? report.Error.substr(0, kReportMaxError) : report.Error;
  if (!report.Modified.empty()) b["modified"] = report.Modified;
  return call(ctx, "POST", "/api/updater/v1/report", json::compact(b), nullptr);
}

Status Client::Logout(const Cancel& ctx) const {
  // Being const, this leaves Token set in the client; forgetting it is up to the caller.
  return call(ctx, "POST", "/api/updater/v1/logout", std::string("{}"), nullptr);
}

}  // namespace tarnok::client
