// The log of an elevated system step. The step opens nothing in the player's profile:
// that folder is found from the player's own registry and could be redirected, or made
// a link, to a folder of the system's. The step's lines go to "system-step.log" in the
// protected folder instead, which only administrators may change, made and opened
// through handles that follow no link, and afresh for every step. The process that
// started the step copies them into the player's log once the step has ended.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tarnok::win {

// The step log's path.
std::string stepLogPath();
// Points this process's log at a fresh step log; returns the closer. When the file
// cannot be made, the lines stay on standard error.
std::function<void()> openStepLog(bool console);

// The step log as it was before a step started, to tell its lines from an earlier step's.
struct StepLogMark {
  bool present = false;
  FILETIME written{};
  uint64_t size = 0;
};
StepLogMark stepLogMark();
// Copies the step log into this process's log when it changed since the mark.
void copyStepLog(const StepLogMark& before);

}  // namespace tarnok::win
