#include "engine/fetch.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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

// Copies the first n bytes of src into dst.
Status copyPrefix(const Root& root, const std::string& src, OpenFile& dst, int64_t n) {
  if (n <= 0) return {};
  auto in = root.openRead(src);
  if (!in) return in.error();
  std::vector<char> buf(kReadChunk);
  while (n > 0) {
    auto k = in->read(buf.data(), size_t(std::min<int64_t>(n, int64_t(buf.size()))));
    if (!k) return k.error();
    if (*k == 0) return Error::New(cat("read ", src, ": soubor je kratší, než má být"));
    TARNOK_TRY(dst.write(buf.data(), *k));
    n -= int64_t(*k);
  }
  return {};
}

}  // namespace

Status download(const Cancel& cancel, const Root& root, const std::string& zname, Fetcher& fetcher,
                const Reporter& report, const release::File& file, Fault* where) {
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
      (void)root.remove(part);
      offset = 0;
    }
  }

  if (offset != file.ZSize) {
    auto resp = fetcher.Blob(cancel, file.SHA256, offset);
    if (!resp) return source(resp.error());
    std::unique_ptr<BlobBody> body = std::move(resp->body);
    if (!resp->resumed) {
      if (offset > 0 && report) report(-offset, file.Path);
      offset = 0;
    }
    // The partial file is rebuilt to hold exactly the bytes we keep and renamed into
    // place while open, then appended to; a kept partial file is appended to as it is.
    OpenFile out;
    if (offset == 0 || !root.lstat(part)) {
      TARNOK_TRY(root.mkdirAll(folderOf(zname), 0700));
      auto tmp = createTemp(root, folderOf(zname));
      if (!tmp) return tmp.error();
      Status s = copyPrefix(root, part, tmp->file, offset);
      if (s) s = waitOutHold([&] { return root.rename(tmp->file, part); });
      if (!s) {
        (void)tmp->file.close();
        (void)root.remove(tmp->name);
        return s;
      }
      out = std::move(tmp->file);
    } else {
      auto kept = root.openAppend(part);
      if (!kept) return kept.error();
      out = std::move(*kept);
    }
    char* buf = scratch(0, kReadChunk);
    while (offset < file.ZSize) {
      auto n = body->read(buf, kReadChunk);
      if (!n) return source(n.error());  // the partial file stays for the next attempt
      if (*n == 0) break;
      offset += int64_t(*n);
      if (offset > file.ZSize) {
        (void)out.close();
        (void)root.remove(part);
        return source(Error::New(cat("blob ", sha12, " je větší, než vydání uvádí")));
      }
      TARNOK_TRY(out.write(buf, *n));
      if (report) report(int64_t(*n), file.Path);
    }
    TARNOK_TRY(out.close());
    if (offset != file.ZSize)
      return source(Error::New(cat("blob ", sha12, ": spojení skončilo po ", offset, " z ", file.ZSize, " bajtů")));
  }
  return waitOutHold([&] { return root.rename(part, zname); });
}

Status unpack(const Root& root, const std::string& zname, const release::File& file) {
  auto in = openRegular(root, zname);
  if (!in) return in.error();

  z_stream z{};
  gz_header head{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip: inflateInit2 failed");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  inflateGetHeader(&z, &head);

  std::string raw = zname.substr(0, zname.size() - 3) + ".raw";
  auto tmp = createTemp(root, folderOf(zname));
  if (!tmp) return tmp.error();

  auto* ibuf = reinterpret_cast<unsigned char*>(scratch(0, kReadChunk));
  auto* obuf = reinterpret_cast<unsigned char*>(scratch(1, kReadChunk));
  crypto::Sha256 h;
  const int64_t limit = satAdd(file.Size, 1);
  int64_t total = 0;
  bool firstMember = true, eof = false;
  Error err;
  auto headerErr = [&](std::string_view why) {
    return Error::New(cat("gzip: ", why)).Wrap(cat(file.Path, ": poškozený blob"));
  };

  while (!err && total < limit) {
    if (z.avail_in == 0 && !eof) {
      auto n = in->read(ibuf, kReadChunk);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) eof = true;
      z.next_in = ibuf;
      z.avail_in = uInt(*n);
    }
    if (z.avail_in == 0 && eof) {
      if (firstMember && head.done != 1) err = headerErr("invalid header");
      else if (!firstMember && z.total_in == 0) break;  // clean end after a member
      else err = Error::New("gzip: unexpected EOF");
      break;
    }
    uInt room = uInt(std::min<int64_t>(int64_t(kReadChunk), limit - total));
    z.next_out = obuf;
    z.avail_out = room;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = room - z.avail_out;
    if (got) {
      h.update(obuf, got);
      if (auto w = tmp->file.write(obuf, got); !w) err = w.error();
      total += int64_t(got);
    }
    if (rc == Z_STREAM_END) {
      // Concatenated members read as one stream; a further member may follow.
      firstMember = false;
      inflateReset(&z);
      inflateGetHeader(&z, &head);
      z.total_in = 0;
      continue;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      std::string why = z.msg ? z.msg : "invalid data";
      if (firstMember && head.done != 1) err = headerErr(why);
      else err = Error::New(cat("gzip: ", why));
    }
  }

  Status c = tmp->file.close();
  if (!err && !c) err = c.error();
  if (!err && (total != file.Size || h.hex() != file.SHA256)) err = mismatch(file);
  if (err) {
    (void)root.remove(tmp->name);
    return err;
  }
  if (auto r = waitOutHold([&] { return root.rename(tmp->name, raw); }); !r) {
    (void)root.remove(tmp->name);
    return r;
  }
  (void)root.remove(zname);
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

// Writes the rebuilt content and hashes it on the way.
class HashingOutput : public delta::Output {
 public:
  explicit HashingOutput(OpenFile& f) : f_(f) {}
  Status write(const void* buf, size_t n) override {
    h.update(buf, n);
    total += int64_t(n);
    return f_.write(buf, n);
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

}  // namespace

Status applyPatch(const Cancel& cancel, const Root& root, const release::File& file, const PatchChoice& choice) {
  auto src = openRegular(root, nativePath(choice.Path));
  if (!src) return src.error();
  auto st = src->stat();
  if (!st) return st.error();
  if (st->size != choice.Size) return Error::New(cat(choice.Path, " se od plánu změnil"));
  auto patch = openRegular(root, stagingName(choice.Patch.SHA256, ".raw"));
  if (!patch) return patch.error();

  const std::string raw = stagingName(file.SHA256, ".raw");
  TARNOK_TRY(root.mkdirAll(folderOf(raw), 0700));
  auto tmp = createTemp(root, folderOf(raw));
  if (!tmp) return tmp.error();
  FileSource source(*src, st->size);
  FileInput in(*patch);
  HashingOutput out(tmp->file);
  delta::DecodeLimits limits;
  limits.maxWindow = kPatchWindow;
  limits.maxTarget = file.Size;
  Status s = delta::Decode(cancel, source, in, out, limits);
  Status c = tmp->file.close();
  if (s && !c) s = c;
  if (s && (out.total != file.Size || out.h.hex() != file.SHA256)) s = mismatch(file);
  if (s) s = waitOutHold([&] { return root.rename(tmp->name, raw); });
  if (!s) (void)root.remove(tmp->name);
  return s;
}

Status fetchPatched(const Cancel& cancel, const Root& root, Fetcher& fetcher, const Reporter& report,
                    const release::File& file, const PatchChoice& choice, const std::function<void(int64_t)>& total) {
  const release::File blob = patchBlob(file, choice.Patch);
  int64_t got = 0;
  Reporter counted = [&](int64_t delta, const std::string& path) {
    got += delta;
    if (report) report(delta, path);
  };
  Status s = rawReady(root, blob) ? Status{} : fetchOne(cancel, root, fetcher, counted, blob, kPatchAttempts);
  if (s) s = applyPatch(cancel, root, file, choice);
  for (const char* suffix : {".raw", ".gz", ".gz.part"}) (void)root.remove(stagingName(blob.SHA256, suffix));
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
  return fetchOne(cancel, root, fetcher, report, file);
}

Status fetchOne(const Cancel& cancel, const Root& root, Fetcher& fetcher, const Reporter& report,
                const release::File& file, int attempts) {
  const std::string zname = stagingName(file.SHA256, ".gz");
  Error last;
  int attempt = 0, moves = 0;
  for (;;) {
    Fault where = Fault::Local;
    Status s = download(cancel, root, zname, fetcher, report, file, &where);
    if (s) {
      s = unpack(root, zname, file);
      if (s) return {};
      (void)root.remove(zname);  // the next attempt downloads it anew
      // Only our own disk's failures carry a system error number.
      const Error& e = s.error();
      where = e.osError() || e.errnoError() ? Fault::Local : Fault::Content;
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

Status Fetch(const Cancel& cancel, const std::filesystem::path& dir, const Plan& plan, Fetcher& fetcher, int workers,
             const Progress& progress) {
  auto root = Root::Open(dir);
  if (!root) return root.error();
  TARNOK_TRY(root->mkdirAll(kStaging, 0700));
  adoptFlat(*root);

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
        Status s = patch == plan.Patches.end() ? fetchOne(inner, *root, fetcher, report, *f)
                                               : fetchPatched(inner, *root, fetcher, report, *f, patch->second, grow);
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
