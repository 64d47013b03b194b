/*
 * Works out where the program runs from, which game folder a start is about, and clears away old
 * copies of the program. resolveGameFolder decides from the flag, then the program's name, then
 * the state file beside it, and only then asks defaultInstallDir. Paths are cut as text, after
 * cleanWindowsPath has put them into one form.
 */
#include "win/startup.h"

#include <windows.h>

#include "base/paths.h"
#include "base/strings.h"
#include "engine/root.h"
#include "engine/updater.h"
#include "win/system/install_dir.h"

namespace tarnok::win {

namespace {

std::string moduleFileName() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // A result as long as the buffer means the path was cut off, so the buffer doubles and the
    // call is repeated.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// Opens the file with no access rights, enough to ask for its final path. Any failure gives back
// the path as it came.
std::string finalPath(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  // On a short buffer the call returns the size needed, on success the length without the
  // terminator; so n below the buffer's size means success.
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return path;
  buf.resize(n);
  std::string out = narrow(buf);
  // "\\?\C:\x" -> "C:\x"; "\\?\UNC\srv\share" -> "\\srv\share".
  if (startsWith(out, "\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
  // Tested after the UNC form, which starts with the same four characters and would be left as
  // "UNC\srv\share".
  if (startsWith(out, "\\\\?\\")) return out.substr(4);
  return out;
}

}  // namespace

std::string programPath(bool resolve) {
  std::string p = moduleFileName();
  return resolve && !p.empty() ? finalPath(p) : p;
}

std::pair<std::string, bool> resolveGameFolder(const std::string& dirFlag, const std::string& exe) {
  // The flag wins unchanged: it is neither cleaned nor checked here.
  if (!dirFlag.empty()) return {dirFlag, false};
  std::string clean = cleanWindowsPath(exe);
  auto slash = clean.find_last_of('\\');
  std::string folder = slash == std::string::npos ? "." : clean.substr(0, slash);
  std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  // C:\TarnokUpdater.exe is cut to "C:", which would mean the drive's current folder; the
  // backslash makes it the root.
  if (folder.size() == 2 && folder[1] == ':') folder += '\\';
  if (equalFold(name, "TarnokUpdater.exe") ||
      GetFileAttributesW(widen(joinPath(folder, "tarnok-updater.json")).c_str()) != INVALID_FILE_ATTRIBUTES)
    return {folder, false};
  // The flag is true on this road even when the folder was found through the registry.
  return {defaultInstallDir(), true};
}

Result<std::string> absolutePath(const std::string& path) {
  std::wstring in = widen(path);
  // The first call gives the size with the terminator, the second the length without it. A
  // relative path is resolved against the current folder and need not exist.
  DWORD n = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (n == 0) {
    DWORD code = GetLastError();
    return Error::OS(cat("absolute path of ", quote(path), ": Windows error ", code), static_cast<long>(code));
  }
  std::wstring buf(n, L'\0');
  n = GetFullPathNameW(in.c_str(), n, buf.data(), nullptr);
  buf.resize(n);
  return cleanWindowsPath(narrow(buf));
}

void cleanupOld() {
  std::string exe = programPath(false);
  if (exe.empty()) return;
  auto p = pathFromUTF8(exe);
  auto root = engine::Root::Open(p.parent_path());
  if (!root) return;
  // Only the file name is passed on, because the removal is relative to the opened folder.
  for (const auto& old : engine::OldCopies(p.parent_path(), pathToUTF8(p.filename())))
    (void)root->remove(pathToUTF8(old.filename()));
}

}  // namespace tarnok::win
