// Write access for ordinary users to a game folder. A folder that some broad group can
// already write keeps its rights as they are, and a path that leads through a junction
// or symbolic link is never changed: icacls would follow the link and change the rights
// of whatever folder it points to, which may be a system folder.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "app/os.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "win/elevated.h"
#include "win/install_dir.h"
#include "win/process.h"
#include "win/winerr.h"

namespace tarnok::win {

namespace {

// The security descriptor that GetNamedSecurityInfoW hands out, freed on every way out.
struct LocalMemory {
  void* p = nullptr;
  ~LocalMemory() { LocalFree(p); }
};

bool broadGroup(PSID sid) {
  for (WELL_KNOWN_SID_TYPE type : {WinBuiltinUsersSid, WinAuthenticatedUserSid, WinWorldSid, WinInteractiveSid}) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    if (CreateWellKnownSid(type, nullptr, buf, &size) && EqualSid(sid, buf)) return true;
  }
  return false;
}

std::string parentFolder(const std::string& path) {
  auto slash = path.find_last_of('\\');
  if (slash == std::string::npos) return path;
  if (slash == 2 && path.size() > 1 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

}  // namespace

Result<bool> usersCanWrite(const std::string& dir) {
  PACL dacl = nullptr;
  LocalMemory sd;
  DWORD rc = GetNamedSecurityInfoW(widen(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   &dacl, nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p));
  if (rc != ERROR_SUCCESS) return winError("rights of " + dir, rc);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd.p, &control, &revision)) return lastError("rights of " + dir);
  if (!(control & SE_DACL_PRESENT)) return winError("rights of " + dir, ERROR_OBJECT_NOT_FOUND);
  if (!dacl) return true;  // a null list lets everyone do everything
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return lastError(cat("rights of ", dir, ": entry ", i));
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!(allowed->Mask & (GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA))) continue;
    if (broadGroup(reinterpret_cast<PSID>(&allowed->SidStart))) return true;
  }
  return false;
}

std::string reparseOnPath(const std::string& dir) {
  std::string path = cleanWindowsPath(dir);
  for (;;) {
    DWORD attrs = GetFileAttributesW(widen(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
    std::string parent = parentFolder(path);
    if (parent == path) return "";
    path = parent;
  }
}

Status grantUsers(const std::string& dir, bool justCreated) {
  if (!justCreated) {
    auto can = usersCanWrite(dir);
    if (!can) return can.error();
    if (*can) {
      logLine("icacls: " + dir + " už je zapisovatelná pro uživatele, beze změny");
      return {};
    }
  }
  if (std::string link = reparseOnPath(dir); !link.empty()) {
    logLine("icacls: " + dir + " vede přes odkaz (junction/symlink) " + link + ", práva neměním");
    return {};
  }
  std::string icacls = joinPath(app::systemDirectory(), "icacls.exe");
  auto run = runHidden(icacls, {dir, "/grant", "*S-1-5-32-545:(OI)(CI)M", "/Q"}, ChildOptions{});
  if (!run) return Error::Wrapped("icacls: " + run.error().text(), run.error());
  if (run->code != 0)
    return Error::New(cat("icacls: exit status ", run->code, " ", trimSpace(run->output)));
  return {};
}

}  // namespace tarnok::win
