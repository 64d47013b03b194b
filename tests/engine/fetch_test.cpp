/*
 * Checks how blobs travel from a fetcher through the staging folder .tarnok-update into unpacked
 * files, and from there into the game folder. A test builds Blob values, puts their release
 * entries into a Plan, and lets a FakeFetcher script decide what each call answers; then it
 * compares the calls made, the files left in staging and the error texts. Staged files are named
 * after the content's SHA256 with the suffix .gz.part, .gz or .raw, so planting such a file
 * imitates an earlier pass. Some tests call download or unpack directly to see one step without
 * retries, and these must create the staging folder first. A script has to be set before the fetch
 * starts, because worker threads read it without a lock.
 */
#include "engine/fetch.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <atomic>
#include <thread>

#include "engine/apply.h"
#include "fake_fetcher.h"
#include "testutil.h"

namespace tarnok::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Runs a 32-bit xorshift, so the same seed gives the same bytes and a shorter content is a prefix
// of a longer one with that seed. The + 1 keeps seed 0 from starting at zero, a state xorshift
// never leaves.
std::string content(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char('a' + (x % 7));  // compressible but not trivial
  }
  return s;
}

// One content in its forms: data is the unpacked bytes, gz what the fetcher serves, file the
// release entry. The tests cut and extend gz by file.ZSize, so the two lengths must agree.
struct Blob {
  release::File file;
  std::string data, gz;
};

Blob blob(const std::string& path, size_t n, unsigned seed) {
  Blob b;
  b.data = content(n, seed);
  b.gz = gzip(b.data);
  b.file = fileFor(path, b.data);
  return b;
}

// Shortens the retry waits for the length of a test. retryUnit is a global, so TearDown must put
// the old value back, also after a test that set its own.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = detail::retryUnit;
    detail::retryUnit = std::chrono::milliseconds(1);
  }
  void TearDown() override { detail::retryUnit = saved_; }

  // Builds the plan and also registers each blob with the fixture's fetcher. Entries that share a
  // SHA256 all go into Need, but ZBytes counts their content once, as it is downloaded once. A
  // test with its own fetcher must add the blobs there itself.
  Plan planOf(std::initializer_list<const Blob*> bs) {
    Plan p;
    std::set<std::string> seen;
    for (auto* b : bs) {
      p.Need.push_back(b->file);
      fetcher.add(b->file.SHA256, b->gz);
      if (seen.insert(b->file.SHA256).second) p.ZBytes += b->file.ZSize;
    }
    return p;
  }
  fs::path staged(const Blob& b, const std::string& suffix) {
    return dir / stagingName(b.file.SHA256, suffix);
  }
  // Lists bare file names from all levels of the staging folder, sorted because directory
  // iteration has no fixed order. The folder must exist, or the iterator throws.
  std::vector<std::string> stagingNames() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir.path() / ".tarnok-update"))
      if (!e.is_directory()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  FakeFetcher fetcher;
  std::chrono::milliseconds saved_;
};

TEST_F(FetchTest, EachBlobOnceLargestFirst) {
  auto small = blob("small.bin", 1000, 1), big = blob("big.bin", 300000, 2), mid = blob("mid.bin", 50000, 3);
  // The same content under a second path: four entries in the plan, three blobs to fetch.
  auto copy = small;
  copy.file.Path = "copy-of-small.bin";
  auto plan = planOf({&small, &big, &copy, &mid});

  std::mutex mu;
  int64_t last = 0, total = 0;
  // The calls are compared in exact order below, which several workers racing to the fetcher could
  // not promise; hence 0 here and not 4.
  auto st = Fetch(Cancel(), dir.path(), plan, fetcher, 0, [&](int64_t done, int64_t t, const std::string&) {
    std::lock_guard lk(mu);
    last = done, total = t;
  });
  ASSERT_TRUE(st) << st.error().text();
  auto calls = fetcher.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].sha, big.file.SHA256);
  EXPECT_EQ(calls[1].sha, mid.file.SHA256);
  EXPECT_EQ(calls[2].sha, small.file.SHA256);
  EXPECT_EQ(last, plan.ZBytes);
  EXPECT_EQ(total, plan.ZBytes);
  // The plan is deliberately not in size order, so the order checked above has to come from Fetch.
  for (auto* b : {&small, &big, &mid}) EXPECT_EQ(readFile(staged(*b, ".raw")), b->data);
  EXPECT_EQ(stagingNames().size(), 3u) << "only the unpacked files stay";

  // Everything is ready now: no call at all, and a cancelled token is reported.
  ASSERT_TRUE(Fetch(Cancel(), dir.path(), plan, fetcher, 4, nullptr));
  EXPECT_EQ(fetcher.calls().size(), 3u);
  Cancel c;
  c.cancel();
  auto e = Fetch(c, dir.path(), plan, fetcher, 4, nullptr);
  EXPECT_TRUE(e.error().is(ErrCanceled));
  EXPECT_EQ(fetcher.calls().size(), 3u);
}

TEST_F(FetchTest, ManyWorkersManyBlobs) {
  std::vector<Blob> bs;
  // Sizes run from 2000 to 2000 + 7919 * 23 = 184137 bytes, and each blob has its own seed, so no
  // two share a hash and the number of calls must equal the number of blobs.
  for (int i = 0; i < 24; i++) bs.push_back(blob("f" + std::to_string(i), 2000 + 7919 * i, 10 + i));
  Plan plan;
  for (auto& b : bs) {
    plan.Need.push_back(b.file);
    plan.ZBytes += b.file.ZSize;
    fetcher.add(b.file.SHA256, b.gz);
  }
  // Atomic because progress can be reported from several workers at once.
  std::atomic<int64_t> calls{0};
  ASSERT_TRUE(Fetch(Cancel(), dir.path(), plan, fetcher, 4, [&](int64_t, int64_t, const std::string&) { calls++; }));
  for (auto& b : bs) EXPECT_EQ(readFile(staged(b, ".raw")), b.data);
  EXPECT_EQ(fetcher.calls().size(), bs.size());
  EXPECT_GT(calls.load(), 0);
}

// What an earlier, interrupted pass left in the staging folder decides the request,
// whether it lies under today's names or under the flat names of earlier versions.
TEST_F(FetchTest, LeftoversFromEarlierPasses) {
  auto b = blob("a.bin", 100000, 7);
  // The length at which the partial file is cut, and so the offset a resumed request must ask for.
  const int64_t z = b.file.ZSize, half = z / 2;
  struct Case {
    std::string name;
    std::string part, gz;  // staged before the fetch ("-" for none)
    bool fromStart;        // the site ignores the range
    std::vector<int64_t> offsets;
    // Progress counts only what this pass adds. Were z 1000 and half 500, a resumed download would
    // go from 0 to 500. If the site starts over, the 500 bytes already held are taken back, so
    // progress drops to -500, and the 1000 bytes then received bring it to 500. A partial file
    // that is too long is dropped without going below 0.
    int64_t minDone, endDone;  // progress low point and final value
  } cases[] = {
      {"resume a half", b.gz.substr(0, size_t(half)), "-", false, {half}, 0, z - half},
      {"site restarts", b.gz.substr(0, size_t(half)), "-", true, {half}, -half, z - half},
      {"partial too long", b.gz + "xx", "-", false, {0}, 0, z},
      {"partial complete", b.gz, "-", false, {}, 0, 0},
      {"compressed complete", "-", b.gz, false, {}, 0, 0},
  };
  for (bool flat : {false, true})
  for (auto& c : cases) {
    SCOPED_TRACE(c.name + (flat ? ", flat names" : ""));
    // Chooses the layout for the planted files only. The unpacked result is looked for under
    // stagingName in both rounds.
    auto name = [flat](std::string_view sha, std::string_view suffix) {
      return flat ? flatStagingName(sha, suffix) : stagingName(sha, suffix);
    };
    TempDir d;
    FakeFetcher f;
    f.add(b.file.SHA256, b.gz);
    f.script = [&](const FakeFetcher::Call&, int, const std::string&) {
      FakeFetcher::Answer a;
      a.fromStart = c.fromStart;
      return a;
    };
    fs::create_directories(d / ".tarnok-update");
    // The marker is "-" and not an empty string, which would mean staging an empty file.
    if (c.part != "-") writeFile(d / name(b.file.SHA256, ".gz.part"), c.part);
    if (c.gz != "-") writeFile(d / name(b.file.SHA256, ".gz"), c.gz);
    Plan plan;
    plan.Need = {b.file};
    plan.ZBytes = z;
    std::mutex mu;
    // Both start at 0, so the two cases that need no request pass whether or not progress is
    // reported at all.
    int64_t low = 0, last = 0;
    auto st = Fetch(Cancel(), d.path(), plan, f, 1, [&](int64_t done, int64_t, const std::string&) {
      std::lock_guard lk(mu);
      low = std::min(low, done), last = done;
    });
    ASSERT_TRUE(st) << st.error().text();
    std::vector<int64_t> offsets;
    for (auto& call : f.calls()) offsets.push_back(call.offset);
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(low, c.minDone);
    EXPECT_EQ(last, c.endDone);
    EXPECT_EQ(readFile(d / stagingName(b.file.SHA256, ".raw")), b.data);
    // This checks something only in the flat round: a partial file under its old name must not be
    // left behind once the content is unpacked.
    EXPECT_FALSE(fs::exists(d / name(b.file.SHA256, ".gz.part")) && flat);
  }
}

// The file system's number for the file at p, which a rename keeps.
uint64_t fileId(const fs::path& p) {
#ifdef _WIN32
  // Asks for attributes only and shares everything, so it can look at a file that HeldContent
  // still keeps open.
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION bi{};
  if (h == INVALID_HANDLE_VALUE) return 0;
  BOOL ok = GetFileInformationByHandle(h, &bi);
  CloseHandle(h);
  // Joins the two 32-bit halves of the index. 0 stands for failure, which the caller rules out
  // before it compares numbers.
  return ok ? (uint64_t(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow : 0;
#else
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
#endif
}

// A large content Fetch unpacked stays open, and no one else can write to it: Apply
// then moves that very file into place. A content two paths share is copied for the
// first and moved for the last; a small one is copied as before.
TEST_F(FetchTest, LargeContentIsHeldAndMovedIntoPlace) {
  // 4096 bytes over kMinSize, so this content counts as large enough to be held.
  auto big = blob("Data/map0.mul", size_t(HeldContent::kMinSize) + 4096, 40);
  auto twin = big;
  twin.file.Path = "Data/map0-copy.mul";
  auto small = blob("small.bin", 5000, 41);
  auto plan = planOf({&big, &twin, &small});
  // Filled by Fetch and handed on to Apply, so it must live across both calls; the open files are
  // what ties the verified bytes to the ones put in place.
  HeldContent held;
  ASSERT_TRUE(Fetch(Cancel(), dir.path(), plan, fetcher, 2, nullptr, &held));
  const fs::path raw = staged(big, ".raw");
  std::vector<std::string> want{small.file.SHA256 + ".raw", big.file.SHA256 + ".raw"};
  // Sorted to match stagingNames; which hash comes first has nothing to do with the order of the
  // files. The twin adds no name, since it shares big's hash.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stagingNames(), want) << "unpacked on the way: no compressed file stays";
#ifdef _WIN32
  // Shares everything on its own side, so a refusal can only come from the way the held handle was
  // opened.
  HANDLE h = CreateFileW(raw.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  // Read at once, before the expectation macros run code that could overwrite it.
  DWORD why = GetLastError();
  EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "another program could write the verified content";
  EXPECT_EQ(why, DWORD(ERROR_SHARING_VIOLATION));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
#endif
  // Taken before Apply, as the staged path is gone afterwards.
  const uint64_t id = fileId(raw);
  ASSERT_NE(id, 0u);
  State s;
  s.Installation = newUUID();
  ASSERT_TRUE(Apply(dir.path(), releaseOf({big.file, twin.file, small.file}), plan, s, "windows", &held));
  EXPECT_EQ(readFile(dir / "Data/map0.mul"), big.data);
  EXPECT_EQ(readFile(dir / "Data/map0-copy.mul"), big.data);
  EXPECT_EQ(readFile(dir / "small.bin"), small.data);
  // A different number shows that the first path got a copy, while the last one below must carry
  // the number the staged file had.
  EXPECT_NE(fileId(dir / "Data/map0.mul"), id);
  EXPECT_EQ(fileId(dir / "Data/map0-copy.mul"), id) << "the held file itself is the last one in place";
  EXPECT_FALSE(fs::exists(dir / ".tarnok-update"));
  // State entries are keyed by the path in lower case.
  EXPECT_EQ(s.Files["data/map0-copy.mul"].Size, big.file.Size);
}

TEST_F(FetchTest, TruncatedBodyIsResumed) {
  auto b = blob("a.bin", 100000, 8);
  auto plan = planOf({&b});
  const size_t half = b.gz.size() / 2;
  // n counts the calls for this hash over the whole test. The direct download uses up call 1 with
  // the short body, so Fetch makes call 2 and gets the true rest of the blob.
  fetcher.script = [&](const FakeFetcher::Call&, int n, const std::string& gz) {
    FakeFetcher::Answer a;
    if (n == 1) a.useBody = true, a.body = gz.substr(0, half);
    return a;
  };
  // one attempt alone stops with the partial file kept
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root->mkdirAll(".tarnok-update", 0700));
  std::string zname = stagingName(b.file.SHA256, ".gz");
  // Called without Fetch around it, since Fetch would retry at once and hide both the error and
  // the partial file.
  auto e = download(Cancel(), *root, zname, fetcher, nullptr, b.file);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), cat("blob ", b.file.SHA256.substr(0, 12), ": spojení skončilo po ", half, " z ",
                                  b.file.ZSize, " bajtů"));
  EXPECT_EQ(readFile(staged(b, ".gz.part")), b.gz.substr(0, half));
  // the next attempt asks for the rest; what a killed pass half unpacked goes
  writeFile(staged(b, ".raw").parent_path() / ".tarnok-0123.tmp", b.data.substr(0, 100));
  ASSERT_TRUE(Fetch(Cancel(), dir.path(), plan, fetcher, 4, nullptr));
  auto calls = fetcher.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].offset, int64_t(half));
  EXPECT_EQ(readFile(staged(b, ".raw")), b.data);
  // Besides the finished download this proves that the planted .tarnok-0123.tmp was removed and
  // the partial file used up.
  EXPECT_EQ(stagingNames(), std::vector<std::string>{b.file.SHA256 + ".raw"});
}

TEST_F(FetchTest, BodyOneByteTooLong) {
  auto b = blob("a.bin", 5000, 9);
  // Called only to register the blob: FakeFetcher answers an unknown hash with a 404 before it
  // looks at the script.
  planOf({&b});
  fetcher.script = [&](const FakeFetcher::Call&, int, const std::string& gz) {
    FakeFetcher::Answer a;
    a.useBody = true, a.body = gz + "!";
    return a;
  };
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root->mkdirAll(".tarnok-update", 0700));
  auto e = download(Cancel(), *root, stagingName(b.file.SHA256, ".gz"), fetcher, nullptr, b.file);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), cat("blob ", b.file.SHA256.substr(0, 12), " je větší, než vydání uvádí"));
  // Unlike a body that is too short, one that is too long leaves no partial file: its bytes are no
  // start to continue from.
  EXPECT_TRUE(stagingNames().empty());
}

// Damaged blobs are deleted and fetched again from byte 0.
TEST_F(FetchTest, DamagedBlobsAreRefetchedFromZero) {
  auto b = blob("data/x.mul", 20000, 11);
  auto other = blob("other", 20000, 12);
  std::string corruptData = b.gz;
  // Flipping bits inside the compressed data can surface as a bad code, a wrong checksum or other
  // errors, so this case has an empty text and its wording is not compared.
  corruptData[corruptData.size() / 2] ^= 0x55;
  std::string badTrailer = b.gz;
  // A gzip file ends with four bytes of CRC and four of length, so the sixth byte from the end
  // lies in the CRC. The data itself still unpacks, and only the final check can fail.
  badTrailer[badTrailer.size() - 6] ^= 0x01;  // CRC
  std::string badHeader = b.gz;
  badHeader[0] = 'X';
  struct Case {
    std::string name, body, text;
  } cases[] = {
      {"damaged data", corruptData, ""},
      {"damaged checksum", badTrailer, "gzip: incorrect data check"},
      {"damaged header", badHeader, "data/x.mul: poškozený blob: gzip: incorrect header check"},
      {"other content", other.gz, "data/x.mul: obsah nesedí s podepsaným vydáním"},
  };
  for (bool flat : {false, true})
  for (auto& c : cases) {
    SCOPED_TRACE(c.name + (flat ? ", flat names" : ""));
    auto name = [flat](std::string_view sha, std::string_view suffix) {
      return flat ? flatStagingName(sha, suffix) : stagingName(sha, suffix);
    };
    TempDir d;
    FakeFetcher f;
    f.add(b.file.SHA256, b.gz);
    auto file = b.file;
    // Gives the entry the length of the wrong blob, so that the size fits and only the hash of the
    // unpacked bytes can tell the contents apart.
    if (c.name == "other content") file.ZSize = int64_t(other.gz.size());
    f.script = [&](const FakeFetcher::Call&, int n, const std::string&) {
      FakeFetcher::Answer a;
      if (n == 1) a.useBody = true, a.body = c.body;
      return a;
    };
    auto root = Root::Open(d.path());
    writeFile(d / name(b.file.SHA256, ".gz"), c.body);
    // unpack reports the damage but leaves the compressed file where it is, which the Fetch below
    // relies on.
    auto e = unpack(*root, name(b.file.SHA256, ".gz"), file);
    ASSERT_FALSE(e);
    if (!c.text.empty()) {
      EXPECT_EQ(e.error().text(), c.text);
    }
    EXPECT_FALSE(fs::exists(d / name(b.file.SHA256, ".raw")));

    // The plan below uses b.file with b's own ZSize, not the length set for this case.
    if (c.name == "other content") continue;
    // The damaged blob stays on disk: the next Fetch unpacks it, deletes it and
    // downloads the blob from its first byte, where the site first sends the damaged
    // bytes again (refused as they arrive) and then the right ones.
    Plan plan;
    plan.Need = {b.file};
    ASSERT_TRUE(Fetch(Cancel(), d.path(), plan, f, 2, nullptr));
    auto calls = f.calls();
    // Unpacking the planted file costs no call. The first call brings the damaged bytes again, the
    // second the right ones.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].offset, 0);
    EXPECT_EQ(readFile(d / stagingName(b.file.SHA256, ".raw")), b.data);
  }
}

// A web page served in place of a large blob is refused at its first read, long before
// its end, and its bytes are no start for the next attempt: that one asks from byte 0.
TEST_F(FetchTest, APageInPlaceOfALargeBlobIsNotKeptAsAStart) {
  auto b = blob("data/art.mul", 2 << 20, 13);
  auto plan = planOf({&b});
  std::string page = "<!DOCTYPE html>\n<html><head><title>Údržba</title></head><body>\n";
  const std::string line = "<p>Web se právě udržuje, zkuste to prosím později.</p>\n", end = "</body></html>\n";
  while (page.size() + line.size() + end.size() <= size_t(b.file.ZSize)) page += line;
  // The page stops less than one line short of ZSize or exactly at it, so it cannot be refused for
  // being too long; the error must come from its first bytes.
  page += end;
  ASSERT_GT(page.size(), size_t(512) << 10);  // several reads long
  fetcher.script = [&](const FakeFetcher::Call&, int n, const std::string&) {
    FakeFetcher::Answer a;
    if (n == 1) a.useBody = true, a.body = page;
    return a;
  };
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root->mkdirAll(".tarnok-update", 0700));
  // Starts as a different value, so the check for Fault::Content shows that download really set
  // it.
  Fault where = Fault::Local;
  auto e = download(Cancel(), *root, stagingName(b.file.SHA256, ".gz"), fetcher, nullptr, b.file, &where);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "data/art.mul: poškozený blob: gzip: incorrect header check");
  EXPECT_EQ(where, Fault::Content);
  EXPECT_TRUE(stagingNames().empty());
  ASSERT_TRUE(Fetch(Cancel(), dir.path(), plan, fetcher, 1, nullptr));
  auto calls = fetcher.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].offset, 0);
  EXPECT_EQ(readFile(staged(b, ".raw")), b.data);
}

TEST_F(FetchTest, UnpackLimitsAndConcatenatedMembers) {
  auto root = Root::Open(dir.path());
  ASSERT_TRUE(root->mkdirAll(".tarnok-update", 0700));
  std::string data = content(70000, 5);
  auto file = fileFor("f.bin", data);
  // The staged calls below wrap file in a Blob with empty data and gz, because staged reads
  // nothing but the hash.
  std::string zname = stagingName(file.SHA256, ".gz");

  // two members read as one stream
  writeFile(staged({file, "", ""}, ".gz"), gzip(data.substr(0, 30000)) + gzip(data.substr(30000)));
  // Gzip allows members to follow one another, but inflate stops at the end of each. unpack has to
  // go on with the next one, or it would end up with 30000 of the 70000 bytes.
  ASSERT_TRUE(unpack(*root, zname, file));
  EXPECT_EQ(readFile(staged({file, "", ""}, ".raw")), data);
  EXPECT_FALSE(fs::exists(staged({file, "", ""}, ".gz")));

  // one byte more than the release says, or the same length with other bytes
  std::string other = data;
  other[100] ^= 1;
  for (const std::string& bad : {data + "z", other}) {
    // Clears the result of the successful run above, which would otherwise look like output of the
    // bad blob.
    fs::remove(staged({file, "", ""}, ".raw"));
    writeFile(staged({file, "", ""}, ".gz"), gzip(bad));
    auto e = unpack(*root, zname, file);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "f.bin: obsah nesedí s podepsaným vydáním");
    // fetchOne would now delete the compressed file; nothing unpacked stays
    EXPECT_FALSE(fs::exists(staged({file, "", ""}, ".raw")));
    // Lists the folder that holds the compressed file, where a temporary file of the failed
    // unpacking would show.
    std::vector<std::string> names;
    for (auto& e2 : fs::directory_iterator(staged({file, "", ""}, ".gz").parent_path()))
      names.push_back(e2.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{file.SHA256 + ".gz"}) << "no temporary file stays";
  }

  // an empty file, or one cut inside the header
  for (const std::string& bad : {std::string(), gzip(data).substr(0, 5)}) {
    // A gzip header takes at least 10 bytes. With none, or with 5 correct ones, the header cannot
    // be completed, and that is reported differently from a wrong first byte.
    writeFile(staged({file, "", ""}, ".gz"), bad);
    auto e = unpack(*root, zname, file);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "f.bin: poškozený blob: gzip: invalid header");
  }
  // cut in the middle of the data
  writeFile(staged({file, "", ""}, ".gz"), gzip(data).substr(0, 200));
  // 200 bytes reach past the header, so the stream is sound as far as it goes and just ends too
  // early.
  EXPECT_EQ(unpack(*root, zname, file).error().text(), "gzip: unexpected EOF");
}

TEST_F(FetchTest, FiveFailuresEndTheFetchAndCancelTheOthers) {
  auto bad = blob("bad.bin", 90000, 13), slow = blob("slow.bin", 1000, 14);
  auto plan = planOf({&bad, &slow});
  fetcher.script = [&](const FakeFetcher::Call& c, int, const std::string&) {
    FakeFetcher::Answer a;
    // The other blob sends 10 bytes and then blocks until its token fires. Nobody cancels the
    // token the test passes in, so if Fetch did not cancel the remaining work itself, this test
    // would hang instead of failing.
    if (c.sha == bad.file.SHA256) a.fail = Error::New("503 busy");
    else a.stallAt = 10;  // stalls until cancelled
    return a;
  };
  auto e = Fetch(Cancel(), dir.path(), plan, fetcher, 2, nullptr);
  ASSERT_FALSE(e);
  // The error that ended the fetch is the one returned, not the cancellation it caused in the
  // other download.
  EXPECT_EQ(e.error().text(), "bad.bin: 503 busy");
  int badCalls = 0;
  for (auto& c : fetcher.calls()) badCalls += c.sha == bad.file.SHA256;
  EXPECT_EQ(badCalls, 5);
  EXPECT_FALSE(fs::exists(staged(slow, ".raw")));
}

// A fetcher that moves on after every failure costs no attempts and no waits, but it
// cannot keep the fetch going for ever.
TEST_F(FetchTest, FailuresTheFetcherMovesPastAreBounded) {
  struct MovesOn : FakeFetcher {
    // Returning true tells Fetch that the fetcher has moved on, so the failure does not count as
    // an attempt. Only failures of the source are waved through; the others still count.
    bool attemptFailed(const std::string&, const Error&, Fault where) override { return where == Fault::Source; }
  } moving;
  auto b = blob("a.bin", 1000, 16);
  // planOf fills the fixture's fetcher, not this one, so the blob is added here too.
  moving.add(b.file.SHA256, b.gz);
  moving.script = [&](const FakeFetcher::Call&, int, const std::string&) {
    FakeFetcher::Answer a;
    a.fail = Error::New("mirror down");
    return a;
  };
  auto e = Fetch(Cancel(), dir.path(), planOf({&b}), moving, 1, nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "a.bin: mirror down");
  // 32 failures are let through free of charge; after that they count as usual, and the fifth
  // counted one ends the fetch.
  EXPECT_EQ(moving.calls().size(), 32u + 5u);
}

TEST_F(FetchTest, CancelCutsTheWaitShort) {
  detail::retryUnit = std::chrono::hours(1);  // a wait that is never sat out
  auto b = blob("a.bin", 1000, 15);
  auto plan = planOf({&b});
  fetcher.script = [&](const FakeFetcher::Call&, int, const std::string&) {
    FakeFetcher::Answer a;
    a.fail = Error::New("connection reset");
    return a;
  };
  Cancel c;
  // Waits for the first recorded call, so the token fires while a fetch is under way and not
  // before it starts. The one-hour unit means that a wait which ignored the token would be
  // noticed.
  std::thread t([&] {
    while (fetcher.calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.cancel();
  });
  auto e = Fetch(c, dir.path(), plan, fetcher, 4, nullptr);
  // Joined before the assertion, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  t.join();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), ErrCanceled);  // the token's own error, not wrapped
}

TEST(SweepTemp, RemovesLeftoversOutsideStagingOnly) {
  TempDir d;
  const std::string tmp = ".tarnok-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.tmp";
  writeFile(d / tmp, "x");
  writeFile(d / ("sub/deeper/" + tmp), "x");
  // A temporary file inside the staging folder is left alone here; Fetch clears those itself.
  writeFile(d / (".tarnok-update/" + tmp), "kept");
  // The near misses: the right prefix without .tmp, .tmp without the prefix, and a folder whose
  // name has both. All three must survive.
  writeFile(d / ".tarnok-probe.txt", "player's");
  writeFile(d / "notes.tmp", "player's");
  fs::create_directories(d / ".tarnok-folder.tmp");
  SweepTemp(d.path());
  SweepTemp(d / "missing");  // nothing to do, no failure
  EXPECT_FALSE(fs::exists(d / tmp));
  EXPECT_FALSE(fs::exists(d / ("sub/deeper/" + tmp)));
  EXPECT_TRUE(fs::exists(d / (".tarnok-update/" + tmp)));
  EXPECT_TRUE(fs::exists(d / ".tarnok-probe.txt"));
  EXPECT_TRUE(fs::exists(d / "notes.tmp"));
  EXPECT_TRUE(fs::is_directory(d / ".tarnok-folder.tmp"));
}

}  // namespace
}  // namespace tarnok::engine
