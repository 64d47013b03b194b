#include "folder.h"

#include <fstream>
#include <iterator>
#include <set>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace fs = std::filesystem;

namespace tarnok::publish {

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

Result<release::Release> readUnchecked(const fs::path& dir) {
  auto env = readEnvelope(dir);
  if (!env) return env.error();
  fs::path file = dir / "release.json";
  auto payload = base64Decode(env->Payload);
  if (!payload) return Error::New(cat(quote(pathToUTF8(file)), " is not a release made by tarnok-publish"));
  auto rel = release::parseRelease(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!rel) return rel.error().Wrap(quote(pathToUTF8(file)));
  TARNOK_TRY(rel->Validate());
  return rel;
}

fs::path blobFile(const fs::path& dir, const std::string& sha) { return dir / "blobs" / (sha + ".gz"); }

std::vector<BlobRef> blobsOf(const release::Release& rel) {
  std::vector<BlobRef> out;
  std::set<std::string> seen;
  for (const auto& f : rel.Files)
    if (seen.insert(f.SHA256).second) out.push_back({f.SHA256, f.Size, f.ZSize, f.Path, nullptr, std::nullopt});
  if (rel.Updater && seen.insert(rel.Updater->SHA256).second)
    out.push_back({rel.Updater->SHA256, rel.Updater->Size, rel.Updater->ZSize, "the updater", nullptr, std::nullopt});
  for (const auto& f : rel.Files)
    for (const auto& p : release::usablePatches(f)) {
      if (!seen.insert(p.SHA256).second) continue;
      out.push_back({p.SHA256, p.Size, p.ZSize, cat("patch of ", f.Path), &f, p});
    }
  return out;
}

}  // namespace tarnok::publish
