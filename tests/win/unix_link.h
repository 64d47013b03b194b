// Links as a Linux player makes them: a Unix symbolic link, which Wine shows as a link
// (a Windows program cannot make one under Wine).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "base/strings.h"
#include "../engine/links.h"
#include "win/winerr.h"

namespace tarnok::win::testing {

using tarnok::testing::unixPath;
using tarnok::testing::unixRun;

// A Unix symbolic link, which Wine shows as a link: a Windows program cannot make one.
struct UnixLink {
  std::string unix;
  UnixLink(const std::string& target, const std::string& link) {
    std::string parent = unixPath(link.substr(0, link.find_last_of('\\')));
    unix = parent + "/" + link.substr(link.find_last_of('\\') + 1);
    auto there = [w = widen(link)] { return GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES; };
    unixRun(L"Z:\\bin\\ln", "/bin/ln -s \"" + unixPath(target) + "\" \"" + unix + "\"", there);
    gone = [there] { return !there(); };
  }
  ~UnixLink() { unixRun(L"Z:\\bin\\rm", "/bin/rm -f \"" + unix + "\"", gone); }
  std::function<bool()> gone;
};

}  // namespace tarnok::win::testing
