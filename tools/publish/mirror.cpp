/*
 * Compares what a mirror serves with the manifest of a release folder. checkMirror takes the list
 * from blobsOf and runs checkOne on the blobs in parallel; there classify judges the HTTP answer
 * and Unpacker the content. Each task writes only its own slot of `outcomes`, and the report is
 * made after they have finished, so its lines keep manifest order however the transfers end.
 */
#include "mirror.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"
#include "client/site.h"
#include "folder.h"
#include "parallel.h"
#include "progress.h"
#include "unpack.h"

namespace tarnok::publish {

namespace {

// The values index `counts` in checkMirror, which has five slots and takes slot 0 for the good
// blobs: `ok` must stay first, and a new kind needs a larger array.
enum class Kind { ok, missing, different, redirected, failed };

struct Outcome {
  Kind kind = Kind::ok;
  std::string why;
};

// The order matters: a redirect, 404 or 410 is settled by its status even if the transfer also
// ended with an error, while a 200 with an error counts as failed.
Outcome classify(const MirrorAnswer& a) {
  if (a.status >= 300 && a.status < 400)
    // Quoted: the text comes from the mirror and goes to an operator's terminal.
    return {Kind::redirected, cat(a.status, " to ", a.location.empty() ? "nowhere" : quote(a.location), " (not followed)")};
  if (a.status == 404 || a.status == 410) return {Kind::missing, cat("answered ", a.status)};
  if (a.err) return {Kind::failed, a.err.text()};
  if (a.status != 200) return {Kind::failed, cat("answered ", a.status)};
  return {};
}

// The time a transfer of `bytes` may take before it is given up.
std::chrono::seconds timeLimit(const MirrorSettings& s, int64_t bytes) {
  constexpr int64_t kSlowPace = 64 * 1024;  // bytes a second
  // With the default maxTime, a blob of 10 MiB gets 120 + 160 = 280 seconds.
  return s.maxTime + std::chrono::seconds(bytes / kSlowPace);
}

Outcome checkOne(const MirrorInput& in, MirrorHTTP& http, const BlobRef& b, Meter& meter) {
  const std::string url = cat(in.base, b.sha, ".gz");
  if (in.quick) {
    // HEAD brings no body, so the limit is maxTime alone.
    MirrorAnswer a = http.fetch(url, true, timeLimit(in.settings, 0), nullptr);
    meter.add(1, 0);
    if (Outcome o = classify(a); o.kind != Kind::ok) return o;
    if (!a.length) return {Kind::different, "no size given"};
    if (*a.length != b.zsize) return {Kind::different, cat(*a.length, " bytes, the release says ", b.zsize)};
    return {};
  }
  Unpacker u(b.size);
  int64_t counted = 0;
  bool tooLong = false;
  Error damaged;
  MirrorAnswer a = http.fetch(url, false, timeLimit(in.settings, b.zsize), [&](const char* d, size_t n) -> Status {
    counted += int64_t(n);
    meter.add(0, int64_t(n));
    // The updater stops at the recorded length too; a mirror sending on is wrong anyway.
    if (u.compressed() + int64_t(n) > b.zsize) {
      tooLong = true;
      return Error::New("stopped");
    }
    Status st = u.feed(d, n);
    if (!st) damaged = st.error();
    return st;
  });
  // Adds the bytes that did not come, so the meter still reaches its total: a 404 adds the whole
  // zsize. A mirror that sent too much adds nothing.
  meter.add(1, std::max<int64_t>(0, b.zsize - counted));
  // These two come before classify because the sink's own error also comes back in `a.err`, and
  // classify would call the blob failed instead of different.
  if (tooLong) return {Kind::different, cat("more than the ", b.zsize, " bytes the release says")};
  if (damaged) return {Kind::different, damaged.text()};
  if (Outcome o = classify(a); o.kind != Kind::ok) return o;
  // Reached only with a complete 200 answer, so a body cut short is reported as failed, not as
  // different content.
  if (std::string why = u.differs(b.zsize, b.size, b.sha); !why.empty()) return {Kind::different, why};
  return {};
}

const char* label(Kind k) {
  switch (k) {
    case Kind::missing: return "missing";
    case Kind::different: return "different";
    case Kind::redirected: return "redirected";
    case Kind::failed: return "failed";
    default: return "ok";
  }
}

}  // namespace

Result<int> checkMirror(const MirrorInput& in, MirrorHTTP& http, std::ostream& out, std::ostream& progress,
                        bool terminal) {
  if (Status st = client::ValidateMirror(in.base); !st)
    return st.error().Wrap(cat("mirror ", quote(in.base)));
  auto rel = readUnchecked(in.dir);
  if (!rel) return rel.error();
  std::vector<BlobRef> blobs = blobsOf(*rel);
  int64_t bytes = 0;
  if (!in.quick)
    for (const auto& b : blobs) bytes += b.zsize;

  std::vector<Outcome> outcomes(blobs.size());
  {
    // The block ends the meter before the report is written. In quick mode `bytes` is 0, and only
    // blobs are counted.
    Meter meter(progress, terminal, in.quick ? "check-mirror --quick" : "check-mirror", int64_t(blobs.size()), bytes);
    forEachParallel(blobs.size(), size_t(in.settings.connections),
                    [&](size_t i) { outcomes[i] = checkOne(in, http, blobs[i], meter); });
  }

  int counts[5] = {};
  for (size_t i = 0; i < blobs.size(); ++i) {
    const Outcome& o = outcomes[i];
    counts[int(o.kind)]++;
    if (o.kind != Kind::ok)
      out << label(o.kind) << ": " << in.base << blobs[i].sha << ".gz (" << blobs[i].what << "): " << o.why << "\n";
  }
  // Every kind but `ok` is a problem; an ignored next release is reported below but not counted.
  int problems = int(blobs.size()) - counts[0];
  if (!rel->NextIgnored.empty())
    out << "release.json: the next release is ignored by the updater, so its blobs were not asked for: "
        << rel->NextIgnored << "\n";
  out << "mirror " << in.base << " for release " << rel->Version << ": " << counts[0] << " of " << blobs.size()
      << (in.quick ? " blobs there with their size" : " blobs served as the release says");
  if (rel->Next)
    out << " (" << std::count_if(blobs.begin(), blobs.end(), [](const BlobRef& b) { return b.next; })
        << " of them for the next release " << rel->Next->Version << ")";
  if (problems)
    out << "; " << counts[int(Kind::missing)] << " missing, " << counts[int(Kind::different)] << " different, "
        << counts[int(Kind::redirected)] << " redirected, " << counts[int(Kind::failed)] << " failed";
  out << "\n";
  return problems;
}

}  // namespace tarnok::publish
