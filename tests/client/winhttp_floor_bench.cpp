// What Wine's own stack allows, for comparison with client_blob_bench: one GET of a blob
// on loopback, read through synchronous WinHTTP with large reads (no data-available
// query, no threads of ours), through asynchronous WinHTTP (reads of READ_SIZE as they
// complete, with or without a data-available query before each), or through a plain
// Winsock socket.
//   winhttp_floor_bench.exe winhttp|async|async-query|socket PORT PATH TOKEN READ_SIZE
// Prints "bytes seconds calls".
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct Wait {
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD got = 0;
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
      w->got = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      w->got = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      w->failed = true;
      break;
    default:
      return;
  }
  SetEvent(w->done);
}

// One asynchronous GET; each step waits for its completion as a client thread would.
bool asyncGet(unsigned short port, const std::wstring& path, const std::wstring& token, std::vector<char>& buf,
              bool query, long long& total, long long& calls) {
  Wait w;
  HINTERNET s = WinHttpOpen(L"floor", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
  HINTERNET c = s ? WinHttpConnect(s, L"127.0.0.1", port, 0) : nullptr;
  HINTERNET r = c ? WinHttpOpenRequest(c, L"GET", path.c_str(), nullptr, nullptr, nullptr, 0) : nullptr;
  if (!r) return false;
  DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(&w);
  WinHttpSetOption(r, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx);
  WinHttpSetStatusCallback(r, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS, 0);
  auto step = [&](bool started) { return started && WaitForSingleObject(w.done, INFINITE) == 0 && !w.failed; };
  std::wstring header = L"Authorization: Bearer " + token;
  if (!step(WinHttpSendRequest(r, header.c_str(), DWORD(-1), nullptr, 0, 0, 0)) ||
      !step(WinHttpReceiveResponse(r, nullptr)))
    return false;
  for (;;) {
    DWORD want = DWORD(buf.size());
    if (query) {
      if (!step(WinHttpQueryDataAvailable(r, nullptr))) return false;
      if (w.got == 0) break;
      want = std::min(want, w.got);
    }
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 6) return 2;
  bool socketMode = std::wcscmp(argv[1], L"socket") == 0;
  bool asyncMode = std::wcsncmp(argv[1], L"async", 5) == 0;
  auto port = static_cast<unsigned short>(_wtoi(argv[2]));
  std::wstring path = argv[3], token = argv[4];
  std::vector<char> buf(static_cast<size_t>(_wtoi(argv[5])));
  long long total = 0, calls = 0;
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
    std::string req = "GET " + std::string(path.begin(), path.end()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Authorization: Bearer " + std::string(token.begin(), token.end()) +
                      "\r\nConnection: close\r\n\r\n";
    send(so, req.data(), int(req.size()), 0);
    for (int n; (n = recv(so, buf.data(), int(buf.size()), 0)) > 0; total += n, calls++) {
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%lld %.4f %lld\n", total, secs, calls);
  return 0;
}
