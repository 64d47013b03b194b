// Placing a copy of the running program. The copy is written under a name of this
// process's own ("<name>.<pid>.new", created exclusively, so no one else's file is
// reused), then the current file is renamed aside (Windows allows that for a running
// program, not deleting it) and the new one takes its name. All of it happens through
// the confined folder handle, so a planted link in the folder cannot redirect it.
#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "base/paths.h"
#include "base/strings.h"
#include "engine/root.h"
#include "engine/updater.h"
#include "win/elevated.h"
#include "win/install_dir.h"
#include "win/winerr.h"

namespace tarnok::win {

namespace {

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

Status placeExe(const std::string& dir, const std::string& name) {
  std::string exe = detail::ownProgram();
  if (exe.empty()) return lastError("own program path");
  if (sameFile(exe, joinPath(dir, name))) return {};

  std::error_code ec;
  std::filesystem::create_directories(pathFromUTF8(dir), ec);
  Handle source(CreateFileW(widen(exe).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!source) return lastError("open " + exe);
  auto root = engine::Root::Open(pathFromUTF8(dir));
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
    if (!ReadFile(source.get(), buf, sizeof buf, &got, nullptr)) {
      (void)out->close();
      return lastError("read " + exe);
    }
    if (got == 0) break;
    if (Status s = out->write(buf, got); !s) {
      (void)out->close();
      return s.error();
    }
  }
  TARNOK_TRY(out->close());
  if (auto moved = engine::MoveAside(*root, name); !moved) return moved.error();
  return root->rename(fresh, name);
}

}  // namespace tarnok::win
