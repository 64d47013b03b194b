// Our codec against the real xdelta3, both ways, over a table of source/target pairs:
// xdelta3 -d must rebuild the target from our patch, and our decoder must rebuild it
// from the patches xdelta3 -e writes (with and without its application header, at its
// default level and at -9).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "delta/vcdiff.h"
#include "mem_io.h"
#include "shard_data.h"

namespace tarnok::delta {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("tarnok-delta-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void writeFile(const std::string& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
int run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()); }

struct Pair {
  const char* name;
  std::string source, target;
  int64_t window = 1 << 20;       // ours, xdelta3's -W, and the decoder's limit
  int64_t maxSegment = 64 << 20;  // ours, and xdelta3's -B (which it may exceed)
};

std::string cut(const std::string& s, size_t at, size_t n) { return s.substr(at, n); }

std::vector<Pair> pairs() {
  const std::string recs = records(1, 2000);
  const std::string ents = entries(2, 300000);
  std::string inPlace = recs;
  touchRecords(inPlace, 3, 0.01);
  std::string big = records(4, 12000);  // 2.3 MB, past the source segment below
  std::string bigEdited = big;
  touchRecords(bigEdited, 5, 0.002);
  return {
      {"InPlaceChanges", recs, inPlace},
      {"InsertionShiftsTheRest", ents, cut(ents, 0, 150000) + entries(6, 20000) + cut(ents, 150000, 150000)},
      {"MovedBlock", ents, cut(ents, 60000, 240000) + cut(ents, 0, 60000)},
      {"AppendedData", ents, ents + entries(7, 30000)},
      {"EmptySource", "", ents},
      {"EmptyTarget", ents, ""},
      {"MultiWindowTarget", ents, cut(ents, 0, 100000) + "changed" + cut(ents, 100007, 200000), 65536},
      {"SourceBiggerThanWindow", big, bigEdited, 65536, 524288},
      // One window's matches lie 2 MB apart in the source: more than one segment may hold.
      {"CopiesSpreadWiderThanSegment", big, cut(big, 0, 200000) + cut(big, 2000000, 200000), 524288, 524288},
  };
}

class Xdelta3Peer : public ::testing::TestWithParam<Pair> {
 protected:
  void SetUp() override {
    if (run("xdelta3 -V") != 0) GTEST_SKIP() << "xdelta3 is not installed";
    writeFile(dir / "src", GetParam().source);
    writeFile(dir / "tgt", GetParam().target);
  }

  Status decodeFile(const std::string& patch, std::string& out, int64_t maxSegment = INT64_MAX) {
    MemSource src(GetParam().source);
    MemInput in(readFile(patch), size_t(1) << 16);
    MemOutput o;
    DecodeLimits limits{
        .maxWindow = GetParam().window, .maxTarget = int64_t(GetParam().target.size()), .maxSegment = maxSegment};
    Status st = Decode(Cancel(), src, in, o, limits);
    out = o.data;
    return st;
  }

  TempDir dir;
};

TEST_P(Xdelta3Peer, Xdelta3RebuildsTargetFromOurPatch) {
  const Pair& p = GetParam();
  MemSource src(p.source);
  MemInput tgt(p.target, size_t(1) << 16);
  MemOutput patch;
  ASSERT_TRUE(Encode(Cancel(), src, tgt, patch, {.window = p.window, .maxSegment = p.maxSegment}));
  writeFile(dir / "patch", patch.data);
  ASSERT_EQ(run("xdelta3 -d -f -s " + dir / "src" + " " + dir / "patch" + " " + dir / "out"), 0);
  EXPECT_TRUE(readFile(dir / "out") == p.target);

  // And our own decoder agrees, with our segments held to the limit we encoded for.
  std::string out;
  Status st = decodeFile(dir / "patch", out, p.maxSegment);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(out == p.target);
}

TEST_P(Xdelta3Peer, WeRebuildTargetFromXdelta3Patch) {
  const Pair& p = GetParam();
  const std::string sizes = " -W " + std::to_string(p.window) + " -B " + std::to_string(p.maxSegment);
  for (const char* flags : {"-S none", "-S none -9", "-S none -A"}) {
    SCOPED_TRACE(flags);
    ASSERT_EQ(run("xdelta3 -e -f " + std::string(flags) + sizes + " -s " + dir / "src" + " " + dir / "tgt" + " " +
                  dir / "patch"),
              0);
    std::string out;
    Status st = decodeFile(dir / "patch", out);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(out == p.target);
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, Xdelta3Peer, ::testing::ValuesIn(pairs()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Xdelta3, SecondaryCompressionIsRefused) {
  if (run("xdelta3 -V") != 0) GTEST_SKIP() << "xdelta3 is not installed";
  TempDir dir;
  const std::string ents = entries(8, 100000);
  writeFile(dir / "src", ents);
  writeFile(dir / "tgt", entries(9, 50000) + ents);
  ASSERT_EQ(run("xdelta3 -e -f -s " + dir / "src" + " " + dir / "tgt" + " " + dir / "patch"), 0);
  MemSource src(ents);
  MemInput in(readFile(dir / "patch"));
  MemOutput out;
  Status st = Decode(Cancel(), src, in, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "vadný patch: sekundární komprese není podporovaná");
  EXPECT_EQ(out.data, "");
}

}  // namespace
}  // namespace tarnok::delta
