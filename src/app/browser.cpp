#include "app/browser.h"

#include "client/site.h"

namespace tarnok::app {

bool safeBrowserURL(const std::string& url) { return client::safeBrowserURL(url); }

void openBrowser(const std::string& url) { openURLWindows(url); }

}  // namespace tarnok::app
