/*
 * Checks how a signed release is opened, how much damage in its parts it survives, and how it is
 * written back. The Verify tests build a JSON text, sign its raw bytes with a fresh Signer, hand
 * Verify the base64 payload, the signature and a key list, and then look at the release or the
 * error text. Faults in the envelope or the core members fail the whole release, while faults in
 * mirrors, patches or the next release cost just that part. The other tests cover the JSON round
 * trip, the reading of key slots and the platform match of files and updaters.
 */
#include "release/release.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "crypto/crypto.h"

namespace tarnok::release {
namespace {

// 64 lower-case hex digits, the form of a SHA-256 in hex, so entries that use it are not refused
// for their hash.
const std::string kHash(64, 'a');

// The extra text lands between "created" and "files", so it has to be empty or consist of whole
// members ending in a comma. Without that comma the JSON breaks and a test would fail for the
// wrong reason.
std::string manifest(std::string_view extra = "") {
  return cat(R"({"format":"tarnok.release/1","version":"2024.05.01.3","created":"2024-05-01T18:30:00Z",)",
             extra, R"("files":[{"path":"Client.exe","sha256":")", kHash, R"(","size":10,"zsize":5}]})");
}

std::string b64(std::string_view s) { return base64Encode(s.data(), s.size()); }

// Each Signer makes its own key pair on construction, so what b signs does not verify with a's
// key. The envelope cases use this to tell a missing slot from a filled one.
struct Signer {
  crypto::SigningKey key = *crypto::ed25519Generate();
  Key pub() const { return Key(key.pub.begin(), key.pub.end()); }
  // The text form that a key slot holds, base64 of the 32 key bytes, while pub() gives the raw
  // bytes that Verify takes.
  std::string pubText() const { return base64Encode(key.pub.data(), 32); }
  // Signs the message bytes as they are and encodes just the signature. Callers must therefore
  // pass the JSON text itself and not its base64 form, and one of the envelope cases shows that
  // the latter is refused.
  std::string sign(std::string_view msg) const {
    auto sig = crypto::ed25519Sign(key, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    return base64Encode(sig->data(), sig->size());
  }
};

// Walks through the envelope checks one fault at a time. The key list is tried as a whole: a
// signature from b passes once b's key is in the list, even behind a's, and keys of 31 or 33 bytes
// are skipped instead of ending the search.
TEST(Verify, EnvelopeCases) {
  Signer a, b;
  const std::string good = manifest();
  const std::string notJSON = "not json";
  // This record lacks a version and files too, so the expected error also shows that the format is
  // checked before those members.
  const std::string wrongFormat = R"({"format":"tarnok.release/2"})";
  std::string flipped = good;
  // Index 10 is the quote that opens the format's value, and flipping its lowest bit turns it into
  // '#'. The text is then no longer JSON either, yet the expected error is about the signature, so
  // the signature must be checked before anything is parsed.
  flipped[10] ^= 1;
  // Kept as raw bytes so that the cases below can encode 63 of them, or all 64 plus one more, and
  // so test the length check apart from the base64 check.
  auto raw = *crypto::ed25519Sign(a.key, std::span(reinterpret_cast<const uint8_t*>(good.data()), good.size()));

  struct Case {
    const char* name;
    std::string payload, signature;
    Keys keys;
    std::string want;  // error text, or "" for success
  } cases[] = {
      {"signed by slot 1", b64(good), a.sign(good), {a.pub()}, ""},
      {"signed by slot 2", b64(good), b.sign(good), {a.pub(), b.pub()}, ""},
      {"slot 2 not filled", b64(good), b.sign(good), {a.pub()},
       "vydání: podpis nesedí (není podepsané klíčem vydání Tarnoku)"},
      {"no keys at all", b64(good), a.sign(good), {},
       "vydání: podpis nesedí (není podepsané klíčem vydání Tarnoku)"},
      {"a key of the wrong length is passed over", b64(good), a.sign(good),
       {Key(31, 1), Key(33, 1), a.pub()}, ""},
      {"signature over the base64 text", b64(good), a.sign(b64(good)), {a.pub()},
       "vydání: podpis nesedí (není podepsané klíčem vydání Tarnoku)"},
      {"payload changed after signing", b64(flipped), a.sign(good), {a.pub()},
       "vydání: podpis nesedí (není podepsané klíčem vydání Tarnoku)"},
      {"signature of 63 bytes", b64(good), base64Encode(raw.data(), 63), {a.pub()}, "vydání: vadný podpis"},
      {"signature of 65 bytes", b64(good), b64(std::string(reinterpret_cast<const char*>(raw.data()), 64) + "x"),
       {a.pub()}, "vydání: vadný podpis"},
      {"signature not base64", b64(good), "!!!!", {a.pub()}, "vydání: vadný podpis"},
      {"payload not base64", "eyJ*", a.sign(good), {a.pub()},
       "vydání: payload není base64: illegal base64 data at input byte 3"},
      {"payload cut short", b64(good).substr(1), a.sign(good), {a.pub()},
       "vydání: payload není base64: illegal base64 data at input byte"},
      {"signed but not JSON", b64(notJSON), a.sign(notJSON), {a.pub()}, "vydání: vadný JSON: json: "},
      {"signed but wrong format", b64(wrongFormat), a.sign(wrongFormat), {a.pub()},
       "vydání: neznámý formát \"tarnok.release/2\""},
  };
  for (auto& c : cases) {
    auto r = Verify(c.payload, c.signature, c.keys);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only the start of the text is compared. Some cases leave out the end on purpose, such as
      // the parser's own words after "json: " or the position of the bad base64 byte in the
      // shortened payload.
      EXPECT_TRUE(startsWith(r.error().text(), c.want)) << c.name << ": " << r.error().text();
    }
  }
}

// Member names match in any case, unknown members such as "extra", "what" and "x" are passed over,
// and a "created" time with an offset is accepted. Of the two versions here, "Version" comes first
// and "version" last, so the repeat is recognised across case as well.
TEST(Verify, DecodesLenientlyIntoTheRelease) {
  Signer a;
  std::string doc = R"({"FORMAT":"tarnok.release/1","Version":"2024.05.01.3","created":"2024-05-01T18:30:00+02:00",
    "extra":{"x":[1]},"note":"Nová mapa","updater":{"version":"1.0.12","sha256":")" + kHash +
                    R"(","size":3,"zsize":4,"platform":"windows","what":1},
    "files":[{"path":"a.txt","sha256":")" + kHash + R"(","size":0,"zsize":1,"seed":true,"x":null},
             {"PATH":"b/c.mul","sha256":")" + kHash + R"(","size":7,"zsize":2,"platform":"macos"}],
    "remove":["old.txt"],"version":"2024.05.02.1"})";
  auto r = Verify(b64(doc), a.sign(doc), {a.pub()});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Format, "tarnok.release/1");
  EXPECT_EQ(r->Version, "2024.05.02.1");  // the repeated member's last value
  EXPECT_EQ(r->Note, "Nová mapa");
  ASSERT_TRUE(r->Updater);
  EXPECT_EQ(r->Updater->Version, "1.0.12");
  EXPECT_EQ(r->Updater->ZSize, 4);
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_TRUE(r->Files[0].Seed);
  EXPECT_EQ(r->Files[1].Path, "b/c.mul");
  EXPECT_EQ(r->Files[1].Platform, "macos");
  EXPECT_EQ(r->Remove, std::vector<std::string>{"old.txt"});

  // A null updater must read as no updater at all, not as a record with empty fields, which would
  // fail validation.
  std::string nullUpdater = manifest(R"("updater":null,)");
  auto n = Verify(b64(nullUpdater), a.sign(nullUpdater), {a.pub()});
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_FALSE(n->Updater);

  // The size is text here. The updater is a core member, so a wrong type fails the whole release,
  // unlike in patches or the next release, and the message names the field by its full path.
  std::string badSize = manifest(R"("updater":{"version":"1.0.1","sha256":")" + kHash + R"(","size":"3","zsize":1},)");
  auto e = Verify(b64(badSize), a.sign(badSize), {a.pub()});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(),
            "vydání: vadný JSON: json: cannot unmarshal string into field updater.size of type int64");
}

// Mirrors are judged one by one where they are used: no entry, however bad, costs the
// release, which an earlier updater (ignoring the member) would accept as well.
TEST(Verify, MirrorsNeverFailTheRelease) {
  Signer a;
  struct Case {
    // Spliced into manifest(), hence the comma at the end of each member.
    const char* member;
    // An entry that is not text keeps its place as an empty string, so four entries in give four
    // out. A value that is not a list gives no mirrors at all.
    std::vector<std::string> want;
  } cases[] = {
      {R"("mirrors":["https://cdn.example/t/","http://evil.example/"],)",
       {"https://cdn.example/t/", "http://evil.example/"}},
      {R"("mirrors":["https://cdn.example/",7,{"url":"x"},null],)", {"https://cdn.example/", "", "", ""}},
      {R"("mirrors":"https://cdn.example/",)", {}},
      {R"("mirrors":{"a":1},)", {}},
      {R"("MIRRORS":["https://cdn.example/"],)", {"https://cdn.example/"}},
  };
  for (auto& c : cases) {
    std::string doc = manifest(c.member);
    auto r = Verify(b64(doc), a.sign(doc), {a.pub()});
    ASSERT_TRUE(r) << c.member << ": " << r.error().text();
    EXPECT_EQ(r->Mirrors, c.want) << c.member;
  }
}

// A patch list is an optional extra of a file entry. Whatever is wrong with it, the file itself
// must stay in the release and just the patches are lost.
TEST(Verify, PatchesThatCannotBeUsedNeverFailTheRelease) {
  Signer a;
  // A complete patch record, whose two hashes differ from each other and from the file's own
  // kHash.
  const std::string good = cat(R"({"from":")", std::string(64, 'c'), R"(","sha256":")", std::string(64, 'd'),
                               R"(","size":3,"zsize":4})");
  struct Case {
    std::string patches;
    // How many patches usablePatches returns and how many reasons it gives for the rest. One good
    // patch followed by five bad entries gives 1 and 5. Nine copies of the good one give 0 and 1,
    // because that list is dropped as a whole with a single reason.
    size_t usable, ignored;
  } cases[] = {
      {"[" + good + "]", 1, 0},
      {"[" + good + R"(,7,null,{"from":5},{"size":"big"},{"sha256":"x","size":1,"zsize":1})" + "]", 1, 5},
      {R"("not a list")", 0, 1},
      {R"({"from":"x"})", 0, 1},
      {"[" + good + "," + good + "," + good + "," + good + "," + good + "," + good + "," + good + "," + good + "," +
           good + "]",
       0, 1},
  };
  for (auto& c : cases) {
    // A second file follows the patched one, so the checks below also show that reading goes on
    // correctly behind a damaged patch list.
    std::string doc = cat(R"({"format":"tarnok.release/1","version":"2024.05.01.3","created":"2024-05-01T18:30:00Z",)",
                          R"("files":[{"path":"Map.mul","sha256":")", kHash, R"(","size":10,"zsize":5,"patches":)",
                          c.patches, R"(},{"path":"Z.mul","sha256":")", kHash, R"(","size":10,"zsize":5}]})");
    auto r = Verify(b64(doc), a.sign(doc), {a.pub()});
    ASSERT_TRUE(r) << c.patches << ": " << r.error().text();
    ASSERT_EQ(r->Files.size(), 2u) << c.patches;
    EXPECT_EQ(r->Files[1].Path, "Z.mul");
    std::vector<std::string> why;
    EXPECT_EQ(usablePatches(r->Files[0], &why).size(), c.usable) << c.patches;
    EXPECT_EQ(why.size(), c.ignored) << c.patches;
  }
}

// The optional next release is kept whole or dropped whole, and the current release is accepted
// either way. The dropped cases have a wrong JSON shape, break a rule for releases such as those
// on paths and hashes, or carry a version that is not later than the current one: with
// 2024.05.01.3 as current, both 2024.05.01.3 and 2024.04.30.9 are dropped.
TEST(Verify, ANextReleaseNeverFailsTheRelease) {
  Signer a;
  // Here the extra text follows the last member, so it must begin with a comma, the reverse of
  // what manifest() needs.
  auto entry = [](std::string path, std::string extra = "") {
    return cat(R"({"path":")", path, R"(","sha256":")", std::string(64, 'b'), R"(","size":7,"zsize":3)", extra, "}");
  };
  const std::string patch = cat(R"(,"patches":[{"from":")", kHash, R"(","sha256":")", std::string(64, 'c'),
                                R"(","size":2,"zsize":2}])");
  std::string many;
  // Runs from 0 to 20000 inclusive, which makes 20001 entries, one more than the limit.
  for (int i = 0; i <= 20000; i++) many += (i ? "," : "") + entry(cat("f", i));
  struct Case {
    const char* name;
    std::string member;
    size_t files;  // entries of the next release kept; 0: none kept, and why is logged
  } cases[] = {
      {"a next release", cat(R"("next":{"version":"2024.05.08.1","files":[)", entry("Map.mul", patch), ",",
                             entry("new/Tool.exe", R"(,"platform":"windows")"), "]},"),
       2},
      {"member names in another case", cat(R"("NEXT":{"Version":"2024.05.08.1","Files":[)", entry("a"), "]},"), 1},
      {"null", R"("next":null,)", 0},
      {"not a record", R"("next":[1,2],)", 0},
      {"a text", R"("next":"2024.05.08.1",)", 0},
      {"files not a list", R"("next":{"version":"2024.05.08.1","files":{"a":1}},)", 0},
      {"an entry not a record", cat(R"("next":{"version":"2024.05.08.1","files":[)", entry("a"), ",7]},"), 0},
      {"a size that is text", R"("next":{"version":"2024.05.08.1","files":[{"path":"a","size":"big"}]},)", 0},
      {"no files", R"("next":{"version":"2024.05.08.1","files":[]},)", 0},
      {"over 20000 files", cat(R"("next":{"version":"2024.05.08.1","files":[)", many, "]},"), 0},
      {"the same version", cat(R"("next":{"version":"2024.05.01.3","files":[)", entry("a"), "]},"), 0},
      {"an earlier version", cat(R"("next":{"version":"2024.04.30.9","files":[)", entry("a"), "]},"), 0},
      {"a version of another form", cat(R"("next":{"version":"next","files":[)", entry("a"), "]},"), 0},
      {"a path that climbs out", cat(R"("next":{"version":"2024.05.08.1","files":[)", entry("../evil.dll"), "]},"), 0},
      {"an absolute path", cat(R"("next":{"version":"2024.05.08.1","files":[)", entry("C:/evil.dll"), "]},"), 0},
      {"the updater's own folder", cat(R"("next":{"version":"2024.05.08.1","files":[)", entry(".tarnok-preload/x"),
                                       "]},"),
       0},
      {"a path twice", cat(R"("next":{"version":"2024.05.08.1","files":[)", entry("a"), ",", entry("A"), "]},"), 0},
      {"a bad hash", R"("next":{"version":"2024.05.08.1","files":[{"path":"a","sha256":"x","size":1,"zsize":1}]},)",
       0},
      {"an empty blob", cat(R"("next":{"version":"2024.05.08.1","files":[{"path":"a","sha256":")",
                            std::string(64, 'b'), R"(","size":1,"zsize":0}]},)"),
       0},
      {"an unknown platform", cat(R"("next":{"version":"2024.05.08.1","files":[)",
                                  entry("a", R"(,"platform":"linux")"), "]},"),
       0},
  };
  for (auto& c : cases) {
    std::string doc = manifest(c.member);
    auto r = Verify(b64(doc), a.sign(doc), {a.pub()});
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    // The current release's own single file must be there whether or not the next release was
    // kept.
    EXPECT_EQ(r->Files.size(), 1u) << c.name;
    if (c.files == 0) {
      EXPECT_FALSE(r->Next) << c.name;
      // A null counts as a member left out, so there is nothing to explain and the reason stays
      // empty. Each other dropped case must leave a reason.
      EXPECT_EQ(r->NextIgnored.empty(), c.member == R"("next":null,)") << c.name << ": " << r->NextIgnored;
      continue;
    }
    ASSERT_TRUE(r->Next) << c.name << ": " << r->NextIgnored;
    EXPECT_EQ(r->Next->Version, "2024.05.08.1");
    EXPECT_EQ(r->Next->Files.size(), c.files) << c.name;
  }
  // What was read is written back the same way.
  std::string doc = manifest(cases[0].member);
  auto r = Verify(b64(doc), a.sign(doc), {a.pub()});
  ASSERT_TRUE(r && r->Next);
  EXPECT_EQ(r->Next->Files[0].Patches.size(), 1u);
  EXPECT_EQ(r->Next->Files[1].Platform, "windows");
  // parseRelease takes the bare JSON text, so no signing is needed here. Both sides are compared
  // as written text, which covers each member that toJSON writes, including the patches and
  // platforms of the next release.
  auto back = parseRelease(json::compact(toJSON(*r)));
  ASSERT_TRUE(back && back->Next);
  EXPECT_EQ(json::compact(toJSON(*back)), json::compact(toJSON(*r)));
}

TEST(Release, JSONRoundTrip) {
  Release r;
  r.Format = "tarnok.release/1";
  r.Version = "2024.05.01.1";
  r.Created = "2024-05-01T18:30:00Z";
  r.Updater = Updater{"1.0.11", kHash, 5, 6, ""};
  // The first name holds the three characters that the writer escapes, and its size of 0 goes with
  // a zsize of 1. The files differ in platform and seed so that both values of each go through the
  // round trip.
  r.Files = {{"a <&> b.txt", kHash, 0, 1, "", true, {}}, {"b.txt", kHash, 1, 2, "windows", false, {}}};
  std::string text = json::compact(toJSON(r));
  EXPECT_EQ(text.find("note"), std::string::npos);  // empty members are left out
  EXPECT_EQ(text.find("remove"), std::string::npos);
  EXPECT_EQ(text.find("mirrors"), std::string::npos);
  // Set only after the checks above, so one release shows these members both left out and written.
  r.Remove = {"old.txt"};
  r.Mirrors = {"https://cdn.example/", "https://b.example/x/"};
  text = json::compact(toJSON(r));
  // Pins the order too: "remove" comes before "mirrors", and the closing brace means nothing
  // follows them. The slashes in the mirrors stay unescaped.
  EXPECT_NE(text.find(R"("remove":["old.txt"],"mirrors":["https://cdn.example/","https://b.example/x/"]})"),
            std::string::npos);
  // In a raw string the backslashes are literal, so this looks for the six-character escapes in
  // the text and not for the characters they denote.
  EXPECT_NE(text.find(R"("path":"a \u003c\u0026\u003e b.txt","sha256":")"), std::string::npos);
  auto back = parseRelease(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(json::compact(toJSON(*back)), text);
}

// Each slot is empty or holds one key as base64, and spaces or a newline around it are ignored.
// One bad slot fails the whole call even if the other is good, as the 33-byte case shows.
TEST(TrustedKeys, Slots) {
  Signer a;
  std::string k = a.pubText();
  const std::string bad = "veřejný klíč vydání: čekám base64 32 bajtů";
  struct Case {
    const char* name;
    std::string slot1, slot2;
    // Keys expected in the result. The same key in both slots counts twice, so repeats are not
    // merged.
    size_t keys;
    std::string want;
  } cases[] = {
      {"one slot", k, "", 1, ""},
      {"two slots", k, k, 2, ""},
      {"trailing newline and spaces", " " + k + "\n", "", 1, ""},
      {"empty slots skipped", "", k, 1, ""},
      {"31 bytes", base64Encode(std::string(31, 'x').data(), 31), "", 0, bad},
      {"33 bytes", k, base64Encode(std::string(33, 'x').data(), 33), 0, bad},
      {"not base64", "not a key", "", 0, bad},
  };
  for (auto& c : cases) {
    auto r = TrustedKeysFrom(c.slot1, c.slot2);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->size(), c.keys) << c.name;
      // With slot 1 empty, the key from slot 2 must move to the front, leaving no blank key in its
      // place.
      EXPECT_EQ(r->front(), a.pub()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
  // Without arguments the function returns the keys of this build, which must be readable and at
  // least one, or Verify could accept no release.
  auto built = TrustedKeys();
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_FALSE(built->empty());
}

// An entry with no platform fits everywhere. One marked "macos" fits when asked for either
// "darwin" or "macos", while "windows" fits just itself.
TEST(ForPlatform, Table) {
  struct Case {
    const char* file;
    const char* platform;
    bool want;
  } cases[] = {
      {"", "windows", true},       {"windows", "windows", true}, {"macos", "windows", false},
      {"", "darwin", true},        {"macos", "darwin", true},    {"windows", "darwin", false},
      {"macos", "macos", true},
  };
  for (auto& c : cases) {
    File f;
    f.Platform = c.file;
    EXPECT_EQ(f.ForPlatform(c.platform), c.want) << c.file << " on " << c.platform;
    // Updaters carry a platform of their own and must follow the same table as files.
    Updater u;
    u.Platform = c.file;
    EXPECT_EQ(u.ForPlatform(c.platform), c.want) << c.file << " on " << c.platform;
  }
}

}  // namespace
}  // namespace tarnok::release
