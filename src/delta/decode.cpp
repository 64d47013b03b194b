// The VCDIFF decoder.
//
// Memory stays bounded whatever the patch says: one target window (refused above the
// limit before anything is allocated), the window's three sections (no more data than
// target, instructions and addresses within the window limit; read as they arrive, so a
// patch that claims much and delivers little costs only what it delivers) and a
// small cache of source blocks read by offset; the source segment itself is never held,
// so its length needs no limit beyond the source's own size. Everything a patch states is checked
// against what has really been decoded before it is used, so a hostile patch ends in
// a "vadný patch" error, never in a read outside a buffer.
//
// Work stays bounded too. Reading the source is held to a budget that grows with each
// window by a few times its target and segment length (the source counts once, however
// many windows name it); a patch that would read more fails at once, where tiny COPYs
// that miss the cache could otherwise read terabytes before a checksum fails. The
// cancellation token is checked within a window, not only between windows.
//
// Windows whose segment lies in the earlier target (VCD_TARGET) are refused: the output
// is a stream we cannot read back, and xdelta3 neither writes nor reads them.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/arith.h"
#include "base/strings.h"
#include "delta/format.h"
#include "delta/source_cache.h"
#include "delta/vcdiff.h"

namespace tarnok::delta {

namespace {

constexpr size_t kReadChunk = size_t(1) << 16;
constexpr uint64_t kMaxAppHeader = uint64_t(1) << 16;
constexpr size_t kSectionChunk = size_t(1) << 20;
// Reading the source may cost this much per byte of target and of segment, and the
// floor on top, which lets a small patch read a few whole blocks.
constexpr int64_t kSourceWork = 4;
constexpr int64_t kWorkFloor = int64_t(1) << 20;
// Instructions between two looks at the cancellation token.
constexpr unsigned kCancelEvery = 4096;

Error bad(std::string_view what) { return Error::New(cat("vadný patch: ", what)); }
Error truncated() { return bad("patch je useknutý"); }
Error tooBig() { return bad("číslo v patchi je příliš velké"); }

std::string sizeText(int64_t n) {
  if (n > 0 && n % (int64_t(1) << 20) == 0) return cat(n >> 20, " MiB");
  return cat(n, " B");
}

// Buffered reading of the patch stream.
class PatchReader {
 public:
  explicit PatchReader(Input& in) : in_(in), buf_(kReadChunk) {}

  // True at the end of the patch.
  Result<bool> atEnd() {
    if (pos_ < end_) return false;
    TARNOK_TRY(fill());
    return pos_ == end_;
  }

  Result<uint8_t> byte() {
    if (pos_ == end_) {
      TARNOK_TRY(fill());
      if (pos_ == end_) return truncated();
    }
    ++consumed_;
    return buf_[pos_++];
  }

  // A base-128 number, most significant digit first.
  Result<uint64_t> varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      auto b = byte();
      if (!b) return b.error();
      if (v >> 57) return tooBig();
      v = (v << 7) | (*b & 0x7F);
      if (!(*b & 0x80)) return v;
    }
    return tooBig();
  }

  Status read(uint8_t* dst, size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        TARNOK_TRY(fill());
        if (pos_ == end_) return truncated();
      }
      size_t k = std::min(n, end_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      pos_ += k, consumed_ += k, dst += k, n -= k;
    }
    return {};
  }

  // Appends n bytes to v, growing it only as the bytes arrive.
  Status append(std::vector<uint8_t>& v, uint64_t n) {
    while (n > 0) {
      size_t k = size_t(std::min<uint64_t>(n, kSectionChunk));
      size_t at = v.size();
      v.resize(at + k);
      TARNOK_TRY(read(v.data() + at, k));
      n -= k;
    }
    return {};
  }

  Status skip(uint64_t n) {
    uint8_t tmp[4096];
    while (n > 0) {
      size_t k = size_t(std::min<uint64_t>(n, sizeof tmp));
      TARNOK_TRY(read(tmp, k));
      n -= k;
    }
    return {};
  }

  uint64_t consumed() const { return consumed_; }

 private:
  Status fill() {
    pos_ = end_ = 0;
    auto n = in_.read(buf_.data(), buf_.size());
    if (!n) return n.error().Wrap("čtení patche");
    end_ = *n;
    return {};
  }

  Input& in_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  uint64_t consumed_ = 0;
};

// A section of the window in memory.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;

  size_t left() const { return size_t(end - p); }
  bool varint(uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10 && p < end; ++i) {
      uint8_t b = *p++;
      if (v >> 57) return false;
      v = (v << 7) | (b & 0x7F);
      if (!(b & 0x80)) return true;
    }
    return false;
  }
};

Status readHeader(PatchReader& r) {
  uint8_t magic[4];
  if (!r.read(magic, 4) || std::memcmp(magic, vcd::kMagic, 4) != 0) return bad("není ve formátu VCDIFF");
  auto ind = r.byte();
  if (!ind) return ind.error();
  if (*ind & ~(vcd::kDecompress | vcd::kCodeTable | vcd::kAppHeader)) return bad("neznámé příznaky hlavičky");
  if (*ind & vcd::kDecompress) return bad("sekundární komprese není podporovaná");
  if (*ind & vcd::kCodeTable) return bad("vlastní tabulka instrukcí není podporovaná");
  if (*ind & vcd::kAppHeader) {
    auto len = r.varint();
    if (!len) return len.error();
    if (*len > kMaxAppHeader) return bad("aplikační hlavička je příliš dlouhá");
    TARNOK_TRY(r.skip(*len));
  }
  return {};
}

struct WindowHeader {
  uint8_t indicator = 0;
  uint64_t segLen = 0, segPos = 0;
  uint64_t targetLen = 0;
  uint64_t dataLen = 0, instLen = 0, addrLen = 0;
  uint32_t adler = 0;
};

class Decoder {
 public:
  Decoder(const Cancel& cancel, Source& source, Input& patch, Output& out, const DecodeLimits& limits)
      : cancel_(cancel), in_(patch), out_(out), limits_(limits), cache_(source), sourceCredit_(cache_.size()) {}

  Status run() {
    TARNOK_TRY(readHeader(in_));
    for (;;) {
      auto end = in_.atEnd();
      if (!end) return end.error();
      if (*end) return {};
      TARNOK_TRY(cancel_.check());
      TARNOK_TRY(window());
    }
  }

 private:
  Result<WindowHeader> windowHeader() {
    WindowHeader h;
    auto ind = in_.byte();
    if (!ind) return ind.error();
    h.indicator = *ind;
    if (h.indicator & ~(vcd::kSource | vcd::kTarget | vcd::kAdler32)) return bad("neznámé příznaky okna");
    if (h.indicator & vcd::kTarget) return bad("okno s úsekem dřívějšího cíle není podporované");
    const uint64_t maxWindow = uint64_t(std::max<int64_t>(limits_.maxWindow, 0));
    if (h.indicator & vcd::kSource) {
      auto len = in_.varint();
      if (!len) return len.error();
      auto pos = in_.varint();
      if (!pos) return pos.error();
      h.segLen = *len, h.segPos = *pos;
      if (h.segLen > uint64_t(std::max<int64_t>(limits_.maxSegment, 0)))
        return bad(cat("úsek zdroje je větší než ", sizeText(limits_.maxSegment)));
      const uint64_t srcSize = uint64_t(cache_.size());
      if (h.segPos > srcSize || h.segLen > srcSize - h.segPos) return bad("úsek zdroje leží mimo zdrojový soubor");
    }
    auto deltaLen = in_.varint();
    if (!deltaLen) return deltaLen.error();
    const uint64_t start = in_.consumed();
    auto tlen = in_.varint();
    if (!tlen) return tlen.error();
    h.targetLen = *tlen;
    if (h.targetLen > maxWindow) return bad(cat("okno je větší než ", sizeText(limits_.maxWindow)));
    if (h.targetLen > uint64_t(std::max<int64_t>(limits_.maxTarget, 0)) - written_)
      return bad(cat("výsledek by byl delší než ", limits_.maxTarget, " B"));
    auto dind = in_.byte();
    if (!dind) return dind.error();
    if (*dind != 0) return bad("sekundární komprese není podporovaná");
    for (uint64_t* v : {&h.dataLen, &h.instLen, &h.addrLen}) {
      auto n = in_.varint();
      if (!n) return n.error();
      *v = *n;
    }
    if (h.indicator & vcd::kAdler32) {
      uint8_t b[4];
      TARNOK_TRY(in_.read(b, 4));
      h.adler = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
    // The three sections must fill exactly what the window declared as its length.
    const uint64_t head = in_.consumed() - start;
    uint64_t rest = *deltaLen < head ? UINT64_MAX : *deltaLen - head;
    if (h.dataLen > rest || h.instLen > rest - h.dataLen || h.addrLen != rest - h.dataLen - h.instLen)
      return bad("délky částí okna nesedí");
    // Every ADD or RUN yields at least one target byte for each data byte it takes; the
    // instructions and addresses of a real window are far shorter than the largest window.
    if (h.dataLen > h.targetLen) return bad("okno má víc dat než výsledku");
    if (h.instLen + h.addrLen > maxWindow) return bad("instrukce okna jsou příliš dlouhé");
    return h;
  }

  Status window() {
    auto h = windowHeader();
    if (!h) return h.error();
    sections_.clear();
    TARNOK_TRY(in_.append(sections_, h->dataLen + h->instLen + h->addrLen));
    const int64_t seg = int64_t(std::min<uint64_t>(h->segLen, uint64_t(sourceCredit_)));
    sourceCredit_ -= seg;
    budget_ = satAdd(budget_, satMul(kSourceWork, satAdd(int64_t(h->targetLen), seg)));
    if (target_.size() < h->targetLen) {
      target_.clear();
      target_.shrink_to_fit();
      target_.resize(h->targetLen);
    }
    TARNOK_TRY(execute(*h));
    if ((h->indicator & vcd::kAdler32) && limits_.checkAdler32) {
      if (uint32_t(adler32_z(1, target_.data(), h->targetLen)) != h->adler)
        return bad("kontrolní součet okna nesedí");
    }
    if (h->targetLen > 0) TARNOK_TRY(out_.write(target_.data(), h->targetLen));
    written_ += h->targetLen;
    return {};
  }

  Status execute(const WindowHeader& h) {
    const uint8_t* base = sections_.data();
    Cursor data{base, base + h.dataLen};
    Cursor inst{data.end, data.end + h.instLen};
    Cursor addr{inst.end, inst.end + h.addrLen};
    uint8_t* const t = target_.data();
    const uint64_t tlen = h.targetLen, seg = h.segLen;
    uint64_t here = 0;
    vcd::AddrCache cache;
    unsigned steps = 0;

    while (inst.p < inst.end) {
      if (++steps % kCancelEvery == 0) TARNOK_TRY(cancel_.check());
      const vcd::Code& code = vcd::kDefaultTable[*inst.p++];
      for (const vcd::Half& half : {code.a, code.b}) {
        if (half.op == vcd::kNoop) continue;
        uint64_t size = half.size;
        if (size == 0 && !inst.varint(size)) return bad("instrukce jsou useknuté");
        if (size > tlen - here) return bad("instrukce přesahuje okno");
        switch (half.op) {
          case vcd::kAdd:
            if (data.left() < size) return bad("chybí data pro ADD");
            if (size) std::memcpy(t + here, data.p, size);
            data.p += size;
            break;
          case vcd::kRun:
            if (data.left() < 1) return bad("chybí data pro RUN");
            if (size) std::memset(t + here, *data.p, size);
            ++data.p;
            break;
          default: {
            auto a = address(addr, cache, half.mode, seg + here);
            if (!a) return a.error();
            TARNOK_TRY(copy(h, *a, t, here, size));
          }
        }
        here += size;
      }
    }
    if (here != tlen || data.p != data.end || addr.p != addr.end) return bad("instrukce nesouhlasí s délkou okna");
    return {};
  }

  // The address of a COPY in the window's space (source segment, then target so far).
  static Result<uint64_t> address(Cursor& addr, vcd::AddrCache& cache, int mode, uint64_t here) {
    uint64_t a = 0, v = 0;
    if (mode >= 2 + vcd::kNear) {
      if (addr.left() < 1) return bad("adresy jsou useknuté");
      a = cache.same[(mode - 2 - vcd::kNear) * 256 + *addr.p++];
    } else {
      if (!addr.varint(v)) return bad("adresy jsou useknuté");
      if (mode == 0) {
        a = v;
      } else if (mode == 1) {
        if (v > here) return bad("adresa kopie je mimo rozsah");
        a = here - v;
      } else {
        a = cache.near[mode - 2] + v;
        if (a < v) return bad("adresa kopie je mimo rozsah");
      }
    }
    if (a >= here) return bad("adresa kopie je mimo rozsah");
    cache.update(a);
    return a;
  }

  Status copy(const WindowHeader& h, uint64_t a, uint8_t* t, uint64_t here, uint64_t size) {
    if (a < h.segLen) {
      uint64_t n = std::min(size, h.segLen - a);
      TARNOK_TRY(cache_.read(int64_t(h.segPos + a), t + here, size_t(n)));
      if (cache_.spent() > budget_) return bad("čte ze zdroje příliš mnoho");
      here += n, size -= n, a = h.segLen;
    }
    if (size == 0) return {};
    // From the target itself; an overlap repeats the bytes between the two positions.
    uint64_t from = a - h.segLen;
    uint8_t* dst = t + here;
    const uint8_t* src = t + from;
    if (from + size <= here) {
      std::memcpy(dst, src, size);
      return {};
    }
    while (size > 0) {
      uint64_t k = std::min<uint64_t>(size, uint64_t(dst - src));
      std::memcpy(dst, src, k);
      dst += k, size -= k;
    }
    return {};
  }

  const Cancel& cancel_;
  PatchReader in_;
  Output& out_;
  const DecodeLimits& limits_;
  SourceCache cache_;
  std::vector<uint8_t> sections_;
  std::vector<uint8_t> target_;
  uint64_t written_ = 0;
  int64_t sourceCredit_;  // source bytes not yet counted into the budget
  int64_t budget_ = kWorkFloor;
};

}  // namespace

Status Decode(const Cancel& cancel, Source& source, Input& patch, Output& out, const DecodeLimits& limits) {
  return Decoder(cancel, source, patch, out, limits).run();
}

}  // namespace tarnok::delta
