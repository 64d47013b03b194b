// The delayed removal: files that are still running when an uninstall ends (the
// protected copy, the elevated program itself) and the folders they leave are deleted
// by a hidden command interpreter once both program processes have ended.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tarnok::win {

// Everything needed to start the interpreter, built without side effects so that it
// can be inspected: no path ever appears in the script, only variable names.
struct RemovalCommand {
  std::string program;                   // the system folder's cmd.exe
  std::string commandLine;               // the whole command line, verbatim
  std::vector<std::string> environment;  // "NAME=value" entries in order
  std::string workDir;                   // the system folder
};

// The waits before the two attempts, in echo requests to the local host (about a
// second each).
inline constexpr int kFirstWait = 11;
inline constexpr int kSecondWait = 31;

// The interpreter for the system folder sys, given the inherited environment: the files
// to delete and, after them, the folders to remove when empty.
RemovalCommand removalCommand(const std::string& sys, const std::vector<std::string>& inherited,
                              const std::vector<std::string>& files, const std::vector<std::string>& folders,
                              int firstWait = kFirstWait, int secondWait = kSecondWait);

// This process's environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// A started process; its handle is closed with the owner.
class StartedProcess {
 public:
  StartedProcess() = default;
  explicit StartedProcess(HANDLE h) : h_(h) {}
  StartedProcess(StartedProcess&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  StartedProcess& operator=(StartedProcess&& o) noexcept;
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  ~StartedProcess();
  // Waits for the end and returns the exit code.
  DWORD wait();

 private:
  HANDLE h_ = nullptr;
};

// Starts the interpreter hidden, without a window.
Result<StartedProcess> startRemoval(const RemovalCommand& c);

// Schedules the removal and returns at once; a failure to start is not reported.
void removeLater(const std::vector<std::string>& files, const std::vector<std::string>& folders);

namespace detail {
// Tests receive the lists here instead of starting the interpreter (which would delete
// the test program itself).
using RemoveLaterHook = std::function<void(const std::vector<std::string>& files,
                                           const std::vector<std::string>& folders)>;
void setRemoveLaterHook(RemoveLaterHook hook);
}  // namespace detail

}  // namespace tarnok::win
