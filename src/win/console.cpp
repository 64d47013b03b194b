// Output bound for the console goes through a pipe: the standard C streams, the C++
// streams and the log all keep writing UTF-8 bytes to descriptors 1 and 2, and one
// thread turns what arrives into UTF-16 for WriteConsoleW, so Czech text is right
// whatever the console's code page. Writing through the pipe rather than hooking each
// writer catches every one of them. Input comes from ReadConsoleW for the same reason.
#include "win/console.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>

#include "base/strings.h"

namespace tarnok::win {
namespace {

HANDLE pumpThread = nullptr;
HANDLE pipeRead = nullptr;
HANDLE conOut = INVALID_HANDLE_VALUE;
bool routedOut = false, routedErr = false;

// A file, a pipe or a device that is not a console: someone chose where it goes.
bool chosen(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(h), mode = 0;
  if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) return true;
  return type == FILE_TYPE_CHAR && !GetConsoleMode(h, &mode);
}

// Length of the longest prefix that does not end inside a UTF-8 sequence.
size_t completeUTF8(const std::string& s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

DWORD WINAPI pump(void*) {
  std::string pending;
  char buf[16384];
  DWORD got = 0;
  while (ReadFile(pipeRead, buf, sizeof buf, &got, nullptr) && got > 0) {
    pending.append(buf, got);
    size_t ready = completeUTF8(pending);
    std::wstring w = widen(std::string_view(pending).substr(0, ready));
    pending.erase(0, ready);
    for (size_t at = 0; at < w.size();) {
      DWORD wrote = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(w.size() - at, 8192));
      if (!WriteConsoleW(conOut, w.data() + at, chunk, &wrote, nullptr) || wrote == 0) break;
      at += wrote;
    }
  }
  return 0;
}

// Reads console input as UTF-16 and hands it on as UTF-8 lines without carriage returns.
class ConsoleInput : public std::streambuf {
 public:
  explicit ConsoleInput(HANDLE h) : h_(h) {}

 protected:
  int_type underflow() override {
    while (gptr() == egptr()) {
      wchar_t w[512];
      DWORD n = 0;
      if (!ReadConsoleW(h_, w, 512, &n, nullptr) || n == 0) return traits_type::eof();
      std::wstring text = high_ + std::wstring(w, n);
      high_.clear();
      // A surrogate pair split between two reads is joined on the next one.
      if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
        high_ = text.back();
        text.pop_back();
      }
      buf_.clear();
      for (char c : narrow(text))
        if (c != '\r') buf_ += c;
      if (buf_ == "\x1a" || buf_ == "\x1a\n") return traits_type::eof();  // Ctrl+Z ends input
      setg(buf_.data(), buf_.data(), buf_.data() + buf_.size());
    }
    return traits_type::to_int_type(*gptr());
  }

 private:
  HANDLE h_;
  std::wstring high_;
  std::string buf_;
};

}  // namespace

void useParentConsole() {
  bool out = !chosen(GetStdHandle(STD_OUTPUT_HANDLE));
  bool err = !chosen(GetStdHandle(STD_ERROR_HANDLE));
  bool in = !chosen(GetStdHandle(STD_INPUT_HANDLE));
  if (!out && !err && !in) return;
  // Access denied means the process has a console already; that one serves as well.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;

  if (in) {
    HANDLE h = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      static ConsoleInput input(h);
      std::cin.rdbuf(&input);
    }
  }
  if (!out && !err) return;
  conOut = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  if (conOut == INVALID_HANDLE_VALUE) return;
  HANDLE write = nullptr;
  if (!CreatePipe(&pipeRead, &write, nullptr, 0)) return;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_BINARY | _O_WRONLY);
  if (fd < 0) {
    CloseHandle(write);
    return;
  }
  if (out && _dup2(fd, _fileno(stdout)) == 0) routedOut = true;
  if (err && _dup2(fd, _fileno(stderr)) == 0) routedErr = true;
  _close(fd);
  // The console shows each line as it is written.
  if (routedOut) std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (routedErr) std::setvbuf(stderr, nullptr, _IONBF, 0);
  pumpThread = CreateThread(nullptr, 0, pump, nullptr, 0, nullptr);
}

void releaseConsole() {
  if (!pumpThread) return;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Closing the last write ends of the pipe lets the pump finish what is left and return.
  if (routedOut) _close(_fileno(stdout));
  if (routedErr) _close(_fileno(stderr));
  routedOut = routedErr = false;
  WaitForSingleObject(pumpThread, 5000);
  CloseHandle(pumpThread);
  pumpThread = nullptr;
}

}  // namespace tarnok::win
