/*
 * Matches a path against a pattern, ignoring case: * and ? stay within one folder, ** crosses
 * slashes. match tries the lengths a star can take, shortest first, by calling itself on the rest.
 */
#include "base/strings.h"
#include "publish.h"

namespace tarnok::publish {

namespace {

bool match(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    if (p.substr(0, 2) == "**") {
      p.remove_prefix(2);
      for (size_t i = 0; i <= s.size(); ++i)
        if (match(p, s.substr(i))) return true;
      return false;
    }
    if (p[0] == '*') {
      p.remove_prefix(1);
      for (size_t i = 0; i <= s.size(); ++i) {
        if (match(p, s.substr(i))) return true;
        // The star may stop before a slash but not take it: "*.mul" matches "a.mul", not
        // "data/a.mul".
        if (i < s.size() && s[i] == '/') break;
      }
      return false;
    }
    if (s.empty()) return false;
    if (p[0] == '?' ? s[0] == '/' : p[0] != s[0]) return false;
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  return s.empty();
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view path) {
  return match(toLower(pattern), toLower(path));
}

}  // namespace tarnok::publish
