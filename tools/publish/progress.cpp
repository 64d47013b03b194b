#include "progress.h"

#include <cstdio>

#include "base/strings.h"

namespace tarnok::publish {

namespace {

// A terminal line changes often enough to look alive, not so often that drawing costs.
constexpr auto kTerminalEvery = std::chrono::milliseconds(200);
// A log gets a line when a long step is still going.
constexpr auto kPlainEvery = std::chrono::seconds(10);

std::string duration(double s) {
  auto t = static_cast<long long>(s + 0.5);
  char buf[32];
  if (t >= 3600) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
  else std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
  return buf;
}

}  // namespace

std::string byteText(double b) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (b >= 1024 && u < 4) b /= 1024, ++u;
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof buf, "%.0f B", b);
  else std::snprintf(buf, sizeof buf, "%.1f %s", b, units[u]);
  return buf;
}

Meter::Meter(std::ostream& out, bool terminal, std::string what, int64_t files, int64_t bytes)
    : out_(out), terminal_(terminal), what_(std::move(what)), files_(files), bytes_(bytes) {}

void Meter::add(int64_t files, int64_t bytes) {
  std::lock_guard l(mu_);
  doneFiles_ += files;
  doneBytes_ += bytes;
  auto now = Clock::now();
  Clock::duration every = terminal_ ? Clock::duration(kTerminalEvery) : Clock::duration(kPlainEvery);
  // A log's first line comes only once the step has taken a while.
  if (now - shown_ >= every && (terminal_ || now - start_ >= every)) show(false);
}

void Meter::grow(int64_t files, int64_t bytes) {
  std::lock_guard l(mu_);
  files_ += files;
  bytes_ += bytes;
}

void Meter::finish() {
  std::lock_guard l(mu_);
  if (finished_) return;
  finished_ = true;
  show(true);
}

std::string Meter::line(bool last) const {
  double secs = std::chrono::duration<double>(Clock::now() - start_).count();
  std::string s = cat(what_, ": ", doneFiles_, "/", files_, " files");
  if (bytes_ > 0) s += cat(", ", byteText(double(doneBytes_)), " of ", byteText(double(bytes_)));
  if (last) return cat(s, " in ", duration(secs));
  if (secs > 0.05 && doneBytes_ > 0) {
    double rate = double(doneBytes_) / secs;
    s += cat(", ", byteText(rate), "/s");
    if (bytes_ > doneBytes_) s += cat(", ", duration(double(bytes_ - doneBytes_) / rate), " left");
  } else if (secs > 0.05 && doneFiles_ > 0 && files_ > doneFiles_) {
    s += cat(", ", duration(secs * double(files_ - doneFiles_) / double(doneFiles_)), " left");
  }
  return s;
}

void Meter::show(bool last) {
  shown_ = Clock::now();
  std::string s = line(last);
  if (!terminal_) {
    out_ << s << "\n" << std::flush;
    return;
  }
  // Rewrites the line in place; spaces clear what a longer earlier line left.
  size_t pad = width_ > s.size() ? width_ - s.size() : 0;
  width_ = s.size();
  out_ << "\r" << s << std::string(pad, ' ') << (last ? "\n" : "") << std::flush;
}

}  // namespace tarnok::publish
