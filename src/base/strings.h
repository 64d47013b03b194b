// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnok {

// A text in double quotes with backslash escapes (\" \\ \n \t \r, \xNN for other
// control bytes and invalid UTF-8, \uXXXX for non-printable code points); printable
// UTF-8 is kept as it is.
std::string quote(std::string_view s);
// A list printed as ["a" "b"].
std::string quoteList(const std::vector<std::string>& items);

// An ASCII letter in lower case; any other byte as it is.
inline char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string toLower(std::string_view s);  // ASCII letters only
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
// The order of toLower(a) and toLower(b), without making either.
bool lessFold(std::string_view a, std::string_view b);
std::string_view trimSpace(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string validUTF8(std::string_view s);
bool isValidUTF8(std::string_view s);
// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp);

// UTF-8 <-> UTF-16 (invalid input is replaced with U+FFFD, never an error).
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

std::string hexLower(const void* data, size_t n);
std::optional<std::vector<uint8_t>> hexDecode(std::string_view s);
std::string base64Encode(const void* data, size_t n);
// Standard base64 with padding; anything else is refused.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view s);

// Concatenates its arguments as text (numbers in decimal, errors by their text).
template <class... A>
std::string cat(const A&... a) {
  std::ostringstream o;
  auto put = [&o](const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Error>)
      o << v.text();
    else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>)
      o << (v ? "true" : "false");
    else
      o << v;
  };
  (put(a), ...);
  return o.str();
}

}  // namespace tarnok
