#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "base/strings.h"
#include "fake_transport.h"

namespace tarnok::client {
namespace {

using testing::FakeTransport;
using namespace std::chrono_literals;

struct EndpointTest : ::testing::Test {
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
  Client c = New("https://tarnok.example/", "UA", fake);
  Cancel ctx;

  // A clock that only moves when WaitToken sleeps; records each wait.
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::vector<Clock::duration> waits;
  void fakeClock() {
    c.Poll.now = [this] { return now; };
    c.Poll.sleep = [this](const Cancel& cx, Clock::duration d) -> Status {
      TARNOK_TRY(cx.check());
      waits.push_back(d);
      now += d;
      return {};
    };
  }
  static std::string deviceBody(const std::string& userCode, int interval = 5, int expires = 600) {
    return nlohmann::json{{"device_code", "dc-1"},
                          {"user_code", userCode},
                          {"verification_uri", "https://evil.example/login"},
                          {"verification_uri_complete", "https://evil.example/login?c=1"},
                          {"interval", interval},
                          {"expires_in", expires}}
        .dump();
  }
  static Device device(int interval, int expires) {
    Device d;
    d.DeviceCode = "dc-1";
    d.UserCode = "BCDF-GHJK";
    d.Interval = interval;
    d.ExpiresIn = expires;
    return d;
  }
};

TEST_F(EndpointTest, StartDeviceSendsSortedRequestAndPinsTheBrowserToTheSite) {
  fake->answer(200, deviceBody("BCDF-GHJK"));
  auto d = c.StartDevice(ctx, "inst-<1>", "1.0.11", "Windows 10");
  ASSERT_TRUE(d) << d.error().text();
  auto& r = fake->requests.at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://tarnok.example/api/updater/v1/device");
  EXPECT_EQ(*r.body, "{\"installation\":\"inst-\\u003c1\\u003e\",\"os\":\"Windows 10\",\"version\":\"1.0.11\"}");
  EXPECT_EQ(d->DeviceCode, "dc-1");
  EXPECT_EQ(d->VerificationURI, "https://tarnok.example/Updater");
  EXPECT_EQ(d->VerificationURIComplete, "https://tarnok.example/Updater/BCDF-GHJK");
  EXPECT_EQ(d->Interval, 5);
  EXPECT_EQ(d->ExpiresIn, 600);
}

TEST_F(EndpointTest, StartDeviceRefusesBadCodesAndClampsTimes) {
  for (const char* code : {"bcdf-ghjk", "BCDA-GHJK", "BCDFGHJK", "BCDF-GHJ", "BCDF-GHJKL", "BCDF_GHJK", ""}) {
    fake->answer(200, deviceBody(code));
    auto d = c.StartDevice(ctx, "i", "v", "o");
    ASSERT_FALSE(d) << code;
    EXPECT_EQ(d.error().text(), "web nevrátil přihlašovací kód");
  }
  fake->answer(200, "{\"user_code\":\"BCDF-GHJK\"}");
  EXPECT_FALSE(c.StartDevice(ctx, "i", "v", "o"));

  struct Case {
    int interval, expires, wantInterval, wantExpires;
  } cases[] = {{0, 0, 5, 900}, {61, 3600, 5, 900}, {1, 1, 1, 1}, {60, 900, 60, 900}, {-3, 901, 5, 900}};
  for (auto& k : cases) {
    fake->answer(200, deviceBody("ZZZZ-XXXX", k.interval, k.expires));
    auto d = c.StartDevice(ctx, "i", "v", "o");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Interval, k.wantInterval);
    EXPECT_EQ(d->ExpiresIn, k.wantExpires);
  }
  fake->answer(503, "{\"error\":\"access_denied\"}");
  EXPECT_TRUE(c.StartDevice(ctx, "i", "v", "o").error().is(ErrAccessDenied));
}

TEST_F(EndpointTest, WaitTokenPollsOnScheduleAndSlowsDown) {
  fakeClock();
  fake->answer(400, "{\"error\":\"authorization_pending\"}");
  fake->answer(400, "{\"error\":\"slow_down\"}");
  fake->answer(429, "");  // slow_down without a code
  fake->answer(500, "");  // transient
  fake->answer(200, "{\"access_token\":\"T\",\"account\":\"Jan\"}");
  auto t = c.WaitToken(ctx, device(5, 900));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->AccessToken, "T");
  EXPECT_EQ(t->Account, "Jan");
  EXPECT_EQ(waits, (std::vector<Clock::duration>{5s, 5s, 10s, 15s, 15s}));
  ASSERT_EQ(fake->requests.size(), 5u);
  EXPECT_EQ(*fake->requests[0].body, "{\"device_code\":\"dc-1\"}");
}

TEST_F(EndpointTest, WaitTokenOutcomes) {
  fakeClock();
  struct Case {
    std::vector<std::pair<int, std::string>> answers;  // the last repeats
    std::string want;  // an error code, or text
  } cases[] = {
      {{{400, "{\"error\":\"authorization_pending\"}"}}, "expired_token"},
      {{{500, "{\"error\":\"oops\"}"}}, "web vrátil chybu 500 oops"},
      {{{400, "{\"error\":\"authorization_pending\"}"}, {400, "{\"error\":\"access_denied\"}"}}, "access_denied"},
      {{{400, "{\"error\":\"expired_token\"}"}}, "expired_token"},
      {{{200, "{\"account\":\"Jan\"}"}}, "web nevrátil token"},
  };
  for (auto& k : cases) {
    fake->script.clear();
    fake->repeatLast = true;
    for (auto& [s, b] : k.answers) fake->answer(s, b);
    auto t = c.WaitToken(ctx, device(5, 60));
    ASSERT_FALSE(t) << k.want;
    EXPECT_EQ(t.error().text(), k.want);
    if (k.want == "expired_token") {
      EXPECT_TRUE(t.error().is(ErrExpiredToken));
    }
  }
}

TEST_F(EndpointTest, WaitTokenStopsAtOnceWhenCancelled) {
  // Real clock: the first poll would come after an hour.
  Cancel cx;
  std::thread([cx] {
    std::this_thread::sleep_for(50ms);
    cx.cancel();
  }).detach();
  auto t = c.WaitToken(cx, device(3600, 900));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(ErrCanceled));
  EXPECT_TRUE(fake->requests.empty());
}

TEST_F(EndpointTest, ManifestRequestAndAnswers) {
  c.Token = "T";
  fake->answer(200, R"({"release":{"payload":"UA==","signature":"U0k="},"account":"Jan","x":1})");
  auto m = c.Manifest(ctx, "");
  ASSERT_TRUE(m) << m.error().text();
  auto& r = fake->requests.at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, "https://tarnok.example/api/updater/v1/manifest");
  EXPECT_EQ(r.headers.get("X-Tarnok-Release"), "");
  EXPECT_EQ(r.headers.get("Authorization"), "Bearer T");
  EXPECT_EQ(m->Release.Payload, "UA==");
  EXPECT_EQ(m->Release.Signature, "U0k=");
  EXPECT_FALSE(m->Overlay);
  EXPECT_EQ(m->Account, "Jan");

  fake->answer(200, R"({"release":{"payload":"A"},"overlay":{"payload":"B","signature":"C"}})");
  m = c.Manifest(ctx, "2024.05.01.1");
  ASSERT_TRUE(m);
  EXPECT_EQ(fake->requests.back().headers.get("X-Tarnok-Release"), "2024.05.01.1");
  ASSERT_TRUE(m->Overlay);
  EXPECT_EQ(m->Overlay->Signature, "C");

  fake->answer(204, "");
  EXPECT_EQ(c.Manifest(ctx, "").error().text(), "web vrátil chybu 204 ");
  fake->answer(404, "{\"error\":\"no_release\"}");
  EXPECT_TRUE(c.Manifest(ctx, "").error().is(ErrNoRelease));
  fake->answer(401, "");
  EXPECT_TRUE(c.Manifest(ctx, "").error().is(ErrInvalidToken));
  fake->answer(200, "{\"release\":5}");
  EXPECT_TRUE(startsWith(c.Manifest(ctx, "").error().text(), "manifest nečitelný: "));
  // Above 16 MiB the document is cut and no longer decodes.
  fake->answer(200, "{\"account\":\"x\"" + std::string(kManifestMaxBody, ' ') + "}");
  EXPECT_TRUE(startsWith(c.Manifest(ctx, "").error().text(), "manifest nečitelný: "));
}

TEST_F(EndpointTest, ReportWireFormAndCut) {
  Report rep;
  rep.Release = "2024.05.01.1";
  rep.Result = "ok";
  rep.Files = 3;
  rep.Bytes = int64_t{5} << 32;
  rep.Seconds = 12;
  fake->answer(204);
  ASSERT_TRUE(c.Report(ctx, rep));
  EXPECT_EQ(*fake->requests.back().body,
            "{\"release\":\"2024.05.01.1\",\"result\":\"ok\",\"files\":3,\"bytes\":21474836480,\"seconds\":12}");

  rep.Result = "failed";
  rep.Error = std::string(400, 'e');
  rep.Modified = {"b.txt", "a.txt"};
  fake->answer(200, "ignored");
  ASSERT_TRUE(c.Report(ctx, rep));
  EXPECT_EQ(rep.Error.size(), 400u);  // the caller's record is untouched
  auto sent = nlohmann::json::parse(*fake->requests.back().body);
  EXPECT_EQ(sent["error"], std::string(300, 'e'));
  EXPECT_EQ(sent["modified"], (std::vector<std::string>{"b.txt", "a.txt"}));
  EXPECT_EQ(fake->requests.back().url, "https://tarnok.example/api/updater/v1/report");

  fake->answer(500, "");
  EXPECT_EQ(c.Report(ctx, rep).error().text(), "web vrátil chybu 500 ");
}

TEST_F(EndpointTest, LogoutSendsAnEmptyObject) {
  c.Token = "T";
  fake->answer(204);
  ASSERT_TRUE(c.Logout(ctx));
  auto& r = fake->requests.back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://tarnok.example/api/updater/v1/logout");
  EXPECT_EQ(*r.body, "{}");
  EXPECT_EQ(r.headers.get("Authorization"), "Bearer T");
  fake->answer(401, "");
  EXPECT_TRUE(c.Logout(ctx).error().is(ErrInvalidToken));
}

}  // namespace
}  // namespace tarnok::client
