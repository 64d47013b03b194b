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
#include <winternl.h>

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "engine/root.h"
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

// Writes the list on this one object. SetSecurityInfo would also pass the inherited
// entries on to everything inside, through links and hard links alike; passOn does
// that, with care.
DWORD writeDacl(HANDLE h, PACL dacl) {
  detail::DaclWriter w;
  {
    std::lock_guard lock(seamMu);
    w = daclWriter;
  }
  if (w) return w(h, dacl);
  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) || !SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE))
    return GetLastError();
  return SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, &sd) ? ERROR_SUCCESS : GetLastError();
}

// old with the Users entry added as one inherited from the folder above: a file gets
// it as its own, a folder passes it on further.
DWORD withInherited(PACL old, PSID users, bool folder, std::vector<BYTE>& out) {
  ACL_SIZE_INFORMATION si{};
  si.AclBytesInUse = sizeof(ACL);
  if (old && !GetAclInformation(old, &si, sizeof si, AclSizeInformation)) return GetLastError();
  DWORD revision = old ? old->AclRevision : ACL_REVISION;
  DWORD size = si.AclBytesInUse + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(users);
  out.assign(size, 0);
  auto* acl = reinterpret_cast<PACL>(out.data());
  if (!InitializeAcl(acl, size, revision)) return GetLastError();
  for (DWORD i = 0; old && i < old->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(old, i, &ace) || !AddAce(acl, revision, MAXDWORD, ace, static_cast<ACE_HEADER*>(ace)->AceSize))
      return GetLastError();
  }
  BYTE flags = INHERITED_ACE | (folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0);
  return AddAccessAllowedAceEx(acl, revision, flags, kModify, users) ? ERROR_SUCCESS : GetLastError();
}

// Opens name beneath the folder dir as itself, never following a reparse point.
HANDLE openBelow(HANDLE dir, std::wstring& name, ACCESS_MASK access) {
  UNICODE_STRING us;
  us.Buffer = name.data();
  us.Length = us.MaximumLength = USHORT(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS s = NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                            FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  return NT_SUCCESS(s) ? h : nullptr;
}

// Passes the folder's new entry on to what it already holds, entry by entry, where the
// system would have: never to a link or through one, never to a file that has another
// name as well (a hard link, which older Windows let any user make to a file they
// cannot write, would carry the right to that file anywhere).
void passOn(HANDLE dir, PSID users, int depth) {
  if (depth > 64) return;
  auto list = folderEntries(dir);
  if (!list) return logLine("grant: " + list.error().text());
  for (const auto& e : *list) {
    if (!detail::grantReaches(e.attributes, 1, false)) continue;  // listed as a link
    std::wstring name = widen(e.name);
    bool folder = e.attributes & FILE_ATTRIBUTE_DIRECTORY;
    Handle h(openBelow(dir, name, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES |
                                      (folder ? FILE_LIST_DIRECTORY | FILE_TRAVERSE : 0)));
    if (!h) continue;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
        !GetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard))
      continue;
    bool through = engine::detail::reachedThroughLink(dir, name, h.get());
    if (!detail::grantReaches(tag.FileAttributes, standard.NumberOfLinks, through)) {
      logLine("grant: " + e.name + " left as it is (a link, or a file with another name)");
      continue;
    }
    PACL old = nullptr;
    LocalMemory sd;
    if (GetSecurityInfo(h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr,
                        reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p)) != ERROR_SUCCESS)
      continue;
    std::vector<BYTE> acl;
    if (withInherited(old, users, folder, acl) != ERROR_SUCCESS) continue;
    if (DWORD rc = writeDacl(h.get(), reinterpret_cast<PACL>(acl.data())); rc != ERROR_SUCCESS)
      logLine(cat("grant: ", e.name, ": error ", rc));
    if (folder) passOn(h.get(), users, depth + 1);
  }
}

}  // namespace

namespace detail {
bool grantReaches(DWORD attributes, DWORD links, bool reachedThroughLink) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || reachedThroughLink) return false;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) || links <= 1;
}

bool writesInFolder(ACCESS_MASK mask) {
  // Making a subfolder is writing too (FILE_APPEND_DATA is the same bit on a folder).
  return mask & (GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_ADD_SUBDIRECTORY | FILE_APPEND_DATA);
}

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
    if (!detail::writesInFolder(allowed->Mask)) continue;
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
  passOn(folder.handle(), reinterpret_cast<PSID>(users), 0);
  return {};
}

}  // namespace tarnok::win
