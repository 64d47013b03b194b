// Ed25519 (RFC 8032) over libgcrypt's curve arithmetic. libgcrypt's own signature
// calls pass the message inside an S-expression, whose atoms hold at most 65535
// bytes, and a release manifest is far larger; so the message is hashed here, in a
// stream, and only the point and scalar operations are left to libgcrypt.
#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "crypto/crypto.h"

namespace tarnok::crypto {

namespace {

struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
struct PointFree {
  void operator()(gcry_mpi_point_t p) const { gcry_mpi_point_release(p); }
};
struct CtxFree {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};
struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
struct MdFree {
  void operator()(gcry_md_hd_t h) const { gcry_md_close(h); }
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiFree>;
using Point = std::unique_ptr<std::remove_pointer_t<gcry_mpi_point_t>, PointFree>;
using Ctx = std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, CtxFree>;
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;
using Md = std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, MdFree>;

// The group order L, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// RFC 8032 requires S < L; without the check a signature could be altered into
// another one that still verifies.
bool canonicalS(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // S == L
}

Mpi fromLE(const uint8_t* b, size_t n) {
  std::vector<uint8_t> be(b, b + n);
  std::reverse(be.begin(), be.end());
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr)) return nullptr;
  return Mpi(m);
}

bool toLE32(gcry_mpi_t m, uint8_t* out) {
  uint8_t be[32];
  size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, be, sizeof be, &n, m) || n > 32) return false;
  std::memset(out, 0, 32);
  for (size_t i = 0; i < n; ++i) out[i] = be[n - 1 - i];
  return true;
}

// The 32-byte encoding of a point: y little-endian, the top bit holding x's parity.
bool encode(gcry_mpi_point_t p, gcry_ctx_t ctx, uint8_t* out) {
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), p, ctx)) return false;
  if (!toLE32(y.get(), out)) return false;
  if (gcry_mpi_test_bit(x.get(), 0)) out[31] |= 0x80;
  return true;
}

// SHA-512 of the concatenated parts, as a little-endian number.
Mpi hashLE(std::initializer_list<std::span<const uint8_t>> parts) {
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA512, 0)) return nullptr;
  Md md(h);
  for (auto p : parts)
    if (!p.empty()) gcry_md_write(h, p.data(), p.size());
  return fromLE(gcry_md_read(h, GCRY_MD_SHA512), 64);
}

// A curve context whose point "q" is the decoded public key (null when the bytes are
// not a point of the curve).
Ctx keyContext(std::span<const uint8_t> pub) {
  gcry_sexp_t key = nullptr;
  if (gcry_sexp_build(&key, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32,
                      pub.data()))
    return nullptr;
  Sexp keyOwner(key);
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, key, nullptr)) return nullptr;
  return Ctx(ctx);
}

Ctx curveContext() {
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, nullptr, "Ed25519")) return nullptr;
  return Ctx(ctx);
}

// The secret scalar and the nonce prefix of a seed (RFC 8032, 5.1.5).
struct Expanded {
  Mpi a;
  std::array<uint8_t, 32> prefix{};
};

Expanded expand(const std::array<uint8_t, 32>& seed) {
  uint8_t h[64];
  gcry_md_hash_buffer(GCRY_MD_SHA512, h, seed.data(), seed.size());
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  Expanded e;
  e.a = fromLE(h, 32);
  std::memcpy(e.prefix.data(), h + 32, 32);
  return e;
}

Result<std::array<uint8_t, 32>> publicOf(const std::array<uint8_t, 32>& seed) {
  Ctx ctx = curveContext();
  Expanded e = expand(seed);
  if (!ctx || !e.a) return Error::New("crypto: cannot set up Ed25519");
  Point g(gcry_mpi_ec_get_point("g", ctx.get(), 1)), A(gcry_mpi_point_new(0));
  gcry_mpi_ec_mul(A.get(), e.a.get(), g.get(), ctx.get());
  std::array<uint8_t, 32> pub{};
  if (!encode(A.get(), ctx.get(), pub.data())) return Error::New("crypto: cannot encode a point");
  return pub;
}

}  // namespace

bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  const uint8_t* r = signature.data();
  const uint8_t* s = signature.data() + 32;
  if (!canonicalS(s) || !init()) return false;
  Ctx ctx = keyContext(publicKey);
  if (!ctx) return false;
  Point A(gcry_mpi_ec_get_point("q", ctx.get(), 1));
  Point g(gcry_mpi_ec_get_point("g", ctx.get(), 1));
  Mpi p(gcry_mpi_ec_get_mpi("p", ctx.get(), 1));
  if (!A || !g || !p) return false;

  // k = SHA-512(R || A || M), unreduced, as RFC 8032 (5.1.7) reads it.
  Mpi k = hashLE({std::span(r, 32), publicKey, message});
  Mpi sv = fromLE(s, 32);
  if (!k || !sv) return false;

  // [S]B - [k]A must encode to R, byte for byte.
  Point sB(gcry_mpi_point_new(0)), kA(gcry_mpi_point_new(0)), sum(gcry_mpi_point_new(0));
  gcry_mpi_ec_mul(sB.get(), sv.get(), g.get(), ctx.get());
  gcry_mpi_ec_mul(kA.get(), k.get(), A.get(), ctx.get());
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), kA.get(), ctx.get())) return false;
  Mpi negX(gcry_mpi_new(0)), one(gcry_mpi_set_ui(nullptr, 1));
  gcry_mpi_subm(negX.get(), p.get(), x.get(), p.get());  // -x mod p
  Point negKA(gcry_mpi_point_set(nullptr, negX.get(), y.get(), one.get()));
  gcry_mpi_ec_add(sum.get(), sB.get(), negKA.get(), ctx.get());
  uint8_t enc[32];
  if (!encode(sum.get(), ctx.get(), enc)) return false;
  return std::memcmp(enc, r, 32) == 0;
}

Result<SigningKey> ed25519Generate() {
  TARNOK_TRY(init());
  SigningKey k;
  gcry_randomize(k.seed.data(), k.seed.size(), GCRY_VERY_STRONG_RANDOM);
  auto pub = publicOf(k.seed);
  if (!pub) return pub.error();
  k.pub = *pub;
  return k;
}

Result<SigningKey> ed25519FromSeed(const std::array<uint8_t, 32>& seed) {
  TARNOK_TRY(init());
  auto pub = publicOf(seed);
  if (!pub) return pub.error();
  return SigningKey{seed, *pub};
}

Result<std::array<uint8_t, 64>> ed25519Sign(const SigningKey& key,
                                            std::span<const uint8_t> message) {
  TARNOK_TRY(init());
  auto pub = publicOf(key.seed);
  if (!pub) return pub.error();
  // A seed that does not belong to the public key gives a signature nobody accepts;
  // refuse it here rather than at the players' end.
  if (*pub != key.pub) return Error::New("crypto: the private key does not match its public key");

  Ctx ctx = curveContext();
  Expanded e = expand(key.seed);
  Mpi L = fromLE(kOrder, 32);
  if (!ctx || !e.a || !L) return Error::New("crypto: cannot set up Ed25519");
  Point g(gcry_mpi_ec_get_point("g", ctx.get(), 1)), R(gcry_mpi_point_new(0));

  // r = SHA-512(prefix || M) mod L; R = [r]B; S = (r + SHA-512(R || A || M) * a) mod L.
  Mpi r = hashLE({e.prefix, message});
  if (!r) return Error::New("crypto: hashing failed");
  gcry_mpi_mod(r.get(), r.get(), L.get());
  gcry_mpi_ec_mul(R.get(), r.get(), g.get(), ctx.get());
  std::array<uint8_t, 64> out{};
  if (!encode(R.get(), ctx.get(), out.data())) return Error::New("crypto: cannot encode a point");
  Mpi k = hashLE({std::span<const uint8_t>(out.data(), 32), key.pub, message});
  if (!k) return Error::New("crypto: hashing failed");
  Mpi S(gcry_mpi_new(0));
  gcry_mpi_mulm(S.get(), k.get(), e.a.get(), L.get());
  gcry_mpi_addm(S.get(), S.get(), r.get(), L.get());
  if (!toLE32(S.get(), out.data() + 32)) return Error::New("crypto: cannot encode the signature");
  return out;
}

}  // namespace tarnok::crypto
