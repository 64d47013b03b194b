#include "win/system/held_folder.h"

#include <winternl.h>

#include "base/paths.h"
#include "base/strings.h"
#include "engine/root.h"
#include "win/winerr.h"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc, PVOID apcContext,
                                               PIO_STATUS_BLOCK io, PVOID info, ULONG length,
                                               FILE_INFORMATION_CLASS cls, BOOLEAN single, PUNICODE_STRING mask,
                                               BOOLEAN restart);

namespace tarnok::win {

namespace {

constexpr NTSTATUS kNoMoreFiles = NTSTATUS(0x80000006L);
constexpr auto kFullDirInfo = FILE_INFORMATION_CLASS(2);  // FileFullDirectoryInformation
constexpr auto kTagInfo = FILE_INFORMATION_CLASS(35);    // FileAttributeTagInformation
constexpr ULONG kFileCreated = 2;                         // IO_STATUS_BLOCK.Information of a new file

// Parts are passed through; the folder itself is also listed and its rights read and
// changed. No delete sharing: a held part cannot be renamed, deleted or replaced.
constexpr ACCESS_MASK kPartAccess = FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK kFolderAccess = kPartAccess | READ_CONTROL | WRITE_DAC;
constexpr ULONG kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

Error ntError(std::string_view what, NTSTATUS s) { return winError(what, RtlNtStatusToDosError(s)); }

// A junction, symbolic link or mount point: a reparse point that names another place.
Result<bool> isLink(HANDLE h, std::string_view what) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  IO_STATUS_BLOCK io{};
  NTSTATUS s = NtQueryInformationFile(h, &io, &tag, sizeof tag, kTagInfo);
  if (!NT_SUCCESS(s)) return ntError(what, s);
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
}

struct FullDirInfo {  // FILE_FULL_DIR_INFORMATION
  ULONG NextEntryOffset, FileIndex;
  LARGE_INTEGER CreationTime, LastAccessTime, LastWriteTime, ChangeTime, EndOfFile, AllocationSize;
  ULONG FileAttributes, FileNameLength;
  ULONG EaSize;  // the reparse tag of an entry with a reparse point
  WCHAR FileName[1];
};

// What the parent's listing says of an entry that we hold open (and that therefore
// cannot be renamed or replaced meanwhile).
Result<bool> listedAsLink(HANDLE parent, const std::wstring& name, std::string_view what) {
  bool link = false;
  if (NTSTATUS s = engine::detail::listedAsLink(parent, name, link); !NT_SUCCESS(s)) return ntError(what, s);
  return link;
}

Error linkError(const std::string& part) {
  return Error::Record("open " + part + ": a junction or link", std::make_shared<ErrLinkOnPath>(part));
}

}  // namespace

struct HeldFolder::Impl {
  std::vector<Handle> parts;  // the drive root first, the folder itself last
  bool created = false;
};

HeldFolder::HeldFolder() = default;
HeldFolder::HeldFolder(HeldFolder&&) noexcept = default;
HeldFolder& HeldFolder::operator=(HeldFolder&&) noexcept = default;
HeldFolder::~HeldFolder() = default;

HANDLE HeldFolder::handle() const { return impl_->parts.back().get(); }
bool HeldFolder::created() const { return impl_->created; }

Result<HeldFolder> HeldFolder::Open(const std::string& dir, bool create) {
  std::string clean = cleanWindowsPath(dir);
  if (clean.size() < 3 || clean[1] != ':' || clean[2] != '\\') return Error::New("not a drive-letter path: " + dir);
  auto impl = std::make_unique<Impl>();
  std::wstring drive = widen("\\\\?\\" + clean.substr(0, 3));
  Handle root(CreateFileW(drive.c_str(), kPartAccess, kShare, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!root) return lastError("open " + clean.substr(0, 3));
  auto rootLink = isLink(root.get(), clean.substr(0, 3));
  if (!rootLink) return rootLink.error();
  if (*rootLink) return linkError(clean.substr(0, 3));  // never on Windows; Wine's Z: is one
  impl->parts.push_back(std::move(root));

  std::vector<std::string> names = split(clean.substr(3), '\\');
  std::string sofar = clean.substr(0, 2);
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i].empty()) continue;
    sofar += "\\" + names[i];
    bool last = i + 1 == names.size();
    std::wstring name = widen(names[i]);
    UNICODE_STRING us;
    us.Buffer = name.data();
    us.Length = us.MaximumLength = USHORT(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, impl->parts.back().get(), nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    NTSTATUS s = NtCreateFile(&h, last ? kFolderAccess : kPartAccess, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShare,
                              create ? FILE_OPEN_IF : FILE_OPEN,
                              FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(s)) {
      // A link to a file is no folder either; the held parent's listing says it is a link.
      if (auto listed = listedAsLink(impl->parts.back().get(), name, sofar); listed && *listed)
        return linkError(sofar);
      return ntError((create ? "create " : "open ") + sofar, s);
    }
    Handle part(h);
    auto link = isLink(part.get(), sofar);
    if (!link) return link.error();
    if (*link) return linkError(sofar);
    auto listed = listedAsLink(impl->parts.back().get(), name, sofar);
    if (!listed) return listed.error();
    if (*listed) return linkError(sofar);
    if (last) impl->created = io.Information == kFileCreated;
    impl->parts.push_back(std::move(part));
  }
  if (impl->parts.size() < 2) return Error::New("not a folder below the drive root: " + dir);
  HeldFolder f;
  f.impl_ = std::move(impl);
  return f;
}

Result<std::vector<FolderEntry>> HeldFolder::entries() const { return folderEntries(handle()); }

Result<std::vector<FolderEntry>> folderEntries(HANDLE h) {
  std::vector<FolderEntry> out;
  std::vector<LONGLONG> buf(16 * 1024 / sizeof(LONGLONG));
  for (bool restart = true;; restart = false) {
    IO_STATUS_BLOCK io{};
    NTSTATUS s = NtQueryDirectoryFile(h, nullptr, nullptr, nullptr, &io, buf.data(),
                                      ULONG(buf.size() * sizeof(LONGLONG)), kFullDirInfo, FALSE, nullptr, restart);
    if (s == kNoMoreFiles) return out;
    if (!NT_SUCCESS(s)) return ntError("list folder", s);
    auto* p = reinterpret_cast<const char*>(buf.data());
    for (;;) {
      auto* e = reinterpret_cast<const FullDirInfo*>(p);
      std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") out.push_back({narrow(name), e->FileAttributes});
      if (!e->NextEntryOffset) break;
      p += e->NextEntryOffset;
    }
  }
}

Result<std::string> HeldFolder::finalPath() const { return finalPathOf(handle()); }

Result<std::string> finalPathOf(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return lastError("final path");
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  std::string out = narrow(buf);
  if (startsWith(out, "\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
  if (startsWith(out, "\\\\?\\")) return out.substr(4);
  return out;
}

}  // namespace tarnok::win
