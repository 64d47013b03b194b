/*
 * Answers the disk and process questions through the Windows API. Failures come back as plain
 * values, -1, false or something empty, so callers need no error path. Image paths are read as
 * wide strings and leave through narrow, ready for Running to compare.
 */
#include <windows.h>
#include <tlhelp32.h>

#include "base/paths.h"
#include "base/strings.h"
#include "engine/space.h"

namespace tarnok::engine {

int64_t freeBytes(const std::filesystem::path& dir) {
  ULARGE_INTEGER avail;
  // The first figure is what the calling user may use, so a quota lowers it.
  if (!GetDiskFreeSpaceExW(dir.wstring().c_str(), &avail, nullptr, nullptr)) return -1;
  return int64_t(avail.QuadPart);
}

namespace detail {

bool heldOpen(const Root& root, std::string_view name) {
  auto full = root.fullPath(name);
  if (!full) return false;
  // Delete access only, sharing everything: fails only when another program's handle
  // does not share deletion. A final link or junction is opened as itself.
  HANDLE h = CreateFileW(full->c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  // Only a sharing or lock violation means held; a missing file or denied access answers false.
  return inUse(Error::OS("probe", long(GetLastError())));
}

std::vector<std::string> processImages() {
  std::vector<std::string> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W pe;
  // Process32FirstW fails unless the size is set beforehand.
  pe.dwSize = sizeof pe;
  DWORD self = GetCurrentProcessId();
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == 0 || pe.th32ProcessID == self) continue;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID);
    // A process that may not be queried is skipped, not reported.
    if (!p) continue;
    std::wstring buf(32768, L'\0');
    // Goes in as the buffer's capacity and comes back as the length without the terminator.
    DWORD n = DWORD(buf.size());
    BOOL got = QueryFullProcessImageNameW(p, 0, buf.data(), &n);
    CloseHandle(p);
    if (got) out.push_back(narrow(std::wstring_view(buf.data(), n)));
  }
  CloseHandle(snap);
  return out;
}

std::string selfImage() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
  // A length equal to the buffer's size means the path was cut short, so it is not used.
  if (n == 0 || n >= buf.size()) return "";
  return narrow(std::wstring_view(buf.data(), n));
}

}  // namespace detail
}  // namespace tarnok::engine
