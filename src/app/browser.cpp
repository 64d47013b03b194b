#include "app/browser.h"

#include "app/wiring.h"
#include "base/log.h"
#include "base/strings.h"

namespace tarnok::app {

namespace {

struct ParsedURL {
  std::string scheme, userinfo, host;  // host keeps its port, as in "host:port"
  bool opaque = false;
};

// Enough of RFC 3986 to judge an address: scheme, authority and whether it is opaque.
std::optional<ParsedURL> parseURL(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  ParsedURL u;
  u.scheme = toLower(url.substr(0, colon));
  for (char c : u.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  if (!(u.scheme[0] >= 'a' && u.scheme[0] <= 'z')) return std::nullopt;
  std::string rest = url.substr(colon + 1);
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return std::nullopt;  // spaces and controls
  if (!startsWith(rest, "//")) {
    u.opaque = !startsWith(rest, "/");
    return u;
  }
  std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    u.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (u.userinfo.empty()) u.userinfo = "@";  // an empty user part still counts as user information
  }
  u.host = authority;
  return u;
}

}  // namespace

bool safeBrowserURL(const std::string& url) {
  auto u = parseURL(url);
  if (!u || u->opaque || !u->userinfo.empty() || u->host.empty()) return false;
  return static_cast<bool>(checkSite(u->scheme + "://" + u->host));
}

void openBrowser(const std::string& url) { openURLWindows(url); }

}  // namespace tarnok::app
