// Starting the engine's helper program from tests, on both platforms.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace tarnok::engine::testing {

// The folder of the running test program.
inline std::filesystem::path selfDir() {
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
#else
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

// The exit code of a helper that died hard at a chosen operation: killed outright, as a
// player's machine would (a sanitizer's exit checks never run).
#ifdef _WIN32
inline constexpr int kKilled = 3;
#else
inline constexpr int kKilled = 128 + 9;
#endif

inline std::filesystem::path helperPath() {
#ifdef _WIN32
  return selfDir() / "engine_helper.exe";
#else
  return selfDir() / "engine_helper";
#endif
}

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
#ifdef _WIN32
    std::swap(h_, o.h_);
#endif
    return *this;
  }
  ~Child() { kill(); }

  // Starts program with args; false when it cannot be started.
  bool start(const std::filesystem::path& program, const std::vector<std::string>& args) {
#ifdef _WIN32
    std::wstring cmd = L"\"" + program.wstring() + L"\"";
    for (auto& a : args) cmd += L" \"" + widen(a) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return false;
    CloseHandle(pi.hThread);
    h_ = pi.hProcess;
    pid_ = int(pi.dwProcessId);
    return true;
#else
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid_ > 0;
#endif
  }

  // Waits for the end; the exit code.
  int wait() {
#ifdef _WIN32
    if (!h_) return -1;
    WaitForSingleObject(h_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(h_, &code);
    CloseHandle(h_);
    h_ = nullptr;
    pid_ = 0;
    return int(code);
#else
    if (pid_ <= 0) return -1;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
#endif
  }

  void kill() {
#ifdef _WIN32
    if (h_) {
      TerminateProcess(h_, 9);
      wait();
    }
#else
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
#endif
  }

 private:
  int pid_ = 0;
#ifdef _WIN32
  HANDLE h_ = nullptr;
#endif
};

// Waits up to a minute for a file to appear (the helper's "ready" signal).
inline bool waitForFile(const std::filesystem::path& p) {
  for (int i = 0; i < 6000; i++) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tarnok::engine::testing
