/*
 * Converts text between UTF-8, wide strings, hex and base64, and offers case, trim and split
 * helpers that touch ASCII only. decodeUTF8 is the one decoder: quoting, validating, repairing and
 * widening walk their input through it, stepping by the length it returns and treating 0 as one
 * bad byte. Going the other way, narrow joins surrogates first and hands each code point to
 * appendUTF8. Bad hex or base64 yields nullopt, while bad Unicode is escaped or replaced instead
 * of failing.
 */
#include "base/strings.h"

#include <array>
#include <cstdio>

namespace tarnok {

// The caller must ensure i < s.size(), because the lead byte is read before any length check. On a
// 0 return cp may hold a half-built value, so test the length first. Example: E2 82 AC starts with
// cp = 2, becomes 0x82 after the second byte and 0x20AC after the third.
size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  // char may be signed; without the cast a byte such as 0xE2 would turn negative and fail the mask
  // tests.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + len - 1]; a sequence cut off by the end of
  // the text is invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 gives 0, below min 0x80), surrogates, and values past the
  // Unicode limit (F4 90 80 80 gives 0x110000).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

// Does not check cp: the caller must have replaced surrogates and values above 0x10FFFF already,
// as narrow does.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Printable for quoting: no C0/C1 controls, no DEL, no line/paragraph separators,
// no byte-order mark or other format characters we know of.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  // The private use area has no agreed glyphs, so it is escaped too.
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  // The longest escape written here is \U with eight digits: ten characters and the terminator.
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      // Only one byte is skipped, so a valid character right after the bad byte is still decoded
      // and kept.
      i++;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          // Copies the source bytes, which decodeUTF8 has just proved to be a well-formed
          // sequence, so no re-encoding is needed.
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (cp < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string quoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ' ';
    out += quote(items[i]);
  }
  out += ']';
  return out;
}

// Bytes from 0x80 up stay as they are, so multi-byte UTF-8 characters survive the byte-by-byte
// change.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

bool lessFold(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is signed.
    auto x = static_cast<unsigned char>(lowerASCII(a[i])), y = static_cast<unsigned char>(lowerASCII(b[i]));
    if (x != y) return x < y;
  }
  // With no difference in the common part, the shorter text sorts first; equal texts give false,
  // as a strict ordering for sorting needs.
  return a.size() < b.size();
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  // The size test must come first: otherwise the subtraction would wrap around and substr would
  // throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Gives one piece more than there are separators: "a,,b" becomes "a", "", "b", and an empty text
// gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    // The loop runs one step past the last character to emit the final piece; testing the end
    // first keeps s[i] in range.
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string validUTF8(std::string_view s) {
  if (isValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      // One U+FFFD per undecodable byte, not per broken sequence: E2 82 followed by "a" gives two
      // of them and then "a".
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::wstring widen(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0x10000) {
        // Splits a code point above 0xFFFF into a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
        // whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
        cp -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (cp >> 10));
        out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        continue;
      }
    }
    out += static_cast<wchar_t>(cp);
  }
  return out;
}

std::string narrow(std::wstring_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char32_t cp = static_cast<char32_t>(s[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      // A high surrogate counts only with a low one right behind it; a half without its partner
      // falls to the next branch and becomes U+FFFD.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(s[i + 1]) - 0xDC00);
        // Skips the low half just consumed, on top of the loop's own step.
        i++;
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
    } else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
    }
    appendUTF8(out, cp);
  }
  return out;
}

std::string hexLower(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  auto p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> hexDecode(std::string_view s) {
  // An odd length cannot form whole bytes. An empty text passes and gives an empty vector, which
  // is not the same as nullopt.
  if (s.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int h = val(s[2 * i]), l = val(s[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(h * 16 + l);
  }
  return out;
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const void* data, size_t n) {
  auto p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    // Three bytes fill 24 bits, read out as four 6-bit symbols; missing bytes count as zero bits
    // and their symbols become '='. The single byte 0x66 gives indexes 25 and 32, hence "Zg==".
    uint32_t v = p[i] << 16;
    if (i + 1 < n) v |= p[i + 1] << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kB64[v & 63] : '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view s) {
  if (s.size() % 4) return std::nullopt;
  // A symbol's value, 64 for '=' and 255 for anything else.
  static const auto table = [] {
    std::array<uint8_t, 256> t;
    t.fill(255);
    const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; i++) t[static_cast<unsigned char>(abc[i])] = i;
    t['='] = 64;
    return t;
  }();
  // Sized for text without padding; o marks how much is really written, and the resize at the end
  // drops the rest.
  std::vector<uint8_t> out(s.size() / 4 * 3);
  uint8_t* o = out.data();
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v[4];
    for (int k = 0; k < 4; k++) v[k] = table[static_cast<unsigned char>(s[i + k])];
    // Both 64 and 255 have bit 6 set, so one test of the combined bits shows whether all four are
    // plain symbols.
    if ((v[0] | v[1] | v[2] | v[3]) < 64) {
      uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
      o[0] = static_cast<uint8_t>(w >> 16);
      o[1] = static_cast<uint8_t>(w >> 8);
      o[2] = static_cast<uint8_t>(w);
      o += 3;
      continue;
    }
    // Padding may only end the text, in the last one or two places.
    if (i + 4 != s.size() || v[0] >= 64 || v[1] >= 64 || v[3] != 64 || v[2] > 64) return std::nullopt;
    int pad = v[2] == 64 ? 2 : 1;
    // The marker 64 shifted left by 6 would land in the lowest bit of v[1]'s place, so it is
    // cleared before the bits are joined.
    if (pad == 2) v[2] = 0;
    // Strict decoding: unused bits after the last symbol must be zero.
    if ((pad == 1 && (v[2] & 3)) || (pad == 2 && (v[1] & 15))) return std::nullopt;
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6);
    *o++ = static_cast<uint8_t>(w >> 16);
    if (pad == 1) *o++ = static_cast<uint8_t>(w >> 8);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace tarnok
