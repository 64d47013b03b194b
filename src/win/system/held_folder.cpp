/*
 * Opens a drive-letter path as a chain of handles from the drive root down to the folder and keeps
 * them open as long as the owner lives. Open leaves the stepping to the engine's walk, then puts
 * its handles into owners; listing and final path work on the last one, so they describe the
 * folder held, whatever its path names later. Both also exist as free functions for a bare handle.
 */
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

Error ntError(std::string_view what, NTSTATUS s) { return winError(what, RtlNtStatusToDosError(s)); }

// FileName is only the start of the name, which runs on past the struct without a terminator.
struct FullDirInfo {  // FILE_FULL_DIR_INFORMATION
  ULONG NextEntryOffset, FileIndex;
  LARGE_INTEGER CreationTime, LastAccessTime, LastWriteTime, ChangeTime, EndOfFile, AllocationSize;
  ULONG FileAttributes, FileNameLength;
  ULONG EaSize;  // the reparse tag of an entry with a reparse point
  WCHAR FileName[1];
};

// The typed record lets installSystemStep tell a link from other failures and go on without
// changing rights.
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
  engine::detail::WalkRules rules;
  rules.lastAccess = READ_CONTROL | WRITE_DAC;  // the folder's rights are read and changed
  rules.create = create;
  rules.judgeRoot = true;  // never on Windows; Wine's Z: is one
  rules.linkError = linkError;
  rules.osError = [](const std::string& what, unsigned long code) { return winError(what, DWORD(code)); };
  auto walk = engine::detail::walkFromDrive(clean, rules);
  if (!walk) return walk.error();
  auto impl = std::make_unique<Impl>();
  for (void* h : walk->handles) impl->parts.emplace_back(h);
  impl->created = walk->created;
  // A bare "C:\\" passes the check above but yields the root alone; impl already owns that handle
  // and closes it.
  if (impl->parts.size() < 2) return Error::New("not a folder below the drive root: " + dir);
  HeldFolder f;
  f.impl_ = std::move(impl);
  return f;
}

Result<std::vector<FolderEntry>> HeldFolder::entries() const { return folderEntries(handle()); }

Result<std::vector<FolderEntry>> folderEntries(HANDLE h) {
  std::vector<FolderEntry> out;
  // LONGLONG elements give the 8-byte alignment the entries need: 2048 of them make 16 KB.
  std::vector<LONGLONG> buf(16 * 1024 / sizeof(LONGLONG));
  for (bool restart = true;; restart = false) {
    IO_STATUS_BLOCK io{};
    NTSTATUS s = NtQueryDirectoryFile(h, nullptr, nullptr, nullptr, &io, buf.data(),
                                      ULONG(buf.size() * sizeof(LONGLONG)), kFullDirInfo, FALSE, nullptr, restart);
    // This is a warning status, which NT_SUCCESS rejects too, so it must be tested first.
    if (s == kNoMoreFiles) return out;
    if (!NT_SUCCESS(s)) return ntError("list folder", s);
    auto* p = reinterpret_cast<const char*>(buf.data());
    for (;;) {
      auto* e = reinterpret_cast<const FullDirInfo*>(p);
      std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      // Without these two an empty folder gives an empty list, which grantUsers relies on.
      if (name != L"." && name != L"..") out.push_back({narrow(name), e->FileAttributes});
      // Zero ends this buffer only; the outer loop asks for more.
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
    // On success n excludes the terminator; when the buffer is too small it is the size needed, so
    // the loop retries.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  std::string out = narrow(buf);
  // Must precede the shorter prefix, which matches too: \\?\UNC\srv\x becomes \\srv\x, not
  // UNC\srv\x.
  if (startsWith(out, "\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
  if (startsWith(out, "\\\\?\\")) return out.substr(4);
  return out;
}

}  // namespace tarnok::win
