/*
 * Converts paths between UTF-8 and the platform's form, and cleans Windows paths purely as text,
 * without touching the disk, so the cleaning works on any platform.
 */
#include "base/paths.h"

#include <vector>

#include "base/strings.h"

namespace tarnok {

std::filesystem::path pathFromUTF8(std::string_view s) {
#ifdef _WIN32
  return std::filesystem::path(widen(s));
#else
  return std::filesystem::path(std::string(s));
#endif
}

std::string pathToUTF8(const std::filesystem::path& p) {
#ifdef _WIN32
  return narrow(p.native());
#else
  return p.native();
#endif
}

std::string cleanWindowsPath(std::string_view in) {
  std::string p(in);
  for (char& c : p)
    if (c == '/') c = '\\';
  // The volume: "C:" or a UNC "\\server\share"; it is never climbed out of.
  std::string volume;
  size_t i = 0;
  if (p.size() >= 2 && p[1] == ':') {
    volume = p.substr(0, 2);
    i = 2;
  } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    size_t server = p.find('\\', 2);
    // For "\\srv\share\x" the volume is "\\srv\share"; with no separator after the share, the
    // whole text is the volume.
    size_t share = server == std::string::npos ? std::string::npos : p.find('\\', server + 1);
    volume = p.substr(0, share);
    i = share == std::string::npos ? p.size() : share;
  }
  bool rooted = i < p.size() && p[i] == '\\';
  std::vector<std::string> parts;
  for (auto& e : split(std::string_view(p).substr(i), '\\')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A leading ".." is kept only in a path without a root: "..\..\a" stays as it is, while
      // "C:\a\..\..\b" becomes "C:\b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '\\';
    out += parts[k];
  }
  // Elements can cancel out, as in "a\..", which leaves the current folder.
  if (out.empty()) out = ".";
  return out;
}

}  // namespace tarnok
