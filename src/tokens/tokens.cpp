/*
 * Keeps the sealed tokens as one JSON object that maps a site and installation key to sealed text.
 * Save and Delete read the whole map, change one entry and write everything back, so the other
 * pairs survive; Load only reads and then unseals. The hooks, shared by the whole process, can
 * replace the file's place and the sealing.
 */
#include "tokens/tokens.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/durable.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace tarnok::tokens {

namespace fs = std::filesystem;

namespace {

Hooks& hooks() {
  static Hooks h;
  return h;
}

Result<fs::path> file() {
  if (hooks().file) return hooks().file();
  fs::path base = roamingAppDataDir();
  if (base.empty()) return Error::New("token file: no roaming application data folder");
  return base / "Tarnok" / "updater-tokens.json";
}

Result<std::string> sealWith(const std::string& token) { return hooks().seal ? hooks().seal(token) : seal(token); }
Result<std::string> unsealWith(const std::string& s) { return hooks().unseal ? hooks().unseal(s) : unseal(s); }

Error ioError(const std::string& what, const fs::path& p, const std::error_code& ec) {
  return Error::Code(what + " " + pathToUTF8(p), ec);
}

}  // namespace

void setHooks(Hooks h) { hooks() = std::move(h); }

std::string key(std::string site, const std::string& installation) {
  while (!site.empty() && site.back() == '/') site.pop_back();
  // Without the trimming, "site/" and "site" would get separate entries for the same installation.
  return site + "|" + installation;
}

Result<std::map<std::string, std::string>> load() {
  std::map<std::string, std::string> m;
  auto path = file();
  if (!path) return path.error();
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Only a file known to be missing gives an empty map. Other failures are errors, or Save would
    // replace a file it could not read with a single entry.
    if (!fs::exists(*path, ec) && !ec) return m;
    return ioError("read", *path, ec ? ec : std::make_error_code(std::errc::permission_denied));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return ioError("read", *path, std::make_error_code(std::errc::io_error));
  // A damaged file counts as empty: the next store overwrites it.
  auto doc = nlohmann::json::parse(validUTF8(buf.str()), nullptr, false);
  // Parsing without exceptions gives a discarded value for bad JSON, which is no object and so
  // ends here too.
  if (!doc.is_object()) return m;
  for (auto& [k, v] : doc.items()) {
    if (v.is_null()) continue;
    // One value of another type makes the whole file count as damaged, while a null above just
    // drops its own entry.
    if (!v.is_string()) return std::map<std::string, std::string>{};
    m[k] = v.get<std::string>();
  }
  return m;
}

Status store(const std::map<std::string, std::string>& m) {
  auto path = file();
  if (!path) return path.error();
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return ioError("create", path->parent_path(), ec);
#ifndef _WIN32
  fs::permissions(path->parent_path(), fs::perms::owner_all, ec);
#endif
  nlohmann::json doc = nlohmann::json::object();
  for (auto& [k, v] : m) doc[k] = v;
  std::string text = json::indented(doc);
  // The temporary file sits beside the real one, so the rename stays on one volume and readers see
  // either the old content or the new.
  fs::path tmp = *path;
  tmp += ".tmp";
  // Flushed before the rename: a power cut must not leave the name holding zeros.
  if (Status w = writeFileDurably(tmp, text, true); !w) return w;
  fs::rename(tmp, *path, ec);
  if (ec) return ioError("rename", tmp, ec);
  return {};
}

std::string Load(const std::string& site, const std::string& installation) {
  auto m = load();
  // An unreadable file, a missing entry and a failed unsealing all look the same to the caller: no
  // token.
  if (!m) return "";
  auto it = m->find(key(site, installation));
  if (it == m->end()) return "";
  auto token = unsealWith(it->second);
  return token ? *token : "";
}

Status Save(const std::string& site, const std::string& installation, const std::string& token) {
  auto m = load();
  if (!m) return m.error();
  auto sealed = sealWith(token);
  // Returning before store leaves the file, with any earlier token for the pair, as it was.
  if (!sealed) return sealed.error();
  (*m)[key(site, installation)] = *sealed;
  return store(*m);
}

Status Delete(const std::string& site, const std::string& installation) {
  auto m = load();
  if (!m) return m.error();
  // Erasing a missing key does nothing, and the map is written back all the same.
  m->erase(key(site, installation));
  return store(*m);
}

}  // namespace tarnok::tokens
