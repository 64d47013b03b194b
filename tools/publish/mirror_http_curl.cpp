// check-mirror's HTTP on Linux and macOS: libcurl, set up like the updater's requests
// to a mirror: no redirect followed, nothing of an account (no netrc, no cookies, no
// authentication), the body as it is stored ("identity"), and a transfer that
// receives nothing for the idle limit, or runs past its time limit, is given up. A
// body that is not the blob is cut off early: only its status matters. Proxies come
// from the usual environment variables, as they do for the updater.
#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "mirror.h"

namespace tarnok::publish {

namespace {

using Clock = std::chrono::steady_clock;

struct Call {
  const std::function<Status(const char*, size_t)>* body;
  CURL* h;
  Error err;
  std::chrono::seconds idle;
  Clock::time_point deadline;
  curl_off_t seen = -1;
  Clock::time_point last = Clock::now();
  bool stalled = false, late = false;
  int64_t dropped = 0;  // bytes of a body that is not the blob
  bool cut = false;
};

// libcurl's own low-speed limit averages over time, so a mirror that sends a little
// and then nothing would pass it: this watches for the time since the last byte, as
// the updater's idle timer does.
int onProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* c = static_cast<Call*>(user);
  auto t = Clock::now();
  if (t >= c->deadline) {
    c->late = true;
    return 1;
  }
  if (now != c->seen) {
    c->seen = now;
    c->last = t;
    return 0;
  }
  if (t - c->last < c->idle) return 0;
  c->stalled = true;
  return 1;  // aborts the transfer
}

size_t onData(char* data, size_t one, size_t n, void* user) {
  auto* c = static_cast<Call*>(user);
  long status = 0;
  curl_easy_getinfo(c->h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200 || !c->body || !*c->body) {
    // An error page is not the blob: read on a little, in case a short one ends.
    c->dropped += int64_t(n * one);
    if (c->dropped <= kMaxOtherBody) return n * one;
    c->cut = true;
    return 0;  // ends the transfer
  }
  if (Status st = (*c->body)(data, n * one); !st) {
    c->err = st.error();
    return 0;  // ends the transfer
  }
  return n * one;
}

class CurlHTTP : public MirrorHTTP {
 public:
  explicit CurlHTTP(const MirrorSettings& s)
      : s_(s), headers_(curl_slist_append(nullptr, "Accept-Encoding: identity")) {}
  ~CurlHTTP() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_slist_free_all(headers_);
  }

  MirrorAnswer fetch(const std::string& url, bool head, std::chrono::seconds limit,
                     const std::function<Status(const char*, size_t)>& body) override {
    CURL* h = take();
    MirrorAnswer a;
    if (!h) {
      a.err = Error::New("libcurl: cannot start a transfer");
      return a;
    }
    Call call{&body, h, {}, s_.idle, Clock::now() + limit};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOBODY, head ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, head ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
    char msg[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, msg);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    a.status = int(status);
    char* loc = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) a.location = loc;
    curl_off_t len = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0) a.length = len;
    if (call.err) a.err = call.err;
    else if (call.stalled) a.err = Error::New(cat("GET ", quote(url), ": nothing received for ", s_.idle.count(), " s"));
    else if (call.late) a.err = Error::New(cat(head ? "HEAD " : "GET ", quote(url), ": not done in ", limit.count(), " s"));
    // An error page cut short is no failure of its own: its status is the answer.
    else if (rc != CURLE_OK && !call.cut) a.err = Error::New(cat("GET ", quote(url), ": ", msg[0] ? msg : curl_easy_strerror(rc)));
    give(h);
    return a;
  }

 private:
  // A handle keeps its connection open for the next blob of the same host.
  CURL* take() {
    {
      std::lock_guard l(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
    curl_easy_setopt(h, CURLOPT_USERAGENT, s_.agent.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);  // no decoding: the stored bytes
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // safe with threads
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    // Pieces as large as the unpacker's: fewer, longer runs of inflate and SHA-256.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    return h;
  }
  void give(CURL* h) {
    std::lock_guard l(mu_);
    idle_.push_back(h);
  }

  MirrorSettings s_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
  curl_slist* headers_;
};

}  // namespace

Result<std::unique_ptr<MirrorHTTP>> newMirrorHTTP(const MirrorSettings& s) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return Error::New(cat("libcurl: ", curl_easy_strerror(init)));
  return std::unique_ptr<MirrorHTTP>(std::make_unique<CurlHTTP>(s));
}

}  // namespace tarnok::publish
