/*
 * Creates a file with access for its owner only and reports success only once the content is
 * flushed and closed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/paths.h"
#include "base/strings.h"
#include "publish.h"

namespace tarnok::publish {

Status createPrivateFile(const std::filesystem::path& file, const std::string& content) {
  // O_EXCL makes an existing name an error, even a symbolic link; giving the mode at creation
  // leaves no moment with wider access.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return Error::OS(cat("cannot create ", quote(pathToUTF8(file)), ": ", std::strerror(errno)), errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, as close and unlink may change errno.
      int e = errno;
      ::close(fd);
      ::unlink(file.c_str());
      return Error::OS(cat("cannot write ", quote(pathToUTF8(file)), ": ", std::strerror(e)), e);
    }
    // write may take only part of the content; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(file.c_str());
    return Error::OS(cat("cannot write ", quote(pathToUTF8(file)), ": ", std::strerror(e)), e);
  }
  return {};
}

}  // namespace tarnok::publish
