#include "client/client.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/strings.h"
#include "fake_transport.h"

namespace tarnok::client {
namespace {

using testing::FakeTransport;

struct ClientTest : ::testing::Test {
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
  Client c = New("http://127.0.0.1:9", "TarnokUpdater/1.0.11 (Windows 10)", fake);
  Cancel ctx;

  Status get(const std::function<void(json::Object&)>& out = nullptr) {
    return c.call(ctx, "GET", "/api/updater/v1/x", std::nullopt, out);
  }
};

TEST_F(ClientTest, RequestHeadersWinOverExtraFields) {
  c.Header.set("Accept", "text/html");
  c.Header.set("User-Agent", "evil");
  c.Header.set("X-Extra", "kept");
  accessHeaders(c, "id-1", "secret-1");
  c.Token = "tok";
  auto r = c.req(ctx, "POST", "/api/updater/v1/device", std::string("{}"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->url, "http://127.0.0.1:9/api/updater/v1/device");
  EXPECT_EQ(r->headers.get("Accept"), "application/json");
  EXPECT_EQ(r->headers.get("User-Agent"), "TarnokUpdater/1.0.11 (Windows 10)");
  EXPECT_EQ(r->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r->headers.get("Authorization"), "Bearer tok");
  EXPECT_EQ(r->headers.get("X-Extra"), "kept");
  EXPECT_EQ(r->headers.get("CF-Access-Client-Id"), "id-1");
  EXPECT_EQ(r->headers.get("CF-Access-Client-Secret"), "secret-1");
  int accepts = 0;
  for (auto& [k, v] : r->headers.fields()) accepts += equalFold(k, "accept");
  EXPECT_EQ(accepts, 1);

  c.Token.clear();
  auto g = c.req(ctx, "GET", "/x");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->headers.has("Authorization"));
  EXPECT_FALSE(g->headers.has("Content-Type"));
  EXPECT_FALSE(g->body.has_value());
}

TEST_F(ClientTest, AccessHeadersNeedBothValues) {
  accessHeaders(c, "id", "");
  accessHeaders(c, "", "secret");
  EXPECT_TRUE(c.Header.empty());
}

TEST_F(ClientTest, EveryRequestChecksTheSite) {
  c.Base = "http://tarnok.example";
  auto st = get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "web: vyžaduji HTTPS (HTTP jen pro místní test)");
  EXPECT_TRUE(fake->requests.empty());
}

TEST_F(ClientTest, StatusAndBodyMapping) {
  struct Case {
    int status;
    std::string body;
    Headers headers;
    const Error* want;      // a sentinel, or
    std::string wantText;   // the exact text
  };
  Headers loc;
  loc.set("Location", "https://login.example/x");
  Case cases[] = {
      {302, "", loc, nullptr, "web přesměroval na https://login.example/x (přihlášení Cloudflare Access nebo špatná adresa)"},
      {301, "{\"error\":\"invalid_token\"}", {}, nullptr, "web přesměroval na  (přihlášení Cloudflare Access nebo špatná adresa)"},
      {401, "{\"error\":\"expired_token\"}", {}, &ErrExpiredToken, ""},
      {401, "<html>", {}, &ErrInvalidToken, ""},
      {401, "", {}, &ErrInvalidToken, ""},
      {429, "", {}, &ErrSlowDown, ""},
      {429, "{\"error\":\"access_denied\"}", {}, &ErrAccessDenied, ""},
      {400, "{\"error\":\"authorization_pending\"}", {}, &ErrAuthorizationPending, ""},
      {404, "{\"ERROR\":\"no_release\"}", {}, &ErrNoRelease, ""},
      {500, "{\"error\":\"slow_down\",\"error\":\"invalid_token\"}", {}, &ErrInvalidToken, ""},
      {400, "{\"error\":\"Slow_Down\"}", {}, nullptr, "web vrátil chybu 400 Slow_Down"},
      {403, "<html>forbidden</html>", {}, nullptr, "web vrátil chybu 403 "},
      {500, "{\"error\":\"boom\"} trailing", {}, nullptr, "web vrátil chybu 500 "},
      {503, "{\"error\":7}", {}, nullptr, "web vrátil chybu 503 "},
  };
  for (auto& k : cases) {
    fake->answer(k.status, k.body, k.headers);
    auto st = get();
    ASSERT_FALSE(st) << k.status << " " << k.body;
    if (k.want)
      EXPECT_TRUE(st.error().is(*k.want)) << k.status << " " << k.body << ": " << st.error().text();
    else
      EXPECT_EQ(st.error().text(), k.wantText);
  }
}

TEST_F(ClientTest, SuccessDecodingAndItsFailures) {
  std::string name;
  auto out = [&](json::Object& o) { o.text("name", name); };

  fake->answer(200, "{\"NAME\":\"Jan\",\"other\":1}");
  ASSERT_TRUE(get(out));
  EXPECT_EQ(name, "Jan");

  fake->answer(204, "");  // never decoded
  EXPECT_TRUE(get(out));

  fake->answer(200, "");
  auto st = get(out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(startsWith(st.error().text(), "web odpověděl nečitelně (200): ")) << st.error().text();

  // Cut at 4 MiB before decoding: a valid but larger document no longer decodes.
  std::string big = "{\"name\":\"x\"" + std::string(kCallMaxBody, ' ') + "}";
  fake->answer(200, big);
  fake->bodyBytesRead = 0;
  st = get(out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(startsWith(st.error().text(), "web odpověděl nečitelně (200): "));
  EXPECT_EQ(fake->bodyBytesRead, kCallMaxBody);

  fake->answer(201, "not json");  // no out: the body is not looked at
  EXPECT_TRUE(get());
}

TEST_F(ClientTest, TransportErrorsComeBackUnchanged) {
  testing::Scripted s;
  s.sendError = Error::OS("connection refused", 12029);
  fake->script.push_back(s);
  auto st = get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), s.sendError);
}

TEST_F(ClientTest, CancellingTheCallerReachesTheRequest) {
  Cancel caller;
  fake->answer(200, "{}");
  ASSERT_TRUE(c.call(caller, "GET", "/x", std::nullopt, nullptr));
  Cancel inner = fake->requests.back().ctx;
  caller.cancel();
  EXPECT_TRUE(inner.cancelled());
}

TEST(UserAgent, Text) { EXPECT_EQ(userAgent("1.0.11", "Windows 10 (build 19045)"), "TarnokUpdater/1.0.11 (Windows 10 (build 19045))"); }

TEST(Headers, SetReplacesWithoutCaseAndKeepsOrder) {
  Headers h;
  h.add("A", "1");
  h.add("b", "2");
  h.add("a", "3");
  h.set("a", "4");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0], (std::pair<std::string, std::string>{"a", "4"}));
  EXPECT_EQ(h.fields()[1].first, "b");
  h.remove("B");
  EXPECT_FALSE(h.has("b"));
}

TEST(Proxy, FromEnvironment) {
  static std::map<std::string, std::string> env;
  auto get = [](const char* n) { return env.count(n) ? env[n] : std::string(); };
  env = {{"HTTPS_PROXY", "http://us%40r:p%3Aw@proxy.example:3128/"},
         {"http_proxy", "proxy2:8080"},
         {"NO_PROXY", " .corp.example, localhost ,,"}};
  auto p = proxyFromEnv(get, "https");
  EXPECT_EQ(p.host, "proxy.example:3128");
  EXPECT_EQ(p.user, "us@r");
  EXPECT_EQ(p.password, "p:w");
  EXPECT_EQ(p.noProxy, (std::vector<std::string>{".corp.example", "localhost"}));
  // A plain-http site takes its own proxy and not the https proxy's credentials.
  auto h = proxyFromEnv(get, "http");
  EXPECT_EQ(h.host, "proxy2:8080");
  EXPECT_EQ(h.user, "");
  env = {{"HTTP_PROXY", "proxy2:8080"}};
  EXPECT_FALSE(proxyFromEnv(get, "https").any());
  env.clear();
  EXPECT_FALSE(proxyFromEnv(get, "http").any());
}

}  // namespace
}  // namespace tarnok::client
