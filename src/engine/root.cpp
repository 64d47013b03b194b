/*
 * Holds the parts of the folder handle that need no file access: path conversion, splitting names
 * into confined parts, sorting Windows reparse tags and building link errors. The switch, counters
 * and hook are process-wide atomics, so threads share them without a lock. splitConfined judges
 * the text of a name alone; finding links is left to the code that opens the parts.
 */
#include "engine/root.h"

#include <atomic>

#include "base/strings.h"

namespace tarnok::engine {

std::string nativePath(std::string_view releasePath) {
  std::string p(releasePath);
  for (char& c : p)
    if (c == '/') c = kSep;
  return p;
}

namespace {
std::atomic<bool> refuseLinks{false};
}

void refuseLinkedFolders(bool refuse) { refuseLinks.store(refuse); }
bool linkedFoldersRefused() { return refuseLinks.load(); }

std::string linkedFolderText(const std::string& part) {
  return cat("Složka hry vede přes odkaz (junction/symlink) ", part,
             ". S právy správce přes odkaz nepracuji: spusť updater bez práv správce.");
}

namespace detail {

// at is inclusive: parts a, b, c with at = 1 name the link a/b (a\b on Windows).
Error linkOnTheWay(std::string_view op, std::string_view name, const std::vector<std::string>& parts, size_t at) {
  std::string part;
  for (size_t i = 0; i <= at && i < parts.size(); i++) part += cat(i ? std::string(1, kSep) : "", parts[i]);
  return Error::Record(cat(op, " ", name, ": cesta vede přes odkaz ", part), std::make_shared<ErrLinkInside>(part));
}

namespace {
std::atomic<int64_t> opens{0}, flushed{0};
std::atomic<OpHook> hook{nullptr};
}
void setOpHook(OpHook h) { hook.store(h); }
void opHook(const char* op) {
  // Loaded once, so a concurrent setOpHook(nullptr) cannot clear the pointer between the test and
  // the call.
  if (OpHook h = hook.load()) h(op);
}
int64_t readOpens() { return opens.load(); }
int64_t flushes() { return flushed.load(); }
void countFlush() { flushed.fetch_add(1, std::memory_order_relaxed); }

bool isLinkTag(uint32_t tag) { return tag & 0x20000000; }  // the name-surrogate bit
// Tag 0 is reserved on Windows; Wine gives it to a Unix symbolic link.
bool isLinkReparse(uint32_t tag) { return tag == 0 || isLinkTag(tag); }

FileType winFileType(uint32_t attrs, uint32_t tag) {
  constexpr uint32_t kDirectory = 0x10, kDevice = 0x40, kReparse = 0x400;
  // Tested before the directory bit because a junction has both: attributes 0x410 with a
  // name-surrogate tag give Symlink, not Directory. Tags not listed here fall through to the plain
  // attributes.
  if (attrs & kReparse) {
    if (isLinkReparse(tag)) return FileType::Symlink;
    switch (tag) {
      case 0x80000023:  // AF_UNIX socket
      case 0x80000024:  // WSL named pipe
      case 0x80000025:  // WSL character device
      case 0x80000026:  // WSL block device
        return FileType::Other;
    }
  }
  if (attrs & kDirectory) return FileType::Directory;
  if (attrs & kDevice) return FileType::Other;
  return FileType::Regular;
}
void countReadOpen() { opens.fetch_add(1, std::memory_order_relaxed); }

Result<std::vector<std::string>> splitConfined(std::string_view name) {
  auto outside = [&] { return Error::New(cat("cesta ", quote(name), " vede mimo složku hry")); };
  if (name.empty()) return outside();
  bool sep0 = name[0] == '/';
#ifdef _WIN32
  // Drive letters, UNC names and alternate data streams all use these.
  sep0 = sep0 || name[0] == '\\';
  if (name.find(':') != std::string_view::npos) return outside();
#endif
  if (sep0) return outside();
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = i;
    while (j < name.size() && name[j] != '/'
#ifdef _WIN32
           && name[j] != '\\'
#endif
    )
      j++;
    std::string_view part = name.substr(i, j - i);
    // ".." removes the part before it: "a/./b/../c" gives a, c, while "a/../.." fails because
    // nothing is left to remove. "." gives an empty list, which means the folder itself.
    if (part == "..") {
      if (parts.empty()) return outside();
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      // A system call would end the name at the NUL and so open another name than the one checked.
      if (part.find('\0') != std::string_view::npos) return outside();
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  return parts;
}

}  // namespace detail
}  // namespace tarnok::engine
