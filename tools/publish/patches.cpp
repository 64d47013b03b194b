/*
 * Turns the content a path held in earlier releases into VCDIFF patches towards its new content.
 * addPatches() walks the earlier folders in the order given, unpacks each fitting old blob into
 * the work folder, has makePatch() encode the difference and hands the result to the caller's
 * BlobStore. The file record must already hold its final hash and lengths, because they decide
 * what is tried and what is kept. Removed objects delete the temporary files on the way out.
 */
#include "patches.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "delta/vcdiff.h"
#include "file_streams.h"
#include "folder.h"

namespace fs = std::filesystem;

namespace tarnok::publish {

namespace {

std::string show(const fs::path& p) { return quote(pathToUTF8(p)); }

std::string tempName(const char* what) {
  uint8_t b[8];
  if (!crypto::randomBytes(b, sizeof b)) return cat(".", what, "-", std::to_string(std::rand()), ".tmp");
  return cat(".", what, "-", hexLower(b, sizeof b), ".tmp");
}

// Deletes its file at the end of the scope. addPatches() creates one before unpackBlob() runs, so
// a half-written old file goes too when unpacking fails; a file that does not exist is no error
// here.
struct Removed {
  fs::path file;
  ~Removed() {
    std::error_code ec;
    fs::remove(file, ec);
  }
};

// Unpacks a blob of an earlier release, checking it against its record.
Status unpackBlob(const fs::path& gz, const fs::path& to, const release::File& f) {
  std::ifstream in(gz, std::ios::binary);
  if (!in) return Error::New(cat("cannot read ", show(gz)));
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return Error::New(cat("cannot create ", show(to)));
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip: cannot start the decompressor");
  std::vector<unsigned char> ibuf(1 << 18), obuf(1 << 18);
  crypto::Sha256 sha;
  int64_t size = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      in.read(reinterpret_cast<char*>(ibuf.data()), std::streamsize(ibuf.size()));
      z.next_in = ibuf.data();
      z.avail_in = uInt(in.gcount());
      // The input ended before the gzip stream did. rc is still Z_OK then, so the check after the
      // loop rejects a truncated blob.
      if (z.avail_in == 0) break;
    }
    z.next_out = obuf.data();
    z.avail_out = uInt(obuf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    size_t n = obuf.size() - z.avail_out;
    sha.update(obuf.data(), n);
    size += int64_t(n);
    out.write(reinterpret_cast<const char*>(obuf.data()), std::streamsize(n));
  }
  inflateEnd(&z);
  out.close();
  if (!out) return Error::New(cat("cannot write ", show(to), " (is the disk full?)"));
  if (rc != Z_STREAM_END || size != f.Size || sha.hex() != f.SHA256)
    return Error::New(cat(show(gz), " does not hold the content its release lists for ", quote(f.Path)));
  return {};
}

class FileOutput : public delta::Output {
 public:
  explicit FileOutput(const fs::path& p) : out_(p, std::ios::binary | std::ios::trunc) {}
  bool ok() const { return bool(out_); }
  Status write(const void* buf, size_t n) override {
    if (!out_.write(static_cast<const char*>(buf), std::streamsize(n)))
      return Error::New("cannot write the patch (is the disk full?)");
    return {};
  }
  Status close() {
    out_.close();
    if (!out_) return Error::New("cannot write the patch (is the disk full?)");
    return {};
  }

 private:
  std::ofstream out_;
};

Result<fs::path> makePatch(const fs::path& old, const fs::path& now, const fs::path& work) {
  fs::path patch = work / tempName("patch");
  FileSource src(old);
  FileInput in(now, "new content");
  FileOutput out(patch);
  if (!src.ok() || !in.ok() || !out.ok()) return Error::New(cat("cannot open the files for the patch of ", show(now)));
  Status s = delta::Encode(Cancel(), src, in, out);
  // Only close() flushes the last buffered bytes, so a full disk may show first here. The caller
  // reads the file right after, and on success it also has to delete it.
  if (s) s = out.close();
  if (!s) {
    std::error_code ec;
    fs::remove(patch, ec);
    return s.error().Wrap(cat("patch of ", show(now)));
  }
  return patch;
}

}  // namespace

Result<Earlier> readEarlier(const fs::path& dir) {
  auto rel = readUnchecked(dir);
  if (!rel) return rel.error().Wrap("--previous");
  return Earlier{dir, std::move(*rel)};
}

Status addPatches(release::File& f, const fs::path& now, const std::vector<Earlier>& earlier, const fs::path& work,
                  const BlobStore& store) {
  if (f.Size < kPatchMinSize) return {};
  const std::string key = toLower(f.Path);
  std::set<std::string> tried;
  for (const Earlier& e : earlier) {
    for (const release::File& old : e.rel.Files) {
      // The order of the tests matters: insert() runs last, so only a content that could really be
      // patched from enters the set, and one found in several earlier releases is tried once.
      if (toLower(old.Path) != key || old.SHA256 == f.SHA256 || old.Size == 0 || !tried.insert(old.SHA256).second)
        continue;
      // The limit counts contents tried, including those whose patch was dropped, which also
      // bounds the encoding time per file.
      if (tried.size() > release::kMaxPatches) return {};
      Removed oldFile{work / tempName("old")};
      TARNOK_TRY(unpackBlob(e.dir / "blobs" / (old.SHA256 + ".gz"), oldFile.file, old));
      auto patch = makePatch(oldFile.file, now, work);
      if (!patch) return patch.error();
      Removed patchFile{*patch};
      auto stored = store.put(*patch);
      if (!stored) return stored.error();
      release::Patch p = *stored;
      p.From = old.SHA256;
      // A patch not much smaller than the file costs the decoding for little gain.
      if (p.ZSize * 2 >= f.ZSize) {
        // With a whole blob of 1000 bytes, a patch of 499 stays and one of 500 goes.
        store.drop(p.SHA256);
        continue;
      }
      f.Patches.push_back(p);
    }
  }
  return {};
}

}  // namespace tarnok::publish
