/*
 * Stores a signing key as base64 text below two comment lines and reads it back. writeKeyFile
 * leaves the file to createPrivateFile, which refuses a name that already exists, so a key is not
 * overwritten.
 */
#include <fstream>
#include <sstream>

#include "base/paths.h"
#include "base/strings.h"
#include "publish.h"

namespace tarnok::publish {

Status writeKeyFile(const std::filesystem::path& file, const crypto::SigningKey& key) {
  std::string raw(reinterpret_cast<const char*>(key.seed.data()), 32);
  raw.append(reinterpret_cast<const char*>(key.pub.data()), 32);
  std::string text = cat(
      "# Tarnok release signing key (PRIVATE: whoever holds it can publish releases)\n",
      "# public key: ", base64Encode(key.pub.data(), 32), "\n", base64Encode(raw.data(), raw.size()),
      "\n");
  return createPrivateFile(file, text);
}

Result<crypto::SigningKey> readKeyFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::New(cat("key file ", quote(pathToUTF8(file)), ": cannot be read"));
  std::string line, body;
  while (std::getline(in, line)) {
    auto t = trimSpace(line);
    // Comments and blank lines are dropped and the rest is joined, so base64 wrapped over several
    // lines still reads.
    if (t.empty() || t[0] == '#') continue;
    body += t;
  }
  auto raw = base64Decode(body);
  // The copies below rely on this length: bytes 0 to 31 are the seed, 32 to 63 the public half.
  if (!raw || raw->size() != 64)
    return Error::New(cat("key file ", quote(pathToUTF8(file)),
                          ": not a release key (expected base64 of 64 bytes)"));
  crypto::SigningKey key;
  std::copy(raw->begin(), raw->begin() + 32, key.seed.begin());
  std::copy(raw->begin() + 32, raw->end(), key.pub.begin());
  return key;
}

}  // namespace tarnok::publish
