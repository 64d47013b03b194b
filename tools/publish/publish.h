// tarnok-publish: makes release keys, builds signed releases from a game folder, and
// checks a release folder and a mirror before players see them.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/crypto.h"

namespace tarnok::publish {

// Runs the tool with its arguments (without the program name); returns the exit code
// (0 success, 1 failure or problems found, 2 bad usage). Normal output goes to out,
// problems of the tool itself and progress to err; `terminal` says whether err is a
// terminal (progress rewritten in place) or not (plain lines).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool terminal = false);

// The key file: "#" comment lines and one line of base64 holding the 32-byte seed
// followed by the 32-byte public key. Written with owner-only access, never over an
// existing file.
Status writeKeyFile(const std::filesystem::path& file, const crypto::SigningKey& key);
Result<crypto::SigningKey> readKeyFile(const std::filesystem::path& file);

// Creates `file` for writing with owner-only access, failing when it exists.
Status createPrivateFile(const std::filesystem::path& file, const std::string& content);

// Pattern match on a release path, without regard to letter case: "*" matches any
// run of characters within one part, "**" any run across parts, "?" one character
// other than "/".
bool globMatch(std::string_view pattern, std::string_view path);

}  // namespace tarnok::publish
