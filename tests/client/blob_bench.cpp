// Blob download throughput of the client over WinHTTP, for the bench script to compare
// with curl:
//   client_blob_bench <site> <sha> <token> <runs>
//     downloads one blob several times and prints "bytes seconds reads" for each run;
//   client_blob_bench many <site> <token> <workers> <list>
//     downloads every blob named in the file list (a hash per line), each once, from
//     `workers` threads as a fresh install does, and prints "blobs seconds bytes".
// TARNOK_LIMIT_RATE (a rate as --limit-rate takes it) sets the client's speed limit.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"

namespace {

using namespace tarnok;

// The whole body through the engine's read size; the number of bytes, or -1.
int64_t drain(const client::Client& c, const Cancel& ctx, std::string_view sha, int64_t& reads) {
  std::vector<char> buf(256 * 1024);
  auto b = c.Blob(ctx, sha, 0);
  if (!b) {
    std::fprintf(stderr, "blob: %s\n", b.error().text().c_str());
    return -1;
  }
  int64_t total = 0;
  for (;;) {
    auto n = b->Body->read(buf.data(), buf.size());
    if (!n) {
      std::fprintf(stderr, "read: %s\n", n.error().text().c_str());
      return -1;
    }
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    ++reads;
  }
  (void)b->Body->close();
  return total;
}

client::Client connect(const char* site, const char* token) {
  auto c = client::New(site, "TarnokUpdater/bench", [] {
    auto t = client::newTransport();
    return t ? *t : nullptr;
  }());
  c.Token = token;
  if (const char* rate = std::getenv("TARNOK_LIMIT_RATE"))
    if (auto r = parseRate(rate)) c.Limit->setRate(*r);
  return c;
}

int many(const char* site, const char* token, int workers, const char* list) {
  std::vector<std::string> shas;
  FILE* in = std::fopen(list, "r");
  if (!in) return 1;
  for (char sha[80]; std::fscanf(in, "%79s", sha) == 1;) shas.emplace_back(sha);
  std::fclose(in);
  auto c = connect(site, token);
  if (!c.HTTP) return 1;
  Cancel ctx;
  std::atomic<size_t> next{0};
  std::atomic<int64_t> total{0};
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      int64_t reads = 0;
      for (size_t i; !failed && (i = next++) < shas.size();) {
        auto n = drain(c, ctx, shas[i], reads);
        if (n < 0) failed = true;
        else total += n;
      }
    });
  for (auto& t : threads) t.join();
  if (failed) return 1;
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%zu %.4f %lld\n", shas.size(), s, static_cast<long long>(total.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "many") == 0) return many(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  if (argc != 5) {
    std::fprintf(stderr, "usage: client_blob_bench <site> <sha> <token> <runs>\n"
                         "       client_blob_bench many <site> <token> <workers> <list>\n");
    return 2;
  }
  auto c = connect(argv[1], argv[3]);
  if (!c.HTTP) return 1;
  int runs = std::atoi(argv[4]);
  Cancel ctx;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    int64_t reads = 0;
    auto total = drain(c, ctx, argv[2], reads);
    if (total < 0) return 1;
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%lld %.4f %lld\n", static_cast<long long>(total), s, static_cast<long long>(reads));
  }
  return 0;
}
