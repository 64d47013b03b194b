// The decoder against hand-made patches: one small window that uses every kind of
// instruction, and hostile variants of it. Each variant must end in a "vadný patch"
// error without writing anything it should not.
#include <zlib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delta/vcdiff.h"
#include "mem_io.h"

namespace tarnok::delta {
namespace {

using testing::MemInput;
using testing::MemOutput;
using testing::MemSource;
using testing::varint;

struct Window {
  uint8_t indicator = 0x01 | 0x04;  // source segment, Adler-32
  uint64_t segLen = 64, segPos = 0;
  std::string target;  // what it decodes to; its length and checksum go into the header
  uint8_t deltaIndicator = 0;
  std::string data, inst, addr;
  std::optional<uint64_t> targetLen;  // overrides target.size()
  std::optional<uint32_t> adler;      // overrides the right checksum
  int64_t lengthSkew = 0;             // added to the delta encoding length
};

std::string header(uint8_t indicator = 0) { return std::string("\xD6\xC3\xC4\x00", 4) + char(indicator); }

std::string encode(const Window& w) {
  std::string enc;
  varint(enc, w.targetLen.value_or(w.target.size()));
  enc += char(w.deltaIndicator);
  varint(enc, w.data.size());
  varint(enc, w.inst.size());
  varint(enc, w.addr.size());
  if (w.indicator & 0x04) {
    uint32_t a = w.adler.value_or(uint32_t(adler32(1, reinterpret_cast<const Bytef*>(w.target.data()),
                                                   uInt(w.target.size()))));
    for (int sh = 24; sh >= 0; sh -= 8) enc += char(a >> sh);
  }
  enc += w.data + w.inst + w.addr;
  std::string s(1, char(w.indicator));
  if (w.indicator & 0x03) varint(s, w.segLen), varint(s, w.segPos);
  varint(s, uint64_t(int64_t(enc.size()) + w.lengthSkew));
  return s + enc;
}

const std::string kSource = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/";

// COPY 20 from the source at 10, ADD "xyz", RUN of five 'q', then COPY 10 from the
// target 7 bytes back, overlapping what it writes.
Window goodWindow() {
  Window w;
  w.target = kSource.substr(10, 20) + "xyz" + "qqqqq" + "yzqqqqqyzq";
  w.data = "xyzq";
  w.inst = std::string("\x13\x14\x04\x00\x05", 5) + char(19 + 16 + 10 - 3);  // COPY0 size 20; ADD 3; RUN 5; COPY1 10
  w.addr = std::string("\x0A\x07", 2);  // SELF 10; HERE - 7
  return w;
}

Status decode(const std::string& patch, std::string& out, DecodeLimits limits = {}) {
  MemSource src(kSource);
  MemInput in(patch);
  MemOutput o;
  Status st = Decode(Cancel(), src, in, o, limits);
  out = o.data;
  return st;
}

TEST(Decode, HandMadeWindowWithEveryInstruction) {
  Window w = goodWindow();
  std::string out;
  ASSERT_TRUE(decode(header() + encode(w) + encode(w), out)) << decode(header() + encode(w), out).error().text();
  EXPECT_EQ(out, w.target + w.target);
}

TEST(Decode, HeaderOnlyIsAnEmptyTarget) {
  std::string out = "x";
  ASSERT_TRUE(decode(header(), out));
  EXPECT_EQ(out, "");
}

struct Hostile {
  const char* name;
  std::function<std::string()> patch;
  const char* error;  // part of the message after "vadný patch: "
  DecodeLimits limits{};
};

std::string withWindow(const std::function<void(Window&)>& change) {
  Window w = goodWindow();
  change(w);
  return header() + encode(w);
}

const Hostile kHostile[] = {
    {"Garbage", [] { return std::string("this is not a patch at all"); }, "není ve formátu VCDIFF"},
    {"Empty", [] { return std::string(); }, "není ve formátu VCDIFF"},
    {"SecondaryCompression", [] { return header(0x01) + '\x02'; }, "sekundární komprese není podporovaná"},
    {"CodeTable", [] { return header(0x02); }, "vlastní tabulka instrukcí"},
    {"HugeAppHeader", [] { std::string s = header(0x04); varint(s, 1 << 20); return s; }, "aplikační hlavička"},
    {"DeltaIndicator", [] { return withWindow([](Window& w) { w.deltaIndicator = 0x01; }); },
     "sekundární komprese není podporovaná"},
    {"TargetSegment", [] { return withWindow([](Window& w) { w.indicator = 0x02; }); }, "dřívějšího cíle"},
    {"WindowOverLimit", [] { return withWindow([](Window& w) { w.segLen = 30; }); }, "okno je větší než 32 B", {.maxWindow = 32}},
    {"SegmentOverLimit", [] { return withWindow([](Window&) {}); }, "úsek zdroje je větší než 40 B",
     {.maxSegment = 40}},
    {"OutputOverMaxTarget", [] { return withWindow([](Window&) {}); }, "výsledek by byl delší než 37 B",
     {.maxTarget = 37}},
    {"WrongAdler32", [] { return withWindow([](Window& w) { w.adler = 12345; }); }, "kontrolní součet okna nesedí"},
    {"CopyAddressNotYetDecoded", [] { return withWindow([](Window& w) { w.addr[1] = 0; }); },
     "adresa kopie je mimo rozsah"},
    {"CopyAddressBeforeStart", [] { return withWindow([](Window& w) { w.addr[1] = char(127); }); },
     "adresa kopie je mimo rozsah"},
    {"SegmentBeyondSource", [] { return withWindow([](Window& w) { w.segPos = 1; }); }, "mimo zdrojový soubor"},
    {"SegmentPositionOverflow",
     [] { return withWindow([](Window& w) { w.segPos = UINT64_MAX - 10; }); }, "mimo zdrojový soubor"},
    {"VarintOverflow", [] { return withWindow([](Window& w) { w.segPos = 0; w.segLen = 0; w.indicator = 0x01; })
                                       .replace(5, 1, "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F"); },
     "číslo v patchi je příliš velké"},
    {"SectionsLongerThanWindow", [] { return withWindow([](Window& w) { w.lengthSkew = -1; }); }, "délky částí okna"},
    {"SectionsShorterThanWindow", [] { return withWindow([](Window& w) { w.lengthSkew = 3; }); }, "délky částí okna"},
    {"InstructionPastWindow", [] { return withWindow([](Window& w) { w.targetLen = 30; }); },
     "instrukce přesahuje okno"},
    {"InstructionsOverLimit", [] { return withWindow([](Window& w) { w.segLen = 30, w.addr += std::string(40, 0); }); },
     "instrukce okna jsou příliš dlouhé", {.maxWindow = 38}},
    {"MoreDataThanTarget", [] { return withWindow([](Window& w) { w.targetLen = 3; }); }, "okno má víc dat"},
    {"TargetLongerThanInstructions", [] { return withWindow([](Window& w) { w.targetLen = 60; }); },
     "instrukce nesouhlasí s délkou okna"},
    {"MissingAddData", [] { return withWindow([](Window& w) { w.data = "x"; w.targetLen = 38; }); }, "chybí data"},
    {"LeftoverAddress", [] { return withWindow([](Window& w) { w.addr += '\x01'; }); },
     "instrukce nesouhlasí s délkou okna"},
    {"UnknownWindowBits", [] { return withWindow([](Window& w) { w.indicator |= 0x80; }); }, "neznámé příznaky okna"},
};

class HostilePatch : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostilePatch, IsRefusedWithClearError) {
  const Hostile& c = GetParam();
  std::string out;
  Status st = decode(c.patch(), out, c.limits);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("vadný patch: ", 0), 0u) << st.error().text();
  EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
  EXPECT_EQ(out, "") << "a refused window must not reach the output";
}

INSTANTIATE_TEST_SUITE_P(Table, HostilePatch, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller that checks the whole result itself may skip the windows' Adler-32.
TEST(Decode, WindowChecksumCanBeLeftToTheCaller) {
  const std::string patch = withWindow([](Window& w) { w.adler = 12345; });
  std::string checked, unchecked;
  EXPECT_FALSE(decode(patch, checked));
  ASSERT_TRUE(decode(patch, unchecked, {.checkAdler32 = false}));
  EXPECT_EQ(unchecked, goodWindow().target);
}

// Cut anywhere, the patch is refused, except where the cut falls between windows.
TEST(Decode, TruncatedAnywhereIsRefused) {
  const std::string one = header() + encode(goodWindow());
  const std::string two = one + encode(goodWindow());
  for (size_t cut = 0; cut < two.size(); ++cut) {
    std::string out;
    Status st = decode(two.substr(0, cut), out);
    if (cut == header().size() || cut == one.size()) {
      EXPECT_TRUE(st) << cut;
      continue;
    }
    ASSERT_FALSE(st) << "cut at " << cut;
    EXPECT_EQ(st.error().text().rfind("vadný patch: ", 0), 0u) << st.error().text();
    EXPECT_LE(out.size(), goodWindow().target.size());
  }
}

// A source that counts its reads, and can run something at a given read.
class CountingSource : public MemSource {
 public:
  using MemSource::MemSource;
  Result<size_t> readAt(int64_t offset, void* buf, size_t n) override {
    ++reads;
    if (reads == at && then) then();
    auto got = MemSource::readAt(offset, buf, n);
    if (got) bytes += int64_t(*got);
    return got;
  }
  int64_t reads = 0, bytes = 0;
  int64_t at = 0;
  std::function<void()> then;
};

// One window over the whole source of `count` COPYs of `size` bytes (4..18), the i-th
// from the source address addrOf(i).
Window copyWindow(const std::string& source, size_t count, size_t size,
                  const std::function<uint64_t(size_t)>& addrOf) {
  Window w;
  w.segLen = source.size();
  for (size_t i = 0; i < count; ++i) {
    const uint64_t a = addrOf(i);
    w.target += source.substr(a, size);
    w.inst += char(19 + size - 3);  // COPY of `size`, SELF address
    varint(w.addr, a);
  }
  return w;
}

std::string copies(const std::string& source, size_t count, size_t size, const std::function<uint64_t(size_t)>& addrOf) {
  return header() + encode(copyWindow(source, count, size, addrOf));
}

constexpr size_t kBlock = size_t(1) << 16;

// 65 blocks: block 0 and block 64 share a slot of the decoder's source cache.
std::string bigSource() {
  std::string s(65 * kBlock, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 2654435761u) >> 13);
  return s;
}

TEST(Decode, ReadingTheSourceIsBounded) {
  const std::string src = bigSource();
  const auto seesaw = [](size_t i) { return i % 2 ? 64 * kBlock : 0; };
  // Each window alone stays within what one window over the whole source may read.
  const Window hop = copyWindow(src, 1000, 4, seesaw);
  std::string hops = header();
  for (int i = 0; i < 60; ++i) hops += encode(hop);
  struct Row {
    const char* name;
    std::string patch;
    bool ok;
    int64_t maxReads;
    std::string before = "";  // written before the refusal: whole windows only
  };
  const Row rows[] = {
      // Tiny COPYs alternating between two blocks that share a slot: each used to read a
      // whole block; the patch now fails long before its end.
      {"seesaw between blocks sharing a slot", copies(src, 20000, 4, seesaw), false, 5000},
      // Sixty windows name the same source: it counts once, so the seesaw fails in the
      // fifth window however small each one is.
      {"seesaw in each of sixty windows over one source", hops, false, 5000,
       hop.target + hop.target + hop.target + hop.target},
      // The same within one block, too far apart to be one run.
      {"seesaw within a block", copies(src, 20000, 4, [](size_t i) { return i % 2 ? 4000 : 0; }), false, 5000},
      // A patch of an edited file: short COPYs in order with a few bytes skipped
      // between them read each block about once.
      {"short COPYs in order", copies(src, 50000, 10, [](size_t i) { return i * 12; }), true, 2 * 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CountingSource source(src);
    MemInput in(row.patch, size_t(1) << 20);
    MemOutput out;
    Status st = Decode(Cancel(), source, in, out);
    if (row.ok) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_LE(source.bytes, int64_t(src.size()));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "vadný patch: čte ze zdroje příliš mnoho");
      EXPECT_TRUE(out.data == row.before) << out.data.size() << " bytes written";
    }
    EXPECT_LE(source.reads, row.maxReads);
  }
}

TEST(Decode, CancelIsHeardWithinAWindow) {
  // One window of 50,000 instructions; the token fires at the first read of the source.
  const std::string src = bigSource();
  Cancel c;
  CountingSource source(src);
  source.at = 1;
  source.then = [&] { c.cancel(); };
  MemInput in(copies(src, 50000, 8, [](size_t i) { return i * 8; }), size_t(1) << 20);
  MemOutput out;
  Status st = Decode(c, source, in, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrCanceled)) << st.error().text();
  EXPECT_LT(source.reads, 100) << "the window went on after Cancel";
  EXPECT_EQ(out.data, "");
}

TEST(Decode, StopsWhenCancelled) {
  Cancel c;
  c.cancel();
  MemSource src(kSource);
  MemInput in(header() + encode(goodWindow()));
  MemOutput o;
  Status st = Decode(c, src, in, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrCanceled));
}

}  // namespace
}  // namespace tarnok::delta
