#include "engine/space.h"

#include <gtest/gtest.h>

#include "child.h"
#include "testutil.h"

#include <cerrno>
#include <system_error>

namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

#ifdef _WIN32
constexpr long kFull = 39, kShare = 32, kLock = 33;
#else
constexpr long kFull = ENOSPC, kShare = ETXTBSY, kLock = ETXTBSY;
#endif

TEST(Space, ErrorKindsAreFoundThroughWrapping) {
  Error full = Error::OS("write x", kFull).Wrap("a.mul").Wrap("stahování");
  EXPECT_TRUE(DiskFull(full));
  EXPECT_FALSE(inUse(full));
  EXPECT_TRUE(inUse(Error::OS("rename", kShare).Wrap("x")));
  EXPECT_TRUE(inUse(Error::OS("rename", kLock)));
  EXPECT_FALSE(DiskFull(Error::New("plain")));
  EXPECT_FALSE(inUse(Error()));

  // errno values (the C++ library's numbers, on Windows too) are recognised by kind.
  EXPECT_TRUE(DiskFull(Error::Errno("write x: No space left on device", ENOSPC).Wrap("a.mul")));
  EXPECT_TRUE(DiskFull(Error::Code("copy", std::make_error_code(std::errc::no_space_on_device))));
  EXPECT_FALSE(inUse(Error::Errno("write x", ENOSPC)));
#ifdef _WIN32
  EXPECT_FALSE(DiskFull(Error::OS("print", ENOSPC)));  // Windows code 28 is "out of paper"
#endif

  Error busy = inUseError("data/map0.mul").Wrap("apply");
  ASSERT_NE(busy.as<ErrInUse>(), nullptr);
  EXPECT_EQ(busy.as<ErrInUse>()->Path, "data/map0.mul");
  EXPECT_EQ(inUseError("data/map0.mul").text(), "soubor data/map0.mul je otevřený (běží hra?)");
}

// Only another program's hold is waited out, about two seconds in all; any other
// failure stands at once.
TEST(Space, WaitOutHoldRetriesOnlyAHold) {
  auto saved = detail::holdStep;
  detail::holdStep = std::chrono::milliseconds(1);
#ifdef _WIN32
  constexpr long kDenied = 5, kMissing = 2;
#else
  constexpr long kDenied = EACCES, kMissing = ENOENT;  // natively a real refusal
#endif
  struct Case {
    Error err;
    bool held;
  } cases[] = {
      {Error::OS("rename a", kShare).Wrap("data/a.mul"), true},
      {Error::OS("rename a", kLock), true},
#ifdef _WIN32
      {Error::OS("rename a", kDenied), true},
#else
      {Error::OS("rename a", kDenied), false},
#endif
      {Error::Errno("rename a", EACCES), false},
      {Error::OS("rename a", kMissing), false},
      {Error::OS("write a", kFull), false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.err.text());
    EXPECT_EQ(heldForNow(k.err), k.held);
    int calls = 0;
    Status s = waitOutHold([&] {
      calls++;
      return Status(k.err);
    });
    EXPECT_EQ(s.error(), k.err);
    EXPECT_EQ(calls, k.held ? 7 : 1);
    // A hold that ends in time is the operation's success.
    calls = 0;
    Status later = waitOutHold([&] { return ++calls < 3 ? Status(k.err) : Status{}; });
    EXPECT_EQ(bool(later), k.held);
    EXPECT_EQ(calls, k.held ? 3 : 1);
  }
  detail::holdStep = saved;
}

TEST(Space, NoSpaceDecisionAndText) {
  const int64_t need = 1610612736;  // 1.5 GiB
  EXPECT_TRUE(checkSpaceWith(need, need, "C:\\Games\\Tarnok"));
  EXPECT_TRUE(checkSpaceWith(-1, need, "C:\\Games\\Tarnok"));  // unknown: let the disk tell
  auto e = checkSpaceWith(need - 1, need, "C:\\Games\\Tarnok");
  ASSERT_FALSE(e);
  auto* r = e.error().as<ErrNoSpace>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Need, need);
  EXPECT_EQ(r->Free, need - 1);
  EXPECT_EQ(r->Dir, "C:\\");
  EXPECT_EQ(e.error().text(),
            "Na disku C:\\ chybí místo: hra teď potřebuje 1.5 GB, volných je 1.5 GB. Uvolni místo a dej Zkusit znovu.");
  EXPECT_EQ(volumeRoot("\\\\server\\share\\games\\Tarnok"), "\\\\server\\share\\");

  // On the real disk: there is free space, and not an exabyte of it.
  TempDir d;
  EXPECT_GT(freeBytes(d.path()), 0);
  EXPECT_TRUE(CheckSpace(d.path(), 1));
  auto big = CheckSpace(d.path(), int64_t(1) << 60);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().as<ErrNoSpace>(), nullptr);
}

TEST(Space, SpaceNeeded) {
  TempDir d;
  auto big = fileFor("big", std::string(5000, 'b')), small = fileFor("small", "s"),
       copy = fileFor("copy-of-big", std::string(5000, 'b')), ready = fileFor("ready", std::string(9000, 'r'));
  writeFile(d / (".tarnok-update/" + ready.SHA256 + ".raw"), std::string(9000, 'r'));
  const int64_t reserve = 64 << 20;
  Plan p;
  p.Need = {big, small, copy, ready};
  // parallel x largest zsize to fetch + unpacked still to make (shared once) + largest file
  EXPECT_EQ(SpaceNeeded(d.path(), p, 4), 4 * std::max(big.ZSize, small.ZSize) + 5000 + 1 + 9000 + reserve);
  p.Need = {ready};
  EXPECT_EQ(SpaceNeeded(d.path(), p, 4), 9000 + reserve);
  EXPECT_EQ(SpaceNeeded(d / "missing", p, 4), 0);
}

// Programs running from the game folder are named once, by file name; the updater
// itself, its moved-aside copies and programs of a sibling folder are not.
TEST(Busy, RunningProgramsFromTheGameFolder) {
  TempDir t;
  auto game = t / "Tarnok";
  std::vector<std::pair<std::string, std::string>> programs = {
      {"Tarnok/Client.exe", "c1"}, {"Tarnok/Client.exe", "c2"}, {"Tarnok/tools/UOAM.exe", "u"},
      {"Tarnok2/Other.exe", "o"},  {"Tarnok/TarnokUpdater.exe", "t"}, {"Tarnok/TarnokUpdater.exe.1a2b3c4d.old", "t2"}};
  std::vector<Child> kids;
  for (auto& [rel, tag] : programs) {
    fs::create_directories((t / rel).parent_path());
    if (!fs::exists(t / rel)) fs::copy_file(helperPath(), t / rel);
    Child c;
    ASSERT_TRUE(c.start(t / rel, {"sleep", pathToUTF8(t / ("ready-" + tag))}));
    kids.push_back(std::move(c));
    ASSERT_TRUE(waitForFile(t / ("ready-" + tag)));
  }
  std::string r = Running(game);
  EXPECT_TRUE(r == "Client.exe, UOAM.exe" || r == "UOAM.exe, Client.exe") << r;
  std::string b = Busy(game, std::vector<std::string>{});
  EXPECT_TRUE(startsWith(b, "Běží ")) << b;
  EXPECT_EQ(Running(t / "Tarnok2"), "Other.exe");
  for (auto& k : kids) k.kill();
  EXPECT_EQ(Running(game), "");
  EXPECT_EQ(Busy(game, std::vector<std::string>{}), "");
}

#ifdef _WIN32
// A file held open without delete sharing is named; a missing one is not.
TEST(Busy, FilesHeldOpenByAnotherProgram) {
  TempDir t;
  writeFile(t / "data/map0.mul", "map");
  writeFile(t / "TarnokUpdater.exe", "exe");
  auto hold = [&](const std::string& rel, Child& c) {
    ASSERT_TRUE(c.start(helperPath(), {"hold", pathToUTF8(t / rel), pathToUTF8(t / (rel + ".ready"))}));
    ASSERT_TRUE(waitForFile(t / (rel + ".ready")));
  };
  {
    Child c;
    hold("data/map0.mul", c);
    EXPECT_EQ(Busy(t.path(), std::vector<std::string>{"missing.txt", "data/map0.mul"}),
              "Soubor data/map0.mul má otevřený jiný program");
    EXPECT_EQ(Busy(t.path(), std::vector<std::string>{"missing.txt"}), "");
    EXPECT_EQ(Busy(t.path(), std::nullopt), "") << "without a state only the updater is probed";
  }
  Child c;
  hold("TarnokUpdater.exe", c);
  EXPECT_EQ(Busy(t.path(), std::nullopt), "Soubor TarnokUpdater.exe má otevřený jiný program");
}

// A scanner's brief hold on a file at the check is waited out; a longer one is not.
TEST(Busy, ABriefHoldIsWaitedOut) {
  TempDir t;
  writeFile(t / "data/map0.mul", "map");
  const std::vector<std::string> paths{"data/map0.mul"};
  for (auto [ms, busy] : {std::pair{600, false}, std::pair{6000, true}}) {
    SCOPED_TRACE(ms);
    std::filesystem::remove(t / "ready");
    Child c;
    ASSERT_TRUE(c.start(helperPath(), {"hold", pathToUTF8(t / "data/map0.mul"), pathToUTF8(t / "ready"),
                                       std::to_string(ms)}));
    ASSERT_TRUE(waitForFile(t / "ready"));
    EXPECT_EQ(Busy(t.path(), paths), busy ? "Soubor data/map0.mul má otevřený jiný program" : "");
    EXPECT_EQ(readFile(t / "data/map0.mul"), "map");
  }
}
#endif

}  // namespace
}  // namespace tarnok::engine
