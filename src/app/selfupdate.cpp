// The updater replacing itself with the release's newer program and restarting.
#include <filesystem>
#include <fstream>
#include <set>

#include "app/controller.h"
#include "app/fetcher.h"
#include "app/os.h"
#include "app/pass.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/fetch.h"
#include "engine/updater.h"

namespace tarnok::app {

namespace fs = std::filesystem;

// Reads the file in 64 KiB pieces, so memory use stays the same for a program of any size.
Result<std::string> fileSHA(const std::string& path) {
  std::ifstream in(pathFromUTF8(path), std::ios::binary);
  if (!in) return Error::New("open " + path + ": cannot read");
  crypto::Sha256 h;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read comes up short and sets both eof and fail, yet its bytes still belong to the
    // hash, so gcount decides and not the stream state. A file of 100000 bytes arrives as 65536
    // and then 34464.
    if (in.gcount() > 0) h.update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Only badbit means a failed read here; failbit is also set by the ordinary short read at the
  // end.
  if (in.bad()) return Error::New("read " + path + ": I/O error");
  return h.hex();
}

namespace {

// Gives two spellings of one folder the same text. A folder that cannot be resolved, such as a
// missing one, falls back to its absolute path, so sameDir still gets something to compare.
std::string canonicalFolder(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(pathFromUTF8(p), ec);
  if (ec) abs = pathFromUTF8(p);
  fs::path real = fs::canonical(abs, ec);
  std::string out = pathToUTF8(ec ? abs : real);
#ifdef _WIN32
  return toLower(cleanWindowsPath(out));
#else
  return toLower(fs::path(out).lexically_normal().string());
#endif
}

}  // namespace

bool sameDir(const std::string& a, const std::string& b) { return canonicalFolder(a) == canonicalFolder(b); }

// Accepts exactly two fields split by white space: "TarnokUpdater 1.4.0\n" gives "1.4.0", while a
// missing version, a third field or another first word gives "".
std::string parseUpdaterVersion(const std::string& out) {
  std::vector<std::string> fields;
  std::string cur;
  for (char c : trimSpace(out)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) fields.push_back(std::move(cur));
      // A moved-from string holds an unspecified value, so it is cleared before the next field
      // collects in it.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) fields.push_back(cur);
  return fields.size() == 2 && fields[0] == "TarnokUpdater" ? fields[1] : "";
}

// Keeps the first of equal arguments and their order, so a program already started with
// --after-update does not hand the flag on twice.
std::vector<std::string> dedupe(const std::vector<std::string>& args) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& a : args)
    if (seen.insert(a).second) out.push_back(a);
  return out;
}

// A default result means there was nothing to replace, {false, error} that a step failed, {true,
// no error} that the new program was started. The version, platform and folder checks come before
// the hash, which has to read the whole program.
Controller::SelfUpdate Controller::selfUpdate(const std::string& dir, const release::Release& rel) {
  if (!rel.Updater || release::Compare(rel.Updater->Version, appVersion) <= 0) return {};
  const release::Updater& up = *rel.Updater;
  std::string plat = platform();
  // An empty platform fits every system, and "macos" in the release counts as "darwin" here.
  if (!up.Platform.empty() && up.Platform != plat && !(plat == "darwin" && up.Platform == "macos")) return {};
  if (afterUpdate_) return {};
  std::string exe = host_->programPath();
  if (exe.empty()) return {};
  fs::path exePath = pathFromUTF8(exe);
  // Only a program running from the game folder under its proper name is replaced; a copy started
  // from elsewhere is left alone.
  if (!equalFold(pathToUTF8(exePath.filename()), "TarnokUpdater.exe") ||
      !sameDir(pathToUTF8(exePath.parent_path()), dir))
    return {};
  auto sha = fileSHA(exe);
  // An unreadable program skips the self-update without an error. An equal hash means the bytes on
  // disk are already those of the release, whatever version this process reports.
  if (!sha || *sha == up.SHA256) return {};

  logLine("self-update " + std::string(appVersion) + " → " + up.Version);
  working("Aktualizuji updater", "Nová verze " + up.Version + ".");
  engine::Plan plan;
  release::File f;
  f.Path = "TarnokUpdater.exe";
  f.SHA256 = up.SHA256;
  f.Size = up.Size;
  f.ZSize = up.ZSize;
  plan.Need.push_back(f);
  plan.ZBytes = up.ZSize;
  plan.Bytes = up.Size;
  // The program is a blob like any other, checked by its hash: mirrors serve it too.
  ClientFetcher fetcher(api_, usableMirrors(rel.Mirrors));
  if (Status s = engine::Fetch(ctx_, pathFromUTF8(dir), plan, fetcher, 1, progress("Aktualizuji updater")); !s)
    return {false, s.error()};

  // Up to here the running program's file has not been replaced, so a refusal can return at once.
  if (!beginWriting()) return {false, ctx_.err()};
  auto aside = engine::ReplaceUpdater(pathFromUTF8(dir), up);
  // Ends the writing phase before the result is looked at, so success and failure both leave it.
  endWriting();
  if (!aside) {
    logLine("self-update: " + aside.error().text());
    return {false, aside.error()};
  }
  fs::path old = exePath.parent_path() / pathFromUTF8(*aside);

  std::vector<std::string> args = host_->args();
  args.push_back("--after-update");
  if (Status s = host_->relaunch(exe, dedupe(args)); !s) {
    // The old program goes back over the new one in one replacing move, so that the
    // name never stays empty: when the move fails, or there was no old copy, the new
    // program keeps the name and the player still has an updater that starts.
    std::error_code ec;
    if (!aside->empty()) fs::rename(old, exePath, ec);
    if (ec) logLine("self-update: putting back " + pathToUTF8(old) + ": " + ec.message());
    return {false, s.error()};
  }
  // Comes only after a successful relaunch; when the relaunch fails, this process returns the
  // error without cancelling itself.
  cancel();
  return {true, Error()};
}

}  // namespace tarnok::app
