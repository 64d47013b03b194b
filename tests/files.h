// Reading a whole file back, for tests of any part.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnok::testing {

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace tarnok::testing
