#include "engine/preload.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/arith.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/fetch_internal.h"
#include "engine/reuse.h"
#include "engine/space.h"

namespace tarnok::engine {

using internal::folderOf;

namespace {

// The next contents the current release does not have, once each.
std::vector<const release::File*> nextContents(const release::Release& rel, std::string_view platform) {
  std::vector<const release::File*> out;
  if (!rel.Next) return out;
  std::set<std::string_view> have, seen;
  for (const auto& f : rel.Files) have.insert(f.SHA256);
  for (const auto& f : rel.Next->Files)
    if (f.ForPlatform(platform) && !have.count(f.SHA256) && seen.insert(f.SHA256).second) out.push_back(&f);
  return out;
}

// A finished content is vouched for by a record beside it, written once it had passed
// its SHA-256 check and been flushed: its size, modification time and file identity.
// Junk of the right length under its name has no matching record and is fetched again.
// A record can be planted as easily as a file, so it saves downloads and no more: the
// day checks every content's SHA-256 again before it is used.
constexpr std::string_view kRecord = ".done";

Result<std::string> recordOf(const OpenFile& f) {
  auto st = f.stat();
  if (!st) return st.error();
  auto id = f.fileId();
  if (!id) return id.error();
  if (st->type != FileType::Regular) return Error::New(cat(f.name(), " není obyčejný soubor"));
  return cat(st->size, " ", st->mtime, " ", *id, "\n");
}

}  // namespace

bool PreloadRecorded(const Root& root, const release::File& f) {
  auto raw = root.openRead(stagingName(f.SHA256, ".raw", kPreload));
  if (!raw) return false;
  auto want = recordOf(*raw);
  if (!want || !startsWith(*want, cat(f.Size, " "))) return false;
  auto rec = root.openRead(stagingName(f.SHA256, kRecord, kPreload));
  if (!rec) return false;
  char buf[128];
  auto n = rec->read(buf, sizeof buf);
  return n && std::string_view(buf, *n) == *want;
}

namespace {

// Whether something other than a file holds one of the names a content of sha uses in
// the pre-load folder: something TidyOwnFolder could not remove. That content waits for
// its day.
bool blocked(const Root& root, std::string_view sha) {
  for (const char* suffix : {".raw", ".gz", ".gz.part", ".gz.from"}) {
    auto st = root.lstat(stagingName(sha, suffix, kPreload));
    if (st && st->type != FileType::Regular) return true;
  }
  return false;
}

bool isFile(const Root& root, const std::string& name) {
  auto st = root.lstat(name);
  return st && st->type == FileType::Regular;
}

// What a blob's bytes are called beside its name, from the file name in a hash folder.
std::string_view shaOf(std::string_view name) { return name.size() >= 64 ? name.substr(0, 64) : std::string_view(); }

}  // namespace

Plan PlanPreload(const std::filesystem::path& dir, const release::Release& rel, const State& st,
                 std::string_view platform, int* waiting) {
  Plan plan;
  int blockedCount = 0;
  struct Count {
    int*& out;
    int& n;
    ~Count() {
      if (out) *out = n;
    }
  } count{waiting, blockedCount};
  auto root = Root::Open(dir);
  if (!root) return plan;
  (void)TidyOwnFolder(*root, kPreload);
  if (auto top = root->lstat(kPreload); top && top->type != FileType::Directory) {
    logLine(cat("preload: ", kPreload, " is not a folder and cannot be removed; the next release waits for its day"));
    blockedCount = int(nextContents(rel, platform).size());
    return plan;
  }
  for (const release::File* f : nextContents(rel, platform)) {
    if (PreloadRecorded(*root, *f)) continue;
    if (blocked(*root, f->SHA256)) {
      blockedCount++;
      logLine(cat("preload: ", f->Path, ": a name of its content is taken by something that cannot be removed; it "
                  "waits for the day"));
      continue;
    }
    plan.Need.push_back(*f);
    // A patch starts from what the state says the installed file of the same path holds;
    // should the file have changed since, the rebuild fails its check and the whole
    // content is fetched instead.
    if (auto it = st.Files.find(toLower(f->Path)); it != st.Files.end()) {
      for (const auto& p : release::usablePatches(*f)) {
        if (p.From != it->second.SHA256) continue;
        plan.Patches[f->SHA256] = PatchChoice{p, f->Path, it->second.Size};  // the checked path, not the state's
        break;
      }
    }
  }
  FindLocalSources(plan, st, [&](const std::string& path) -> std::optional<FileInfo> {
    auto info = root->lstat(nativePath(path));
    return info ? std::optional<FileInfo>(*info) : std::nullopt;
  });
  for (const auto& f : plan.Need) {
    plan.Bytes = satAdd(plan.Bytes, f.Size);
    if (!plan.Local.count(f.SHA256)) plan.ZBytes = satAdd(plan.ZBytes, downloadSize(plan, f));
  }
  return plan;
}

Plan FitPreload(const Plan& plan, int64_t free) {
  std::vector<const release::File*> order;
  for (const auto& f : plan.Need) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->Size > b->Size; });
  Plan fit;
  fit.Patches = plan.Patches;
  fit.Local = plan.Local;
  // The sum SpaceNeeded makes, grown one content at a time (the plan holds no content
  // that is there already).
  int64_t largest = 0, unpacked = 0, z = 0;
  for (const release::File* f : order) {
    int64_t l = std::max(largest, f->Size), u = satAdd(unpacked, f->Size), zz = std::max(z, zOnDisk(plan, *f));
    if (spaceFor(4, zz, u, l) > free) continue;
    largest = l, unpacked = u, z = zz;
    fit.Need.push_back(*f);
    fit.Bytes = satAdd(fit.Bytes, f->Size);
    if (!plan.Local.count(f->SHA256)) fit.ZBytes = satAdd(fit.ZBytes, downloadSize(plan, *f));
  }
  return fit;
}

Status RecordPreloaded(const Root& root, const release::File& f, const OpenFile& raw) {
  auto text = recordOf(raw);
  if (!text) return text.error();
  const std::string name = stagingName(f.SHA256, kRecord, kPreload);
  auto tmp = createTemp(root, folderOf(name));
  if (!tmp) return tmp.error();
  Status s = tmp->file.write(text->data(), text->size());
  if (s) s = tmp->file.sync();
  if (Status c = tmp->file.close(); s && !c) s = c;
  if (s) s = root.rename(tmp->name, name);
  if (!s) (void)root.remove(tmp->name);
  return s;
}

void ClearStalePreload(const std::filesystem::path& dir, const release::Release& rel, std::string_view platform) {
  auto root = Root::Open(dir);
  if (!root) return;
  std::set<std::string, std::less<>> keep;
  for (const release::File* f : nextContents(rel, platform)) {
    keep.insert(f->SHA256);
    for (const auto& p : f->Patches) keep.insert(p.SHA256);  // a patch's partial download
  }
  if (keep.empty()) {
    if (root->lstat(kPreload)) {
      if (Status s = root->removeAll(kPreload); !s) logLine("preload: " + s.error().text());
      else logLine("preload: folder removed, the release announces no next one");
    }
    return;
  }
  auto top = root->readDir(kPreload);
  if (!top) return;
  const std::string sep(1, kSep);
  for (const auto& d : *top) {
    const std::string folder = cat(kPreload, sep, d.name);
    if (d.type != FileType::Directory) {
      (void)root->remove(folder);
      continue;
    }
    auto list = root->readDir(folder);
    if (!list) continue;
    size_t left = list->size();
    for (const auto& e : *list) {
      std::string_view sha = shaOf(e.name);
      // A finished content needs nothing beside it; a download a kill broke off may have
      // left its partial file or its record of who sent it.
      bool listed = keep.count(sha) && startsWith(e.name, d.name);
      bool finished = listed && e.name.size() > 64 && e.name.substr(64) != ".raw" && e.name.substr(64) != kRecord &&
                      root->lstat(cat(folder, sep, sha, ".raw")).has_value();
      if (listed && !finished) continue;
      Status s = e.type == FileType::Directory ? root->removeAll(cat(folder, sep, e.name))
                                               : root->remove(cat(folder, sep, e.name));
      if (!s) continue;
      left--;
      if (!listed) logLine(cat("preload: ", e.name, " deleted, the next release no longer lists it"));
    }
    if (left == 0) (void)root->remove(folder);
  }
}

namespace {

enum class Adopted { Yes, Mismatch, NotMoved };

// Checks the pre-loaded content raw against f and moves it to the staging folder's name
// for it; the file stays open in held where it is large.
Adopted adopt(const Root& root, const std::string& raw, const release::File& f, HeldContent* held) {
  const std::string to = stagingName(f.SHA256, ".raw");
  auto file = root.openHeld(raw);
  bool good = file ? matches(*file, f) : verified(root, raw, f);  // held open elsewhere: Apply checks it again
  if (!good) return Adopted::Mismatch;
  Status s = root.mkdirAll(folderOf(to), 0700);
  if (s) s = file ? root.rename(*file, to) : root.rename(raw, to);
  if (!s) {
    // The content is good and stays for the next pass; this one downloads it.
    logLine(cat("preload: ", f.Path, ": ", s.error().text()));
    return Adopted::NotMoved;
  }
  if (held && file) held->keep(f.SHA256, f.Size, std::move(*file));
  return Adopted::Yes;
}

}  // namespace

int AdoptPreloaded(const std::filesystem::path& dir, Plan& plan, HeldContent* held) {
  auto root = Root::Open(dir);
  if (!root) return 0;
  if (auto top = root->lstat(kPreload); !top || top->type != FileType::Directory) return 0;
  // Largest first, as Fetch goes: they take the handles held open, and so are put in
  // place without being read again.
  std::vector<const release::File*> order;
  std::set<std::string> adopted, seen;
  for (const auto& f : plan.Need)
    if (seen.insert(f.SHA256).second) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->Size > b->Size; });
  for (const release::File* fp : order) {
    const release::File& f = *fp;
    // What the staging folder holds already is not downloaded on the day either.
    if (rawReady(*root, f)) continue;
    const std::string raw = stagingName(f.SHA256, ".raw", kPreload);
    // Only files move: anything else of a content's name was planted, and stays.
    if (isFile(*root, raw)) {
      Adopted a = adopt(*root, raw, f, held);
      if (a == Adopted::Mismatch) {
        logLine(cat("preload: ", f.Path, ": the pre-loaded content does not match the release; fetching it again"));
        (void)root->remove(raw);
      }
      if (a != Adopted::Yes) continue;
      adopted.insert(f.SHA256);
      // A content the folder holds elsewhere was never counted as a download.
      if (!plan.Local.erase(f.SHA256)) plan.ZBytes = std::max<int64_t>(0, plan.ZBytes - downloadSize(plan, f));
      continue;
    }
    // A download the pre-load began continues from where it stopped, with the record of
    // who sent its bytes; the blob is checked as it is unpacked, as every download.
    // The partial file and its record go together, and only where staging has neither.
    const std::string zpre = stagingName(f.SHA256, ".gz", kPreload), zto = stagingName(f.SHA256, ".gz");
    if (root->lstat(zto + ".part") || root->lstat(zto + ".from") || root->lstat(zto)) continue;
    if (!root->mkdirAll(folderOf(zto), 0700)) continue;
    if (isFile(*root, zpre)) (void)root->rename(zpre, zto);
    if (isFile(*root, zpre + ".part") && root->rename(zpre + ".part", zto + ".part") && isFile(*root, zpre + ".from"))
      (void)root->rename(zpre + ".from", zto + ".from");
  }
  int files = 0;
  for (const auto& f : plan.Need)
    if (adopted.count(f.SHA256)) files++;
  if (files) logLine(cat("preload: ", adopted.size(), " contents pre-loaded before the day are used without a download"));
  return files;
}

}  // namespace tarnok::engine
