/*
 * Builds the site's requests, runs the JSON calls and turns failed answers into errors that
 * callers can tell apart. New fixes the address, agent and transport; req adds the headers and
 * token, and call sends the request, reads a bounded body and decodes it. Answers with status 300
 * or above go to apiError, which the blob download uses as well.
 */
#include "client/client.h"

#include "base/json.h"
#include "base/strings.h"

namespace tarnok::client {

// This text and the five after it double as the codes matched in the answer's "error" field by
// apiError, so rewording one breaks its recognition.
const Error ErrAuthorizationPending = Error::Sentinel("authorization_pending");
const Error ErrSlowDown = Error::Sentinel("slow_down");
const Error ErrAccessDenied = Error::Sentinel("access_denied");
const Error ErrExpiredToken = Error::Sentinel("expired_token");
const Error ErrInvalidToken = Error::Sentinel("invalid_token");
const Error ErrNoRelease = Error::Sentinel("no_release");
const Error ErrStalled = Error::Sentinel("web přestal posílat data (stahování minutu stálo)");
const Error ErrProxyRefused = Error::Sentinel("proxy odmítl spojení (407)");
// The figures are plain text and do not follow the floor settings if those change.
const Error ErrTooSlow = Error::Sentinel("zrcadlo posílá příliš pomalu (za minutu méně než 64 KiB)");

// Trailing slashes are dropped because paths such as /api/... bring their own. The address is not
// validated here but in req, for every request.
Client New(std::string_view site, std::string_view agent, std::shared_ptr<Transport> transport) {
  Client c;
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  c.Base = std::string(site);
  c.UA = std::string(agent);
  c.HTTP = std::move(transport);
  return c;
}

Client New(std::string_view site, std::string_view agent) {
  TransportSettings settings;
  // Without "://" in the address find gives npos, so the whole address becomes the scheme.
  settings.scheme = site.substr(0, site.find("://"));
  auto t = newTransport(settings);
  // Without a transport every request fails with the reason.
  if (!t) {
    // Lets New return a Client in every case; the reason for the missing transport then comes back
    // from each send.
    struct Broken : Transport {
      Error why;
      Result<Response> send(const Request&) override { return why; }
    };
    auto b = std::make_shared<Broken>();
    b->why = t.error();
    return New(site, agent, b);
  }
  return New(site, agent, *t);
}

// Fails before anything is sent when Base does not pass ValidateSite. A body that is present but
// empty still gets a Content-Type, while nullopt gets none.
Result<Request> Client::req(const Cancel& ctx, std::string_view method, std::string_view path,
                            const std::optional<std::string>& body) const {
  TARNOK_TRY(ValidateSite(Base));
  Request r;
  r.method = std::string(method);
  r.url = Base + std::string(path);
  r.body = body;
  r.ctx = ctx;
  for (auto& [k, v] : Header.fields()) r.headers.set(k, v);
  r.headers.set("User-Agent", UA);
  r.headers.set("Accept", "application/json");
  if (body) r.headers.set("Content-Type", "application/json");
  // Before a token is set the request goes out without an Authorization header, not with an empty
  // one.
  if (!Token.empty()) r.headers.set("Authorization", "Bearer " + Token);
  return r;
}

Status Client::call(const Cancel& ctx, std::string_view method, std::string_view path,
                    const std::optional<std::string>& body,
                    const std::function<void(json::Object&)>& out) const {
  // This token goes into the request in place of ctx, so the time limit travels with it to the
  // transport.
  Cancel c = ctx.withTimeout(kCallTimeout);
  auto r = req(c, method, path, body);
  if (!r) return r.error();
  auto resp = HTTP->send(*r);
  if (!resp) return resp.error();
  // A read error is not reported: the decoding below judges what arrived.
  auto got = readAtMost(*resp->body, kCallMaxBody);
  (void)resp->body->close();
  if (resp->status < 300) {
    // A 204 has no body to decode, and a caller that passes no out does not want one. Otherwise a
    // body cut short surfaces here as a decoding error.
    if (out && resp->status != 204) {
      if (auto st = json::decode(got.bytes, out); !st)
        return st.error().Wrap(cat("web odpověděl nečitelně (", resp->status, ")"));
    }
    return {};
  }
  return apiError(*resp, got.bytes);
}

// The order decides the result: redirects first, then the code in the body, then the bare status.
// A 401 carrying "expired_token" is thus ErrExpiredToken, and only one without a known code
// becomes ErrInvalidToken.
Error apiError(const Response& resp, std::string_view body) {
  if (resp.status >= 300 && resp.status <= 399)
    return Error::New(cat("web přesměroval na ", resp.headers.get("Location").value_or(""),
                          " (přihlášení Cloudflare Access nebo špatná adresa)"));
  std::string code;
  // A body that is not valid JSON, such as an HTML error page, leaves the code empty, so the
  // status alone decides.
  if (!json::decode(body, [&](json::Object& o) { o.text("error", code); })) code.clear();
  for (const Error* e : {&ErrAuthorizationPending, &ErrSlowDown, &ErrAccessDenied, &ErrExpiredToken,
                         &ErrInvalidToken, &ErrNoRelease})
    if (code == e->text()) return *e;
  if (resp.status == 401) return ErrInvalidToken;
  if (resp.status == 429) return ErrSlowDown;
  if (resp.status == 407) return ErrProxyRefused;
  return Error::New(cat("web vrátil chybu ", resp.status, " ", code));
}

void accessHeaders(Client& c, std::string_view clientID, std::string_view clientSecret) {
  // The two fields go together: if either is empty, neither is set.
  if (clientID.empty() || clientSecret.empty()) return;
  c.Header.set("Cf-Access-Client-Id", clientID);
  c.Header.set("Cf-Access-Client-Secret", clientSecret);
}

std::string userAgent(std::string_view version, std::string_view os) {
  return cat("TarnokUpdater/", version, " (", os, ")");
}

}  // namespace tarnok::client
