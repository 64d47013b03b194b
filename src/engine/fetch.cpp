#include "engine/fetch.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/arith.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "delta/vcdiff.h"
#include "engine/space.h"
#include "engine/state.h"

namespace tarnok::engine {

namespace detail {
std::chrono::milliseconds retryUnit{1000};
}

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// A patch gets one retry: after that the whole blob is the quicker road.
constexpr int kPatchAttempts = 2;
// Failures a fetcher moves past cost no attempt; this bounds them should it never stop.
constexpr int kMaxMoves = 32;
// The largest window a patch may ask the updater to hold.
constexpr int64_t kPatchWindow = int64_t(64) << 20;

Error mismatch(const release::File& f) { return Error::New(cat(f.Path, ": obsah nesedí s podepsaným vydáním")); }

// Hands one file at a time from the planning thread straight to an idle worker.
class Handoff {
 public:
  explicit Handoff(const Cancel& c) : cancel_(c) {
    reg_ = cancel_.onCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }
  ~Handoff() { reg_.reset(); }

  // Waits until a worker took f; false when the token fired first.
  bool put(const release::File* f) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !slot_ || cancel_.cancelled(); });
    if (cancel_.cancelled()) return false;
    slot_ = f;
    cv_.notify_all();
    cv_.wait(lk, [&] { return slot_ != f || cancel_.cancelled(); });
    if (slot_ == f) {  // not taken: withdraw it
      slot_ = nullptr;
      return false;
    }
    return true;
  }
  // The next file, or null once the queue is closed.
  const release::File* take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return slot_ || closed_; });
    const release::File* f = slot_;
    slot_ = nullptr;
    cv_.notify_all();
    return f;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  Cancel cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  const release::File* slot_ = nullptr;
  bool closed_ = false;
  Cancel::Registration reg_;
};

// The folder a staging name lies in.
std::string folderOf(const std::string& name) { return name.substr(0, name.rfind(kSep)); }

bool lowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Files that an earlier version left directly in the staging folder move into their
// sub-folders, so that nothing an interrupted pass fetched is fetched again.
void adoptFlat(const Root& root) {
  auto list = root.readDir(kStaging);
  if (!list) return;
  for (const auto& e : *list) {
    if (e.type != FileType::Regular || e.name.size() <= 64 || !lowerHex(std::string_view(e.name).substr(0, 64))) continue;
    std::string sha = e.name.substr(0, 64), suffix = e.name.substr(64);
    if (suffix != ".raw" && suffix != ".gz" && suffix != ".gz.part") continue;
    std::string from = flatStagingName(sha, suffix), to = stagingName(sha, suffix);
    if (!root.mkdirAll(folderOf(to), 0700)) continue;
    if (root.lstat(to)) continue;  // the newer name wins; the folder goes as a whole later
    (void)root.rename(from, to);
  }
}

// Temporary files a killed pass left in the staging folder go before anything new is
// written there: a half-unpacked blob can be as large as its file.
void dropTemps(const Root& root) {
  auto top = root.readDir(kStaging);
  if (!top) return;
  const std::string sep(1, kSep);
  auto drop = [&](const std::string& folder, const DirEntry& e) {
    if (e.type == FileType::Regular && startsWith(e.name, ".tarnok-") && endsWith(e.name, ".tmp"))
      (void)root.remove(cat(folder, sep, e.name));
  };
  for (const auto& d : *top) {
    if (d.type != FileType::Directory) {
      drop(std::string(kStaging), d);
      continue;
    }
    const std::string folder = cat(kStaging, sep, d.name);
    if (auto list = root.readDir(folder))
      for (const auto& e : *list) drop(folder, e);
  }
}

}  // namespace

namespace {

// Inflates a gzip blob as its bytes come, into a temporary file beside its staging
// name, hashing on the way; finish() checks the whole against the release and names
// the file sha.raw while it stays open. Errors of our own disk carry the system's
// error number; everything else means the blob's bytes were bad.
class Unpacker {
 public:
  Unpacker(const Root& root, const std::string& zname, const release::File& file, Tap* tap = nullptr)
      : root_(root), zname_(zname), file_(file), limit_(satAdd(file.Size, 1)), tap_(tap) {}
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;
  ~Unpacker() {
    if (started_) inflateEnd(&z_);
    if (tmp_) {
      (void)tmp_->file.close();
      (void)root_.remove(tmp_->name);
    }
  }

  Status begin() {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip: inflateInit2 failed");
    started_ = true;
    inflateGetHeader(&z_, &head_);
    auto tmp = createTemp(root_, folderOf(zname_));
    if (!tmp) return tmp.error();
    tmp_ = std::move(*tmp);
    return {};
  }

  Status feed(const void* data, size_t n) {
    z_.next_in = static_cast<unsigned char*>(const_cast<void*>(data));
    z_.avail_in = uInt(n);
    while (z_.avail_in > 0) {
      if (ended_) {
        // Concatenated members read as one stream; a further member follows.
        inflateReset(&z_);
        inflateGetHeader(&z_, &head_);
        z_.total_in = 0;
        ended_ = false;
        firstMember_ = false;
      }
      if (total_ >= limit_) return mismatch(file_);
      auto* obuf = reinterpret_cast<unsigned char*>(scratch(1, kReadChunk));
      uInt room = uInt(std::min<int64_t>(int64_t(kReadChunk), limit_ - total_));
      z_.next_out = obuf;
      z_.avail_out = room;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (size_t got = room - z_.avail_out; got) {
        hash_.update(obuf, got);
        TARNOK_TRY(tmp_->file.write(obuf, got));
        if (tap_) tap_->put(obuf, got);
        total_ += int64_t(got);
      }
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        return dataError(z_.msg ? z_.msg : "invalid data");
      } else if (rc == Z_BUF_ERROR && z_.avail_out > 0) {
        break;  // all input taken, nothing more to give
      }
    }
    return {};
  }

  // The blob ended: sha.raw, verified, still open.
  Result<OpenFile> finish() {
    if (!ended_) {
      if (firstMember_ && head_.done != 1) return dataError("invalid header");
      if (firstMember_ || z_.total_in != 0) return Error::New("gzip: unexpected EOF");
    }
    if (total_ != file_.Size || hash_.hex() != file_.SHA256) return mismatch(file_);
    const std::string raw = zname_.substr(0, zname_.size() - 3) + ".raw";
    TARNOK_TRY(waitOutHold([&] { return root_.rename(tmp_->file, raw); }));
    OpenFile out = std::move(tmp_->file);
    tmp_.reset();
    return out;
  }

 private:
  Error dataError(std::string_view why) {
    if (firstMember_ && head_.done != 1)
      return Error::New(cat("gzip: ", why)).Wrap(cat(file_.Path, ": poškozený blob"));
    return Error::New(cat("gzip: ", why));
  }

  const Root& root_;
  std::string zname_;
  const release::File& file_;
  const int64_t limit_;
  Tap* tap_;
  z_stream z_{};
  gz_header head_{};
  bool started_ = false, ended_ = false, firstMember_ = true;
  std::optional<Temp> tmp_;
  crypto::Sha256 hash_;
  int64_t total_ = 0;
};

// Our own disk's failures carry a system error number; any other failure to unpack
// means the blob's bytes were not the release's.
bool ownDisk(const Error& e) { return e.osError() || e.errnoError(); }

// Feeds the first n bytes of a file to u.
Status replay(const Root& root, const std::string& name, int64_t n, Unpacker& u) {
  if (n <= 0) return {};
  auto in = root.openRead(name);
  if (!in) return in.error();
  char* buf = scratch(0, kReadChunk);
  while (n > 0) {
    auto k = in->read(buf, size_t(std::min<int64_t>(n, int64_t(kReadChunk))));
    if (!k) return k.error();
    if (*k == 0) return Error::New(cat("read ", name, ": soubor je kratší, než má být"));
    TARNOK_TRY(u.feed(buf, *k));
    n -= int64_t(*k);
  }
  return {};
}

// Who sent the bytes of a partial file, kept beside it across runs.
std::string originName(const std::string& zname) { return zname + ".from"; }

std::optional<std::string> readOrigin(const Root& root, const std::string& zname) {
  auto in = root.openRead(originName(zname));
  if (!in) return std::nullopt;
  char buf[1024];
  auto n = in->read(buf, sizeof buf);
  if (!n) return std::nullopt;
  std::string_view t(buf, *n);
  if (t == "site") return std::string();
  if (startsWith(t, "mirror ") && t.size() > 7) return std::string(t.substr(7));
  return std::nullopt;
}

// The partial file and the record of who sent it.
void dropPart(const Root& root, const std::string& zname) {
  (void)root.remove(zname + ".part");
  (void)root.remove(originName(zname));
}

// Written before the first byte it speaks of; the old record goes first, so that a
// failed write leaves the bytes' origin unknown rather than wrong.
void writeOrigin(const Root& root, const std::string& zname, const std::optional<std::string>& source) {
  const std::string name = originName(zname);
  if (Status r = root.remove(name); !r && !notFound(r.error())) return;
  auto out = root.create(name, 0600);
  if (!out) return;
  std::string text = !source ? "several" : source->empty() ? "site" : "mirror " + *source;
  if (!out->write(text.data(), text.size()) || !out->close()) (void)root.remove(name);
}

}  // namespace

Status download(const Cancel& cancel, const Root& root, const std::string& zname, Fetcher& fetcher,
                const Reporter& report, const release::File& file, Fault* where, OpenFile* raw, Tap* tap) {
  Fault unused;
  if (!where) where = &unused;
  *where = Fault::Local;
  auto source = [&](Error e) {
    *where = Fault::Source;
    return e;
  };
  const std::string sha12 = file.SHA256.substr(0, 12);
  if (auto st = root.lstat(zname); st && st->type == FileType::Regular && st->size == file.ZSize) return {};

  const std::string part = zname + ".part";
  int64_t offset = 0;
  if (auto st = root.lstat(part); st) {
    offset = st->size;
    if (offset > file.ZSize) {
      dropPart(root, zname);
      offset = 0;
    }
  }
  if (offset == file.ZSize) return waitOutHold([&] { return root.rename(part, zname); });

  // Kept bytes are appended to only while the partial file is ours alone: another name
  // of the same file (a hard link) could lie outside the game folder.
  OpenFile kept;
  std::optional<std::string> origin;
  if (offset > 0) {
    if (auto k = root.openAppend(part)) {
      kept = std::move(*k);
      origin = readOrigin(root, zname);
      fetcher.kept(file.SHA256, origin);
    } else {
      logLine(cat("blob ", sha12, ": the partial file is not continued (", k.error().text(), ")"));
      dropPart(root, zname);
      offset = 0;
    }
  }

  auto resp = fetcher.Blob(cancel, file.SHA256, offset);
  if (!resp) return source(resp.error());
  std::unique_ptr<BlobBody> body = std::move(resp->body);
  if (!resp->resumed) {
    if (offset > 0 && report) report(-offset, file.Path);
    offset = 0;
    (void)kept.close();
  }
  // The partial file starts anew, renamed into place while open, then appended to; a
  // kept partial file is appended to as it is. Who sent its bytes is written first.
  OpenFile out;
  if (offset == 0) {
    TARNOK_TRY(root.mkdirAll(folderOf(zname), 0700));
    writeOrigin(root, zname, resp->source);
    auto tmp = createTemp(root, folderOf(zname));
    if (!tmp) return tmp.error();
    Status s = waitOutHold([&] { return root.rename(tmp->file, part); });
    if (!s) {
      (void)tmp->file.close();
      (void)root.remove(tmp->name);
      return s;
    }
    out = std::move(tmp->file);
  } else {
    if (origin != resp->source) writeOrigin(root, zname, std::nullopt);
    out = std::move(kept);
  }
  // The blob is unpacked as it arrives, so that its last byte leaves nothing more to
  // wait for than a check of the hash; what came before a resume is read back first.
  Unpacker unpacker(root, zname, file, tap);
  auto bad = [&](Error e) {
    if (ownDisk(e)) return e;
    *where = Fault::Content;
    (void)out.close();
    dropPart(root, zname);  // bytes that do not unpack are no start for the next attempt
    return e;
  };
  TARNOK_TRY(unpacker.begin());
  if (Status r = replay(root, part, offset, unpacker); !r) return bad(r.error());
  char* buf = scratch(0, kReadChunk);
  while (offset < file.ZSize) {
    auto n = body->read(buf, kReadChunk);
    if (!n) return source(n.error());  // the partial file stays for the next attempt
    if (*n == 0) break;
    offset += int64_t(*n);
    if (offset > file.ZSize) {
      (void)out.close();
      dropPart(root, zname);
      return source(Error::New(cat("blob ", sha12, " je větší, než vydání uvádí")));
    }
    TARNOK_TRY(out.write(buf, *n));
    if (Status u = unpacker.feed(buf, *n); !u) return bad(u.error());
    if (report) report(int64_t(*n), file.Path);
  }
  TARNOK_TRY(out.close());
  if (offset != file.ZSize)
    return source(Error::New(cat("blob ", sha12, ": spojení skončilo po ", offset, " z ", file.ZSize, " bajtů")));
  auto done = unpacker.finish();
  if (!done) return bad(done.error());
  dropPart(root, zname);
  if (raw) *raw = std::move(*done);
  return {};
}

Status unpack(const Root& root, const std::string& zname, const release::File& file, OpenFile* raw) {
  auto in = openRegular(root, zname);
  if (!in) return in.error();
  Unpacker u(root, zname, file);
  TARNOK_TRY(u.begin());
  char* buf = scratch(0, kReadChunk);
  for (;;) {
    auto n = in->read(buf, kReadChunk);
    if (!n) return n.error();
    if (*n == 0) break;
    TARNOK_TRY(u.feed(buf, *n));
  }
  auto done = u.finish();
  if (!done) return done.error();
  (void)in->close();
  (void)root.remove(zname);
  if (raw) *raw = std::move(*done);
  return {};
}

namespace {

class FileSource : public delta::Source {
 public:
  FileSource(OpenFile& f, int64_t size) : f_(f), size_(size) {}
  int64_t size() const override { return size_; }
  Result<size_t> readAt(int64_t offset, void* buf, size_t n) override {
    if (offset >= size_) return size_t(0);
    return f_.readAt(offset, buf, size_t(std::min<int64_t>(int64_t(n), size_ - offset)));
  }

 private:
  OpenFile& f_;
  int64_t size_;
};

class FileInput : public delta::Input {
 public:
  explicit FileInput(OpenFile& f) : f_(f) {}
  Result<size_t> read(void* buf, size_t n) override { return f_.read(buf, n); }

 private:
  OpenFile& f_;
};

// Writes the rebuilt content and hashes it on the way. A window of a few MiB is
// hashed on a second thread while it is written: the two take about as long.
class HashingOutput : public delta::Output {
 public:
  explicit HashingOutput(OpenFile& f) : f_(f) {}
  Status write(const void* buf, size_t n) override {
    total += int64_t(n);
    if (n < (size_t(1) << 20)) {
      h.update(buf, n);
      return f_.write(buf, n);
    }
    std::thread hasher([&] { h.update(buf, n); });
    Status w = f_.write(buf, n);
    hasher.join();
    return w;
  }
  crypto::Sha256 h;
  int64_t total = 0;

 private:
  OpenFile& f_;
};

release::File patchBlob(const release::File& file, const release::Patch& p) {
  release::File b;
  b.Path = file.Path;
  b.SHA256 = p.SHA256;
  b.Size = p.Size;
  b.ZSize = p.ZSize;
  return b;
}

// Carries a patch from its download to its rebuild on another thread, so that the
// rebuild runs while the patch still arrives. It holds a few MiB at most: a download
// faster than the rebuild waits for it.
class PatchPipe : public Tap, public delta::Input {
 public:
  explicit PatchPipe(const Cancel& c) : cancel_(c) {
    reg_ = cancel_.onCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }
  ~PatchPipe() override { reg_.reset(); }

  void put(const void* data, size_t n) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_ < kHold || left_ || cancel_.cancelled(); });
    if (left_ || ended_ || cancel_.cancelled()) return;
    const auto* p = static_cast<const uint8_t*>(data);
    chunks_.emplace_back(p, p + n);
    held_ += n;
    cv_.notify_all();
  }
  void end(bool complete) override {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    complete_ = complete;
    cv_.notify_all();
  }
  // The rebuild is over: whatever still comes is dropped.
  void leave() {
    std::lock_guard lk(mu_);
    left_ = true;
    chunks_.clear();
    cv_.notify_all();
  }
  bool complete() {
    std::lock_guard lk(mu_);
    return ended_ && complete_;
  }

  Result<size_t> read(void* buf, size_t n) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !chunks_.empty() || ended_ || cancel_.cancelled(); });
    if (cancel_.cancelled()) return cancel_.err();
    if (chunks_.empty()) {
      if (complete_) return size_t(0);
      return Error::New("stahování patche se přerušilo");
    }
    auto& c = chunks_.front();
    size_t k = std::min(n, c.size() - at_);
    std::memcpy(buf, c.data() + at_, k);
    at_ += k;
    if (at_ == c.size()) {
      held_ -= c.size();
      chunks_.pop_front();
      at_ = 0;
      cv_.notify_all();
    }
    return k;
  }

 private:
  static constexpr size_t kHold = size_t(8) << 20;
  Cancel cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> chunks_;
  size_t held_ = 0, at_ = 0;
  bool ended_ = false, complete_ = false, left_ = false;
  Cancel::Registration reg_;
};

// Builds sha.raw of file from the installed file at choice.Path and the patch in.
Status rebuild(const Cancel& cancel, const Root& root, const release::File& file, const PatchChoice& choice,
               delta::Input& in, OpenFile* raw) {
  auto src = openRegular(root, nativePath(choice.Path));
  if (!src) return src.error();
  auto st = src->stat();
  if (!st) return st.error();
  if (st->size != choice.Size) return Error::New(cat(choice.Path, " se od plánu změnil"));

  const std::string name = stagingName(file.SHA256, ".raw");
  TARNOK_TRY(root.mkdirAll(folderOf(name), 0700));
  auto tmp = createTemp(root, folderOf(name));
  if (!tmp) return tmp.error();
  FileSource source(*src, st->size);
  HashingOutput out(tmp->file);
  delta::DecodeLimits limits;
  limits.maxWindow = kPatchWindow;
  limits.maxTarget = file.Size;
  limits.checkAdler32 = false;  // the whole result's SHA-256 is checked below
  Status s = delta::Decode(cancel, source, in, out, limits);
  if (s && (out.total != file.Size || out.h.hex() != file.SHA256)) s = mismatch(file);
  if (s) s = waitOutHold([&] { return root.rename(tmp->file, name); });
  if (!s) {
    (void)tmp->file.close();
    (void)root.remove(tmp->name);
    return s;
  }
  if (raw) *raw = std::move(tmp->file);
  return tmp->file.close();
}

}  // namespace

Status applyPatch(const Cancel& cancel, const Root& root, const release::File& file, const PatchChoice& choice,
                  OpenFile* raw) {
  auto patch = openRegular(root, stagingName(choice.Patch.SHA256, ".raw"));
  if (!patch) return patch.error();
  FileInput in(*patch);
  return rebuild(cancel, root, file, choice, in, raw);
}

Status fetchPatched(const Cancel& cancel, const Root& root, Fetcher& fetcher, const Reporter& report,
                    const release::File& file, const PatchChoice& choice, const std::function<void(int64_t)>& total,
                    OpenFile* raw) {
  const release::File blob = patchBlob(file, choice.Patch);
  int64_t got = 0;
  Reporter counted = [&](int64_t delta, const std::string& path) {
    got += delta;
    if (report) report(delta, path);
  };
  Status s;
  if (rawReady(root, blob)) {
    s = applyPatch(cancel, root, file, choice, raw);
  } else {
    // The rebuild takes the patch's bytes as its first attempt brings them. When that
    // attempt breaks off, the rebuild waits for the patch's file instead.
    PatchPipe pipe(cancel);
    Status rebuilt;
    OpenFile built;
    std::thread rebuilder([&] {
      rebuilt = rebuild(cancel, root, file, choice, pipe, &built);
      pipe.leave();
    });
    s = fetchOne(cancel, root, fetcher, counted, blob, kPatchAttempts, nullptr, &pipe);
    pipe.end(false);
    rebuilder.join();
    if (s) s = pipe.complete() ? rebuilt : applyPatch(cancel, root, file, choice, &built);
    if (s && raw) *raw = std::move(built);
  }
  for (const char* suffix : {".raw", ".gz", ".gz.part", ".gz.from"}) (void)root.remove(stagingName(blob.SHA256, suffix));
  if (s) {
    logLine(cat(file.Path, ": patched from the installed content, ", blob.ZSize, " B downloaded instead of ",
                file.ZSize, " B"));
    return {};
  }
  if (cancel.cancelled()) return cancel.err();
  logLine(cat(file.Path, ": patch ", blob.SHA256.substr(0, 12), " not used (", s.error().text(),
              "); downloading the whole file"));
  if (report && got) report(-got, file.Path);
  if (total) total(file.ZSize - blob.ZSize);
  return fetchOne(cancel, root, fetcher, report, file, kBlobAttempts, raw);
}

Status fetchOne(const Cancel& cancel, const Root& root, Fetcher& fetcher, const Reporter& report,
                const release::File& file, int attempts, OpenFile* raw, Tap* tap) {
  const std::string zname = stagingName(file.SHA256, ".gz");
  Error last;
  int attempt = 0, moves = 0;
  for (;;) {
    Fault where = Fault::Local;
    OpenFile got;
    Status s = download(cancel, root, zname, fetcher, report, file, &where, &got, tap);
    if (tap) {
      tap->end(s && got.isOpen());
      tap = nullptr;
    }
    if (s && !got.isOpen()) {
      // The complete blob was on disk already.
      s = unpack(root, zname, file, &got);
      if (!s) {
        (void)root.remove(zname);  // the next attempt downloads it anew
        where = ownDisk(s.error()) ? Fault::Local : Fault::Content;
      }
    }
    if (s) {
      if (raw) *raw = std::move(got);
      return {};
    }
    last = s.error();
    if (cancel.cancelled()) return cancel.err();
    if (DiskFull(last)) break;  // no other source or wait makes room
    // Retries are silent to the player; the log says why a download is slow.
    if (fetcher.attemptFailed(file.SHA256, last, where) && ++moves <= kMaxMoves) {
      logLine(cat(file.Path, ": download failed: ", last.text(), "; trying the next source at once"));
      continue;
    }
    attempt++;
    logLine(cat(file.Path, ": download attempt ", attempt, " failed: ", last.text()));
    if (attempt >= attempts) break;
    if (auto w = cancel.sleep(detail::retryUnit * (1 << (attempt - 1))); !w) return w;
  }
  return last.Wrap(file.Path);
}

void HeldContent::keep(const std::string& sha, int64_t size, OpenFile f) {
  if (size < kMinSize || !f.isOpen()) return;
  std::lock_guard lk(mu_);
  if (files_.size() < kMaxFiles) files_.emplace(sha, std::move(f));
}

OpenFile HeldContent::take(const std::string& sha) {
  std::lock_guard lk(mu_);
  auto it = files_.find(sha);
  if (it == files_.end()) return {};
  OpenFile f = std::move(it->second);
  files_.erase(it);
  return f;
}

Status Fetch(const Cancel& cancel, const std::filesystem::path& dir, const Plan& plan, Fetcher& fetcher, int workers,
             const Progress& progress, HeldContent* held) {
  auto root = Root::Open(dir);
  if (!root) return root.error();
  TARNOK_TRY(root->mkdirAll(kStaging, 0700));
  adoptFlat(*root);
  dropTemps(*root);

  std::vector<const release::File*> work;
  std::set<std::string> seen;
  for (const auto& f : plan.Need)
    if (seen.insert(f.SHA256).second) work.push_back(&f);
  std::stable_sort(work.begin(), work.end(),
                   [&](auto* a, auto* b) { return downloadSize(plan, *a) > downloadSize(plan, *b); });

  std::atomic<int64_t> done{0}, total{plan.ZBytes};
  Reporter report = [&](int64_t delta, const std::string& path) {
    int64_t now = done.fetch_add(delta) + delta;
    if (progress) progress(now, total.load(), path);
  };
  auto grow = [&](int64_t n) { total.fetch_add(n); };

  Cancel inner = cancel.child();
  std::mutex errMu;
  Error first;
  Handoff queue(inner);
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(workers, 1); i++) {
    threads.emplace_back([&] {
      while (const release::File* f = queue.take()) {
        auto patch = plan.Patches.find(f->SHA256);
        OpenFile raw;
        Status s = patch == plan.Patches.end()
                       ? fetchOne(inner, *root, fetcher, report, *f, kBlobAttempts, &raw)
                       : fetchPatched(inner, *root, fetcher, report, *f, patch->second, grow, &raw);
        if (s && held) held->keep(f->SHA256, f->Size, std::move(raw));
        if (!s) {
          std::lock_guard lk(errMu);
          if (!first) {
            first = s.error();
            inner.cancel();
          }
        }
      }
    });
  }
  for (const auto* f : work) {
    if (inner.cancelled()) break;
    if (rawReady(*root, *f)) continue;
    if (!queue.put(f)) break;
  }
  queue.close();
  for (auto& t : threads) t.join();

  std::lock_guard lk(errMu);
  if (first) {
    inner.cancel();
    return first;
  }
  Error e = inner.err();
  inner.cancel();  // releases the derived token
  if (e) return e;
  return {};
}

namespace {
void sweep(const Root& root, const std::string& folder, int depth, Listings* keep) {
  std::vector<DirInfo> list;
  if (keep) {
    auto l = root.readDirInfo(folder);
    if (!l) return;
    list = std::move(*l);
  } else {
    auto l = root.readDir(folder);
    if (!l) return;
    for (auto& e : *l) list.push_back({std::move(e.name), FileInfo{e.type}});
  }
  if (depth > 256) return;
  std::vector<DirInfo> kept;
  for (auto& e : list) {
    std::string name = folder == "." ? e.name : cat(folder, std::string(1, kSep), e.name);
    if (e.info.type == FileType::Directory) {
      if (e.name != kStaging) sweep(root, name, depth + 1, keep);
    } else if (startsWith(e.name, ".tarnok-") && endsWith(e.name, ".tmp")) {
      (void)root.remove(name);
      continue;
    }
    if (keep) kept.push_back(std::move(e));
  }
  if (keep) keep->folders[folder] = std::move(kept);
}
}  // namespace

void SweepTemp(const std::filesystem::path& dir, Listings* keep) {
  if (keep) keep->taken = std::chrono::steady_clock::now();
  auto root = Root::Open(dir);
  if (root) sweep(*root, ".", 0, keep);
}

}  // namespace tarnok::engine
