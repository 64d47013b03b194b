#pragma once
// Local files as the codec's streams: the publisher reads its own folders, so plain
// streams serve; what a failed read was reading goes into its error.

#include <filesystem>
#include <fstream>
#include <string>

#include "delta/vcdiff.h"

namespace tarnok::publish {

class FileSource : public delta::Source {
 public:
  explicit FileSource(const std::filesystem::path& p) : in_(p, std::ios::binary) {
    std::error_code ec;
    size_ = int64_t(std::filesystem::file_size(p, ec));
    if (ec) size_ = -1;
  }
  bool ok() const { return in_ && size_ >= 0; }
  int64_t size() const override { return size_; }
  Result<size_t> readAt(int64_t offset, void* buf, size_t n) override {
    in_.clear();
    in_.seekg(offset);
    in_.read(static_cast<char*>(buf), std::streamsize(n));
    if (in_.bad()) return Error::New("cannot read the earlier content");
    return size_t(in_.gcount());
  }

 private:
  std::ifstream in_;
  int64_t size_ = 0;
};

class FileInput : public delta::Input {
 public:
  FileInput(const std::filesystem::path& p, std::string what) : in_(p, std::ios::binary), what_(std::move(what)) {}
  bool ok() const { return bool(in_); }
  Result<size_t> read(void* buf, size_t n) override {
    in_.read(static_cast<char*>(buf), std::streamsize(n));
    if (in_.bad()) return Error::New("cannot read the " + what_);
    return size_t(in_.gcount());
  }

 private:
  std::ifstream in_;
  std::string what_;
};

}  // namespace tarnok::publish
