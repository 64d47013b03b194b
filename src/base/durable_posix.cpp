/*
 * Writes, syncs and closes in that order and returns the first failure, so success means fsync
 * accepted all the data before the caller renames the file.
 */
#include "base/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/paths.h"
#include "base/strings.h"

namespace tarnok {

Status writeFileDurably(const std::filesystem::path& path, std::string_view data, bool ownerOnly) {
  const std::string name = pathToUTF8(path);
  auto fail = [&](const char* op, int e) { return Error::Code(cat(op, " ", name), std::error_code(e, std::system_category())); };
  // O_NOFOLLOW makes the open fail if the name itself is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, ownerOnly ? 0600 : 0644);
  if (fd < 0) return fail("write", errno);
  // The mode given to open counts only for a new file; an existing one is narrowed here.
  if (ownerOnly) (void)::fchmod(fd, 0600);
  const char* p = data.data();
  size_t left = data.size();
  int err = 0;
  while (left > 0 && !err) {
    ssize_t k = ::write(fd, p, left);
    // A signal may interrupt the write before any byte went out, so the same piece is tried again.
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) err = errno;
    else p += k, left -= size_t(k);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
  if (err) return fail("write", err);
  return {};
}

}  // namespace tarnok
