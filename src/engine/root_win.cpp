// The confined folder handle on Windows: names become "\\?\" paths below the folder
// (long paths included), and every part on the way is checked not to be a reparse
// point (symbolic link, junction, mount point) before the call, which then itself
// does not follow one at the last part.
#include <windows.h>

#include <mutex>

#include "base/paths.h"
#include "base/strings.h"
#include "engine/root.h"

namespace tarnok::engine {

namespace {

std::string sysText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0)
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s;
  if (n && buf) s = narrow(std::wstring_view(buf, n));
  LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  if (s.empty()) s = cat("Windows error ", code);
  return s;
}

Error osErr(std::string_view op, std::string_view name, DWORD code) {
  return Error::OS(cat(op, " ", name, ": ", sysText(code)), long(code));
}

Error linkErr(std::string_view op, std::string_view name) {
  return Error::OS(cat(op, " ", name, ": cesta vede přes odkaz"), long(ERROR_CANT_ACCESS_FILE));
}

int64_t unixNanos(FILETIME ft) {
  int64_t t = (int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - 116444736000000000LL) * 100;
}

FileType typeOf(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return FileType::Symlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileType::Directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileType::Other;
  return FileType::Regular;
}

// Deletes p with everything in it, never entering a reparse point.
DWORD removeTree(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? 0 : e;
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
    return DeleteFileW(p.c_str()) ? 0 : GetLastError();
  }
  DWORD first = 0;
  if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW((p + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        if (DWORD e = removeTree(p + L"\\" + n); e && !first) first = e;
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
  }
  if (!RemoveDirectoryW(p.c_str())) {
    DWORD e = GetLastError();
    if (!first && e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) first = e;
  }
  return first;
}

}  // namespace

struct Root::Impl {
  std::filesystem::path dir;
  std::wstring prefix;  // "\\?\C:\games\Tarnok", no trailing separator

  struct Resolved {
    std::wstring path;  // full path of the name
    std::string last;   // "" for the root itself
  };

  // Builds the full path and makes sure no folder on the way is a reparse point.
  Result<Resolved> resolve(std::string_view op, std::string_view name, bool checkLast = false) const {
    Resolved r;
    r.path = prefix;
    if (name == "." || name.empty()) return r;
    auto parts = detail::splitConfined(name);
    if (!parts) return parts.error().Wrap(op);
    for (size_t i = 0; i < parts->size(); i++) {
      r.path += L'\\';
      r.path += widen((*parts)[i]);
      if (i + 1 < parts->size() || checkLast) {
        DWORD a = GetFileAttributesW(r.path.c_str());
        if (a == INVALID_FILE_ATTRIBUTES) continue;  // missing: the call itself reports it
        if (a & FILE_ATTRIBUTE_REPARSE_POINT) return linkErr(op, name);
      }
    }
    if (!parts->empty()) r.last = parts->back();
    return r;
  }
};

Root::Root() = default;
Root::Root(Root&&) noexcept = default;
Root& Root::operator=(Root&&) noexcept = default;
Root::~Root() = default;

Result<Root> Root::Open(const std::filesystem::path& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) abs = dir;
  std::wstring w = widen(cleanWindowsPath(pathToUTF8(abs)));
  std::wstring prefix;
  if (w.rfind(L"\\\\?\\", 0) == 0) prefix = w;
  else if (w.rfind(L"\\\\", 0) == 0) prefix = L"\\\\?\\UNC\\" + w.substr(2);
  else prefix = L"\\\\?\\" + w;
  while (!prefix.empty() && prefix.back() == L'\\') prefix.pop_back();
  DWORD a = GetFileAttributesW((prefix + L"\\").c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return osErr("open", pathToUTF8(dir), GetLastError());
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return osErr("open", pathToUTF8(dir), ERROR_DIRECTORY);
  Root r;
  r.impl_ = std::make_shared<Impl>();
  r.impl_->dir = dir;
  r.impl_->prefix = prefix;
  return r;
}

const std::filesystem::path& Root::dir() const { return impl_->dir; }

namespace {
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}

Result<OpenFile> Root::openRead(std::string_view name) const {
  detail::countReadOpen();
  auto r = impl_->resolve("open", name);
  if (!r) return r.error();
  HANDLE h = CreateFileW(r->path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return osErr("open", name, GetLastError());
  BY_HANDLE_FILE_INFORMATION bi;
  if (GetFileInformationByHandle(h, &bi) && (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    return linkErr("open", name);
  }
  OpenFile f;
  f.h_ = h;
  f.name_ = std::string(name);
  return f;
}

Result<OpenFile> Root::create(std::string_view name, int perm) const {
  detail::opHook("create");
  auto r = impl_->resolve("open", name);
  if (!r) return r.error();
  HANDLE h = CreateFileW(r->path.c_str(), GENERIC_WRITE | GENERIC_READ, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osErr("open", name, GetLastError());
  OpenFile f;
  f.h_ = h;
  f.name_ = std::string(name);
  return f;
}

Result<OpenFile> Root::openAppend(std::string_view name) const {
  auto r = impl_->resolve("open", name, true);
  if (!r) return r.error();
  HANDLE h = CreateFileW(r->path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osErr("open", name, GetLastError());
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    return osErr("seek", name, e);
  }
  OpenFile f;
  f.h_ = h;
  f.name_ = std::string(name);
  return f;
}

Result<FileInfo> Root::lstat(std::string_view name) const {
  auto r = impl_->resolve("lstat", name);
  if (!r) return r.error();
  WIN32_FILE_ATTRIBUTE_DATA d;
  std::wstring p = r->last.empty() ? r->path + L"\\" : r->path;
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) return osErr("lstat", name, GetLastError());
  FileInfo fi;
  fi.type = typeOf(d.dwFileAttributes);
  fi.size = (int64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  fi.mtime = unixNanos(d.ftLastWriteTime);
  fi.readOnly = d.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
  return fi;
}

Status Root::rename(std::string_view from, std::string_view to) const {
  detail::opHook("rename");
  auto op = cat("rename ", from);
  auto a = impl_->resolve(op, from);
  if (!a) return a.error();
  auto b = impl_->resolve(op, to);
  if (!b) return b.error();
  if (MoveFileExW(a->path.c_str(), b->path.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  DWORD e = GetLastError();
  if (e == ERROR_ACCESS_DENIED) {
    // Replacing a file that another program holds without delete sharing fails with
    // "access denied"; a delete probe tells that apart from a real permission problem.
    HANDLE h = CreateFileW(b->path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD pe = GetLastError();
      if (pe == ERROR_SHARING_VIOLATION || pe == ERROR_LOCK_VIOLATION) e = pe;
    } else {
      CloseHandle(h);
    }
  }
  return Error::OS(cat("rename ", from, " ", to, ": ", sysText(e)), long(e));
}

Status Root::remove(std::string_view name) const {
  detail::opHook("remove");
  auto r = impl_->resolve("remove", name);
  if (!r) return r.error();
  if (r->last.empty()) return osErr("remove", name, ERROR_BUSY);
  if (DeleteFileW(r->path.c_str())) return {};
  DWORD e = GetLastError();
  DWORD a = GetFileAttributesW(r->path.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
    if (RemoveDirectoryW(r->path.c_str())) return {};
    e = GetLastError();
  }
  return osErr("remove", name, e);
}

Status Root::removeAll(std::string_view name) const {
  auto r = impl_->resolve("remove", name);
  if (!r) return notFound(r.error()) ? Status{} : Status{r.error()};
  if (r->last.empty()) return osErr("remove", name, ERROR_BUSY);
  if (DWORD e = removeTree(r->path)) return osErr("remove", name, e);
  return {};
}

Status Root::mkdirAll(std::string_view name, int perm) const {
  auto parts = detail::splitConfined(name);
  if (!parts) return parts.error().Wrap("mkdir");
  std::wstring p = impl_->prefix;
  for (auto& s : *parts) {
    p += L'\\';
    p += widen(s);
    if (CreateDirectoryW(p.c_str(), nullptr)) continue;
    DWORD e = GetLastError();
    DWORD a = GetFileAttributesW(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return osErr("mkdir", name, e);
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return linkErr("mkdir", name);
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return osErr("mkdir", name, e);
  }
  return {};
}

Status Root::chmod(std::string_view name, int perm) const {
  auto r = impl_->resolve("chmod", name, true);
  if (!r) return r.error();
  DWORD a = GetFileAttributesW(r->path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return osErr("chmod", name, GetLastError());
  DWORD want = (perm & 0200) ? (a & ~FILE_ATTRIBUTE_READONLY) : (a | FILE_ATTRIBUTE_READONLY);
  if (want == 0) want = FILE_ATTRIBUTE_NORMAL;
  if (want != a && !SetFileAttributesW(r->path.c_str(), want)) return osErr("chmod", name, GetLastError());
  return {};
}

Result<std::vector<DirEntry>> Root::readDir(std::string_view name) const {
  auto r = impl_->resolve("open", name, true);
  if (!r) return r.error();
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW((r->path + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return osErr("open", name, GetLastError());
  std::vector<DirEntry> out;
  do {
    std::wstring n = fd.cFileName;
    if (n == L"." || n == L"..") continue;
    out.push_back({narrow(n), typeOf(fd.dwFileAttributes)});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

Result<std::filesystem::path> Root::fullPath(std::string_view name) const {
  auto r = impl_->resolve("open", name);
  if (!r) return r.error();
  return std::filesystem::path(r->path);
}

bool notFound(const Error& e) {
  auto c = e.osError();
  return c && (*c == ERROR_FILE_NOT_FOUND || *c == ERROR_PATH_NOT_FOUND);
}

// ---- OpenFile

OpenFile::OpenFile(OpenFile&& o) noexcept : h_(o.h_), name_(std::move(o.name_)) { o.h_ = nullptr; }
OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (h_) CloseHandle(h_);
    h_ = o.h_;
    name_ = std::move(o.name_);
    o.h_ = nullptr;
  }
  return *this;
}
OpenFile::~OpenFile() {
  if (h_) CloseHandle(h_);
}
bool OpenFile::isOpen() const { return h_ != nullptr; }

Result<size_t> OpenFile::read(void* buf, size_t n) {
  DWORD got = 0;
  DWORD want = n > (1u << 30) ? (1u << 30) : DWORD(n);
  if (!ReadFile(h_, buf, want, &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t(0);
    return osErr("read", name_, e);
  }
  return size_t(got);
}

Status OpenFile::write(const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    DWORD put = 0;
    DWORD want = n > (1u << 30) ? (1u << 30) : DWORD(n);
    if (!WriteFile(h_, p, want, &put, nullptr)) return osErr("write", name_, GetLastError());
    p += put;
    n -= put;
  }
  return {};
}

Result<FileInfo> OpenFile::stat() const {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h_, &bi)) return osErr("stat", name_, GetLastError());
  FileInfo fi;
  fi.type = GetFileType(h_) == FILE_TYPE_DISK ? typeOf(bi.dwFileAttributes) : FileType::Other;
  fi.size = (int64_t(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  fi.mtime = unixNanos(bi.ftLastWriteTime);
  fi.readOnly = bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
  return fi;
}

Status OpenFile::chmod(int) { return {}; }

Status OpenFile::close() {
  if (!h_) return {};
  BOOL ok = CloseHandle(h_);
  h_ = nullptr;
  if (!ok) return osErr("close", name_, GetLastError());
  return {};
}

}  // namespace tarnok::engine
