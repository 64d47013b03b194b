/*
 * Turns the key texts built into the program into the list of public keys that Verify checks
 * signatures against.
 */
#include "base/strings.h"
#include "release/release.h"

namespace tarnok::release {

Result<Key> ParsePublicKey(std::string_view text) {
  auto key = base64Decode(trimSpace(text));
  if (!key || key->size() != 32) return Error::New("veřejný klíč vydání: čekám base64 32 bajtů");
  return std::move(*key);
}

Result<Keys> TrustedKeysFrom(std::string_view slot1, std::string_view slot2) {
  Keys keys;
  for (std::string_view slot : {slot1, slot2}) {
    // An empty slot is skipped, but a malformed one fails the whole list. With both empty the list
    // is empty, and Verify then refuses every release.
    if (slot.empty()) continue;
    auto k = ParsePublicKey(slot);
    if (!k) return k.error();
    keys.push_back(std::move(*k));
  }
  return keys;
}

Result<Keys> TrustedKeys() { return TrustedKeysFrom(TARNOK_RELEASE_KEY_1, TARNOK_RELEASE_KEY_2); }

bool DevelopmentKeyBuilt() {
  return trimSpace(TARNOK_RELEASE_KEY_1) == trimSpace(TARNOK_DEV_RELEASE_KEY);
}

}  // namespace tarnok::release
