// The confined folder handle over a directory descriptor: every name is resolved
// part by part beneath it with O_NOFOLLOW, so no link is ever followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/paths.h"
#include "base/strings.h"
#include "engine/root.h"

namespace tarnok::engine {

namespace {

std::string sysText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);  // GNU form: returns the text
}

// e is passed by value, so a caller's errno is read before building the text can change it.
Error osErr(std::string_view op, std::string_view name, int e) {
  return Error::OS(cat(op, " ", name, ": ", sysText(e)), e);
}

// For a link that is the last part of a name. It carries ELOOP as its system error, while a link
// further up goes through linkOnTheWay and carries an ErrLinkInside.
Error linkErr(std::string_view op, std::string_view name) {
  return Error::OS(cat(op, " ", name, ": cesta vede přes odkaz"), ELOOP);
}

// Sole owner of a descriptor; a copy would close it twice. Folders are shared through
// shared_ptr<Fd> instead, and the last holder closes them.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  if (S_ISREG(st.st_mode)) fi.type = FileType::Regular;
  else if (S_ISDIR(st.st_mode)) fi.type = FileType::Directory;
  else if (S_ISLNK(st.st_mode)) fi.type = FileType::Symlink;
  else fi.type = FileType::Other;
  fi.size = st.st_size;
  // Seconds and nanoseconds in one number: 5 s and 7 ns give 5000000007.
  fi.mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Looks at the owner's write bit alone, not at whether this process may write: mode 0444 is
  // read-only, 0644 is not.
  fi.readOnly = (st.st_mode & S_IWUSR) == 0;
  return fi;
}

// Joins the first n parts: a, b, c with n = 2 give "a/b", the form of the cache key.
std::string join(const std::vector<std::string>& parts, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    if (i) s += '/';
    s += parts[i];
  }
  return s;
}

// Removes name beneath dirfd with everything in it, never following a link.
int removeAllAt(int parent, const char* name) {
  detail::opHook("remove");
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
  // The plain unlink above removes files and links themselves. For a folder it fails with EISDIR
  // on Linux or EPERM by POSIX, so only these two lead on to the recursion.
  if (errno != EISDIR && errno != EPERM) return errno;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  // On success the DIR takes over fd and closedir closes it; only a failed fdopendir leaves fd to
  // be closed here.
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return e;
  }
  int first = 0;
  // Names are gathered before anything is deleted, since what readdir returns for a folder changed
  // during the listing is unspecified.
  std::vector<std::string> names;
  while (dirent* de = readdir(d)) {
    if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
    names.emplace_back(de->d_name);
  }
  // A failing child does not stop the others. The first error is kept, because the folder's own
  // removal would then fail as not empty and hide the cause.
  for (auto& n : names)
    if (int e = removeAllAt(dirfd(d), n.c_str()); e && !first) first = e;
  closedir(d);
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first) first = errno;
  return first;
}

}  // namespace

// Holds the root's descriptor and a cache of one parent folder. fd and dir are set once by Open;
// mu guards the cache fields, which change together.
struct Root::Impl {
  int fd = -1;
  std::filesystem::path dir;
  // The last parent folder resolved: files of one folder usually come together.
  std::mutex mu;
  std::string cacheKey;
  std::shared_ptr<Fd> cacheFd;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Must run when a folder may have moved or gone: the cached descriptor follows the folder, not
  // its name, so after renaming a to b the key "a" would still lead into b. Callers holding a
  // Resolved keep their own reference.
  void forget() {
    std::lock_guard lk(mu);
    cacheKey.clear();
    cacheFd.reset();
  }

  // The folder that holds the last part of a name, and that part ("" for the root).
  struct Resolved {
    // Keeps dirfd open even when the cache drops the folder; null when dirfd is the root's own
    // descriptor. dirfd is borrowed, so it must not be used after this is gone.
    std::shared_ptr<Fd> hold;
    int dirfd = -1;
    std::string last;
  };

  // A listing of the folder name beneath the root, never through a link.
  Result<DIR*> openListing(std::string_view name) {
    auto r = resolve("open", name);
    if (!r) return r.error();
    // Opening "." gives the root a fresh descriptor, so the listing has its own position and
    // closedir leaves Impl::fd open. The caller owns the returned DIR.
    int fd = openat(r->dirfd, r->last.empty() ? "." : r->last.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return osErr("open", name, errno);
    DIR* d = fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      return osErr("open", name, e);
    }
    return d;
  }

  // Opens the folders above the last part and leaves that part unopened: "a/b/c.bin" gives dirfd
  // on a/b and last "c.bin". Whether the last part is a link is therefore for each caller to
  // handle, through no-follow flags or a check.
  Result<Resolved> resolve(std::string_view op, std::string_view name) {
    auto parts = detail::splitConfined(name);
    if (!parts) {
      // splitConfined rejects an empty name, but here it stands for the root, as "." does. Callers
      // see an empty last and either act on dirfd itself or refuse.
      if (name == "." || name.empty()) return Resolved{nullptr, fd, ""};
      return parts.error().Wrap(op);
    }
    Resolved r;
    r.dirfd = fd;
    if (parts->empty()) return r;
    r.last = parts->back();
    size_t n = parts->size() - 1;
    if (n == 0) return r;
    std::string key = join(*parts, n);
    {
      std::lock_guard lk(mu);
      if (cacheFd && cacheKey == key) {
        // Copied under the lock, so the folder stays open for this caller even if another thread
        // replaces the cache next.
        r.hold = cacheFd;
        r.dirfd = cacheFd->fd;
        return r;
      }
    }
    std::shared_ptr<Fd> cur;
    int curfd = fd;
    for (size_t i = 0; i < n; i++) {
      int nfd = openat(curfd, (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (nfd < 0) {
        int e = errno;
        struct stat st;
        // Opening a link with these flags can fail with either number, and ENOTDIR also comes from
        // an ordinary file, so the entry itself is examined. e was saved first because fstatat may
        // overwrite errno.
        if ((e == ELOOP || e == ENOTDIR) &&
            fstatat(curfd, (*parts)[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return detail::linkOnTheWay(op, name, *parts, i);
        return osErr(op, name, e);
      }
      // Replacing cur closes the folder above, which is no longer needed once nfd is open.
      cur = std::make_shared<Fd>(nfd);
      curfd = nfd;
    }
    {
      std::lock_guard lk(mu);
      cacheKey = key;
      cacheFd = cur;
    }
    r.hold = cur;
    r.dirfd = curfd;
    return r;
  }
};

Root::Root() = default;
Root::Root(Root&&) noexcept = default;
Root& Root::operator=(Root&&) noexcept = default;
Root::~Root() = default;

Result<Root> Root::Open(const std::filesystem::path& dir) {
  // Without O_NOFOLLOW the folder itself may be reached through a link, and the
  // refuseLinkedFolders switch is not consulted. Confinement starts beneath this descriptor.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osErr("open", pathToUTF8(dir), errno);
  Root r;
  r.impl_ = std::make_shared<Impl>();
  r.impl_->fd = fd;
  r.impl_->dir = dir;
  return r;
}

Result<Root> Root::Make(const std::filesystem::path& dir) {
  std::error_code ec;
  // ec is not examined: if the folder could not be made, Open fails and reports that.
  std::filesystem::create_directories(dir, ec);
  return Open(dir);
}

const std::filesystem::path& Root::dir() const { return impl_->dir; }

// There are no sharing modes here: the same as openRead.
Result<OpenFile> Root::openHeld(std::string_view name) const { return openRead(name); }

Result<OpenFile> Root::openRead(std::string_view name) const {
  // Counted before the attempt, so failed opens are included.
  detail::countReadOpen();
  auto r = impl_->resolve("open", name);
  if (!r) return r.error();
  if (r->last.empty()) return osErr("open", name, EISDIR);
  // Non-blocking so that a named pipe cannot hang the open; cleared at once.
  int fd = openat(r->dirfd, r->last.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    struct stat st;
    if (e == ELOOP && fstatat(r->dirfd, r->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return linkErr("open", name);
    return osErr("open", name, e);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  OpenFile f;
  f.fd_ = fd;
  f.name_ = std::string(name);
  return f;
}

Result<OpenFile> Root::create(std::string_view name, int perm) const {
  detail::opHook("create");
  auto r = impl_->resolve("open", name);
  if (!r) return r.error();
  if (r->last.empty()) return osErr("open", name, EISDIR);
  // O_EXCL makes an existing name fail, even a dangling link, so nothing is overwritten. The
  // process umask still reduces perm.
  int fd = openat(r->dirfd, r->last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return osErr("open", name, errno);
  OpenFile f;
  f.fd_ = fd;
  f.name_ = std::string(name);
  return f;
}

Result<OpenFile> Root::openAppend(std::string_view name) const {
  auto r = impl_->resolve("open", name);
  if (!r) return r.error();
  if (r->last.empty()) return osErr("open", name, EISDIR);
  int fd = openat(r->dirfd, r->last.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return e == ELOOP ? linkErr("open", name) : osErr("open", name, e);
  }
  OpenFile f;
  // f owns the descriptor from here, so the error returns below close it.
  f.fd_ = fd;
  f.name_ = std::string(name);
  struct stat st;
  if (fstat(fd, &st) != 0) return osErr("open", name, errno);
  // The count comes from the open descriptor, so it describes the very file that would be written,
  // whatever happens to its name.
  if (st.st_nlink > 1) return Error::New(cat("open ", name, ": soubor má i jiný název (hard link)"));
  return f;
}

Result<FileInfo> Root::lstat(std::string_view name) const {
  auto r = impl_->resolve("lstat", name);
  if (!r) return r.error();
  struct stat st;
  int rc = r->last.empty() ? fstat(r->dirfd, &st) : fstatat(r->dirfd, r->last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return osErr("lstat", name, errno);
  return infoOf(st);
}

Status Root::rename(std::string_view from, std::string_view to) const {
  detail::opHook("rename");
  auto op = cat("rename ", from);
  auto a = impl_->resolve(op, from);
  if (!a) return a.error();
  // Resolving the second name may replace the one cached folder; a's hold keeps the source folder
  // open meanwhile.
  auto b = impl_->resolve(op, to);
  if (!b) return b.error();
  if (a->last.empty() || b->last.empty()) return osErr(op, to, EBUSY);
  if (renameat(a->dirfd, a->last.c_str(), b->dirfd, b->last.c_str()) != 0) {
    int e = errno;
    // errno was saved first, since dropping the cache may close a descriptor and change it.
    impl_->forget();
    return Error::OS(cat("rename ", from, " ", to, ": ", sysText(e)), e);
  }
  impl_->forget();
  return {};
}

Status Root::rename(OpenFile& f, std::string_view to) const {
  // The move goes by name, so f.name_ must still be the file's name under this root. The
  // descriptor stays valid across the rename, and name_ changes only on success.
  TARNOK_TRY(rename(f.name_, to));
  f.name_ = std::string(to);
  return {};
}

Status Root::remove(std::string_view name) const {
  detail::opHook("remove");
  auto r = impl_->resolve("remove", name);
  if (!r) return r.error();
  if (r->last.empty()) return osErr("remove", name, EBUSY);
  // The entry may be the cached folder itself. r's own hold keeps dirfd usable afterwards.
  impl_->forget();
  if (unlinkat(r->dirfd, r->last.c_str(), 0) == 0) return {};
  int e = errno;
  if (e == EISDIR || e == EPERM) {
    if (unlinkat(r->dirfd, r->last.c_str(), AT_REMOVEDIR) == 0) return {};
    // ENOTDIR means the entry was no folder, so the first error stands: a file that may not be
    // deleted reports EPERM. A folder with contents reports ENOTEMPTY from the second call
    // instead.
    if (errno != ENOTDIR) e = errno;
  }
  return osErr("remove", name, e);
}

Status Root::removeAll(std::string_view name) const {
  auto r = impl_->resolve("remove", name);
  // A missing parent means the name is missing too, which counts as success.
  if (!r) return notFound(r.error()) ? Status{} : Status{r.error()};
  if (r->last.empty()) return osErr("remove", name, EBUSY);
  impl_->forget();
  if (int e = removeAllAt(r->dirfd, r->last.c_str())) return osErr("remove", name, e);
  return {};
}

Status Root::mkdirAll(std::string_view name, int perm) const {
  auto parts = detail::splitConfined(name);
  if (!parts) return parts.error().Wrap("mkdir");
  std::shared_ptr<Fd> cur;
  int curfd = impl_->fd;
  for (size_t i = 0; i < parts->size(); i++) {
    const std::string& p = (*parts)[i];
    // EEXIST may also mean a file or a link; the openat below turns those away. perm applies to
    // newly made folders, and existing ones keep their mode.
    if (mkdirat(curfd, p.c_str(), perm) != 0 && errno != EEXIST) return osErr("mkdir", name, errno);
    int nfd = openat(curfd, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (nfd < 0) {
      int e = errno;
      struct stat st;
      if (fstatat(curfd, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return detail::linkOnTheWay("mkdir", name, *parts, i);
      return osErr("mkdir", name, e);
    }
    cur = std::make_shared<Fd>(nfd);
    curfd = nfd;
  }
  return {};
}

Status Root::chmod(std::string_view name, int perm) const {
  auto r = impl_->resolve("chmod", name);
  if (!r) return r.error();
  struct stat st;
  const char* n = r->last.empty() ? "." : r->last.c_str();
  if (fstatat(r->dirfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) return osErr("chmod", name, errno);
  // fchmodat with flags 0 follows links, so a link has to be refused before that call.
  if (S_ISLNK(st.st_mode)) return linkErr("chmod", name);
  if (fchmodat(r->dirfd, n, perm, 0) != 0) return osErr("chmod", name, errno);
  return {};
}

Result<std::vector<DirEntry>> Root::readDir(std::string_view name) const {
  auto listing = impl_->openListing(name);
  if (!listing) return listing.error();
  DIR* d = *listing;
  std::vector<DirEntry> out;
  while (dirent* de = readdir(d)) {
    if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
    DirEntry e;
    e.name = de->d_name;
    switch (de->d_type) {
      case DT_REG: e.type = FileType::Regular; break;
      case DT_DIR: e.type = FileType::Directory; break;
      case DT_LNK: e.type = FileType::Symlink; break;
      // Some file systems do not give the type with the name, so the entry is examined. If that
      // fails, the type stays Other and the entry is still listed.
      case DT_UNKNOWN: {
        struct stat st;
        if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) e.type = infoOf(st).type;
        break;
      }
      default: e.type = FileType::Other;
    }
    out.push_back(std::move(e));
  }
  closedir(d);
  return out;
}

Result<std::vector<DirInfo>> Root::readDirInfo(std::string_view name) const {
  auto listing = impl_->openListing(name);
  if (!listing) return listing.error();
  DIR* d = *listing;
  std::vector<DirInfo> out;
  int err = 0;
  errno = 0;
  while (dirent* de = readdir(d)) {
    if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
    struct stat st;
    if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      // Any other failure discards the partial listing. The number is kept in err because closedir
      // may change errno.
      err = errno;
      break;
    }
    out.push_back({de->d_name, infoOf(st)});
  }
  closedir(d);
  if (err) return osErr("lstat", name, err);
  return out;
}

Result<std::filesystem::path> Root::fullPath(std::string_view name) const {
  // Resolving checks that the parent folders exist and are not links; the last part need not
  // exist. The path is then built from the cleaned parts: "a/../b" under /g gives /g/b, and an
  // empty name gives /g.
  auto r = impl_->resolve("open", name);
  if (!r) return r.error();
  auto parts = detail::splitConfined(name);
  std::filesystem::path p = impl_->dir;
  if (parts)
    for (auto& s : *parts) p /= s;
  return p;
}

bool notFound(const Error& e) {
  auto c = e.osError();
  // Only ENOENT counts: a file standing where a parent folder is expected gives ENOTDIR and is not
  // "missing".
  return c && *c == ENOENT;
}

// ---- OpenFile

OpenFile::OpenFile(OpenFile&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is closed first and any error of that close is lost; call close()
    // beforehand where it matters. The source gives up its descriptor so that it is closed once.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}
OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}
bool OpenFile::isOpen() const { return fd_ >= 0; }

Result<size_t> OpenFile::read(void* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return size_t(k);
    // A signal that interrupts the call before any data arrives is no failure, so the read is
    // repeated.
    if (errno != EINTR) return osErr("read", name_, errno);
  }
}

Result<size_t> OpenFile::readAt(int64_t offset, void* buf, size_t n) {
  for (;;) {
    ssize_t k = ::pread(fd_, buf, n, off_t(offset));
    if (k >= 0) return size_t(k);
    if (errno != EINTR) return osErr("read", name_, errno);
  }
}

Status OpenFile::write(const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t k = ::write(fd_, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return osErr("write", name_, errno);
    }
    // The system may take fewer bytes than asked: of 10 bytes with 4 written, the next round
    // offers the remaining 6. After an error, part of the data may already be in the file.
    p += k;
    n -= size_t(k);
  }
  return {};
}

Result<FileInfo> OpenFile::stat() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return osErr("stat", name_, errno);
  return infoOf(st);
}

Result<uint64_t> OpenFile::fileId() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return osErr("stat", name_, errno);
  return uint64_t(st.st_ino);
}

Status OpenFile::chmod(int perm) {
  if (fchmod(fd_, perm) != 0) return osErr("chmod", name_, errno);
  return {};
}

Status OpenFile::sync() {
  detail::countFlush();
  if (::fsync(fd_) != 0) return osErr("flush", name_, errno);
  return {};
}

Status OpenFile::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared whatever close returned, because Linux frees the descriptor even on an error and a
  // second close could hit a file opened since. A repeated close() returns success.
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return osErr("close", name_, errno);
  return {};
}

}  // namespace tarnok::engine
