// Small helpers for engine tests: a scratch folder on the real file system.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/paths.h"
#include "base/strings.h"

namespace tarnok::engine::testing {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("tarnok-engine-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(path_, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / pathFromUTF8(rel); }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Sets a file's modification time exactly (nanoseconds since the Unix epoch; Windows
// keeps 100 ns steps).
inline void setMTime(const fs::path& p, int64_t ns) {
#ifdef _WIN32
  HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  int64_t t = ns / 100 + 116444736000000000LL;
  FILETIME ft{DWORD(t), DWORD(t >> 32)};
  SetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
#else
  timespec ts[2] = {{0, UTIME_OMIT}, {time_t(ns / 1000000000), long(ns % 1000000000)}};
  utimensat(AT_FDCWD, p.c_str(), ts, 0);
#endif
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tarnok::engine::testing

#include <zlib.h>

#include "crypto/crypto.h"
#include "release/release.h"

namespace tarnok::engine::testing {

// gzip of data (one member).
inline std::string gzip(const std::string& data, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A release record for content at path.
inline release::File fileFor(const std::string& path, const std::string& content, bool seed = false,
                             const std::string& platform = "") {
  release::File f;
  f.Path = path;
  f.SHA256 = crypto::sha256Hex(content);
  f.Size = int64_t(content.size());
  f.ZSize = int64_t(gzip(content).size());
  f.Seed = seed;
  f.Platform = platform;
  return f;
}

// A valid release holding files (sorted here by lower-case path).
inline release::Release releaseOf(std::vector<release::File> files, std::vector<std::string> remove = {}) {
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) {
    std::string x = a.Path, y = b.Path;
    for (auto& c : x) c = char(std::tolower(c));
    for (auto& c : y) c = char(std::tolower(c));
    return x < y;
  });
  release::Release r;
  r.Format = "tarnok.release/1";
  r.Version = "2024.05.01.1";
  r.Created = "2024-05-01T18:30:00Z";
  r.Files = std::move(files);
  r.Remove = std::move(remove);
  return r;
}

}  // namespace tarnok::engine::testing
