#include <gcrypt.h>

#include <mutex>

#include "base/strings.h"
#include "crypto/crypto.h"

namespace tarnok::crypto {

Status init() {
  static std::once_flag once;
  static Error failure;
  std::call_once(once, [] {
    if (!gcry_check_version(GCRYPT_VERSION)) {
      failure = Error::New(cat("crypto: libgcrypt ", gcry_check_version(nullptr),
                               " is older than ", GCRYPT_VERSION));
      return;
    }
    // Only the release tool holds a secret, briefly; locked memory is often not
    // available to a normal user, and the warning about it would only confuse.
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_INIT_SECMEM, 32768, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
  if (failure) return failure;
  return {};
}

Status randomBytes(void* out, size_t n) {
  TARNOK_TRY(init());
  gcry_randomize(out, n, GCRY_STRONG_RANDOM);
  return {};
}

}  // namespace tarnok::crypto
