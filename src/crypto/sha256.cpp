/*
 * Computes SHA-256 incrementally through a libgcrypt handle that each object owns alone. Bytes fed
 * in by update accumulate until digest or hex takes the result, which also resets the state for a
 * new message.
 */
#include <gcrypt.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/strings.h"
#include "crypto/crypto.h"

namespace tarnok::crypto {

namespace {
gcry_md_hd_t handle(void* h) { return static_cast<gcry_md_hd_t>(h); }
}  // namespace

Sha256::Sha256() {
  gcry_md_hd_t h = nullptr;
  // Opening SHA-256 fails only when libgcrypt cannot start or memory is gone; there
  // is nothing sensible to continue with then.
  if (!init() || gcry_md_open(&h, GCRY_MD_SHA256, 0) != 0) std::abort();
  h_ = h;
}

Sha256::~Sha256() {
  if (h_) gcry_md_close(handle(h_));
}

Sha256::Sha256(Sha256&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  // Without this test a self-move would close the handle and then store it again.
  if (this != &o) {
    if (h_) gcry_md_close(handle(h_));
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

void Sha256::update(const void* data, size_t n) {
  if (n) gcry_md_write(handle(h_), data, n);
}

std::array<uint8_t, 32> Sha256::digest() {
  std::array<uint8_t, 32> out{};
  // The pointer returned belongs to the handle's own buffer, so the 32 bytes are copied out before
  // the reset.
  std::memcpy(out.data(), gcry_md_read(handle(h_), GCRY_MD_SHA256), out.size());
  gcry_md_reset(handle(h_));
  return out;
}

std::string Sha256::hex() {
  auto d = digest();
  return hexLower(d.data(), d.size());
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex();
}

}  // namespace tarnok::crypto
