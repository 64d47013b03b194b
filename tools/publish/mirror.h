// tarnok-publish check-mirror: asks a static mirror for every blob a release names,
// exactly as the updater will (a plain GET of URL + sha256 + ".gz", nothing of an
// account, no redirect followed), and says what is missing, different or redirected,
// before a release that lists the mirror sends players there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/result.h"

namespace tarnok::publish {

// One answer of the mirror. `err` is set when no complete answer came (no connection,
// a stall, a body cut short, or the body sink's own error).
struct MirrorAnswer {
  int status = 0;
  std::string location;                // of a redirect
  std::optional<int64_t> length;       // Content-Length
  Error err;
};

// Of a body that is not the blob (an error page, a redirect's text) no more than this
// is read: a host may send one without end.
inline constexpr int64_t kMaxOtherBody = 64 * 1024;

// HTTP as check-mirror needs it: libcurl natively, WinHTTP on Windows. Safe to use
// from several threads at once, with at most `connections` open at a time.
class MirrorHTTP {
 public:
  virtual ~MirrorHTTP() = default;
  // GET (or HEAD) of url, given up after `limit`; a 200 answer's body goes to `body`
  // piece by piece, and an error from it ends the transfer. Of any other body at most
  // kMaxOtherBody is read, and dropped.
  virtual MirrorAnswer fetch(const std::string& url, bool head, std::chrono::seconds limit,
                             const std::function<Status(const char* data, size_t n)>& body) = 0;
};

struct MirrorSettings {
  int connections = 4;  // as many downloads as the updater runs at once
  std::chrono::seconds idle{60};  // the updater's idle limit
  // A host that sends a byte now and then never meets the idle limit, so each transfer
  // also has a time limit: this, plus one second per 64 KiB it should carry (a slow
  // line's pace, even with every connection sharing it).
  std::chrono::seconds maxTime{120};
  std::string agent;
  std::string scheme = "https";  // the mirror's: picks the proxy variable
};
Result<std::unique_ptr<MirrorHTTP>> newMirrorHTTP(const MirrorSettings& s);

struct MirrorInput {
  std::string base;  // ends in "/"
  std::filesystem::path dir;
  bool quick = false;  // HEAD only: is each blob there with its size
  MirrorSettings settings;
};

// Writes one line per problem and a summary to out, progress to `progress`; returns
// the number of problems, or an error when the check could not start.
Result<int> checkMirror(const MirrorInput& in, MirrorHTTP& http, std::ostream& out, std::ostream& progress,
                        bool terminal);

}  // namespace tarnok::publish
