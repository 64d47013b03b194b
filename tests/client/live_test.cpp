// The client over real WinHTTP against the development site on loopback. The CTest
// fixture starts the site and names its folder in TARNOK_DEVSITE_DIR; every test uses
// a session of its own, so tests may run side by side.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "client/client.h"

namespace tarnok::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string fixtureFile(const std::string& name) {
  const char* d = std::getenv("TARNOK_DEVSITE_DIR");
  if (!d) return "";
  std::string dir = d;
  if (startsWith(dir, "/")) dir = "Z:" + dir;  // a host path seen from Wine
  std::ifstream f(dir + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return std::string(trimSpace(ss.str()));
}

std::string pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 7 % 251);
  return s;
}

// Reads to the end; returns the bytes and the error that ended reading, if any.
std::pair<std::string, Error> drain(Body& b) {
  std::string out;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = b.read(buf.data(), buf.size());
    if (!n) return {out, n.error()};
    if (*n == 0) return {out, Error()};
    out.append(buf.data(), *n);
  }
}

const std::string kBlob(64, 'b');

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fixtureFile("http.url");
    if (base.empty()) GTEST_SKIP() << "no development site (run through ctest)";
    auto t = newTransport();
    ASSERT_TRUE(t) << t.error().text();
    http = *t;
    sid = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Sets up this test's session on the site.
  void session(json cfg, const std::string& id = "") {
    Request r;
    r.method = "PUT";
    r.url = base + "/_dev/session/" + (id.empty() ? sid : id);
    r.body = cfg.dump();
    auto resp = http->send(r);
    ASSERT_TRUE(resp) << resp.error().text();
    ASSERT_EQ(resp->status, 204);
  }
  json sessionLog() {
    Request r;
    r.method = "GET";
    r.url = base + "/_dev/session/" + sid;
    auto resp = http->send(r);
    EXPECT_TRUE(resp);
    if (!resp) return json::object();
    return json::parse(readAtMost(*resp->body, 64 << 20).bytes);
  }
  Client client(const std::string& id = "") {
    Client c = New(base, "TarnokUpdater/1.0.11 (test)", http);
    c.Header.set("X-Devsite-Session", id.empty() ? sid : id);
    return c;
  }
  // A session holding the test blob (5000 bytes unless told) and the token "T", plus faults.
  Client blobSite(json faults = json::object(), const std::string& id = "", size_t size = 5000) {
    std::string data = pattern(size);
    session({{"tokens", {"T"}},
             {"faults", faults},
             {"blobs", {{kBlob, base64Encode(data.data(), data.size())}}}},
            id);
    Client c = client(id);
    c.Token = "T";
    return c;
  }

  std::string base, sid;
  std::shared_ptr<Transport> http;
  Cancel ctx;
};

TEST_F(Live, SignInManifestReportLogout) {
  session({{"auto_confirm", true}, {"interval", 1}});
  Client c = client();
  auto d = c.StartDevice(ctx, "inst-1", "1.0.11", "Windows 10");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->VerificationURIComplete, base + "/Updater/" + d->UserCode);
  EXPECT_EQ(d->Interval, 1);

  auto t = c.WaitToken(ctx, *d);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Account, "Tester");
  c.Token = t->AccessToken;

  auto m = c.Manifest(ctx, "");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Account, "Tester");
  auto envelope = json::parse(fixtureFile("release/release.json"));
  EXPECT_EQ(m->Release.Payload, envelope["payload"]);
  EXPECT_EQ(m->Release.Signature, envelope["signature"]);

  Report rep;
  rep.Release = "2024.05.01.1";
  rep.Result = "failed";
  rep.Error = std::string(299, 'e') + "ěš";  // the cut falls inside a character
  ASSERT_TRUE(c.Report(ctx, rep));
  ASSERT_TRUE(c.Logout(ctx));
  EXPECT_TRUE(c.Manifest(ctx, "1").error().is(ErrInvalidToken));

  json log = sessionLog();
  ASSERT_EQ(log["reports"].size(), 1u);
  json sent = log["reports"][0]["body"];
  EXPECT_EQ(sent["release"], "2024.05.01.1");
  EXPECT_EQ(sent["error"].get<std::string>().substr(0, 299), std::string(299, 'e'));
  EXPECT_FALSE(sent.contains("modified"));
  EXPECT_EQ(log["logouts"].size(), 1u);
  bool sawManifest = false;
  for (auto& r : log["requests"]) {
    EXPECT_EQ(r["headers"]["user-agent"], "TarnokUpdater/1.0.11 (test)");
    EXPECT_EQ(r["headers"]["accept"], "application/json");
    if (r["path"] == "/api/updater/v1/manifest" && !sawManifest) {
      sawManifest = true;
      ASSERT_TRUE(r["headers"].contains("x-tarnok-release"));  // sent even when empty
      EXPECT_EQ(r["headers"]["x-tarnok-release"], "");
    }
  }
  EXPECT_TRUE(sawManifest);
}

TEST_F(Live, SiteAnswersBecomeErrors) {
  struct Case {
    json cfg;
    const Error* want;
    std::string wantPrefix;
  } cases[] = {
      {{{"faults", {{"manifest", {{"redirect", "https://login.example/cdn-cgi"}}}}}}, nullptr,
       "web přesměroval na https://login.example/cdn-cgi (přihlášení Cloudflare Access nebo špatná adresa)"},
      {{{"faults", {{"manifest", {{"status", 401}, {"body", {{"error", "expired_token"}}}}}}}}, &ErrExpiredToken, ""},
      {{{"faults", {{"manifest", {{"status", 403}, {"body", "<html>no</html>"}}}}}}, nullptr, "web vrátil chybu 403 "},
      {{{"faults", {{"manifest", {{"status", 429}}}}}}, &ErrSlowDown, ""},
      {{{"faults", {{"manifest", {{"status", 204}}}}}}, nullptr, "web vrátil chybu 204 "},
      {{{"no_release", true}}, &ErrNoRelease, ""},
      {{{"faults", {{"manifest", {{"refuse_token_once", true}}}}}}, &ErrInvalidToken, ""},
      {{{"faults", {{"manifest", {{"pad", 17 << 20}}}}}}, nullptr, "manifest nečitelný: "},
      {{{"faults", {{"manifest", {{"status", 200}, {"body", "{\"release\": [1]}"}}}}}}, nullptr, "manifest nečitelný: "},
  };
  int i = 0;
  for (auto& k : cases) {
    std::string id = cat(sid, "-", i++);
    json cfg = k.cfg;
    cfg["tokens"] = {"T"};
    session(cfg, id);
    Client c = client(id);
    c.Token = "T";
    auto m = c.Manifest(ctx, "2024.01.01.1");
    ASSERT_FALSE(m) << k.cfg.dump();
    if (k.want)
      EXPECT_TRUE(m.error().is(*k.want)) << k.cfg.dump() << ": " << m.error().text();
    else
      EXPECT_TRUE(startsWith(m.error().text(), k.wantPrefix)) << m.error().text();
    if (k.cfg.dump().find("refuse_token_once") != std::string::npos)
      EXPECT_TRUE(c.Manifest(ctx, "")) << "the second request is accepted";
  }
}

TEST_F(Live, BlobRangesAndRepeats) {
  struct Case {
    json faults;
    int64_t offset;
    bool resumed;
    size_t from;           // first byte of the blob the stream starts with
    std::string wantError; // from Blob()
  } cases[] = {
      {json::object(), 0, false, 0, ""},
      {json::object(), 1000, true, 1000, ""},
      {json::object(), 4999, true, 4999, ""},
      {json::object(), 5000, false, 0, ""},  // 416, then from the start
      {{{"blob", {{"ignore_range", true}}}}, 1000, false, 0, ""},
      {{{"blob", {{"range_416", true}, {"count", 1}}}}, 1000, false, 0, ""},
      {{{"blob", {{"range_416", true}}}}, 1000, false, 0, "web odmítl i stažení od začátku (416)"},
      {{{"blob", {{"content_range", "bytes 0-4999/5000"}}}}, 1000, false, 0, "web poslal jiný úsek (bytes 0-4999/5000)"},
      {{{"blob", {{"content_range", ""}}}}, 1000, false, 0, "web poslal jiný úsek ()"},
      {{{"blob/" + kBlob, {{"status", 404}, {"body", "x"}, {"body_size", 3 << 20}}}}, 0, false, 0, "web vrátil chybu 404 "},
      {{{"blob", {{"status", 401}}}}, 0, false, 0, "invalid_token"},
      {{{"blob", {{"redirect", "https://a.example/"}}}}, 0, false, 0,
       "web přesměroval na https://a.example/ (přihlášení Cloudflare Access nebo špatná adresa)"},
  };
  int i = 0;
  for (auto& k : cases) {
    std::string id = cat(sid, "-", i++);
    Client c = blobSite(k.faults, id);
    auto b = c.Blob(ctx, kBlob, k.offset);
    if (!k.wantError.empty()) {
      ASSERT_FALSE(b) << k.faults.dump();
      EXPECT_EQ(b.error().text(), k.wantError);
      continue;
    }
    ASSERT_TRUE(b) << k.faults.dump() << ": " << b.error().text();
    EXPECT_EQ(b->Resumed, k.resumed) << k.faults.dump() << " offset " << k.offset;
    auto [got, err] = drain(*b->Body);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(got, pattern(5000 - k.from, k.from)) << k.faults.dump();
  }

  // The repeat after a 416 goes out without a range.
  Client c = blobSite({{"blob", {{"range_416", true}, {"count", 1}}}});
  ASSERT_TRUE(c.Blob(ctx, kBlob, 1000));
  json log = sessionLog();
  ASSERT_EQ(log["requests"].size(), 2u);
  EXPECT_EQ(log["requests"][0]["headers"]["range"], "bytes=1000-");
  EXPECT_FALSE(log["requests"][1]["headers"].contains("range"));
  EXPECT_EQ(log["requests"][1]["headers"]["accept-encoding"], "identity");
  EXPECT_EQ(log["requests"][1]["headers"]["accept"], "application/gzip");
}

TEST_F(Live, ABlobFromTheReleaseFolderArrivesByteForByte) {
  session({{"tokens", {"T"}}});
  Client c = client();
  c.Token = "T";
  std::string sha = fixtureFile("release/blob.sha");
  std::string want = fixtureFile("release/blobs/" + sha + ".gz");
  auto b = c.Blob(ctx, sha, 0);
  ASSERT_TRUE(b) << b.error().text();
  auto [got, err] = drain(*b->Body);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(Live, ACutConnectionEndsTheBodyEarly) {
  Client c = blobSite({{"blob", {{"truncate", 2000}}}});
  auto b = c.Blob(ctx, kBlob, 0);
  ASSERT_TRUE(b) << b.error().text();
  auto [got, err] = drain(*b->Body);
  EXPECT_EQ(got, pattern(2000));  // what came is kept; the caller sees it is short
}

TEST_F(Live, AStalledBlobIsCutByTheIdleTimer) {
  Client c = blobSite({{"blob", {{"stall", 30}, {"stall_after", 1000}}}});
  c.IdleTimeout = 700ms;
  auto b = c.Blob(ctx, kBlob, 0);
  ASSERT_TRUE(b) << b.error().text();
  auto start = Clock::now();
  auto [got, err] = drain(*b->Body);
  EXPECT_EQ(got, pattern(1000));
  EXPECT_TRUE(err.is(ErrStalled)) << err.text();  // a network failure, not the caller quitting
  EXPECT_FALSE(err.is(ErrCanceled)) << err.text();
  EXPECT_LT(Clock::now() - start, 15s);  // not the stall's 30 s
  EXPECT_FALSE(ctx.cancelled());
}

// A blob that comes fast is read in larger pieces; it still arrives whole, and a stall
// after a fast start is still cut by the idle timer, keeping what came before the
// piece that was waiting.
TEST_F(Live, AFastBlobArrivesWholeAndAFastBlobThatStallsIsCut) {
  constexpr size_t kSize = 8 << 20, kStallAfter = 6 << 20;
  Client whole = blobSite(json::object(), sid + "-whole", kSize);
  auto b = whole.Blob(ctx, kBlob, 0);
  ASSERT_TRUE(b) << b.error().text();
  auto [all, done] = drain(*b->Body);
  EXPECT_FALSE(done) << done.text();
  EXPECT_TRUE(all == pattern(kSize)) << all.size();

  Client c = blobSite({{"blob", {{"stall", 30}, {"stall_after", kStallAfter}}}}, sid + "-stall", kSize);
  c.IdleTimeout = 1500ms;
  b = c.Blob(ctx, kBlob, 0);
  ASSERT_TRUE(b) << b.error().text();
  auto start = Clock::now();
  auto [got, err] = drain(*b->Body);
  EXPECT_TRUE(err.is(ErrStalled)) << err.text();
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_LE(got.size(), kStallAfter);
  EXPECT_GE(got.size(), kStallAfter - (256 << 10));
  EXPECT_TRUE(got == pattern(got.size()));
}

// Once a session has seen data come fast, its next bodies are read directly from their
// first byte: a short blob, a cut connection and a stall before any byte still end as
// they would on a fresh session.
TEST_F(Live, AFastSessionReadsItsNextBodiesDirectly) {
  constexpr size_t kSize = 8 << 20;
  Client c = blobSite({{"blob", json::array({{{"count", 1}},
                                             {{"truncate", 2000}, {"count", 1}},
                                             {{"stall", 30}, {"stall_after", 0}, {"count", 1}}})}},
                      sid + "-session", kSize);
  c.IdleTimeout = 1500ms;
  auto first = c.Blob(ctx, kBlob, 0);
  ASSERT_TRUE(first) << first.error().text();
  auto [all, done] = drain(*first->Body);
  EXPECT_FALSE(done) << done.text();
  EXPECT_TRUE(all == pattern(kSize)) << all.size();

  auto cut = c.Blob(ctx, kBlob, 0);
  ASSERT_TRUE(cut) << cut.error().text();
  auto [some, early] = drain(*cut->Body);
  EXPECT_EQ(some, pattern(2000));  // what came is kept; the caller sees it is short
  (void)early;

  auto stalled = c.Blob(ctx, kBlob, 0);
  ASSERT_TRUE(stalled) << stalled.error().text();
  auto start = Clock::now();
  auto [none, err] = drain(*stalled->Body);
  EXPECT_TRUE(none.empty()) << none.size();
  EXPECT_TRUE(err.is(ErrStalled)) << err.text();
  EXPECT_LT(Clock::now() - start, 15s);

  auto tail = c.Blob(ctx, kBlob, kSize - 1000);
  ASSERT_TRUE(tail) << tail.error().text();
  EXPECT_TRUE(tail->Resumed);
  auto [rest, end] = drain(*tail->Body);
  EXPECT_FALSE(end) << end.text();
  EXPECT_EQ(rest, pattern(1000, kSize - 1000));
}

// Cancelling the caller ends a wait at once: during a blob read, while waiting for the
// response header, and while waiting for the sign-in.
TEST_F(Live, CancellationEndsEveryWait) {
  struct Case {
    std::string name;
    std::function<Error(Client&, const Cancel&)> run;
  } cases[] = {
      {"blob read",
       [](Client& c, const Cancel& cx) {
         auto b = c.Blob(cx, kBlob, 0);
         if (!b) return b.error();
         return drain(*b->Body).second;
       }},
      {"blob read after a fast start",
       [](Client& c, const Cancel& cx) {
         auto b = c.Blob(cx, kBlob, 0);
         if (!b) return b.error();
         return drain(*b->Body).second;
       }},
      {"response header", [](Client& c, const Cancel& cx) { return c.Manifest(cx, "").error(); }},
      {"sign-in",
       [](Client& c, const Cancel& cx) {
         auto d = c.StartDevice(cx, "i", "v", "o");
         if (!d) return d.error();
         return c.WaitToken(cx, *d).error();
       }},
  };
  int i = 0;
  for (auto& k : cases) {
    std::string id = cat(sid, "-", i++);
    bool fast = k.name == "blob read after a fast start";
    Client c = blobSite({{"blob", {{"stall", 30}, {"stall_after", fast ? 6 << 20 : 1000}}},
                         {"manifest", {{"delay", 30}}}},
                        id, fast ? 8 << 20 : 5000);
    Cancel cx;
    std::thread stopper([cx] {
      std::this_thread::sleep_for(1500ms);
      cx.cancel();
    });
    auto start = Clock::now();
    Error e = k.run(c, cx);
    auto took = Clock::now() - start;
    stopper.join();
    EXPECT_TRUE(e.is(ErrCanceled)) << k.name << ": " << e.text();
    EXPECT_LT(took, 10s) << k.name;  // not the site's 30 s
  }
}

TEST_F(Live, NetworkErrorsKeepTheWinHTTPNumber) {
  Client c = New("http://127.0.0.1:1", "UA", http);
  auto st = c.Logout(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().osError(), 12029);
  EXPECT_NE(st.error().text().find("POST \"http://127.0.0.1:1/api/updater/v1/logout\": "), std::string::npos)
      << st.error().text();

  c = New("https://127.0.0.1:1", "UA", http);
  EXPECT_TRUE(c.Logout(ctx).error().osError().has_value());
}

// Trusts the fixture's test authority in this Wine prefix's own root store. Wine reads
// the root store once per process, so a fixture step runs this before the tests.
bool trustTestAuthority() {
  std::string pem = fixtureFile("ca.pem");
  DWORD n = 0;
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr))
    return false;
  std::vector<BYTE> der(n);
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &n, nullptr, nullptr))
    return false;
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!root) return false;
  BOOL ok = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), n,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(root, 0);
  return ok;
}

TEST(HTTPSSetup, TrustTestAuthority) {
  if (fixtureFile("ca.pem").empty()) GTEST_SKIP() << "no development site (run through ctest)";
  EXPECT_TRUE(trustTestAuthority());
}

TEST_F(Live, HTTPSExchange) {
  std::string tls = fixtureFile("https.url");
  ASSERT_TRUE(startsWith(tls, "https://127.0.0.1:")) << tls;
  // The certificate names localhost: under an address it does not name it is refused,
  // so the certificate really is checked.
  Client wrongName = New(tls, "UA", http);
  auto refused = wrongName.StartDevice(ctx, "i", "1.0.11", "o");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().osError().has_value()) << refused.error().text();

  tls = "https://localhost" + tls.substr(tls.rfind(':'));
  Client c = New(tls, "UA", http);
  c.Header.set("X-Devsite-Session", sid);
  c.Token = "T";
  auto d = c.StartDevice(ctx, "i", "1.0.11", "o");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->VerificationURI, tls + "/Updater");
}

}  // namespace
}  // namespace tarnok::client
