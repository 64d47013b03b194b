#include "unpack.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "crypto/crypto.h"

namespace tarnok::publish {

struct Unpacker::State {
  z_stream z{};
  bool open = false;
  crypto::Sha256 sha;
  std::vector<unsigned char> out = std::vector<unsigned char>(1 << 18);
};

Unpacker::Unpacker(int64_t size, Sink sink)
    : s_(std::make_unique<State>()), sink_(std::move(sink)), limit_(std::max<int64_t>(size, 0)) {
  // Concatenated members are one stream to the updater, so they are here too.
  if (inflateInit2(&s_->z, 16 + MAX_WBITS) == Z_OK) s_->open = true;
  else err_ = Error::New("gzip: cannot start the decompressor");
}

Unpacker::~Unpacker() {
  if (s_->open) inflateEnd(&s_->z);
}

// Output space for one run of inflate: never more than one byte past the limit, so a
// bomb costs no more than the content it claims to be.
unsigned Unpacker::room() const {
  return unsigned(std::min<int64_t>(int64_t(s_->out.size()), limit_ + 1 - size_));
}

Status Unpacker::take(size_t got) {
  size_ += int64_t(got);
  if (size_ > limit_) return err_ = Error::New(cat("unpacks to more than the ", limit_, " bytes the release says"));
  s_->sha.update(s_->out.data(), got);
  if (sink_) {
    if (auto st = sink_(s_->out.data(), got); !st) return err_ = st.error();
  }
  return {};
}

Status Unpacker::feed(const void* data, size_t n) {
  compressed_ += int64_t(n);
  if (err_) return err_;
  auto* in = static_cast<const unsigned char*>(data);
  z_stream& z = s_->z;
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = uInt(n);
  while (z.avail_in > 0) {
    if (ended_) {
      // Another member follows the one that ended.
      if (inflateReset(&z) != Z_OK) return err_ = Error::New("gzip: cannot continue with the next member");
      ended_ = false;
    }
    const unsigned space = room();
    z.next_out = s_->out.data();
    z.avail_out = space;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = space - z.avail_out;
    if (got) TARNOK_TRY(take(got));
    if (rc == Z_STREAM_END) ended_ = true;
    else if (rc == Z_BUF_ERROR && got == 0) break;
    else if (rc != Z_OK) return err_ = Error::New(cat("gzip: ", z.msg ? z.msg : "damaged data"));
  }
  return {};
}

Status Unpacker::finish() {
  if (err_) return err_;
  // Output still held back when the input ran out.
  for (;;) {
    if (ended_ && s_->z.avail_in == 0) break;
    const unsigned space = room();
    s_->z.next_out = s_->out.data();
    s_->z.avail_out = space;
    int rc = inflate(&s_->z, Z_NO_FLUSH);
    size_t got = space - s_->z.avail_out;
    if (got) TARNOK_TRY(take(got));
    if (rc == Z_STREAM_END) {
      ended_ = true;
      break;
    }
    if (got == 0) return err_ = Error::New(compressed_ ? "gzip: the data ends too early" : "gzip: empty");
  }
  return {};
}

std::string Unpacker::sha256() { return s_->sha.hex(); }

std::string Unpacker::differs(int64_t zsize, int64_t size, const std::string& sha) {
  if (compressed_ != zsize) return cat(compressed_, " bytes, the release says ", zsize);
  if (Status st = finish(); !st) return st.error().text();
  if (size_ != size) return cat("unpacks to ", size_, " bytes, the release says ", size);
  if (std::string h = sha256(); h != sha) return cat("unpacks to content with SHA-256 ", h);
  return "";
}

}  // namespace tarnok::publish
