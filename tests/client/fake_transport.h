// A scripted transport: each send() takes the next scripted answer and remembers the
// request, so tests can check what went out and how answers are turned into results.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "client/http.h"

namespace tarnok::client::testing {

struct Scripted {
  int status = 200;
  Headers headers;
  std::string body;
  size_t chunk = 1 << 20;          // bytes per read
  size_t stallAfter = SIZE_MAX;    // after this many bytes a read waits for cancellation
  std::chrono::milliseconds gap{0};  // pause before each read that brings bytes
  Error sendError;                 // fail send() with this instead
  bool sendHangs = false;          // send() waits for cancellation (a step that never completes)
  Error stallError;                // at stallAfter, fail with this at once (the transport's own time-out)
};

class FakeBody : public Body {
 public:
  FakeBody(Scripted s, Cancel ctx, size_t* readTotal)
      : s_(std::move(s)), ctx_(std::move(ctx)), readTotal_(readTotal) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (closed_) return Error::New("read after close");
    if (pos_ >= s_.stallAfter) {
      if (s_.stallError) return s_.stallError;
      ctx_.waitCancelled();
      return ctx_.err();
    }
    if (pos_ >= s_.body.size()) return size_t{0};
    if (s_.gap.count() > 0) {
      if (auto st = ctx_.sleep(s_.gap); !st) return st.error();
    }
    size_t k = std::min({n, s_.chunk, s_.body.size() - pos_, s_.stallAfter - pos_});
    std::memcpy(buf, s_.body.data() + pos_, k);
    pos_ += k;
    if (readTotal_) *readTotal_ += k;
    return k;
  }
  Status close() override {
    closed_ = true;
    return {};
  }

 private:
  Scripted s_;
  Cancel ctx_;
  size_t* readTotal_;
  size_t pos_ = 0;
  bool closed_ = false;
};

class FakeTransport : public Transport {
 public:
  Result<Response> send(const Request& r) override {
    Scripted s;
    {
      std::lock_guard l(mu);
      requests.push_back(r);
      if (script.empty()) return Error::New("fake: no answer scripted");
      s = script.front();
      if (script.size() > 1 || !repeatLast) script.pop_front();
    }
    if (s.sendError) return s.sendError;
    if (s.sendHangs) {
      r.ctx.waitCancelled();
      return r.ctx.err();
    }
    Response resp;
    resp.status = s.status;
    resp.headers = s.headers;
    resp.body = std::make_unique<FakeBody>(std::move(s), r.ctx, &bodyBytesRead);
    return resp;
  }

  void answer(int status, std::string body = "", Headers h = {}) {
    Scripted s;
    s.status = status;
    s.body = std::move(body);
    s.headers = std::move(h);
    script.push_back(std::move(s));
  }

  std::mutex mu;
  std::deque<Scripted> script;
  bool repeatLast = false;  // keep answering with the last script entry
  std::vector<Request> requests;
  size_t bodyBytesRead = 0;
};

}  // namespace tarnok::client::testing
