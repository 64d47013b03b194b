#include "engine/plan.h"
#include "engine/reuse.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/arith.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/folder_view.h"

namespace tarnok::engine {

namespace {
constexpr size_t kHashChunk = 1 << 20;

Error notRegular(std::string_view name) { return Error::New(cat(name, " není obyčejný soubor")); }

bool isSeed(const release::File& f, const State& s, const std::string& key) {
  return f.Seed || s.Seeds.count(key);
}

// Picks the patch of f that starts from the content `now` of the installed file.
void choosePatch(Plan& plan, const release::File& f, const std::string& now, int64_t size) {
  if (plan.Patches.count(f.SHA256)) return;
  std::vector<std::string> ignored;
  auto patches = release::usablePatches(f, &ignored);
  for (const auto& why : ignored) logLine(why);
  for (const auto& p : patches) {
    if (p.From != now) continue;
    plan.Patches[f.SHA256] = PatchChoice{p, f.Path, size};
    return;
  }
}
}  // namespace

int64_t downloadSize(const Plan& plan, const release::File& f) {
  auto it = plan.Patches.find(f.SHA256);
  return it == plan.Patches.end() ? f.ZSize : it->second.Patch.ZSize;
}

// A folder of thousands of names makes every lookup of a new name slow where the system
// compares names without regard to case by reading the folder (Wine does): 256
// sub-folders keep each one small.
std::string stagingName(std::string_view sha, std::string_view suffix, std::string_view area) {
  const std::string sep(1, kSep);
  return cat(area, sep, sha.substr(0, 2), sep, sha, suffix);
}

std::string flatStagingName(std::string_view sha, std::string_view suffix) {
  return cat(kStagingBase, std::string(1, kSep), sha, suffix);
}

char* scratch(int slot, size_t n) {
  thread_local std::vector<char> bufs[2];
  auto& b = bufs[slot];
  if (b.size() < n) b.resize(n);
  return b.data();
}

Result<OpenFile> openRegular(const Root& root, std::string_view name) {
  auto f = root.openRead(name);
  if (!f) return f.error();
  auto st = f->stat();
  if (!st || st->type != FileType::Regular) return notRegular(name);
  return f;
}

Result<std::string> hashFile(const Root& root, std::string_view name, const std::function<void(int64_t)>& perChunk) {
  auto f = openRegular(root, name);
  if (!f) return f.error();
  char* buf = scratch(0, kHashChunk);
  crypto::Sha256 h;
  for (;;) {
    auto n = f->read(buf, kHashChunk);
    if (!n) return n.error();
    if (*n == 0) break;
    h.update(buf, *n);
    if (perChunk) perChunk(int64_t(*n));
  }
  return h.hex();
}

bool verified(const Root& root, std::string_view name, const release::File& file) {
  auto f = openRegular(root, name);
  return f && matches(*f, file);
}

bool matches(OpenFile& f, const release::File& file) {
  auto st = f.stat();
  if (!st || st->type != FileType::Regular || st->size != file.Size) return false;
  char* buf = scratch(0, kHashChunk);
  crypto::Sha256 h;
  int64_t total = 0;
  const int64_t limit = satAdd(file.Size, 1);  // one byte more shows a file that grew meanwhile
  while (total < limit) {
    auto n = f.read(buf, size_t(std::min<int64_t>(int64_t(kHashChunk), limit - total)));
    if (!n) return false;
    if (*n == 0) break;
    h.update(buf, *n);
    total += int64_t(*n);
  }
  return total == file.Size && h.hex() == file.SHA256;
}

bool rawReady(const Root& root, const release::File& f, std::string_view area) {
  return verified(root, stagingName(f.SHA256, ".raw", area), f) ||
         (area == kStagingBase && verified(root, flatStagingName(f.SHA256, ".raw"), f));
}

Result<Plan> MakePlan(const Cancel& cancel, const std::filesystem::path& dir, const release::Release& rel,
                      State& state, std::string_view platform, bool repair, const Progress& progress,
                      Listings* earlier) {
  auto root = Root::Open(dir);
  if (!root) return root.error();
  TARNOK_TRY(release::Validate(rel));

  struct Check {
    const release::File* f;
    int64_t size, mt;
    bool had;
    bool needed;  // already in Need: hashed only to find a patch
  };
  Plan plan;
  std::vector<Check> checks;
  int64_t hashTotal = 0;

  // Sizes, times and types come from one listing per folder.
  FolderView view(*root, earlier);
  for (const auto& f : rel.Files) {
    if (!f.ForPlatform(platform)) continue;
    std::string key = toLower(f.Path);
    auto found = view.examine(f.Path);
    if (!found) return found.error();
    const std::optional<FileInfo>& st = *found;
    if (st && isSeed(f, state, key)) {
      // A seed is the player's once it exists, whatever it has become.
      plan.Unchanged++;
      state.Files.erase(key);
      state.seed(f.Path);
      continue;
    }
    if (!st) {
      plan.Need.push_back(f);
      continue;
    }
    if (st->type != FileType::Regular) return notRegular(f.Path);
    auto it = state.Files.find(key);
    bool had = it != state.Files.end() && it->second.SHA256 == f.SHA256;
    bool vouched = !repair && it != state.Files.end() && it->second.Size == st->size && it->second.MTime == st->mtime;
    if (st->size != f.Size) {
      if (had) plan.Modified.push_back(f.Path);
      plan.Need.push_back(f);
      // A patch needs to know what the file holds now: the record tells while size
      // and time vouch for it, else the file is hashed, but only when it could help.
      if (vouched) {
        choosePatch(plan, f, it->second.SHA256, st->size);
      } else if (!release::usablePatches(f).empty()) {
        checks.push_back({&f, st->size, st->mtime, had, true});
        hashTotal += st->size;
      }
      continue;
    }
    if (vouched && had) {
      plan.Unchanged++;
      continue;
    }
    if (vouched) {
      // The record says what the file holds, and that is not the release's content:
      // hashing it would only say so again. A patch may start from exactly that.
      plan.Need.push_back(f);
      choosePatch(plan, f, it->second.SHA256, st->size);
      continue;
    }
    checks.push_back({&f, st->size, st->mtime, had, false});
    hashTotal += st->size;
  }

  int64_t hashed = 0;
  for (const auto& c : checks) {
    TARNOK_TRY(cancel.check());
    const auto& f = *c.f;
    auto sum = hashFile(*root, nativePath(f.Path), [&](int64_t n) {
      hashed += n;
      if (progress) progress(hashed, hashTotal, f.Path);
    });
    if (!sum) return sum.error();
    std::string key = toLower(f.Path);
    state.Files[key] = Entry{f.Path, c.size, c.mt, *sum};
    if (c.needed) {
      choosePatch(plan, f, *sum, c.size);
    } else if (*sum == f.SHA256) {
      plan.Unchanged++;
    } else {
      if (c.had) plan.Modified.push_back(f.Path);
      plan.Need.push_back(f);
      choosePatch(plan, f, *sum, c.size);
    }
  }

  std::sort(plan.Modified.begin(), plan.Modified.end(),
            [](const std::string& a, const std::string& b) { return toLower(a) < toLower(b); });

  for (const auto& p : rel.Remove)
    if (auto st = view.examine(p); st && *st) plan.Remove.push_back(p);

  FindLocalSources(plan, state, [&](const std::string& path) -> std::optional<FileInfo> {
    auto st = view.examine(path);
    return st ? *st : std::nullopt;
  });
  std::set<std::string> seen;
  for (const auto& f : plan.Need) {
    plan.Bytes = satAdd(plan.Bytes, f.Size);
    if (seen.insert(f.SHA256).second && !plan.Local.count(f.SHA256) && !rawReady(*root, f))
      plan.ZBytes = satAdd(plan.ZBytes, downloadSize(plan, f));
  }
  return plan;
}

}  // namespace tarnok::engine
