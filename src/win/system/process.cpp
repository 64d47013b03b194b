// Hidden children (icacls, the protected copy's version query) write into one pipe
// that we drain while we wait. The pipe is read only while the child lives and once
// after it ended, never until its end: a grandchild that inherited the write side
// (Wine's helpers do) would otherwise keep us waiting forever. Only the pipe and the
// null device are handed down, never the rest of our inheritable handles.
#include "win/system/process.h"

#include "base/strings.h"
#include "win/winerr.h"

namespace tarnok::win {

std::string quoteArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  bool blank = arg.find_first_of(" \t") != std::string::npos;
  if (arg.find_first_of(" \t\"\\") == std::string::npos) return arg;
  if (arg.find_first_of("\"\\") == std::string::npos) return "\"" + arg + "\"";
  std::string out = blank ? "\"" : "";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // Backslashes count double only right before a quote (ours or the closing one).
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(blank ? backslashes * 2 : backslashes, '\\');
  if (blank) out += '"';
  return out;
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += quoteArg(a);
  }
  return out;
}

namespace {

// Moves whatever the pipe holds now into out, without blocking.
void drain(HANDLE pipe, std::string& out) {
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return;
    char buf[4096];
    DWORD got = 0;
    if (!ReadFile(pipe, buf, avail < sizeof buf ? avail : sizeof buf, &got, nullptr) || got == 0) return;
    out.append(buf, got);
  }
}

}  // namespace

Result<ChildRun> runHidden(const std::string& exe, const std::vector<std::string>& args, const ChildOptions& opt) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &inherit, 0)) return lastError("start " + exe + ": pipe");
  Handle readEnd(rd), writeEnd(wr);
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));
  if (!nul) return lastError("start " + exe + ": null device");

  // Without the list, every inheritable handle of ours would reach the child: no start.
  HANDLE handed[2] = {wr, nul.get()};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (attrSize == 0 || !InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return lastError("start " + exe + ": handle list");
  struct ListOwner {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListOwner() { DeleteProcThreadAttributeList(list); }
  } listOwner{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof handed, nullptr, nullptr))
    return lastError("start " + exe + ": handle list");

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = wr;
  si.StartupInfo.hStdError = opt.collectErrors ? wr : nul.get();
  si.lpAttributeList = attrs;

  std::wstring wexe = widen(exe);
  std::wstring cmd = widen(joinArgs({exe}) + (args.empty() ? "" : " " + joinArgs(args)));
  std::wstring dir = widen(opt.dir);
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD startErr = GetLastError();
  if (!started) return winError("start " + exe, startErr);
  Handle process(pi.hProcess), thread(pi.hThread);
  writeEnd.reset();  // the child holds its own copy

  ChildRun run;
  ULONGLONG deadline = opt.limitMs == INFINITE ? 0 : GetTickCount64() + opt.limitMs;
  for (;;) {
    DWORD w = WaitForSingleObject(process.get(), 50);
    drain(readEnd.get(), run.output);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_FAILED) return lastError("wait for " + exe);
    if (deadline && GetTickCount64() >= deadline) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 5000);
      return Error::New(cat(exe, ": no answer within ", opt.limitMs / 1000, " s, stopped"));
    }
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return lastError("exit code of " + exe);
  run.code = code;
  return run;
}

}  // namespace tarnok::win
