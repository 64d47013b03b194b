/*
 * Creates a file whose access list names only the current user. userSid gives that user's SID as
 * text, and createPrivateFile builds a security descriptor from it, so the list is in force from
 * the file's creation. After a failed write or flush it closes the handle first and then deletes
 * the file.
 */
#include <windows.h>
#include <sddl.h>

#include <string>

#include "base/paths.h"
#include "base/strings.h"
#include "publish.h"

namespace tarnok::publish {

namespace {

// The current user's SID as text (S-1-5-21-...).
std::wstring userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // This call is expected to fail: it only reports the size the buffer needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  std::wstring out;
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    LPWSTR text = nullptr;
    // The SID lies inside `buf`, so it is turned into text while the buffer lives; the text is the
    // system's allocation and goes back through LocalFree.
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

}  // namespace

Status createPrivateFile(const std::filesystem::path& file, const std::string& content) {
  // A protected access list with one entry: full access for this user only.
  std::wstring sid = userSid();
  if (sid.empty()) return Error::OS("cannot read the current user", static_cast<long>(GetLastError()));
  // D:P is an access list that inherits nothing from the folder; A and FA allow full file access
  // to the SID that follows.
  std::wstring sddl = L"D:P(A;;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return Error::OS("cannot make an owner-only access list", static_cast<long>(GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  // CREATE_NEW fails if the file exists, and share mode 0 keeps others from opening it during the
  // write.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  // Read before LocalFree, which may change the last error.
  DWORD createErr = GetLastError();
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE)
    return Error::OS(cat("cannot create ", quote(pathToUTF8(file)), " (error ", createErr, ")"),
                     static_cast<long>(createErr));
  DWORD written = 0;
  BOOL ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
            written == content.size() && FlushFileBuffers(h);
  DWORD writeErr = GetLastError();
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(file.c_str());
    return Error::OS(cat("cannot write ", quote(pathToUTF8(file)), " (error ", writeErr, ")"),
                     static_cast<long>(writeErr));
  }
  return {};
}

}  // namespace tarnok::publish
