// Fetch for real: the WinHTTP web client against the development site on loopback,
// with the site cutting, restarting and overlong downloads.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/strings.h"
#include "client/client.h"
#include "engine/fetch.h"
#include "testutil.h"

namespace tarnok::engine {
namespace {

using namespace testing;
using nlohmann::json;

// The web client as the engine's Fetcher (the app layer has the real adapter).
class ClientFetcher : public Fetcher {
 public:
  // Blob errors pass through unchanged. On success the client's body moves into an Adapter that
  // owns it, so the download stays open for as long as the returned BlobResponse lives.
  explicit ClientFetcher(client::Client c) : c_(std::move(c)) {}
  Result<BlobResponse> Blob(const Cancel& cancel, const std::string& sha, int64_t offset) override {
    auto s = c_.Blob(cancel, sha, offset);
    if (!s) return s.error();
    struct Adapter : BlobBody {
      std::unique_ptr<client::Body> b;
      Result<size_t> read(void* buf, size_t n) override { return b->read(static_cast<char*>(buf), n); }
      // Dropping the response closes the download, even one left half read; the result of close is
      // discarded because a destructor cannot return it.
      ~Adapter() override { (void)b->close(); }
    };
    auto a = std::make_unique<Adapter>();
    a->b = std::move(s->Body);
    return BlobResponse{std::move(a), s->Resumed};
  }

 private:
  client::Client c_;
};

std::string fixtureFile(const std::string& name) {
  const char* d = std::getenv("TARNOK_DEVSITE_DIR");
  if (!d) return "";
  std::string dir = d;
  // An absolute Unix path is reached through Z:, the drive on which Wine shows the Unix root.
  if (startsWith(dir, "/")) dir = "Z:" + dir;
  std::ifstream f(dir + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return std::string(trimSpace(ss.str()));
}

std::string content(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The same size and seed give the same bytes in each run. The + 1 matters for seed 0: xorshift
  // cannot leave the state 0 and would fill the string with zero bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x % 251);
  }
  return s;
}

TEST(LiveFetch, ResumesRestartsAndRefetchesOverWinHTTP) {
  std::string base = fixtureFile("http.url");
  if (base.empty()) GTEST_SKIP() << "no development site (run through ctest)";
  auto saved = detail::retryUnit;
  detail::retryUnit = std::chrono::milliseconds(10);

  std::vector<std::string> data = {content(3 << 20, 1), content(700000, 2), content(20000, 3), content(1, 4)};
  Plan plan;
  json blobs = json::object();
  for (size_t i = 0; i < data.size(); i++) {
    auto f = fileFor("f" + std::to_string(i) + ".bin", data[i]);
    std::string gz = gzip(data[i]);
    // Blobs are keyed by the hash of the unpacked content, while the value is the gzip; base64 is
    // needed because a JSON string cannot carry arbitrary bytes.
    blobs[f.SHA256] = base64Encode(gz.data(), gz.size());
    plan.Need.push_back(f);
    plan.ZBytes += f.ZSize;
  }
  // References into Need are taken only after the loop, since push_back may move the elements.
  auto& big = plan.Need[0];
  auto& mid = plan.Need[1];
  auto& small = plan.Need[2];
  // Each entry has a count of 1, so a later request for the same blob gets past it. The middle
  // blob has two in a row: cut after 1000 bytes, then a whole answer to the request that asked for
  // the rest.
  json faults = {
      {"blob/" + big.SHA256, json::array({{{"truncate", big.ZSize / 3}, {"count", 1}}})},
      {"blob/" + mid.SHA256,
       json::array({{{"truncate", 1000}, {"count", 1}}, {{"ignore_range", true}, {"count", 1}}})},
      {"blob/" + small.SHA256, json::array({{{"extra_bytes", 1}, {"count", 1}}})},
  };
  const std::string sid = "engine-live-fetch";

  auto transport = client::newTransport();
  ASSERT_TRUE(transport) << transport.error().text();
  client::Request put;
  put.method = "PUT";
  put.url = base + "/_dev/session/" + sid;
  put.body = json{{"tokens", {"T"}}, {"faults", faults}, {"blobs", blobs}}.dump();
  auto resp = (*transport)->send(put);
  ASSERT_TRUE(resp) << resp.error().text();
  ASSERT_EQ(resp->status, 204);

  client::Client c = client::New(base, "TarnokUpdater/1.0.11 (test)", *transport);
  c.Header.set("X-Devsite-Session", sid);
  c.Token = "T";
  ClientFetcher fetcher(c);

  TempDir dir;
  std::mutex mu;
  int64_t last = 0;
  auto st = Fetch(Cancel(), dir.path(), plan, fetcher, 4, [&](int64_t done, int64_t, const std::string&) {
    std::lock_guard lk(mu);
    last = done;
  });
  // Put back before the result is asserted, because a failed ASSERT leaves the test at once.
  detail::retryUnit = saved;
  ASSERT_TRUE(st) << st.error().text();
  for (size_t i = 0; i < data.size(); i++)
    EXPECT_EQ(readFile(dir / stagingName(plan.Need[i].SHA256, ".raw")), data[i]) << i;
  // Restarts are taken back and resumes add only the rest; the overlong attempt stays
  // counted.
  EXPECT_GE(last, plan.ZBytes);

  // The site saw the cut download resumed, the refused range restarted and the blob
  // that came one byte too long fetched again.
  client::Request get;
  get.method = "GET";
  get.url = base + "/_dev/session/" + sid;
  auto logResp = (*transport)->send(get);
  ASSERT_TRUE(logResp);
  std::string text = client::readAtMost(*logResp->body, 64 << 20).bytes;
  ASSERT_EQ(logResp->status, 200) << text;
  // Range headers by blob hash, in the order of the site's log. Requests whose path holds no blob
  // hash, such as the session calls, are left out.
  std::map<std::string, std::vector<std::string>> ranges;
  json log = json::parse(text);
  for (auto& r : log["requests"]) {
    std::string path = r["path"];
    for (auto& f : plan.Need)
      if (path.find(f.SHA256) != std::string::npos) ranges[f.SHA256].push_back(r["headers"].value("range", ""));
  }
  EXPECT_EQ(ranges[big.SHA256], (std::vector<std::string>{"", cat("bytes=", big.ZSize / 3, "-")}));
  // The second answer starts from byte 0 although 1000 was asked for, and the client takes it as a
  // restart, so no third request follows.
  EXPECT_EQ(ranges[mid.SHA256], (std::vector<std::string>{"", "bytes=1000-"}));
  // Neither request carries a range: after the overlong answer nothing is kept to resume from.
  EXPECT_EQ(ranges[small.SHA256], (std::vector<std::string>{"", ""}));
  EXPECT_EQ(ranges[plan.Need[3].SHA256], (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace tarnok::engine
