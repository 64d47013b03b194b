/*
 * Pins the rules a release must meet before it is used, along with the exact Czech text of each
 * refusal. The rule table starts each case from the small release made by valid(), changes one
 * thing and runs Validate. Separate tables feed single paths to ValidPath and pairs of versions to
 * Compare, and one test fixes which error wins when several rules are broken. The texts are
 * compared in full, so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"
#include "release/release.h"

namespace tarnok::release {
namespace {

// Lower-case on purpose: the same length in upper case is refused, as one of the updater cases
// shows.
const std::string kHash(64, 'a');

// Everything but the path is already acceptable, so a test that names files can only fail on their
// paths or their order.
File file(std::string path) { return File{std::move(path), kHash, 1, 1, "", false, {}}; }

// The base for the edits. Its two paths are in sorted order, and the second has folders, which the
// cases on removing a folder and on the hash of a nested file rely on.
Release valid() {
  Release r;
  r.Format = "tarnok.release/1";
  r.Version = "2024.05.01.1";
  r.Created = "2024-05-01T18:30:00Z";
  r.Files = {file("Client.exe"), file("data/maps/map0.mul")};
  return r;
}

// Counting from 100000 keeps the numbers at six digits, up to f120000 for 20001 files, so the
// names sort in the order they are made. With f9 followed by f10 the list would break the sorting
// rule, and the limit of 20000 could not be tested alone.
std::vector<File> numbered(size_t n) {
  std::vector<File> v;
  for (size_t i = 0; i < n; ++i) v.push_back(file(cat("f", 100000 + i)));
  return v;
}

// Some limits are looser than they seem. A version is checked for its digits only, so month 13 and
// day 40 pass, while "created" must be a real date and time. Paths are compared without regard to
// case throughout: "a.txt" before "B.txt" counts as sorted, "A/b" clashes with "a/B/c", and
// "client.EXE" cannot be removed while "Client.exe" is installed.
TEST(Validate, Rules) {
  using Edit = std::function<void(Release&)>;
  struct Case {
    const char* name;
    // Changes the valid release in place, ideally by a single fault, since only the first broken
    // rule is reported.
    Edit edit;
    std::string want;  // "" when the release is valid
  } cases[] = {
      {"the base release", [](Release&) {}, ""},
      {"format in other case", [](Release& r) { r.Format = "Tarnok.release/1"; },
       "vydání: neznámý formát \"Tarnok.release/1\""},
      {"one-digit month", [](Release& r) { r.Version = "2024.5.01.1"; },
       "vydání: verze \"2024.5.01.1\" není RRRR.MM.DD.N"},
      {"seven-digit sequence", [](Release& r) { r.Version = "2024.05.01.1234567"; },
       "vydání: verze \"2024.05.01.1234567\" není RRRR.MM.DD.N"},
      {"month 13, day 40", [](Release& r) { r.Version = "2024.13.40.123456"; }, ""},
      {"created with offset and fraction", [](Release& r) { r.Created = "2024-02-29T23:59:59.123-07:30"; }, ""},
      {"created without zone", [](Release& r) { r.Created = "2024-05-01T18:30:00"; },
       "vydání: created \"2024-05-01T18:30:00\" není RFC 3339"},
      {"created with a space", [](Release& r) { r.Created = "2024-05-01 18:30:00Z"; },
       "vydání: created \"2024-05-01 18:30:00Z\" není RFC 3339"},
      {"created on 2023-02-29", [](Release& r) { r.Created = "2023-02-29T00:00:00Z"; },
       "vydání: created \"2023-02-29T00:00:00Z\" není RFC 3339"},
      {"created at hour 24", [](Release& r) { r.Created = "2024-05-01T24:00:00Z"; },
       "vydání: created \"2024-05-01T24:00:00Z\" není RFC 3339"},
      {"note of 500 ASCII bytes", [](Release& r) { r.Note = std::string(500, 'x'); }, ""},
      {"note of 250 Czech letters and one more",
       [](Release& r) {
         // The limit of 500 counts bytes. This letter takes two in UTF-8, so 250 of them fill it
         // exactly, and the "x" after them makes 501.
         for (int i = 0; i < 250; ++i) r.Note += "č";
         r.Note += "x";
       },
       "vydání: poznámka je delší než 500 znaků"},
      {"good updater", [](Release& r) { r.Updater = Updater{"1.0.11", kHash, 1, 1, "windows"}; }, ""},
      {"updater of size 0", [](Release& r) { r.Updater = Updater{"1.0.11", kHash, 0, 1, ""}; },
       "vydání: vadný záznam updateru"},
      {"updater with upper-case hash",
       [](Release& r) { r.Updater = Updater{"1.0.11", std::string(64, 'A'), 1, 1, ""}; },
       "vydání: vadný záznam updateru"},
      {"updater for linux", [](Release& r) { r.Updater = Updater{"1.0.11", kHash, 1, 1, "linux"}; },
       "vydání: vadný záznam updateru"},
      {"updater version of four parts", [](Release& r) { r.Updater = Updater{"1.0.1.1", kHash, 1, 1, ""}; },
       "vydání: vadný záznam updateru"},
      {"no files", [](Release& r) { r.Files.clear(); }, "vydání: počet souborů mimo 1–20000"},
      {"20000 files", [](Release& r) { r.Files = numbered(20000); }, ""},
      {"20001 files", [](Release& r) { r.Files = numbered(20001); }, "vydání: počet souborů mimo 1–20000"},
      {"bad path", [](Release& r) { r.Files[0].Path = "a\\b"; }, "vydání: cesta \"a\\\\b\": nepovolený znak"},
      {"same path in other case", [](Release& r) { r.Files = {file("data/A.mul"), file("data/a.mul")}; },
       "vydání: soubor \"data/a.mul\" je tam dvakrát"},
      {"file of size 0, zsize 1", [](Release& r) { r.Files[0].Size = 0; }, ""},
      {"file of zsize 0", [](Release& r) { r.Files[0].ZSize = 0; }, "vydání: vadný záznam souboru \"Client.exe\""},
      {"file of negative size", [](Release& r) { r.Files[1].Size = -1; },
       "vydání: vadný záznam souboru \"data/maps/map0.mul\""},
      {"file with short hash", [](Release& r) { r.Files[0].SHA256 = "abc"; },
       "vydání: vadný záznam souboru \"Client.exe\""},
      {"file for linux", [](Release& r) { r.Files[0].Platform = "linux"; },
       "vydání: vadný záznam souboru \"Client.exe\""},
      {"sorted across case", [](Release& r) { r.Files = {file("a.txt"), file("B.txt")}; }, ""},
      {"not sorted", [](Release& r) { r.Files = {file("B.txt"), file("a.txt")}; },
       "vydání: soubory nejsou seřazené podle cesty"},
      {"file and folder", [](Release& r) { r.Files = {file("maps"), file("maps/a.mul")}; },
       "vydání: \"maps\" je soubor i složka"},
      {"nested file and folder", [](Release& r) { r.Files = {file("A/b"), file("a/B/c")}; },
       "vydání: \"A/b\" je soubor i složka"},
      {"1000 removals, repeated", [](Release& r) { r.Remove.assign(1000, "old.txt"); }, ""},
      {"1001 removals", [](Release& r) { r.Remove.assign(1001, "old.txt"); },
       "vydání: příliš mnoho souborů k smazání"},
      {"removal with bad path", [](Release& r) { r.Remove = {"../x"}; },
       "vydání: cesta \"../x\": prázdná část, . nebo .."},
      {"removal of a file in other case", [](Release& r) { r.Remove = {"client.EXE"}; },
       "vydání: \"client.EXE\" je zároveň k instalaci i ke smazání"},
      {"removal of a release folder", [](Release& r) { r.Remove = {"Data/Maps"}; },
       "vydání: \"Data/Maps\" ke smazání je složka souborů vydání"},
  };
  for (auto& c : cases) {
    // Built anew for each case so that an edit cannot leak into the next one.
    Release r = valid();
    c.edit(r);
    Status st = r.Validate();
    if (c.want.empty())
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    else
      EXPECT_EQ(st.error().text(), c.want) << c.name;
  }
}

// Two faults at once show the order of the checks: the version is judged before the number of
// files. The cases call the free function, where the table above calls the member.
TEST(Validate, FirstFailingRuleDecides) {
  Release r = valid();
  r.Version = "bad";
  r.Files.clear();
  EXPECT_EQ(Validate(r).error().text(), "vydání: verze \"bad\" není RRRR.MM.DD.N");
  r = valid();
  r.Files = {file("b"), file("a"), file("a")};  // unsorted is found before the repeat
  EXPECT_EQ(Validate(r).error().text(), "vydání: soubory nejsou seřazené podle cesty");
}

// A path is judged from left to right for bad characters, then by its parts. Reserved Windows
// names are matched on a part up to its first dot, in any case, so "nul.tar.gz" is refused while
// "com10" and "console.txt" pass. The updater's own names are refused just as the first part:
// "tarnok-updater.json/x" fails, but "sub/tarnok-updater.json" is fine.
TEST(ValidPath, Table) {
  struct Case {
    // A std::string, so that cases can be built by length, like the pair of 200 and 201 characters
    // around the limit.
    std::string path;
    const char* reason;  // null when valid
  } cases[] = {
      {"Client.exe", nullptr},
      {"sub/tarnok-updater.json", nullptr},
      {"sub/TarnokUpdater.exe", nullptr},
      {"TarnokUpdater.exe.bak", nullptr},
      {"console.txt", nullptr},
      {"com10", nullptr},
      {"auxiliary", nullptr},
      {"a b/c-d_e.f~!@#$%^&()", nullptr},
      {std::string(200, 'x'), nullptr},
      {"", "prázdná nebo delší než 200 znaků"},
      {std::string(201, 'x'), "prázdná nebo delší než 200 znaků"},
      {"a\tb", "jen tisknutelné ASCII"},
      {"mapa\xC3\xA1.mul", "jen tisknutelné ASCII"},
      {"a\x7f", "jen tisknutelné ASCII"},
      {"a\\b", "nepovolený znak"},
      {"c:x", "nepovolený znak"},
      {"a*\xC3\xA1", "nepovolený znak"},  // the first fault decides
      {"\xC3\xA1*", "jen tisknutelné ASCII"},
      {"a/./b", "prázdná část, . nebo .."},
      {"a//b", "prázdná část, . nebo .."},
      {"/a", "prázdná část, . nebo .."},
      {"a/", "prázdná část, . nebo .."},
      {"..", "prázdná část, . nebo .."},
      {"a./b", "část končí tečkou nebo mezerou"},
      {"a/b ", "část končí tečkou nebo mezerou"},
      {" a", "část končí tečkou nebo mezerou"},
      {"CON", "rezervované jméno Windows"},
      {"aux.dll", "rezervované jméno Windows"},
      {"dir/com3.txt", "rezervované jméno Windows"},
      {"Lpt1.dat", "rezervované jméno Windows"},
      {"nul.tar.gz", "rezervované jméno Windows"},
      {"TARNOK-UPDATER.JSON", "patří updateru"},
      {"tarnok-updater.json/x", "patří updateru"},
      {".tarnok-update/x.bin", "patří updateru"},
      {"tarnokupdater.EXE", "patří updateru"},
  };
  for (auto& c : cases) {
    // Length is checked first, so an empty path gets the length message and not the one about
    // empty parts.
    Status st = ValidPath(c.path);
    if (!c.reason)
      EXPECT_TRUE(st) << c.path << ": " << st.error().text();
    else
      EXPECT_EQ(st.error().text(), cat("vydání: cesta ", quote(c.path), ": ", c.reason)) << c.path;
  }
}

// Versions are compared part by part as numbers, which puts 1.0.9 before 1.0.10. A missing, empty
// or unreadable part counts as 0, so "1.0" equals "1.0.0" and "x.1" equals "0.1". A number too
// long for an integer also counts as 0, while "-1" is read as negative and sorts below 0.
TEST(Compare, Table) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.0.9", "1.0.10", -1}, {"1.0", "1.0.0", 0},   {"1.1", "1.0.99", 1}, {"x.1", "0.1", 0},
      {"1.0.11", "1.0.11", 0}, {"2", "10", -1},       {"", "0", 0},         {"1..2", "1.0.2", 0},
      {"1.-1", "1.0", -1},     {"99999999999999999999.1", "0.1", 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the two sides must flip the sign, and equal versions must stay at 0.
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tarnok::release
