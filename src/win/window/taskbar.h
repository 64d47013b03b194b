// The window's taskbar button: the progress bar's state mirrored on it, and a flash when
// a pass ends while the player looks elsewhere.
//
// The window decides what the button shows (taskbarFor) and hands it to a Taskbar; the
// system's one speaks ITaskbarList3 and FlashWindowEx, tests record the calls instead.
// Windows makes the button after the window and says so with the registered message
// "TaskbarButtonCreated" (again after Explorer restarts); ITaskbarList3 works only after
// that, so the system's Taskbar keeps the last state and shows it once the button is there.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "app/view.h"

struct ITaskbarList3;

namespace tarnok::win {

struct TaskbarState {
  enum Kind { None, Indeterminate, Normal, Error } kind = None;
  // With Normal: the bar's position out of 1000, as the window's own bar shows it.
  int64_t done = 0;
  bool operator==(const TaskbarState&) const = default;
};

// Progress while working (the value, or indeterminate with the marquee), the error state
// in the failed stage, nothing otherwise.
TaskbarState taskbarFor(const app::View& v);
// A pass has ended: the stage moved from work (or sign-in) to ready or failed.
bool passEnded(app::Stage before, app::Stage now);

class Taskbar {
 public:
  virtual ~Taskbar() = default;
  // The button exists now (the registered message arrived).
  virtual void buttonCreated(HWND window) {}
  virtual void show(HWND window, const TaskbarState& s) = 0;
  // Flashes the button until the window comes to the foreground.
  virtual void flash(HWND window) = 0;
};

// ITaskbarList3 and FlashWindowEx. Created on the window's thread (COM's apartment).
// make hands out the taskbar object (the shell's one unless a test gives its own).
using MakeTaskbarList = std::function<HRESULT(ITaskbarList3** out)>;
std::shared_ptr<Taskbar> systemTaskbar(MakeTaskbarList make = nullptr);

}  // namespace tarnok::win
