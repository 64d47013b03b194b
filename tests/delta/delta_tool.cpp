// The codec as a command for the benchmark (native, POSIX):
//   delta_tool gen DIR REC_MB ENT_MB      shard-shaped archives and their three updates
//   delta_tool encode SRC TGT PATCH       our patch; prints time and peak memory
//   delta_tool decode SRC PATCH OUT       our rebuild; prints time and peak memory
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "delta/vcdiff.h"
#include "shard_data.h"

using namespace tarnok;
using namespace tarnok::delta;
using namespace tarnok::delta::testing;

namespace {

class FileSource : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  // Seeking to the end moves the descriptor's offset, which does no harm here because readAt
  // passes an explicit offset to pread.
  int64_t size() const override { return int64_t(lseek(fd_, 0, SEEK_END)); }
  // Repeats pread until n bytes have arrived, so a result shorter than n means the end of the file
  // was reached, not that the system returned a partial read.
  Result<size_t> readAt(int64_t offset, void* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = pread(fd_, static_cast<char*>(buf) + got, n - got, off_t(offset + int64_t(got)));
      if (r < 0) return Error::Errno("pread", errno);
      if (r == 0) break;
      got += size_t(r);
    }
    return got;
  }

 private:
  int fd_;
};

class FileInput : public Input {
 public:
  explicit FileInput(int fd) : fd_(fd) {}
  // Makes a single system call, so it may return fewer bytes than asked; zero for a non-zero n
  // means the end of the input.
  Result<size_t> read(void* buf, size_t n) override {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) return Error::Errno("read", errno);
    return size_t(r);
  }

 private:
  int fd_;
};

// Writes through a buffer, as the updater's staging file does.
class FileOutput : public Output {
 public:
  explicit FileOutput(int fd) : fd_(fd) { buf_.reserve(kBuf); }
  // A destructor cannot report a failed write, so callers flush explicitly first and check the
  // status. After that the buffer is empty and this call writes nothing.
  ~FileOutput() override { (void)flush(); }
  Status write(const void* p, size_t n) override {
    // Flushing before a piece that would not fit keeps bytes in order and the buffer within its
    // reserved size. With 600 KiB held, a 500 KiB write first empties the buffer and is then
    // stored. A piece of kBuf or more always finds the buffer empty here and goes straight to the
    // file.
    if (buf_.size() + n > kBuf) TARNOK_TRY(flush());
    if (n >= kBuf) return put(p, n);
    buf_.insert(buf_.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
    return {};
  }
  Status flush() {
    Status s = put(buf_.data(), buf_.size());
    // Cleared even when the write failed, so the destructor does not send the same bytes a second
    // time.
    buf_.clear();
    return s;
  }

 private:
  static constexpr size_t kBuf = 1 << 20;
  Status put(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    // write may accept only part of the data, so the loop advances by what was taken until nothing
    // remains.
    while (n > 0) {
      ssize_t w = ::write(fd_, c, n);
      if (w < 0) return Error::Errno("write", errno);
      c += w, n -= size_t(w);
    }
    return {};
  }
  int fd_;
  std::vector<char> buf_;
};

int openIn(const char* p) {
  int fd = open(p, O_RDONLY);
  if (fd < 0) std::perror(p), std::exit(2);
  return fd;
}
int openOut(const char* p) {
  int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::perror(p), std::exit(2);
  return fd;
}

void save(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), std::streamsize(data.size()));
}

// Rewrites about `share` of the bytes in entry-sized stretches of new content.
void touchEntries(std::string& data, uint64_t seed, double share) {
  Rng r(seed);
  // For 1 MiB and a share of 0.01 the budget is 10485 bytes. Stretches may overlap, so fewer
  // distinct bytes than that can change.
  size_t budget = size_t(double(data.size()) * share);
  while (budget > 0) {
    size_t len = std::min<size_t>(budget, 64 + r.below(16384));
    // The data must be longer than the stretch, or the modulo would have no valid range. The
    // replacement has the same length, so the file size stays put.
    size_t at = size_t(r.next() % (data.size() - len));
    std::string fresh = entries(r.next(), len);
    data.replace(at, len, fresh);
    budget -= len;
  }
}

// The seeds are constants, so equal sizes give identical files on every run and measurements can
// be compared.
int gen(const std::string& dir, size_t recMB, size_t entMB) {
  const size_t mib = size_t(1) << 20;
  {
    std::string old = records(11, recMB * mib / kRecordSize);
    save(dir + "/rec.old", old);
    std::string t = old;
    touchRecords(t, 12, 0.01);
    save(dir + "/rec.inplace", t);
    // Dividing and multiplying again rounds the middle down to a record boundary. For 1 MiB there
    // are 5349 records; half of their 1048404 bytes is 524202, which rounds to 524104, so the
    // insertion splits no record.
    const size_t mid = old.size() / 2 / kRecordSize * kRecordSize;
    save(dir + "/rec.insert", old.substr(0, mid) + records(13, mib / kRecordSize) + old.substr(mid));
    save(dir + "/rec.append", old + records(14, mib / kRecordSize));
  }
  {
    std::string old = entries(21, entMB * mib);
    save(dir + "/ent.old", old);
    std::string t = old;
    touchEntries(t, 22, 0.01);
    save(dir + "/ent.inplace", t);
    // Unlike the record file, this one is cut at its plain midpoint, which may fall inside an
    // entry.
    save(dir + "/ent.insert", old.substr(0, old.size() / 2) + entries(23, mib) + old.substr(old.size() / 2));
    save(dir + "/ent.append", old + entries(24, mib));
  }
  return 0;
}

// Ends the process with status 1 on failure, so the return after each call is reached only on
// success. std::exit does not destroy main's locals, so FileOutput's destructor does not run then.
void report(const char* what, std::chrono::steady_clock::time_point t0, const Status& st) {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().text().c_str());
    std::exit(1);
  }
  // Linux gives ru_maxrss in KiB, hence the division. It is the peak of the whole process, not of
  // the codec alone.
  std::printf("%s seconds=%.3f peak_rss_mib=%.1f\n", what, secs, double(ru.ru_maxrss) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "gen" && argc == 5) return gen(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
  if (cmd == "encode" && argc == 5) {
    FileSource src(openIn(argv[2]));
    FileInput tgt(openIn(argv[3]));
    FileOutput out(openOut(argv[4]));
    // The clock starts once the files are open and stops after the flush, so the time includes
    // writing out the last buffered bytes.
    auto t0 = std::chrono::steady_clock::now();
    Status st = Encode(Cancel(), src, tgt, out);
    if (st) st = out.flush();
    report("encode", t0, st);
    return 0;
  }
  if (cmd == "decode" && argc == 5) {
    FileSource src(openIn(argv[2]));
    FileInput patch(openIn(argv[3]));
    FileOutput out(openOut(argv[4]));
    auto t0 = std::chrono::steady_clock::now();
    Status st = Decode(Cancel(), src, patch, out);
    // Flushes only after success, so a codec error is not overwritten by the status of the flush.
    if (st) st = out.flush();
    report("decode", t0, st);
    return 0;
  }
  std::fprintf(stderr, "usage: delta_tool gen DIR REC_MB ENT_MB | encode SRC TGT PATCH | decode SRC PATCH OUT\n");
  return 2;
}
