#include "next.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "folder.h"

namespace fs = std::filesystem;

namespace tarnok::publish {

namespace {

std::string show(const fs::path& p) { return quote(pathToUTF8(p)); }

struct Wanted {
  std::string sha;
  int64_t zsize;
  std::string what;
};

// Each distinct blob of the announcement once: contents, then patches.
std::vector<Wanted> wanted(const release::Next& n) {
  std::vector<Wanted> out;
  std::set<std::string> seen;
  for (const auto& f : n.Files)
    if (seen.insert(f.SHA256).second) out.push_back({f.SHA256, f.ZSize, f.Path});
  for (const auto& f : n.Files)
    for (const auto& p : f.Patches)
      if (seen.insert(p.SHA256).second) out.push_back({p.SHA256, p.ZSize, cat("patch of ", f.Path)});
  return out;
}

// A length read from the file system, or -1 when there is no such file.
int64_t lengthOf(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? -1 : int64_t(n);
}

void removeAll(const std::vector<fs::path>& files) {
  std::error_code ec;
  for (const auto& f : files) fs::remove(f, ec);
}

}  // namespace

Result<release::Next> nextOf(const release::Release& cur, const release::Release& next) {
  if (release::Compare(next.Version, cur.Version) <= 0)
    return Error::New(cat("the next release ", quote(next.Version), " is not later than ", cur.Version));
  std::set<std::string> have;
  for (const auto& f : cur.Files) have.insert(f.SHA256);
  release::Next n{next.Version, {}};
  for (const release::File& f : next.Files) {
    if (have.count(f.SHA256)) continue;
    release::File& e = n.Files.emplace_back(f);
    // Only patches from what every updater of the current release holds can be used
    // before the day; a seed mark means nothing to a pre-load.
    e.Seed = false;
    e.Patches.clear();
    for (const auto& p : f.Patches)
      if (have.count(p.From)) e.Patches.push_back(p);
  }
  if (n.Files.empty())
    return Error::New(cat("the next release ", next.Version, " has no content that release ", cur.Version,
                          " lacks: nothing to pre-load"));
  return n;
}

Status placeNextBlobs(const release::Next& n, const fs::path& fromDir, const fs::path& toBlobs,
                      std::vector<fs::path>& added) {
  std::error_code ec;
  fs::create_directories(toBlobs, ec);
  for (const Wanted& w : wanted(n)) {
    const fs::path src = blobFile(fromDir, w.sha), dst = toBlobs / (w.sha + ".gz");
    const int64_t there = lengthOf(dst);
    if (there == w.zsize) continue;  // named by its content: the same blob
    const int64_t size = lengthOf(src);
    if (size < 0) return Error::New(cat(show(src), " (", w.what, ") is missing"));
    if (size != w.zsize)
      return Error::New(cat(show(src), " (", w.what, ") has ", size, " bytes; its release says ", w.zsize));
    if (there < 0) {
      fs::create_hard_link(src, dst, ec);
      if (!ec) {
        added.push_back(dst);
        continue;
      }
    }
    // Another file system, or a damaged blob of that name in the way: a whole copy
    // replaces it at once.
    uint8_t r[8];
    if (Status st = crypto::randomBytes(r, sizeof r); !st) return st;
    const fs::path tmp = toBlobs / cat(".next-", hexLower(r, sizeof r), ".tmp");
    fs::copy_file(src, tmp, ec);
    if (!ec) fs::rename(tmp, dst, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return Error::New(cat("cannot copy ", show(src), " to ", show(dst), ": ", ec.message()));
    }
    if (there < 0) added.push_back(dst);
  }
  return {};
}

std::string nextSummary(const release::Next& n) {
  size_t patches = 0;
  int64_t bytes = 0;
  for (const auto& f : n.Files) patches += f.Patches.size();
  for (const Wanted& w : wanted(n)) bytes += w.zsize;
  return cat("next release ", n.Version, ": ", n.Files.size(), " new contents and ", patches, " patches to pre-load, ",
             bytes, " bytes compressed");
}

Status announce(const crypto::SigningKey& key, const fs::path& dir, const fs::path& nextDir, std::ostream& out) {
  const release::Keys keys{release::Key(key.pub.begin(), key.pub.end())};
  auto env = readEnvelope(dir);
  if (!env) return env.error();
  auto cur = release::Verify(env->Payload, env->Signature, keys);
  if (!cur) return cur.error().Wrap(show(dir / "release.json"));
  auto next = readVerified(nextDir, keys);
  if (!next) return next.error().Wrap("--next");
  auto n = nextOf(*cur, *next);
  if (!n) return n.error().Wrap("--next");
  release::Release announced = *cur;
  announced.Next = *n;
  TARNOK_TRY(release::ValidateNext(announced));

  // The signed text itself gets the new member; every other one stays as it was signed,
  // whatever this version of the tool would write in its place.
  auto text = base64Decode(env->Payload);
  if (!text) return Error::New(cat(show(dir / "release.json"), ": the payload is not base64"));
  auto doc = nlohmann::ordered_json::parse(text->begin(), text->end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Error::New(cat(show(dir / "release.json"), ": the manifest is not a JSON object"));
  doc.erase("next");
  release::Release carrier;
  carrier.Next = *n;
  doc["next"] = release::toJSON(carrier)["next"];
  auto signedEnv = signPayload(key, json::compact(doc));
  if (!signedEnv) return signedEnv.error();
  auto check = release::Verify(signedEnv->Payload, signedEnv->Signature, keys);
  if (!check) return check.error();
  if (!check->Next) return Error::New(cat("the announcement would be ignored: ", check->NextIgnored));

  // Blobs first: a manifest must never name a blob its folder lacks.
  std::vector<fs::path> added;
  if (Status st = placeNextBlobs(*n, nextDir, dir / "blobs", added); !st) {
    removeAll(added);
    return st.error().Wrap("--next");
  }
  if (Status st = writeEnvelope(dir, *signedEnv); !st) {
    removeAll(added);
    return st;
  }

  out << "release " << cur->Version << " announces " << nextSummary(*n) << "\n";
  if (cur->Next) out << "(in place of the next release " << cur->Next->Version << " it announced before)\n";
  out << added.size() << " blobs added to " << pathToUTF8(dir / "blobs") << "\n"
      << "signed by " << base64Encode(key.pub.data(), 32) << "\n"
      << "written to " << pathToUTF8(dir / "release.json") << "\n";
  return {};
}

}  // namespace tarnok::publish
