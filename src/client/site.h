// Web addresses: the rules for the site's address, and which addresses may be opened
// in the player's browser.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnok::client {

// An absolute URL split into its parts ("scheme://user@host:port/path?query#frag").
struct URL {
  std::string scheme;    // lower case
  bool opaque = false;   // the scheme is not followed by "//"
  bool hasUser = false;
  std::string host;      // as written, with port and IPv6 brackets
  std::string hostname;  // without port and brackets
  std::string port;
  std::string path;
  bool hasQuery = false;  // even a bare "?"
  bool hasFragment = false;
};

// Parses an absolute URL; refuses control characters, spaces and malformed hosts.
Result<URL> parseURL(std::string_view s);

// "localhost" exactly, or a loopback IP address (127.0.0.0/8, ::1).
bool isLocalHost(std::string_view hostname);

// The site address: https (or http to this machine only), a host, optionally a port,
// and nothing else.
Status ValidateSite(std::string_view site);

// A mirror's base address, to which a blob's name is appended: https (or http to this
// machine only), a host, optionally a port, and a path that ends in "/"; no
// credentials, query or fragment. The reason is for the log.
Status ValidateMirror(std::string_view base);

// True when the address may be opened in the browser: the same scheme and host rules
// as the site, no credentials, not opaque; a path, query and fragment are allowed.
bool safeBrowserURL(std::string_view address);

}  // namespace tarnok::client
