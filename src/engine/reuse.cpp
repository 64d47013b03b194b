/*
 * Saves downloads by finding contents the player's files already hold. FindLocalSources runs first
 * and fills plan.Local, a map from content hash to installed path; CopyLocal then copies those
 * contents into the given area. When a copy fails, the content leaves plan.Local and its download
 * size goes back into plan.ZBytes.
 */
#include "engine/reuse.h"

#include <set>

#include "base/arith.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/apply.h"
#include "engine/fetch_internal.h"
#include "engine/preload.h"
#include "release/release.h"

namespace tarnok::engine {

void FindLocalSources(Plan& plan, const State& st, const Examine& examine) {
  std::set<std::string_view> wanted;
  for (const auto& f : plan.Need) wanted.insert(f.SHA256);
  for (const auto& [key, e] : st.Files) {
    // The first record that passes the checks below wins for its content. A stale record leaves
    // plan.Local unset, so a later file with the same hash can still serve.
    if (!wanted.count(e.SHA256) || plan.Local.count(e.SHA256)) continue;
    // A path read back from disk is used only if a release could hold it.
    if (!release::ValidPath(e.Path)) continue;
    auto now = examine(e.Path);
    if (!now || now->type != FileType::Regular || now->size != e.Size || now->mtime != e.MTime) continue;
    plan.Local[e.SHA256] = e.Path;
  }
}

int CopyLocal(const Cancel& cancel, const std::filesystem::path& dir, Plan& plan, std::string_view area) {
  if (plan.Local.empty()) return 0;
  auto root = Root::Open(dir);
  if (!root) return 0;
  std::set<std::string> served, tried;
  for (const auto& f : plan.Need) {
    auto it = plan.Local.find(f.SHA256);
    // One attempt per content: two needed files with the same hash cause one copy, yet both count
    // in the returned total.
    if (it == plan.Local.end() || !tried.insert(f.SHA256).second) continue;
    const std::string raw = stagingName(f.SHA256, ".raw", area);
    Status s = cancel.check();
    if (s) s = root->mkdirAll(internal::folderOf(raw), 0700);
    if (s) s = verifiedCopy(*root, nativePath(it->second), raw, 0644, f);
    // A pre-load copy must also be recorded; a failure here sends the content back to the download
    // like a failed copy.
    if (s && area == kPreload) {
      auto opened = root->openRead(raw);
      s = opened ? RecordPreloaded(*root, f, *opened) : Status(opened.error());
    }
    if (!s) {
      logLine(cat(f.Path, ": copy from ", it->second, " failed (", s.error().text(), "); downloading it"));
      plan.ZBytes = satAdd(plan.ZBytes, downloadSize(plan, f));
      plan.Local.erase(it);
      continue;
    }
    served.insert(f.SHA256);
  }
  int files = 0;
  for (const auto& f : plan.Need) files += served.count(f.SHA256) ? 1 : 0;
  if (files) logLine(cat(files, " files need no download: the game folder holds their contents already"));
  return files;
}

}  // namespace tarnok::engine
