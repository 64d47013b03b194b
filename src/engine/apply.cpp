/*
 * Brings a folder to a release: places the needed files, deletes the unwanted ones, then prunes
 * the saved state to match. A needed file is either a still open unpacked file renamed into place
 * or a staged copy hashed while it is written to a temporary file. Both end in replaceWith(),
 * which handles read-only and briefly held targets. The first failure stops the pass, but the
 * state is still saved with the files finished so far.
 */
#include "engine/apply.h"

#include <map>
#include <memory>
#include <set>

#include "base/arith.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/fetch.h"
#include "engine/space.h"

namespace tarnok::engine {

namespace {
constexpr size_t kCopyChunk = 1 << 20;

std::string parentOf(std::string_view name) {
  size_t cut = name.find_last_of(kSep == '/' ? "/" : "\\/");
  return cut == std::string_view::npos ? "." : std::string(name.substr(0, cut));
}
}  // namespace

Status verifiedCopy(const Root& root, std::string_view source, std::string_view target, int perm,
                    const release::File& file) {
  auto in = openRegular(root, source);
  if (!in) return in.error();
  auto tmp = createTemp(root, parentOf(target));
  if (!tmp) return tmp.error();

  char* buf = scratch(0, kCopyChunk);
  crypto::Sha256 h;
  int64_t total = 0;
  // One byte past the expected size is enough to expose a longer source without reading it all:
  // for Size 10 at most 11 bytes are read, and a total of 11 fails the check below. satAdd keeps
  // the sum from overflowing.
  const int64_t limit = satAdd(file.Size, 1);
  Error err;
  while (total < limit) {
    auto n = in->read(buf, size_t(std::min<int64_t>(int64_t(kCopyChunk), limit - total)));
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = tmp->file.write(buf, *n); !w) {
      err = w.error();
      break;
    }
    h.update(buf, *n);
    total += int64_t(*n);
  }
  if (!err && (total != file.Size || h.hex() != file.SHA256))
    err = Error::New(cat(file.Path, ": obsah nesedí s podepsaným vydáním"));
  if (!err) {
    if (auto c = tmp->file.chmod(perm); !c) err = c.error();
  }
  // The copy is recorded by size and time, never read again: on disk before its rename.
  // (Its source, a staged .raw, needs no flush of its own: it is hashed right here.)
  if (!err) {
    if (auto c = tmp->file.sync(); !c) err = c.error();
  }
  // Closed on the error path too, before the temporary file is removed; an earlier error is kept
  // over one from closing.
  if (auto c = tmp->file.close(); !c && !err) err = c.error();
  if (err) {
    (void)root.remove(tmp->name);
    return err;
  }
  Status r = replaceWith(root, target, [&] { return root.rename(tmp->name, target); });
  if (!r) (void)root.remove(tmp->name);
  return r;
}

// rename may be called several times, so it must be repeatable after a failure. If the mark cannot
// be cleared, the error of the first attempt is returned.
Status replaceWith(const Root& root, std::string_view target, const std::function<Status()>& rename) {
  // A read-only target refuses to be replaced: its mark is cleared and the rename tried
  // once more. Asking first would cost every new file a lookup of a name not there yet.
  // A scanner that opened the new file or the target a moment ago is waited out.
  return waitOutHold([&] {
    Status once = rename();
    if (!once && root.chmod(target, 0644)) once = rename();
    return once;
  });
}

// Nothing is hashed here, so f must already hold verified content. The permission is set before
// the rename, so the target never appears with the temporary file's own.
Status placeHeld(const Root& root, OpenFile& f, std::string_view target, int perm) {
  TARNOK_TRY(f.chmod(perm));
  TARNOK_TRY(replaceWith(root, target, [&] { return root.rename(f, target); }));
  return f.close();
}

Result<std::string> copyStaged(const Root& root, std::string_view target, int perm, const release::File& file) {
  std::string raw = stagingName(file.SHA256, ".raw");
  Status c = verifiedCopy(root, raw, target, perm, file);
  // Only a missing file leads to the second name; a content mismatch or a disk error is returned
  // at once.
  if (!c && notFound(c.error())) {
    if (std::string flat = flatStagingName(file.SHA256, ".raw"); root.lstat(flat)) {
      raw = std::move(flat);
      c = verifiedCopy(root, raw, target, perm, file);
    }
  }
  if (!c) return c.error();
  return raw;
}

Status removeFile(const Root& root, std::string_view name) {
  Status first = root.remove(name);
  // A missing file is handed back as the not-found error, which the caller may take as done.
  if (first || notFound(first.error())) return first;
  if (!root.chmod(name, 0644)) return first;
  return root.remove(name);
}

Status ClearStaging(const std::filesystem::path& dir) {
  auto root = Root::Open(dir);
  if (!root) return root.error();
  return removeStagingFolders(*root);
}

Status Apply(const std::filesystem::path& dir, const release::Release& rel, const Plan& plan, State& state,
             std::string_view platform, HeldContent* held) {
  auto root = Root::Open(dir);
  if (!root) return root.error();

  // The state is saved on every way out: the next pass then knows what is in place.
  auto finish = [&](Status result) -> Status {
    Status saved = state.save(*root);
    if (result && !saved) return saved;
    return result;
  };
  auto isSeed = [&](const release::File& f) { return f.Seed || state.Seeds.count(toLower(f.Path)) > 0; };

  // How many needed files still wait for each content, so that its staged copy outlives all but
  // the last of them. For three files sharing a hash the count falls to 2, 1 and 0, and only the
  // third may take the held file or delete the staged one.
  std::map<std::string, int> uses;
  for (const auto& f : plan.Need) uses[f.SHA256]++;

  for (const auto& f : plan.Need) {
    const std::string key = toLower(f.Path);
    const std::string target = nativePath(f.Path);
    if (std::string parent = parentOf(target); parent != ".") {
      if (auto m = root->mkdirAll(parent, 0755); !m) return finish(m);
    }
    const bool last = --uses[f.SHA256] == 0;
    OpenFile mine = last && held ? held->take(f.SHA256) : OpenFile();
    Status placed;
    if (mine.isOpen()) {
      placed = placeHeld(*root, mine, target, 0644);
    } else {
      auto raw = copyStaged(*root, target, 0644, f);
      if (raw && last) (void)root->remove(*raw);
      if (!raw) placed = raw.error();
    }
    if (!placed) {
      if (inUse(placed.error())) return finish(inUseError(f.Path));
      return finish(placed.error().Wrap(f.Path));
    }
    // Seeds are noted by path alone and get no entry in Files, so no size, time or hash is
    // recorded for them.
    if (isSeed(f)) {
      state.seed(f.Path);
      continue;
    }
    // Looked up after the rename, so the entry describes the file as it now stands under its final
    // name.
    auto st = root->lstat(target);
    if (!st) return finish(st.error());
    state.Files[key] = Entry{f.Path, st->size, st->mtime, f.SHA256};
  }

  for (const auto& p : plan.Remove) {
    Status r = waitOutHold([&] { return removeFile(*root, nativePath(p)); });
    // A file already gone counts as deleted, and its entry is dropped like the others.
    if (!r && !notFound(r.error())) {
      if (inUse(r.error())) return finish(inUseError(p));
      return finish(r.error().Wrap(cat("smazat ", p)));
    }
    state.Files.erase(toLower(p));
  }

  // Entries stay only for files of this release that fit the platform and are not seeds. This loop
  // touches the state alone; files on disk are deleted only through plan.Remove.
  std::set<std::string> keep;
  for (const auto& f : rel.Files)
    if (f.ForPlatform(platform) && !isSeed(f)) keep.insert(toLower(f.Path));
  for (auto it = state.Files.begin(); it != state.Files.end();)
    it = keep.count(it->first) ? std::next(it) : state.Files.erase(it);

  // Reached only when all placements and deletions succeeded; after an earlier error the saved
  // state keeps the previous version.
  state.Release = rel.Version;
  (void)root->removeAll(Staging());
  return finish({});
}

}  // namespace tarnok::engine
