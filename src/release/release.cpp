/*
 * Reads, checks and writes signed release records. Verify decodes payload and signature, tests
 * them against the given keys, and only then lets parseRelease fill a Release through
 * decodeRelease; Validate and ValidateNext judge the result. The toJSON functions go the other way
 * and leave out optional members that are empty. Unreadable patches stay in the record as blank
 * entries until usablePatches filters them, while a faulty next release is removed during reading
 * or checking, with the reason kept in NextIgnored.
 */
#include "release/release.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "crypto/crypto.h"

namespace tarnok::release {

// An empty platform fits everywhere. The alias works one way: a "macos" record fits "darwin", but
// a "darwin" record does not fit "macos".
bool forPlatform(std::string_view recordPlatform, std::string_view platform) {
  return recordPlatform.empty() || recordPlatform == platform ||
         (platform == "darwin" && recordPlatform == "macos");
}

void decodeSigned(json::Object& o, Signed& out) {
  o.takeText("payload", out.Payload);
  o.text("signature", out.Signature);
}

namespace {

void decodeFile(json::Object& f, File& x) {
  f.text("path", x.Path);
  f.text("sha256", x.SHA256);
  f.int64("size", x.Size);
  f.int64("zsize", x.ZSize);
  f.text("platform", x.Platform);
  f.boolean("seed", x.Seed);
  // Patches are an extension: one that cannot be read is an empty entry, which
  // usablePatches passes over with a log line, and never fails the release.
  f.objectsLoose(
      "patches",
      [&](json::Object& p) {
        // The entry is added before its members are read, so a fault halfway leaves a partly
        // filled patch for the handler below to blank.
        Patch& y = x.Patches.emplace_back();
        p.text("from", y.From);
        p.text("sha256", y.SHA256);
        p.int64("size", y.Size);
        p.int64("zsize", y.ZSize);
      },
      [&](bool ran) {
        // If the reader had already added its entry, that one is blanked; otherwise a blank one is
        // appended. Without the distinction, a fault would either wipe the good patch before it or
        // leave a half-read one in the list.
        if (ran) x.Patches.back() = Patch{};
        else x.Patches.emplace_back();
      });
}

}  // namespace

void decodeRelease(json::Object& o, Release& r) {
  o.text("format", r.Format);
  o.text("version", r.Version);
  o.text("created", r.Created);
  o.text("note", r.Note);
  o.object("updater", [&](json::Object& u) {
    auto& up = r.Updater.emplace();
    u.text("version", up.Version);
    u.text("sha256", up.SHA256);
    u.int64("size", up.Size);
    u.int64("zsize", up.ZSize);
    u.text("platform", up.Platform);
  });
  o.objects("files", [&](json::Object& f) { decodeFile(f, r.Files.emplace_back()); });
  o.texts("remove", r.Remove);
  o.textsLoose("mirrors", r.Mirrors);
  // The next release is an extension an earlier updater ignores: any fault in it drops
  // it whole, never the release.
  o.objectLoose(
      "next",
      [&](json::Object& n) {
        auto& next = r.Next.emplace();
        n.text("version", next.Version);
        n.objects("files", [&](json::Object& f) { decodeFile(f, next.Files.emplace_back()); });
      },
      [&](bool) {
        // The reader has already created Next when a member in it fails, so the partial record
        // must be cleared here.
        r.Next.reset();
        r.NextIgnored = "\"next\" is not a readable record";
      });
}

Result<Release> parseRelease(std::string_view text) {
  Release r;
  TARNOK_TRY(json::decode(text, [&](json::Object& o) { decodeRelease(o, r); }));
  return r;
}

nlohmann::ordered_json toJSON(const Signed& s) {
  nlohmann::ordered_json j;
  j["payload"] = s.Payload;
  j["signature"] = s.Signature;
  return j;
}

namespace {

nlohmann::ordered_json filesJSON(const std::vector<File>& list) {
  // Starting from array() makes an empty list come out as [] instead of null.
  auto files = nlohmann::ordered_json::array();
  for (const File& f : list) {
    nlohmann::ordered_json x;
    x["path"] = f.Path;
    x["sha256"] = f.SHA256;
    x["size"] = f.Size;
    x["zsize"] = f.ZSize;
    if (!f.Platform.empty()) x["platform"] = f.Platform;
    if (f.Seed) x["seed"] = true;
    if (!f.Patches.empty()) {
      auto ps = nlohmann::ordered_json::array();
      for (const Patch& p : f.Patches)
        ps.push_back({{"from", p.From}, {"sha256", p.SHA256}, {"size", p.Size}, {"zsize", p.ZSize}});
      x["patches"] = std::move(ps);
    }
    files.push_back(std::move(x));
  }
  return files;
}

// Upper-case digits are refused because hashes are compared as plain text, as usablePatches does
// with From and the file's SHA256.
bool hexHash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the member order of the
// text. A signature covers exact bytes: text written in another order needs a new one.
nlohmann::ordered_json toJSON(const Release& r) {
  nlohmann::ordered_json j;
  j["format"] = r.Format;
  j["version"] = r.Version;
  j["created"] = r.Created;
  if (!r.Note.empty()) j["note"] = r.Note;
  if (r.Updater) {
    nlohmann::ordered_json u;
    u["version"] = r.Updater->Version;
    u["sha256"] = r.Updater->SHA256;
    u["size"] = r.Updater->Size;
    u["zsize"] = r.Updater->ZSize;
    if (!r.Updater->Platform.empty()) u["platform"] = r.Updater->Platform;
    j["updater"] = std::move(u);
  }
  j["files"] = filesJSON(r.Files);
  if (!r.Remove.empty()) j["remove"] = r.Remove;
  if (!r.Mirrors.empty()) j["mirrors"] = r.Mirrors;
  if (r.Next) {
    nlohmann::ordered_json n;
    n["version"] = r.Next->Version;
    n["files"] = filesJSON(r.Next->Files);
    j["next"] = std::move(n);
  }
  return j;
}

// Returns copies of the acceptable patches in their listed order. ignored may be null; otherwise
// it gets one line for each patch passed over, or a single line when the list is too long.
std::vector<Patch> usablePatches(const File& f, std::vector<std::string>* ignored) {
  std::vector<Patch> out;
  auto skip = [&](std::string why) {
    if (ignored) ignored->push_back(cat(f.Path, ": ", why));
  };
  // A list that is too long is dropped whole, not cut to the limit. Blank entries from decodeFile
  // count towards it too.
  if (f.Patches.size() > kMaxPatches) {
    skip(cat("patches ignored: ", f.Patches.size(), " listed, at most ", kMaxPatches));
    return out;
  }
  for (const Patch& p : f.Patches) {
    std::string_view why;
    // The first failing test gives the reason. A blank entry ends here, since its empty From is
    // not 64 digits long.
    if (!hexHash(p.From) || !hexHash(p.SHA256)) why = "a hash is not 64 lower-case hex digits";
    else if (p.Size < 1 || p.ZSize < 1) why = "size and zsize must be at least 1";
    else if (p.From == f.SHA256) why = "it starts from the file's own content";
    if (!why.empty()) {
      skip(cat("patch ", quote(p.SHA256.substr(0, 12)), " ignored: ", why));
      continue;
    }
    out.push_back(p);
  }
  return out;
}

namespace {

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Where standard base64 goes wrong, for the error text.
size_t base64Fault(std::string_view s) {
  // The length rounded down to full groups of four. Ten valid characters give 8, the start of the
  // incomplete group, which is returned when no single character is at fault.
  size_t whole = s.size() - s.size() % 4;
  for (size_t i = 0; i < s.size(); ++i) {
    if (base64Char(s[i])) continue;
    // Padding may only close the last group of four, in its last one or two places.
    bool padOK = s[i] == '=' && s.size() % 4 == 0 && i + 2 >= s.size() &&
                 (i + 1 == s.size() || s[i + 1] == '=') && i % 4 >= 2;
    // "QQ==" passes, while "Q===" stops at index 1, because padding cannot stand in the second
    // place of a group.
    if (!padOK) return i;
  }
  return whole;
}

}  // namespace

Result<Release> Verify(std::string_view payload, std::string_view signature, const Keys& keys) {
  auto body = base64Decode(payload);
  if (!body)
    return Error::New(cat("illegal base64 data at input byte ", base64Fault(payload)))
        .Wrap("vydání: payload není base64");
  auto sig = base64Decode(signature);
  // An Ed25519 signature is 64 bytes; any other length is refused before the keys are tried.
  if (!sig || sig->size() != 64) return Error::New("vydání: vadný podpis");

  bool trusted = false;
  for (const Key& k : keys) {
    // A key of the wrong length is passed over and never reaches ed25519Verify. One matching key
    // is enough, and an empty list leaves trusted false.
    if (k.size() != 32) continue;
    // The signature is checked over the decoded bytes, not the base64 text, and parseRelease later
    // reads those same bytes.
    if (crypto::ed25519Verify(k, *body, *sig)) {
      trusted = true;
      break;
    }
  }
  if (!trusted) return Error::New("vydání: podpis nesedí (není podepsané klíčem vydání Tarnoku)");

  // Only now, with the origin proven, is any byte of the payload parsed.
  std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  auto r = parseRelease(text);
  if (!r) return r.error().Wrap("vydání: vadný JSON");
  TARNOK_TRY(Validate(*r));
  if (r->Next) {
    // A fault found by Validate rejects the release, but one in Next only removes Next, so the
    // current release can still be installed.
    if (Status n = ValidateNext(*r); !n) {
      r->NextIgnored = n.error().text();
      r->Next.reset();
    }
  }
  return std::move(*r);
}

}  // namespace tarnok::release
