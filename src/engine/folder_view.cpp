/*
 * Answers what lies at a release path from folder listings, each read at most once per view, so
 * that a pass over many files needs no lstat for each. A lookup walks from the root folder through
 * the cached listing of each parent, then searches the last one for the name. Where a listing
 * can't settle the answer, the path goes to lstat instead. Answers show a folder as it was when
 * listed, so later changes on disk go unseen.
 */
#include "engine/folder_view.h"

#include <algorithm>

#include "base/strings.h"

namespace tarnok::engine {

namespace detail {
// When false, examine asks lstat for every path and reads no listing.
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

// The index vectors hold positions in entries, so entries must not change once index() has run.
struct FolderView::Folder {
  bool listed = false;
  std::vector<DirInfo> entries;
  // Entry numbers in the order of their names, and of their names with letters folded:
  // a lookup is a binary search that copies no name (a pass looks up every file).
  std::vector<uint32_t> exact, folded;
  bool otherScripts = false;  // a name beyond ASCII (may fold in other ways)

  std::string_view nameOf(uint32_t i) const { return entries[i].name; }

  void index() {
    exact.resize(entries.size());
    for (uint32_t i = 0; i < exact.size(); i++) exact[i] = i;
    std::sort(exact.begin(), exact.end(), [&](uint32_t a, uint32_t b) { return nameOf(a) < nameOf(b); });
    if (!kFoldCase) return;
    folded = exact;
    // Must sort by the same lessFold that find searches with, or equal_range would miss names.
    std::stable_sort(folded.begin(), folded.end(), [&](uint32_t a, uint32_t b) { return lessFold(nameOf(a), nameOf(b)); });
    for (const auto& e : entries)
      if (!ascii(e.name)) otherScripts = true;
  }

  enum class Match { Found, Missing, Unsure };
  // Sets out only for Found; it then points into entries.
  Match find(std::string_view name, const DirInfo*& out) const {
    auto it = std::lower_bound(exact.begin(), exact.end(), name,
                               [&](uint32_t i, std::string_view n) { return nameOf(i) < n; });
    if (it != exact.end() && nameOf(*it) == name) {
      out = &entries[*it];
      return Match::Found;
    }
    if (!kFoldCase) return Match::Missing;
    struct Less {
      const Folder& f;
      bool operator()(uint32_t i, std::string_view n) const { return lessFold(f.nameOf(i), n); }
      bool operator()(std::string_view n, uint32_t i) const { return lessFold(n, f.nameOf(i)); }
    };
    auto [lo, hi] = std::equal_range(folded.begin(), folded.end(), name, Less{*this});
    if (lo == hi) return otherScripts ? Match::Unsure : Match::Missing;
    // With "Data" and "data" both listed, "DATA" matches two entries and lstat has to choose;
    // "data" was already found by its exact spelling.
    if (hi - lo > 1) return Match::Unsure;
    out = &entries[*lo];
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
  // A listing is moved out of earlier_, so it serves one view only. Without earlier_, the iterator
  // is a placeholder that is never compared.
  if (auto it = earlier_ ? earlier_->folders.find(name) : decltype(earlier_->folders.end()){};
      earlier_ && it != earlier_->folders.end()) {
    f.entries = std::move(it->second);
    earlier_->folders.erase(it);
  } else {
    auto list = root_.readDirInfo(name);
    // The unlisted folder stays cached: reading it is not tried again, and paths in it go to
    // lstat.
    if (!list) return slot.get();
    f.entries = std::move(*list);
  }
  f.listed = true;
  f.index();
  return slot.get();
}

Result<std::optional<FileInfo>> FolderView::byLstat(std::string_view releasePath) {
  auto st = root_.lstat(nativePath(releasePath));
  if (st) return std::optional<FileInfo>(*st);
  // Absence is an answer, not an error; any other failure is passed on.
  if (notFound(st.error())) return std::optional<FileInfo>();
  return st.error();
}

Result<std::optional<FileInfo>> FolderView::examine(std::string_view releasePath) {
  if (!detail::viewByListing) return byLstat(releasePath);
  size_t slash = releasePath.rfind('/');
  // "a/b/c.txt" gives parent "a/b" and name "c.txt"; "c.txt" alone gives an empty parent, the root
  // folder.
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : releasePath.substr(0, slash);
  std::string_view name = releasePath.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (!plainPart(name) || slash == 0) return byLstat(releasePath);

  // Release paths come sorted, so most are in the folder of the path before.
  const Folder* f = last_;
  if (!f || parent != lastParent_) {
    // Every part is checked before the walk, which could otherwise report a missing first part
    // before it met a ".." further on.
    for (size_t i = 0; i < parent.size();) {
      size_t j = std::min(parent.find('/', i), parent.size());
      if (!plainPart(parent.substr(i, j - i))) return byLstat(releasePath);
      i = j + 1;
    }
    // The loop above ends before an empty last part: for "a/" it checks "a", then i is 2, the
    // length.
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
      // Built from the names on disk, so parents spelled in different case share one cached
      // folder.
      dir = dir == "." ? e->name : cat(dir, std::string(1, kSep), e->name);
      f = folder(dir);
      if (j == parent.size()) break;
      i = j + 1;
    }
    if (!f->listed) return byLstat(releasePath);
    // Remembered only after a full walk to a listed folder; an early return leaves the earlier
    // pair valid.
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
