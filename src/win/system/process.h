// Command lines and hidden child processes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace tarnok::win {

// One argument quoted so that the Windows command-line parser (CommandLineToArgvW and
// the C runtime) gives it back unchanged.
std::string quoteArg(const std::string& arg);
// The arguments quoted and joined with single spaces.
std::string joinArgs(const std::vector<std::string>& args);

struct ChildRun {
  uint32_t code = 0;    // the exit code
  std::string output;   // what it wrote to the collected streams
};

struct ChildOptions {
  std::string dir;                 // working folder; empty: ours
  DWORD limitMs = INFINITE;        // killed after this long
  bool collectErrors = true;       // standard error joins the output
};

// Runs exe with the arguments without a window, collects its output and waits for
// it. A non-zero exit code is not an error here; a start failure or an exceeded limit is.
Result<ChildRun> runHidden(const std::string& exe, const std::vector<std::string>& args, const ChildOptions& opt);

}  // namespace tarnok::win
