// Releases of the game: the signed envelope the web site serves, the manifest it
// carries, the keys we trust, and the content rules every manifest must meet before
// any file is touched.
//
// All functions are pure and may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/result.h"

namespace tarnok::release {

// The format identifier of every manifest.
inline constexpr std::string_view kFormat = "tarnok.release/1";

// The envelope: both members are standard base64. The signature (64 bytes) is made
// over the decoded payload bytes, which are the manifest's JSON text.
struct Signed {
  std::string Payload;    // "payload"
  std::string Signature;  // "signature"
};

// True when a record marked with `recordPlatform` belongs on `platform`: unmarked
// records belong everywhere, and "darwin" takes the "macos" records.
bool forPlatform(std::string_view recordPlatform, std::string_view platform);

// A binary patch (VCDIFF) that turns an earlier content of a file into this one. It is
// served like a blob, by its own hash, gzip-compressed.
struct Patch {
  std::string From;    // "from": sha256 of the earlier content
  std::string SHA256;  // "sha256": of the patch itself
  int64_t Size = 0;    // "size": patch length
  int64_t ZSize = 0;   // "zsize": length of the gzip body served
};

// At most this many patches are used for one file; a longer list is ignored whole.
inline constexpr size_t kMaxPatches = 8;
// At most this many of a release's mirrors are used; the publisher allows no more, and
// the updater ignores further ones.
inline constexpr size_t kMaxMirrors = 8;

// One game file.
struct File {
  std::string Path;      // "path": relative, forward slashes, printable ASCII
  std::string SHA256;    // "sha256": of the uncompressed content; also the blob name
  int64_t Size = 0;      // "size": content length (0 allowed)
  int64_t ZSize = 0;     // "zsize": length of the gzip body served (at least 1)
  std::string Platform;  // "platform": "", "windows" or "macos"
  bool Seed = false;     // "seed": put in place only when missing
  std::vector<Patch> Patches;  // "patches" (omitted when empty); see usablePatches

  bool ForPlatform(std::string_view platform) const { return forPlatform(Platform, platform); }
};

// The updater program offered by a release.
struct Updater {
  std::string Version;   // "version": e.g. "1.0.11"
  std::string SHA256;    // "sha256"
  int64_t Size = 0;      // "size"
  int64_t ZSize = 0;     // "zsize"
  std::string Platform;  // "platform"

  bool ForPlatform(std::string_view platform) const { return forPlatform(Platform, platform); }
};

// The release after this one, announced so that players can fetch its new contents
// before its day: its version and the entries of its files whose contents this release
// does not have. Read leniently: a "next" that cannot be read or breaks a rule is
// dropped (the reason in Release::NextIgnored) and never costs the release.
struct Next {
  std::string Version;      // "version": RRRR.MM.DD.N, later than the release's
  std::vector<File> Files;  // "files": path, sha256, size, zsize, platform, patches
};

// The manifest document.
struct Release {
  std::string Format;                                // "format"
  std::string Version;                               // "version": RRRR.MM.DD.N
  std::string Created;                               // "created": RFC 3339
  std::string Note;                                  // "note" (omitted when empty)
  std::optional<::tarnok::release::Updater> Updater; // "updater" (omitted when absent)
  std::vector<File> Files;                           // "files", sorted by lower-case path
  std::vector<std::string> Remove;                   // "remove" (omitted when empty)
  // "mirrors" (omitted when empty): static hosts that serve the blobs as base + sha +
  // ".gz". Not checked here: an earlier updater ignores the member, so a bad entry
  // must not cost the release; the pass filters the list where it uses it.
  std::vector<std::string> Mirrors;
  std::optional<::tarnok::release::Next> Next;  // "next" (omitted when absent)
  std::string NextIgnored;  // why a "next" present in the document was dropped

  Status Validate() const;
};

// A public key as its raw bytes (a trusted key is 32 bytes; others are passed over).
using Key = std::vector<uint8_t>;
using Keys = std::vector<Key>;

// The trusted keys from the two build slots (slot 1 first; empty slots skipped). The
// first slot that is not base64 of 32 bytes fails the whole list.
Result<Keys> TrustedKeys();
// The same from given slot texts (what TrustedKeys uses; for tests and tools).
Result<Keys> TrustedKeysFrom(std::string_view slot1, std::string_view slot2);
// True when slot 1 still holds the development key shipped in the repository.
bool DevelopmentKeyBuilt();

// Trims white space and decodes standard base64 of exactly 32 bytes.
// Fails with "veřejný klíč vydání: čekám base64 32 bajtů".
Result<Key> ParsePublicKey(std::string_view text);

// Checks the envelope's signature against the keys (before a byte of the payload is
// parsed), decodes the manifest leniently and validates it.
Result<Release> Verify(std::string_view payload, std::string_view signature, const Keys& keys);

// The content rules; the first failing rule decides the error.
Status Validate(const Release& r);
// The rules for the next release's entries: its version later than r's, 1 to 20000
// entries, each with a valid path (no path twice), hash, sizes and platform.
Status ValidateNext(const Release& r);
// The rules for one relative release path.
Status ValidPath(std::string_view path);
// Compares dotted version numbers part by part: -1, 0 or 1.
int Compare(std::string_view a, std::string_view b);

// The patches of f that may be used; why each other one is passed over goes to
// `ignored` (an updater that cannot use a patch fetches the whole file instead).
std::vector<Patch> usablePatches(const File& f, std::vector<std::string>* ignored = nullptr);

// JSON forms (lenient reading; writing in field order with empty optional members
// left out). Decoders fill the record from the object's members.
void decodeSigned(json::Object& o, Signed& out);
void decodeRelease(json::Object& o, Release& out);
Result<Release> parseRelease(std::string_view text);
nlohmann::ordered_json toJSON(const Signed& s);
nlohmann::ordered_json toJSON(const Release& r);

}  // namespace tarnok::release
