/*
 * Tests the store that keeps one sealed token per site and installation in a JSON file. The
 * fixture points the store at a folder of its own through setHooks and, away from Windows, also
 * replaces sealing with a reversible encoding. The tests then save, load and delete through the
 * public functions and look at the raw file to see what was really written. The hooks are shared
 * by the whole process, so they must be set before any call and cleared afterwards.
 */
#include "tokens/tokens.h"

#include <gtest/gtest.h>

#include "../files.h"

#include <fstream>
#include <sstream>

#include "base/paths.h"
#include "base/strings.h"

namespace tarnok::tokens {
namespace {

namespace fs = std::filesystem;

using tarnok::testing::slurp;

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the running test, so tests do not find each other's files.
    dir = fs::temp_directory_path() / ("tarnok-tokens-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Removes what an interrupted earlier run may have left, since TearDown would not have run
    // then.
    fs::remove_all(dir);
    // The "Tarnok" folder is not created here, which leaves that to the first Save.
    path = dir / "Tarnok" / "updater-tokens.json";
    Hooks h;
    // The lambda holds a pointer to this fixture and reads its path on each call.
    h.file = [this]() -> Result<fs::path> { return path; };
#ifndef _WIN32
    // No DPAPI natively: a reversible stand-in keeps the store's own logic testable.
    h.seal = [](const std::string& t) -> Result<std::string> { return "dpapi:" + base64Encode(t.data(), t.size()); };
    // Anything without the prefix or with bad base64 gives an OS error with code 13, the code the
    // damaged-entry test expects.
    h.unseal = [](const std::string& s) -> Result<std::string> {
      auto raw = s.size() > 5 && startsWith(s, "dpapi:") ? base64Decode(s.substr(6)) : std::nullopt;
      if (!raw) return Error::OS("unseal", 13);
      return std::string(raw->begin(), raw->end());
    };
#endif
    setHooks(h);
  }
  void TearDown() override {
    // Must happen before the fixture is destroyed, or the file hook would point at a dead object.
    setHooks({});
    fs::remove_all(dir);
  }
  fs::path dir, path;
};

TEST_F(Tokens, SaveLoadDeleteBySiteAndInstallation) {
  const std::string a = "11111111-1111-4111-8111-111111111111", b = "22222222-2222-4222-8222-222222222222";
  EXPECT_EQ(Load("https://tarnok.example", a), "");
  ASSERT_TRUE(Save("https://tarnok.example/", a, "secret-token-a"));  // folder created on the way
  ASSERT_TRUE(Save("https://tarnok.example", b, "secret-token-b"));
  // Slashes at the end of the site are ignored, so the token saved with one slash is found with
  // two or none.
  EXPECT_EQ(Load("https://tarnok.example//", a), "secret-token-a");
  EXPECT_EQ(Load("https://tarnok.example", b), "secret-token-b");
  EXPECT_EQ(Load("https://other.example", a), "");

  std::string text = slurp(path);
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << "token stored in the clear";
  EXPECT_EQ(text.substr(0, 3), "{\n ");
  // The key is the site without its final slash, a bar and the installation, which keeps the two
  // installations of one site apart.
  EXPECT_NE(text.find("\"https://tarnok.example|" + a + "\": \"dpapi:"), std::string::npos) << text;
  EXPECT_LT(text.find(a), text.find(b));  // sorted keys
  // No temporary file may be left beside the store after a save. The path is copied first because
  // concat changes the object it is called on.
  EXPECT_FALSE(fs::exists(fs::path(path).concat(".tmp")));

  ASSERT_TRUE(Delete("https://tarnok.example", a));
  ASSERT_TRUE(Delete("https://tarnok.example", a));  // already gone: no error
  EXPECT_EQ(Load("https://tarnok.example", a), "");
  EXPECT_EQ(Load("https://tarnok.example", b), "secret-token-b");
}

TEST_F(Tokens, DamagedOrForeignEntriesReadAsNoToken) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is closed at the end of this statement and the text is on
  // disk before Load reads it. The entries lack the prefix, hold bad base64, or have nothing
  // behind the prefix.
  std::ofstream(path) << R"({"https://s|x": "plain-token", "https://s|y": "dpapi:!!!", "https://s|z": "dpapi:"})";
  for (auto inst : {"x", "y", "z"}) EXPECT_EQ(Load("https://s", inst), "") << inst;
  EXPECT_FALSE(unseal("plain-token"));
  EXPECT_EQ(unseal("dpapi:!!!").error().osError(), 13);

  // A file that is not a JSON object of texts is treated as empty and overwritten.
  std::ofstream(path) << "{\"https://s|x\": 5";
  EXPECT_EQ(Load("https://s", "x"), "");
  ASSERT_TRUE(Save("https://s", "x", "t"));
  EXPECT_EQ(Load("https://s", "x"), "t");
}

TEST_F(Tokens, UnreadableFileIsNotOverwritten) {
  fs::create_directories(path);  // a folder where the file should be: reading fails
  // Save has to fail here: writing without having read the old entries would lose them.
  EXPECT_FALSE(Save("https://s", "x", "t"));
  EXPECT_TRUE(fs::is_directory(path));
}

#ifdef _WIN32
// Runs without the fixture and its hooks, so the sealing used is the real one of Windows.
TEST(Seal, DPAPIRoundTripAndEntropyMatters) {
  auto sealed = seal("a token with ünïcode");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_TRUE(startsWith(*sealed, "dpapi:"));
  auto back = unseal(*sealed);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "a token with ünïcode");
  // A flipped byte in the sealed data fails to open.
  auto raw = *base64Decode(sealed->substr(6));
  // The data is encoded again after the change, so its base64 is valid and the failure must come
  // from opening the seal.
  raw[raw.size() / 2] ^= 1;
  EXPECT_FALSE(unseal("dpapi:" + base64Encode(raw.data(), raw.size())));
}
#endif

}  // namespace
}  // namespace tarnok::tokens
