/*
 * Each line, stamped by logLine or passed through by logCopied, ends in emit, which hands it to
 * the destinations held in one process-wide sink. openLogIn and logTo change those destinations
 * and return a closer that takes the change back. One mutex guards the sink and is held while the
 * hook or the write function runs, so neither may log or call back into this code.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#include "base/paths.h"

namespace tarnok {

namespace {

struct LogSink {
  std::mutex mu;
  FILE* file = nullptr;
  std::function<void(std::string_view)> write;
  bool toStderr = true;
  std::function<void(std::string_view)> hook;
};

LogSink& sink() {
  static auto* s = new LogSink();  // outlives every thread that may still log at exit
  return *s;
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

FILE* openAppend(const std::filesystem::path& p) {
#ifdef _WIN32
  return _wfopen(p.c_str(), L"ab");
#else
  return std::fopen(p.c_str(), "ab");
#endif
}

void emit(const std::string& line) {
  auto& s = sink();
  std::lock_guard lk(s.mu);
  // A hook takes the line alone: write, the file and standard error get nothing while it is set.
  if (s.hook) {
    s.hook(line);
    return;
  }
  if (s.write) s.write(line);
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
  if (s.toStderr) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = timestamp();
  line += ' ';
  line += message;
  line += '\n';
  emit(line);
}

// Cuts at line feeds, strips trailing carriage returns and skips empty lines: "a\r\n\nb" is
// emitted as "a\n" and then "b\n".
void logCopied(std::string_view lines) {
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    std::string line(lines.substr(start, end - start));
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) emit(line + '\n');
    start = end + 1;
  }
}

std::function<void()> logTo(std::function<void(std::string_view)> write, bool console) {
  auto& s = sink();
  {
    std::lock_guard lk(s.mu);
    s.write = std::move(write);
    s.toStderr = console;
  }
  return [] {
    auto& s = sink();
    std::lock_guard lk(s.mu);
    s.write = nullptr;
    s.toStderr = true;
  };
}

std::function<void()> openLogIn(const std::filesystem::path& dir, bool console) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto path = dir / "updater.log";
  // Rotation is best effort: a log that cannot be rotated is still appended to.
  if (auto size = std::filesystem::file_size(path, ec); !ec && size > 1048576) {
    // Renaming has to come before the open below, so that new lines start a fresh file.
    std::filesystem::rename(path, dir / "updater.log.1", ec);
  }
  FILE* f = openAppend(path);
  if (!f) return [] {};
#ifndef _WIN32
  std::filesystem::permissions(path, std::filesystem::perms(0644), ec);
#endif
  auto& s = sink();
  {
    std::lock_guard lk(s.mu);
    s.file = f;
    s.toStderr = console;
  }
  return [f] {
    auto& s = sink();
    std::lock_guard lk(s.mu);
    // After a later openLogIn the sink holds another file, which stays in use; only f is closed.
    // Closing under the lock keeps emit from writing to a closed file. Run the closer once, as
    // each run closes f.
    if (s.file == f) {
      s.file = nullptr;
      s.toStderr = true;
    }
    std::fclose(f);
  };
}

std::function<void()> setupLog(bool console) {
  auto base = localAppDataDir();
  if (base.empty()) return [] {};
  return openLogIn(base / "Tarnok", console);
}

void setLogHook(std::function<void(std::string_view)> hook) {
  auto& s = sink();
  std::lock_guard lk(s.mu);
  s.hook = std::move(hook);
}

}  // namespace tarnok
