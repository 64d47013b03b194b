#include "engine/state.h"

#include <chrono>
#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

#include "base/arith.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"

namespace tarnok::engine {

std::string newUUID() {
  uint8_t b[16];
  if (!crypto::randomBytes(b, sizeof b)) {
    // Both platforms back std::random_device with the system's secure source.
    std::random_device rd;
    for (auto& x : b) x = uint8_t(rd());
  }
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = hexLower(b, sizeof b);
  return cat(h.substr(0, 8), "-", h.substr(8, 4), "-", h.substr(12, 4), "-", h.substr(16, 4), "-", h.substr(20));
}

bool validInstallation(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); i++) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<Temp> createTemp(const Root& root, std::string_view folder) {
  std::string name = cat(".tarnok-", newUUID(), ".tmp");
  if (!folder.empty() && folder != ".") name = cat(folder, std::string(1, kSep), name);
  auto f = root.create(name, 0600);
  if (!f) return f.error();
  return Temp{std::move(*f), std::move(name)};
}

std::string formatUTC(int64_t unixSeconds) { return formatRFC3339(unixSeconds); }

std::string encodeState(const State& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["installation"] = s.Installation;
  if (!s.Release.empty()) j["release"] = s.Release;
  auto files = nlohmann::ordered_json::object();
  // The keys come unique and sorted from the map, so they are appended as they are: the
  // ordered object's own insertion searches every earlier key, which made saving the
  // state of 20,000 files take seconds.
  auto& members = files.get_ref<nlohmann::ordered_json::object_t&>();
  members.reserve(s.Files.size());
  for (auto& [key, e] : s.Files) {  // std::map: ascending byte order
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    auto& m = f.get_ref<nlohmann::ordered_json::object_t&>();
    m.reserve(4);
    m.emplace_back("path", e.Path);
    m.emplace_back("size", e.Size);
    m.emplace_back("mtime", e.MTime);
    m.emplace_back("sha256", e.SHA256);
    members.emplace_back(key, std::move(f));
  }
  j["files"] = std::move(files);
  if (!s.Seeds.empty()) {
    auto seeds = nlohmann::ordered_json::object();
    for (auto& [key, v] : s.Seeds) seeds[key] = true;
    j["seeds"] = std::move(seeds);
  }
  if (!s.HelperAsked.empty()) j["helper_asked"] = s.HelperAsked;
  if (!s.Updated.empty()) j["updated"] = s.Updated;
  return json::indented(j);
}

void State::seed(std::string_view path) { Seeds[toLower(path)] = true; }

Status State::Save(const std::filesystem::path& dir) {
  auto root = Root::Open(dir);
  if (!root) return root.error();
  return save(*root);
}

Status State::save(const Root& root) {
  auto now = std::chrono::system_clock::now();
  Updated = formatUTC(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::string text = encodeState(*this);
  auto tmp = createTemp(root, ".");
  if (!tmp) return tmp.error();
  // Every file the state records was flushed before its own rename, and this rename
  // comes after them all: the journal keeps renames in order, so a state that survives a
  // power cut never vouches for a file whose data did not.
  Status w = tmp->file.write(text.data(), text.size());
  if (w) w = tmp->file.sync();
  Status c = tmp->file.close();
  Status r = !w ? w : c;
  if (r) r = root.rename(tmp->name, kStateFile);
  if (!r) (void)root.remove(tmp->name);
  return r;
}

namespace {

Status decodeState(std::string_view text, State& s) {
  return json::decode(text, [&](json::Object& o) {
    o.text("installation", s.Installation);
    o.text("release", s.Release);
    o.objectMap("files", [&](const std::string& key, json::Object& f) {
      Entry e;
      f.text("path", e.Path);
      f.int64("size", e.Size);
      f.int64("mtime", e.MTime);
      f.text("sha256", e.SHA256);
      s.Files[key] = std::move(e);
    });
    o.boolMap("seeds", s.Seeds);
    o.text("helper_asked", s.HelperAsked);
    o.text("updated", s.Updated);
  });
}

Result<std::string> readAll(const Root& root, std::string_view name) {
  auto f = root.openRead(name);
  if (!f) return f.error();
  // Read straight into a string of the file's size; a file that grows meanwhile is
  // read to its end all the same.
  auto info = f->stat();
  std::string out(info && info->size > 0 ? size_t(info->size) + 1 : 65536, '\0');
  size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    auto n = f->read(out.data() + have, out.size() - have);
    if (!n) return n.error();
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

}  // namespace

Result<State> loadState(const Root& root) {
  State s;
  auto text = readAll(root, kStateFile);
  if (!text && !notFound(text.error())) return text.error();
  if (text && !decodeState(*text, s)) s = State{};  // undecodable: start afresh
  if (!validInstallation(s.Installation)) {
    s.Installation = newUUID();
    s.Fresh = true;
  }
  return s;
}

StateHead PeekState(const std::filesystem::path& dir) {
  StateHead head;
  auto root = Root::Open(dir);
  if (!root) return head;
  auto f = root->openRead(kStateFile);
  if (!f) return head;
  std::string text(4096, '\0');
  auto n = f->read(text.data(), text.size());
  if (!n) return head;
  text.resize(*n);
  auto texts = json::leadingTexts(text);
  head.Installation = texts["installation"];
  head.Release = texts["release"];
  return head;
}

Result<State> LoadState(const std::filesystem::path& dir) {
  auto root = Root::Open(dir);
  if (!root) {
    if (!notFound(root.error())) return root.error();
    State s;
    s.Installation = newUUID();
    s.Fresh = true;
    return s;
  }
  return loadState(*root);
}

int64_t InstalledBytes(const State& s) {
  int64_t bytes = 0;
  for (const auto& [_, e] : s.Files) bytes = satAdd(bytes, e.Size > 0 ? e.Size : 0);
  return bytes;
}

}  // namespace tarnok::engine
