// Write access for ordinary users to a game folder, given on the handle of the folder
// that the elevated step holds (never by path: a name checked first and granted later
// could by then be a junction to a system folder). Only a folder that this step made,
// an empty one, or one that already holds a game gets the grant: the entry is inherited
// by everything inside, so granting on a folder full of another program's files, the
// all-users Startup folder or another account's profile would let any user plant code
// that someone else runs. A folder that some broad group can already write keeps its
// rights as they are.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "win/system/elevated.h"
#include "win/system/held_folder.h"
#include "win/system/install_dir.h"
#include "win/winerr.h"

namespace tarnok::win {

const char* const kForeignFolderMsg =
    "ve složce už jsou jiné soubory a nepatří hře Tarnok, zvol prázdnou nebo novou složku";

namespace {

// Users, Modify, inherited by files and folders: what icacls calls (OI)(CI)M.
constexpr DWORD kModify = 0x1301BF;

std::mutex seamMu;
detail::DaclWriter daclWriter;

// The security descriptor that GetSecurityInfo hands out, freed on every way out.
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

DWORD writeDacl(HANDLE h, PACL dacl) {
  detail::DaclWriter w;
  {
    std::lock_guard lock(seamMu);
    w = daclWriter;
  }
  if (w) return w(h, dacl);
  return SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
}

}  // namespace

namespace detail {
void setDaclWriter(DaclWriter w) {
  std::lock_guard lock(seamMu);
  daclWriter = std::move(w);
}
}  // namespace detail

Result<bool> usersCanWrite(HANDLE folder) {
  PACL dacl = nullptr;
  LocalMemory sd;
  DWORD rc = GetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                             reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p));
  if (rc != ERROR_SUCCESS) return winError("rights of the folder", rc);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd.p, &control, &revision)) return lastError("rights of the folder");
  if (!(control & SE_DACL_PRESENT)) return winError("rights of the folder", ERROR_OBJECT_NOT_FOUND);
  if (!dacl) return true;  // a null list lets everyone do everything
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return lastError(cat("rights of the folder: entry ", i));
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Making a subfolder is writing too (FILE_APPEND_DATA is the same bit on a folder).
    if (!(allowed->Mask & (GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_ADD_SUBDIRECTORY | FILE_APPEND_DATA)))
      continue;
    if (broadGroup(reinterpret_cast<PSID>(&allowed->SidStart))) return true;
  }
  return false;
}

Status grantUsers(const HeldFolder& folder, const std::string& dir) {
  if (!folder.created()) {
    auto entries = folder.entries();
    if (!entries) return entries.error();
    const auto marker = [](const FolderEntry& e) { return isMarkerName(e.name, e.attributes); };
    if (!entries->empty() && std::none_of(entries->begin(), entries->end(), marker))
      return Error::New(kForeignFolderMsg);
    auto can = usersCanWrite(folder.handle());
    if (!can) return can.error();
    if (*can) {
      logLine("icacls: " + dir + " už je zapisovatelná pro uživatele, beze změny");
      return {};
    }
  }
  PACL old = nullptr;
  LocalMemory sd;
  DWORD rc = GetSecurityInfo(folder.handle(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old,
                             nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p));
  if (rc != ERROR_SUCCESS) return winError("práva složky", rc);

  BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof users;
  if (!CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size)) return lastError("práva složky");
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = kModify;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(users);
  LocalMemory merged;
  PACL dacl = nullptr;
  rc = SetEntriesInAclW(1, &entry, old, &dacl);
  merged.p = dacl;
  if (rc != ERROR_SUCCESS) return winError("práva složky", rc);
  rc = writeDacl(folder.handle(), dacl);
  if (rc != ERROR_SUCCESS) return winError("práva složky", rc);
  return {};
}

}  // namespace tarnok::win
