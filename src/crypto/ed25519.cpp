#include <gcrypt.h>

#include <cstring>
#include <memory>

#include "base/strings.h"
#include "crypto/crypto.h"

namespace tarnok::crypto {

namespace {

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// The group order L, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// RFC 8032 requires S < L; libgcrypt does not check it, and without the check a
// signature could be altered into another one that still verifies.
bool canonicalS(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // S == L
}

Error gcryError(std::string_view what, gcry_error_t err) {
  return Error::New(cat("crypto: ", what, ": ", gcry_strerror(err)));
}

// The data of a token's first value, e.g. (q #...#) -> the bytes of q.
std::string tokenData(gcry_sexp_t s, const char* name) {
  Sexp tok(gcry_sexp_find_token(s, name, 0));
  if (!tok) return {};
  size_t n = 0;
  const char* p = gcry_sexp_nth_data(tok.get(), 1, &n);
  return p ? std::string(p, n) : std::string();
}

// libgcrypt may mark an Ed25519 point with a 0x40 prefix.
bool point32(std::string q, std::array<uint8_t, 32>& out) {
  if (q.size() == 33 && static_cast<uint8_t>(q[0]) == 0x40) q.erase(0, 1);
  if (q.size() != 32) return false;
  std::memcpy(out.data(), q.data(), 32);
  return true;
}

}  // namespace

bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  if (!canonicalS(signature.data() + 32)) return false;
  if (!init()) return false;
  gcry_sexp_t key = nullptr, sig = nullptr, data = nullptr;
  if (gcry_sexp_build(&key, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32,
                      publicKey.data()))
    return false;
  Sexp keyOwner(key);
  if (gcry_sexp_build(&sig, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32))
    return false;
  Sexp sigOwner(sig);
  if (gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()))
    return false;
  Sexp dataOwner(data);
  return gcry_pk_verify(sig, data, key) == 0;
}

Result<SigningKey> ed25519Generate() {
  TARNOK_TRY(init());
  gcry_sexp_t params = nullptr, pair = nullptr;
  if (auto e = gcry_sexp_build(&params, nullptr, "(genkey(ecc(curve Ed25519)(flags eddsa)))"))
    return gcryError("key parameters", e);
  Sexp paramsOwner(params);
  if (auto e = gcry_pk_genkey(&pair, params)) return gcryError("generating a key", e);
  Sexp pairOwner(pair);
  Sexp priv(gcry_sexp_find_token(pair, "private-key", 0));
  if (!priv) return Error::New("crypto: generated key has no private part");
  SigningKey k;
  std::string d = tokenData(priv.get(), "d");
  if (!point32(tokenData(priv.get(), "q"), k.pub) || d.size() != 32)
    return Error::New("crypto: generated key has an unexpected form");
  std::memcpy(k.seed.data(), d.data(), 32);
  return k;
}

Result<std::array<uint8_t, 64>> ed25519Sign(const SigningKey& key,
                                            std::span<const uint8_t> message) {
  TARNOK_TRY(init());
  gcry_sexp_t priv = nullptr, data = nullptr, sig = nullptr;
  if (auto e = gcry_sexp_build(&priv, nullptr,
                               "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))", 32,
                               key.pub.data(), 32, key.seed.data()))
    return gcryError("private key", e);
  Sexp privOwner(priv);
  if (auto e = gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                               static_cast<int>(message.size()), message.data()))
    return gcryError("message", e);
  Sexp dataOwner(data);
  if (auto e = gcry_pk_sign(&sig, data, priv)) return gcryError("signing", e);
  Sexp sigOwner(sig);
  std::string r = tokenData(sig, "r"), s = tokenData(sig, "s");
  if (r.size() != 32 || s.size() != 32) return Error::New("crypto: signature has an unexpected form");
  std::array<uint8_t, 64> out{};
  std::memcpy(out.data(), r.data(), 32);
  std::memcpy(out.data() + 32, s.data(), 32);
  // A seed that does not belong to the public key gives a signature nobody accepts;
  // refuse it here rather than at the players' end.
  if (!ed25519Verify(key.pub, message, out))
    return Error::New("crypto: the private key does not match its public key");
  return out;
}

}  // namespace tarnok::crypto
