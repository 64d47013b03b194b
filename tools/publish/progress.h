// Progress of long work (hashing, compressing, patching, checking, downloading): on a
// terminal one line rewritten in place with files and bytes done, the rate and the
// time left; elsewhere (a log, a pipe, CI) a plain line now and then and one at the
// end, so that a log holds no carriage returns and no thousand lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace tarnok::publish {

class Meter {
 public:
  // `files` and `bytes` are the totals of the work (0 bytes: counted in files only).
  Meter(std::ostream& out, bool terminal, std::string what, int64_t files, int64_t bytes);
  ~Meter() { finish(); }
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Adds work done; safe from several threads.
  void add(int64_t files, int64_t bytes);
  // A total learned late (a patch that is tried, then dropped).
  void grow(int64_t files, int64_t bytes);
  // Writes the last line (once).
  void finish();

 private:
  std::string line(bool last) const;
  void show(bool last);

  using Clock = std::chrono::steady_clock;
  std::mutex mu_;
  std::ostream& out_;
  bool terminal_;
  std::string what_;
  int64_t files_, bytes_, doneFiles_ = 0, doneBytes_ = 0;
  Clock::time_point start_ = Clock::now(), shown_{};
  size_t width_ = 0;
  bool finished_ = false;
};

// "1.5 MiB", "820 B".
std::string byteText(double bytes);

}  // namespace tarnok::publish
