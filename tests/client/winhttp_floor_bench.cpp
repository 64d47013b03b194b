// What Wine's own stack allows, for comparison with client_blob_bench: one GET of a blob
// on loopback, read through synchronous WinHTTP with large reads (no data-available
// query, no threads of ours), through asynchronous WinHTTP (reads of READ_SIZE as they
// complete, with or without a data-available query before each), or through a plain
// Winsock socket.
//   winhttp_floor_bench.exe winhttp|async|async-query|socket PORT PATH TOKEN READ_SIZE
// Prints "bytes seconds calls".
// Many small blobs instead, each a GET of its own through synchronous WinHTTP, one session
// and WORKERS threads taking the next name from a file of hashes, one per line:
//   winhttp_floor_bench.exe many PORT LIST TOKEN WORKERS
// Prints "blobs seconds bytes".
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

// Carries the result of one asynchronous step from the WinHTTP callback to the waiting thread. It
// has room for a single result, so only one operation may be pending at a time.
struct Wait {
  // Auto-reset and initially unset: each wait uses up one completion, so a step cannot pass on the
  // signal of the step before it.
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD got = 0;
  // Not cleared between steps, so after one error each later step fails too.
  bool failed = false;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD length) {
  auto* w = reinterpret_cast<Wait*>(ctx);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      w->got = 0;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      // The byte count arrives in two ways: here info points to it, while for a completed read
      // info is the buffer and the count is in length.
      w->got = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      w->got = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      w->failed = true;
      break;
    default:
      // Returns without setting the event; a status that completes no step would otherwise wake
      // the waiter early and leave it a stale count.
      return;
  }
  // Set last, after got or failed is written, so the woken thread reads the values of its own
  // step.
  SetEvent(w->done);
}

// One asynchronous GET; each step waits for its completion as a client thread would.
bool asyncGet(unsigned short port, const std::wstring& path, const std::wstring& token, std::vector<char>& buf,
              bool query, long long& total, long long& calls) {
  Wait w;
  HINTERNET s = WinHttpOpen(L"floor", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
  HINTERNET c = s ? WinHttpConnect(s, L"127.0.0.1", port, 0) : nullptr;
  HINTERNET r = c ? WinHttpOpenRequest(c, L"GET", path.c_str(), nullptr, nullptr, nullptr, 0) : nullptr;
  // Each handle is opened only if the one before it exists, so this one check covers all three.
  if (!r) return false;
  DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(&w);
  // Must be set before the request is sent: the callback casts this value back to the Wait and
  // writes through it.
  WinHttpSetOption(r, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx);
  WinHttpSetStatusCallback(r, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS, 0);
  // The order matters: a call that did not start brings no completion, so waiting for it could
  // block forever. The failure flag means something only once the wait is over.
  auto step = [&](bool started) { return started && WaitForSingleObject(w.done, INFINITE) == 0 && !w.failed; };
  std::wstring header = L"Authorization: Bearer " + token;
  // DWORD(-1) makes WinHTTP measure the zero-terminated header itself.
  if (!step(WinHttpSendRequest(r, header.c_str(), DWORD(-1), nullptr, 0, 0, 0)) ||
      !step(WinHttpReceiveResponse(r, nullptr)))
    return false;
  for (;;) {
    DWORD want = DWORD(buf.size());
    if (query) {
      if (!step(WinHttpQueryDataAvailable(r, nullptr))) return false;
      if (w.got == 0) break;
      // Reads no more than is announced and no more than fits. With a 65536-byte buffer, 8192
      // available bytes are read as 8192, while 100000 are read as 65536 and the rest is left for
      // later rounds.
      want = std::min(want, w.got);
    }
    // The count pointer must be null on an asynchronous handle; the count comes through the
    // callback into w.got.
    if (!step(WinHttpReadData(r, buf.data(), want, nullptr))) return false;
    if (w.got == 0) break;
    total += w.got;
    calls++;
  }
  WinHttpCloseHandle(r);
  WinHttpCloseHandle(c);
  WinHttpCloseHandle(s);
  return true;
}

// The small-request floor: nothing but WinHTTP's own steps per blob.
int many(unsigned short port, const wchar_t* list, const std::wstring& token, int workers) {
  std::vector<std::wstring> paths;
  FILE* in = _wfopen(list, L"r");
  if (!in) return 1;
  // 79 characters plus the closing zero fill the array exactly. Reading stops at whitespace, so
  // blank lines in the list are skipped.
  for (char sha[80]; std::fscanf(in, "%79s", sha) == 1;)
    paths.push_back(L"/api/updater/v1/blob/" + std::wstring(sha, sha + std::strlen(sha)));
  std::fclose(in);
  HINTERNET s = WinHttpOpen(L"floor", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  if (!s) return 1;
  std::wstring header = L"Authorization: Bearer " + token;
  // Shared by the workers; the atomic increment hands each index to exactly one of them.
  std::atomic<size_t> next{0};
  std::atomic<long long> total{0};
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      HINTERNET c = WinHttpConnect(s, L"127.0.0.1", port, 0);
      std::vector<char> buf(65536);
      // The connection is tested first, so a worker without one takes no name from the list. Each
      // worker stops on drawing an index past the end, so next finishes above paths.size().
      for (size_t i; c && (i = next++) < paths.size();) {
        HINTERNET r = WinHttpOpenRequest(c, L"GET", paths[i].c_str(), nullptr, nullptr, nullptr, 0);
        bool ok = r && WinHttpSendRequest(r, header.c_str(), DWORD(-1), nullptr, 0, 0, 0) &&
                  WinHttpReceiveResponse(r, nullptr);
        for (DWORD got = 0; ok; total += got) {
          ok = WinHttpReadData(r, buf.data(), DWORD(buf.size()), &got);
          if (got == 0) break;
        }
        // A failed blob does not stop the workers; the run goes on and its figures are dropped
        // after the join.
        if (!ok) failed = true;
        if (r) WinHttpCloseHandle(r);
      }
      if (c) WinHttpCloseHandle(c);
    });
  // The threads use the locals above by reference and the session handle, so they must end before
  // the time is taken and the session closed.
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  WinHttpCloseHandle(s);
  if (failed) return 1;
  std::printf("%zu %.4f %lld\n", paths.size(), secs, total.load());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Both forms of the command take five arguments. Exit code 2 means a wrong count, 1 a failed
  // run.
  if (argc != 6) return 2;
  if (std::wcscmp(argv[1], L"many") == 0)
    return many(static_cast<unsigned short>(_wtoi(argv[2])), argv[3], argv[4], _wtoi(argv[5]));
  bool socketMode = std::wcscmp(argv[1], L"socket") == 0;
  // Matches the first five characters, so it covers async and async-query; the full comparison
  // below decides whether to query.
  bool asyncMode = std::wcsncmp(argv[1], L"async", 5) == 0;
  auto port = static_cast<unsigned short>(_wtoi(argv[2]));
  std::wstring path = argv[3], token = argv[4];
  std::vector<char> buf(static_cast<size_t>(_wtoi(argv[5])));
  long long total = 0, calls = 0;
  // Started before any session or socket is opened, so the seconds include the setup and
  // connecting as well as the reads.
  auto start = std::chrono::steady_clock::now();
  if (asyncMode) {
    if (!asyncGet(port, path, token, buf, std::wcscmp(argv[1], L"async-query") == 0, total, calls)) return 1;
  } else if (!socketMode) {
    HINTERNET s = WinHttpOpen(L"floor", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET c = s ? WinHttpConnect(s, L"127.0.0.1", port, 0) : nullptr;
    HINTERNET r = c ? WinHttpOpenRequest(c, L"GET", path.c_str(), nullptr, nullptr, nullptr, 0) : nullptr;
    std::wstring header = L"Authorization: Bearer " + token;
    if (!r || !WinHttpSendRequest(r, header.c_str(), DWORD(-1), nullptr, 0, 0, 0) ||
        !WinHttpReceiveResponse(r, nullptr))
      return 1;
    // Leaving by break skips the loop's step, so the final empty read is not counted in calls.
    for (DWORD got = 0;; total += got, calls++) {
      if (!WinHttpReadData(r, buf.data(), DWORD(buf.size()), &got)) return 1;
      if (got == 0) break;
    }
  } else {
    WSADATA w;
    if (WSAStartup(MAKEWORD(2, 2), &w)) return 1;
    SOCKET so = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(so, reinterpret_cast<sockaddr*>(&a), sizeof a)) return 1;
    // Asks the server to close the connection after the answer, since the loop below does not
    // parse a length and reads until recv returns no more.
    std::string req = "GET " + std::string(path.begin(), path.end()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Authorization: Bearer " + std::string(token.begin(), token.end()) +
                      "\r\nConnection: close\r\n\r\n";
    send(so, req.data(), int(req.size()), 0);
    // Counts raw bytes from the socket, so total includes the status line and headers here, while
    // the WinHTTP modes count the body alone.
    for (int n; (n = recv(so, buf.data(), int(buf.size()), 0)) > 0; total += n, calls++) {
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%lld %.4f %lld\n", total, secs, calls);
  return 0;
}
