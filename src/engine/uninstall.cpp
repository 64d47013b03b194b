/*
 * Deletes the files listed in the loaded state, then the staging and pre-load folders, and last
 * the folders left empty, all through one Root opened at the start. A file that cannot be deleted
 * does not stop the loop: its entry moves to a smaller state that is saved for the next run.
 */
#include "engine/uninstall.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "engine/apply.h"
#include "engine/plan.h"
#include "engine/space.h"
#include "engine/state.h"
#include "release/release.h"

namespace tarnok::engine {

Uninstalled Uninstall(const std::filesystem::path& dir) {
  Uninstalled out;
  auto root = Root::Open(dir);
  if (!root) {
    out.Err = root.error();
    return out;
  }
  auto state = loadState(*root);
  if (!state) {
    out.Err = state.error();
    return out;
  }

  std::map<std::string, Entry> kept;
  std::set<std::string> folders;
  for (const auto& [key, e] : state->Files) {
    // Never trust a path read back from disk: anything a release could not hold is
    // left alone.
    if (!release::ValidPath(e.Path)) continue;
    const std::string name = nativePath(e.Path);
    Status r = waitOutHold([&] { return removeFile(*root, name); });
    // A file that is already gone is neither counted nor kept, so its entry simply drops out of
    // the state.
    if (r) {
      out.Deleted++;
    } else if (!notFound(r.error())) {
      kept[key] = e;
      if (!out.Err) out.Err = r.error();
    }
    // Collects each parent: "a/b/c.txt" gives "a/b", then "a". The test cut > 0 keeps cut - 1 from
    // wrapping around.
    for (size_t cut = name.rfind(kSep); cut != std::string::npos && cut > 0; cut = name.rfind(kSep, cut - 1))
      folders.insert(name.substr(0, cut));
  }

  (void)removeStagingFolders(*root);
  (void)root->removeAll(kPreload);
  if (kept.empty()) {
    (void)root->remove(kStateFile);
  } else {
    state->Files = std::move(kept);
    (void)state->save(*root);
  }

  std::vector<std::string> order(folders.begin(), folders.end());
  // A parent's path is shorter than its child's, so longest first empties children before their
  // parents are tried.
  std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
  for (const auto& f : order) {
    auto st = root->lstat(f);
    if (st && st->type == FileType::Directory) (void)root->remove(f);  // only when empty
  }
  return out;
}

}  // namespace tarnok::engine
