/*
 * Seals tokens with DPAPI and opens them again, carrying the sealed bytes as prefixed base64 text.
 * Both directions pass the same entropy, without which DPAPI will not open the data, and both copy
 * the result out through take.
 */
#include <windows.h>
#include <dpapi.h>

#include "base/strings.h"
#include "tokens/tokens.h"

namespace tarnok::tokens {

namespace {

// A build setting: tokens sealed with one value open only with the same value.
const char kSealEntropy[] = TARNOK_SEAL_ENTROPY;
// The size counts the closing zero, which the calls below leave out by passing 16.
static_assert(sizeof kSealEntropy == 17, "TARNOK_SEAL_ENTROPY must be 16 ASCII bytes");

DATA_BLOB blob(const void* data, size_t n) {
  DATA_BLOB b{};
  b.cbData = static_cast<DWORD>(n);
  // Borrows the caller's memory, which must outlive the DPAPI call; the cast is needed because
  // DATA_BLOB has no const pointer.
  b.pbData = n ? static_cast<BYTE*>(const_cast<void*>(data)) : nullptr;
  return b;
}

// Copies DPAPI's output and frees its buffer.
std::string take(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // After unseal this buffer holds the plain token, so it is wiped before it is freed.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  out.pbData = nullptr;
  return bytes;
}

Error winError(const char* what) {
  // Read first, before building the text can change it.
  DWORD code = GetLastError();
  return Error::OS(cat(what, ": Windows error ", code), static_cast<long>(code));
}

}  // namespace

Result<std::string> seal(const std::string& token) {
  DATA_BLOB in = blob(token.data(), token.size());
  DATA_BLOB entropy = blob(kSealEntropy, 16);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return winError("seal token");
  std::string bytes = take(out);
  return "dpapi:" + base64Encode(bytes.data(), bytes.size());
}

Result<std::string> unseal(const std::string& sealed) {
  std::optional<std::vector<uint8_t>> raw;
  if (sealed.size() > 5 && startsWith(sealed, "dpapi:")) raw = base64Decode(sealed.substr(6));
  if (!raw) return Error::OS("unseal token: not a sealed token", ERROR_INVALID_DATA);
  DATA_BLOB in = blob(raw->data(), raw->size());
  DATA_BLOB entropy = blob(kSealEntropy, 16);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return winError("unseal token");
  return take(out);
}

}  // namespace tarnok::tokens
