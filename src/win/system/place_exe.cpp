// Placing a copy of the running program. The copy is written under a name of this
// process's own ("<name>.<pid>.new", created exclusively, so no one else's file is
// reused), then the current file is renamed aside (Windows allows that for a running
// program, not deleting it) and the new one takes its name. All of it happens through
// the confined folder handle, so a planted link in the folder cannot redirect it.
//
// The bytes come from the program's own image, not from whatever its path names now:
// a running program can be renamed and another file put in its place, and an elevated
// copy must not place that file as the protected copy.
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

#include "base/paths.h"
#include "base/strings.h"
#include "engine/root.h"
#include "engine/updater.h"
#include "win/system/elevated.h"
#include "win/system/install_dir.h"
#include "win/winerr.h"

extern "C" NTSTATUS NTAPI NtAreMappedFilesTheSame(PVOID image, PVOID file);

namespace tarnok::win {

namespace {

std::mutex hookMu;
std::function<void(const std::string&)> beforeRename;

bool fileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  Handle h(CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h && GetFileInformationByHandle(h.get(), &info);
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  if (!fileIdentity(a, x) || !fileIdentity(b, y)) return false;
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

Result<Handle> openOwnImage(std::string& path) {
  path = detail::ownProgram();
  if (path.empty()) return lastError("own program path");
  // No write or delete sharing: the file stays what it is while we read it.
  Handle f(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return lastError("open " + path);
  if (detail::programPathSet()) return f;
  Handle mapping(CreateFileMappingW(f.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return lastError("map " + path);
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (!view) return lastError("map " + path);
  NTSTATUS same = NtAreMappedFilesTheSame(GetModuleHandleW(nullptr), view);
  UnmapViewOfFile(view);
  if (!NT_SUCCESS(same)) return Error::New(path + " is no longer the file this program was started from");
  return f;
}

Status placeExe(const std::string& dir, const std::string& name) {
  std::string exe;
  auto source = openOwnImage(exe);
  if (!source) return source.error();
  if (sameFile(exe, joinPath(dir, name))) return {};

  auto root = engine::Root::Make(pathFromUTF8(dir));
  if (!root) return root.error();

  char pid[16];
  std::snprintf(pid, sizeof pid, "%lx", static_cast<unsigned long>(GetCurrentProcessId()));
  const std::string fresh = cat(name, ".", pid, ".new");
  // Every way out after the creation removes the new name (nothing is left of it after
  // the final rename); the file itself is closed before that by its own destructor.
  struct Cleanup {
    const engine::Root& root;
    const std::string& name;
    bool armed = false;
    ~Cleanup() {
      if (armed) (void)root.remove(name);
    }
  } cleanup{*root, fresh};
  auto out = root->create(fresh, 0755);
  if (!out) return out.error();
  cleanup.armed = true;

  char buf[1 << 16];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source->get(), buf, sizeof buf, &got, nullptr)) {
      (void)out->close();
      return lastError("read " + exe);
    }
    if (got == 0) break;
    if (Status s = out->write(buf, got); !s) {
      (void)out->close();
      return s.error();
    }
  }
  // On disk before it takes the program's name: a copy that a power cut leaves as zeros
  // would not start, and the shortcuts and the uninstall entry lead to it.
  TARNOK_TRY(out->sync());
  TARNOK_TRY(out->close());
  auto moved = engine::MoveAside(*root, name);
  if (!moved) return moved.error();
  {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(hookMu);
      hook = beforeRename;
    }
    if (hook) hook(pathToUTF8(root->dir() / pathFromUTF8(fresh)));
  }
  if (Status s = root->rename(fresh, name); !s) {
    // The folder must not be left without its program: the old copy takes its name back.
    if (!moved->empty()) (void)root->rename(*moved, name);
    return s;
  }
  return {};
}

namespace detail {
void setBeforePlaceRename(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hookMu);
  beforeRename = std::move(hook);
}
}  // namespace detail

}  // namespace tarnok::win
