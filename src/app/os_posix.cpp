/*
 * Answers the machine questions on Linux through uname and the effective user id; the Wine and
 * system folder answers are constants.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include "app/os.h"

namespace tarnok::app {

std::string osDescription() {
  utsname u{};
  if (uname(&u) != 0) return "linux unknown amd64";
  return std::string("linux ") + u.release + " amd64";
}

bool isElevated() { return geteuid() == 0; }
bool underWine() { return false; }

std::string systemDirectory() { return "C:\\Windows\\System32"; }

}  // namespace tarnok::app
