/*
 * Turns the window's view into a taskbar state and passes it to the shell. SystemTaskbar remembers
 * the latest state on every show, but it reaches the button only once buttonCreated has obtained
 * the shell's object. If that fails, progress stays off for the life of the object, while flash
 * still works because it does not use that object.
 */
#include "win/window/taskbar.h"

#include <shobjidl.h>

#include <cstdio>

#include "base/log.h"
#include "win/system/com.h"

namespace tarnok::win {

TaskbarState taskbarFor(const app::View& v) {
  switch (v.Stage) {
    case app::StageWorking:
      if (v.Total <= 0) return {TaskbarState::Indeterminate};
      // Scaled to thousandths with integer division: 50 of 200 gives 250. The check above keeps a
      // zero total from being the divisor.
      return {TaskbarState::Normal, v.Done * 1000 / v.Total};
    case app::StageFailed:
      return {TaskbarState::Error};
    default:
      return {};
  }
}

bool passEnded(app::Stage before, app::Stage now) {
  bool busy = before == app::StageWorking || before == app::StageSignIn;
  return busy && (now == app::StageReady || now == app::StageFailed);
}

namespace {

class SystemTaskbar : public Taskbar {
 public:
  explicit SystemTaskbar(MakeTaskbarList make) : make_(std::move(make)) {}

  void buttonCreated(HWND window) override {
    // A repeated call reuses the object it has and only applies the state again; after a failure
    // it does not try again.
    if (!list_ && !failed_) {
      HRESULT hr = make_(list_.put());
      // A make that reports success but hands out nothing counts as a failure, so HrInit is not
      // called through null.
      if (SUCCEEDED(hr) && !list_) hr = E_POINTER;
      if (SUCCEEDED(hr)) hr = list_->HrInit();
      if (FAILED(hr)) {
        // Once: without the taskbar the window works on as it is.
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
        logLine(std::string("taskbar progress unavailable: HRESULT ") + code);
        list_.reset();
        failed_ = true;
        return;
      }
    }
    apply(window);
  }

  void show(HWND window, const TaskbarState& s) override {
    last_ = s;
    apply(window);
  }

  void flash(HWND window) override {
    // With FLASHW_TIMERNOFG a count of 0 does not limit the flashing, and the last 0 selects the
    // default blink rate.
    FLASHWINFO fi{sizeof fi, window, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
    FlashWindowEx(&fi);
  }

 private:
  void apply(HWND window) {
    if (!list_) return;
    switch (last_.kind) {
      case TaskbarState::None:
        list_->SetProgressState(window, TBPF_NOPROGRESS);
        break;
      case TaskbarState::Indeterminate:
        list_->SetProgressState(window, TBPF_INDETERMINATE);
        break;
      case TaskbarState::Normal:
        // The value after the state: switching to normal from indeterminate needs both.
        list_->SetProgressState(window, TBPF_NORMAL);
        list_->SetProgressValue(window, static_cast<ULONGLONG>(last_.done), 1000);
        break;
      case TaskbarState::Error:
        list_->SetProgressState(window, TBPF_ERROR);
        break;
    }
  }

  MakeTaskbarList make_;
  ComPtr<ITaskbarList3> list_;
  bool failed_ = false;
  TaskbarState last_;
};

}  // namespace

std::shared_ptr<Taskbar> systemTaskbar(MakeTaskbarList make) {
  if (!make)
    make = [](ITaskbarList3** out) {
      return CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                              reinterpret_cast<void**>(out));
    };
  return std::make_shared<SystemTaskbar>(std::move(make));
}

}  // namespace tarnok::win
