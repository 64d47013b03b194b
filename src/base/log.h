// The program's log: English lines prefixed with the local date and time.
// Lines go to standard error until setupLog() points them at the log file.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace tarnok {

// Writes one line: "YYYY/MM/DD HH:MM:SS message\n".
void logLine(std::string_view message);

// Opens "updater.log" in dir (created when missing), rotating a file strictly larger
// than 1 MiB to "updater.log.1" first. In console mode lines also go to standard
// error. Returns the closer; when the file cannot be used, logging stays on standard
// error and the closer does nothing.
std::function<void()> openLogIn(const std::filesystem::path& dir, bool console);

// Sends the lines to write (called under the log's lock) instead of a file; in console
// mode also to standard error. Returns the closer, which stops the writes.
std::function<void()> logTo(std::function<void(std::string_view text)> write, bool console);

// Adds lines that another process wrote (each already dated) to this log as they are.
void logCopied(std::string_view lines);

// openLogIn() on the "Tarnok" folder of the local application data folder.
std::function<void()> setupLog(bool console);

// Captures every log line in tests (null restores normal output).
void setLogHook(std::function<void(std::string_view line)> hook);

}  // namespace tarnok
