/*
 * Keeps header fields as an ordered list searched without letter case, reads a response body into
 * memory up to a limit, and derives proxy settings from environment variables. These three parts
 * share no state. readAtMost pulls from whatever Body it is given and leaves closing it to the
 * caller. proxyFromEnv chooses the variable by scheme, and proxyHost then splits the credentials
 * off and percent-decodes them.
 */
#include "client/http.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace tarnok::client {

const Error ErrReceiveTimeout = Error::Sentinel("receive timed out");

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(f_.begin(), f_.end(), [&](auto& kv) { return equalFold(kv.first, name); });
  if (it == f_.end()) {
    f_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->first = std::string(name);
  it->second = std::string(value);
  // The search starts behind the field just written, so only later duplicates go.
  f_.erase(std::remove_if(std::next(it), f_.end(), [&](auto& kv) { return equalFold(kv.first, name); }),
           f_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  f_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  f_.erase(std::remove_if(f_.begin(), f_.end(), [&](auto& kv) { return equalFold(kv.first, name); }),
           f_.end());
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (auto& [k, v] : f_)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

ReadAll readAtMost(Body& body, size_t limit, std::optional<std::string> expect) {
  ReadAll out;
  size_t announced = 0;
  if (expect) {
    std::string_view t = trimSpace(*expect);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), announced);
    // The announced size is only a hint: text that is not wholly a number, overflows or exceeds
    // the limit is ignored, and the string grows as data arrives.
    if (ec == std::errc() && end == t.data() + t.size() && announced <= limit) out.bytes.reserve(announced);
  }
  char buf[64 * 1024];
  while (out.bytes.size() < limit) {
    // Never asks for more than the limit leaves: with a limit of 100000, the first read may take
    // 65536 bytes and the next at most 34464.
    size_t want = std::min(sizeof buf, limit - out.bytes.size());
    auto n = body.read(buf, want);
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buf, *n);
  }
  // A body of exactly limit bytes lands here too, since the loop ends before a read could report
  // its end.
  out.truncated = true;
  return out;
}

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present: "%40" gives 4 * 16 + 0 = 64, "@", while "%4" or "%zz" is copied
    // as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "http://user:pw@host:port/" or "host:port" -> host:port, with credentials split off.
std::string proxyHost(std::string_view v, std::string* user, std::string* password) {
  v = trimSpace(v);
  if (auto p = v.find("://"); p != std::string_view::npos) v.remove_prefix(p + 3);
  if (auto p = v.find('/'); p != std::string_view::npos) v = v.substr(0, p);
  // The last "@" separates the host, so "u:p@w@host:80" gives the password "p@w" and the host
  // "host:80".
  if (auto at = v.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = v.substr(0, at);
    v.remove_prefix(at + 1);
    auto colon = cred.find(':');
    if (user && user->empty()) {
      *user = percentDecode(cred.substr(0, colon));
      *password = colon == std::string_view::npos ? "" : percentDecode(cred.substr(colon + 1));
    }
  }
  return std::string(v);
}

}  // namespace

ProxyConfig proxyFromEnv(std::string (*getenv)(const char* name), std::string_view scheme) {
  // The upper-case name wins; an empty value counts as unset and falls through to the lower-case
  // one.
  auto first = [&](const char* a, const char* b) {
    std::string v = getenv(a);
    return v.empty() ? getenv(b) : v;
  };
  ProxyConfig c;
  c.host = scheme == "http" ? proxyHost(first("HTTP_PROXY", "http_proxy"), &c.user, &c.password)
                            : proxyHost(first("HTTPS_PROXY", "https_proxy"), &c.user, &c.password);
  for (auto& e : split(first("NO_PROXY", "no_proxy"), ',')) {
    auto t = trimSpace(e);
    if (!t.empty()) c.noProxy.emplace_back(t);
  }
  return c;
}

}  // namespace tarnok::client
