// Updates by binary patch: which patch the plan picks, and that fetching turns any
// failure of the patch road into the whole blob.
#include <gtest/gtest.h>

#include "../delta/mem_io.h"
#include "base/log.h"
#include "engine/fetch.h"
#include "engine/plan.h"
#include "fake_fetcher.h"
#include "testutil.h"

namespace tarnok::engine {
namespace {

using namespace testing;
using delta::testing::varint;
namespace fs = std::filesystem;

// Like a random text of the letters A to W, the same for the same seed. Such content has few long
// repeats, so a small patch can only come from what two versions share.
std::string pseudo(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char('A' + (x % 23));
  }
  return s;
}

// Runs the real encoder, so the patches are what the decoder meets in use. The check is an EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::string makePatch(const std::string& from, const std::string& to) {
  delta::testing::MemSource src(from);
  delta::testing::MemInput in(to, size_t(1) << 20);
  delta::testing::MemOutput out;
  auto s = delta::Encode(Cancel(), src, in, out);
  EXPECT_TRUE(s) << s.error().text();
  return out.data;
}

// From is the hash of the old content the patch applies to. SHA256 and Size describe the unpacked
// patch, and ZSize is its gzip, the part that is downloaded.
release::Patch patchRecord(const std::string& from, const std::string& bytes) {
  return {crypto::sha256Hex(from), crypto::sha256Hex(bytes), int64_t(bytes.size()), int64_t(gzip(bytes).size())};
}

// A string as long as a SHA-256 in hex, for a hash that no content in these tests has.
std::string hex(char c) { return std::string(64, c); }

// A well-formed patch of one window that builds `count` × 4 bytes from 4-byte COPYs
// alternating between source blocks 0 and 64, which share a slot of the decoder's cache.
std::string seesaw(size_t sourceSize, size_t count) {
  std::string inst(count, char(20)), addr, head, window("\x01", 1);  // COPY of 4, SELF address
  // Addresses alternate between 0 and 64 << 16 = 4194304, so the source must reach at least four
  // bytes past the latter. Each COPY leaves the block that the one before it used.
  for (size_t i = 0; i < count; ++i) varint(addr, i % 2 ? uint64_t(64) << 16 : 0);
  varint(head, count * 4);
  head += '\0';
  varint(head, 0);
  varint(head, inst.size());
  varint(head, addr.size());
  varint(window, sourceSize);
  varint(window, 0);
  // This length covers the rest of the window, so head must already be complete, with the sizes of
  // the instruction and address sections in it.
  varint(window, head.size() + inst.size() + addr.size());
  return std::string("\xD6\xC3\xC4\x00\x00", 5) + window + head + inst + addr;
}

// Old content on disk, new content in the release with patches from `from`s.
struct Case {
  // Members are initialised in the order they are declared, and each one here uses those above it:
  // now needs old, patch needs both and file needs now. Keep that order.
  std::string old = pseudo(200000, 1);
  std::string now = [&] {
    std::string s = old;
    // The 22 inserted bytes shift everything behind them, and the flipped bit changes one byte in
    // place. The new content is 200022 bytes long against 200000, so here the sizes alone tell old
    // from new.
    s.insert(100000, "a new house on the map");
    s[5000] ^= 1;
    return s;
  }();
  std::string patch = makePatch(old, now);
  release::File file = fileFor("Data/map0.mul", now);
};

// Every row must give a plan that needs the file. A patch record that is malformed or does not fit
// costs only the patch: the plan still succeeds and counts the whole blob.
TEST(PatchPlan, ChoosesThePatchFromWhatTheFileHoldsNow) {
  Case c;
  release::Patch good = patchRecord(c.old, c.patch), other = good;
  other.From = hex('e');
  struct Row {
    std::string name;
    std::vector<release::Patch> patches;
    bool recorded;  // the state vouches for the old content
    std::string onDisk;
    bool chosen;
  };
  // Copies the good record and changes one thing, so a refused row can be put down to that change
  // alone.
  auto bad = [&](auto change) {
    release::Patch p = good;
    change(p);
    return p;
  };
  // In the first row the matching patch stands second, so the choice goes by From and not by
  // position. The row of x's has the size of the new content, which leaves only its hash to tell
  // that it is something else. In the last row each of the nine records is good by itself, yet
  // none is used.
  std::vector<Row> rows = {
      {"hashed when nothing vouches", {other, good}, false, c.old, true},
      {"known from the record", {good}, true, c.old, true},
      {"same size, other content: hashed", {good}, false, std::string(c.now.size(), 'x'), false},
      {"from matches nothing", {other}, false, c.old, false},
      {"a hash in upper case", {bad([](auto& p) { p.SHA256 = hex('A'); })}, false, c.old, false},
      {"size zero", {bad([](auto& p) { p.Size = 0; })}, false, c.old, false},
      {"zsize zero", {bad([](auto& p) { p.ZSize = 0; })}, false, c.old, false},
      {"from the file's own hash", {bad([&](auto& p) { p.From = c.file.SHA256; })}, false, c.old, false},
      {"nine patches", std::vector<release::Patch>(9, good), false, c.old, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t;
    writeFile(t / "Data/map0.mul", row.onDisk);
    auto f = c.file;
    f.Patches = row.patches;
    auto rel = releaseOf({f, fileFor("other.txt", "unchanged")});
    writeFile(t / "other.txt", "unchanged");
    State s;
    if (row.recorded) {
      auto st = Root::Open(t.path())->lstat(nativePath(f.Path));
      // The key is the path in lower case. Size and time are read back from the disk, since an
      // entry vouches for a file only while both still match.
      s.Files["data/map0.mul"] = Entry{f.Path, st->size, st->mtime, crypto::sha256Hex(row.onDisk)};
    }
    auto p = MakePlan(Cancel(), t.path(), rel, s, "windows", false, nullptr);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(p->Need.size(), 1u);
    EXPECT_EQ(p->Unchanged, 1);
    // Patches is keyed by the hash of the new content, not by the patch's own hash or the path.
    EXPECT_EQ(p->Patches.count(f.SHA256), row.chosen ? 1u : 0u);
    // A chosen patch replaces the blob in the download size instead of being added to it.
    EXPECT_EQ(p->ZBytes, row.chosen ? good.ZSize : f.ZSize);
    if (row.chosen) {
      EXPECT_EQ(p->Patches[f.SHA256].Path, f.Path);
    }
  }
}

TEST(PatchPlan, ARecordThatVouchesSavesTheHashing) {
  // A change in place keeps the size: without the record the file must be read.
  const std::string old = pseudo(100000, 3);
  // Old and new are both 100000 bytes, so the size cannot tell whether the file is already up to
  // date.
  std::string now = old;
  now[500] ^= 1;
  auto f = fileFor("map.mul", now);
  f.Patches = {patchRecord(old, makePatch(old, now))};
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    TempDir t;
    writeFile(t / "map.mul", old);
    State s;
    if (recorded) {
      auto st = Root::Open(t.path())->lstat("map.mul");
      s.Files["map.mul"] = Entry{f.Path, st->size, st->mtime, crypto::sha256Hex(old)};
    }
    int64_t hashed = 0;
    auto p = MakePlan(Cancel(), t.path(), releaseOf({f}), s, "windows", false,
                      [&](int64_t done, int64_t, const std::string&) { hashed = done; });
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Patches.count(f.SHA256), 1u);
    // With the record, the old hash is known and differs from the release, so no byte is read.
    // Without it, all 100000 bytes are hashed once, and that one hash also serves to find the
    // patch.
    EXPECT_EQ(hashed, recorded ? 0 : int64_t(old.size()));
  }
}

// The entry matches the file's size and time but names the hash of content that is not there.
// Going by it would choose a patch that cannot apply; a repair reads the file, finds no match for
// From and corrects the entry.
TEST(PatchPlan, RepairTrustsNoRecordForThePatchEither) {
  Case c;
  TempDir t;
  writeFile(t / "Data/map0.mul", "the player's own");
  auto f = c.file;
  f.Patches = {patchRecord(c.old, c.patch)};
  State s;
  auto st = Root::Open(t.path())->lstat(nativePath(f.Path));
  s.Files["data/map0.mul"] = Entry{f.Path, st->size, st->mtime, crypto::sha256Hex(c.old)};  // a stale record
  auto p = MakePlan(Cancel(), t.path(), releaseOf({f}), s, "windows", true, nullptr);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->Patches.empty());
  EXPECT_EQ(s.Files["data/map0.mul"].SHA256, crypto::sha256Hex("the player's own"));
}

// A game folder with the old content, a release with one patch, and a fetcher that has only the
// whole blob. A test adds the patch's bytes itself or leaves them out. The destructor restores the
// shared retry unit even when an ASSERT ends the test early.
struct PatchRig {
  PatchRig() {
    saved_ = detail::retryUnit;
    detail::retryUnit = std::chrono::milliseconds(1);
    writeFile(dir / "Data/map0.mul", c.old);
    c.file.Patches = {patchRecord(c.old, c.patch)};
    fetcher.add(c.file.SHA256, gzip(c.now));
  }
  ~PatchRig() { detail::retryUnit = saved_; }

  // Plans from c.file as it is at the call, so changes to its patches or to the disk must come
  // first. State starts empty, which makes the plan hash the installed file.
  Result<Plan> planAndFetch() {
    State s;
    auto p = MakePlan(Cancel(), dir.path(), releaseOf({c.file}), s, "windows", false, nullptr);
    if (!p) return p.error();
    // Without this check a plan that chose no patch would fetch the whole blob and look just like
    // a successful fallback.
    EXPECT_EQ(p->Patches.size(), 1u);
    // A fetch that never ends fails here at the deadline instead of hanging the run.
    const Cancel guard = Cancel().withTimeout(std::chrono::minutes(2));
    TARNOK_TRY(Fetch(guard, dir.path(), *p, fetcher, 2, [&](int64_t d, int64_t t, const std::string&) {
      done = d, total = t;
    }));
    return p;
  }
  // Hashes in the order they were requested; a retry or a resumed download appears again.
  std::vector<std::string> fetched() {
    std::vector<std::string> out;
    for (auto& call : fetcher.calls()) out.push_back(call.sha);
    return out;
  }
  // Only the rebuilt content stays in the staging folder, and the game file is untouched.
  void expectOnlyTheNewContent() {
    // Any leftover counts, in subfolders too: a partial download, the unpacked patch or a
    // half-built file would add a name and fail the comparison.
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(dir.path() / ".tarnok-update"))
      if (!e.is_directory()) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{c.file.SHA256 + ".raw"});
    EXPECT_EQ(readFile(dir / stagingName(c.file.SHA256, ".raw")), c.now);
  }

  Case c;
  TempDir dir;
  FakeFetcher fetcher;
  int64_t done = 0, total = 0;
  std::chrono::milliseconds saved_;
};

TEST(PatchFetch, BuildsTheFileFromThePatch) {
  PatchRig t;
  t.fetcher.add(t.c.file.Patches[0].SHA256, gzip(t.c.patch));
  ASSERT_TRUE(t.planAndFetch());
  EXPECT_EQ(t.fetched(), std::vector<std::string>{t.c.file.Patches[0].SHA256});
  // Progress runs to the patch's compressed size alone; the whole blob is never part of the total.
  EXPECT_EQ(t.done, t.c.file.Patches[0].ZSize);
  EXPECT_EQ(t.total, t.c.file.Patches[0].ZSize);
  t.expectOnlyTheNewContent();
  EXPECT_EQ(readFile(t.dir / "Data/map0.mul"), t.c.old);  // nothing in place before Apply
}

TEST(PatchFetch, AnyFailureOfThePatchFetchesTheWholeBlob) {
  // A separate copy of the case for the rows to build from. Its content is the same as in each
  // rig, so the patch hash computed here fits the rig's record too.
  const Case c;
  const std::string sha = patchRecord(c.old, c.patch).SHA256;
  struct Row {
    std::string name;
    std::function<void(PatchRig&)> arrange;
    std::string why = "";  // in the log line that gives the patch up
  };
  std::vector<Row> rows = {
      {"no such patch on the site", [](PatchRig&) {}},
      {"the patch's bytes are damaged",
       [&](PatchRig& t) {
         std::string gz = gzip(c.patch);
         // One byte changes in the middle and the length stays ZSize, so counting the received
         // bytes cannot reveal the damage.
         gz[gz.size() / 2] ^= 0x55;
         t.fetcher.add(sha, gz);
       }},
      {"a signed patch the decoder refuses",
       [&](PatchRig& t) {
         std::string junk = "\xD6\xC3\xC4\x00\x00 not a window";
         // The record carries the true hash and sizes of these bytes, so the download is accepted
         // and the refusal is left to the decoder.
         t.c.file.Patches = {patchRecord(c.old, junk)};
         t.fetcher.add(t.c.file.Patches[0].SHA256, gzip(junk));
       }},
      // The rebuild gives up at the first bytes while far more than the few MiB the
      // download may run ahead of it are still to come.
      {"a refused patch longer than the download may run ahead",
       [&](PatchRig& t) {
         // With 23 equally likely letters gzip can save less than half, so about 9 MiB remain to
         // be downloaded after the first bytes are refused.
         const std::string junk = "this is no patch" + pseudo(16 << 20, 5);
         t.c.file.Patches = {patchRecord(c.old, junk)};
         t.fetcher.add(t.c.file.Patches[0].SHA256, gzip(junk));
       },
       "není ve formátu VCDIFF"},
      {"the installed file changes after the plan",
       [&](PatchRig& t) {
         t.fetcher.add(sha, gzip(c.patch));
         // The script runs when the patch is requested, which is after the plan has hashed the old
         // content. The changed file keeps its 200000 bytes, so its size gives nothing away. The
         // default Answer lets the fetcher serve the patch as usual.
         t.fetcher.script = [&t, sha](const FakeFetcher::Call& call, int, const std::string&) {
           std::string changed = t.c.old;
           changed[70000] ^= 0x20;
           if (call.sha == sha) writeFile(t.dir / "Data/map0.mul", changed);
           return FakeFetcher::Answer{};
         };
       }},
      {"a signed patch that rebuilds other bytes of the same size",
       [&](PatchRig& t) {
         std::string other = c.now;
         // The patch decodes without error and gives the right length; only the hash of the
         // rebuilt content shows the one wrong byte.
         other[150000] ^= 0x01;
         const std::string wrong = makePatch(c.old, other);
         t.c.file.Patches = {patchRecord(c.old, wrong)};
         t.fetcher.add(t.c.file.Patches[0].SHA256, gzip(wrong));
       },
       "obsah nesedí s podepsaným vydáním"},
      {"a signed patch that rebuilds too few bytes",
       [&](PatchRig& t) {
         // The patch is valid but builds 200021 bytes where the release says 200022.
         const std::string wrong = makePatch(c.old, c.now.substr(0, c.now.size() - 1));
         t.c.file.Patches = {patchRecord(c.old, wrong)};
         t.fetcher.add(t.c.file.Patches[0].SHA256, gzip(wrong));
       },
       "obsah nesedí s podepsaným vydáním"},
      {"a signed patch that reads the source over and over",
       [&](PatchRig& t) {
         // The source has 65 blocks of 64 KiB, 4259840 bytes, so that block 64, the last one,
         // exists. It also has to be what lies on disk, or the plan would not choose the patch.
         const std::string old = pseudo(65 << 16, 9);
         writeFile(t.dir / "Data/map0.mul", old);
         // 200022 / 4 gives 50005 COPYs, a small patch that makes the decoder jump between the two
         // blocks for each four bytes.
         const std::string hostile = seesaw(old.size(), c.now.size() / 4);
         t.c.file.Patches = {patchRecord(old, hostile)};
         t.fetcher.add(t.c.file.Patches[0].SHA256, gzip(hostile));
       },
       "čte ze zdroje příliš mnoho"},
      {"the patch site stalls",
       [&](PatchRig& t) {
         t.fetcher.add(sha, gzip(c.patch));
         t.fetcher.script = [sha](const FakeFetcher::Call& call, int, const std::string&) {
           FakeFetcher::Answer a;
           // Every request for the patch fails, so retrying cannot help, while the whole blob is
           // answered normally.
           if (call.sha == sha) a.fail = Error::New("stalled");
           return a;
         };
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PatchRig t;
    row.arrange(t);
    std::string log;
    setLogHook([&](std::string_view line) { log.append(line).append("\n"); });
    auto p = t.planAndFetch();
    // The hook refers to log, which ends with this round of the loop, so it is removed before an
    // assertion can leave the test.
    setLogHook(nullptr);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_NE(log.find("not used ("), std::string::npos) << log;
    EXPECT_NE(log.find(row.why), std::string::npos) << log;
    auto calls = t.fetched();
    ASSERT_FALSE(calls.empty());
    // How often the patch is asked for first differs between the rows, so only the last request is
    // compared.
    EXPECT_EQ(calls.back(), t.c.file.SHA256) << "the whole blob comes last";
    EXPECT_EQ(t.done, t.c.file.ZSize) << "the patch's bytes no longer count";
    EXPECT_EQ(t.total, t.c.file.ZSize);
    t.expectOnlyTheNewContent();
  }
}

// The rebuild takes the patch as it arrives; when that download breaks off, the rest
// is resumed and the rebuild starts again from the patch's file.
TEST(PatchFetch, APatchWhoseDownloadBreaksOffIsResumedAndUsed) {
  PatchRig t;
  const std::string sha = t.c.file.Patches[0].SHA256, gz = gzip(t.c.patch);
  t.fetcher.add(sha, gz);
  t.fetcher.script = [&](const FakeFetcher::Call& call, int n, const std::string&) {
    FakeFetcher::Answer a;
    // Only the first request gets half of the bytes; the next one is answered in the usual way
    // from its offset.
    if (call.sha == sha && n == 1) a.useBody = true, a.body = gz.substr(0, gz.size() / 2);
    return a;
  };
  std::string log;
  setLogHook([&](std::string_view line) { log.append(line).append("\n"); });
  auto p = t.planAndFetch();
  setLogHook(nullptr);
  ASSERT_TRUE(p) << p.error().text();
  // Both requests are for the patch: a broken download alone does not send the fetch to the whole
  // blob.
  EXPECT_EQ(t.fetched(), (std::vector<std::string>{sha, sha}));
  EXPECT_EQ(t.fetcher.calls()[1].offset, int64_t(gz.size() / 2));
  EXPECT_NE(log.find("patched from the installed content"), std::string::npos) << log;
  t.expectOnlyTheNewContent();
}

TEST(PatchFetch, APatchLeftFromAnInterruptedPassIsUsed) {
  // The unpacked patch is already staged: nothing is downloaded.
  PatchRig t;
  // The staged name is the patch's own hash, not that of the file it builds. The final check also
  // shows that the patch is removed once it has been used.
  writeFile(t.dir / stagingName(t.c.file.Patches[0].SHA256, ".raw"), t.c.patch);
  ASSERT_TRUE(t.planAndFetch());
  EXPECT_TRUE(t.fetched().empty());
  t.expectOnlyTheNewContent();
}

}  // namespace
}  // namespace tarnok::engine
