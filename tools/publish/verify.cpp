#include "verify.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include "base/paths.h"
#include "base/strings.h"
#include "client/site.h"
#include "crypto/crypto.h"
#include "delta/vcdiff.h"
#include "file_streams.h"
#include "folder.h"
#include "parallel.h"
#include "patches.h"
#include "progress.h"
#include "unpack.h"

namespace fs = std::filesystem;

namespace tarnok::publish {

namespace {

constexpr size_t kWorkers = 4;
// As the updater decodes: one window held at a time.
constexpr int64_t kPatchWindow = int64_t(64) << 20;

struct Problems {
  std::mutex mu;
  std::vector<std::pair<size_t, std::string>> lines;  // ordered by item, then found order
  void add(size_t order, std::string line) {
    std::lock_guard l(mu);
    lines.emplace_back(order, std::move(line));
  }
};

std::string blobName(const std::string& sha) { return cat("blobs/", sha, ".gz"); }

// Reads a blob file through the unpacker, counting bytes for the meter. One byte past
// the recorded length is enough to know it is wrong, however long the file is.
Status readBlob(const fs::path& file, Unpacker& u, int64_t zsize, Meter& meter) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::New("cannot be read");
  std::vector<char> buf(1 << 20);
  for (int64_t left = zsize + 1; left > 0 && in;) {
    in.read(buf.data(), std::streamsize(std::min<int64_t>(int64_t(buf.size()), left)));
    auto n = size_t(in.gcount());
    if (!n) break;
    left -= int64_t(n);
    meter.add(0, int64_t(n));
    TARNOK_TRY(u.feed(buf.data(), n));
  }
  if (in.bad()) return Error::New("cannot be read");
  return {};
}

// The blob checked against its record; with `to`, its content is also written there.
std::string checkBlob(const fs::path& file, const BlobRef& b, Meter& meter, const fs::path* to = nullptr) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return "missing";
  std::ofstream out;
  if (to) out.open(*to, std::ios::binary | std::ios::trunc);
  Unpacker u(b.size, to ? Unpacker::Sink([&](const void* d, size_t n) -> Status {
    if (!out.write(static_cast<const char*>(d), std::streamsize(n)))
      return Error::New(cat("cannot write ", quote(pathToUTF8(*to)), " (is the disk full?)"));
    return {};
  })
                        : nullptr);
  Status st = readBlob(file, u, b.zsize, meter);
  // Too long comes first: bytes past the record may well be what broke the gzip stream.
  if (u.compressed() > b.zsize) return cat("more than the ", b.zsize, " bytes the release says");
  if (!st) return st.error().text();
  std::string why = u.differs(b.zsize, b.size, b.sha);
  if (why.empty() && to) {
    out.close();
    if (!out) return cat("cannot write ", quote(pathToUTF8(*to)), " (is the disk full?)");
  }
  return why;
}

class HashOutput : public delta::Output {
 public:
  Status write(const void* buf, size_t n) override {
    sha.update(buf, n);
    size += int64_t(n);
    return {};
  }
  crypto::Sha256 sha;
  int64_t size = 0;
};

struct Temp {
  fs::path file;
  ~Temp() {
    std::error_code ec;
    fs::remove(file, ec);
  }
};

// A release folder with its manifest: where an earlier content may be, and the
// record that says how long it is.
struct Folder {
  fs::path dir;
  const release::Release* rel;
};

// An earlier content at hand: its blob, and the record it is checked against.
struct EarlierContent {
  fs::path blob;
  const release::File* record;
};

const release::File* listed(const release::Release& rel, const std::string& sha) {
  for (const auto& f : rel.Files)
    if (f.SHA256 == sha) return &f;
  return nullptr;
}

class Verifier {
 public:
  Verifier(std::vector<Folder> folders, Meter& meter, Problems& problems, const fs::path& tmp)
      : folders_(std::move(folders)), meter_(meter), problems_(problems), tmp_(tmp) {}

  // Where the earlier content a patch starts from is at hand, if anywhere: a blob
  // with a manifest that lists it, preferably its own folder's. A blob no manifest
  // lists has no known length, and unpacking it would have no bound.
  std::optional<EarlierContent> earlier(const std::string& sha) const {
    std::optional<fs::path> blob;
    const release::File* record = nullptr;
    for (const Folder& f : folders_) {
      std::error_code ec;
      const bool here = fs::exists(blobFile(f.dir, sha), ec);
      const release::File* r = listed(*f.rel, sha);
      if (here && r) return EarlierContent{blobFile(f.dir, sha), r};
      if (here && !blob) blob = blobFile(f.dir, sha);
      if (r && !record) record = r;
    }
    if (blob && record) return EarlierContent{*blob, record};
    return std::nullopt;
  }

  void check(size_t i, const BlobRef& b) {
    const std::string name = cat(blobName(b.sha), " (", b.what, ")");
    if (!b.patch) {
      if (std::string why = checkBlob(blobFile(dir(), b.sha), b, meter_); !why.empty())
        problems_.add(i, cat(name, ": ", why));
      meter_.add(1, 0);
      return;
    }
    Temp patch{tmp_ / cat(b.sha, ".patch")};
    std::string why = checkBlob(blobFile(dir(), b.sha), b, meter_, &patch.file);
    if (!why.empty()) {
      problems_.add(i, cat(name, ": ", why));
    } else if (auto from = earlier(b.patch->From)) {
      if (std::string bad = rebuild(*from, patch.file, *b.file); !bad.empty())
        problems_.add(i, cat(name, ": ", bad));
      else rebuilt_++;
    } else {
      notAtHand_++;
    }
    meter_.add(1, 0);
  }

  int rebuilt() const { return rebuilt_; }
  int notAtHand() const { return notAtHand_; }

 private:
  const fs::path& dir() const { return folders_.front().dir; }

  // Rebuilds the file from the earlier content and the patch, as the updater does.
  std::string rebuild(const EarlierContent& from, const fs::path& patch, const release::File& f) {
    const release::File& r = *from.record;
    Temp source{tmp_ / cat(r.SHA256, ".", f.SHA256.substr(0, 12), ".from")};
    meter_.grow(0, r.ZSize);
    // Its name is its hash: unpacking it checks it, whatever folder it came from.
    BlobRef ref{r.SHA256, r.Size, r.ZSize, "earlier content", nullptr, std::nullopt};
    std::string why = checkBlob(from.blob, ref, meter_, &source.file);
    if (!why.empty()) return cat("the earlier content ", pathToUTF8(from.blob), ": ", why);
    const std::string short12 = r.SHA256.substr(0, 12);
    FileSource src(source.file);
    FileInput in(patch, "patch");
    HashOutput out;
    delta::DecodeLimits limits;
    limits.maxWindow = kPatchWindow;
    limits.maxTarget = f.Size;
    if (Status st = delta::Decode(Cancel(), src, in, out, limits); !st)
      return cat("does not rebuild ", f.Path, " from ", short12, ": ", st.error().text());
    if (out.size != f.Size || out.sha.hex() != f.SHA256)
      return cat("rebuilds from ", short12, " something other than ", f.Path, " (", out.size,
                 " bytes; the release says ", f.Size, ")");
    return "";
  }

  std::vector<Folder> folders_;  // the release's own first
  Meter& meter_;
  Problems& problems_;
  fs::path tmp_;
  std::atomic<int> rebuilt_{0}, notAtHand_{0};
};

// What the updater passes over without failing: worth a line, since a release tool
// never writes it.
void ruleNotes(const release::Release& rel, Problems& problems) {
  for (const auto& f : rel.Files) {
    std::vector<std::string> ignored;
    (void)release::usablePatches(f, &ignored);
    for (auto& why : ignored) problems.add(0, cat("release.json: ", why));
  }
  if (!rel.NextIgnored.empty())
    problems.add(0, cat("release.json: the next release is ignored by the updater: ", rel.NextIgnored));
  // Before the day an updater holds the release's contents and nothing else, so a
  // patch of the next release can start only from one of them.
  if (rel.Next) {
    std::set<std::string> have;
    for (const auto& f : rel.Files) have.insert(f.SHA256);
    for (const auto& f : rel.Next->Files) {
      std::vector<std::string> ignored;
      for (const auto& p : release::usablePatches(f, &ignored))
        if (!have.count(p.From))
          problems.add(0, cat("release.json: next ", rel.Next->Version, ": patch ", quote(p.SHA256.substr(0, 12)), " of ",
                              f.Path, " starts from ", p.From.substr(0, 12), ", which the release does not have"));
      for (auto& why : ignored) problems.add(0, cat("release.json: next ", rel.Next->Version, ": ", why));
    }
  }
  for (size_t i = 0; i < rel.Mirrors.size(); ++i) {
    const std::string& m = rel.Mirrors[i];
    if (Status st = client::ValidateMirror(m); !st)
      problems.add(0, cat("release.json: mirror ", quote(m), " is ignored by the updater: ", st.error().text()));
    else if (std::find(rel.Mirrors.begin(), rel.Mirrors.begin() + long(i), m) != rel.Mirrors.begin() + long(i))
      problems.add(0, cat("release.json: mirror ", quote(m), " is listed twice"));
    else if (i >= release::kMaxMirrors)
      problems.add(0, cat("release.json: mirror ", quote(m), " is ignored by the updater: more than ", release::kMaxMirrors));
  }
}

std::string randomName() {
  uint8_t b[8];
  (void)crypto::randomBytes(b, sizeof b);
  return cat(".tarnok-verify-", hexLower(b, sizeof b), ".tmp");
}

}  // namespace

int verifyFolder(const VerifyInput& in, std::ostream& out, std::ostream& progress, bool terminal) {
  auto fail = [&](const std::string& line) {
    out << line << "\n" << "release in " << pathToUTF8(in.dir) << ": 1 problem, nothing else checked\n";
    return 1;
  };
  auto env = readEnvelope(in.dir);
  if (!env) return fail(env.error().text());
  // Exactly the updater's road: no byte of the payload is read before the signature holds.
  auto rel = release::Verify(env->Payload, env->Signature, in.keys);
  if (!rel) return fail(cat("release.json: ", rel.error().text()));

  Problems problems;
  ruleNotes(*rel, problems);
  std::vector<BlobRef> blobs = blobsOf(*rel);
  int64_t bytes = 0;
  size_t patches = 0, nextBlobs = 0, nextPatches = 0;
  for (const auto& b : blobs) {
    bytes += b.zsize, patches += b.patch ? 1 : 0;
    if (b.next) (b.patch ? nextPatches : nextBlobs)++;
  }

  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec) / randomName();
  if (!fs::create_directory(tmp, ec)) return fail(cat("cannot create ", quote(pathToUTF8(tmp)), ": ", ec.message()));
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{tmp};

  std::vector<Earlier> previous;
  for (const auto& d : in.previous) {
    if (auto e = readEarlier(d)) previous.push_back(std::move(*e));
    else problems.add(0, e.error().text());
  }
  std::vector<Folder> folders{{in.dir, &*rel}};
  for (const auto& e : previous) folders.push_back({e.dir, &e.rel});

  Meter meter(progress, terminal, "verify", int64_t(blobs.size()), bytes);
  Verifier v(std::move(folders), meter, problems, tmp);
  forEachParallel(blobs.size(), kWorkers, [&](size_t i) { v.check(i + 1, blobs[i]); });
  meter.finish();

  std::stable_sort(problems.lines.begin(), problems.lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [order, line] : problems.lines) out << line << "\n";
  out << "release " << rel->Version << " in " << pathToUTF8(in.dir) << ": " << rel->Files.size() << " files, "
      << blobs.size() - patches << " blobs and " << patches << " patches checked";
  if (rel->Next)
    out << " (" << nextBlobs << " blobs and " << nextPatches << " patches of them for the next release "
        << rel->Next->Version << ")";
  if (v.rebuilt()) out << ", " << v.rebuilt() << " patches rebuilt";
  if (v.notAtHand())
    out << ", " << v.notAtHand() << " patches not rebuilt (their earlier content is not at hand; give --previous)";
  if (problems.lines.empty()) out << "; everything holds\n";
  else out << "; " << problems.lines.size() << (problems.lines.size() == 1 ? " problem\n" : " problems\n");
  return int(problems.lines.size());
}

}  // namespace tarnok::publish
