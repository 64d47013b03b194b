/*
 * Takes web addresses apart by hand and decides which may be used as the site, as a mirror or in
 * the browser. parseURL splits the text into a URL and checks the form of the scheme, host and
 * port; it does not judge whether the address is acceptable. ValidateSite, ValidateMirror and
 * safeBrowserURL apply that policy on top, with isLocalHost deciding when plain HTTP will do. The
 * two IP parsers serve both layers: one checks bracketed hosts, and both recognise loopback
 * addresses. Nothing here looks names up or keeps state between calls.
 */
#include "client/site.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/strings.h"

namespace tarnok::client {
namespace {

const char kShapeText[] = "web: očekávám HTTPS adresu bez cesty a přihlašovacích údajů";
const char kHTTPSText[] = "web: vyžaduji HTTPS (HTTP jen pro místní test)";

// These tests cover ASCII alone and ignore the locale, so a byte of a UTF-8 sequence is neither
// letter nor digit, whatever the sign of char.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters of a registered host name (RFC 3986 reg-name, with percent escapes).
bool hostChar(char c) {
  // The colon is left out on purpose: parseURL cuts the port at the last colon, so any earlier one
  // stays in the name and is refused here.
  return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.size() != 4) return std::nullopt;
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const std::string& p = parts[i];
    // A leading zero is refused because some resolvers read such a part as octal; "0" alone
    // passes. Three digits at most also keep v at 999 or below.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    int v = 0;
    for (char c : p) {
      if (!isDigit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  // n counts the bytes written so far; gap is the byte offset at which "::" stood, or -1 while
  // none has been seen.
  int n = 0, gap = -1;
  size_t i = 0;
  if (startsWith(s, "::")) {
    gap = 0;
    i = 2;
  }
  while (i < s.size()) {
    if (n >= 16) return std::nullopt;
    size_t end = s.find(':', i);
    std::string_view part = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (part.find('.') != std::string_view::npos) {  // trailing dotted IPv4
      auto v4 = parseIPv4(part);
      // The dotted form must come last and needs four free bytes, hence n of 12 at most.
      if (!v4 || end != std::string_view::npos || n > 12) return std::nullopt;
      for (auto b : *v4) out[n++] = b;
      i = s.size();
      break;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (!isHex(c)) return std::nullopt;
      // Setting bit 0x20 folds upper case to lower: 'F' becomes 'f' and yields 15.
      v = v * 16 + static_cast<unsigned>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v);
    if (end == std::string_view::npos) {
      i = s.size();
      break;
    }
    i = end + 1;
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = n;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (gap < 0) return n == 16 ? std::optional(out) : std::nullopt;
  // With "::" present at least one group must be left for it to fill, so eight written groups are
  // too many.
  if (n == 16) return std::nullopt;
  std::array<uint8_t, 16> full{};
  int tail = n - gap;
  for (int k = 0; k < gap; ++k) full[k] = out[k];
  for (int k = 0; k < tail; ++k) full[16 - tail + k] = out[gap + k];
  return full;
}

}  // namespace

Result<URL> parseURL(std::string_view s) {
  // Characters that a URL never holds unescaped; a quote in particular could end the
  // argument when the address is handed on to a browser's command line.
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
      return Error::New("invalid character in URL");
  URL u;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0]))
    return Error::New("missing scheme in URL");
  for (char c : s.substr(0, colon))
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
      return Error::New("invalid scheme in URL");
  // Lower case here lets the validators compare with "https" and "http" directly.
  u.scheme = toLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  // The fragment must go before the query is sought, since a '?' after '#' belongs to the
  // fragment.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.hasFragment = true;
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  // Without "//" there is no host: "x:y" is opaque, while "x:/y" is not, so callers must also test
  // for an empty hostname.
  if (!startsWith(rest, "//")) {
    u.opaque = !startsWith(rest, "/");
    u.path = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // The last '@' ends the credentials; an earlier one counts as part of them.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.hasUser = true;
    auth.remove_prefix(at + 1);
  }
  u.host = std::string(auth);
  std::string_view name = auth, port;
  if (startsWith(auth, "[")) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    name = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty() && after[0] != ':') return Error::New("invalid host");
    if (!after.empty()) port = after.substr(1);
    if (!parseIPv6(name)) return Error::New("invalid IPv6 address in host");
  } else {
    if (auto c = auth.rfind(':'); c != std::string_view::npos) {
      name = auth.substr(0, c);
      port = auth.substr(c + 1);
    }
    for (char c : name)
      if (!hostChar(c)) return Error::New("invalid character in host name");
  }
  for (char c : port)
    if (!isDigit(c)) return Error::New("invalid port");
  u.hostname = std::string(name);
  u.port = std::string(port);
  return u;
}

bool isLocalHost(std::string_view hostname) {
  if (hostname == "localhost") return true;
  // A name that merely resolves to loopback does not count. IPv6 text must come without brackets,
  // as in URL::hostname.
  if (auto v4 = parseIPv4(hostname)) return (*v4)[0] == 127;
  if (auto v6 = parseIPv6(hostname)) {
    static const std::array<uint8_t, 16> loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (*v6 == loop) return true;
    // An IPv4-mapped loopback address is loopback too.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(mapped, mapped + 12, v6->begin()) && (*v6)[12] == 127;
  }
  return false;
}

Status ValidateSite(std::string_view site) {
  auto u = parseURL(site);
  // Even a lone "/" counts as a path and is refused.
  if (!u || u->opaque || u->hostname.empty() || u->hasUser || !u->path.empty() || u->hasQuery ||
      u->hasFragment)
    return Error::New(kShapeText);
  if (u->scheme == "https" || (u->scheme == "http" && isLocalHost(u->hostname))) return {};
  return Error::New(kHTTPSText);
}

Status ValidateMirror(std::string_view base) {
  if (base.size() > 1000) return Error::New("address longer than 1000 bytes");
  auto u = parseURL(base);
  if (!u) return u.error();
  if (u->opaque || u->hostname.empty()) return Error::New("not an absolute address with a host");
  if (u->scheme != "https" && !(u->scheme == "http" && isLocalHost(u->hostname)))
    return Error::New("not https (http only to this machine)");
  if (u->hasUser) return Error::New("credentials in the address");
  if (u->hasQuery || u->hasFragment) return Error::New("a query or fragment in the address");
  if (!endsWith(u->path, "/")) return Error::New("the path does not end in \"/\"");
  // The blob's name is appended as it is: the path must be plain, escapes whole.
  for (size_t i = 0; i < u->path.size(); ++i) {
    char c = u->path[i];
    if (c == '%') {
      // Both digits must lie inside the path: in "/%4" the '%' is at 1 and the size is 3, so it is
      // refused.
      if (i + 2 >= u->path.size() || !isHex(u->path[i + 1]) || !isHex(u->path[i + 2]))
        return Error::New("a broken percent escape in the path");
    } else if (!isAlpha(c) && !isDigit(c) && std::string_view("-._~!$&'()*+,;=:@/").find(c) == std::string_view::npos) {
      return Error::New("an unusual character in the path");
    }
  }
  return {};
}

bool safeBrowserURL(std::string_view address) {
  auto u = parseURL(address);
  if (!u || u->opaque || u->hasUser) return false;
  // Path, query and fragment are dropped so that the site rules can judge the rest. host is used
  // because it keeps the port and brackets; it has already lost any credentials, so hasUser must
  // be tested above.
  return static_cast<bool>(ValidateSite(u->scheme + "://" + u->host));
}

}  // namespace tarnok::client
