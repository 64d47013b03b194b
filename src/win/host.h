// The Windows side of the update pass: the program file, relaunching, integration.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/host.h"

namespace tarnok::win {

// One argument quoted for a Windows command line (CommandLineToArgvW's rules).
std::string quoteArg(const std::string& arg);

class WindowsHost : public app::Host {
 public:
  explicit WindowsHost(std::vector<std::string> args) : args_(std::move(args)) {}
  std::string programPath() override;
  std::vector<std::string> args() override { return args_; }
  Status relaunch(const std::string& exe, const std::vector<std::string>& args) override;
  // The protected copy, registry and shortcuts are not part of this build: each
  // question is logged once as skipped and nothing is asked.
  bool helperOutdated(const std::string& dir) override;
  bool systemNeedsFix(const std::string& dir) override;

 private:
  std::vector<std::string> args_;
};

}  // namespace tarnok::win
