// Release trust under hostile input. The first byte picks the road:
//   even: the input is a manifest that a trusted key signed, so every byte reaches the
//         lenient decoder and the content rules; an accepted release must survive
//         writing and reading again unchanged;
//   odd:  the input is an envelope as the site would send it ("payload\nsignature").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "release/release.h"

using namespace tarnok;

namespace {

const crypto::SigningKey& fuzzKey() {
  static const crypto::SigningKey k = *crypto::ed25519FromSeed({7, 7, 7});
  return k;
}

const release::Keys& keys() {
  static const release::Keys ks{release::Key(fuzzKey().pub.begin(), fuzzKey().pub.end())};
  return ks;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto sig = crypto::ed25519Sign(fuzzKey(), std::span(data + 1, size - 1));
    check(sig.has_value());
    auto r = release::Verify(base64Encode(text.data(), text.size()), base64Encode(sig->data(), 64), keys());
    if (!r) {
      check(startsWith(r.error().text(), "vydání: "));
      return 0;
    }
    check(release::Validate(*r).has_value());
    std::string again = json::compact(release::toJSON(*r));
    auto back = release::parseRelease(again);
    check(back && back->Validate() && json::compact(release::toJSON(*back)) == again);
    for (const auto& f : r->Files) check(release::ValidPath(f.Path).has_value());
  } else {
    auto nl = text.find('\n');
    std::string payload = text.substr(0, nl), signature = nl == std::string::npos ? "" : text.substr(nl + 1);
    auto r = release::Verify(payload, signature, keys());
    check(!r || r->Validate());
    (void)release::Compare(payload, signature);
    (void)release::ValidPath(payload);
  }
  return 0;
}
