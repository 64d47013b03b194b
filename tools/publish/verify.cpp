#include "verify.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/paths.h"
#include "base/strings.h"
#include "client/site.h"
#include "crypto/crypto.h"
#include "delta/vcdiff.h"
#include "file_streams.h"
#include "folder.h"
#include "parallel.h"
#include "progress.h"
#include "unpack.h"

namespace fs = std::filesystem;

namespace tarnok::publish {

namespace {

constexpr size_t kWorkers = 4;
constexpr size_t kMaxMirrors = 8;  // as many as the updater uses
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

// Reads a blob file through the unpacker, counting bytes for the meter.
Status readBlob(const fs::path& file, Unpacker& u, Meter& meter) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::New("cannot be read");
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    auto n = size_t(in.gcount());
    if (!n) break;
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
  Unpacker u(to ? Unpacker::Sink([&](const void* d, size_t n) -> Status {
    if (!out.write(static_cast<const char*>(d), std::streamsize(n)))
      return Error::New(cat("cannot write ", quote(pathToUTF8(*to)), " (is the disk full?)"));
    return {};
  })
                : nullptr);
  if (Status st = readBlob(file, u, meter); !st) {
    if (u.compressed() > b.zsize) return cat(u.compressed(), "+ bytes, the release says ", b.zsize);
    return st.error().text();
  }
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

class Verifier {
 public:
  Verifier(const VerifyInput& in, Meter& meter, Problems& problems, const fs::path& tmp)
      : in_(in), meter_(meter), problems_(problems), tmp_(tmp) {}

  // Where the earlier content a patch starts from is at hand, if anywhere.
  std::optional<fs::path> earlier(const std::string& sha) const {
    std::error_code ec;
    if (fs::exists(blobFile(in_.dir, sha), ec)) return blobFile(in_.dir, sha);
    for (const auto& d : in_.previous)
      if (fs::exists(blobFile(d, sha), ec)) return blobFile(d, sha);
    return std::nullopt;
  }

  void check(size_t i, const BlobRef& b) {
    const std::string name = cat(blobName(b.sha), " (", b.what, ")");
    if (!b.patch) {
      if (std::string why = checkBlob(blobFile(in_.dir, b.sha), b, meter_); !why.empty())
        problems_.add(i, cat(name, ": ", why));
      meter_.add(1, 0);
      return;
    }
    Temp patch{tmp_ / cat(b.sha, ".patch")};
    std::string why = checkBlob(blobFile(in_.dir, b.sha), b, meter_, &patch.file);
    if (!why.empty()) {
      problems_.add(i, cat(name, ": ", why));
    } else if (auto from = earlier(b.patch->From)) {
      if (std::string bad = rebuild(*from, patch.file, *b.file, b.patch->From); !bad.empty())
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
  // Rebuilds the file from the earlier content and the patch, as the updater does.
  std::string rebuild(const fs::path& fromBlob, const fs::path& patch, const release::File& f, const std::string& from) {
    Temp source{tmp_ / cat(from, ".", f.SHA256.substr(0, 12), ".from")};
    std::error_code ec;
    auto zsize = int64_t(fs::file_size(fromBlob, ec));
    meter_.grow(0, zsize);
    // Its name is its hash: unpacking it checks it, whatever folder it came from.
    BlobRef ref{from, -1, zsize, "earlier content", nullptr, std::nullopt};  // any size will do
    std::string why = checkBlob(fromBlob, ref, meter_, &source.file);
    if (!why.empty()) return cat("the earlier content ", pathToUTF8(fromBlob), ": ", why);
    FileSource src(source.file);
    FileInput in(patch, "patch");
    HashOutput out;
    delta::DecodeLimits limits;
    limits.maxWindow = kPatchWindow;
    limits.maxTarget = f.Size;
    if (Status st = delta::Decode(Cancel(), src, in, out, limits); !st)
      return cat("does not rebuild ", f.Path, " from ", from.substr(0, 12), ": ", st.error().text());
    if (out.size != f.Size || out.sha.hex() != f.SHA256)
      return cat("rebuilds from ", from.substr(0, 12), " something other than ", f.Path, " (", out.size,
                 " bytes; the release says ", f.Size, ")");
    return "";
  }

  const VerifyInput& in_;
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
  for (size_t i = 0; i < rel.Mirrors.size(); ++i) {
    const std::string& m = rel.Mirrors[i];
    if (Status st = client::ValidateMirror(m); !st)
      problems.add(0, cat("release.json: mirror ", quote(m), " is ignored by the updater: ", st.error().text()));
    else if (std::find(rel.Mirrors.begin(), rel.Mirrors.begin() + long(i), m) != rel.Mirrors.begin() + long(i))
      problems.add(0, cat("release.json: mirror ", quote(m), " is listed twice"));
    else if (i >= kMaxMirrors)
      problems.add(0, cat("release.json: mirror ", quote(m), " is ignored by the updater: more than ", kMaxMirrors));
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
  size_t patches = 0;
  for (const auto& b : blobs) bytes += b.zsize, patches += b.patch ? 1 : 0;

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

  Meter meter(progress, terminal, "verify", int64_t(blobs.size()), bytes);
  Verifier v(in, meter, problems, tmp);
  forEachParallel(blobs.size(), kWorkers, [&](size_t i) { v.check(i + 1, blobs[i]); });
  meter.finish();

  std::stable_sort(problems.lines.begin(), problems.lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [order, line] : problems.lines) out << line << "\n";
  out << "release " << rel->Version << " in " << pathToUTF8(in.dir) << ": " << rel->Files.size() << " files, "
      << blobs.size() - patches << " blobs and " << patches << " patches checked";
  if (v.rebuilt()) out << ", " << v.rebuilt() << " patches rebuilt";
  if (v.notAtHand())
    out << ", " << v.notAtHand() << " patches not rebuilt (their earlier content is not at hand; give --previous)";
  if (problems.lines.empty()) out << "; everything holds\n";
  else out << "; " << problems.lines.size() << (problems.lines.size() == 1 ? " problem\n" : " problems\n");
  return int(problems.lines.size());
}

}  // namespace tarnok::publish
