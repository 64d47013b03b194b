// Cryptography over libgcrypt: SHA-256, Ed25519 and random bytes. The library is
// set up once, on first use, from whichever thread gets there first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnok::crypto {

// Sets libgcrypt up (idempotent, thread-safe). Every function below calls it; call
// it directly only to surface a setup failure early.
Status init();

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& o) noexcept;
  Sha256& operator=(Sha256&& o) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The digest of everything so far; the hash then starts over.
  std::array<uint8_t, 32> digest();
  // The same as 64 lower-case hexadecimal digits.
  std::string hex();

 private:
  void* h_ = nullptr;  // gcry_md_hd_t
};

// SHA-256 of a whole buffer, as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Plain Ed25519 (RFC 8032: no pre-hash, no context). False for a key that is not 32
// bytes, a signature that is not 64 bytes, a non-canonical S, or a mismatch.
bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

// A signing key: the 32-byte secret seed and its public key (for tarnok-publish).
struct SigningKey {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pub{};
};
Result<SigningKey> ed25519Generate();
// The key of a given seed (RFC 8032 key derivation).
Result<SigningKey> ed25519FromSeed(const std::array<uint8_t, 32>& seed);
Result<std::array<uint8_t, 64>> ed25519Sign(const SigningKey& key, std::span<const uint8_t> message);

// Fills out with bytes from the cryptographic random source.
Status randomBytes(void* out, size_t n);

}  // namespace tarnok::crypto
