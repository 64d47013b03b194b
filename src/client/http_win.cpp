// The WinHTTP transport, in asynchronous mode.
//
// A caller never waits on WinHTTP alone: every step (send, response header, data
// available, read) is started and then awaited together with the request's
// cancellation token. On cancellation the request handle is closed and the
// cancellation error returned at once; the step's context (its buffers included)
// stays alive until WinHTTP reports the handle closing, since a pending receive may
// still complete into it (Wine ends such a receive only at its time-out).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "client/http.h"

namespace tarnok::client {
namespace {

constexpr DWORD kOptionTcpKeepAlive = 152;  // newer than MinGW's winhttp.h
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kDirectRead = 64 * 1024;
constexpr size_t kFastWindow = 1 << 20;
constexpr auto kSlowPiece = std::chrono::seconds(1);

std::string describe(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or ended";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_INVALID_URL: return "the address is not valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the address scheme is not supported";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server sent an invalid response";
    case ERROR_WINHTTP_INVALID_HEADER: return "a header field is not valid";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate is not trusted";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "the server's certificate is issued by an untrusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server's certificate is for another name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "the server's certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "the server's certificate was revoked";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "the secure connection failed";
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY: return "the proxy's secure connection failed";
    case ERROR_WINHTTP_LOGIN_FAILURE: return "the proxy refused the credentials";
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
  }
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = n && msg ? std::string(trimSpace(narrow(std::wstring_view(msg, n)))) : "";
  if (msg) LocalFree(msg);
  return text.empty() ? "network error" : text;
}

Error httpError(std::string_view method, std::string_view url, std::string_view step, DWORD code) {
  return Error::OS(cat(method, " ", quote(url), ": ", step, ": ", describe(code), " (WinHTTP error ",
                       code, ")"),
                   static_cast<long>(code));
}

struct Session {
  HINTERNET h = nullptr;
  ProxyConfig proxy;
  // Whether data comes fast on this session: bodies read directly while it does. The
  // speed is measured over all bodies together, since a game's blobs are mostly smaller
  // than the megabyte it is measured on.
  std::atomic<bool> fast{false};
  std::mutex mu;
  size_t windowBytes = 0;
  std::chrono::steady_clock::time_point windowStart;

  // Turns direct reads on once a megabyte has come in under a second.
  void measure(size_t got) {
    std::lock_guard l(mu);
    auto now = std::chrono::steady_clock::now();
    if (windowBytes == 0) windowStart = now;
    windowBytes += got;
    if (windowBytes < kFastWindow) return;
    fast = now - windowStart < std::chrono::seconds(1);
    windowBytes = 0;
  }
  void slow() {
    std::lock_guard l(mu);
    fast = false;
    windowBytes = 0;
  }
  ~Session() {
    if (h) WinHttpCloseHandle(h);
  }
};

// One request's context, shared by the caller and WinHTTP's callbacks.
struct Op {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // the awaited step completed
  bool cancelled = false;  // the caller's token fired while waiting
  DWORD error = 0;         // of the completed step
  DWORD count = 0;         // bytes available / read
  bool closed = false;     // the request handle has been closed by us

  HINTERNET request = nullptr;
  HINTERNET connect = nullptr;
  std::string body;        // the request body: WinHTTP sends from it asynchronously
  std::vector<char> buf;   // reads complete into it, possibly after the caller left
  std::shared_ptr<Session> session;
  std::shared_ptr<Op> self;  // released when WinHTTP reports the handle closing

  void complete(DWORD err, DWORD n) {
    {
      std::lock_guard l(mu);
      done = true;
      error = err;
      count = n;
    }
    cv.notify_all();
  }
  bool isDone() {
    std::lock_guard l(mu);
    return done;
  }
  void arm() {
    std::lock_guard l(mu);
    done = false;
    error = 0;
    count = 0;
  }
  void close() {
    HINTERNET h = nullptr;
    {
      std::lock_guard l(mu);
      if (closed) return;
      closed = true;
      h = request;
    }
    if (h) WinHttpCloseHandle(h);
  }
  // Closes without waiting: Wine's close of a request whose read still waits on the
  // socket lasts as long as that read, and a cancelled caller must not wait for it.
  void abandon() {
    std::shared_ptr<Op> keep;
    {
      std::lock_guard l(mu);
      if (closed) return;
      if (!done) keep = self;
    }
    if (!keep) return close();
    std::thread([keep] { keep->close(); }).detach();
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD len) {
  auto* op = reinterpret_cast<Op*>(ctx);
  if (!op) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      op->complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      op->complete(0, info ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      op->complete(0, len);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      op->complete(r && r->dwError ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      HINTERNET connect = op->connect;
      op->connect = nullptr;
      std::shared_ptr<Op> last;
      {
        std::lock_guard l(op->mu);
        last = std::move(op->self);
      }
      if (connect) WinHttpCloseHandle(connect);
      last.reset();  // may destroy op
      break;
    }
  }
}

// Waits for the armed step or the token, whichever comes first. On cancellation the
// request is abandoned.
Status await(Op& op, const Cancel& ctx, std::string_view method, std::string_view url,
             std::string_view step, DWORD* count = nullptr) {
  {
    auto reg = ctx.onCancel([&op] {
      {
        std::lock_guard l(op.mu);
        op.cancelled = true;
      }
      op.cv.notify_all();
    });
    std::unique_lock l(op.mu);
    op.cv.wait(l, [&] { return op.done || op.cancelled; });
    if (op.done && !op.cancelled) {
      if (op.error) return httpError(method, url, step, op.error);
      if (count) *count = op.count;
      return {};
    }
  }
  op.abandon();
  return ctx.err() ? ctx.err() : ErrCanceled;
}

struct DirectRead {
  std::shared_ptr<Op> op;
  DWORD want;
};

void CALLBACK issueRead(PTP_CALLBACK_INSTANCE, void* p) {
  std::unique_ptr<DirectRead> r(static_cast<DirectRead*>(p));
  HINTERNET h = nullptr;
  {
    std::lock_guard l(r->op->mu);
    if (!r->op->closed) h = r->op->request;
  }
  // A request closed meanwhile fails the read; nobody waits for it any more.
  if (!h || !WinHttpReadData(h, r->op->buf.data(), r->want, nullptr))
    r->op->complete(h ? GetLastError() : DWORD(ERROR_WINHTTP_OPERATION_CANCELLED), 0);
}

class WinBody : public Body {
 public:
  WinBody(std::shared_ptr<Op> op, Cancel ctx, std::string method, std::string url)
      : op_(std::move(op)), ctx_(std::move(ctx)), method_(std::move(method)), url_(std::move(url)) {}
  ~WinBody() override { (void)close(); }

  // Fills dst with what WinHTTP has at hand, waiting only while nothing has arrived
  // yet: Wine hands data over in pieces of a few KiB, and a wait per piece would cost
  // most of the throughput. While data comes fast, one read takes a larger piece
  // directly (see readDirect).
  Result<size_t> read(char* dst, size_t n) override {
    if (closed_) return Error::New(cat("read ", quote(url_), ": body already closed"));
    if (err_) return std::exchange(err_, Error());
    if (ctx_.cancelled()) {
      op_->close();
      return ctx_.err();
    }
    if (op_->buf.empty()) op_->buf.resize(kReadChunk);
    const bool fast = op_->session->fast;
    if (fast && avail_ == 0 && !queryPending_ && !eof_ && n > 0) return readDirect(dst, n);
    size_t filled = 0;
    while (filled < n && !eof_) {
      if (avail_ == 0) {
        if (!queryPending_) {
          if (fast && filled > 0) break;  // the next read takes a larger piece directly
          op_->arm();
          if (!WinHttpQueryDataAvailable(op_->request, nullptr))
            return keep(filled, httpError(method_, url_, "reading the body", GetLastError()));
          queryPending_ = true;
        }
        if (filled > 0 && !op_->isDone()) break;  // hand over what we have; wait next time
        DWORD got = 0;
        auto st = await(*op_, ctx_, method_, url_, "reading the body", &got);
        queryPending_ = false;
        if (!st) return keep(filled, st.error());
        if (got == 0) {
          eof_ = true;
          break;
        }
        avail_ = got;
      }
      DWORD want = static_cast<DWORD>(std::min({n - filled, static_cast<size_t>(avail_), op_->buf.size()}));
      op_->arm();
      if (!WinHttpReadData(op_->request, op_->buf.data(), want, nullptr))
        return keep(filled, httpError(method_, url_, "reading the body", GetLastError()));
      DWORD got = 0;
      if (auto st = await(*op_, ctx_, method_, url_, "reading the body", &got); !st)
        return keep(filled, st.error());
      if (got == 0) {  // the connection ended inside the announced data
        eof_ = true;
        break;
      }
      std::memcpy(dst + filled, op_->buf.data(), got);
      filled += got;
      avail_ -= std::min(avail_, got);
    }
    op_->session->measure(filled);
    return filled;
  }

  Status close() override {
    if (!closed_) {
      closed_ = true;
      op_->abandon();
    }
    return {};
  }

 private:
  // Bytes already copied are handed over; the error comes with the next read.
  Result<size_t> keep(size_t filled, Error e) {
    if (e.osError() == long(ERROR_WINHTTP_TIMEOUT))
      e = ErrReceiveTimeout.Wrap(cat(method_, " ", quote(url_), ": reading the body"));
    if (filled == 0) return e;
    err_ = std::move(e);
    return filled;
  }

  // One read of up to kDirectRead bytes without asking first what has arrived. Wine
  // completes it only when the piece is whole (or the body ends), and when part of it
  // has arrived already it reads the rest in the calling thread, however long that
  // takes. So the read is issued from a pool thread while the caller waits as for any
  // step (a cancelled caller leaves at once), and it is used only while data comes
  // fast: a piece that takes long turns it off again. The price is that a transfer
  // which falls from fast to below about 1 KiB/s within one piece looks idle to the
  // caller's idle timer and is resumed by its retry.
  Result<size_t> readDirect(char* dst, size_t n) {
    DWORD want = static_cast<DWORD>(std::min({n, kDirectRead, op_->buf.size()}));
    auto start = std::chrono::steady_clock::now();
    op_->arm();
    auto* issue = new DirectRead{op_, want};
    if (!TrySubmitThreadpoolCallback(issueRead, issue, nullptr)) {
      DWORD e = GetLastError();
      delete issue;
      return keep(0, httpError(method_, url_, "reading the body", e));
    }
    DWORD got = 0;
    if (auto st = await(*op_, ctx_, method_, url_, "reading the body", &got); !st) return keep(0, st.error());
    if (got == 0) {
      eof_ = true;
      return size_t(0);
    }
    std::memcpy(dst, op_->buf.data(), got);
    if (std::chrono::steady_clock::now() - start > kSlowPiece) op_->session->slow();
    return size_t(got);
  }

  std::shared_ptr<Op> op_;
  Cancel ctx_;
  std::string method_, url_;
  Error err_;
  bool queryPending_ = false;
  DWORD avail_ = 0;
  bool eof_ = false;
  bool closed_ = false;
};

bool validHeaderText(std::string_view s, bool name) {
  if (name && s.empty()) return false;
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
    if (name && (c <= ' ' || c == ':' || c >= 0x7f)) return false;
  }
  return true;
}

void parseHeaders(std::wstring_view raw, Headers& out) {
  std::string text = narrow(raw);
  bool first = true;
  for (auto& line : split(text, '\n')) {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (first) {  // the status line
      first = false;
      continue;
    }
    auto colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    out.add(trimSpace(l.substr(0, colon)), trimSpace(l.substr(colon + 1)));
  }
}

class WinTransport : public Transport {
 public:
  explicit WinTransport(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  Result<Response> send(const Request& r) override {
    const std::string& method = r.method;
    const std::string& url = r.url;
    if (auto e = r.ctx.err()) return e;

    std::wstring wurl = widen(url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &uc))
      return httpError(method, url, "parsing the address", GetLastError());
    std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    std::wstring object = std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength) +
                          std::wstring(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (object.empty()) object = L"/";
    bool secure = uc.nScheme == INTERNET_SCHEME_HTTPS;

    for (auto& [k, v] : r.headers.fields())
      if (!validHeaderText(k, true) || !validHeaderText(v, false))
        return Error::New(cat(method, " ", quote(url), ": invalid header field ", quote(k)));

    auto op = std::make_shared<Op>();
    op->session = s_;
    if (r.body) op->body = *r.body;
    op->connect = WinHttpConnect(s_->h, host.c_str(), uc.nPort, 0);
    if (!op->connect) return httpError(method, url, "connecting", GetLastError());
    op->request = WinHttpOpenRequest(op->connect, widen(method).c_str(), object.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      secure ? WINHTTP_FLAG_SECURE : 0);
    if (!op->request) {
      DWORD e = GetLastError();
      WinHttpCloseHandle(op->connect);
      return httpError(method, url, "opening the request", e);
    }
    DWORD_PTR ctxValue = reinterpret_cast<DWORD_PTR>(op.get());
    if (WinHttpSetStatusCallback(op->request, onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK ||
        !WinHttpSetOption(op->request, WINHTTP_OPTION_CONTEXT_VALUE, &ctxValue, sizeof ctxValue)) {
      DWORD e = GetLastError();
      WinHttpCloseHandle(op->request);
      WinHttpCloseHandle(op->connect);
      return httpError(method, url, "opening the request", e);
    }
    op->self = op;  // from here on the handle-closing callback ends the context's life

    // Errors from here on close the request (and with it the connection handle).
    auto fail = [&](std::string_view step, DWORD code) -> Error {
      op->close();
      return httpError(method, url, step, code);
    };
    DWORD features = WINHTTP_DISABLE_REDIRECTS | (r.anonymous ? WINHTTP_DISABLE_COOKIES : 0);
    if (!WinHttpSetOption(op->request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features))
      return fail("opening the request", GetLastError());
    if (r.anonymous) {
      // Never the Windows account's own credentials either, whatever the host asks.
      DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
      WinHttpSetOption(op->request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    }
    if (!s_->proxy.user.empty()) {
      std::wstring u = widen(s_->proxy.user), p = widen(s_->proxy.password);
      WinHttpSetOption(op->request, WINHTTP_OPTION_PROXY_USERNAME, u.data(), static_cast<DWORD>(u.size()));
      WinHttpSetOption(op->request, WINHTTP_OPTION_PROXY_PASSWORD, p.data(), static_cast<DWORD>(p.size()));
    }

    std::vector<std::string> seen;
    for (auto& [k, v] : r.headers.fields()) {
      bool repeat = std::any_of(seen.begin(), seen.end(), [&](auto& s) { return equalFold(s, k); });
      seen.push_back(k);
      std::wstring line = widen(cat(k, ": ", v));
      // REPLACE with an empty value would delete the field; an empty field must still go out.
      DWORD flags = WINHTTP_ADDREQ_FLAG_ADD | (repeat || v.empty() ? 0 : WINHTTP_ADDREQ_FLAG_REPLACE);
      if (!WinHttpAddRequestHeaders(op->request, line.c_str(), static_cast<DWORD>(line.size()), flags))
        return fail("adding header fields", GetLastError());
    }

    DWORD len = static_cast<DWORD>(op->body.size());
    op->arm();
    if (!WinHttpSendRequest(op->request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            len ? op->body.data() : WINHTTP_NO_REQUEST_DATA, len, len, ctxValue))
      return fail("sending the request", GetLastError());
    if (auto st = await(*op, r.ctx, method, url, "sending the request"); !st) {
      op->close();
      return st.error();
    }
    op->arm();
    if (!WinHttpReceiveResponse(op->request, nullptr)) return fail("receiving the response", GetLastError());
    if (auto st = await(*op, r.ctx, method, url, "receiving the response"); !st) {
      op->close();
      return st.error();
    }

    Response resp;
    DWORD code = 0, size = sizeof code;
    if (!WinHttpQueryHeaders(op->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
      return fail("reading the status", GetLastError());
    resp.status = static_cast<int>(code);
    size = 0;
    WinHttpQueryHeaders(op->request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (size > 0) {
      std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(op->request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(size / sizeof(wchar_t));
        parseHeaders(raw, resp.headers);
      }
    }
    resp.body = std::make_unique<WinBody>(op, r.ctx, method, url);
    return resp;
  }

 private:
  std::shared_ptr<Session> s_;
};

std::string envVar(const char* name) {
  const wchar_t* v = _wgetenv(widen(name).c_str());
  return v ? narrow(v) : std::string();
}

// NO_PROXY entries in WinHTTP's bypass-list form: "example.com" covers its subdomains too.
std::wstring bypassList(const std::vector<std::string>& entries) {
  std::string out = "localhost;127.*;[::1]";
  for (auto& e : entries) {
    if (e == "*") return L"*";
    std::string host = e;
    if (startsWith(host, ".")) {
      out += ";*" + host;
    } else {
      out += ";" + host + ";*." + host;
    }
  }
  return widen(out);
}

// Wine's WinHTTP loads some system DLLs by name when it first needs them (the TLS
// road on the first https connection: the security packages and what they import),
// and Wine's loader then looks beside the program as well, whatever
// SetDefaultDllDirectories said: a DLL planted there would run inside us. Loaded from
// the system folder beforehand, those lookups find them already in memory. The set is
// what a whole https pass loads under Wine; Windows loads them as it should, and a
// name it lacks is simply not loaded.
void preloadSystemDlls() {
  static const bool done = [] {
    for (const wchar_t* name :
         {L"crypt32.dll", L"bcrypt.dll", L"rsaenh.dll", L"secur32.dll", L"schannel.dll", L"kerberos.dll",
          L"msv1_0.dll", L"netapi32.dll", L"dnsapi.dll", L"iphlpapi.dll", L"nsi.dll", L"jsproxy.dll"})
      LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return true;
  }();
  (void)done;
}

}  // namespace

Result<std::shared_ptr<Transport>> newTransport(const TransportSettings& st) {
  preloadSystemDlls();
  auto s = std::make_shared<Session>();
  s->proxy = proxyFromEnv(envVar, st.scheme);
  if (s->proxy.any()) {
    s->h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, widen(s->proxy.host).c_str(),
                       bypassList(s->proxy.noProxy).c_str(), WINHTTP_FLAG_ASYNC);
  } else {
    // The system's own proxy settings; older systems lack the automatic type.
    s->h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!s->h)
      s->h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  if (!s->h) return httpError("open", "WinHTTP", "starting the session", GetLastError());

  int connect = static_cast<int>(st.connectTimeout.count());
  int tls = static_cast<int>(st.tlsTimeout.count());
  int response = static_cast<int>(st.responseTimeout.count());
  // WinHTTP runs the TLS handshake under the send and receive limits.
  if (!WinHttpSetTimeouts(s->h, 0, connect, tls, response))
    return httpError("open", "WinHTTP", "setting time limits", GetLastError());
  DWORD v = static_cast<DWORD>(response);
  WinHttpSetOption(s->h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v);
  v = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(s->h, WINHTTP_OPTION_REDIRECT_POLICY, &v, sizeof v);
  v = static_cast<DWORD>(st.maxConnsPerHost);
  WinHttpSetOption(s->h, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &v, sizeof v);
  // HTTP/2 and TCP keep-alive only where the system offers them.
  v = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(s->h, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &v, sizeof v);
  struct {
    ULONG onoff, time, interval;
  } ka{1, static_cast<ULONG>(st.keepAlive.count()), 1000};
  WinHttpSetOption(s->h, kOptionTcpKeepAlive, &ka, sizeof ka);
  return std::shared_ptr<Transport>(std::make_shared<WinTransport>(std::move(s)));
}

}  // namespace tarnok::client
