#include <gcrypt.h>
#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#include <cerrno>
#endif

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace tarnok::crypto {

namespace {

// libgcrypt's own notes (on Windows, for one, a hint about disk statistics while it
// gathers entropy) belong in the log, not loose on the player's console.
void toLog(void*, int, const char* format, va_list args) {
  char line[512];
  int n = std::vsnprintf(line, sizeof line, format, args);
  if (n <= 0) return;
  std::string_view text(line, std::min<size_t>(size_t(n), sizeof line - 1));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) logLine(cat("libgcrypt: ", text));
}

}  // namespace

Status init() {
  static std::once_flag once;
  static Error failure;
  std::call_once(once, [] {
    gcry_set_log_handler(toLog, nullptr);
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

// Straight from the system, not libgcrypt's pool: on Windows every pool request polls
// thread, process and memory counters first, which under Wine is a dozen trips to the
// wine server for each temporary file name.
Status randomBytes(void* out, size_t n) {
#ifdef _WIN32
  NTSTATUS st = BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(n),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) return Error::OS("crypto: BCryptGenRandom", long(st));
#else
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("crypto: getrandom", errno);
    }
    p += got, n -= size_t(got);
  }
#endif
  return {};
}

}  // namespace tarnok::crypto

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// libgcrypt allocates its random pool once and keeps it for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libgcrypt.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
