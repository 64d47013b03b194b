#include "engine/folder_view.h"

#include <algorithm>

#include "base/strings.h"

namespace tarnok::engine {

namespace detail {
bool viewByListing = true;
}

namespace {
// Windows finds names without regard to case; POSIX systems only as written.
constexpr bool kFoldCase = kSep == '\\';

// A part that a listing can answer for; anything else is left to lstat.
bool plainPart(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('\\') == std::string_view::npos;
}

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
}  // namespace

struct FolderView::Folder {
  // Names are looked up as views, without a copy.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, size_t, Hash, std::equal_to<>>;

  bool listed = false;
  std::vector<DirInfo> entries;
  Index exact;
  Index folded;  // lower case -> entry, or npos when several
  bool otherScripts = false;                        // a name beyond ASCII (may fold in other ways)

  enum class Match { Found, Missing, Unsure };
  Match find(std::string_view name, const DirInfo*& out) const {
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
  size_t slash = releasePath.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : releasePath.substr(0, slash);
  std::string_view name = releasePath.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (!plainPart(name) || slash == 0) return byLstat(releasePath);

  // Release paths come sorted, so most are in the folder of the path before.
  const Folder* f = last_;
  if (!f || parent != lastParent_) {
    for (size_t i = 0; i < parent.size();) {
      size_t j = std::min(parent.find('/', i), parent.size());
      if (!plainPart(parent.substr(i, j - i))) return byLstat(releasePath);
      i = j + 1;
    }
    if (!parent.empty() && parent.back() == '/') return byLstat(releasePath);
    std::string dir = ".";
    f = folder(dir);
    for (size_t i = 0; !parent.empty();) {
      if (!f->listed) return byLstat(releasePath);
      size_t j = std::min(parent.find('/', i), parent.size());
      const DirInfo* e = nullptr;
      switch (f->find(parent.substr(i, j - i), e)) {
        case Folder::Match::Missing: return std::optional<FileInfo>();
        case Folder::Match::Unsure: return byLstat(releasePath);
        case Folder::Match::Found: break;
      }
      if (e->info.type != FileType::Directory) return byLstat(releasePath);  // its own error
      dir = dir == "." ? e->name : cat(dir, std::string(1, kSep), e->name);
      f = folder(dir);
      if (j == parent.size()) break;
      i = j + 1;
    }
    if (!f->listed) return byLstat(releasePath);
    last_ = f;
    lastParent_ = parent;
  }
  const DirInfo* e = nullptr;
  switch (f->find(name, e)) {
    case Folder::Match::Missing: return std::optional<FileInfo>();
    case Folder::Match::Unsure: return byLstat(releasePath);
    case Folder::Match::Found: break;
  }
  return std::optional<FileInfo>(e->info);
}

}  // namespace tarnok::engine
