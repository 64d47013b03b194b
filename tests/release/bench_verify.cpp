// Benchmark: Verify of a signed 20,000-file manifest, and its stages.
// Usage: release_bench [ITERATIONS] [PAYLOAD_OUT]  (writes the manifest JSON for comparison)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "release/release.h"

using namespace tarnok;

namespace {

// Gives the mean of n calls in milliseconds, by a clock that never goes backwards. One slow round
// raises the figure, so more iterations steady it.
double msPer(int n, const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
  return d.count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  release::Release r;
  r.Format = "tarnok.release/1";
  r.Version = "2024.05.01.1";
  r.Created = "2024-05-01T18:30:00Z";
  r.Note = "Benchmark release";
  // i / 500 puts 500 files into each of 40 folders, folder100 to folder139, and the numbers of
  // equal width keep the paths in sorted order. 20,000 is also the most files a release may have.
  for (int i = 0; i < 20000; ++i) {
    release::File f;
    f.Path = cat("data/folder", 100 + i / 500, "/file", 100000 + i, ".mul");
    // Hashing the path gives each file a well-formed digest of its own without any content to
    // read.
    f.SHA256 = crypto::sha256Hex(f.Path);
    f.Size = 1000 + i;
    f.ZSize = 500 + i;
    if (i % 10 == 0) f.Platform = "windows";
    r.Files.push_back(f);
  }
  std::string payload = json::compact(release::toJSON(r));
  auto key = crypto::ed25519Generate();
  // The signature covers the JSON text itself, not its base64 form.
  auto sig = crypto::ed25519Sign(*key, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  std::string p64 = base64Encode(payload.data(), payload.size()), s64 = base64Encode(sig->data(), 64);
  release::Keys keys{release::Key(key->pub.begin(), key->pub.end())};
  if (argc > 2) std::ofstream(argv[2], std::ios::binary) << payload;

  // One checked run before any timing, so the figures below belong to an accepted manifest and not
  // to an early refusal.
  auto full = release::Verify(p64, s64, keys);
  if (!full || full->Files.size() != 20000) {
    std::fprintf(stderr, "verify failed: %s\n", full.error().text().c_str());
    return 1;
  }
  std::printf("manifest: 20000 files, %zu bytes JSON, %zu bytes base64\n", payload.size(), p64.size());
  double total = msPer(n, [&] { (void)release::Verify(p64, s64, keys); });
  // Bytes / 1e3 are kB, and kB per ms equal MB per s: 5,000,000 bytes in 50 ms give 100 MB/s.
  std::printf("Verify (whole)          %8.2f ms/op  (%.1f MB/s of payload)\n", total,
              payload.size() / 1e3 / total);
  // The stages run one at a time on the same inputs, so each can be set against the whole.
  std::printf("  base64 decode         %8.2f ms/op\n", msPer(n, [&] { (void)base64Decode(p64); }));
  std::printf("  Ed25519 verify        %8.2f ms/op\n", msPer(n, [&] {
                (void)crypto::ed25519Verify(keys[0], std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                                            *sig);
              }));
  std::printf("  lenient JSON decode   %8.2f ms/op\n", msPer(n, [&] { (void)release::parseRelease(payload); }));
  std::printf("  Validate              %8.2f ms/op\n", msPer(n, [&] { (void)release::Validate(*full); }));
  std::printf("  (nlohmann DOM parse   %8.2f ms/op, for reference)\n",
              msPer(n, [&] { auto j = nlohmann::json::parse(payload); (void)j; }));
  return 0;
}
