// Fetching: downloads the gzip blobs of a plan into the staging folder, resuming
// partial downloads and retrying, and unpacks and verifies each one there.
//
// Staging folder ".tarnok-update", per blob sha:
//   sha.gz.part  the first bytes of the blob, as far as received
//   sha.gz.from  who sent them: "site", "mirror URL", or "several"
//   sha.gz       a complete blob not unpacked yet (a pass ended between the two)
//   sha.raw      the unpacked content, verified against the signed release
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "engine/folder_view.h"
#include "engine/plan.h"
#include "engine/root.h"
#include "release/release.h"

namespace tarnok::engine {

// A blob's body as it arrives. Reads must fail promptly once the token given to
// Fetcher::Blob fires. Destroying the body closes it.
class BlobBody {
 public:
  virtual ~BlobBody() = default;
  // Up to n bytes; 0 at the end of the body.
  virtual Result<size_t> read(void* buf, size_t n) = 0;
};

struct BlobResponse {
  std::unique_ptr<BlobBody> body;
  // True: the body continues the blob at the offset asked for. False: it starts at
  // byte 0 of the blob.
  bool resumed = false;
  // Who sends it ("" for the site), kept beside the partial file so that a later run
  // knows whose bytes it continues.
  std::string source;
};

// Where a failed attempt went wrong, as far as the engine can tell.
enum class Fault {
  Source,   // the request or its body: refused, an error answer, a stall, too few or too many bytes
  Content,  // the complete blob on disk did not unpack to the release's content
  Local,    // our own folder or disk
};

// Where blobs come from (the web client implements it).
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // The blob named sha, from byte offset (the bytes already on disk; 0 for none).
  virtual Result<BlobResponse> Blob(const Cancel& cancel, const std::string& sha, int64_t offset) = 0;
  // Before the first request for bytes of sha already on disk: the source that sent
  // them all, as a BlobResponse names it, or none when that is not known (an older
  // version's partial file, or bytes from several sources).
  virtual void kept(const std::string& sha, const std::optional<std::string>& source) {
    (void)sha;
    (void)source;
  }
  // An attempt at sha failed, before any wait for the next one. True when the failure
  // belongs to a host the fetcher has now set aside, or to no one it can name: the next
  // attempt then follows at once and costs none of the blob's attempts. False: the
  // failure counts. Not called when the fetch was cancelled or the disk is full.
  virtual bool attemptFailed(const std::string& sha, const Error& why, Fault where) {
    (void)sha;
    (void)why;
    (void)where;
    return false;
  }
};

// Takes the unpacked bytes of a download as they arrive, for work that can start
// before the last one.
class Tap {
 public:
  virtual ~Tap() = default;
  virtual void put(const void* data, size_t n) = 0;
  // The attempt is over. Complete: every byte was put, in order, and the whole was
  // verified. Otherwise what was put is not to be used.
  virtual void end(bool complete) = 0;
};

// Fetch's internal progress: a byte delta and the release path.
using Reporter = std::function<void(int64_t delta, const std::string& path)>;

// Unpacked contents that this pass wrote and keeps open. We share a file we create for
// reading and deleting only, so while we hold it no other program can write to it:
// Apply may move it into place without reading it again, which for a file of hundreds
// of MiB is most of the time an install takes after its last byte arrived.
class HeldContent {
 public:
  // Files smaller than this are copied as quickly as a handle is kept.
  static constexpr int64_t kMinSize = int64_t(4) << 20;
  // At most this many handles stay open (the largest come first).
  static constexpr size_t kMaxFiles = 64;

  // Keeps f, the verified content named sha, if it is large enough and there is room.
  void keep(const std::string& sha, int64_t size, OpenFile f);
  // The file held for sha, or a closed one.
  OpenFile take(const std::string& sha);
  // Whether a file is held for sha.
  bool holds(const std::string& sha);

 private:
  std::mutex mu_;
  std::map<std::string, OpenFile> files_;
};

// Downloads and unpacks every distinct blob of plan.Need that is not ready yet,
// `workers` at a time (at least 1), largest first. The first failing blob cancels
// the rest and its error is returned. Large contents it unpacked stay open in held.
// Everything goes to the folder `area` of dir (the staging folder, or the pre-load).
Status Fetch(const Cancel& cancel, const std::filesystem::path& dir, const Plan& plan, Fetcher& fetcher, int workers,
             const Progress& progress, HeldContent* held = nullptr, std::string_view area = Staging());

inline constexpr int kBlobAttempts = 5;

// One blob, with up to `attempts` attempts and growing waits between them; a failure
// the fetcher moves past (a host set aside) costs neither. A full disk ends it at once.
// raw, when given, receives sha.raw still open (so for fetchPatched and applyPatch).
// tap, when given, gets the bytes of the first attempt and then its end.
Status fetchOne(const Cancel& cancel, const Root& root, Fetcher& fetcher, const Reporter& report,
                const release::File& file, int attempts = kBlobAttempts, OpenFile* raw = nullptr,
                Tap* tap = nullptr, std::string_view area = Staging());
// The content of file built from the installed file and a downloaded patch, rebuilt
// while the patch arrives; whatever goes wrong there, the whole blob instead. `total`
// grows by what that costs more.
Status fetchPatched(const Cancel& cancel, const Root& root, Fetcher& fetcher, const Reporter& report,
                    const release::File& file, const PatchChoice& choice, const std::function<void(int64_t)>& total,
                    OpenFile* raw = nullptr, std::string_view area = Staging());
// Builds sha.raw of file from the installed file at choice.Path and the unpacked patch.
Status applyPatch(const Cancel& cancel, const Root& root, const release::File& file, const PatchChoice& choice,
                  OpenFile* raw = nullptr, std::string_view area = Staging());
// One download attempt into "<zname>.part", unpacked on the way into sha.raw, which is
// verified once the last byte is in; the partial file then goes. When zname is already
// complete on disk, nothing is fetched and the caller unpacks it (raw stays closed). On
// failure, where says whose it was; the partial file stays for the next attempt unless
// its bytes proved bad.
Status download(const Cancel& cancel, const Root& root, const std::string& zname, Fetcher& fetcher,
                const Reporter& report, const release::File& file, Fault* where = nullptr, OpenFile* raw = nullptr,
                Tap* tap = nullptr);
// Unpacks zname into sha.raw, checking length and hash against the release.
Status unpack(const Root& root, const std::string& zname, const release::File& file, OpenFile* raw = nullptr);

// Deletes temporary files (".tarnok-*.tmp") that a crash left anywhere in the game
// folder, except inside the staging and pre-load folders. Never fails. With keep, the listings of
// the folders it walked (less what it deleted) are kept there for the plan.
void SweepTemp(const std::filesystem::path& dir, Listings* keep = nullptr);

namespace detail {
// The first wait between attempts (1 s; the waits double). Tests shorten it.
extern std::chrono::milliseconds retryUnit;
}  // namespace detail

}  // namespace tarnok::engine
