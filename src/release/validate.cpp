/*
 * Decides whether a decoded manifest meets the content rules, and orders dotted version numbers.
 * Validate goes from the header fields through the files to the removals and returns at the first
 * broken rule, since its later checks rely on the earlier ones having passed. ValidateNext puts
 * the announced files through the same path, hash, size and platform checks and uses Compare to
 * require a later version. Both compare paths by lower-case key, so names that differ only in case
 * count as the same file. No state is kept between calls.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "base/strings.h"
#include "base/timefmt.h"
#include "release/release.h"

namespace tarnok::release {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Exactly n..m digits at s[i], advancing i.
bool digits(std::string_view s, size_t& i, size_t n, size_t m) {
  size_t start = i;
  while (i < s.size() && digit(s[i]) && i - start < m) ++i;
  // Stopping at m is not enough, the run itself must end there: for 4 to 4 digits, "20251" stops
  // after "2025" and fails because another digit follows.
  return i - start >= n && (i == s.size() || !digit(s[i]));
}

bool lit(std::string_view s, size_t& i, char c) {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

// RRRR.MM.DD.N: four, two, two and one to six digits.
bool releaseVersion(std::string_view s) {
  size_t i = 0;
  // Each step advances i for the next, and && stops at the first failure. "2025.01.02.3" passes,
  // "2025.1.2.3" fails at the one-digit second part, and the final test refuses trailing text.
  return digits(s, i, 4, 4) && lit(s, i, '.') && digits(s, i, 2, 2) && lit(s, i, '.') &&
         digits(s, i, 2, 2) && lit(s, i, '.') && digits(s, i, 1, 6) && i == s.size();
}

// Three numbers of one to four digits.
bool updaterVersion(std::string_view s) {
  size_t i = 0;
  return digits(s, i, 1, 4) && lit(s, i, '.') && digits(s, i, 1, 4) && lit(s, i, '.') &&
         digits(s, i, 1, 4) && i == s.size();
}

bool hash(std::string_view s) {
  // Upper-case hex is refused, so a hash has a single spelling and can be compared as plain text.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!digit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

bool platform(std::string_view p) { return p.empty() || p == "windows" || p == "macos"; }

bool reservedName(std::string_view part) {
  // Windows reserves these names with an extension too, so only the text before the first dot
  // counts: "nul.txt" is tested as "nul".
  std::string_view p = part.substr(0, part.find('.'));
  if (equalFold(p, "con") || equalFold(p, "prn") || equalFold(p, "aux") || equalFold(p, "nul")) return true;
  // "COM1.log" is cut to "COM1" and refused, while "com10" has five characters and passes.
  return p.size() == 4 && (equalFold(p.substr(0, 3), "com") || equalFold(p.substr(0, 3), "lpt")) && digit(p[3]);
}

Error pathError(std::string_view path, std::string_view reason) {
  return Error::New(cat("vydání: cesta ", quote(path), ": ", reason));
}

}  // namespace

Status ValidPath(std::string_view path) {
  if (path.empty() || path.size() > 200) return pathError(path, "prázdná nebo delší než 200 znaků");
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e) return pathError(path, "jen tisknutelné ASCII");
    // Refusing the backslash leaves "/" as the only separator, and refusing the colon keeps out
    // drive letters and NTFS stream names.
    if (std::string_view("<>:\"\\|?*").find(ch) != std::string_view::npos)
      return pathError(path, "nepovolený znak");
  }
  std::string_view first;
  size_t count = 0;
  for (size_t i = 0;; ++count) {
    size_t j = path.find('/', i);
    std::string_view part = path.substr(i, j == std::string_view::npos ? j : j - i);
    // A leading, trailing or doubled slash gives an empty part, so absolute paths fail here as
    // well as those that climb with "..".
    if (part.empty() || part == "." || part == "..") return pathError(path, "prázdná část, . nebo ..");
    // Windows drops trailing dots and spaces, so "a.txt." would reach the same file as "a.txt"
    // under a different key.
    if (part.back() == '.' || part.back() == ' ' || part.front() == ' ')
      return pathError(path, "část končí tečkou nebo mezerou");
    if (reservedName(part)) return pathError(path, "rezervované jméno Windows");
    if (count == 0) first = part;
    // Leaving here skips ++count, so count is 0 only for a path of one part. The last test below
    // needs that: "tarnokupdater.exe" is refused at the root, but "bin/tarnokupdater.exe" ends
    // with count 1 and passes.
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // Every name beginning with ".tarnok-" belongs to the updater's own folders (staging
  // under any name, the pre-load), so no game file can collide with them.
  if (equalFold(first, "tarnok-updater.json") || (first.size() >= 8 && equalFold(first.substr(0, 8), ".tarnok-")) ||
      (count == 0 && equalFold(first, "tarnokupdater.exe")))
    return pathError(path, "patří updateru");
  return {};
}

Status Validate(const Release& r) {
  if (r.Format != kFormat) return Error::New(cat("vydání: neznámý formát ", quote(r.Format)));
  if (!releaseVersion(r.Version))
    return Error::New(cat("vydání: verze ", quote(r.Version), " není RRRR.MM.DD.N"));
  if (!parseRFC3339(r.Created))
    return Error::New(cat("vydání: created ", quote(r.Created), " není RFC 3339"));
  if (r.Note.size() > 500) return Error::New("vydání: poznámka je delší než 500 znaků");
  // A missing updater is fine. One that is present needs at least one byte of content, unlike a
  // game file, which may be empty.
  if (const auto& u = r.Updater;
      u && !(updaterVersion(u->Version) && hash(u->SHA256) && u->Size >= 1 && u->ZSize >= 1 &&
             platform(u->Platform)))
    return Error::New("vydání: vadný záznam updateru");
  if (r.Files.empty() || r.Files.size() > 20000)
    return Error::New("vydání: počet souborů mimo 1–20000");

  // Each release is checked on every pass: with 20,000 files, no allocation per file
  // beyond its lower-case key. The keys so far are in order, so a repeat is found by
  // a binary search.
  std::vector<std::string> keys;
  keys.reserve(r.Files.size());
  auto listed = [&](const std::string& key) { return std::binary_search(keys.begin(), keys.end(), key); };
  for (const File& f : r.Files) {
    TARNOK_TRY(ValidPath(f.Path));
    std::string key = toLower(f.Path);
    // Tested before the order, so that a repeat gets its own message: in "a", "b", "a" the last is
    // reported as listed twice, not as unsorted.
    if (listed(key))
      return Error::New(cat("vydání: soubor ", quote(f.Path), " je tam dvakrát"));
    if (!hash(f.SHA256) || f.Size < 0 || f.ZSize < 1 || !platform(f.Platform))
      return Error::New(cat("vydání: vadný záznam souboru ", quote(f.Path)));
    // With equal keys caught above, only a strictly greater key is appended, which keeps the list
    // fit for the binary search in listed.
    if (!keys.empty() && keys.back() > key)
      return Error::New("vydání: soubory nejsou seřazené podle cesty");
    keys.push_back(std::move(key));
  }

  // The views point into the strings of keys, so keys must not change from here on.
  std::unordered_set<std::string_view> folders;
  // Collects each parent folder of each file: "data/maps/a.pak" adds "data" and "data/maps".
  for (const std::string& key : keys)
    for (size_t p = key.find('/'); p != std::string::npos; p = key.find('/', p + 1))
      folders.insert(std::string_view(key).substr(0, p));
  // A disk cannot hold both a file "data" and a file "data/x". Keys were appended one per file, so
  // index i fits r.Files too.
  for (size_t i = 0; i < keys.size(); ++i)
    if (folders.count(keys[i]))
      return Error::New(cat("vydání: ", quote(r.Files[i].Path), " je soubor i složka"));

  if (r.Remove.size() > 1000) return Error::New("vydání: příliš mnoho souborů k smazání");
  for (const std::string& entry : r.Remove) {
    TARNOK_TRY(ValidPath(entry));
    std::string key = toLower(entry);
    if (listed(key))
      return Error::New(cat("vydání: ", quote(entry), " je zároveň k instalaci i ke smazání"));
    if (folders.count(key))
      return Error::New(cat("vydání: ", quote(entry), " ke smazání je složka souborů vydání"));
  }
  return {};
}

Status ValidateNext(const Release& r) {
  if (!r.Next) return {};
  const Next& n = *r.Next;
  // The shape is tested first because Compare reads an unreadable part as 0 and would still give
  // an answer.
  if (!releaseVersion(n.Version) || Compare(n.Version, r.Version) <= 0)
    return Error::New(cat("next: version ", quote(n.Version), " is not RRRR.MM.DD.N after ", r.Version));
  if (n.Files.empty() || n.Files.size() > 20000) return Error::New("next: not 1 to 20000 files");
  // Announced files need not be sorted, so repeats are found with a set instead of Validate's
  // binary search.
  std::unordered_set<std::string> keys;
  keys.reserve(n.Files.size());
  for (const File& f : n.Files) {
    if (Status p = ValidPath(f.Path); !p) return p.error().WrapRaw("next: ");
    if (!keys.insert(toLower(f.Path)).second) return Error::New(cat("next: ", quote(f.Path), " is listed twice"));
    if (!hash(f.SHA256) || f.Size < 0 || f.ZSize < 1 || !platform(f.Platform))
      return Error::New(cat("next: bad entry ", quote(f.Path)));
  }
  return {};
}

// The qualified name is needed: inside the member, a plain Validate would find the member itself
// and not the free function.
Status Release::Validate() const { return release::Validate(*this); }

int Compare(std::string_view a, std::string_view b) {
  // A part that is not a decimal integer counts as 0, as does a missing one.
  auto value = [](const std::vector<std::string>& parts, size_t i) -> int64_t {
    if (i >= parts.size()) return 0;
    std::string_view p = parts[i];
    bool neg = false;
    if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
      neg = p[0] == '-';
      p.remove_prefix(1);
    }
    if (p.empty()) return 0;
    uint64_t v = 0;
    for (char c : p) {
      if (!digit(c)) return 0;
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0)) return 0;
    }
    // Negated while unsigned, because v may be 2^63 here, which has no positive int64_t form.
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  };
  auto pa = split(a, '.'), pb = split(b, '.');
  // Runs to the end of the longer list, so "1.0" equals "1.0.0". Parts compare as numbers, and the
  // first difference decides: "1.0.9" comes before "1.0.11" because 9 < 11.
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = value(pa, i), y = value(pb, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace tarnok::release
