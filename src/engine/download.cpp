// One blob's download into the staging folder: resumed from the bytes kept on disk,
// unpacked and hashed as it arrives.
#include "engine/fetch.h"

#include <zlib.h>

#include <optional>

#include "base/arith.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/fetch_internal.h"
#include "engine/space.h"
#include "engine/state.h"

namespace tarnok::engine {

using namespace internal;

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

}  // namespace tarnok::engine
