// Windows error numbers as errors: the system's own message (in English where the
// system has it), with the number kept in the chain for inUse, DiskFull and tests.
#pragma once

#include <windows.h>

#include <string_view>

#include "base/error.h"

namespace tarnok::win {

// The system's message for a Win32 code or an HRESULT, or "Windows error N".
std::string systemMessage(DWORD code);
// "what: message" carrying the code.
Error winError(std::string_view what, DWORD code);
// winError of GetLastError().
Error lastError(std::string_view what);

// A kernel handle closed on destruction (null and INVALID_HANDLE_VALUE mean none).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tarnok::win
