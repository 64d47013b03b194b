// Where blobs come from: the release's mirrors in order, then the site. Each case runs
// the engine's real fetch into a real folder, with hosts that fail as a static
// server, a network or a disk can.
#include "app/fetcher.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/root.h"
#include "../engine/testutil.h"

namespace tarnok::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using engine::testing::gzip;

// How a host answers a blob request.
enum class Fault { None, Refused, NotFound, Truncated, WrongBytes, Longer, Stall, WrongThenStall, Trickle };

class StringBody : public client::Body {
 public:
  StringBody(std::string s, size_t stallAt, bool trickle, Cancel ctx)
      : s_(std::move(s)), stallAt_(stallAt), trickle_(trickle), ctx_(std::move(ctx)) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (auto e = ctx_.err()) return e;  // as the real transport: the request is abandoned
    if (pos_ >= stallAt_) return client::ErrReceiveTimeout;
    // A byte every few milliseconds: never idle, yet never done.
    if (trickle_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t k = std::min({n, s_.size() - pos_, stallAt_ - pos_, size_t(trickle_ ? 1 : 4096)});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status close() override { return {}; }

 private:
  std::string s_;
  size_t pos_ = 0, stallAt_;
  bool trickle_;
  Cancel ctx_;
};

// Hosts by address prefix, serving the blobs with ranges; each request is recorded
// as "<prefix> <offset>".
class Hosts : public client::Transport {
 public:
  std::map<std::string, std::string> blobs;  // sha -> gzip body
  std::map<std::string, Fault> faults;       // prefix -> fault
  std::vector<std::string> prefixes;
  std::mutex mu;
  std::vector<std::string> asked;

  Result<client::Response> send(const client::Request& r) override {
    if (auto e = r.ctx.err()) return e;  // as the real transport: nothing goes out
    std::string prefix;
    for (auto& p : prefixes)
      if (startsWith(r.url, p)) prefix = p;
    std::string sha = r.url.substr(prefix.size(), 64);
    int64_t offset = 0;
    if (auto range = r.headers.get("Range")) offset = std::stoll(range->substr(6));
    Fault f;
    {
      std::lock_guard l(mu);
      asked.push_back(cat(prefix, " ", offset));
      f = faults[prefix];
    }
    if (f == Fault::Refused) return Error::New("could not connect to the server");
    client::Response resp;
    const std::string& blob = blobs.at(sha);
    std::string body = blob;
    if (f == Fault::NotFound) {
      resp.status = 404;
      body = "<html>not found</html>";
    } else if (offset > 0) {
      resp.status = 206;
      resp.headers.set("Content-Range", cat("bytes ", offset, "-", blob.size() - 1, "/", blob.size()));
      body = blob.substr(size_t(offset));
    } else {
      resp.status = 200;
    }
    size_t stallAt = SIZE_MAX;
    if (f == Fault::Truncated) body.resize(body.size() / 2);
    if (f == Fault::WrongBytes) body[body.size() - 5] ^= 0x55;  // the gzip trailer's check fails
    if (f == Fault::Longer) body += "more";
    if (f == Fault::Stall) stallAt = body.size() / 2;
    if (f == Fault::WrongThenStall) {
      body[body.size() / 4] ^= 0x55;
      stallAt = body.size() / 2;
    }
    resp.body = std::make_unique<StringBody>(body, stallAt, f == Fault::Trickle, r.ctx);
    return resp;
  }
};

struct FetcherTest : ::testing::Test {
  fs::path dir;
  std::shared_ptr<Hosts> hosts = std::make_shared<Hosts>();
  client::Client c = client::New("https://tarnok.example", "UA", hosts);
  engine::Plan plan;
  std::map<std::string, std::string> content;  // sha -> unpacked
  std::vector<std::string> log;
  std::mutex logMu;
  const std::string site = "https://tarnok.example/api/updater/v1/blob/";
  const std::string m1 = "https://one.example/t/", m2 = "http://127.0.0.1:8081/";

  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / cat("tarnok-fetcher-test-", rd(), rd());
    fs::create_directories(dir);
    hosts->prefixes = {site, m1, m2};
    std::mt19937 rnd(7);
    for (int i = 0; i < 3; i++) {
      std::string data(100000 + i * 1000, '\0');
      for (auto& ch : data) ch = char(rnd() % 16);
      release::File f;
      f.Path = cat("data/f", i, ".mul");
      f.SHA256 = crypto::sha256Hex(data);
      f.Size = int64_t(data.size());
      std::string gz = gzip(data);
      f.ZSize = int64_t(gz.size());
      hosts->blobs[f.SHA256] = gz;
      content[f.SHA256] = data;
      plan.Need.push_back(f);
      plan.ZBytes += f.ZSize;
    }
    engine::detail::retryUnit = 1ms;
    setLogHook([this](std::string_view l) {
      std::lock_guard g(logMu);
      log.emplace_back(l);
    });
  }
  void TearDown() override {
    setLogHook(nullptr);
    engine::detail::retryUnit = 1000ms;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  bool logged(std::string_view part) {
    std::lock_guard g(logMu);
    for (auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> askedOf(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& a : hosts->asked)
      if (startsWith(a, prefix + " ")) out.push_back(a.substr(prefix.size() + 1));
    return out;
  }
  void expectAllUnpacked() {
    for (auto& f : plan.Need) {
      std::ifstream in(dir / pathFromUTF8(engine::stagingName(f.SHA256, ".raw")), std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), {});
      EXPECT_TRUE(got == content[f.SHA256]) << f.Path;
    }
  }
};

TEST_F(FetcherTest, MirrorsFirstInOrderAndTheSiteNever) {
  ClientFetcher fetcher(c, {m1, m2});
  ASSERT_TRUE(engine::Fetch(Cancel(), dir, plan, fetcher, 2, {}));
  expectAllUnpacked();
  EXPECT_EQ(askedOf(m1).size(), 3u);
  EXPECT_TRUE(askedOf(m2).empty());
  EXPECT_TRUE(askedOf(site).empty());
  EXPECT_TRUE(fetcher.setAside().empty());
  EXPECT_TRUE(logged(cat("blob ", plan.Need[0].SHA256.substr(0, 12), " from mirror ", m1)));
}

// A mirror that fails once is set aside for the rest of the fetch and the next one is
// asked at once, from the first byte: bytes on disk are continued only by whoever sent
// them. No wait is ever sat out for a mirror (the wait here is an hour).
TEST_F(FetcherTest, AFailingMirrorIsSetAsideAfterItsFirstFailure) {
  engine::detail::retryUnit = 1h;
  c.MirrorFloorWindow = 300ms;
  struct Case {
    const char* name;
    Fault fault;
    std::string why;
  } cases[] = {
      {"refused", Fault::Refused, "could not connect to the server"},
      {"404", Fault::NotFound, "zrcadlo https://one.example/t/ vrátilo chybu 404"},
      {"truncated body", Fault::Truncated, "spojení skončilo po"},
      {"stall", Fault::Stall, "web přestal posílat data"},
      {"wrong bytes", Fault::WrongBytes, "gzip:"},
      {"longer than zsize", Fault::Longer, "je větší, než vydání uvádí"},
      // The wrong bytes stay on disk; the honest mirror after it must not inherit them.
      {"wrong bytes, then a stall", Fault::WrongThenStall, "web přestal posílat data"},
      // Never idle for the idle limit, yet below the floor of what must arrive.
      {"trickle", Fault::Trickle, "zrcadlo posílá příliš pomalu"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(dir / ".tarnok-update");
    hosts->asked.clear();
    log.clear();
    hosts->faults = {{m1, k.fault}};
    ClientFetcher fetcher(c, {m1, m2});
    // One worker: the largest blob meets the broken mirror first.
    Status st = engine::Fetch(Cancel(), dir, plan, fetcher, 1, {});
    ASSERT_TRUE(st) << st.error().text();
    expectAllUnpacked();
    EXPECT_EQ(askedOf(m1), std::vector<std::string>{"0"});
    EXPECT_EQ(askedOf(m2), (std::vector<std::string>{"0", "0", "0"}));
    EXPECT_TRUE(askedOf(site).empty());
    EXPECT_EQ(fetcher.setAside(), std::vector<std::string>{m1});
    EXPECT_TRUE(logged(cat("mirror ", m1, " set aside: "))) << k.name;
    EXPECT_TRUE(logged(k.why)) << k.name;
    EXPECT_FALSE(logged("download attempt")) << "no attempt of the blob was spent";
  }
}

// The site is the reference: it continues whatever is on disk. When the bytes it
// continued fail the check, the mirror that sent the first part is already aside and
// the site starts again at once, without losing an attempt or waiting.
TEST_F(FetcherTest, TheSiteContinuesAMirrorsBytesAndIsNotBlamedForThem) {
  engine::detail::retryUnit = 1h;
  for (Fault f : {Fault::Stall, Fault::WrongThenStall}) {
    SCOPED_TRACE(int(f));
    fs::remove_all(dir / ".tarnok-update");
    hosts->asked.clear();
    log.clear();
    hosts->faults = {{m1, f}};
    ClientFetcher fetcher(c, {m1});
    Status st = engine::Fetch(Cancel(), dir, plan, fetcher, 1, {});
    ASSERT_TRUE(st) << st.error().text();
    expectAllUnpacked();
    auto asked = askedOf(site);
    ASSERT_GE(asked.size(), 3u);
    EXPECT_NE(asked[0], "0");  // the stalled half is continued
    if (f == Fault::WrongThenStall) {
      EXPECT_EQ(asked[1], "0");
    }
    EXPECT_EQ(asked.size(), f == Fault::Stall ? 3u : 4u);
    EXPECT_EQ(fetcher.setAside(), std::vector<std::string>{m1});
    EXPECT_FALSE(logged("download attempt"));
  }
}

// The floor counts only the time the mirror itself takes: a download held back by the
// player's speed limit is not too slow. The site has no floor at all.
TEST_F(FetcherTest, TheFloorLeavesOutTheSpeedLimitAndTheSite) {
  c.MirrorFloorWindow = 100ms;
  c.Limit->setRate(200 << 10);  // some 20 KiB in each window of wall time, below the floor
  {
    ClientFetcher fetcher(c, {m1});
    ASSERT_TRUE(engine::Fetch(Cancel(), dir, plan, fetcher, 1, {}));
    expectAllUnpacked();
    EXPECT_TRUE(fetcher.setAside().empty());
    EXPECT_TRUE(askedOf(site).empty());
  }
  c.Limit->setRate(0);
  fs::remove_all(dir / ".tarnok-update");
  hosts->asked.clear();
  hosts->faults = {{site, Fault::Trickle}};
  // Only the first few KiB: a whole blob at this pace would take minutes.
  std::string small(3000, 'x');
  release::File f;
  f.Path = "small.bin";
  f.SHA256 = crypto::sha256Hex(small);
  f.Size = int64_t(small.size());
  hosts->blobs[f.SHA256] = gzip(small);
  f.ZSize = int64_t(hosts->blobs[f.SHA256].size());
  content[f.SHA256] = small;
  plan.Need = {f};
  ClientFetcher fetcher(c);
  ASSERT_TRUE(engine::Fetch(Cancel(), dir, plan, fetcher, 1, {}));
  expectAllUnpacked();
  EXPECT_EQ(askedOf(site), std::vector<std::string>{"0"});

  // A pre-load, which no player waits for, holds the site to the floor too: a site that
  // trickles ends it, after the blob's attempts, instead of keeping it alive for ever.
  engine::detail::retryUnit = 1ms;
  fs::remove_all(dir / ".tarnok-update");
  hosts->asked.clear();
  const std::string big(200000, 'y');
  plan.Need[0].SHA256 = crypto::sha256Hex(big);
  plan.Need[0].Size = int64_t(big.size());
  hosts->blobs[plan.Need[0].SHA256] = gzip(big);
  plan.Need[0].ZSize = int64_t(hosts->blobs[plan.Need[0].SHA256].size());
  ClientFetcher preload(c, {}, true);
  Status st = engine::Fetch(Cancel(), dir, plan, preload, 1, {}, nullptr, engine::kPreload);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(client::ErrTooSlow)) << st.error().text();
  EXPECT_EQ(askedOf(site).size(), size_t(engine::kBlobAttempts));
}

// A partial file remembers who wrote it, across runs as within one: its own mirror
// continues it, the site continues anyone's, any other mirror starts again at byte 0,
// and bytes of unknown origin are continued by the site alone. Bytes of an earlier run
// that fail the check blame no one.
TEST_F(FetcherTest, APartialFileIsContinuedAcrossRunsOnlyByItsSource) {
  engine::detail::retryUnit = 1ms;
  const release::File f = plan.Need[0];
  plan.Need = {f};
  const std::string half = cat(f.ZSize / 2);
  const fs::path part = dir / pathFromUTF8(engine::stagingName(f.SHA256, ".gz.part"));
  const fs::path from = dir / pathFromUTF8(engine::stagingName(f.SHA256, ".gz.from"));
  struct Case {
    const char* what;
    std::vector<std::string> mirrors;  // of the second run
    enum { Keep, Forget, Damage } kept;
    std::string source;  // asked in the second run
    std::vector<std::string> asked;
  } cases[] = {
      {"its own mirror continues", {m1}, Case::Keep, m1, {half}},
      {"another mirror starts again", {m2}, Case::Keep, m2, {"0"}},
      {"the site continues", {}, Case::Keep, site, {half}},
      {"unknown origin: a mirror starts again", {m1}, Case::Forget, m1, {"0"}},
      {"unknown origin: the site continues", {}, Case::Forget, site, {half}},
      {"damaged bytes of an earlier run blame no one", {m1}, Case::Damage, m1, {half, "0"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(dir / ".tarnok-update");
    // The first run: the mirror breaks off halfway and the site cannot be reached.
    hosts->faults = {{m1, Fault::Stall}, {site, Fault::Refused}};
    {
      ClientFetcher first(c, {m1});
      ASSERT_FALSE(engine::Fetch(Cancel(), dir, plan, first, 1, {}));
    }
    ASSERT_EQ(fs::file_size(part), uintmax_t(f.ZSize / 2));
    if (k.kept == Case::Forget) fs::remove(from);  // as an older version left it
    if (k.kept == Case::Damage) {
      std::fstream p(part, std::ios::in | std::ios::out | std::ios::binary);
      p.seekp(f.ZSize / 4);
      p.put('\x55');
    }
    hosts->faults.clear();
    hosts->asked.clear();
    ClientFetcher second(c, k.mirrors);
    Status st = engine::Fetch(Cancel(), dir, plan, second, 1, {});
    ASSERT_TRUE(st) << st.error().text();
    expectAllUnpacked();
    std::string lines;
    for (auto& l : log) lines += l + "\n";
    EXPECT_EQ(askedOf(k.source), k.asked) << lines;
    EXPECT_TRUE(second.setAside().empty());
  }
}

// A partial file that has another name as well (a hard link to a file anywhere) is
// never appended to: the blob starts again under a name of its own.
TEST_F(FetcherTest, APartialFileWithAnotherNameIsNotAppendedTo) {
  const release::File f = plan.Need[0];
  plan.Need = {f};
  const fs::path outside = dir / "outside.txt";
  const std::string theirs = hosts->blobs[f.SHA256].substr(0, 1000);
  {
    std::ofstream(outside, std::ios::binary) << theirs;
  }
  const fs::path part = dir / pathFromUTF8(engine::stagingName(f.SHA256, ".gz.part"));
  fs::create_directories(part.parent_path());
  std::error_code ec;
  fs::create_hard_link(outside, part, ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  ClientFetcher fetcher(c);
  Status st = engine::Fetch(Cancel(), dir, plan, fetcher, 1, {});
  ASSERT_TRUE(st) << st.error().text();
  expectAllUnpacked();
  EXPECT_EQ(askedOf(site), std::vector<std::string>{"0"});
  std::ifstream in(outside, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), theirs);
}

TEST_F(FetcherTest, WithEveryMirrorSetAsideTheSiteServes) {
  hosts->faults = {{m1, Fault::NotFound}, {m2, Fault::Stall}};
  ClientFetcher fetcher(c, {m1, m2});
  ASSERT_TRUE(engine::Fetch(Cancel(), dir, plan, fetcher, 1, {}));
  expectAllUnpacked();
  EXPECT_EQ(askedOf(site).size(), 3u);
  EXPECT_EQ(askedOf(site)[0] != "0", true);  // the stalled half is kept
  EXPECT_EQ(fetcher.setAside(), (std::vector<std::string>{m1, m2}));
}

// However many mirrors fail, the site serves every blob, and no wait is spent on them
// (the wait here is an hour). The site keeps its own five attempts with their waits,
// and bytes of its own that fail the check use them up as any other failure of it.
TEST_F(FetcherTest, FailingMirrorsNeverUseUpTheSitesAttempts) {
  struct Site {
    const char* name;
    Fault fault;
    std::string why;  // the fetch's error after the path; empty: the site serves
  } sites[] = {
      {"the site serves", Fault::None, ""},
      {"the site answers 404", Fault::NotFound, "web vrátil chybu 404"},
      {"the site's bytes fail the check", Fault::WrongBytes, "gzip: incorrect data check"},
  };
  for (int n : {6, 8}) {
    for (const auto& k : sites) {
      const bool siteFails = k.fault != Fault::None;
      SCOPED_TRACE(cat(n, " mirrors fail, ", k.name));
      fs::remove_all(dir / ".tarnok-update");
      hosts->asked.clear();
      log.clear();
      hosts->faults.clear();
      std::vector<std::string> mirrors;
      for (int i = 0; i < n; i++) {
        mirrors.push_back(cat("https://m", i, ".example/"));
        hosts->prefixes.push_back(mirrors.back());
        hosts->faults[mirrors.back()] = i % 2 ? Fault::Refused : Fault::NotFound;
      }
      hosts->faults[site] = k.fault;
      engine::detail::retryUnit = siteFails ? 1ms : 1h;
      ClientFetcher fetcher(c, mirrors);
      Status st = engine::Fetch(Cancel(), dir, plan, fetcher, 1, {});
      EXPECT_EQ(fetcher.setAside(), mirrors);
      for (auto& m : mirrors) EXPECT_EQ(askedOf(m).size(), 1u) << m;
      if (!siteFails) {
        ASSERT_TRUE(st) << st.error().text();
        expectAllUnpacked();
        EXPECT_EQ(askedOf(site), (std::vector<std::string>{"0", "0", "0"}));
        EXPECT_FALSE(logged("download attempt"));
      } else {
        ASSERT_FALSE(st);
        EXPECT_TRUE(startsWith(st.error().text(), cat(plan.Need[2].Path, ": ", k.why))) << st.error().text();
        EXPECT_EQ(askedOf(site).size(), 5u);
        EXPECT_TRUE(logged("download attempt 5 failed"));
      }
    }
  }
}

// A failure of the player's own disk is no mirror's fault: the mirror that served the
// bytes stays in use and the failures count against the blob's attempts.
TEST_F(FetcherTest, TheDisksOwnFaultSetsNoMirrorAside) {
  const release::File f = plan.Need[0];
  plan.Need = {f};
  // A file where the blob's staging sub-folder belongs: nothing can be written there.
  const fs::path sub = dir / pathFromUTF8(engine::stagingName(f.SHA256, ".gz")).parent_path();
  fs::create_directories(sub.parent_path());
  std::ofstream(sub, std::ios::binary) << "in the way";
  ClientFetcher fetcher(c, {m1, m2});
  Status st = engine::Fetch(Cancel(), dir, plan, fetcher, 1, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(startsWith(st.error().text(), cat(f.Path, ": "))) << st.error().text();
  EXPECT_TRUE(fetcher.setAside().empty());
  EXPECT_EQ(askedOf(m1), std::vector<std::string>(5, "0"));
  EXPECT_TRUE(askedOf(m2).empty());
  EXPECT_TRUE(askedOf(site).empty());
  EXPECT_TRUE(logged("download attempt 5 failed"));
}

TEST(UsableMirrors, KeepsTheFirstEightGoodOnesAndLogsTheRest) {
  std::vector<std::string> log;
  setLogHook([&](std::string_view l) { log.emplace_back(l); });
  std::vector<std::string> listed = {"https://a.example/", "http://b.example/", "https://a.example/", ""};
  for (int i = 0; i < 9; i++) listed.push_back(cat("https://m", i, ".example/"));
  auto got = usableMirrors(listed);
  setLogHook(nullptr);
  std::vector<std::string> want = {"https://a.example/"};
  for (int i = 0; i < 7; i++) want.push_back(cat("https://m", i, ".example/"));
  EXPECT_EQ(got, want);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_NE(log[0].find(R"(mirror "http://b.example/" ignored: not https)"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find(R"(mirror "https://a.example/" ignored: listed twice)"), std::string::npos) << log[1];
  EXPECT_NE(log[2].find(R"(mirror "" ignored: )"), std::string::npos) << log[2];
  EXPECT_NE(log[3].find(R"(mirror "https://m7.example/" ignored: more than 8 mirrors)"), std::string::npos) << log[3];
}

}  // namespace
}  // namespace tarnok::app
