// A folder that an elevated step works on, reached and held through handles. Every
// part from the drive root down is opened relative to the part before it, never through
// a junction or symbolic link, and stays open without delete sharing while the object
// lives: nobody can rename a part or swap it for a link between our check and our use.
// The rights of the folder are read and changed on its handle, not by its path.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tarnok::win {

// A junction or symbolic link on the way (the payload of Open's error); part is the
// path up to and including the link.
struct ErrLinkOnPath : ErrorRecord {
  explicit ErrLinkOnPath(std::string p) : part(std::move(p)) {}
  std::string part;
};

// One entry of a folder's listing.
struct FolderEntry {
  std::string name;
  DWORD attributes = 0;  // FILE_ATTRIBUTE_*, as the listing gives them
};

class HeldFolder {
 public:
  // Opens a cleaned drive-letter folder path; with create, makes the missing parts.
  static Result<HeldFolder> Open(const std::string& dir, bool create);

  HeldFolder();
  HeldFolder(HeldFolder&&) noexcept;
  HeldFolder& operator=(HeldFolder&&) noexcept;
  ~HeldFolder();

  HANDLE handle() const;
  // The last part did not exist and was made by Open.
  bool created() const;
  // The folder's entries (without "." and "..").
  Result<std::vector<FolderEntry>> entries() const;
  // The folder's real path as the system resolves its handle ("C:\...").
  Result<std::string> finalPath() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The entries of the folder open as h (listing access), without "." and "..".
Result<std::vector<FolderEntry>> folderEntries(HANDLE h);

// The real path of an open file or folder ("C:\..." or "\\server\share\...").
Result<std::string> finalPathOf(HANDLE h);

}  // namespace tarnok::win
