#include <gtest/gtest.h>

#include <thread>

#include "client/client.h"
#include "base/strings.h"
#include "fake_transport.h"

namespace tarnok::client {
namespace {

using testing::FakeTransport;
using testing::Scripted;
using namespace std::chrono_literals;

const std::string kHash(64, 'a');

std::string pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 7 % 251);
  return s;
}

// Everything the stream delivers, or the first error.
Result<std::string> drain(Body& b) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = b.read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

struct BlobTest : ::testing::Test {
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
  Client c = New("https://tarnok.example", "UA", fake);
  Cancel ctx;

  void answer(int status, std::string body, std::string contentRange = "") {
    Headers h;
    if (!contentRange.empty()) h.set("Content-Range", contentRange);
    fake->answer(status, std::move(body), h);
  }
};

TEST_F(BlobTest, FreshAndResumedDownloads) {
  c.Token = "T";
  c.Header.set("Accept", "text/plain");
  answer(200, pattern(5000));
  auto b = c.Blob(ctx, kHash, 0);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(b->Resumed);
  EXPECT_EQ(*drain(*b->Body), pattern(5000));
  auto& r = fake->requests.at(0);
  EXPECT_EQ(r.url, "https://tarnok.example/api/updater/v1/blob/" + kHash);
  EXPECT_EQ(r.headers.get("Accept"), "application/gzip");
  EXPECT_EQ(r.headers.get("Accept-Encoding"), "identity");
  EXPECT_EQ(r.headers.get("Authorization"), "Bearer T");
  EXPECT_FALSE(r.headers.has("Range"));

  answer(206, pattern(4000, 1000), "bytes 1000-4999/5000");
  b = c.Blob(ctx, kHash, 1000);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(b->Resumed);
  EXPECT_EQ(*drain(*b->Body), pattern(4000, 1000));
  EXPECT_EQ(fake->requests.back().headers.get("Range"), "bytes=1000-");

  // A site that ignores the range sends everything from byte 0.
  answer(200, pattern(5000));
  b = c.Blob(ctx, kHash, 1000);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Resumed);
  EXPECT_EQ(*drain(*b->Body), pattern(5000));
}

// A mirror gets the blob's name, the range and our User-Agent, and nothing of the
// site's: no token, no Cloudflare Access fields, no cookies of the session.
TEST_F(BlobTest, AMirrorLearnsNothingOfTheAccount) {
  c.Token = "T";
  accessHeaders(c, "id", "secret");
  c.Header.set("Cookie", "session=1");
  answer(200, pattern(5000));
  auto b = c.MirrorBlob(ctx, "https://cdn.example/tarnok/", kHash, 0);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(b->Resumed);
  EXPECT_EQ(*drain(*b->Body), pattern(5000));
  answer(206, pattern(4000, 1000), "bytes 1000-4999/5000");
  b = c.MirrorBlob(ctx, "https://cdn.example/tarnok/", kHash, 1000);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(b->Resumed);
  EXPECT_EQ(*drain(*b->Body), pattern(4000, 1000));

  ASSERT_EQ(fake->requests.size(), 2u);
  for (auto& r : fake->requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.url, "https://cdn.example/tarnok/" + kHash + ".gz");
    EXPECT_TRUE(r.anonymous);
    std::vector<std::string> names;
    for (auto& [k, v] : r.headers.fields()) names.push_back(k);
    std::vector<std::string> want = {"User-Agent", "Accept-Encoding"};
    if (&r == &fake->requests[1]) want.push_back("Range");
    EXPECT_EQ(names, want);
    EXPECT_EQ(r.headers.get("User-Agent"), "UA");
    EXPECT_EQ(r.headers.get("Accept-Encoding"), "identity");
  }
  EXPECT_EQ(fake->requests[1].headers.get("Range"), "bytes=1000-");
  answer(200, "");  // the site's own requests still carry the token
  ASSERT_TRUE(c.Blob(ctx, kHash, 0));
  EXPECT_EQ(fake->requests.back().headers.get("Authorization"), "Bearer T");
}

// Anything but the blob is the mirror's failure, and the request is never repeated
// there: the caller goes on to the next source.
TEST_F(BlobTest, AMirrorAnswersTheBlobOrFails) {
  struct Case {
    int status;
    std::string contentRange;
    int64_t offset;
    std::string want;
  } cases[] = {
      {404, "", 0, "zrcadlo https://cdn.example/ vrátilo chybu 404"},
      {302, "", 0, "zrcadlo https://cdn.example/ vrátilo chybu 302"},
      {416, "", 1000, "zrcadlo https://cdn.example/ vrátilo chybu 416"},
      {401, "", 0, "zrcadlo https://cdn.example/ vrátilo chybu 401"},
      {206, "bytes 0-4999/5000", 1000, "zrcadlo https://cdn.example/ poslalo jiný úsek (bytes 0-4999/5000)"},
      {206, "", 1000, "zrcadlo https://cdn.example/ poslalo jiný úsek ()"},
  };
  for (auto& k : cases) {
    fake->requests.clear();
    answer(k.status, "x", k.contentRange);
    auto b = c.MirrorBlob(ctx, "https://cdn.example/", kHash, k.offset);
    ASSERT_FALSE(b) << k.status;
    EXPECT_EQ(b.error().text(), k.want);
    EXPECT_EQ(fake->requests.size(), 1u);
  }
  // A base that breaks the rules, or a name that is not a hash, goes nowhere.
  fake->requests.clear();
  EXPECT_FALSE(c.MirrorBlob(ctx, "http://cdn.example/", kHash, 0));
  EXPECT_FALSE(c.MirrorBlob(ctx, "https://cdn.example/", "../" + kHash.substr(3), 0));
  EXPECT_TRUE(fake->requests.empty());
}

TEST_F(BlobTest, WrongRangeIsRefused) {
  for (std::string cr : {"bytes 0-4999/5000", "", "bytes=1000-4999/5000", "bytes  1000-", "bytes 1000",
                         "items 1000-4999/5000", "bytes 01000-4999/5000x"}) {
    answer(206, pattern(4000, 1000), cr);
    auto b = c.Blob(ctx, kHash, 1000);
    if (cr == "bytes 01000-4999/5000x") {  // a leading zero still names byte 1000
      EXPECT_TRUE(b) << cr;
      continue;
    }
    ASSERT_FALSE(b) << cr;
    EXPECT_EQ(b.error().text(), "web poslal jiný úsek (" + cr + ")");
  }
}

TEST_F(BlobTest, RangeNotSatisfiableRepeatsOnceFromTheStart) {
  answer(416, "");
  answer(200, pattern(10));
  auto b = c.Blob(ctx, kHash, 1000);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(b->Resumed);
  ASSERT_EQ(fake->requests.size(), 2u);
  EXPECT_EQ(fake->requests[0].headers.get("Range"), "bytes=1000-");
  EXPECT_FALSE(fake->requests[1].headers.has("Range"));

  answer(416, "");
  answer(416, "");
  b = c.Blob(ctx, kHash, 1000);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "web odmítl i stažení od začátku (416)");
  EXPECT_EQ(fake->requests.size(), 4u);

  answer(416, "");
  EXPECT_EQ(c.Blob(ctx, kHash, 0).error().text(), "web odmítl i stažení od začátku (416)");
  EXPECT_EQ(fake->requests.size(), 5u);
}

TEST_F(BlobTest, OtherStatusesReadOnlyTheStartOfTheBody) {
  answer(404, std::string(5 << 20, 'x'));
  fake->bodyBytesRead = 0;
  auto b = c.Blob(ctx, kHash, 0);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "web vrátil chybu 404 ");
  EXPECT_EQ(fake->bodyBytesRead, kErrorMaxBody);

  answer(401, "{\"error\":\"invalid_token\"}");
  EXPECT_TRUE(c.Blob(ctx, kHash, 0).error().is(ErrInvalidToken));
  Headers loc;
  loc.set("Location", "https://access.example/");
  fake->answer(302, "", loc);
  EXPECT_EQ(c.Blob(ctx, kHash, 0).error().text(),
            "web přesměroval na https://access.example/ (přihlášení Cloudflare Access nebo špatná adresa)");
}

TEST_F(BlobTest, HostileNamesNeverReachTheSite) {
  for (std::string h : {std::string("../../manifest"), std::string(64, 'A'), std::string(63, 'a'),
                        std::string(63, 'a') + "/", std::string(64, 'a') + "?x"}) {
    auto b = c.Blob(ctx, h, 0);
    ASSERT_FALSE(b) << h;
    EXPECT_TRUE(endsWith(b.error().text(), ": neplatný název"));
  }
  EXPECT_TRUE(fake->requests.empty());
}

TEST_F(BlobTest, IdleTimerCutsOnlyAStalledTransfer) {
  // Our timer, or the transport's own receive time-out, whichever comes first: the
  // stall is the same network failure, never the player's cancellation.
  for (bool transportFirst : {false, true}) {
    c.IdleTimeout = 300ms;
    // Data every 60 ms for well over the idle limit, then nothing.
    Scripted s;
    s.body = pattern(20 * 10);
    s.chunk = 10;
    s.gap = 60ms;
    s.stallAfter = 200;
    if (transportFirst) s.stallError = ErrReceiveTimeout.Wrap("GET blob: reading the body");
    fake->script.push_back(s);
    auto b = c.Blob(ctx, kHash, 0);
    ASSERT_TRUE(b);
    std::string got;
    char buf[64];
    Error end;
    for (;;) {
      auto n = b->Body->read(buf, sizeof buf);
      if (!n) {
        end = n.error();
        break;
      }
      got.append(buf, *n);
    }
    EXPECT_EQ(got, pattern(200));
    EXPECT_TRUE(end.is(ErrStalled)) << end.text();
    EXPECT_FALSE(end.is(ErrCanceled)) << end.text();
    EXPECT_FALSE(ctx.cancelled());
  }
}

TEST_F(BlobTest, ARequestThatNeverCompletesIsAStallUnlessTheCallerCancels) {
  // A step of the HTTP stack that never completes must not hang the download: the
  // request has a limit too. The caller's own cancellation stays a cancellation.
  for (bool callerCancels : {false, true}) {
    c.RequestTimeout = callerCancels ? 60s : 100ms;
    Scripted s;
    s.sendHangs = true;
    fake->script.push_back(s);
    Cancel cx;
    std::thread t;
    if (callerCancels)
      t = std::thread([cx] {
        std::this_thread::sleep_for(50ms);
        cx.cancel();
      });
    auto b = c.Blob(cx, kHash, 0);
    if (t.joinable()) t.join();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().is(ErrStalled), !callerCancels) << b.error().text();
    EXPECT_EQ(b.error().is(ErrCanceled), callerCancels) << b.error().text();
  }
}

TEST_F(BlobTest, CancellingTheCallerEndsARead) {
  Scripted s;
  s.body = pattern(100);
  s.stallAfter = 50;
  fake->script.push_back(s);
  Cancel cx;
  auto b = c.Blob(cx, kHash, 0);
  ASSERT_TRUE(b);
  std::thread t([cx] {
    std::this_thread::sleep_for(50ms);
    cx.cancel();
  });
  auto r = drain(*b->Body);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled));
}

TEST_F(BlobTest, ClosingEndsTheRequestAndTheTimer) {
  c.IdleTimeout = 10ms;
  answer(200, pattern(10));
  auto b = c.Blob(ctx, kHash, 0);
  ASSERT_TRUE(b);
  Cancel reqCtx = fake->requests.back().ctx;
  EXPECT_TRUE(b->Body->close());
  EXPECT_TRUE(reqCtx.cancelled());
  EXPECT_FALSE(b->Body->read(nullptr, 0));  // reading after close is an error
  b->Body.reset();  // destroying after close is fine
}

TEST_F(BlobTest, TheSpeedLimitPacesSiteAndMirrorsTogether) {
  // One budget for every download: two streams read side by side, one from the site and
  // one from a mirror, get the rate between them, in reads of one burst at most.
  Clock::time_point now = Clock::now();
  c.Limit = std::make_shared<RateLimit>(RateLimit::Time{
      [&] { return now; }, [&](const Cancel&, Clock::duration d) -> Status { return now += d, Status{}; }});
  const int64_t rate = 64 << 10;
  c.Limit->setRate(rate);
  answer(200, pattern(256 << 10));
  answer(200, pattern(256 << 10));
  auto site = c.Blob(ctx, kHash, 0);
  auto mirror = c.MirrorBlob(ctx, "https://mirror.example/blobs/", kHash, 0);
  ASSERT_TRUE(site && mirror);
  auto start = now;
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  for (bool more = true; more;) {
    more = false;
    for (auto* b : {&site->Body, &mirror->Body}) {
      auto n = (*b)->read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_LE(*n, size_t{4096});
      total += static_cast<int64_t>(*n);
      more = more || *n > 0;
    }
  }
  EXPECT_EQ(total, int64_t{512} << 10);
  double seconds = std::chrono::duration<double>(now - start).count();
  EXPECT_NEAR(seconds, static_cast<double>(total - 4096) / rate, 0.1);
}

TEST_F(BlobTest, WaitingForTheSpeedLimitIsNoStall) {
  // At 16 kB/s every read after the first burst waits about 250 ms, far beyond the
  // idle limit here: the wait is the player's choice, not a silent network.
  c.IdleTimeout = 100ms;
  c.Limit->setRate(16 << 10);
  Scripted s;
  s.body = pattern(12 << 10);
  fake->script.push_back(s);
  auto b = c.Blob(ctx, kHash, 0);
  ASSERT_TRUE(b);
  auto got = drain(*b->Body);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, pattern(12 << 10));
}

}  // namespace
}  // namespace tarnok::client
