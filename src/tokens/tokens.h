// Access tokens kept between runs, one per web site and game installation, sealed for
// the current user (DPAPI) in "Tarnok\updater-tokens.json" of the roaming app data.
// The token itself never reaches the log, the console or an error text.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/result.h"

namespace tarnok::tokens {

// The stored token for the pair, or empty text when there is none or it cannot be read.
std::string Load(const std::string& site, const std::string& installation);
// Seals the token and stores it under the pair, replacing an earlier one.
Status Save(const std::string& site, const std::string& installation, const std::string& token);
// Removes the pair's entry (a missing entry is no error).
Status Delete(const std::string& site, const std::string& installation);

// "site|installation", the site without trailing slashes.
std::string key(std::string site, const std::string& installation);

// "dpapi:" + base64 of the sealed bytes, and back. Unsealing refuses anything else
// with ERROR_INVALID_DATA before DPAPI sees it.
Result<std::string> seal(const std::string& token);
Result<std::string> unseal(const std::string& sealed);

// Test seams: where the file lives and how tokens are sealed.
struct Hooks {
  std::function<Result<std::filesystem::path>()> file;
  std::function<Result<std::string>(const std::string&)> seal;
  std::function<Result<std::string>(const std::string&)> unseal;
};
void setHooks(Hooks h);  // empty members restore the real behaviour

// The file's map, and writing it back atomically (for tests).
Result<std::map<std::string, std::string>> load();
Status store(const std::map<std::string, std::string>& m);

}  // namespace tarnok::tokens
