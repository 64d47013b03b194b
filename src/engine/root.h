// The confined folder handle: every file operation on a game folder goes through a
// Root, and no name given to it can reach outside that folder. Names are relative,
// with "/" (or, on Windows, "\") between parts. A name fails when it is absolute,
// climbs above the folder with "..", or passes through a symbolic link, junction or
// other reparse point (links are never followed, so none can lead outside).
//
// Errors keep the operating system's error number (errno, or the Win32 code) in the
// chain, so sharing violations, a full disk or a missing file stay recognisable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnok::engine {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the Unix epoch
  bool readOnly = false;
};

struct DirEntry {
  std::string name;
  FileType type = FileType::Other;  // as the entry is, links not followed
};

// An entry with what lstat would say of it.
struct DirInfo {
  std::string name;
  FileInfo info;
};

// An open file; closed on destruction.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(OpenFile&& o) noexcept;
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  bool isOpen() const;
  // Reads up to n bytes; 0 means the end of the file.
  Result<size_t> read(void* buf, size_t n);
  // Reads up to n bytes from offset without regard to the position of read(); fewer
  // only at the end of the file.
  Result<size_t> readAt(int64_t offset, void* buf, size_t n);
  // Writes all n bytes.
  Status write(const void* buf, size_t n);
  Result<FileInfo> stat() const;
  // The file's identity on its volume (the file index, the inode number): another file
  // under the same name has another one.
  Result<uint64_t> fileId() const;
  // Sets the permission bits where they exist (a no-op on Windows).
  Status chmod(int perm);
  // Puts what was written on stable storage (FlushFileBuffers, fsync). A file that is
  // renamed into a name the program trusts, or recorded without being read again, is
  // flushed first: after a power cut the rename can survive while unflushed data reads
  // back as zeros. A file that is hashed again before any use needs none.
  Status sync();
  // Closes the file; the error of the close itself (a delayed write failure).
  Status close();
  const std::string& name() const { return name_; }

 private:
  friend class Root;
#ifdef _WIN32
  void* h_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::string name_;
};

// A link on the way to a folder that Root::Open was told not to pass through (the
// payload of its error); part is the path up to and including the link.
struct ErrLinkedFolder : ErrorRecord {
  explicit ErrLinkedFolder(std::string p) : part(std::move(p)) {}
  std::string part;
};

// A link inside the folder on the way to a name (the payload of the error); part is the
// link's own path, relative to the folder. The player made it, or another user planted
// it: either way the updater writes nothing through it, and the player must remove it.
struct ErrLinkInside : ErrorRecord {
  explicit ErrLinkInside(std::string p) : part(std::move(p)) {}
  std::string part;
};

// Whether Root::Open may reach the folder itself through a link. A process with
// administrator rights must not: every user may modify a game folder and the folders
// around it, so any of them can become a junction that turns elevated writes to a
// folder of the system's. With this set, Root::Open walks the path from its drive root,
// each part opened relative to the one before without following a reparse point, and
// refuses a link anywhere with ErrLinkedFolder; the parts stay held without delete
// sharing while the Root lives, so none can be swapped meanwhile. Process-wide, off by
// default (a player's own process keeps following the junction that moved the game to
// another drive); only the Windows build honours it.
void refuseLinkedFolders(bool refuse);
bool linkedFoldersRefused();
// What the player reads when such a link is refused.
std::string linkedFolderText(const std::string& part);

class Root {
 public:
  // Opens an existing folder; a missing folder gives a not-found error.
  static Result<Root> Open(const std::filesystem::path& dir);
  // Opens a folder, making it and its missing parents first.
  static Result<Root> Make(const std::filesystem::path& dir);

  Root();
  Root(Root&&) noexcept;
  Root& operator=(Root&&) noexcept;
  ~Root();

  const std::filesystem::path& dir() const;

  Result<OpenFile> openRead(std::string_view name) const;
  // Opens an existing file for reading that no other program may write to while it stays
  // open (on Windows; POSIX has no such sharing modes) and that rename(OpenFile&) may
  // move: a content checked once and then put in place unread.
  Result<OpenFile> openHeld(std::string_view name) const;
  // Creates a new file for writing; fails when the name exists.
  Result<OpenFile> create(std::string_view name, int perm) const;
  // Opens an existing file for writing at its end. A file with another name as well (a
  // hard link) is refused: that name may lie outside the folder.
  Result<OpenFile> openAppend(std::string_view name) const;
  // Describes the entry itself (a link is reported as a link).
  Result<FileInfo> lstat(std::string_view name) const;
  // Renames, replacing an existing file at `to`.
  Status rename(std::string_view from, std::string_view to) const;
  // Renames a file made by create() or opened by openHeld() while it stays open; its
  // name becomes `to`.
  Status rename(OpenFile& f, std::string_view to) const;
  // Deletes a file or an empty folder.
  Status remove(std::string_view name) const;
  // Deletes a folder with everything in it (or a file); a missing name is no error.
  Status removeAll(std::string_view name) const;
  // Creates a folder with any missing parents; an existing folder is no error.
  Status mkdirAll(std::string_view name, int perm) const;
  // Sets the permission bits; on Windows only the read-only mark follows them.
  Status chmod(std::string_view name, int perm) const;
  // Lists a folder ("." is the root itself), without "." and "..".
  Result<std::vector<DirEntry>> readDir(std::string_view name) const;
  // The same with each entry's type, size, time and read-only mark, from one listing
  // where the system gives them with the names (Windows), else one lstat per entry.
  Result<std::vector<DirInfo>> readDirInfo(std::string_view name) const;
  // The platform path of a name inside the folder (for calls outside the handle),
  // after the same confinement checks as every other operation.
  Result<std::filesystem::path> fullPath(std::string_view name) const;

 private:
  struct Impl;
#ifdef _WIN32
  static Result<Root> openUnlinked(const std::filesystem::path& dir, const std::filesystem::path& abs, bool create);
#endif
  std::shared_ptr<Impl> impl_;
};

namespace detail {
// "op name: cesta vede přes odkaz" with the link at parts[0..at] named in its payload.
Error linkOnTheWay(std::string_view op, std::string_view name, const std::vector<std::string>& parts, size_t at);
}  // namespace detail

// True when the error chain holds "file or folder not found".
bool notFound(const Error& e);

// The platform separator between the parts of a release path.
#ifdef _WIN32
inline constexpr char kSep = '\\';
#else
inline constexpr char kSep = '/';
#endif

// A release path (forward slashes) in the platform's form.
std::string nativePath(std::string_view releasePath);

namespace detail {
// The parts of a relative name after "." and ".." are resolved; an error for an
// absolute name or one that climbs out of the folder.
Result<std::vector<std::string>> splitConfined(std::string_view name);
// How many files were opened for reading so far (all handles together).
int64_t readOpens();
void countReadOpen();
// How many files were flushed to stable storage so far (the cost a player's disk pays).
int64_t flushes();
void countFlush();
// A function called before every create, rename and remove (crash tests stop the
// process there); null for none.
using OpHook = void (*)(const char* op);
void setOpHook(OpHook hook);
void opHook(const char* op);
// Windows: a reparse tag that makes its entry a link (symbolic link, junction and their
// kind: the name-surrogate tags). Other tags (files compressed by the system, cloud
// placeholders, deduplicated files) leave an ordinary file or folder.
bool isLinkTag(uint32_t tag);
// Windows: whether an entry with a reparse point of this tag is a link: a name
// surrogate, or tag 0, which Windows never gives and Wine gives a Unix symbolic link.
bool isLinkReparse(uint32_t tag);
// Windows: the type of an entry from its attributes and, when it has a reparse point,
// its tag.
FileType winFileType(uint32_t attrs, uint32_t reparseTag);
#ifdef _WIN32
// Windows: whether the listing of the folder `parent` (a HANDLE) shows its entry `name`
// as a link. Wine opens the target of a Unix symbolic link and shows the link only
// there, as a reparse point without a tag; a tag we cannot read counts as a link.
// Returns the listing's NTSTATUS; `link` is set only when the listing succeeded.
long listedAsLink(void* parent, std::wstring name, bool& link);
// Windows: whether the entry name beneath the folder `parent`, open as h (both HANDLEs),
// was reached through a link that its handle is not (Wine follows a Unix symbolic link
// whatever it is asked); a name that cannot be read counts as a link.
bool reachedThroughLink(void* parent, std::wstring_view name, void* h);

// A folder reached part by part from its drive root, each part opened relative to the
// handle before it without following a reparse point, held without delete sharing, and
// refused when its handle, its parent's listing or its name shows a link. Both the
// confined folder (when links are refused) and the elevated steps' held folder walk so.
struct DriveWalk {
  std::vector<void*> handles;  // HANDLEs the caller now owns: the drive root first, the folder last
  bool created = false;        // the folder itself did not exist and was made
};
struct WalkRules {
  uint32_t lastAccess = 0;  // access on the folder itself beyond passing through and listing
  bool create = false;      // make missing parts
  bool judgeRoot = false;   // refuse a drive root that is itself a link
  std::function<Error(const std::string& part)> linkError;
  std::function<Error(const std::string& what, unsigned long code)> osError;  // a Win32 code
};
// clean: a cleaned drive-letter path ("C:\games\Tarnok").
Result<DriveWalk> walkFromDrive(const std::string& clean, const WalkRules& rules);
#endif
}  // namespace detail

}  // namespace tarnok::engine
