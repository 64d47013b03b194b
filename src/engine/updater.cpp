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
  if (auto st = root.lstat(name); !st && notFound(st.error())) return std::string();
  const std::string base(name);
  (void)root.remove(base + ".old");  // an older copy may still run; then it stays
  Status last;
  for (int attempt = 1; attempt <= kRenameAttempts; attempt++) {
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
  TARNOK_TRY(verifiedCopy(*root, stagedRaw(*root, updater.SHA256), fresh, 0755, f));
  struct Cleanup {
    const Root& root;
    const std::string& name;
    ~Cleanup() { (void)root.remove(name); }
  } cleanup{*root, fresh};

  auto moved = MoveAside(*root, kUpdaterExe);
  if (!moved) return moved.error();
  if (auto r = renameRetry(*root, fresh, kUpdaterExe); !r) {
    if (!moved->empty()) (void)root->rename(*moved, kUpdaterExe);
    return r.error();
  }
  return *moved;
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
