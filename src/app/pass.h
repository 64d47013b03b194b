// Pieces of the update pass that stand on their own.
#pragma once

#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "client/client.h"
#include "engine/plan.h"

namespace tarnok::app {

// TARNOK_PLATFORM, or "windows".
std::string platform();
// Creates the folder and a probe file in it, then removes the probe.
Status writable(const std::string& dir);
// Whether the protected-copy question may be asked again (a week after it was declined).
bool helperAskDue(const std::string& helperAsked);
// The outcome report of a pass.
client::Report buildReport(const std::string& release, const std::string& result, const engine::Plan& plan,
                           Clock::time_point start, const Error& err);

// SHA-256 of a file's whole content.
Result<std::string> fileSHA(const std::string& path);
// Both folders are the same after making them absolute, resolving links and cleaning,
// ignoring letter case.
bool sameDir(const std::string& a, const std::string& b);
// The version printed by a copy of the program for --version, or empty text.
std::string parseUpdaterVersion(const std::string& out);
// The arguments without repeats (first occurrences stay, in order).
std::vector<std::string> dedupe(const std::vector<std::string>& args);

}  // namespace tarnok::app
