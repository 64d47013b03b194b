/*
 * Command line of the publishing tool: run() picks the command, parses its flags and turns results
 * into exit codes, while build() does the long work of making a release. In a build, the game
 * folder is listed, the manifest is filled with placeholders and validated, and then Packer
 * compresses each file into a work folder and the real hashes and lengths replace the
 * placeholders. Patches, the announcement of a next release and the signature follow in that
 * order, since each needs the values settled before it. The work folder becomes the output by a
 * single rename at the end, and is deleted on an earlier return.
 */
#include "publish.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "client/site.h"
#include "folder.h"
#include "mirror.h"
#include "next.h"
#include "patches.h"
#include "progress.h"
#include "verify.h"
#include "version.h"
#include "release/release.h"

namespace fs = std::filesystem;

namespace tarnok::publish {

namespace {

// As many as the updater uses.

const char kUsage[] =
    "tarnok-publish: makes release keys and signed releases of the Tarnok game.\n"
    "\n"
    "  tarnok-publish keygen --out KEYFILE\n"
    "      Writes a new private release key to KEYFILE (owner-only access; an existing\n"
    "      file is never overwritten) and prints its public key as base64: configure the\n"
    "      updater's build with -DTARNOK_RELEASE_KEY_1=<that text>.\n"
    "\n"
    "  tarnok-publish build --key KEYFILE --version V [--note TEXT]\n"
    "        [--updater EXE --updater-version V] [--seed GLOB]...\n"
    "        [--platform GLOB=windows|macos]... [--remove PATH]... [--previous DIR]...\n"
    "        [--mirror URL]... [--next NEXTDIR] --out DIR GAMEFOLDER\n"
    "      Builds a release of every file in GAMEFOLDER: DIR/blobs/<sha256>.gz holds each\n"
    "      distinct content once, gzip-compressed; DIR/release.json is the signed envelope\n"
    "      the web site serves as the manifest's \"release\". DIR must not exist yet (or be\n"
    "      empty); nothing is left behind when the build fails.\n"
    "        --version V          release version RRRR.MM.DD.N, e.g. 2024.05.01.1\n"
    "        --note TEXT          note for the players (at most 500 bytes)\n"
    "        --updater EXE        TarnokUpdater.exe to offer, with --updater-version 1.0.11\n"
    "        --seed GLOB          files put in place only when missing (players' settings)\n"
    "        --platform GLOB=P    files only for platform P (windows or macos)\n"
    "        --remove PATH        an old file that installations must delete\n"
    "        --previous DIR       an earlier release folder made by this tool: every file of\n"
    "                             at least 64 KiB that changed since gets a binary patch from\n"
    "                             each earlier content of its path (most recent DIR first),\n"
    "                             kept when it is under half the size of the whole blob\n"
    "        --mirror URL         a plain static host that serves a copy of DIR/blobs/, so\n"
    "                             that the site serves fewer bytes: the updater fetches\n"
    "                             URL<sha256>.gz from it with no token or cookie, before\n"
    "                             the site, mirrors in the order given (at most 8). URL is\n"
    "                             https:// (http:// only for this machine) and ends in \"/\".\n"
    "                             Copy DIR/blobs/ there as it is (rsync -a DIR/blobs/\n"
    "                             host:/var/www/tarnok/, or an object-store upload); the\n"
    "                             blobs are checked by their hash, so the host needs no trust.\n"
    "        --next NEXTDIR       announce the later release already built in NEXTDIR (signed\n"
    "                             with the same key), as \"announce\" below does\n"
    "      Patterns match release paths (forward slashes) without regard to letter case:\n"
    "      * stays within one folder, ** crosses folders, ? is one character. When several\n"
    "      --platform patterns match a file, the last one decides.\n"
    "\n"
    "  tarnok-publish announce --key KEYFILE --next NEXTDIR DIR\n"
    "      Signs the release in DIR again, announcing the later release in NEXTDIR, so that\n"
    "      updaters fetch its new contents before its day: the manifest gains \"next\" (the\n"
    "      next version, and each of its files whose content DIR's release lacks, with its\n"
    "      patches from DIR's contents), and those blobs are linked or copied into\n"
    "      DIR/blobs/. Every other member of the manifest stays as it was. Both folders must\n"
    "      be signed by KEYFILE's key and NEXTDIR's version must be later. DIR/release.json\n"
    "      is replaced only at the end: on any failure the folder is as it was. Announcing\n"
    "      again replaces the earlier announcement. Pre-loaded contents are not secret:\n"
    "      any signed-in player can fetch them before the day.\n"
    "\n"
    "  tarnok-publish verify --pub KEY [--pub KEY] [--previous DIR]... DIR\n"
    "      Checks the release folder DIR as an updater will: the envelope's signature\n"
    "      against KEY (base64, a file holding it, or the key file itself; twice for the\n"
    "      updater's two key slots), the manifest's rules, each blob's presence, length,\n"
    "      unpacked length and SHA-256, and each patch by rebuilding its file from the\n"
    "      earlier content (in DIR/blobs/ or a --previous folder). The next release's\n"
    "      blobs and patches are checked the same way. Prints one line per problem; exits\n"
    "      with 1 if there is any. Changes nothing.\n"
    "        --previous DIR       an earlier release folder holding contents patches start from\n"
    "\n"
    "  tarnok-publish check-mirror [--quick] [--connections N] [--idle S] [--max-time S]\n"
    "        URL DIR\n"
    "      Asks the mirror at URL for every blob of the release in DIR (its next release's\n"
    "      too) as the updater does: a plain GET of URL<sha256>.gz, no credentials, no\n"
    "      redirect followed. Names each blob that is missing, different, redirected or\n"
    "      failed; exits with 1 if there is any. Changes nothing.\n"
    "        --quick              ask only for each blob's size (HEAD)\n"
    "        --connections N      requests at once, 1 to 16 (default 4)\n"
    "        --idle S             give a transfer up after S seconds without a byte\n"
    "                             (default 60)\n"
    "        --max-time S         give a transfer up after S seconds (default 120) plus one\n"
    "                             second per 64 KiB of the blob\n";

// A parsed command line: the values of each flag in the order given, under the flag's name without
// dashes, and the remaining arguments. A name is present only with at least one value, which one()
// relies on.
struct Args {
  std::map<std::string, std::vector<std::string>> flags;
  std::vector<std::string> rest;
};

// Flags take "--name value" or "--name=value", with one or two dashes.
Result<Args> parseArgs(const std::vector<std::string>& args, size_t from,
                       const std::set<std::string>& single, const std::set<std::string>& multi) {
  Args a;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // What follows a bare "--" is taken as it stands, so a folder whose name begins with a dash
      // can be given.
      a.rest.insert(a.rest.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // A lone "-" counts as an ordinary argument; the length test also guards the look at arg[1]
    // below.
    if (arg.size() < 2 || arg[0] != '-') {
      a.rest.push_back(arg);
      continue;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Split at the first "=", so the value may contain more of them: --platform=*.dll=windows
    // gives the name platform and the value *.dll=windows.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (!single.count(name) && !multi.count(name))
      return Error::New(cat("unknown flag ", quote(arg)));
    if (!value) {
      if (i + 1 >= args.size()) return Error::New(cat("flag --", name, " needs a value"));
      // The next argument is the value even when it begins with a dash, and the index moves past
      // it so that it is not parsed again.
      value = args[++i];
    }
    auto& v = a.flags[name];
    // An empty value is stored as well, so --note= followed by another --note is still refused as
    // a repeat.
    if (single.count(name) && !v.empty()) return Error::New(cat("flag --", name, " given twice"));
    v.push_back(*value);
  }
  return a;
}

// Gives the first value of a flag, or an empty text when it is absent. Callers therefore cannot
// tell a missing flag from one given an empty value, and treat both as not given.
std::string one(const Args& a, const std::string& name) {
  auto it = a.flags.find(name);
  return it == a.flags.end() ? std::string() : it->second.front();
}

// Keeps command-line order, which carries meaning for the callers: mirrors are listed in it, the
// last matching platform rule wins, and earlier releases are tried in it.
std::vector<std::string> all(const Args& a, const std::string& name) {
  auto it = a.flags.find(name);
  return it == a.flags.end() ? std::vector<std::string>{} : it->second;
}

// A whole number within [lo, hi]; an empty text gives the default.
std::optional<long> number(const std::string& s, long def, long lo, long hi) {
  if (s.empty()) return def;
  char* end = nullptr;
  long n = std::strtol(s.c_str(), &end, 10);
  // Text after the digits, as in "4x", is refused. A number too large for long comes back from
  // strtol as the largest long, which the upper bound then rejects.
  if (!end || *end || n < lo || n > hi) return std::nullopt;
  return n;
}

// A public key given as its base64 text, or as a file holding that text (release.pub)
// or the private key file itself.
Result<release::Key> publicKey(const std::string& arg) {
  std::error_code ec;
  fs::path file = pathFromUTF8(arg);
  // An existing file wins over reading the argument as base64; only when there is no such file is
  // the text itself taken as the key.
  if (!fs::is_regular_file(file, ec)) return release::ParsePublicKey(arg);
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text is tried as a public key first. If that fails, the file is read as a private key
  // file, and only its public half is returned.
  if (auto k = release::ParsePublicKey(text)) return k;
  auto key = readKeyFile(file);
  if (!key) return key.error();
  return release::Key(key->pub.begin(), key->pub.end());
}

std::string nowRFC3339() { return formatRFC3339(nowUnix()); }

// Gives two digits per byte, so 8 bytes make 16 characters. Used here for names of temporary files
// and folders; when no random bytes are to be had, the current time in seconds serves instead.
std::string randomHex(size_t n) {
  std::vector<uint8_t> b(n);
  if (!crypto::randomBytes(b.data(), n)) return std::to_string(std::time(nullptr));
  return hexLower(b.data(), n);
}

std::string show(const fs::path& p) { return quote(pathToUTF8(p)); }

// The release path of a file below the game folder.
std::string releasePath(const fs::path& rel) {
  std::string s = pathToUTF8(rel);
#ifdef _WIN32
  // Manifest paths use forward slashes. The change is made on Windows only, because elsewhere a
  // backslash can be part of a file name.
  std::replace(s.begin(), s.end(), '\\', '/');
#endif
  return s;
}

// What a manifest records about a stored content: the SHA-256 in hex and the length of the
// uncompressed bytes, and the length of the gzip blob.
struct Packed {
  std::string sha;
  int64_t size = 0;
  int64_t zsize = 0;
};

// Streams one file through SHA-256 and gzip (best compression) into blobs/, keeping
// one blob per distinct content. Memory stays at the two buffers whatever the size.
class Packer {
 public:
  explicit Packer(fs::path blobs) : blobs_(std::move(blobs)) {}

  // Compresses into a temporary file, because the blob's name is the hash of the whole content and
  // is known only after the last byte. The finished file is then renamed to its hash, or deleted
  // if that content is already stored. A newly stored blob counts as fresh until keep() or
  // forget() settles it.
  Result<Packed> pack(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error::New(cat("cannot read ", show(file)));
    fs::path tmp = blobs_ / (".pack-" + randomHex(8) + ".tmp");
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Error::New(cat("cannot create ", show(tmp)));

    z_stream z{};
    // In zlib, adding 16 to the window bits selects a gzip header and trailer; unpackBlob() in
    // patches.cpp expects that format when it reads blobs back.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      return Error::New("gzip: cannot start the compressor");
    crypto::Sha256 sha;
    Packed p;
    bool writeFailed = false;
    // Runs deflate until it leaves room in the output buffer. A full buffer may mean that more
    // output is waiting, and the next read would overwrite input not yet consumed.
    auto drain = [&](int flush) {
      int rc;
      do {
        z.next_out = outBuf_.data();
        z.avail_out = static_cast<uInt>(outBuf_.size());
        rc = deflate(&z, flush);
        size_t n = outBuf_.size() - z.avail_out;
        if (n && !out.write(reinterpret_cast<const char*>(outBuf_.data()), static_cast<long>(n)))
          writeFailed = true;
      } while (z.avail_out == 0 && !writeFailed);
      return rc;
    };
    while (in && !writeFailed) {
      in.read(reinterpret_cast<char*>(inBuf_.data()), static_cast<long>(inBuf_.size()));
      // The last piece is usually shorter than the buffer, and reading it puts the stream in a
      // failed state. The count is still valid, so the piece is processed before the loop
      // condition ends the loop.
      auto got = static_cast<size_t>(in.gcount());
      if (!got) break;
      sha.update(inBuf_.data(), got);
      p.size += static_cast<int64_t>(got);
      if (meter) meter->add(0, static_cast<int64_t>(got));
      z.next_in = inBuf_.data();
      z.avail_in = static_cast<uInt>(got);
      drain(Z_NO_FLUSH);
    }
    // Reaching the end of the file sets the eof and fail bits but not bad, so bad() tells a real
    // read error from the normal end.
    bool readFailed = in.bad();
    // Z_FINISH writes the last block and the gzip trailer, also for an empty file, which thus
    // becomes a valid blob. After a failure this is skipped, and Z_OK stands for "not finished" in
    // the test below.
    int rc = writeFailed || readFailed ? Z_OK : drain(Z_FINISH);
    deflateEnd(&z);
    out.close();
    std::error_code ec;
    // The stream is tested after close(), since buffered bytes may fail to reach the disk only
    // then.
    if (readFailed || writeFailed || rc != Z_STREAM_END || !out) {
      fs::remove(tmp, ec);
      if (readFailed) return Error::New(cat("cannot read ", show(file)));
      return Error::New(cat("cannot write ", show(tmp), " (is the disk full?)"));
    }
    p.sha = sha.hex();
    // The content is already stored, so the new copy goes and the recorded length is returned. The
    // blob's fresh or kept state is left alone: a patch that happens to equal a kept blob cannot
    // make it removable again.
    if (auto it = zsizes_.find(p.sha); it != zsizes_.end()) {
      p.zsize = it->second;
      fs::remove(tmp, ec);
      return p;
    }
    p.zsize = static_cast<int64_t>(fs::file_size(tmp, ec));
    if (ec) return Error::New(cat("cannot read ", show(tmp), ": ", ec.message()));
    // The hash name appears only on a complete blob, never on one still being written.
    fs::rename(tmp, blobs_ / (p.sha + ".gz"), ec);
    if (ec) {
      fs::remove(tmp, ec);
      return Error::New(cat("cannot name the blob of ", show(file), ": ", ec.message()));
    }
    zsizes_[p.sha] = p.zsize;
    compressed_ += p.zsize;
    fresh_.insert(p.sha);
    return p;
  }

  // Removes a blob that pack() stored for nothing else than the caller's last try.
  void forget(const std::string& sha) {
    // Nothing happens for a blob that was kept or is unknown. For a fresh one the file, its length
    // and its share of the total go together, so blobs() and compressed() stay in step with what
    // pack() stored.
    if (!fresh_.erase(sha)) return;
    std::error_code ec;
    fs::remove(blobs_ / (sha + ".gz"), ec);
    compressed_ -= zsizes_[sha];
    zsizes_.erase(sha);
  }
  // Marks a blob as taken, so that forget() leaves it.
  void keep(const std::string& sha) { fresh_.erase(sha); }

  size_t blobs() const { return zsizes_.size(); }
  int64_t compressed() const { return compressed_; }

  Meter* meter = nullptr;  // counts the bytes read, when set

 private:
  fs::path blobs_;
  // Hash to compressed length, for each blob stored by pack(). Blobs that placeNextBlobs() puts in
  // the same folder are not in it, so the first summary line does not count them.
  std::map<std::string, int64_t> zsizes_;
  // Blobs stored but not yet claimed by keep(); only these can be removed by forget().
  std::set<std::string> fresh_;
  int64_t compressed_ = 0;
  // Both buffers are reused from call to call, so one Packer can run only one pack() at a time.
  std::vector<unsigned char> inBuf_ = std::vector<unsigned char>(1 << 20);
  std::vector<unsigned char> outBuf_ = std::vector<unsigned char>(1 << 18);
};

struct Source {
  std::string path;  // release path
  fs::path file;
};

// Lists the regular files below the game folder with their release paths. Entries that are neither
// files nor folders stop the build, so that they are not silently left out of the release.
Result<std::vector<Source>> listGame(const fs::path& game) {
  std::error_code ec;
  if (!fs::is_directory(game, ec)) return Error::New(cat("game folder ", show(game), " is not a folder"));
  std::vector<Source> files;
  fs::recursive_directory_iterator it(game, ec), end;
  if (ec) return Error::New(cat("cannot list ", show(game), ": ", ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Error::New(cat("cannot list ", show(game), ": ", ec.message()));
    const fs::path& p = it->path();
    // status() follows links, so a link to a file is released as the content it points to.
    auto st = fs::status(p, ec);
    if (ec) return Error::New(cat("cannot read ", show(p), ": ", ec.message()));
    if (fs::is_directory(st)) {
      // The iterator does not descend into linked folders by default, so their files would be
      // absent from the release without this error.
      if (it->is_symlink(ec))
        return Error::New(cat(show(p), " links to a folder; copy the files in instead"));
      continue;
    }
    if (!fs::is_regular_file(st)) return Error::New(cat(show(p), " is not a regular file"));
    files.push_back({releasePath(p.lexically_relative(game)), p});
  }
  // Sorted without regard to letter case, with the exact path deciding ties, so the manifest's
  // order does not depend on how the file system lists entries. For example, a.txt comes before
  // B.txt, which plain byte order would reverse.
  std::sort(files.begin(), files.end(), [](const Source& a, const Source& b) {
    std::string ka = toLower(a.path), kb = toLower(b.path);
    return ka != kb ? ka < kb : a.path < b.path;
  });
  return files;
}

struct PlatformRule {
  std::string glob, platform;
};

// Makes a release from checked arguments: run() has made sure that key, version and output are
// given and that there is exactly one game folder. Cheap checks come first and compression after
// them. Up to the final rename, work goes into a folder of its own that Cleanup deletes on
// failure.
Status build(const Args& a, std::ostream& out, std::ostream& err, bool terminal) {
  fs::path keyFile = pathFromUTF8(one(a, "key"));
  fs::path dest = pathFromUTF8(one(a, "out"));
  fs::path game = pathFromUTF8(a.rest.front());
  std::string updaterExe = one(a, "updater"), updaterVersion = one(a, "updater-version");

  std::vector<PlatformRule> rules;
  for (const std::string& r : all(a, "platform")) {
    // Split at the last "=", so a pattern may contain one: a=b.dll=windows gives the pattern
    // a=b.dll. Without any "=" the platform stays empty and is refused below, as is an empty
    // pattern.
    auto eq = r.rfind('=');
    std::string p = eq == std::string::npos ? "" : r.substr(eq + 1);
    if (eq == 0 || (p != "windows" && p != "macos"))
      return Error::New(cat("--platform ", quote(r), ": expected GLOB=windows or GLOB=macos"));
    rules.push_back({r.substr(0, eq), p});
  }
  std::vector<std::string> seeds = all(a, "seed");
  std::vector<std::string> mirrors = all(a, "mirror");
  // The updater ignores a bad entry (with a log line); here it is a mistake to stop at.
  for (size_t i = 0; i < mirrors.size(); ++i) {
    if (auto st = client::ValidateMirror(mirrors[i]); !st)
      return Error::New(cat("--mirror ", quote(mirrors[i]), ": ", st.error().text(),
                            "; expected https://host/path/ (ending in \"/\")"));
    // Only the entries before this one are searched, so the error names the second of two equal
    // URLs.
    if (std::find(mirrors.begin(), mirrors.begin() + long(i), mirrors[i]) != mirrors.begin() + long(i))
      return Error::New(cat("--mirror ", quote(mirrors[i]), " given twice"));
  }
  if (mirrors.size() > release::kMaxMirrors) return Error::New(cat("at most ", release::kMaxMirrors, " --mirror"));

  auto key = readKeyFile(keyFile);
  if (!key) return key.error();

  // The release to announce, checked before hours of compression are spent.
  std::optional<release::Release> nextRel;
  const fs::path nextDir = pathFromUTF8(one(a, "next"));
  if (!nextDir.empty()) {
    // Verified against this build's own key alone, so a next release signed with another key is
    // refused.
    auto n = readVerified(nextDir, {release::Key(key->pub.begin(), key->pub.end())});
    if (!n) return n.error().Wrap("--next");
    if (release::Compare(n->Version, one(a, "version")) <= 0)
      return Error::New(cat("--next: the next release ", quote(n->Version), " is not later than ", one(a, "version")));
    nextRel = std::move(*n);
  }

  // Refuse an existing output before any work; an empty folder may be reused.
  std::error_code ec;
  // symlink_status() looks at the link itself, so even a link that points nowhere counts as an
  // existing output and is refused.
  if (fs::exists(fs::symlink_status(dest, ec))) {
    if (!fs::is_directory(dest, ec) || !fs::is_empty(dest, ec))
      return Error::New(cat("output ", show(dest), " already exists; give a new folder"));
  }

  auto sources = listGame(game);
  if (!sources) return sources.error();

  std::vector<Earlier> earlier;
  for (const std::string& d : all(a, "previous")) {
    auto e = readEarlier(pathFromUTF8(d));
    if (!e) return e.error();
    // The order of the --previous flags is kept, not sorted by version. addPatches() stops at its
    // limit, so the folders given first have the first claim on patches.
    earlier.push_back(std::move(*e));
  }

  release::Release rel;
  rel.Format = std::string(release::kFormat);
  rel.Version = one(a, "version");
  rel.Created = nowRFC3339();
  rel.Note = one(a, "note");
  rel.Remove = all(a, "remove");
  rel.Mirrors = mirrors;
  std::vector<bool> seedUsed(seeds.size()), ruleUsed(rules.size());
  // rel.Files gets one entry per source in the same order. The packing and patching loops below
  // pair the two lists by index, so neither may be sorted or filtered after this.
  for (const Source& s : *sources) {
    release::File& f = rel.Files.emplace_back();
    f.Path = s.path;
    f.SHA256 = std::string(64, '0');  // filled in while packing
    // Hash and lengths are placeholders here, as they are for the updater below, so that the rules
    // can be checked before anything is compressed. The second Validate() sees the real values.
    f.ZSize = 1;
    for (size_t i = 0; i < seeds.size(); ++i)
      if (globMatch(seeds[i], s.path)) f.Seed = seedUsed[i] = true;
    for (size_t i = 0; i < rules.size(); ++i)
      if (globMatch(rules[i].glob, s.path)) {
        f.Platform = rules[i].platform;
        ruleUsed[i] = true;
      }
  }
  if (!updaterExe.empty()) rel.Updater = release::Updater{updaterVersion, std::string(64, '0'), 1, 1, ""};
  // The updater's own rules, before hours of compression are spent on a bad folder.
  TARNOK_TRY(rel.Validate());
  // A pattern without a match would leave its files without the mark the publisher asked for, so
  // it ends the build before any compression.
  for (size_t i = 0; i < seeds.size(); ++i)
    if (!seedUsed[i]) return Error::New(cat("--seed ", quote(seeds[i]), " matches no file"));
  for (size_t i = 0; i < rules.size(); ++i)
    if (!ruleUsed[i]) return Error::New(cat("--platform ", quote(rules[i].glob), " matches no file"));

  // Everything is written beside the output and renamed into place at the end.
  fs::path parent = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  fs::create_directories(parent, ec);
  fs::path work = parent / (".tarnok-publish-" + randomHex(8) + ".tmp");
  // create_directory() gives false when the folder already exists, so a folder left by another run
  // is never taken over, and never deleted by the Cleanup that follows.
  if (!fs::create_directory(work, ec) || !fs::create_directory(work / "blobs", ec))
    return Error::New(cat("cannot create ", show(work), ": ", ec.message()));
  // Deletes the work folder on each return below until keep is set, so the error paths need no
  // cleanup of their own.
  struct Cleanup {
    fs::path dir;
    bool keep = false;
    ~Cleanup() {
      std::error_code e;
      if (!keep) fs::remove_all(dir, e);
    }
  } cleanup{work};

  Packer packer(work / "blobs");
  {
    // These totals serve only the progress display; the manifest takes its lengths from what
    // pack() actually read.
    int64_t bytes = 0;
    for (const Source& src : *sources) bytes += int64_t(fs::file_size(src.file, ec));
    if (rel.Updater) bytes += int64_t(fs::file_size(pathFromUTF8(updaterExe), ec));
    Meter meter(err, terminal, "hash and compress", int64_t(sources->size() + (rel.Updater ? 1 : 0)), bytes);
    // The meter lives only in this block, so the pointer is cleared at its end. Patches packed
    // later must not report to it.
    packer.meter = &meter;
    for (size_t i = 0; i < sources->size(); ++i) {
      auto p = packer.pack((*sources)[i].file);
      if (!p) return p.error();
      // pack() has already reported the bytes as it read them, so only the file is counted here.
      meter.add(1, 0);
      rel.Files[i].SHA256 = p->sha;
      rel.Files[i].Size = p->size;
      rel.Files[i].ZSize = p->zsize;
      // Claims the blob for the manifest. Otherwise a dropped patch with the same bytes could take
      // it away.
      packer.keep(p->sha);
    }
    if (rel.Updater) {
      // The updater goes into the same blob folder as the game files, and shares a blob if the
      // game folder holds the same content.
      auto p = packer.pack(pathFromUTF8(updaterExe));
      if (!p) return p.error().Wrap("--updater");
      meter.add(1, 0);
      rel.Updater->SHA256 = p->sha;
      rel.Updater->Size = p->size;
      rel.Updater->ZSize = p->zsize;
      packer.keep(p->sha);
    }
    packer.meter = nullptr;
  }
  // Lets addPatches() store patches through the same Packer, so they are compressed and named like
  // other blobs. The patch's origin is left empty here and filled in by addPatches(), which knows
  // the old content.
  BlobStore store{[&](const fs::path& file) -> Result<release::Patch> {
                    auto p = packer.pack(file);
                    if (!p) return p.error();
                    return release::Patch{"", p->sha, p->size, p->zsize};
                  },
                  [&](const std::string& sha) { packer.forget(sha); }};
  size_t patches = 0;
  int64_t patchBytes = 0;
  if (!earlier.empty()) {
    // Only files big enough are patched; the bytes counted are those of the new content.
    int64_t files = 0, bytes = 0;
    for (const auto& f : rel.Files)
      if (f.Size >= kPatchMinSize) files++, bytes += f.Size;
    Meter meter(err, terminal, "patch from earlier releases", files, bytes);
    for (size_t i = 0; i < sources->size(); ++i) {
      // Needs the hash and lengths set by the packing loop: the size decides whether a file is
      // patched at all, and the compressed size decides whether a patch is worth keeping.
      TARNOK_TRY(addPatches(rel.Files[i], (*sources)[i].file, earlier, work, store));
      for (const auto& p : rel.Files[i].Patches) {
        // Claimed before the next file is handled, because that file may try and drop a patch with
        // the same bytes. Two equal patches count twice in these totals but share one blob.
        packer.keep(p.SHA256);
        patches++;
        patchBytes += p.ZSize;
      }
      if (rel.Files[i].Size >= kPatchMinSize) meter.add(1, rel.Files[i].Size);
    }
  }
  if (nextRel) {
    // Must come after packing, since nextOf() compares content hashes and the placeholders would
    // make each file of the next release look new.
    auto n = nextOf(rel, *nextRel);
    if (!n) return n.error().Wrap("--next");
    rel.Next = std::move(*n);
    TARNOK_TRY(release::ValidateNext(rel));
    std::vector<fs::path> added;  // go with the work folder on failure
    if (Status st = placeNextBlobs(*rel.Next, nextDir, work / "blobs", added); !st) return st.error().Wrap("--next");
  }
  // Checks the finished manifest, now with real hashes, lengths, patches and announcement.
  TARNOK_TRY(rel.Validate());

  // The signature covers exactly this text, so a change to rel after this line would not reach the
  // release.
  auto env = signPayload(*key, json::compact(release::toJSON(rel)));
  if (!env) return env.error();
  TARNOK_TRY(writeEnvelope(work, *env));
  // remove() deletes a folder only when it is empty. If files have appeared in it since the check,
  // they stay, the rename fails and the build reports it.
  if (fs::exists(dest, ec)) fs::remove(dest, ec);  // the empty folder checked above
  fs::rename(work, dest, ec);
  if (ec) return Error::New(cat("cannot rename ", show(work), " to ", show(dest), ": ", ec.message()));
  // Set only after the rename has succeeded, so a failed one still has its work folder deleted.
  cleanup.keep = true;

  int64_t total = 0;
  // Counts each file's uncompressed length, so a content used at two paths adds twice here but is
  // one blob in the count printed next to it. That blob count also includes the updater and the
  // patches.
  for (const auto& f : rel.Files) total += f.Size;
  out << "release " << rel.Version << ": " << rel.Files.size() << " files, " << total << " bytes; "
      << packer.blobs() << " blobs, " << packer.compressed() << " bytes compressed\n";
  if (!earlier.empty()) out << patches << " patches from earlier releases, " << patchBytes << " bytes compressed\n";
  if (rel.Next) out << nextSummary(*rel.Next) << "\n";
  out
      << "signed by " << base64Encode(key->pub.data(), 32) << "\n"
      << "written to " << pathToUTF8(dest) << "\n";
  return {};
}

}  // namespace

// Runs one command and returns the exit code: 0 for success, 1 when the work failed or a check
// found problems, 2 when the command line was wrong. Results go to out; usage errors, failures and
// build's progress go to err.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool terminal) {
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "--help" || cmd == "-help" || cmd == "help") {
    out << kUsage;
    return 0;
  }
  // A help flag wins wherever it stands, even in the place of a flag's value, and no command runs
  // then.
  for (const auto& a : args)
    if (a == "-h" || a == "--help" || a == "-help") {
      out << kUsage;
      return 0;
    }
  auto usage = [&](const std::string& problem) {
    err << "tarnok-publish: " << problem << "\n(see tarnok-publish --help)\n";
    return 2;
  };
  auto fail = [&](const Error& e) {
    err << "tarnok-publish: " << e.text() << "\n";
    return 1;
  };

  if (cmd == "keygen") {
    auto a = parseArgs(args, 1, {"out"}, {});
    if (!a) return usage(a.error().text());
    if (one(*a, "out").empty() || !a->rest.empty()) return usage("keygen needs --out KEYFILE and nothing else");
    auto key = crypto::ed25519Generate();
    if (!key) return fail(key.error());
    // The key is written before its public half is printed, so a public key never appears for a
    // private key that was not saved.
    if (auto st = writeKeyFile(pathFromUTF8(one(*a, "out")), *key); !st) return fail(st.error());
    out << base64Encode(key->pub.data(), 32) << "\n";
    return 0;
  }
  if (cmd == "build") {
    auto a = parseArgs(args, 1, {"key", "version", "note", "updater", "updater-version", "out", "next"},
                       {"seed", "platform", "remove", "previous", "mirror"});
    if (!a) return usage(a.error().text());
    if (one(*a, "key").empty()) return usage("build needs --key KEYFILE");
    if (one(*a, "version").empty()) return usage("build needs --version V");
    if (one(*a, "out").empty()) return usage("build needs --out DIR");
    if (a->rest.size() != 1) return usage("build needs exactly one GAMEFOLDER after the flags");
    // The two sides differ when exactly one of the flags is given; both or neither pass.
    if (one(*a, "updater").empty() != one(*a, "updater-version").empty())
      return usage("--updater and --updater-version go together");
    if (auto st = build(*a, out, err, terminal); !st) return fail(st.error());
    return 0;
  }
  if (cmd == "announce") {
    auto a = parseArgs(args, 1, {"key", "next"}, {});
    if (!a) return usage(a.error().text());
    if (one(*a, "key").empty()) return usage("announce needs --key KEYFILE");
    if (one(*a, "next").empty()) return usage("announce needs --next NEXTDIR, the later release's folder");
    if (a->rest.size() != 1) return usage("announce needs exactly one release folder after the flags");
    auto key = readKeyFile(pathFromUTF8(one(*a, "key")));
    if (!key) return fail(key.error());
    if (auto st = announce(*key, pathFromUTF8(a->rest.front()), pathFromUTF8(one(*a, "next")), out); !st)
      return fail(st.error());
    return 0;
  }
  if (cmd == "verify") {
    auto a = parseArgs(args, 1, {}, {"pub", "previous"});
    if (!a) return usage(a.error().text());
    auto pubs = all(*a, "pub");
    // Two keys are allowed because an updater has two key slots; the folder is checked against the
    // keys given here.
    if (pubs.empty() || pubs.size() > 2) return usage("verify needs --pub KEY (at most twice: the two key slots)");
    if (a->rest.size() != 1) return usage("verify needs exactly one release folder after the flags");
    VerifyInput in{pathFromUTF8(a->rest.front()), {}, {}};
    for (const auto& p : pubs) {
      auto k = publicKey(p);
      if (!k) return fail(k.error().Wrap(cat("--pub ", quote(p))));
      in.keys.push_back(*k);
    }
    for (const auto& d : all(*a, "previous")) in.previous.push_back(pathFromUTF8(d));
    // The number of problems is reduced to 1, since many systems keep only the low 8 bits of an
    // exit code and 256 problems would read as success.
    return verifyFolder(in, out, err, terminal) == 0 ? 0 : 1;
  }
  if (cmd == "check-mirror") {
    // --quick takes no value; the flag parser wants one, so it is taken out first.
    std::vector<std::string> rest;
    bool quick = false;
    for (size_t i = 1; i < args.size(); ++i) {
      // Only the bare flag is recognised, at any position; --quick=1 stays in the list and is
      // refused by parseArgs() as unknown.
      if (args[i] == "--quick" || args[i] == "-quick") quick = true;
      else rest.push_back(args[i]);
    }
    // The command goes back to the front because parseArgs() starts at index 1 here, as it does
    // for the other commands.
    rest.insert(rest.begin(), cmd);
    auto a = parseArgs(rest, 1, {"connections", "idle", "max-time"}, {});
    if (!a) return usage(a.error().text());
    if (a->rest.size() != 2) return usage("check-mirror needs the mirror's URL and a release folder");
    MirrorInput in{a->rest[0], pathFromUTF8(a->rest[1]), quick, {}};
    // An omitted flag arrives as an empty text and gives 4; 0, 17 or "4x" gives no number and ends
    // in the usage error.
    if (auto n = number(one(*a, "connections"), 4, 1, 16)) in.settings.connections = int(*n);
    else return usage("--connections takes a number from 1 to 16");
    if (auto n = number(one(*a, "idle"), 60, 1, 3600)) in.settings.idle = std::chrono::seconds(*n);
    else return usage("--idle takes a number of seconds from 1 to 3600");
    if (auto n = number(one(*a, "max-time"), 120, 1, 86400)) in.settings.maxTime = std::chrono::seconds(*n);
    else return usage("--max-time takes a number of seconds from 1 to 86400");
    in.settings.agent = cat("tarnok-publish/", TARNOK_VERSION);
    in.settings.scheme = startsWith(toLower(in.base), "http:") ? "http" : "https";
    auto http = newMirrorHTTP(in.settings);
    if (!http) return fail(http.error());
    // An error means that the check itself could not be done; problems found with the mirror come
    // back as a count. Both end in exit code 1, but only the error is printed here.
    auto problems = checkMirror(in, **http, out, err, terminal);
    if (!problems) return fail(problems.error());
    return *problems == 0 ? 0 : 1;
  }
  return usage(cat("unknown command ", quote(cmd)));
}

}  // namespace tarnok::publish
