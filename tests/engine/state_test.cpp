/*
 * Exercises the updater's state record: loading it from a game folder, saving it back, its exact
 * JSON text, the total of installed bytes, and the ids and temp names. Most tests work in a
 * scratch folder of their own and check what a load or save leaves on disk; the layout and size
 * tests build a State in memory. Damaged content still loads, as a fresh state with a valid id,
 * while a path that cannot be read is an error. File and seed keys are lower-case, and an entry's
 * Path keeps the original spelling.
 */
#include "engine/state.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/strings.h"
#include "testutil.h"

namespace tarnok::engine {
namespace {

using namespace testing;

// Lower-case and with letters in it, so that toUpper(kId) below really gives a different string.
const std::string kId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

TEST(State, MissingFolderGivesFreshStateAndCreatesNothing) {
  TempDir t;
  auto s = LoadState(t / "game");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->Fresh);
  EXPECT_TRUE(validInstallation(s->Installation));
  EXPECT_TRUE(s->Files.empty());
  EXPECT_FALSE(std::filesystem::exists(t / "game"));
  // Save does not create the game folder: with none there it fails, and the folder stays absent.
  EXPECT_FALSE(s->Save(t / "game"));
  EXPECT_FALSE(std::filesystem::exists(t / "game"));
}

TEST(State, SaveAndLoadKeepIdentity) {
  TempDir t;
  auto s = LoadState(t.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Fresh);
  // The modification time is far above 2^53, so a detour through a double would lose its last
  // digits and fail the exact comparison after loading.
  s->Files["data/a.mul"] = Entry{"Data/A.mul", 12, 1700000000123456789, std::string(64, 'a')};
  s->seed("Macros/My.txt");
  ASSERT_TRUE(s->Save(t.path()));
  auto again = LoadState(t.path());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Fresh);
  EXPECT_EQ(again->Installation, s->Installation);
  ASSERT_EQ(again->Files.count("data/a.mul"), 1u);
  EXPECT_EQ(again->Files["data/a.mul"].MTime, 1700000000123456789);
  EXPECT_EQ(again->Files["data/a.mul"].Path, "Data/A.mul");
  // seed was given "Macros/My.txt"; the lookup in lower case shows that it folds the path before
  // storing it.
  EXPECT_TRUE(again->Seeds.at("macros/my.txt"));
  // nothing but the state file is left behind
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(t.path())) n++, (void)e;
  EXPECT_EQ(n, 1);
}

TEST(State, LenientAndBrokenFiles) {
  const std::string entry = R"({"path":"a.txt","size":1,"mtime":2,"sha256":"x"})";
  // fresh and files are judged separately. An upper-case or 35-character id makes the state fresh
  // yet its one file entry survives, whereas a size given as a string yields a fresh state with no
  // files although the id is valid. A null files member costs nothing: the id is kept and the list
  // is empty.
  struct Case {
    std::string name, content;
    bool fresh;
    size_t files;
  } cases[] = {
      {"upper-case id", R"({"installation":")" + toUpper(kId) + R"(","files":{"a.txt":)" + entry + "}}", true, 1},
      {"35 characters", R"({"installation":")" + kId.substr(1) + R"(","files":{"a.txt":)" + entry + "}}", true, 1},
      {"braces", R"({"installation":"{)" + kId + R"(}","files":{}})", true, 0},
      {"not JSON", "this is not json", true, 0},
      {"size is a string", R"({"installation":")" + kId + R"(","files":{"a.txt":{"path":"a.txt","size":"1"}}})", true,
       0},
      {"files null", R"({"installation":")" + kId + R"(","files":null})", false, 0},
      {"names in other case, unknown members",
       R"({"INSTALLATION":")" + kId + R"(","Files":{"a.txt":)" + entry + R"(},"extra":[1,2]})", false, 1},
      {"empty file", "", true, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    writeFile(t / "tarnok-updater.json", c.content);
    auto s = LoadState(t.path());
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->Fresh, c.fresh);
    EXPECT_TRUE(validInstallation(s->Installation));
    // A fresh state gets a new id that cannot be known here, so only its form is checked above.
    if (!c.fresh) {
      EXPECT_EQ(s->Installation, kId);
    }
    EXPECT_EQ(s->Files.size(), c.files);
  }
}

TEST(State, ReadErrorIsReported) {
  TempDir t;
  std::filesystem::create_directories(t / "tarnok-updater.json");  // cannot be read as a file
  auto s = LoadState(t.path());
  EXPECT_FALSE(s);
}

TEST(State, ExactLayout) {
  State s;
  s.Installation = kId;
  s.Release = "2024.05.01.1";
  // Entries and seeds are added out of order (b before a, Z before Y) to show that the output is
  // sorted by key. The negative time must be written with its sign.
  s.Files["b.txt"] = Entry{"B.txt", 0, -5, std::string(64, 'b')};
  s.Files["a/x.mul"] = Entry{"A/x.mul", 3, 1714588200000000001, std::string(64, 'c')};
  s.seed("Z.cfg");
  s.seed("Y.cfg");
  s.HelperAsked = "2024-05-01T18:30:00Z";
  s.Updated = "2024-05-01T18:30:01Z";
  // encodeState writes Updated as it stands, so the text can be compared whole: one space of
  // indent per level and no newline at the end.
  EXPECT_EQ(encodeState(s), "{\n"
                            " \"installation\": \"" + kId + "\",\n"
                            " \"release\": \"2024.05.01.1\",\n"
                            " \"files\": {\n"
                            "  \"a/x.mul\": {\n"
                            "   \"path\": \"A/x.mul\",\n"
                            "   \"size\": 3,\n"
                            "   \"mtime\": 1714588200000000001,\n"
                            "   \"sha256\": \"" + std::string(64, 'c') + "\"\n"
                            "  },\n"
                            "  \"b.txt\": {\n"
                            "   \"path\": \"B.txt\",\n"
                            "   \"size\": 0,\n"
                            "   \"mtime\": -5,\n"
                            "   \"sha256\": \"" + std::string(64, 'b') + "\"\n"
                            "  }\n"
                            " },\n"
                            " \"seeds\": {\n"
                            "  \"y.cfg\": true,\n"
                            "  \"z.cfg\": true\n"
                            " },\n"
                            " \"helper_asked\": \"2024-05-01T18:30:00Z\",\n"
                            " \"updated\": \"2024-05-01T18:30:01Z\"\n"
                            "}");
}

TEST(State, MinimalFileHasOnlyInstallationFilesUpdated) {
  TempDir t;
  State s;
  s.Installation = kId;
  // Release, seeds and helper_asked are unset and must be left out, while an empty files object is
  // still written.
  ASSERT_TRUE(s.Save(t.path()));
  std::string text = readFile(t / "tarnok-updater.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("\\{\n \"installation\": \"" + kId +
                                          "\",\n \"files\": \\{\\},\n \"updated\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\"\n\\}")))
      << text;
  // Save sets Updated on the object itself, so memory and file agree on the time.
  EXPECT_EQ(m[1].str(), s.Updated);
  EXPECT_EQ(formatUTC(1714588200), "2024-05-01T18:30:00Z");
}

TEST(State, FailedSaveKeepsOldFileAndLeavesNoTemp) {
  TempDir t;
  // The state file's name is taken by a folder with content: the rename must fail.
  writeFile(t / "tarnok-updater.json" / "keep.txt", "player");
  State s;
  s.Installation = kId;
  EXPECT_FALSE(s.Save(t.path()));
  EXPECT_EQ(readFile(t / "tarnok-updater.json" / "keep.txt"), "player");
  for (auto& e : std::filesystem::directory_iterator(t.path()))
    EXPECT_EQ(e.path().filename(), "tarnok-updater.json") << "left behind: " << e.path();
}

// The uninstall entry's size is summed by an elevated step from a file any user can
// write: absurd sizes stay at the cap instead of overflowing.
TEST(State, InstalledBytesSaturates) {
  State s;
  s.Files["a"].Size = 1000;
  s.Files["b"].Size = -5;
  // A negative size counts as zero: 1000 and -5 give 1000, not 995.
  EXPECT_EQ(InstalledBytes(s), 1000);
  s.Files["c"].Size = INT64_MAX;
  s.Files["d"].Size = INT64_MAX;
  // Adding c to the 1000 already exceeds the range of int64_t, and d would do so again; the sum
  // stays at INT64_MAX.
  EXPECT_EQ(InstalledBytes(s), INT64_MAX);
}

TEST(State, NewUUIDAndTempNames) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    auto id = newUUID();
    ASSERT_TRUE(validInstallation(id)) << id;
    // In a random UUID, position 14 holds the version, 4, and position 19 the variant, whose top
    // bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);

  TempDir t;
  std::filesystem::create_directories(t / "sub");
  auto root = Root::Open(t.path());
  auto a = createTemp(*root, ".");
  auto b = createTemp(*root, "sub");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->name, std::regex("\\.tarnok-[0-9a-f-]{36}\\.tmp"))) << a->name;
  EXPECT_TRUE(std::filesystem::exists(t / "sub" / std::filesystem::path(b->name).filename()));
  // The name is relative to the root, folder included: "sub" plus one separator makes four
  // characters. For "." no folder is put in front, as the match on a->name shows.
  EXPECT_EQ(b->name.substr(0, 4), std::string("sub") + kSep);
}

}  // namespace
}  // namespace tarnok::engine
