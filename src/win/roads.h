// The roads of the executable that belong to the window and the Windows integration.
#pragma once

#include <memory>
#include <string>

#include "app/controller.h"
#include "base/result.h"

namespace tarnok::win {

class Taskbar;

Status installSystemStep(const std::string& dir);
Status uninstallSystemStep(const std::string& dir);
int uninstallFlow(const std::string& site, const std::string& dir, bool confirmed);
// The install step of a fresh install: the elevated install of the chosen folder.
app::InstallStep installElevated();
// taskbar: where the taskbar button's state goes; none for the system's own.
int runGUI(const std::shared_ptr<app::Controller>& c, const app::InstallStep& install, bool repair,
           std::shared_ptr<Taskbar> taskbar = nullptr);

}  // namespace tarnok::win
