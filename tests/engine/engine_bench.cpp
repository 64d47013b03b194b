// Benchmarks of the update engine on real files (run by scripts/bench.d/engine-*).
//
//   engine_bench plan-setup DIR N       N small files and their release (DIR/release.txt)
//   engine_bench plan DIR RUNS          normal plan over the unchanged files: seconds, opens
//   engine_bench hash-setup DIR MB      files of 32 MiB holding MB MiB in all
//   engine_bench hash DIR               repair plan (hashes every file): seconds, MiB/s
//   engine_bench fetch-setup DIR N MB   N gzip blobs holding MB MiB unpacked (DIR/blobs)
//   engine_bench fetch DIR WORKERS      Fetch from the blob files: seconds, MiB/s, peak RSS
//   engine_bench apply DIR              Apply of the fetched blobs: seconds, MiB/s
//   engine_bench small-setup DIR N      N blobs of 2 KiB in folders of 500, like many small game files
//   engine_bench folder GAME            the folder steps of a pass with nothing to do: seconds of each
//
// It also builds for Windows, so that the folder work can be timed under Wine without
// the network: fetch then prints how long each thousand blobs took.
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/apply.h"
#include "engine/folder_view.h"
#include "engine/fetch.h"
#include "engine/plan.h"
#include "engine/state.h"

namespace fs = std::filesystem;
using namespace tarnok;
using namespace tarnok::engine;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Game-like content: runs of noise and repeats, so it compresses about 2:1.
std::string content(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  size_t i = 0;
  while (i < n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    size_t run = 16 + x % 112;
    if ((x >> 40) & 1) {
      for (size_t k = 0; k < run && i < n; k++, i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        s[i] = char(x);
      }
    } else if (i >= 4096) {
      size_t from = i - 1 - (x >> 20) % 4000;
      for (size_t k = 0; k < run && i < n; k++, i++) s[i] = s[from + k];
    } else {
      for (size_t k = 0; k < run && i < n; k++, i++) s[i] = char('a' + k % 26);
    }
  }
  return s;
}

std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// release.txt: one "path sha size zsize" line per file.
void saveRelease(const fs::path& dir, const std::vector<release::File>& files) {
  std::ofstream o(dir / "release.txt");
  for (auto& f : files) o << f.Path << ' ' << f.SHA256 << ' ' << f.Size << ' ' << f.ZSize << '\n';
}
release::Release loadRelease(const fs::path& dir) {
  release::Release r;
  r.Format = "tarnok.release/1";
  r.Version = "2024.05.01.1";
  r.Created = "2024-05-01T18:30:00Z";
  std::ifstream in(dir / "release.txt");
  release::File f;
  while (in >> f.Path >> f.SHA256 >> f.Size >> f.ZSize) r.Files.push_back(f);
  return r;
}

long peakRSSKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  return long(pmc.PeakWorkingSetSize / 1024);
#else
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
#endif
}

// Fetch's renames, counted: each blob ends with the rename of its unpacked file.
std::atomic<int64_t> raws{0};
void countRaw(const char* op) {
  if (std::string_view(op) == "rename") raws.fetch_add(1);
}

// Serves blobs from files, as the web site would.
class FileFetcher : public Fetcher {
 public:
  explicit FileFetcher(fs::path d) : dir_(std::move(d)) {}
  Result<BlobResponse> Blob(const Cancel& c, const std::string& sha, int64_t offset) override {
    struct Body : BlobBody {
      std::ifstream in;
      Result<size_t> read(void* buf, size_t n) override {
        in.read(static_cast<char*>(buf), std::streamsize(n));
        return size_t(in.gcount());
      }
    };
    auto b = std::make_unique<Body>();
    b->in.open(dir_ / (sha + ".gz"), std::ios::binary);
    if (!b->in) return Error::New("no blob " + sha);
    b->in.seekg(offset);
    return BlobResponse{std::move(b), offset > 0};
  }

 private:
  fs::path dir_;
};

int usage() {
  std::cerr << "usage: engine_bench plan-setup|plan|hash-setup|hash|fetch-setup|fetch|apply DIR ...\n";
  return 2;
}

}  // namespace

// Writes data's gzip blob into dir/blobs and returns its release entry.
release::File addBlob(const fs::path& dir, const std::string& path, const std::string& data) {
  std::string gz = gzip(data);
  release::File f{path, crypto::sha256Hex(data), int64_t(data.size()), int64_t(gz.size()), "", false};
  writeFile(dir / "blobs" / (f.SHA256 + ".gz"), gz);
  return f;
}

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string mode = argv[1];
  fs::path dir = argv[2];
  fs::path game = dir / "game";

  if (mode == "plan-setup" || mode == "hash-setup") {
    bool small = mode == "plan-setup";
    int64_t n = argc > 3 ? std::stoll(argv[3]) : (small ? 20000 : 2048);
    fs::remove_all(dir);
    std::vector<release::File> files;
    int64_t count = small ? n : n / 32;
    for (int64_t i = 0; i < count; i++) {
      std::string path = small ? cat("data", i / 100, "/file", i, ".dat") : cat("maps/map", i, ".mul");
      std::string data = content(small ? size_t(100 + i % 900) : size_t(32) << 20, uint64_t(i));
      writeFile(game / path, data);
      files.push_back({path, crypto::sha256Hex(data), int64_t(data.size()), 1, "", false});
    }
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return toLower(a.Path) < toLower(b.Path); });
    saveRelease(dir, files);
    // The state as a complete Apply leaves it.
    State s;
    s.Installation = newUUID();
    auto root = Root::Open(game);
    for (auto& f : files) {
      auto st = root->lstat(nativePath(f.Path));
      s.Files[toLower(f.Path)] = Entry{f.Path, st->size, st->mtime, f.SHA256};
    }
    if (!s.Save(game)) return 1;
    std::cout << "files " << files.size() << "\n";
    return 0;
  }

  if (mode == "plan" || mode == "hash") {
    bool repair = mode == "hash";
    // ENGINE_BENCH_PER_FILE=1: entries read one lstat at a time, as plans did before.
    if (const char* v = std::getenv("ENGINE_BENCH_PER_FILE"); v && *v == '1') detail::viewByListing = false;
    int runs = argc > 3 ? std::stoi(argv[3]) : 3;
    auto rel = loadRelease(dir);
    double best = 1e9;
    int64_t opens = 0, bytes = 0;
    for (int i = 0; i < runs; i++) {
      auto s = LoadState(game);
      int64_t o0 = detail::readOpens();
      double t0 = now();
      auto p = MakePlan(Cancel(), game, rel, *s, "windows", repair, nullptr);
      double t = now() - t0;
      if (!p) {
        std::cerr << p.error().text() << "\n";
        return 1;
      }
      if (!p->Need.empty()) {
        std::cerr << "the plan found changes\n";
        return 1;
      }
      opens = detail::readOpens() - o0;
      best = std::min(best, t);
    }
    for (auto& f : rel.Files) bytes += f.Size;
    std::printf("%s files=%zu seconds=%.4f opened=%lld MiB/s=%.1f\n", mode.c_str(), rel.Files.size(), best,
                (long long)opens, double(bytes) / 1048576 / best);
    return 0;
  }

  if (mode == "folder") {
    double tr = now();
    unsigned char b[16];
    (void)crypto::randomBytes(b, sizeof b);
    std::printf("first random bytes=%.4f\n", now() - tr);
    double t0 = now();
    SweepTemp(dir);
    double t1 = now();
    auto s = LoadState(dir);
    double t2 = now();
    if (!s) {
      std::cerr << s.error().text() << "\n";
      return 1;
    }
    if (Status st = s->Save(dir); !st) {
      std::cerr << st.error().text() << "\n";
      return 1;
    }
    double t3 = now();
    if (Status st = ClearStaging(dir); !st) std::cerr << st.error().text() << "\n";
    double t4 = now();
    std::printf("entries=%zu sweep=%.4f load=%.4f save=%.4f clear=%.4f\n", s->Files.size(), t1 - t0, t2 - t1,
                t3 - t2, t4 - t3);
    return 0;
  }

  if (mode == "small-setup") {
    int n = argc > 3 ? std::stoi(argv[3]) : 20000;
    fs::remove_all(dir);
    fs::create_directories(dir / "blobs");
    std::vector<release::File> files;
    for (int i = 0; i < n; i++) {
      files.push_back(addBlob(dir, cat("data", i / 500, "/f", i, ".mul"), content(2048, uint64_t(i) + 11)));
    }
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return toLower(a.Path) < toLower(b.Path); });
    saveRelease(dir, files);
    std::cout << "blobs " << files.size() << "\n";
    return 0;
  }

  if (mode == "fetch-setup") {
    int n = argc > 3 ? std::stoi(argv[3]) : 200;
    int64_t mb = argc > 4 ? std::stoll(argv[4]) : 1024;
    fs::remove_all(dir);
    fs::create_directories(dir / "blobs");
    std::vector<release::File> files;
    int64_t total = mb << 20;
    // Sizes from small to large, like a game: the largest file is about 40 times the smallest.
    std::vector<double> w(static_cast<size_t>(n));
    double sum = 0;
    for (int i = 0; i < n; i++) sum += w[size_t(i)] = 1 + (i % 40);
    for (int i = 0; i < n; i++) {
      files.push_back(addBlob(dir, cat("blob", i, ".bin"),
                              content(size_t(double(total) * w[size_t(i)] / sum), uint64_t(i) + 7)));
    }
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return toLower(a.Path) < toLower(b.Path); });
    saveRelease(dir, files);
    std::cout << "blobs " << files.size() << "\n";
    return 0;
  }

  if (mode == "fetch") {
    int workers = argc > 3 ? std::stoi(argv[3]) : 4;
    auto rel = loadRelease(dir);
    fs::remove_all(game);
    fs::create_directories(game);
    Plan plan;
    plan.Need = rel.Files;
    for (auto& f : rel.Files) plan.ZBytes += f.ZSize, plan.Bytes += f.Size;
    FileFetcher fetcher(dir / "blobs");
    long before = peakRSSKiB();
    double t0 = now();
    // Three renames per blob: the partial file, the compressed file, the unpacked file.
    std::atomic<bool> done{false};
    std::thread watch([&] {
      int64_t next = 1000;
      double last = t0;
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (raws.load() / 3 >= next) {
          double t = now();
          std::printf("  blobs %lld-%lld: %.2f s, %.0f blobs/s\n", (long long)(next - 999), (long long)next, t - last,
                      1000 / (t - last));
          std::fflush(stdout);
          last = t;
          next += 1000;
        }
      }
    });
    detail::setOpHook(countRaw);
    auto st = Fetch(Cancel(), game, plan, fetcher, workers, nullptr);
    detail::setOpHook(nullptr);
    double t = now() - t0;
    done = true;
    watch.join();
    if (!st) {
      std::cerr << st.error().text() << "\n";
      return 1;
    }
    std::printf("fetch workers=%d blobs=%zu unpacked_MiB=%.0f seconds=%.3f MiB/s=%.1f peak_rss_MiB=%.1f (before %.1f)\n",
                workers, rel.Files.size(), double(plan.Bytes) / 1048576, t, double(plan.Bytes) / 1048576 / t,
                double(peakRSSKiB()) / 1024, double(before) / 1024);
    return 0;
  }

  if (mode == "apply") {
    auto rel = loadRelease(dir);
    Plan plan;
    plan.Need = rel.Files;
    for (auto& f : rel.Files) plan.Bytes += f.Size;
    auto s = LoadState(game);
    double t0 = now();
    auto st = Apply(game, rel, plan, *s, "windows");
    double t = now() - t0;
    if (!st) {
      std::cerr << st.error().text() << "\n";
      return 1;
    }
    std::printf("apply files=%zu MiB=%.0f seconds=%.3f MiB/s=%.1f\n", rel.Files.size(), double(plan.Bytes) / 1048576,
                t, double(plan.Bytes) / 1048576 / t);
    return 0;
  }
  return usage();
}
