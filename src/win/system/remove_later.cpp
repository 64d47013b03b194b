// A running program cannot delete itself, so the last files of an uninstall are left to
// cmd.exe, which outlives us. Paths reach the interpreter only through environment
// variables that the script names inside double quotes: the interpreter expands them
// after reading the command, so "&", "^", "%" or "!" in a folder name stay plain
// characters and cannot add commands. Delayed expansion is off for the same reason
// ("!"), and AutoRun commands are skipped. The waits are echo requests to the local
// host, the one portable sleep the interpreter has; every command sends its errors to
// NUL and runs whatever happened before it, so each attempt tries everything.
#include "win/system/remove_later.h"

#include <mutex>

#include "app/os.h"
#include "base/strings.h"
#include "win/system/install_dir.h"

namespace tarnok::win {

namespace {

std::mutex hookMu;
detail::RemoveLaterHook hook;

// Our own variables, which an inherited environment must not shadow: with a repeated
// name the interpreter would see the inherited value first.
bool ours(std::string_view entry) {
  std::string name = toUpper(entry.substr(0, entry.find('=', 1)));
  return name == "TARNOK_PING" || name == "TARNOK_SYS" || startsWith(name, "TARNOK_RM_");
}

std::string wait(int n) { return cat("\"%TARNOK_PING%\" 127.0.0.1 -n ", n, " >NUL"); }

}  // namespace

RemovalCommand removalCommand(const std::string& sys, const std::vector<std::string>& inherited,
                              const std::vector<std::string>& files, const std::vector<std::string>& folders,
                              int firstWait, int secondWait) {
  RemovalCommand c;
  c.program = joinPath(sys, "cmd.exe");
  c.workDir = sys;
  for (const auto& e : inherited)
    if (!ours(e)) c.environment.push_back(e);
  c.environment.push_back("TARNOK_PING=" + joinPath(sys, "PING.EXE"));
  c.environment.push_back("TARNOK_SYS=" + sys);

  std::vector<std::string> commands;
  for (size_t i = 0; i < files.size(); i++) {
    std::string name = cat("TARNOK_RM_F", i);
    c.environment.push_back(name + "=" + files[i]);
    commands.push_back("del /f /q \"%" + name + "%\" 2>NUL");
  }
  for (size_t k = 0; k < folders.size(); k++) {
    std::string name = cat("TARNOK_RM_D", k);
    c.environment.push_back(name + "=" + folders[k]);
    commands.push_back("rmdir \"%" + name + "%\" 2>NUL");
  }
  std::string removal;
  for (size_t i = 0; i < commands.size(); i++) removal += (i ? " & " : "") + commands[i];

  std::string script = "cd /d \"%TARNOK_SYS%\" & " + wait(firstWait) + " & " + removal + " & " + wait(secondWait) +
                       " & " + removal;
  c.commandLine = "\"" + c.program + "\" /D /V:OFF /C " + script;
  return c;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) out.push_back(narrow(p));
  FreeEnvironmentStringsW(block);
  return out;
}

StartedProcess& StartedProcess::operator=(StartedProcess&& o) noexcept {
  std::swap(h_, o.h_);
  return *this;
}

StartedProcess::~StartedProcess() {
  if (h_) CloseHandle(h_);
}

DWORD StartedProcess::wait() {
  DWORD code = 0;
  if (!h_) return code;
  WaitForSingleObject(h_, INFINITE);
  GetExitCodeProcess(h_, &code);
  return code;
}

Result<StartedProcess> startRemoval(const RemovalCommand& c) {
  std::wstring block;
  for (const auto& e : c.environment) {
    block += widen(e);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  std::wstring cmd = widen(c.commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(widen(c.program).c_str(), cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(), widen(c.workDir).c_str(), &si,
                      &pi)) {
    DWORD code = GetLastError();
    return Error::OS(cat("start ", c.program, ": Windows error ", code), long(code));
  }
  CloseHandle(pi.hThread);
  return StartedProcess(pi.hProcess);
}

void removeLater(const std::vector<std::string>& files, const std::vector<std::string>& folders) {
  detail::RemoveLaterHook h;
  {
    std::lock_guard lock(hookMu);
    h = hook;
  }
  if (h) return h(files, folders);
  (void)startRemoval(removalCommand(app::systemDirectory(), currentEnvironment(), files, folders));
}

namespace detail {
void setRemoveLaterHook(RemoveLaterHook h) {
  std::lock_guard lock(hookMu);
  hook = std::move(h);
}
}  // namespace detail

}  // namespace tarnok::win
