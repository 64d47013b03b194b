/*
 * Decides whether an update fits on the disk and whether something holds the game's files, and
 * words both obstacles for the player. SpaceNeeded walks the plan and hands its totals to
 * spaceFor; CheckSpace then sets a needed figure against freeBytes. DiskFull and inUse classify
 * failures by walking an error's causes. stillHeld is the one retry loop, shared by waitOutHold
 * and by Busy, which asks Running first and probes single files only when no program is found.
 */
#include "engine/space.h"

#include <cstdio>
#include <algorithm>
#include <set>
#include <thread>

#include "base/arith.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/fetch.h"
#include "release/release.h"

#include <cerrno>
#ifdef _WIN32
#include <windows.h>
#endif

namespace tarnok::engine {

namespace {
#ifdef _WIN32
constexpr long kDiskFull[] = {ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL};
constexpr long kInUse[] = {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION};
#endif
// C library errno values, which std::filesystem reports on Windows too; natively they
// are the system's own numbers and the nearest stand-ins for the Windows ones.
constexpr long kDiskFullErrno[] = {
    ENOSPC,
#ifdef EDQUOT
    EDQUOT,
#endif
};
constexpr long kInUseErrno[] = {ETXTBSY};

template <size_t N>
bool has(std::optional<long> c, const long (&codes)[N]) {
  return c && std::find(std::begin(codes), std::end(codes), *c) != std::end(codes);
}

template <size_t N, size_t M>
bool chainHas(const Error& e, const long (&sys)[N], const long (&errnos)[M]) {
  // Starts at the outermost error and follows the causes, so a code is still found after callers
  // have wrapped it.
  for (Error x = e; x; x = x.cause()) {
#ifdef _WIN32
    if (has(x.osError(), sys)) return true;
#endif
    if (has(x.errnoError(), errnos)) return true;
  }
  return false;
}

std::string gb(int64_t n) {
  char buf[32];
  // Divides by 2^30, so 1610612736 bytes read "1.5".
  std::snprintf(buf, sizeof buf, "%.1f", double(n) / 1073741824.0);
  return buf;
}
}  // namespace

Error noSpaceError(int64_t need, int64_t free, std::string dir) {
  auto r = std::make_shared<ErrNoSpace>();
  r->Need = need;
  r->Free = free;
  r->Dir = std::move(dir);
  // dir has been moved into the record by now, so the text has to read r->Dir.
  std::string text = cat("Na disku ", r->Dir, " chybí místo: hra teď potřebuje ", gb(need), " GB, volných je ", gb(free),
                         " GB. Uvolni místo a dej Zkusit znovu.");
  return Error::Record(std::move(text), std::move(r));
}

Error inUseError(std::string path) {
  auto r = std::make_shared<ErrInUse>();
  r->Path = std::move(path);
  std::string text = cat("soubor ", r->Path, " je otevřený (běží hra?)");
  return Error::Record(std::move(text), std::move(r));
}

#ifdef _WIN32
bool DiskFull(const Error& e) { return chainHas(e, kDiskFull, kDiskFullErrno); }
bool inUse(const Error& e) { return chainHas(e, kInUse, kInUseErrno); }
#else
// Without Windows codes chainHas never reads its first list; the errno list only fills the
// parameter.
bool DiskFull(const Error& e) { return chainHas(e, kDiskFullErrno, kDiskFullErrno); }
bool inUse(const Error& e) { return chainHas(e, kInUseErrno, kInUseErrno); }
#endif

namespace detail {
std::chrono::milliseconds holdStep{100};
}

bool heldForNow(const Error& e) {
  if (inUse(e)) return true;
#ifdef _WIN32
  // Access denied counts here but not in inUse, as it can also be a lasting lack of rights. Such
  // an error costs waitOutHold its full wait and is then returned.
  for (Error x = e; x; x = x.cause())
    if (x.osError() == long(ERROR_ACCESS_DENIED)) return true;
#endif
  return false;
}

bool stillHeld(const std::function<bool()>& held) {
  // Waits of 1, 2, 3, 4, 5 and 5 steps: about two seconds in all, and a hold of a few
  // tens of milliseconds, the usual scan, costs only the first.
  constexpr int kWaits = 6;
  // Asked once before the first wait and once after each, so at most seven times; a file that is
  // free costs no wait.
  bool h = held();
  for (int i = 1; i <= kWaits && h; i++) {
    std::this_thread::sleep_for(detail::holdStep * std::min(i, 5));
    h = held();
  }
  return h;
}

Status waitOutHold(const std::function<Status()>& op) {
  Status s;
  // The loop's own answer is dropped because s already holds the last outcome. Success or an error
  // of another kind ends it at once, and op must bear being run again.
  stillHeld([&] {
    s = op();
    return !s && heldForNow(s.error());
  });
  return s;
}

int64_t SpaceNeeded(const std::filesystem::path& dir, const Plan& plan, int parallel, std::string_view area,
                    HeldContent* held) {
  auto root = Root::Open(dir);
  if (!root) return 0;
  int64_t m = 0, s = 0, z = 0;
  std::set<std::string> seen;
  for (const auto& f : plan.Need) {
    // Taken before the skip below, so a file whose content is already there still counts towards
    // the largest temporary copy.
    m = std::max(m, f.Size);
    // Contents count once however many paths share them: two 300 MiB files with one SHA256 add
    // 300, not 600.
    if (seen.insert(f.SHA256).second && !(held && held->holds(f.SHA256)) && !rawReady(*root, f, area)) {
      s = satAdd(s, f.Size);
      z = std::max(z, zOnDisk(plan, f));
    }
  }
  return spaceFor(parallel, z, s, m);
}

int64_t spaceFor(int parallel, int64_t zLargest, int64_t unpacked, int64_t largest) {
  // With 4 parallel blobs of 100 MiB, 1000 MiB unpacked and a largest file of 300 MiB: 400 + 1000
  // + 300 + 64 = 1764 MiB.
  return satAdd(satAdd(satAdd(satMul(parallel, zLargest), unpacked), largest), 64 * 1024 * 1024);
}

// The larger of both routes counts: a 30 MiB blob against a patch of 10 MiB packed and 40 unpacked
// gives 50.
int64_t zOnDisk(const Plan& plan, const release::File& f) {
  // A patch lies in the staging folder packed and unpacked while the file is built.
  if (auto it = plan.Patches.find(f.SHA256); it != plan.Patches.end())
    return std::max(f.ZSize, satAdd(it->second.Patch.ZSize, it->second.Patch.Size));
  return f.ZSize;
}

std::string volumeRoot(const std::filesystem::path& dir) {
  std::string p = cleanWindowsPath(pathToUTF8(dir));
  std::string vol;
  if (p.size() >= 2 && p[1] == ':') {
    vol = p.substr(0, 2);
  } else if (startsWith(p, "\\\\")) {
    size_t server = p.find('\\', 2);
    // For "\\srv\share\game" this finds the backslash after "share", leaving "\\srv\share"; if
    // there is none, substr keeps the whole path.
    size_t share = server == std::string::npos ? std::string::npos : p.find('\\', server + 1);
    vol = p.substr(0, share);
  }
  return vol + "\\";
}

Status checkSpaceWith(int64_t free, int64_t need, const std::filesystem::path& dir) {
  // A negative figure means the free space is unknown, which must not block an update.
  if (free < 0 || free >= need) return {};
  return noSpaceError(need, free, volumeRoot(dir));
}

Status CheckSpace(const std::filesystem::path& dir, int64_t need) { return checkSpaceWith(freeBytes(dir), need, dir); }

std::string Running(const std::filesystem::path& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  std::string prefix = toLower(cleanWindowsPath(pathToUTF8(ec ? dir : abs)));
#ifdef _WIN32
  // The closing separator keeps "C:\game" from matching a program in "C:\game2".
  prefix += '\\';
#else
  for (char& c : prefix)
    if (c == '\\') c = '/';
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
#endif
  std::string self = detail::selfImage();
  std::vector<std::string> names;
  for (const auto& image : detail::processImages()) {
    std::string low = toLower(image);
    if (!startsWith(low, prefix) || (!self.empty() && equalFold(image, self))) continue;
    size_t cut = image.find_last_of("\\/");
    std::string name = cut == std::string::npos ? image : image.substr(cut + 1);
    // A prefix test, so a name with something added after ".exe" is skipped too.
    if (startsWith(toLower(name), "tarnokupdater.exe")) continue;  // ourselves, and moved-aside copies
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::string out;
  for (size_t i = 0; i < names.size(); i++) out += (i ? ", " : "") + names[i];
  return out;
}

std::string Busy(const std::filesystem::path& dir, const std::optional<std::vector<std::string>>& paths) {
  if (std::string r = Running(dir); !r.empty()) return "Běží " + r;
  std::vector<std::string> probe;
  if (paths) {
    // An empty list probes no file, unlike a missing one, which falls back to the state.
    probe = *paths;
  } else {
    auto s = LoadState(dir);
    if (!s) return "";
    probe.push_back("TarnokUpdater.exe");
    // Paths come from the state file on disk, so each must pass ValidPath before it is probed.
    for (const auto& [key, e] : s->Files)
      if (release::ValidPath(e.Path)) probe.push_back(e.Path);
  }
  auto root = Root::Open(dir);
  if (!root) return "";
  // A scanner or sync tool that reads a fresh file holds it for a moment: such a hold is
  // waited out as the install's renames wait it out.
  for (const auto& p : probe)
    if (stillHeld([&] { return detail::heldOpen(*root, nativePath(p)); }))
      return "Soubor " + p + " má otevřený jiný program";
  return "";
}

}  // namespace tarnok::engine
