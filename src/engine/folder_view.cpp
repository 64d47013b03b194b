#include "engine/folder_view.h"

#include "base/strings.h"

namespace tarnok::engine {

namespace detail {
bool viewByListing = true;
}

namespace {
// Windows finds names without regard to case; POSIX systems only as written.
constexpr bool kFoldCase = kSep == '\\';

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
}  // namespace

struct FolderView::Folder {
  bool listed = false;
  std::vector<DirInfo> entries;
  std::unordered_map<std::string, size_t> exact;
  std::unordered_map<std::string, size_t> folded;  // lower case -> entry, or npos when several
  bool otherScripts = false;                        // a name beyond ASCII (may fold in other ways)

  enum class Match { Found, Missing, Unsure };
  Match find(const std::string& name, const DirInfo*& out) const {
    if (auto it = exact.find(name); it != exact.end()) {
      out = &entries[it->second];
      return Match::Found;
    }
    if (!kFoldCase) return Match::Missing;
    auto it = folded.find(toLower(name));
    if (it == folded.end()) return otherScripts ? Match::Unsure : Match::Missing;
    if (it->second == std::string::npos) return Match::Unsure;
    out = &entries[it->second];
    return Match::Found;
  }
};

FolderView::FolderView(const Root& root, Listings* earlier) : root_(root), earlier_(earlier) {}
FolderView::~FolderView() = default;

FolderView::Folder* FolderView::folder(const std::string& name) {
  auto& slot = folders_[name];
  if (slot) return slot.get();
  slot = std::make_unique<Folder>();
  Folder& f = *slot;
  if (auto it = earlier_ ? earlier_->folders.find(name) : decltype(earlier_->folders.end()){};
      earlier_ && it != earlier_->folders.end()) {
    f.entries = std::move(it->second);
    earlier_->folders.erase(it);
  } else {
    auto list = root_.readDirInfo(name);
    if (!list) return slot.get();
    f.entries = std::move(*list);
  }
  f.listed = true;
  for (size_t i = 0; i < f.entries.size(); i++) {
    const std::string& n = f.entries[i].name;
    f.exact.emplace(n, i);
    if (!kFoldCase) continue;
    if (!ascii(n)) f.otherScripts = true;
    auto [it, fresh] = f.folded.emplace(toLower(n), i);
    if (!fresh) it->second = std::string::npos;
  }
  return slot.get();
}

Result<std::optional<FileInfo>> FolderView::byLstat(std::string_view releasePath) {
  auto st = root_.lstat(nativePath(releasePath));
  if (st) return std::optional<FileInfo>(*st);
  if (notFound(st.error())) return std::optional<FileInfo>();
  return st.error();
}

Result<std::optional<FileInfo>> FolderView::examine(std::string_view releasePath) {
  if (!detail::viewByListing) return byLstat(releasePath);
  std::vector<std::string> parts;
  for (size_t i = 0;;) {
    size_t j = releasePath.find('/', i);
    std::string part(releasePath.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos) return byLstat(releasePath);
    parts.push_back(std::move(part));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  std::string dir = ".";
  for (size_t i = 0; i < parts.size(); i++) {
    const Folder* f = folder(dir);
    if (!f->listed) return byLstat(releasePath);
    const DirInfo* e = nullptr;
    switch (f->find(parts[i], e)) {
      case Folder::Match::Missing: return std::optional<FileInfo>();
      case Folder::Match::Unsure: return byLstat(releasePath);
      case Folder::Match::Found: break;
    }
    if (i + 1 == parts.size()) return std::optional<FileInfo>(e->info);
    if (e->info.type != FileType::Directory) return byLstat(releasePath);  // its own error
    dir = dir == "." ? e->name : cat(dir, std::string(1, kSep), e->name);
  }
  return byLstat(releasePath);
}

}  // namespace tarnok::engine
