/*
 * Reads, signs and writes the envelope of a release folder and lists the blobs its manifest names.
 * Both manifest readers start from readEnvelope and then part: readVerified gets its release from
 * release::Verify, while readUnchecked decodes, parses and validates the payload itself. On the
 * way out, signPayload makes an envelope and writeEnvelope puts it on disk. blobsOf works on a
 * parsed manifest and touches no file.
 */
#include "folder.h"

#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "client/client.h"
#include "crypto/crypto.h"

namespace fs = std::filesystem;

namespace tarnok::publish {

// Decodes only the JSON around the manifest: Payload and Signature stay base64 text, and the
// callers judge them.
Result<release::Signed> readEnvelope(const fs::path& dir) {
  fs::path file = dir / "release.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::New(cat("cannot read ", quote(pathToUTF8(file))));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  release::Signed env;
  if (auto st = json::decode(text, [&](json::Object& o) { release::decodeSigned(o, env); }); !st)
    return st.error().Wrap(pathToUTF8(file));
  return env;
}

Result<release::Release> readVerified(const fs::path& dir, const release::Keys& keys) {
  auto env = readEnvelope(dir);
  if (!env) return env.error();
  auto rel = release::Verify(env->Payload, env->Signature, keys);
  if (!rel) return rel.error().Wrap(quote(pathToUTF8(dir / "release.json")));
  return rel;
}

Result<release::Signed> signPayload(const crypto::SigningKey& key, const std::string& payload) {
  auto sig = crypto::ed25519Sign(key, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  if (!sig) return sig.error();
  release::Signed env{base64Encode(payload.data(), payload.size()), base64Encode(sig->data(), sig->size())};
  // The site's answer wraps the envelope with the account; an updater reads no more than
  // its limit of it, and a release it cannot read is no release at all.
  constexpr size_t kRoom = 64 * 1024;
  // The sizes are those of the base64 text, a third longer than the bytes: a payload of 300,000
  // bytes counts as 400,000. The message takes kRoom off both figures, so it compares the envelope
  // alone with the room left for it.
  if (size_t n = env.Payload.size() + env.Signature.size() + kRoom; n > client::kManifestMaxBody)
    return Error::New(cat("the signed manifest would take about ", n - kRoom, " bytes; updaters read at most ",
                          client::kManifestMaxBody - kRoom, " (fewer files, patches or a shorter next release)"));
  // Verified with the key's own public half, so a seed and public half that do not belong together
  // are found here at the latest, before an envelope is handed out.
  auto check = release::Verify(env.Payload, env.Signature, {release::Key(key.pub.begin(), key.pub.end())});
  if (!check) return check.error();
  return env;
}

Status writeEnvelope(const fs::path& dir, const release::Signed& env) {
  uint8_t r[8];
  if (Status st = crypto::randomBytes(r, sizeof r); !st) return st;
  // In the same folder, so the rename stays within one file system; the random part (8 bytes, 16
  // hex digits) keeps two runs from sharing a temporary file.
  const fs::path file = dir / "release.json", tmp = dir / cat(".release-", hexLower(r, sizeof r), ".tmp");
  std::error_code ec;
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << json::compact(release::toJSON(env)) << "\n";
    // Closed before the test: buffered data may reach the disk only now, and a full disk then
    // shows in the stream's state.
    f.close();
    if (!f) {
      fs::remove(tmp, ec);
      return Error::New(cat("cannot write ", quote(pathToUTF8(tmp)), " (is the disk full?)"));
    }
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    // Its own error code, as remove would overwrite `ec`, whose message is reported below.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Error::New(cat("cannot rename ", quote(pathToUTF8(tmp)), " to ", quote(pathToUTF8(file)), ": ", ec.message()));
  }
  return {};
}

Result<release::Release> readUnchecked(const fs::path& dir) {
  auto env = readEnvelope(dir);
  if (!env) return env.error();
  fs::path file = dir / "release.json";
  auto payload = base64Decode(env->Payload);
  if (!payload) return Error::New(cat(quote(pathToUTF8(file)), " is not a release made by tarnok-publish"));
  auto rel = release::parseRelease(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!rel) return rel.error().Wrap(quote(pathToUTF8(file)));
  TARNOK_TRY(rel->Validate());
  // As the updater reads it: a next release that breaks a rule is dropped, not the release.
  if (Status n = release::ValidateNext(*rel); !n) {
    // The reason is kept for the caller's report; with Next empty, blobsOf stops before the next
    // release.
    rel->NextIgnored = n.error().text();
    rel->Next.reset();
  }
  return rel;
}

fs::path blobFile(const fs::path& dir, const std::string& sha) { return dir / "blobs" / (sha + ".gz"); }

std::vector<BlobRef> blobsOf(const release::Release& rel) {
  std::vector<BlobRef> out;
  // Shared by all the passes below, so a hash is listed once, under the first record that names
  // it: two files with the same content give one BlobRef, with the first one's path.
  std::set<std::string> seen;
  for (const auto& f : rel.Files)
    if (seen.insert(f.SHA256).second) out.push_back({f.SHA256, f.Size, f.ZSize, f.Path, nullptr, std::nullopt});
  if (rel.Updater && seen.insert(rel.Updater->SHA256).second)
    out.push_back({rel.Updater->SHA256, rel.Updater->Size, rel.Updater->ZSize, "the updater", nullptr, std::nullopt});
  for (const auto& f : rel.Files)
    for (const auto& p : release::usablePatches(f)) {
      if (!seen.insert(p.SHA256).second) continue;
      // `file` points into rel.Files, so the list must not outlive `rel`; the patch itself is
      // copied.
      out.push_back({p.SHA256, p.Size, p.ZSize, cat("patch of ", f.Path), &f, p});
    }
  if (!rel.Next) return out;
  const std::string next = cat("next ", rel.Next->Version, ": ");
  // Content the current release already names is skipped here, so `next` marks only blobs that the
  // next release adds.
  for (const auto& f : rel.Next->Files)
    if (seen.insert(f.SHA256).second)
      out.push_back({f.SHA256, f.Size, f.ZSize, cat(next, f.Path), nullptr, std::nullopt, true});
  for (const auto& f : rel.Next->Files)
    for (const auto& p : release::usablePatches(f)) {
      if (!seen.insert(p.SHA256).second) continue;
      out.push_back({p.SHA256, p.Size, p.ZSize, cat(next, "patch of ", f.Path), &f, p, true});
    }
  return out;
}

}  // namespace tarnok::publish
