// Binary patches in the VCDIFF format (RFC 3284), as xdelta3 writes and reads them.
//
// The decoder is built for bounded memory: it reads the source by offset as it needs
// it, holds one target window at a time, refuses a window larger than its limit and
// never writes more than the target size it is given. The encoder streams the target
// in windows and indexes the source in a table whose size does not grow with the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cancel.h"
#include "base/result.h"

namespace tarnok::delta {

// Random access to the source: the content the patch was made from.
class Source {
 public:
  virtual ~Source() = default;
  virtual int64_t size() const = 0;
  // Up to n bytes from offset; fewer only at the end of the source.
  virtual Result<size_t> readAt(int64_t offset, void* buf, size_t n) = 0;
};

// A sequential stream: the patch for the decoder, the target for the encoder.
class Input {
 public:
  virtual ~Input() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> read(void* buf, size_t n) = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  // Writes all n bytes.
  virtual Status write(const void* buf, size_t n) = 0;
};

struct DecodeLimits {
  int64_t maxWindow = int64_t(64) << 20;  // target window length: the memory a window holds
  int64_t maxTarget = INT64_MAX;          // total bytes the patch may produce
  // Source segment length. The segment is read by offset, never held, so it costs no
  // memory; xdelta3 at its defaults writes segments past 64 MiB (73 MiB seen for 1 %
  // of a 256 MiB archive changed in place), so by default only the source bounds it.
  int64_t maxSegment = INT64_MAX;
  // A window's Adler-32, when it has one. A caller that checks a strong hash of the
  // whole result may skip it: over hundreds of MiB it costs a tenth of a second.
  bool checkAdler32 = true;
};

// Rebuilds the target from source and patch into out. A patch that breaks the format,
// exceeds a limit, asks for secondary compression, fails a window checksum or would
// read far more of the source than its windows span is an error that starts with
// "vadný patch"; cancel is honoured within a window. Windows reach out whole and checked, one by one,
// so after an error out holds a prefix of the target: write it somewhere temporary.
Status Decode(const Cancel& cancel, Source& source, Input& patch, Output& out, const DecodeLimits& limits = {});

struct EncodeOptions {
  int64_t window = int64_t(8) << 20;       // target bytes per window
  int64_t maxSegment = int64_t(64) << 20;  // source bytes one window may copy from: keeps its reads close
  int tableBits = 23;                      // the source index holds at most 2^tableBits 4-byte slots (10..28)
};

// Writes a patch that turns source into target.
Status Encode(const Cancel& cancel, Source& source, Input& target, Output& patch, const EncodeOptions& options = {});

}  // namespace tarnok::delta
