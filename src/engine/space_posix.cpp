// Natively there are no sharing rules to probe; processes come from /proc.
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "base/paths.h"
#include "engine/space.h"

namespace tarnok::engine {

int64_t freeBytes(const std::filesystem::path& dir) {
  struct statvfs v;
  // checkSpaceWith lets -1 through as unknown.
  if (statvfs(dir.c_str(), &v) != 0) return -1;
  // f_bavail leaves out blocks reserved for root, and counts in units of f_frsize. Both are
  // widened before multiplying so the product is formed in 64 bits.
  return int64_t(v.f_bavail) * int64_t(v.f_frsize);
}

namespace detail {

bool heldOpen(const Root&, std::string_view) { return false; }

std::vector<std::string> processImages() {
  std::vector<std::string> out;
  std::error_code ec;
  std::string self = std::to_string(getpid());
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = e.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::error_code ec2;
    auto exe = std::filesystem::read_symlink(e.path() / "exe", ec2);
    // The link is unreadable for kernel threads and often for other users' processes; those are
    // left out.
    if (!ec2) out.push_back(exe.string());
  }
  return out;
}

std::string selfImage() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

}  // namespace detail
}  // namespace tarnok::engine
