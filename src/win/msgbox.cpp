/*
 * Shows message boxes, or hands them to a hook when one is set, and ends the process after a fatal
 * error.
 */
#include "win/msgbox.h"

#include <cstdio>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "win/console.h"

namespace tarnok::win {

namespace {
std::mutex hookMu;
MessageBoxHook hook;
}  // namespace

void setMessageBoxHook(MessageBoxHook h) {
  std::lock_guard lock(hookMu);
  hook = std::move(h);
}

int messageBox(HWND owner, const std::string& caption, const std::string& text, UINT style) {
  MessageBoxHook h;
  {
    // The hook is copied under the lock and called outside it, so a hook may itself open a box or
    // replace the hook without deadlocking.
    std::lock_guard lock(hookMu);
    h = hook;
  }
  if (h) return h(caption, text, style);
  return MessageBoxW(owner, widen(text).c_str(), widen(caption).c_str(), style);
}

void fatal(const Error& err) {
  logLine("fatal: " + err.text());
  messageBox(nullptr, "Tarnok Updater", err.text(), MB_ICONERROR);
  // ExitProcess skips the C runtime's normal exit, so buffered output is flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  releaseConsole();
  ExitProcess(2);
}

}  // namespace tarnok::win
