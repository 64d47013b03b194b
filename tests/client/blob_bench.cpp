// Blob download throughput of the client over WinHTTP: downloads one blob several
// times and prints MB/s for each run (the bench script compares it with curl).
// usage: client_blob_bench <site> <sha> <token> <runs>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "client/client.h"

int main(int argc, char** argv) {
  using namespace tarnok;
  if (argc != 5) {
    std::fprintf(stderr, "usage: client_blob_bench <site> <sha> <token> <runs>\n");
    return 2;
  }
  auto c = client::New(argv[1], "TarnokUpdater/bench", [] {
    auto t = client::newTransport();
    return t ? *t : nullptr;
  }());
  if (!c.HTTP) return 1;
  c.Token = argv[3];
  int runs = std::atoi(argv[4]);
  std::vector<char> buf(256 * 1024);  // the engine's read size
  Cancel ctx;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto b = c.Blob(ctx, argv[2], 0);
    if (!b) {
      std::fprintf(stderr, "blob: %s\n", b.error().text().c_str());
      return 1;
    }
    int64_t total = 0, reads = 0;
    for (;;) {
      auto n = b->Body->read(buf.data(), buf.size());
      if (!n) {
        std::fprintf(stderr, "read: %s\n", n.error().text().c_str());
        return 1;
      }
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
      ++reads;
    }
    (void)b->Body->close();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%lld %.4f %lld\n", static_cast<long long>(total), s, static_cast<long long>(reads));
  }
  return 0;
}
