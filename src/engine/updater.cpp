/*
 * Swaps the updater program by renames inside one folder and repairs a swap that was cut short.
 * ReplaceUpdater writes the new copy, MoveAside frees the program's name and renameRetry puts the
 * copy there; if that fails, the old program is renamed back. RestoreUpdater works from the names
 * these steps leave behind and finds moved-aside copies through OldCopies.
 */
#include "engine/updater.h"

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "engine/apply.h"
#include "engine/plan.h"
#include "engine/state.h"

namespace tarnok::engine {

namespace detail {
std::chrono::milliseconds renameStep{150};
}

namespace {
constexpr int kRenameAttempts = 5;
// Blocks the calling thread. At the default step, five failed attempts sleep 150 + 300 + 450 + 600
// + 750 ms, 2.25 s in all.
void pause(int attempt) { std::this_thread::sleep_for(detail::renameStep * attempt); }
}  // namespace

Status renameRetry(const Root& root, std::string_view from, std::string_view to) {
  Status last;
  for (int attempt = 1; attempt <= kRenameAttempts; attempt++) {
    last = root.rename(from, to);
    if (last) return last;
    pause(attempt);
  }
  return last;
}

Result<std::string> MoveAside(const Root& root, std::string_view name) {
  // Only "not found" gives the empty answer. After any other lstat error the rename is still
  // tried, and its own error is the one reported.
  if (auto st = root.lstat(name); !st && notFound(st.error())) return std::string();
  const std::string base(name);
  (void)root.remove(base + ".old");  // an older copy may still run; then it stays
  Status last;
  for (int attempt = 1; attempt <= kRenameAttempts; attempt++) {
    // Later attempts use a random part, as in "TarnokUpdater.exe.1a2b3c4d.old", so an occupied
    // ".old" name cannot block them all. Both forms must keep matching the pattern in OldCopies.
    std::string target = attempt == 1 ? base + ".old" : cat(base, ".", newUUID().substr(0, 8), ".old");
    last = root.rename(base, target);
    if (last) return target;
    pause(attempt);
  }
  return last.error();
}

Result<std::string> ReplaceUpdater(const std::filesystem::path& dir, const release::Updater& updater) {
  auto root = Root::Open(dir);
  if (!root) return root.error();
  release::File f;
  f.Path = std::string(kUpdaterExe);
  f.SHA256 = updater.SHA256;
  f.Size = updater.Size;
  f.ZSize = updater.ZSize;
  const std::string fresh = cat(kUpdaterExe, ".new");
  if (auto c = copyStaged(*root, fresh, 0755, f); !c) return c.error();
  // The verified new copy goes unless it is the only program left under a usable name.
  bool keepFresh = false;
  // Holds references, so the destructor sees the value keepFresh has on return, not the one at
  // construction. After a successful swap the ".new" name no longer exists and the remove has
  // nothing to do.
  struct Cleanup {
    const Root& root;
    const std::string& name;
    const bool& keep;
    ~Cleanup() {
      if (!keep) (void)root.remove(name);
    }
  } cleanup{*root, fresh, keepFresh};

  auto moved = MoveAside(*root, kUpdaterExe);
  if (!moved) return moved.error();
  if (auto r = renameRetry(*root, fresh, kUpdaterExe); !r) {
    // Without the old program back under its name, the folder would have no updater:
    // keep the new copy for RestoreUpdater at the next start.
    if (moved->empty() || !root->rename(*moved, kUpdaterExe)) keepFresh = true;
    return r.error();
  }
  return *moved;
}

Status RestoreUpdater(const std::filesystem::path& dir) {
  auto root = Root::Open(dir);
  if (!root) return notFound(root.error()) ? Status{} : Status(root.error());
  auto present = root->lstat(kUpdaterExe);
  // Any error but "not found" also stops here: a rename is only tried when the name is known to be
  // missing.
  if (present || !notFound(present.error())) return {};
  const std::string fresh = cat(kUpdaterExe, ".new");
  if (auto st = root->lstat(fresh); st && st->type == FileType::Regular) return root->rename(fresh, kUpdaterExe);
  // Otherwise the newest copy moved aside.
  std::string best;
  int64_t bestTime = 0;
  for (const auto& p : OldCopies(dir, kUpdaterExe)) {
    std::string name = pathToUTF8(p.filename());
    auto st = root->lstat(name);
    // best.empty() admits the first candidate whatever its time, even 0 or less. On equal times
    // the earlier one in the list stays.
    if (st && st->type == FileType::Regular && (best.empty() || st->mtime > bestTime)) {
      best = name;
      bestTime = st->mtime;
    }
  }
  if (best.empty()) return {};
  return root->rename(best, kUpdaterExe);
}

std::vector<std::filesystem::path> OldCopies(const std::filesystem::path& dir, std::string_view base) {
  std::vector<std::filesystem::path> out;
  auto root = Root::Open(dir);
  if (!root) return out;
  auto list = root->readDir(".");
  if (!list) return out;
  const std::string head = cat(base, ".");
  for (const auto& e : *list) {
    const std::string& n = e.name;
    if (n.size() >= head.size() + 3 && startsWith(n, head) && endsWith(n, "old")) out.push_back(dir / pathFromUTF8(n));
  }
  return out;
}

}  // namespace tarnok::engine
