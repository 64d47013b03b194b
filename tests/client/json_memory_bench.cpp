// Benchmark: peak memory of decoding the largest answer each endpoint accepts, in
// ordinary and hostile shapes, through the real Client over an in-memory transport.
// Usage: json_memory_bench ENDPOINT SHAPE MODE
//   ENDPOINT  manifest (16 MiB answer) | device | token | error (4 MiB answers) |
//             payload (a signed release of 12 MiB, as Verify decodes it)
//   SHAPE     see shapes() below
//   MODE      read: only build the answer and read it as the client does (baseline)
//             decode: read and decode it
// Prints the answer's size, the peak resident size, the heap bytes of the decoded
// result (the caller's, not the decoder's) and the outcome; one process per case,
// since the peak only grows.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/strings.h"
#include "client/client.h"
#include "release/release.h"

using namespace tarnok;

namespace {

// Heap bytes a decoded value holds: it belongs to the caller, not to the decoding.
size_t held(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
size_t held(const release::Signed& s) { return held(s.Payload) + held(s.Signature); }

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Serves one prepared answer without copying it.
class ViewBody : public client::Body {
 public:
  explicit ViewBody(std::string_view s) : s_(s) {}
  Result<size_t> read(char* buf, size_t n) override {
    n = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status close() override { return {}; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

class ViewTransport : public client::Transport {
 public:
  ViewTransport(const std::string& body, int status) : body_(body), status_(status) {}
  Result<client::Response> send(const client::Request&) override {
    client::Response r;
    r.status = status_;
    r.body = std::make_unique<ViewBody>(body_);
    return r;
  }

 private:
  const std::string& body_;
  int status_;
};

// Appends `unit` (joined by `sep`) until out reaches `size` minus `tail` bytes.
void fill(std::string& out, size_t size, size_t tail, std::string_view unit, std::string_view sep,
          bool first = true) {
  while (out.size() + unit.size() + sep.size() + tail <= size) {
    if (!first) out += sep;
    out += unit;
    first = false;
  }
}

// Numbered members {"a0":0,"a1":0,...}.
void fillMembers(std::string& out, size_t size, size_t tail) {
  out += '{';
  for (size_t i = 0;; ++i) {
    std::string m = cat(i ? "," : "", "\"a", i, "\":0");
    if (out.size() + m.size() + tail + 1 > size) break;
    out += m;
  }
  out += '}';
}

// The filler value of a shape, of about `size` bytes in total with `tail` still to come.
void filler(std::string& out, const std::string& shape, size_t size, size_t tail) {
  if (shape == "zeros") {
    out += '[';
    fill(out, size, tail + 1, "0", ",");
    out += ']';
  } else if (shape == "objects") {
    out += '[';
    fill(out, size, tail + 1, "{}", ",");
    out += ']';
  } else if (shape == "arrays") {
    out += '[';
    fill(out, size, tail + 1, "[]", ",");
    out += ']';
  } else if (shape == "nested") {
    // Nesting as deep as the reader allows, over and over: the most structure per byte.
    std::string unit = std::string(9990, '[') + std::string(9990, ']');
    out += '[';
    fill(out, size, tail + 1, unit, ",");
    fill(out, size, tail + 1, "[]", ",", false);
    out += ']';
  } else if (shape == "pairs") {
    out += '[';
    fill(out, size, tail + 1, "[[[[0]]]]", ",");
    out += ']';
  } else if (shape == "members") {
    fillMembers(out, size, tail);
  } else if (shape == "repeated") {
    out += '{';
    fill(out, size, tail + 1, R"("a":{})", ",");
    out += '}';
  } else if (shape == "string") {
    out += '"';
    out.append(size - out.size() - tail - 1, 'x');
    out += '"';
  } else if (shape == "badutf8") {
    out += '"';
    out.append(size - out.size() - tail - 1, '\xFF');
    out += '"';
  } else if (shape == "strings") {
    out += '[';
    fill(out, size, tail + 1, R"("")", ",");
    out += ']';
  } else {
    out += "0";
  }
}

// The answer of an endpoint: its own fields, then the shape in an unread member, or
// (shapes ending in "-read") in the member the client reads.
std::string answer(const std::string& endpoint, std::string shape, size_t size) {
  std::string out;
  out.reserve(size);
  if (shape == "releases") {  // the member the client reads, over and over
    out += '{';
    fill(out, size, 1, R"("release":{"payload":"x","signature":"y"})", ",");
    out += '}';
    return out;
  }
  bool read = shape.size() > 5 && shape.ends_with("-read");
  if (read) shape.resize(shape.size() - 5);
  std::string field, head;
  if (endpoint == "manifest") {
    head = R"({"account":"hráč","overlay":null,"release":{"signature":"c2ln","payload":)";
    field = "payload";
  } else if (endpoint == "device") {
    head = R"({"device_code":"dc","user_code":"BCDF-GHJK","expires_in":900,"interval":5,"verification_uri":)";
  } else if (endpoint == "token") {
    head = R"({"account":"hráč","access_token":)";
  } else {
    head = R"({"error":)";
  }
  out += head;
  if (read) {
    filler(out, shape, size, endpoint == "manifest" ? 2 : 1);
  } else {
    out += R"("x")";
    if (endpoint == "manifest") out += '}';
    out += R"(,"padding":)";
    filler(out, shape, size, 1);
  }
  if (read && endpoint == "manifest") out += '}';
  out += '}';
  return out;
}

// A well-formed release of about `size` bytes of JSON, as tarnok-publish writes it.
std::string payload(size_t size) {
  std::string out;
  out.reserve(size);
  out += R"({"format":"tarnok.release/1","version":"2024.05.01.1","created":"2024-05-01T18:30:00Z","files":[)";
  for (int i = 0;; ++i) {
    std::string f = cat(i ? "," : "", R"({"path":"data/folder)", 100 + i / 500, "/file", 100000 + i,
                        R"(.mul","sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","size":)",
                        1000 + i, R"(,"zsize":)", 500 + i, i % 10 == 0 ? R"(,"platform":"windows")" : "",
                        "}");
    if (out.size() + f.size() + 2 > size) break;
    out += f;
  }
  out += "]}";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: json_memory_bench ENDPOINT SHAPE read|decode\n");
    return 2;
  }
  std::string endpoint = argv[1], shape = argv[2];
  bool decode = std::strcmp(argv[3], "decode") == 0;
  size_t limit = endpoint == "manifest" ? client::kManifestMaxBody : client::kCallMaxBody;
  if (endpoint == "payload") limit = client::kManifestMaxBody / 4 * 3;
  const std::string body = endpoint == "payload" ? payload(limit) : answer(endpoint, shape, limit);

  auto http = std::make_shared<ViewTransport>(body, endpoint == "error" ? 400 : 200);
  auto c = client::New("https://hra.example", "bench", http);
  // One poll only: the clock moves past the code's life at every look.
  auto t = std::make_shared<Clock::time_point>(Clock::now());
  c.Poll.now = [t] { return *t += std::chrono::hours(1); };
  c.Poll.sleep = [](const Cancel&, Clock::duration) { return Status{}; };
  Cancel ctx;
  std::string status = "ok";
  size_t out = 0;
  auto note = [&](const Error& e) { status = e.text().substr(0, 120); };
  if (!decode) {
    ViewBody b(body);
    auto got = client::readAtMost(b, limit);
    (void)got;  // an answer of exactly the limit is read whole and accepted
  } else if (endpoint == "manifest") {
    if (auto m = c.Manifest(ctx, ""); !m) note(m.error());
    else out = held(m->Release) + (m->Overlay ? held(*m->Overlay) : 0) + held(m->Account);
  } else if (endpoint == "device") {
    if (auto d = c.StartDevice(ctx, "i", "v", "windows"); !d) note(d.error());
    else out = held(d->DeviceCode) + held(d->UserCode) + held(d->VerificationURI) + held(d->VerificationURIComplete);
  } else if (endpoint == "token") {
    if (auto t = c.WaitToken(ctx, client::Device{"dc", "BCDF-GHJK", "", "", 900, 5}); !t) note(t.error());
    else out = held(t->AccessToken) + held(t->Account);
  } else if (endpoint == "error") {
    if (auto st = c.Logout(ctx); !st) {
      note(st.error());
      out = held(st.error().text());
    }
  } else if (endpoint == "payload") {
    ViewBody b(body);
    auto got = client::readAtMost(b, limit);
    if (auto r = release::parseRelease(got.bytes); !r) note(r.error());
    else {
      status = cat("ok files=", r->Files.size());
      out = r->Files.capacity() * sizeof(release::File);
      for (const auto& f : r->Files) out += held(f.Path) + held(f.SHA256) + held(f.Platform);
    }
  }
  std::printf("bytes=%zu peak_kib=%ld out_kib=%zu status=%s\n", body.size(), peakKiB(), out / 1024,
              status.c_str());
  return 0;
}
