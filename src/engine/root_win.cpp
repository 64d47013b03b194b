// The confined folder handle on Windows. The game folder is held open, and every name
// below it is reached part by part, each part opened relative to the handle of the
// folder before it (NtCreateFile with RootDirectory), never through rebuilt path text:
// the game folder lets every local account modify it, and a folder swapped for a
// junction between two of our calls must not redirect the second one. Every open
// carries FILE_OPEN_REPARSE_POINT, so nothing is followed; a part that is a link (a
// name-surrogate reparse point: symbolic link, junction) is refused. Other reparse
// points (files compressed by the system, cloud placeholders) are ordinary entries.
//
// Deleting, renaming, attributes and listing act on open handles: removing a tree
// holds each folder open without delete sharing while its contents go, so nobody can
// swap it meanwhile. NT status codes become Win32 codes at once (the same numbers the
// Win32 calls gave), so the error chain keeps what the permission, full-disk and
// in-use checks look for.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"
#include "engine/root.h"

// What MinGW's winternl.h leaves out.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc, PVOID apcContext,
                                               PIO_STATUS_BLOCK io, PVOID info, ULONG length,
                                               FILE_INFORMATION_CLASS cls, BOOLEAN single, PUNICODE_STRING mask,
                                               BOOLEAN restart);

namespace tarnok::engine {

namespace {

constexpr NTSTATUS kNoMoreFiles = NTSTATUS(0x80000006L);
constexpr NTSTATUS kNameNotFound = NTSTATUS(0xC0000034L);
constexpr NTSTATUS kPathNotFound = NTSTATUS(0xC000003AL);
constexpr NTSTATUS kNameCollision = NTSTATUS(0xC0000035L);
constexpr NTSTATUS kNotADirectory = NTSTATUS(0xC0000103L);
constexpr NTSTATUS kNameInvalid = NTSTATUS(0xC0000033L);
constexpr auto kFullDirInfo = FILE_INFORMATION_CLASS(2);  // FileFullDirectoryInformation
constexpr auto kInternalInfo = FILE_INFORMATION_CLASS(6);
constexpr auto kDispositionInfo = FILE_INFORMATION_CLASS(13);
constexpr auto kRenameInfo = FILE_INFORMATION_CLASS(10);
constexpr auto kBasicInfo = FILE_INFORMATION_CLASS(4);
constexpr auto kTagInfo = FILE_INFORMATION_CLASS(35);
constexpr auto kNetworkOpenInfo = FILE_INFORMATION_CLASS(34);
constexpr auto kStandardInfo = FILE_INFORMATION_CLASS(5);

struct FullDirInfo {  // FILE_FULL_DIR_INFORMATION
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime, LastAccessTime, LastWriteTime, ChangeTime;
  LARGE_INTEGER EndOfFile, AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
  ULONG EaSize;  // the reparse tag when the entry has a reparse point
  WCHAR FileName[1];
};

struct RenameInfo {  // FILE_RENAME_INFORMATION with room for one name
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[MAX_PATH * 2];
};

struct DispositionInfo {
  BOOLEAN DeleteFile;
};

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A folder on the way: only passed through and checked (listing opens its own handle).
constexpr ACCESS_MASK kDirAccess = FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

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

DWORD winCode(NTSTATUS s) { return RtlNtStatusToDosError(s); }

int64_t unixNanos(int64_t t) { return (t - 116444736000000000LL) * 100; }
int64_t unixNanos(FILETIME ft) { return unixNanos((int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime); }

// An owned NT handle.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x) {}
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    std::swap(h, o.h);
    return *this;
  }
  Handle(const Handle&) = delete;
  ~Handle() {
    if (h) CloseHandle(h);
  }
  HANDLE release() {
    HANDLE x = h;
    h = nullptr;
    return x;
  }
};

// Opens name (one part, or "" for the folder itself) beneath the folder handle parent.
// Synchronous, and never follows a reparse point unless follow is set.
NTSTATUS openAt(HANDLE parent, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                ULONG options, Handle& out, ULONG attrs = 0, bool follow = false, ULONG_PTR* outcome = nullptr) {
  if (name.size() > 32000) return kNameInvalid;
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.data());
  us.Length = us.MaximumLength = USHORT(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  options |= FILE_SYNCHRONOUS_IO_NONALERT;
  if (!follow) options |= FILE_OPEN_REPARSE_POINT;
  NTSTATUS s = NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, attrs, share, disposition, options, nullptr, 0);
  if (NT_SUCCESS(s)) out = Handle(h);
  if (outcome) *outcome = io.Information;
  return s;
}

struct Tag {
  DWORD attrs = 0;
  DWORD tag = 0;
  bool isLink() const { return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && detail::isLinkReparse(tag); }
};

NTSTATUS queryTag(HANDLE h, Tag& t) {
  FILE_ATTRIBUTE_TAG_INFORMATION ti{};
  IO_STATUS_BLOCK io{};
  NTSTATUS s = NtQueryInformationFile(h, &io, &ti, sizeof ti, kTagInfo);
  if (NT_SUCCESS(s)) {
    t.attrs = ti.FileAttributes;
    t.tag = (ti.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ti.ReparseTag : 0;
  }
  return s;
}

// The handle's object name, which begins with its drive ("\\??\\Y:\\..."). It is asked
// for every open under Wine: a usual name fits the buffer on the stack, and only a
// longer one costs an allocation.
bool objectName(HANDLE h, std::wstring& out) {
  alignas(8) BYTE small[sizeof(UNICODE_STRING) + 1024 * sizeof(wchar_t)];
  std::vector<ULONGLONG> large;
  void* buf = small;
  ULONG size = sizeof small, got = 0;
  NTSTATUS s = NtQueryObject(h, ObjectNameInformation, buf, size, &got);
  if (!NT_SUCCESS(s) && got > size) {
    large.resize(got / sizeof(ULONGLONG) + 1);
    buf = large.data();
    size = ULONG(large.size() * sizeof(ULONGLONG));
    s = NtQueryObject(h, ObjectNameInformation, buf, size, &got);
  }
  if (!NT_SUCCESS(s)) return false;
  auto* u = static_cast<const UNICODE_STRING*>(buf);
  out.assign(u->Buffer, u->Length / sizeof(wchar_t));
  return true;
}

bool underWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
  }();
  return wine;
}

// Whether the entry name beneath parent, open as h, was reached through a link without
// its handle being the link. Windows opens a link itself, and its handle says so. Wine
// opens the target of a Unix symbolic link whatever we ask, and lists one to a file as
// a plain file; the handle's own name is then the target's, not the parent's name with
// this entry's. That is asked under Wine only: on Windows the handle itself shows a
// link, and a name compared there could differ for harmless reasons (short names). A
// name we cannot read counts as a link. listed: what the parent's listing
// said of the entry, when it was listed anyway.
bool throughLink(HANDLE parent, std::wstring_view name, HANDLE h, bool listed = false) {
  if (name.empty()) return false;  // the folder itself, judged when it was opened
  if (listed) return true;
  if (!underWine()) return false;
  // The object names, which begin with the drive ("\??\Y:\..."): a file's own name
  // leaves the drive out, so a link to the same path on another drive would pass.
  std::wstring dir, self;
  if (!objectName(parent, dir) || !objectName(h, self)) return true;
  if (dir.empty() || dir.back() != L'\\') dir += L'\\';
  dir += name;
  return CompareStringOrdinal(dir.data(), int(dir.size()), self.data(), int(self.size()), TRUE) != CSTR_EQUAL;
}

// True when name beneath parent is a link (used to explain a failed open).
bool linkAt(HANDLE parent, std::wstring_view name) {
  Handle h;
  Tag t;
  if (!NT_SUCCESS(openAt(parent, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, h))) return false;
  return (NT_SUCCESS(queryTag(h.h, t)) && t.isLink()) || throughLink(parent, name, h.h);
}

// A folder part opened beneath parent, checked: neither its handle nor the parent's
// listing may show a link.
NTSTATUS openPart(HANDLE parent, std::wstring_view name, ULONG disposition, Handle& out, bool& link) {
  link = false;
  NTSTATUS s = openAt(parent, name, kDirAccess, kShareAll, disposition, FILE_DIRECTORY_FILE, out);
  if (!NT_SUCCESS(s)) {
    if (s == kNotADirectory) link = linkAt(parent, name);
    return s;
  }
  Tag t;
  if (NTSTATUS q = queryTag(out.h, t); !NT_SUCCESS(q)) return q;
  link = t.isLink() || throughLink(parent, name, out.h);
  return s;
}

int64_t fileId(HANDLE h) {
  LARGE_INTEGER id{};
  IO_STATUS_BLOCK io{};
  if (!NT_SUCCESS(NtQueryInformationFile(h, &io, &id, sizeof id, kInternalInfo))) return -1;
  return id.QuadPart;
}

NTSTATUS setDisposition(HANDLE h) {
  DispositionInfo d{TRUE};
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(h, &io, &d, sizeof d, kDispositionInfo);
}

NTSTATUS setAttributes(HANDLE h, DWORD attrs) {
  FILE_BASIC_INFORMATION b{};  // zero times: left as they are
  b.FileAttributes = attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(h, &io, &b, sizeof b, kBasicInfo);
}

// Lists the folder open as h in batches; f(entry) for each entry but "." and "..".
template <class F>
NTSTATUS listDir(HANDLE h, F&& f) {
  std::vector<LONGLONG> buf(64 * 1024 / sizeof(LONGLONG));  // aligned for the records
  bool restart = true;
  for (;;) {
    IO_STATUS_BLOCK io{};
    NTSTATUS s = NtQueryDirectoryFile(h, nullptr, nullptr, nullptr, &io, buf.data(), ULONG(buf.size() * sizeof(LONGLONG)),
                                      kFullDirInfo, FALSE, nullptr, restart);
    restart = false;
    if (s == kNoMoreFiles) return 0;
    if (!NT_SUCCESS(s)) return s;
    if (io.Information == 0) return 0;
    auto* p = reinterpret_cast<const char*>(buf.data());
    for (;;) {
      auto* e = reinterpret_cast<const FullDirInfo*>(p);
      std::wstring_view n(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (n != L"." && n != L"..") f(*e, n);
      if (!e->NextEntryOffset) break;
      p += e->NextEntryOffset;
    }
  }
}

FileInfo infoOf(const FullDirInfo& e) {
  FileInfo fi;
  fi.type = detail::winFileType(e.FileAttributes, (e.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e.EaSize : 0);
  fi.size = e.EndOfFile.QuadPart;
  fi.mtime = unixNanos(e.LastWriteTime.QuadPart);
  fi.readOnly = e.FileAttributes & FILE_ATTRIBUTE_READONLY;
  return fi;
}

bool listedAsLinkEntry(const FullDirInfo& e) {
  return (e.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && detail::isLinkReparse(e.EaSize);
}

// Deletes name beneath parent with everything in it, never entering a link. Each folder
// is held open without delete sharing while its contents go, so it cannot be renamed
// away and replaced meanwhile. A link goes by its own name where its handle is the
// link (Windows); where the open reached its target instead (Wine), deleting through
// that handle would delete the target, so the link stays and the removal fails.
// listed: the parent's listing showed name as a link.
DWORD removeTree(HANDLE parent, std::wstring_view name, int depth, bool listed = false) {
  detail::opHook("remove");
  if (depth > 4096) return ERROR_CANT_RESOLVE_FILENAME;
  Handle h;
  NTSTATUS s = openAt(parent, name, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, h);
  if (s == kNameNotFound || s == kPathNotFound) return 0;
  if (!NT_SUCCESS(s)) return winCode(s);
  Tag t;
  if (NTSTATUS q = queryTag(h.h, t); !NT_SUCCESS(q)) return winCode(q);
  if (!t.isLink() && throughLink(parent, name, h.h, listed)) return ERROR_CANT_ACCESS_FILE;
  DWORD first = 0;
  if ((t.attrs & FILE_ATTRIBUTE_DIRECTORY) && !t.isLink()) {
    std::vector<std::pair<std::wstring, bool>> names;
    if (NTSTATUS l = listDir(h.h, [&](const FullDirInfo& e, std::wstring_view n) {
          names.emplace_back(n, listedAsLinkEntry(e));
        });
        !NT_SUCCESS(l))
      first = winCode(l);
    for (auto& [n, link] : names)
      if (DWORD e = removeTree(h.h, n, depth + 1, link); e && !first) first = e;
  }
  if (t.attrs & FILE_ATTRIBUTE_READONLY) (void)setAttributes(h.h, t.attrs & ~FILE_ATTRIBUTE_READONLY);
  if (NTSTATUS d = setDisposition(h.h); !NT_SUCCESS(d) && !first) first = winCode(d);
  return first;
}

// A folder on the way from the drive root when links are refused: also listed (for
// Wine's sake, below), and shared without delete so that it cannot be renamed or swapped.
constexpr ACCESS_MASK kPartAccess = FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
constexpr ULONG kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

Error linkedErr(const std::string& part) {
  return Error::Record(linkedFolderText(part), std::make_shared<ErrLinkedFolder>(part));
}

// What the parent's listing says of one entry; a listing that fails says nothing.
bool listsAsLink(HANDLE parent, const std::wstring& name) {
  bool link = false;
  return NT_SUCCESS(detail::listedAsLink(parent, name, link)) && link;
}

// The confined folder's own walk from the drive root, when links are refused. The
// drive root itself is not judged: a volume's root is no link on Windows, and Wine's
// drive letters are the Unix account's own mapping. Returns every part's handle, the
// folder's last.
Result<std::vector<Handle>> walkUnlinked(const std::string& clean, bool create) {
  if (clean.size() < 3 || clean[1] != ':' || clean[2] != '\\')
    return Error::New(cat("open ", clean, ": s právy správce jen složka s písmenem disku"));
  detail::WalkRules rules;
  rules.create = create;
  rules.linkError = linkedErr;
  rules.osError = [](const std::string& what, unsigned long code) { return Error::OS(cat(what, ": ", sysText(code)), long(code)); };
  auto walk = detail::walkFromDrive(clean, rules);
  if (!walk) return walk.error();
  std::vector<Handle> parts;
  for (void* h : walk->handles) parts.emplace_back(h);
  return parts;
}

}  // namespace

struct Root::Impl {
  std::filesystem::path dir;
  std::wstring prefix;  // "\\?\C:\games\Tarnok", no trailing separator (for fullPath)
  Handle root;
  std::vector<Handle> path;  // the parts above root, held when links are refused
  // Parent folders resolved lately, the latest last: the files of one folder usually
  // come together, and each fetch worker works in a staging folder of its own.
  static constexpr size_t kCached = 8;
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<Handle>>> cache;

  std::shared_ptr<Handle> cached(const std::string& key) {
    std::lock_guard lk(mu);
    for (size_t i = cache.size(); i-- > 0;)
      if (cache[i].first == key) {
        auto hit = cache[i];
        cache.erase(cache.begin() + ptrdiff_t(i));
        cache.push_back(hit);
        return hit.second;
      }
    return nullptr;
  }
  void remember(std::string key, std::shared_ptr<Handle> h) {
    std::lock_guard lk(mu);
    std::erase_if(cache, [&](auto& e) { return e.first == key; });
    if (cache.size() == kCached) cache.erase(cache.begin());
    cache.emplace_back(std::move(key), std::move(h));
  }
  // Drops the folders at or below a name that was renamed or deleted (compared without
  // regard to case, erring towards dropping more).
  void forget(std::string_view name) {
    auto parts = detail::splitConfined(name);
    std::string n;
    if (parts)
      for (auto& p : *parts) n += cat(n.empty() ? "" : "\\", toLower(p));
    std::lock_guard lk(mu);
    auto ascii = [](const std::string& t) {
      return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (n.empty() || !ascii(n)) {
      cache.clear();
      return;
    }
    std::erase_if(cache, [&](auto& e) {
      std::string k = toLower(e.first);
      return k == n || startsWith(k, n + "\\") || !ascii(k);
    });
  }

  // The deepest of the first `most` parts' folders that is cached, and how many parts
  // it covers (none: null, 0). A miss usually shares its leading folders with a name
  // resolved lately, the staging folder of every blob above all.
  std::pair<std::shared_ptr<Handle>, size_t> nearest(const std::vector<std::string>& parts, size_t most) {
    for (size_t i = most; i > 0; i--) {
      std::string key;
      for (size_t k = 0; k < i; k++) key += cat(k ? "\\" : "", parts[k]);
      if (auto hit = cached(key)) return {hit, i};
    }
    return {nullptr, 0};
  }

  // The folder that holds the last part of a name, and that part ("" for the root).
  struct Resolved {
    std::shared_ptr<Handle> hold;
    HANDLE dir = nullptr;
    std::wstring last;
  };

  Result<Resolved> resolve(std::string_view op, std::string_view name) {
    Resolved r;
    r.dir = root.h;
    if (name == "." || name.empty()) return r;
    auto parts = detail::splitConfined(name);
    if (!parts) return parts.error().Wrap(op);
    if (parts->empty()) return r;
    r.last = widen(parts->back());
    size_t n = parts->size() - 1;
    if (n == 0) return r;
    std::string key;
    for (size_t i = 0; i < n; i++) key += cat(i ? "\\" : "", (*parts)[i]);
    if (auto hit = cached(key)) {
      r.hold = hit;
      r.dir = hit->h;
      return r;
    }
    auto [cur, from] = nearest(*parts, n - 1);
    HANDLE curH = cur ? cur->h : root.h;
    for (size_t i = from; i < n; i++) {
      std::wstring part = widen((*parts)[i]);
      Handle next;
      bool link = false;
      NTSTATUS s = openPart(curH, part, FILE_OPEN, next, link);
      if (link) return detail::linkOnTheWay(op, name, *parts, i);
      if (!NT_SUCCESS(s)) {
        // A missing folder or a file on the way: what a path-based call reports.
        if (s == kNameNotFound || s == kPathNotFound || s == kNotADirectory)
          return osErr(op, name, ERROR_PATH_NOT_FOUND);
        return osErr(op, name, winCode(s));
      }
      cur = std::make_shared<Handle>(std::move(next));
      curH = cur->h;
    }
    remember(key, cur);
    r.hold = cur;
    r.dir = curH;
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
  if (linkedFoldersRefused()) return openUnlinked(dir, abs, false);
  std::wstring w = widen(cleanWindowsPath(pathToUTF8(abs)));
  std::wstring prefix;
  if (w.rfind(L"\\\\?\\", 0) == 0) prefix = w;
  else if (w.rfind(L"\\\\", 0) == 0) prefix = L"\\\\?\\UNC\\" + w.substr(2);
  else prefix = L"\\\\?\\" + w;
  while (!prefix.empty() && prefix.back() == L'\\') prefix.pop_back();
  // The game folder itself may be reached through a link; only what lies below it is
  // confined.
  HANDLE h = CreateFileW((prefix + L"\\").c_str(), kDirAccess | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osErr("open", pathToUTF8(dir), GetLastError());
  Handle held(h);
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h, &bi)) return osErr("open", pathToUTF8(dir), GetLastError());
  if (!(bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return osErr("open", pathToUTF8(dir), ERROR_DIRECTORY);
  Root r;
  r.impl_ = std::make_shared<Impl>();
  r.impl_->dir = dir;
  r.impl_->prefix = prefix;
  r.impl_->root = std::move(held);
  return r;
}

Result<Root> Root::openUnlinked(const std::filesystem::path& dir, const std::filesystem::path& abs, bool create) {
  std::string clean = cleanWindowsPath(pathToUTF8(abs));
  auto parts = walkUnlinked(clean, create);
  if (!parts) return parts.error();
  Root r;
  r.impl_ = std::make_shared<Impl>();
  r.impl_->dir = dir;
  r.impl_->prefix = widen("\\\\?\\" + clean);
  while (!r.impl_->prefix.empty() && r.impl_->prefix.back() == L'\\') r.impl_->prefix.pop_back();
  r.impl_->root = std::move(parts->back());
  parts->pop_back();
  r.impl_->path = std::move(*parts);
  return r;
}

Result<Root> Root::Make(const std::filesystem::path& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) abs = dir;
  if (linkedFoldersRefused()) return openUnlinked(dir, abs, true);
  std::filesystem::create_directories(abs, ec);
  return Open(dir);
}

const std::filesystem::path& Root::dir() const { return impl_->dir; }

namespace {

// Opens an entry for reading or writing. A link is refused; an entry with another kind
// of reparse point is opened once more through its filter (which gives the content of
// a compressed file or a cloud placeholder), and only if that is still the same file.
Result<Handle> openEntry(std::string_view op, std::string_view name, HANDLE dir, const std::wstring& last,
                         ACCESS_MASK access, ULONG disposition, ULONG options, ULONG attrs = 0,
                         ULONG share = kShareAll) {
  Handle h;
  NTSTATUS s = openAt(dir, last, access, share, disposition, options, h, attrs);
  if (!NT_SUCCESS(s)) {
    DWORD code = winCode(s);
    if (s == kNameCollision && disposition == FILE_CREATE) code = ERROR_FILE_EXISTS;  // as CreateFileW says it
    return osErr(op, name, code);
  }
  Tag t;
  if (NTSTATUS q = queryTag(h.h, t); !NT_SUCCESS(q)) return osErr(op, name, winCode(q));
  if (t.isLink() || throughLink(dir, last, h.h)) return linkErr(op, name);
  if ((t.attrs & FILE_ATTRIBUTE_REPARSE_POINT) && !(t.attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    Handle through;
    s = openAt(dir, last, access, share, FILE_OPEN, options, through, 0, true);
    if (!NT_SUCCESS(s)) return osErr(op, name, winCode(s));
    int64_t a = fileId(h.h), b = fileId(through.h);
    if (a == -1 || a != b) return linkErr(op, name);
    h = std::move(through);
  }
  return h;
}

}  // namespace

Result<OpenFile> Root::openRead(std::string_view name) const {
  detail::countReadOpen();
  auto r = impl_->resolve("open", name);
  if (!r) return r.error();
  auto h = openEntry("open", name, r->dir, r->last, FILE_GENERIC_READ, FILE_OPEN, FILE_SEQUENTIAL_ONLY);
  if (!h) return h.error();
  OpenFile f;
  f.h_ = h->release();
  f.name_ = std::string(name);
  return f;
}

Result<OpenFile> Root::openHeld(std::string_view name) const {
  detail::countReadOpen();
  auto r = impl_->resolve("open", name);
  if (!r) return r.error();
  if (r->last.empty()) return osErr("open", name, ERROR_ACCESS_DENIED);
  // As a file we create: readable by others, writable by no one while we hold it, and
  // movable through this handle.
  auto h = openEntry("open", name, r->dir, r->last, FILE_GENERIC_READ | DELETE, FILE_OPEN,
                     FILE_SEQUENTIAL_ONLY | FILE_NON_DIRECTORY_FILE, 0, FILE_SHARE_READ | FILE_SHARE_DELETE);
  if (!h) return h.error();
  OpenFile f;
  f.h_ = h->release();
  f.name_ = std::string(name);
  return f;
}

Result<OpenFile> Root::create(std::string_view name, int perm) const {
  detail::opHook("create");
  auto r = impl_->resolve("open", name);
  if (!r) return r.error();
  if (r->last.empty()) return osErr("open", name, ERROR_FILE_EXISTS);
  Handle h;
  // Delete access lets the new file be renamed while it is open (rename(OpenFile&, …)).
  // No one else may write to it while it is open: what we wrote and hashed stays so.
  NTSTATUS s = openAt(r->dir, r->last, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE,
                      FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                      FILE_NON_DIRECTORY_FILE, h, FILE_ATTRIBUTE_NORMAL);
  if (!NT_SUCCESS(s)) return osErr("open", name, s == kNameCollision ? ERROR_FILE_EXISTS : winCode(s));
  OpenFile f;
  f.h_ = h.release();
  f.name_ = std::string(name);
  return f;
}

Result<OpenFile> Root::openAppend(std::string_view name) const {
  auto r = impl_->resolve("open", name);
  if (!r) return r.error();
  auto h = openEntry("open", name, r->dir, r->last, FILE_GENERIC_WRITE, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (!h) return h.error();
  FILE_STANDARD_INFORMATION si{};
  IO_STATUS_BLOCK io{};
  if (NTSTATUS s = NtQueryInformationFile(h->h, &io, &si, sizeof si, kStandardInfo); !NT_SUCCESS(s))
    return osErr("open", name, winCode(s));
  if (si.NumberOfLinks > 1) return Error::New(cat("open ", name, ": soubor má i jiný název (hard link)"));
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h->h, zero, nullptr, FILE_END)) return osErr("seek", name, GetLastError());
  OpenFile f;
  f.h_ = h->release();
  f.name_ = std::string(name);
  return f;
}

Result<FileInfo> Root::lstat(std::string_view name) const {
  auto r = impl_->resolve("lstat", name);
  if (!r) return r.error();
  if (r->last.empty()) {
    BY_HANDLE_FILE_INFORMATION bi;
    if (!GetFileInformationByHandle(r->dir, &bi)) return osErr("lstat", name, GetLastError());
    FileInfo fi;
    fi.type = FileType::Directory;
    fi.size = (int64_t(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
    fi.mtime = unixNanos(bi.ftLastWriteTime);
    fi.readOnly = bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    return fi;
  }
  // The entry itself, opened for its attributes only (which any sharing allows).
  Handle h;
  NTSTATUS s = openAt(r->dir, r->last, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, h);
  FILE_NETWORK_OPEN_INFORMATION ni{};
  IO_STATUS_BLOCK io{};
  if (NT_SUCCESS(s)) s = NtQueryInformationFile(h.h, &io, &ni, sizeof ni, kNetworkOpenInfo);
  if (!NT_SUCCESS(s)) return osErr("lstat", name, winCode(s));
  Tag t;
  t.attrs = ni.FileAttributes;
  if (t.attrs & FILE_ATTRIBUTE_REPARSE_POINT) (void)queryTag(h.h, t);
  FileInfo fi;
  fi.type = throughLink(r->dir, r->last, h.h) ? FileType::Symlink : detail::winFileType(t.attrs, t.tag);
  fi.size = ni.EndOfFile.QuadPart;
  fi.mtime = unixNanos(ni.LastWriteTime.QuadPart);
  fi.readOnly = ni.FileAttributes & FILE_ATTRIBUTE_READONLY;
  return fi;
}

namespace {
// Renames the file open as src to `last` beneath the folder dir, replacing a file there.
DWORD renameHandle(HANDLE src, HANDLE dir, const std::wstring& last) {
  if (last.size() > MAX_PATH * 2) return ERROR_FILENAME_EXCED_RANGE;
  RenameInfo ri{};
  ri.ReplaceIfExists = TRUE;
  ri.RootDirectory = dir;
  ri.FileNameLength = ULONG(last.size() * sizeof(wchar_t));
  std::copy(last.begin(), last.end(), ri.FileName);
  IO_STATUS_BLOCK io{};
  NTSTATUS s = NtSetInformationFile(src, &io, &ri, sizeof ri, kRenameInfo);  // the length says where the name ends
  if (NT_SUCCESS(s)) return 0;
  DWORD e = winCode(s);
  if (e == ERROR_ACCESS_DENIED) {
    // Replacing a file that another program holds without delete sharing fails with
    // "access denied"; a delete probe tells that apart from a real permission problem.
    Handle probe;
    NTSTATUS p = openAt(dir, last, DELETE, kShareAll, FILE_OPEN, 0, probe);
    if (!NT_SUCCESS(p)) {
      DWORD pe = winCode(p);
      if (pe == ERROR_SHARING_VIOLATION || pe == ERROR_LOCK_VIOLATION) e = pe;
    }
  }
  return e;
}
}  // namespace

namespace detail {
Result<DriveWalk> walkFromDrive(const std::string& clean, const WalkRules& rules) {
  std::vector<Handle> parts;
  const std::string top = clean.substr(0, 3);
  HANDLE root = CreateFileW(widen("\\\\?\\" + top).c_str(), kPartAccess | SYNCHRONIZE, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (root == INVALID_HANDLE_VALUE) return rules.osError("open " + top, GetLastError());
  parts.emplace_back(root);
  if (rules.judgeRoot) {
    Tag t;
    if (NTSTATUS q = queryTag(root, t); !NT_SUCCESS(q)) return rules.osError("open " + top, winCode(q));
    if (t.isLink()) return rules.linkError(top);
  }
  std::vector<std::string> names;
  for (auto& part : split(clean.substr(3), '\\'))
    if (!part.empty()) names.push_back(part);
  DriveWalk out;
  std::string sofar = clean.substr(0, 2);
  for (size_t i = 0; i < names.size(); i++) {
    sofar += "\\" + names[i];
    const bool last = i + 1 == names.size();
    std::wstring name = widen(names[i]);
    HANDLE parent = parts.back().h;
    Handle h;
    ULONG_PTR outcome = 0;
    NTSTATUS s = openAt(parent, name, kPartAccess | (last ? rules.lastAccess : 0), kShareNoDelete,
                        rules.create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE, h, 0, false, &outcome);
    if (!NT_SUCCESS(s)) {
      if (listsAsLink(parent, name)) return rules.linkError(sofar);  // e.g. a link to a file
      return rules.osError((rules.create ? "create " : "open ") + sofar, winCode(s));
    }
    Tag t;
    if (NTSTATUS q = queryTag(h.h, t); !NT_SUCCESS(q)) return rules.osError("open " + sofar, winCode(q));
    if (t.isLink() || listsAsLink(parent, name) || throughLink(parent, name, h.h)) return rules.linkError(sofar);
    if (last) out.created = outcome == FILE_CREATED;
    parts.push_back(std::move(h));
  }
  for (auto& p : parts) out.handles.push_back(p.release());
  return out;
}

bool reachedThroughLink(void* parent, std::wstring_view name, void* h) { return throughLink(parent, name, h); }

long listedAsLink(void* parent, std::wstring name, bool& link) {
  std::vector<LONGLONG> buf((sizeof(FullDirInfo) + 520 * sizeof(WCHAR)) / sizeof(LONGLONG) + 1);
  UNICODE_STRING mask;
  mask.Buffer = name.data();
  mask.Length = mask.MaximumLength = USHORT(name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  NTSTATUS s = NtQueryDirectoryFile(parent, nullptr, nullptr, nullptr, &io, buf.data(),
                                    ULONG(buf.size() * sizeof(LONGLONG)), kFullDirInfo, TRUE, &mask, TRUE);
  if (!NT_SUCCESS(s)) return s;
  auto* e = reinterpret_cast<const FullDirInfo*>(buf.data());
  link = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkReparse(e->EaSize);
  return s;
}
}  // namespace detail

Status Root::rename(std::string_view from, std::string_view to) const {
  detail::opHook("rename");
  auto op = cat("rename ", from);
  auto a = impl_->resolve(op, from);
  if (!a) return a.error();
  auto b = impl_->resolve(op, to);
  if (!b) return b.error();
  auto fail = [&](DWORD e) {
    return Error::OS(cat("rename ", from, " ", to, ": ", sysText(e)), long(e));
  };
  if (a->last.empty() || b->last.empty()) return fail(ERROR_ACCESS_DENIED);
  Handle src;
  NTSTATUS s = openAt(a->dir, a->last, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, src);
  if (!NT_SUCCESS(s)) return fail(winCode(s));
  // What we rename is always a file of our own; a link there was planted.
  Tag t;
  if (NTSTATUS q = queryTag(src.h, t); !NT_SUCCESS(q)) return fail(winCode(q));
  if (t.isLink() || throughLink(a->dir, a->last, src.h)) return linkErr("rename", from);
  if (DWORD e = renameHandle(src.h, b->dir, b->last)) return fail(e);
  impl_->forget(from);
  impl_->forget(to);
  return {};
}

Status Root::rename(OpenFile& f, std::string_view to) const {
  detail::opHook("rename");
  auto b = impl_->resolve(cat("rename ", f.name_), to);
  if (!b) return b.error();
  DWORD e = b->last.empty() ? ERROR_ACCESS_DENIED : renameHandle(f.h_, b->dir, b->last);
  if (e) return Error::OS(cat("rename ", f.name_, " ", to, ": ", sysText(e)), long(e));
  impl_->forget(to);
  f.name_ = std::string(to);
  return {};
}

Status Root::remove(std::string_view name) const {
  detail::opHook("remove");
  auto r = impl_->resolve("remove", name);
  if (!r) return r.error();
  if (r->last.empty()) return osErr("remove", name, ERROR_BUSY);
  impl_->forget(name);
  Handle h;
  NTSTATUS s = openAt(r->dir, r->last, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, h);
  if (!NT_SUCCESS(s)) return osErr("remove", name, winCode(s));
  // A link goes by its own name, never by a handle that reached its target (Wine).
  Tag t;
  if (NTSTATUS q = queryTag(h.h, t); !NT_SUCCESS(q)) return osErr("remove", name, winCode(q));
  if (!t.isLink() && throughLink(r->dir, r->last, h.h)) return linkErr("remove", name);
  if (s = setDisposition(h.h); !NT_SUCCESS(s)) return osErr("remove", name, winCode(s));
  return {};
}

Status Root::removeAll(std::string_view name) const {
  auto r = impl_->resolve("remove", name);
  if (!r) return notFound(r.error()) ? Status{} : Status{r.error()};
  if (r->last.empty()) return osErr("remove", name, ERROR_BUSY);
  impl_->forget(name);
  if (DWORD e = removeTree(r->dir, r->last, 0)) return osErr("remove", name, e);
  return {};
}

Status Root::mkdirAll(std::string_view name, int perm) const {
  auto parts = detail::splitConfined(name);
  if (!parts) return parts.error().Wrap("mkdir");
  // A folder held in the cache was made or passed through lately and is still there.
  auto [cur, from] = impl_->nearest(*parts, parts->size());
  if (from == parts->size()) return {};
  HANDLE curH = cur ? cur->h : impl_->root.h;
  std::string key;
  for (size_t i = 0; i < parts->size(); i++) {
    const std::string& p = (*parts)[i];
    key += cat(key.empty() ? "" : "\\", p);
    if (i < from) continue;
    std::wstring part = widen(p);
    Handle next;
    bool link = false;
    NTSTATUS s = openPart(curH, part, FILE_OPEN_IF, next, link);
    if (link) return detail::linkOnTheWay("mkdir", name, *parts, i);
    if (!NT_SUCCESS(s)) {
      if (s == kNotADirectory) return osErr("mkdir", name, ERROR_ALREADY_EXISTS);  // a file of that name
      return osErr("mkdir", name, winCode(s));
    }
    cur = std::make_shared<Handle>(std::move(next));
    curH = cur->h;
  }
  // The folder just made is usually the parent of what comes next.
  if (cur) impl_->remember(key, cur);
  return {};
}

Status Root::chmod(std::string_view name, int perm) const {
  auto r = impl_->resolve("chmod", name);
  if (!r) return r.error();
  Handle h;
  NTSTATUS s = openAt(r->dir, r->last, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN, 0, h);
  if (!NT_SUCCESS(s)) return osErr("chmod", name, winCode(s));
  Tag t;
  if (NTSTATUS q = queryTag(h.h, t); !NT_SUCCESS(q)) return osErr("chmod", name, winCode(q));
  if (t.isLink() || throughLink(r->dir, r->last, h.h)) return linkErr("chmod", name);
  DWORD a = t.attrs;
  DWORD want = (perm & 0200) ? (a & ~FILE_ATTRIBUTE_READONLY) : (a | FILE_ATTRIBUTE_READONLY);
  if (want != a) {
    if (NTSTATUS u = setAttributes(h.h, want); !NT_SUCCESS(u)) return osErr("chmod", name, winCode(u));
  }
  return {};
}

namespace {
// Opens a folder for listing; a link is refused.
Result<Handle> openFolder(HANDLE dir, const std::wstring& last, std::string_view name) {
  Handle h;
  NTSTATUS s = openAt(dir, last, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE, h);
  if (!NT_SUCCESS(s)) {
    if (s == kNotADirectory && linkAt(dir, last)) return linkErr("open", name);
    if (s == kNameNotFound) return osErr("open", name, ERROR_PATH_NOT_FOUND);  // as a folder search says it
    return osErr("open", name, winCode(s));
  }
  Tag t;
  if (NTSTATUS q = queryTag(h.h, t); !NT_SUCCESS(q)) return osErr("open", name, winCode(q));
  if (t.isLink() || throughLink(dir, last, h.h)) return linkErr("open", name);
  return h;
}
}  // namespace

// One listing call gives the full entries either way.
Result<std::vector<DirEntry>> Root::readDir(std::string_view name) const {
  auto list = readDirInfo(name);
  if (!list) return list.error();
  std::vector<DirEntry> out;
  out.reserve(list->size());
  for (auto& e : *list) out.push_back({std::move(e.name), e.info.type});
  return out;
}

Result<std::vector<DirInfo>> Root::readDirInfo(std::string_view name) const {
  auto r = impl_->resolve("open", name);
  if (!r) return r.error();
  auto h = openFolder(r->dir, r->last, name);
  if (!h) return h.error();
  std::vector<DirInfo> out;
  NTSTATUS s = listDir(h->h, [&](const FullDirInfo& e, std::wstring_view n) { out.push_back({narrow(n), infoOf(e)}); });
  if (!NT_SUCCESS(s)) return osErr("open", name, winCode(s));
  return out;
}

Result<std::filesystem::path> Root::fullPath(std::string_view name) const {
  auto r = impl_->resolve("open", name);
  if (!r) return r.error();
  std::wstring p = impl_->prefix;
  if (auto parts = detail::splitConfined(name))
    for (auto& s : *parts) p += L'\\' + widen(s);
  return std::filesystem::path(p);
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

Result<size_t> OpenFile::readAt(int64_t offset, void* buf, size_t n) {
  OVERLAPPED at{};
  at.Offset = DWORD(uint64_t(offset));
  at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  DWORD got = 0;
  DWORD want = n > (1u << 30) ? (1u << 30) : DWORD(n);
  if (!ReadFile(h_, buf, want, &got, &at)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return size_t(0);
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
  // One query, not GetFileInformationByHandle, which also asks for the volume's serial
  // number: under Wine a message to the mount manager for every file.
  FILE_NETWORK_OPEN_INFORMATION ni{};
  IO_STATUS_BLOCK io{};
  if (NTSTATUS s = NtQueryInformationFile(h_, &io, &ni, sizeof ni, kNetworkOpenInfo); !NT_SUCCESS(s))
    return osErr("stat", name_, winCode(s));
  Tag t;
  t.attrs = ni.FileAttributes;
  if (t.attrs & FILE_ATTRIBUTE_REPARSE_POINT) (void)queryTag(h_, t);
  FileInfo fi;
  fi.type = GetFileType(h_) == FILE_TYPE_DISK ? detail::winFileType(t.attrs, t.tag) : FileType::Other;
  fi.size = ni.EndOfFile.QuadPart;
  fi.mtime = unixNanos(ni.LastWriteTime.QuadPart);
  fi.readOnly = ni.FileAttributes & FILE_ATTRIBUTE_READONLY;
  return fi;
}

Result<uint64_t> OpenFile::fileId() const {
  FILE_INTERNAL_INFORMATION ii{};
  IO_STATUS_BLOCK io{};
  constexpr auto kInternalInfo = FILE_INFORMATION_CLASS(6);
  if (NTSTATUS s = NtQueryInformationFile(h_, &io, &ii, sizeof ii, kInternalInfo); !NT_SUCCESS(s))
    return osErr("stat", name_, winCode(s));
  return uint64_t(ii.IndexNumber.QuadPart);
}

Status OpenFile::chmod(int) { return {}; }

Status OpenFile::sync() {
  detail::countFlush();
  if (!FlushFileBuffers(h_)) return osErr("flush", name_, GetLastError());
  return {};
}

Status OpenFile::close() {
  if (!h_) return {};
  BOOL ok = CloseHandle(h_);
  h_ = nullptr;
  if (!ok) return osErr("close", name_, GetLastError());
  return {};
}

}  // namespace tarnok::engine
