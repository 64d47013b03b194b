// The Windows side of the update pass: the program file, relaunching, integration.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/host.h"

namespace tarnok::win {

// Keeps the argument list it was built with and hands out copies of it, so a caller may change
// what it gets; the other overrides are defined out of line, on top of the Windows API and the
// namespace's free functions.
class WindowsHost : public app::Host {
 public:
  explicit WindowsHost(std::vector<std::string> args) : args_(std::move(args)) {}
  std::string programPath() override;
  std::vector<std::string> args() override { return args_; }
  Status relaunch(const std::string& exe, const std::vector<std::string>& args) override;
  bool helperOutdated(const std::string& dir) override;
  Status renewSystem(const std::string& dir, const std::string& updaterSHA) override;
  bool systemNeedsFix(const std::string& dir) override;
  void refreshDesktop() override;

 private:
  std::vector<std::string> args_;
};

}  // namespace tarnok::win
