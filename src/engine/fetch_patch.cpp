// The patch road: a patch from the installed file, rebuilt while it arrives, with the
// whole blob as the fallback.
#include "engine/fetch.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/arith.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/fetch_internal.h"
#include "engine/space.h"
#include "engine/state.h"
#include "delta/vcdiff.h"

namespace tarnok::engine {

using namespace internal;

namespace {

// A patch gets one retry: after that the whole blob is the quicker road.
constexpr int kPatchAttempts = 2;
// The largest window a patch may ask the updater to hold.
constexpr int64_t kPatchWindow = int64_t(64) << 20;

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
               delta::Input& in, OpenFile* raw, std::string_view area) {
  auto src = openRegular(root, nativePath(choice.Path));
  if (!src) return src.error();
  auto st = src->stat();
  if (!st) return st.error();
  if (st->size != choice.Size) return Error::New(cat(choice.Path, " se od plánu změnil"));

  const std::string name = stagingName(file.SHA256, ".raw", area);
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
                  OpenFile* raw, std::string_view area) {
  auto patch = openRegular(root, stagingName(choice.Patch.SHA256, ".raw", area));
  if (!patch) return patch.error();
  FileInput in(*patch);
  return rebuild(cancel, root, file, choice, in, raw, area);
}

Status fetchPatched(const Cancel& cancel, const Root& root, Fetcher& fetcher, const Reporter& report,
                    const release::File& file, const PatchChoice& choice, const std::function<void(int64_t)>& total,
                    OpenFile* raw, std::string_view area) {
  const release::File blob = patchBlob(file, choice.Patch);
  int64_t got = 0;
  Reporter counted = [&](int64_t delta, const std::string& path) {
    got += delta;
    if (report) report(delta, path);
  };
  Status s;
  if (rawReady(root, blob, area)) {
    s = applyPatch(cancel, root, file, choice, raw, area);
  } else {
    // The rebuild takes the patch's bytes as its first attempt brings them. When that
    // attempt breaks off, the rebuild waits for the patch's file instead.
    PatchPipe pipe(cancel);
    Status rebuilt;
    OpenFile built;
    std::thread rebuilder([&] {
      rebuilt = rebuild(cancel, root, file, choice, pipe, &built, area);
      pipe.leave();
    });
    s = fetchOne(cancel, root, fetcher, counted, blob, kPatchAttempts, nullptr, &pipe, area);
    pipe.end(false);
    rebuilder.join();
    if (s) s = pipe.complete() ? rebuilt : applyPatch(cancel, root, file, choice, &built, area);
    if (s && raw) *raw = std::move(built);
  }
  for (const char* suffix : {".raw", ".gz", ".gz.part", ".gz.from"}) (void)root.remove(stagingName(blob.SHA256, suffix, area));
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
  return fetchOne(cancel, root, fetcher, report, file, kBlobAttempts, raw, nullptr, area);
}

}  // namespace tarnok::engine
