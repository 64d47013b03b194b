/*
 * Runs the release publishing tool by its command line, within the test process, and checks exit
 * codes, messages and the files left on disk. The Publish fixture gives a test its own temporary
 * folder with a game folder and a new signing key; its helpers build releases into out and rename
 * each away to free that name for the next. Manifests are read back through their signature, and
 * blobs are unpacked and hashed. Tests of verify and of refused announcements damage copies and
 * compare snapshots around the run. The last tests call Unpacker, globMatch and signPayload
 * directly.
 */
#include "publish.h"
#include "folder.h"
#include "patches.h"
#include "progress.h"
#include "unpack.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/paths.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "delta/vcdiff.h"
#include "file_streams.h"
#include "release/release.h"

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tarnok::publish {
namespace {

// The code is 0 for success and for help, 1 when the work was refused or failed, and 2 for a
// mistake in the command line. toolWithin adds -1 for a child that did not exit by itself.
struct Run {
  int code;
  std::string out, err;
};

// The tool writes to string streams instead of the process's own output. Relative paths in the
// arguments start from the test's working folder, which is why the tests pass full paths under dir
// wherever a file has to be found.
Run tool(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = run(args, out, err);
  return {code, out.str(), err.str()};
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders and replaces a file that is already there. The unnamed stream
// closes at the end of its statement, so the whole content is on disk when the tool runs next.
// Binary mode keeps Windows from changing line ends, which would change sizes and hashes.
void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string gunzip(const std::string& z) {
  z_stream s{};
  // 15 is the largest window and 16 more asks zlib for the gzip header and trailer instead of its
  // own format.
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  std::string out;
  char buf[65536];
  int rc;
  // Each round offers 64 KiB of empty buffer and keeps what inflate filled. The loop ends at the
  // end of the first gzip member. Input that is cut short ends it too, with an error code in place
  // of Z_STREAM_END, so the test fails while the part already unpacked is still returned.
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&s);
  return out;
}

// Records of a map-like archive: compressible, but every record differs.
std::string records(int n, unsigned seed) {
  std::string s;
  // The same seed gives the same text on every platform, as all the arithmetic is on 32 unsigned
  // bits. The shifts below would keep x at 0 for ever if it started there; the seeds used in these
  // tests, 1 to 5 and 7, all give a start other than 0.
  uint32_t x = seed * 2654435761u + 3;
  for (int i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s += cat("record ", i, " tile ", x % 4096, " height ", x % 97, std::string(x % 40, '.'), "\n");
  }
  return s;
}

// One gzip member of `data` followed by `zeros` zero bytes: with zeros, a small blob
// that unpacks to far more than it claims.
std::string gzip(std::string_view data, int64_t zeros = 0) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  std::vector<char> buf(1 << 16);
  // Hands deflate one piece of input and collects output until the piece is used up. With
  // Z_NO_FLUSH some output may stay inside zlib and come with a later call. Only Z_FINISH goes on
  // until Z_STREAM_END, so the last call below, with no input at all, is what completes the
  // stream.
  auto pump = [&](const char* p, size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z.avail_in = uInt(n);
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = uInt(buf.size());
      rc = deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  };
  pump(data.data(), data.size(), Z_NO_FLUSH);
  // One block of 1 MiB serves for all the zeros, so 64 MiB take 64 rounds and never stand in
  // memory together. The last round takes only what is left when the count is no multiple of the
  // block.
  const std::string block(1 << 20, '\0');
  for (int64_t left = zeros; left > 0; left -= int64_t(block.size()))
    pump(block.data(), size_t(std::min<int64_t>(left, int64_t(block.size()))), Z_NO_FLUSH);
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A VCDIFF patch from one file to another, by the publisher's own encoder.
std::string patchOf(const fs::path& from, const fs::path& to) {
  // Collects the encoder's output in memory. Every write succeeds, so a failure of Encode has to
  // come from reading the two files or from the encoding.
  struct Out : delta::Output {
    std::string bytes;
    Status write(const void* b, size_t n) override {
      bytes.append(static_cast<const char*>(b), n);
      return {};
    }
  } out;
  FileSource src(from);
  FileInput in(to, "target");
  EXPECT_TRUE(delta::Encode(Cancel(), src, in, out));
  return out.bytes;
}

#ifndef _WIN32
// Runs the tool in a child process whose temporary folder is `tmp` and whose files
// cannot grow past `maxFile` bytes: a run that would write more fails to, instead of
// filling a disk, so what it wrote at its peak is bounded by the test itself.
Run toolWithin(const std::vector<std::string>& args, const fs::path& tmp, rlim_t maxFile, const fs::path& work) {
  const fs::path outFile = work / "run.out", errFile = work / "run.err";
  // The environment, the signal setting and the limit belong to a process, so they are set in a
  // child and the tests that follow keep their own. The tool then runs in the child's copy of this
  // program.
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TMPDIR", tmp.c_str(), 1);
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
    // The limit applies to each file by itself, not to their sum. It also covers the two files
    // below that carry the messages back, so maxFile must leave room for the longest output.
    rlimit l{maxFile, maxFile};
    setrlimit(RLIMIT_FSIZE, &l);
    Run r = tool(args);
    // The child's memory is lost to the parent, so both texts travel through files in work. They
    // are closed before the exit, each at the end of its statement.
    std::ofstream(outFile, std::ios::binary) << r.out;
    std::ofstream(errFile, std::ios::binary) << r.err;
    // Leaves at once, without the destructors and exit handlers of the test program. A normal
    // return would go on running the remaining tests in the child as well.
    _exit(r.code);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readAll(outFile), readAll(errFile)};
}
#else
// Windows has no file size limit to set: the same run, unbounded, for its messages.
Run toolWithin(const std::vector<std::string>& args, const fs::path&, uint64_t, const fs::path&) { return tool(args); }
#endif

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes become twelve hex digits in the folder's name, so test processes that run
    // at the same time do not share a folder.
    std::vector<uint8_t> r(6);
    ASSERT_TRUE(crypto::randomBytes(r.data(), r.size()));
    dir = fs::temp_directory_path() / ("tarnok-publish-" + hexLower(r.data(), r.size()));
    game = dir / "game";
    fs::create_directories(game);
    // The key comes from the tool itself. keygen writes the private part to the file and prints
    // the public part, which is kept without its line end for --pub and for reading manifests
    // back.
    auto k = tool({"keygen", "--out", pathToUTF8(dir / "release.key")});
    ASSERT_EQ(k.code, 0) << k.err;
    pub = std::string(trimSpace(k.out));
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<std::string> buildArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"build", "--key", pathToUTF8(dir / "release.key"), "--out",
                               pathToUTF8(dir / "out")};
    // Looks at the first extra argument only. A caller with its own version must put it first and
    // in the joined form, as in {"--version=2024.05.02.1", "--previous", ...}; otherwise the
    // default version is added behind the extras. The game folder always comes last.
    if (extra.empty() || !startsWith(extra.front(), "--version=")) extra.push_back("--version=2024.05.01.1");
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(pathToUTF8(game));
    return a;
  }

  // Takes the same steps as an updater: decode the envelope, then check the signature over the
  // payload before anything in the manifest is used. It reads only dir / out, so it has to be
  // called before that folder is renamed.
  Result<release::Release> readRelease() {
    release::Signed env;
    TARNOK_TRY(json::decode(readAll(dir / "out" / "release.json"),
                            [&](json::Object& o) { release::decodeSigned(o, env); }));
    auto key = release::ParsePublicKey(pub);
    if (!key) return key.error();
    return release::Verify(env.Payload, env.Signature, {*key});
  }

  // Nothing of a failed build may be left beside the output.
  void expectNoOutput() {
    EXPECT_FALSE(fs::exists(dir / "out"));
    // Looks at the direct entries of dir, the level where out itself stands, for a working folder
    // the build did not clear away.
    for (auto& e : fs::directory_iterator(dir))
      EXPECT_FALSE(startsWith(pathToUTF8(e.path().filename()), ".tarnok-publish-")) << e.path();
  }

  // v1, then v2 with Map0.mul changed and patched from v1; b.txt and c.txt are tiny.
  void buildTwoReleases() {
    const std::string oldMap = records(8000, 1);
    std::string newMap = oldMap;
    // 300 new records go into the middle, so the first half stays where it was and the second half
    // moves as a block. A patch can copy both halves and carry only the insertion.
    newMap.insert(newMap.size() / 2, records(300, 2));
    writeFile(game / "Map0.mul", oldMap);
    writeFile(game / "Art.mul", records(5000, 3));
    writeFile(game / "b.txt", "bee");
    writeFile(game / "c.txt", "sea");
    // A failed ASSERT in a helper returns from the helper alone. The tests therefore call it
    // inside ASSERT_NO_FATAL_FAILURE, or they would go on with releases that were never built.
    ASSERT_EQ(tool(buildArgs()).code, 0);
    // A build refuses an output folder that already exists, so each finished release is moved out
    // of the way before the next build.
    fs::rename(dir / "out", dir / "v1");
    writeFile(game / "Map0.mul", newMap);
    ASSERT_EQ(tool(buildArgs({"--version=2024.05.02.1", "--previous", pathToUTF8(dir / "v1")})).code, 0);
    fs::rename(dir / "out", dir / "v2");
  }

  // Signs a changed manifest with the release key, as a careless hand edit would be.
  void resign(const fs::path& d, const std::function<void(release::Release&)>& change, fs::path keyFile = {}) {
    // With no key file given the signature is a good one, and only the change itself can be
    // refused. With another key the manifest stays well-formed and only its signature is wrong.
    auto key = readKeyFile(keyFile.empty() ? dir / "release.key" : keyFile);
    ASSERT_TRUE(key);
    auto rel = readEarlier(d);
    ASSERT_TRUE(rel);
    change(rel->rel);
    // The changed manifest is written out as it is, without validation, so a test can sign one
    // that breaks a rule. The signature is made over this JSON text, and both are put into base64
    // only for the envelope.
    std::string payload = json::compact(release::toJSON(rel->rel));
    auto sig = crypto::ed25519Sign(*key, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    ASSERT_TRUE(sig);
    release::Signed env{base64Encode(payload.data(), payload.size()), base64Encode(sig->data(), 64)};
    writeFile(d / "release.json", json::compact(release::toJSON(env)));
  }

  // Three releases of one game: v0; "cur" with Map0.mul changed (patched from v0) and
  // every optional member set; "next" with Map0.mul changed again (patched from cur and
  // from v0), Art.mul all new, c.txt now holding b.txt's content, a new file, a new file
  // for macOS only and a new content of the seed.
  void buildCurrentAndNext() {
    const std::string map0 = records(8000, 1);
    // map1 is map0 with 200 records put in at one third, and map2 is map1 with 300 more in the
    // middle. Each version keeps nearly all of the earlier ones, so patches to map2 pay from both
    // cur and v0.
    std::string map1 = map0, map2;
    map1.insert(map1.size() / 3, records(200, 7));
    map2 = map1;
    map2.insert(map2.size() / 2, records(300, 2));
    writeFile(game / "Map0.mul", map0);
    writeFile(game / "Art.mul", records(5000, 3));
    writeFile(game / "b.txt", "bee");
    writeFile(game / "c.txt", "sea");
    writeFile(game / "Settings.ini", "volume=5");
    ASSERT_EQ(tool(buildArgs({"--version=2024.05.01.1", "--seed", "Settings.ini"})).code, 0);
    fs::rename(dir / "out", dir / "v0");
    writeFile(game / "Map0.mul", map1);
    writeFile(dir / "u.exe", "MZ updater");
    auto r = tool(buildArgs({"--version=2024.05.02.1", "--seed", "Settings.ini", "--note", "Dnes <&>", "--remove",
                             "old.txt", "--mirror", "https://cdn.example/tarnok/", "--updater",
                             pathToUTF8(dir / "u.exe"), "--updater-version", "1.0.12", "--previous",
                             pathToUTF8(dir / "v0")}));
    ASSERT_EQ(r.code, 0) << r.err;
    fs::rename(dir / "out", dir / "cur");
    writeFile(game / "Map0.mul", map2);
    writeFile(game / "Art.mul", records(5000, 5));
    writeFile(game / "c.txt", "bee");
    writeFile(game / "new.txt", "new");
    writeFile(game / "mac" / "only.txt", "mac");
    writeFile(game / "Settings.ini", "volume=7");
    // The order matters to the tests that follow: this is the last build, so the game folder still
    // holds the content of next when AnnounceAddsTheNextReleaseAndItsBlobs compares blobs with it.
    r = tool(buildArgs({"--version=2024.05.03.1", "--seed", "Settings.ini", "--platform", "mac/**=macos",
                        "--previous", pathToUTF8(dir / "cur"), "--previous", pathToUTF8(dir / "v0")}));
    ASSERT_EQ(r.code, 0) << r.err;
    fs::rename(dir / "out", dir / "next");
  }

  // The manifest of a folder, read as the updater reads it.
  Result<release::Release> verified(const fs::path& d) {
    auto key = release::ParsePublicKey(pub);
    if (!key) return key.error();
    return readVerified(d, {*key});
  }

  // dir holds everything a test creates and is deleted whole at the end; game is the folder inside
  // it that the builds read.
  fs::path dir, game;
  // Public key in base64 text. A test that builds with another key has to put that key's public
  // half here before it calls readRelease.
  std::string pub;
};

// The manifest's own JSON text inside a folder's envelope.
std::string payloadOf(const fs::path& d) {
  // Reads the text without checking the signature, so it can compare manifests byte for byte. A
  // failure marks the test and yields an empty text instead of a crash.
  auto env = readEnvelope(d);
  EXPECT_TRUE(env);
  auto bytes = base64Decode(env ? env->Payload : "");
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// Returns a reference into the release, so a change made through it inside resign reaches the
// manifest. For an unknown path it marks the test as failed and still returns the first file, as a
// reference must refer to something; the list must not be empty.
release::File& fileIn(release::Release& r, const std::string& path) {
  for (auto& f : r.Files)
    if (f.Path == path) return f;
  ADD_FAILURE() << "no " << path;
  return r.Files.front();
}

TEST_F(Publish, BuildsAReleaseTheUpdaterAccepts) {
  // 2000 files in nested folders, a quarter of them sharing content (fewer under Wine,
  // where creating files is slow; the paths through the tool are the same).
#ifdef _WIN32
  const int files = 300;
#else
  const int files = 2000;
#endif
  // Every fourth file holds the same word, and the others carry their own number. Of 2000 files,
  // 500 share one content and 1500 are unique; with Client.exe, Settings.ini and the updater that
  // makes 1504 blobs.
  for (int i = 0; i < files; ++i)
    writeFile(game / cat("data", i % 7) / cat("File", i, ".mul"),
              i % 4 == 0 ? std::string("shared") : cat("content ", i, std::string(i % 300, 'x')));
  writeFile(game / "Client.exe", std::string(3 << 20, 'c'));  // crosses the read buffer
  // An empty file is released like any other: it has a hash and a gzip blob, which is not empty
  // itself.
  writeFile(game / "Settings.ini", "");
  writeFile(dir / "TarnokUpdater.exe", "MZ updater");
  // The glob *.INI has to find Settings.ini, so case must not matter. data6/File6.mul matches both
  // platform globs, and the later, narrower one has to win: that file is for Windows and the rest
  // of data6 for macOS.
  auto r = tool(buildArgs({"--note", "Nová mapa <&>", "--seed", "*.INI", "--platform", "data6/**=macos",
                           "--platform", "data6/File6.mul=windows", "--remove", "old/gone.txt",
                           "--updater", pathToUTF8(dir / "TarnokUpdater.exe"), "--updater-version",
                           "1.0.12", "--mirror", "https://cdn.example/tarnok/", "--mirror=http://localhost:81/"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // The two beyond the loop are Client.exe and Settings.ini. The updater is not counted, as it has
  // a record of its own outside the file list.
  EXPECT_NE(r.out.find(cat(files + 2, " files")), std::string::npos) << r.out;

  auto rel = readRelease();
  ASSERT_TRUE(rel) << rel.error().text();
  ASSERT_EQ(rel->Files.size(), static_cast<size_t>(files + 2));
  EXPECT_EQ(rel->Note, "Nová mapa <&>");
  EXPECT_EQ(rel->Remove, std::vector<std::string>{"old/gone.txt"});
  EXPECT_EQ(rel->Mirrors, (std::vector<std::string>{"https://cdn.example/tarnok/", "http://localhost:81/"}));
  ASSERT_TRUE(rel->Updater);
  EXPECT_EQ(rel->Updater->Version, "1.0.12");
  EXPECT_EQ(rel->Updater->SHA256, crypto::sha256Hex("MZ updater"));

  std::set<std::string> distinct;
  for (const auto& f : rel->Files) {
    distinct.insert(f.SHA256);
    std::string content = readAll(game / pathFromUTF8(f.Path));
    EXPECT_EQ(f.SHA256, crypto::sha256Hex(content)) << f.Path;
    EXPECT_EQ(f.Size, static_cast<int64_t>(content.size())) << f.Path;
    fs::path blob = dir / "out" / "blobs" / (f.SHA256 + ".gz");
    EXPECT_EQ(f.ZSize, static_cast<int64_t>(fs::file_size(blob))) << f.Path;
    // Sizes and hashes are checked for each file, but only three blobs are unpacked: one larger
    // than a read buffer, an empty one and an ordinary small one.
    if (f.Path == "Client.exe" || f.Path == "Settings.ini" || f.Path == "data1/File1.mul") {
      EXPECT_EQ(gunzip(readAll(blob)), content) << f.Path;
    }
    EXPECT_EQ(f.Seed, f.Path == "Settings.ini") << f.Path;
    std::string want = startsWith(f.Path, "data6/") ? (f.Path == "data6/File6.mul" ? "windows" : "macos") : "";
    EXPECT_EQ(f.Platform, want) << f.Path;
  }
  // The updater is fetched as a blob too, so its hash belongs in the set before the blobs are
  // counted.
  distinct.insert(rel->Updater->SHA256);
  size_t blobs = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "out" / "blobs")) ++blobs;
  EXPECT_EQ(blobs, distinct.size());  // each content once, nothing else: a mirror copies it as it is
  EXPECT_EQ(readRelease()->Files.front().Path, "Client.exe");

#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat((dir / "release.key").c_str(), &st), 0);
  // Only the owner may read or write the private key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(Publish, RefusesWhatTheUpdaterWouldRefuseAndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& game, const fs::path& dir)> setup;
    std::vector<std::string> extra;
    // Part of the error text. It ties the refusal to its cause, since a non-zero exit alone would
    // also pass for a refusal on some other ground.
    std::string want;
    bool posixOnly = false;
  } cases[] = {
      // Windows itself cannot hold the next three names.
      {"reserved name", [](auto& g, auto&) { writeFile(g / "CON.txt", "x"); }, {},
       "vydání: cesta \"CON.txt\": rezervované jméno Windows", true},
      {"trailing dot", [](auto& g, auto&) { writeFile(g / "maps" / "name.", "x"); }, {},
       "vydání: cesta \"maps/name.\": část končí tečkou nebo mezerou", true},
      {"names differing in case", [](auto& g, auto&) {
         writeFile(g / "Data" / "A.mul", "1");
         writeFile(g / "data" / "a.mul", "2");
       }, {}, "vydání: soubor \"data/a.mul\" je tam dvakrát", true},
      {"the updater's own name", [](auto& g, auto&) { writeFile(g / "TarnokUpdater.exe", "x"); }, {},
       "vydání: cesta \"TarnokUpdater.exe\": patří updateru"},
      {"empty game folder", [](auto&, auto&) {}, {}, "vydání: počet souborů mimo 1–20000"},
      {"bad version", [](auto&, auto&) {}, {"--version=1.0"}, "vydání: verze \"1.0\" není RRRR.MM.DD.N"},
      {"removal of a released file", [](auto&, auto&) {}, {"--remove", "readme.TXT"},
       "vydání: \"readme.TXT\" je zároveň k instalaci i ke smazání"},
      {"long note", [](auto&, auto&) {}, {"--note", std::string(501, 'n')},
       "vydání: poznámka je delší než 500 znaků"},
      {"bad updater version", [](auto&, auto& d) { writeFile(d / "u.exe", "x"); },
       {"--updater", "u.exe", "--updater-version", "1.0"}, "vydání: vadný záznam updateru"},
      {"seed matching nothing", [](auto&, auto&) {}, {"--seed", "*.cfg"}, "--seed \"*.cfg\" matches no file"},
      {"unknown platform", [](auto&, auto&) {}, {"--platform", "*=linux"}, "expected GLOB=windows"},
      {"mirror without https", [](auto&, auto&) {}, {"--mirror", "http://cdn.example/"},
       "--mirror \"http://cdn.example/\": not https (http only to this machine)"},
      {"mirror not ending in a slash", [](auto&, auto&) {}, {"--mirror", "https://cdn.example/blobs"},
       "--mirror \"https://cdn.example/blobs\": the path does not end in \"/\""},
      {"mirror with credentials", [](auto&, auto&) {}, {"--mirror", "https://u:p@cdn.example/"},
       "credentials in the address"},
      {"mirror twice", [](auto&, auto&) {}, {"--mirror", "https://a.example/", "--mirror", "https://a.example/"},
       "--mirror \"https://a.example/\" given twice"},
      {"nine mirrors", [](auto&, auto&) {},
       {"--mirror=https://a1.example/", "--mirror=https://a2.example/", "--mirror=https://a3.example/",
        "--mirror=https://a4.example/", "--mirror=https://a5.example/", "--mirror=https://a6.example/",
        "--mirror=https://a7.example/", "--mirror=https://a8.example/", "--mirror=https://a9.example/"},
       "at most 8 --mirror"},
      {"output already there", [](auto&, auto& d) { writeFile(d / "out" / "keep.txt", "mine"); }, {},
       "already exists"},
      {"not a key file", [](auto&, auto& d) { fs::resize_file(d / "release.key", 20); }, {},
       "not a release key"},
  };
  for (auto& c : cases) {
#ifdef _WIN32
    if (c.posixOnly) continue;
#endif
    // Each case starts with a new game folder, a new key and no output. The setups change all
    // three, and the last case leaves a key file cut to 20 bytes.
    fs::remove_all(game);
    fs::create_directories(game);
    fs::remove_all(dir / "out");
    fs::remove(dir / "release.key");
    ASSERT_EQ(tool({"keygen", "--out", pathToUTF8(dir / "release.key")}).code, 0);
    // One good file, so that the release would be accepted but for what the case adds. The empty
    // folder must stay empty to be refused for that.
    if (std::string(c.name) != "empty game folder") writeFile(game / "readme.txt", "hello");
    c.setup(game, dir);
    // Counted after the setup and again after the run, to show that a refused build neither adds
    // to the game folder nor takes from it.
    auto before = std::distance(fs::recursive_directory_iterator(game), {});
    auto r = tool(buildArgs(c.extra));
    EXPECT_NE(r.code, 0) << c.name;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
    // Here the folder was there before the run and has to survive it with its content. It is then
    // removed by hand, because the check that follows expects no out at all.
    if (std::string(c.name) == "output already there") {
      EXPECT_EQ(readAll(dir / "out" / "keep.txt"), "mine");
      fs::remove_all(dir / "out");
    }
    expectNoOutput();
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(game), {}), before) << c.name;
  }
}

TEST_F(Publish, DevelopmentKeyPairBelongsTogether) {
  writeFile(game / "a.txt", "a");
  // The development keys are found from the source folder named in the environment, or from the
  // working folder when the variable is not set.
  const char* src = std::getenv("TARNOK_SOURCE_DIR");
  fs::path key = pathFromUTF8(src ? src : ".") / "keys" / "dev-release.key";
  auto r = tool({"build", "--key", pathToUTF8(key), "--version", "2024.05.01.1", "--out",
                 pathToUTF8(dir / "out"), pathToUTF8(game)});
  ASSERT_EQ(r.code, 0) << r.err;
  // readRelease checks signatures against pub, so with this half in place it succeeds only if the
  // build signed with the matching private half.
  pub = readAll(key.parent_path() / "dev-release.pub");
  EXPECT_TRUE(readRelease());
  if (release::DevelopmentKeyBuilt()) {  // a development build trusts what the demo publishes
    release::Signed env;
    ASSERT_TRUE(json::decode(readAll(dir / "out" / "release.json"),
                             [&](json::Object& o) { release::decodeSigned(o, env); }));
    EXPECT_TRUE(release::Verify(env.Payload, env.Signature, *release::TrustedKeys()));
  }
}

// Unpacks the file's full blob and leaves patches aside. A path the release does not list gives an
// empty text.
std::string fileOf(const release::Release& r, const std::string& path, const fs::path& blobs) {
  for (auto& f : r.Files)
    if (f.Path == path) return gunzip(readAll(blobs / (f.SHA256 + ".gz")));
  return "";
}

TEST_F(Publish, PatchesFromEarlierReleases) {
  const std::string oldMap = records(8000, 1);
  std::string newMap = oldMap;
  newMap.insert(newMap.size() / 2, records(300, 2));  // a new house: everything after it shifts
  // Forty bytes overwritten near the start add a second kind of change: the length stays the same
  // there, while the insertion moves all that follows it.
  newMap.replace(1000, 40, std::string(40, '#'));
  writeFile(game / "Map0.mul", oldMap);
  writeFile(game / "Art.mul", records(5000, 3));
  writeFile(game / "Same.mul", records(4000, 4));
  writeFile(game / "small.txt", "small");
  ASSERT_EQ(tool(buildArgs()).code, 0);
  fs::rename(dir / "out", dir / "v1");

  writeFile(game / "Map0.mul", newMap);
  writeFile(game / "Art.mul", records(5000, 5));  // all new: a patch would not pay
  writeFile(game / "small.txt", "smaller");       // too small to patch
  auto r = tool(buildArgs({"--version=2024.05.02.1", "--previous", pathToUTF8(dir / "v1")}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("1 patches from earlier releases"), std::string::npos) << r.out;
  auto rel = readRelease();
  ASSERT_TRUE(rel) << rel.error().text();

  auto v1 = readEarlier(dir / "v1");
  ASSERT_TRUE(v1) << v1.error().text();
  const release::File* map = nullptr;
  for (auto& f : rel->Files) {
    if (f.Path == "Map0.mul") map = &f;
    else EXPECT_TRUE(f.Patches.empty()) << f.Path;
  }
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->Patches.size(), 1u);
  const release::Patch& p = map->Patches[0];
  EXPECT_EQ(p.From, v1->rel.Files[1].SHA256);  // Art, Map0, Same, small
  // Less than a tenth of the full blob. An encoder that lost track after the insertion would send
  // about half the map again.
  EXPECT_LT(p.ZSize * 10, map->ZSize) << "a shifted insertion is found, not sent again";

  // The patch is a blob like any other, and the standard tool rebuilds the map from it.
  std::string patch = gunzip(readAll(dir / "out" / "blobs" / (p.SHA256 + ".gz")));
  EXPECT_EQ(int64_t(patch.size()), p.Size);
  EXPECT_EQ(crypto::sha256Hex(patch), p.SHA256);
  EXPECT_EQ(fileOf(*rel, "Map0.mul", dir / "out" / "blobs"), newMap);
  // Four files with four contents and one patch make five blobs. A trial patch for Art.mul that
  // was given up may not leave its blob behind.
  size_t blobs = std::distance(fs::directory_iterator(dir / "out" / "blobs"), fs::directory_iterator());
  EXPECT_EQ(blobs, rel->Files.size() + 1) << "no blob is left of a patch that was not kept";
#ifndef _WIN32
  writeFile(dir / "old", oldMap);
  writeFile(dir / "patch", patch);
  // xdelta3 decodes (-d) against the old map (-s) and may overwrite its output (-f). It has to be
  // installed for this test, and it shows that the patch is plain VCDIFF and not merely something
  // the project's own decoder accepts.
  std::string cmd = cat("xdelta3 -d -f -s '", pathToUTF8(dir / "old"), "' '", pathToUTF8(dir / "patch"), "' '",
                        pathToUTF8(dir / "rebuilt"), "'");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(readAll(dir / "rebuilt"), newMap);
#endif

  // An earlier folder whose blob is not what its release says stops the build.
  fs::remove_all(dir / "out");
  // p.From names the old Map0.mul, the content a new patch has to be made from. Half a gzip file
  // cannot give that content, so the build must stop instead of making a patch from something
  // else.
  auto gz = dir / "v1" / "blobs" / (p.From + ".gz");
  std::string bytes = readAll(gz);
  writeFile(gz, bytes.substr(0, bytes.size() / 2));
  r = tool(buildArgs({"--version=2024.05.02.1", "--previous", pathToUTF8(dir / "v1")}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("does not hold the content its release lists for \"Map0.mul\""), std::string::npos) << r.err;
  expectNoOutput();
  r = tool(buildArgs({"--previous", pathToUTF8(dir / "nothing")}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--previous: cannot read"), std::string::npos) << r.err;
}

// Every file below dir with its content, to show that a check changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keys are paths relative to dir, so snapshots of one folder can be compared over time. Only
  // regular files are entered; an empty folder leaves no trace here.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[pathToUTF8(e.path().lexically_relative(dir))] = readAll(e.path());
  return out;
}

TEST_F(Publish, VerifyFindsWhatAnUpdaterWouldRefuse) {
  ASSERT_NO_FATAL_FAILURE(buildTwoReleases());
  auto v1 = readEarlier(dir / "v1");
  auto v2 = readEarlier(dir / "v2");
  ASSERT_TRUE(v1 && v2);
  auto sha = [&](const release::Release& r, const std::string& path) {
    for (auto& f : r.Files)
      if (f.Path == path) return f.SHA256;
    return std::string();
  };
  // The name is looked up in the undamaged v2 manifest, whatever resign has done to the copy in d.
  auto blob = [&](const fs::path& d, const std::string& path) {
    return d / "blobs" / (sha(v2->rel, path) + ".gz");
  };
  auto flip = [](const fs::path& f) {
    std::string b = readAll(f);
    // Turns over one bit in the middle byte and leaves the length as it was, so the damage can be
    // found only by reading the blob.
    b[b.size() / 2] ^= 0x20;
    writeFile(f, b);
  };
  auto other = tool({"keygen", "--out", pathToUTF8(dir / "other.key")});
  ASSERT_EQ(other.code, 0);
  const std::string otherPub(trimSpace(other.out));

  struct Case {
    const char* name;
    std::function<void(const fs::path& d)> damage;
    // "KEY" and "KEYFILE" are markers which the loop below replaces with the public key's text and
    // with the path of the private key file.
    std::vector<std::string> keys;  // --pub values; empty: the release key
    std::vector<std::string> want;  // lines expected in the output
  } cases[] = {
      {"intact", [](auto&) {}, {}, {"4 blobs and 1 patches checked, 1 patches rebuilt", "everything holds"}},
      {"the key in the second slot", [](auto&) {}, {otherPub, "KEY"}, {"everything holds"}},
      {"the key file itself", [](auto&) {}, {"KEYFILE"}, {"everything holds"}},
      {"another key", [](auto&) {}, {otherPub},
       {"release.json: vydání: podpis nesedí (není podepsané klíčem vydání Tarnoku)", "1 problem, nothing else checked"}},
      {"a payload changed after signing",
       [&](auto& d) {
         std::string t = readAll(d / "release.json");
         // The search text is 11 characters long, so + 20 lands on the tenth character of the
         // base64 payload. The JSON around it stays readable, and the refusal comes from the
         // payload and not from a broken envelope.
         t[t.find("\"payload\":\"") + 20] ^= 1;
         writeFile(d / "release.json", t);
       },
       {}, {"release.json: vydání:", "nothing else checked"}},
      {"a manifest breaking a rule", [&](auto& d) { resign(d, [](auto& r) { r.Files[1].Path = "CON"; }); }, {},
       {"release.json: vydání: cesta \"CON\": rezervované jméno Windows"}},
      // A folder damaged on its way to the web server: all three found in one run.
      {"damaged, missing, wrong patch",
       [&](auto& d) {
         flip(blob(d, "c.txt"));
         fs::remove(blob(d, "b.txt"));
         // The patch now claims to start from Art.mul's earlier content.
         resign(d, [&](auto& r) {
           // The patch blob stays intact; only its stated source is wrong. It passes the check of
           // its own hash and fails at the rebuild, which is why three problems are counted and
           // not two.
           for (auto& f : r.Files)
             if (f.Path == "Map0.mul") f.Patches.at(0).From = sha(v1->rel, "Art.mul");
         });
       },
       {},
       {cat("blobs/", sha(v2->rel, "c.txt"), ".gz (c.txt): gzip: "),
        cat("blobs/", sha(v2->rel, "b.txt"), ".gz (b.txt): missing"),
        "(patch of Map0.mul): ", "rebuild", "; 3 problems"}},
      {"a blob holding other content",
       [&](auto& d) { writeFile(blob(d, "b.txt"), readAll(blob(d, "c.txt"))); }, {},
       {cat("blobs/", sha(v2->rel, "b.txt"), ".gz (b.txt): unpacks to content with SHA-256 ", sha(v2->rel, "c.txt")),
        "; 1 problem"}},
      {"a blob cut short",
       [&](auto& d) { fs::resize_file(blob(d, "Map0.mul"), fs::file_size(blob(d, "Map0.mul")) - 1); }, {},
       {"(Map0.mul): ", "bytes, the release says"}},
      // A patch that decodes cleanly to as many bytes as the file, one of them wrong:
      // only the rebuilt file's hash can tell.
      {"a patch rebuilding other bytes of the same size",
       [&](auto& d) {
         std::string wrong = gunzip(readAll(blob(d, "Map0.mul")));
         wrong[wrong.size() / 3] ^= 1;
         writeFile(dir / "wrong.tmp", wrong);
         writeFile(dir / "old.tmp", gunzip(readAll(dir / "v1" / "blobs" / (sha(v1->rel, "Map0.mul") + ".gz"))));
         const std::string patch = patchOf(dir / "old.tmp", dir / "wrong.tmp");
         const std::string gz = gzip(patch);
         // The new patch is stored under its own hash, and the manifest is then signed with the
         // matching hash and lengths. Blob, patch and signature all hold, and the error is left
         // for the last check to find.
         writeFile(d / "blobs" / (crypto::sha256Hex(patch) + ".gz"), gz);
         resign(d, [&](auto& r) {
           release::Patch& p = fileIn(r, "Map0.mul").Patches.at(0);
           p = {p.From, crypto::sha256Hex(patch), int64_t(patch.size()), int64_t(gz.size())};
         });
       },
       {},
       {cat("(patch of Map0.mul): rebuilds from ", sha(v1->rel, "Map0.mul").substr(0, 12),
            " something other than Map0.mul (", fileIn(v2->rel, "Map0.mul").Size, " bytes; the release says ",
            fileIn(v2->rel, "Map0.mul").Size, ")"),
        "; 1 problem"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "check");
    // Each case damages a fresh copy, so v2 stays whole and no damage carries over to the next
    // case.
    fs::copy(dir / "v2", dir / "check", fs::copy_options::recursive);
    c.damage(dir / "check");
    // Taken after the damage and over the whole of dir, so the earlier release and the keys must
    // stay as they were too.
    auto before = snapshot(dir);
    std::vector<std::string> args{"verify"};
    for (auto k : c.keys.empty() ? std::vector<std::string>{"KEY"} : c.keys) {
      if (k == "KEY") k = pub;
      if (k == "KEYFILE") k = pathToUTF8(dir / "release.key");
      args.insert(args.end(), {"--pub", k});
    }
    args.insert(args.end(), {"--previous", pathToUTF8(dir / "v1"), pathToUTF8(dir / "check")});
    auto r = tool(args);
    // The last expected text decides the exit code: a run that reports everything holds must end
    // with 0, any other with 1.
    bool holds = c.want.back() == "everything holds";
    EXPECT_EQ(r.code, holds ? 0 : 1) << r.out << r.err;
    for (auto& w : c.want) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
    EXPECT_EQ(snapshot(dir), before) << "a check must change nothing";
  }

  // Without the earlier release at hand the patch cannot be rebuilt; that is said, not failed.
  auto r = tool({"verify", "--pub", pub, pathToUTF8(dir / "v2")});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("1 patches not rebuilt (their earlier content is not at hand; give --previous)"),
            std::string::npos) << r.out;
  EXPECT_NE(r.err.find("verify: 5/5 files"), std::string::npos) << r.err;  // 4 blobs and the patch
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no terminal, no rewritten lines";

  // An earlier folder that cannot be read is said, not passed over.
  r = tool({"verify", "--pub", pub, "--previous", pathToUTF8(dir / "nothing"), pathToUTF8(dir / "v2")});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("--previous: cannot read"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 patches not rebuilt"), std::string::npos) << r.out;
}

TEST_F(Publish, VerifyStopsAtTheLengthsTheReleaseGives) {
  ASSERT_NO_FATAL_FAILURE(buildTwoReleases());
  auto v1 = readEarlier(dir / "v1");
  auto v2 = readEarlier(dir / "v2");
  ASSERT_TRUE(v1 && v2);
  const release::File b = fileIn(v2->rel, "b.txt");
  const release::Patch patch = fileIn(v2->rel, "Map0.mul").Patches.at(0);
  const release::File old = fileIn(v1->rel, "Map0.mul");
  // The patch starts from the old map in v1. The cases below depend on it, as they swap that very
  // content and expect the patch check to meet it.
  ASSERT_EQ(old.SHA256, patch.From);
  // 64 MiB of zeros in about 64 KiB: far more than any file here, far less than a disk.
  const std::string bomb = gzip("", int64_t(64) << 20);
  const fs::path check = dir / "check", prev = dir / "prev", tmp = dir / "tmp";
  auto blobOf = [](const fs::path& d, const std::string& sha) { return d / "blobs" / (sha + ".gz"); };
  // The recorded length made the bomb's, as a hand edit could.
  auto zsizeOfBomb = [&](const fs::path& d, const std::string& sha) {
    resign(d, [&](release::Release& r) {
      for (auto& f : r.Files) {
        // One hash may stand for a file or for a patch, so both are looked through and the same
        // function serves either folder. Only the compressed length changes; the unpacked size
        // keeps its old value, and that is the limit the cases expect to stop the run.
        if (f.SHA256 == sha) f.ZSize = int64_t(bomb.size());
        for (auto& p : f.Patches)
          if (p.SHA256 == sha) p.ZSize = int64_t(bomb.size());
      }
    });
  };

  int64_t total = old.ZSize;  // the earlier content is read too
  // The four contents and the patch of v2 come on top of the earlier map. The blob that is far too
  // long must count only with its recorded length, so the last progress line shows the same total
  // on both sides.
  for (const auto& x : blobsOf(v2->rel)) total += x.zsize;
  const std::string readAsRecorded = cat("verify: 5/5 files, ", byteText(double(total)), " of ", byteText(double(total)));

  struct Case {
    const char* name;
    std::function<void()> damage;
    bool previous;                  // --previous prev
    std::vector<std::string> want;  // in the output; the last decides the exit code
    std::string progress = {};      // in the progress lines
  } cases[] = {
      // Read up to one byte past its record, not to its end.
      {"a file's blob far longer than its record", [&] { writeFile(blobOf(check, b.SHA256), bomb); }, true,
       {cat("(b.txt): more than the ", b.ZSize, " bytes the release says"), "; 1 problem"}, readAsRecorded},
      {"a patch of its recorded length",
       [&] {
         writeFile(blobOf(check, patch.SHA256), bomb);
         zsizeOfBomb(check, patch.SHA256);
       },
       true, {cat("(patch of Map0.mul): unpacks to more than the ", patch.Size, " bytes the release says"), "; 1 problem"}},
      {"an earlier content of its recorded length",
       [&] {
         writeFile(blobOf(prev, old.SHA256), bomb);
         zsizeOfBomb(prev, old.SHA256);
       },
       true,
       {cat("(patch of Map0.mul): the earlier content ", pathToUTF8(blobOf(prev, old.SHA256)),
            ": unpacks to more than the ", old.Size, " bytes the release says"),
        "; 1 problem"}},
      // Without a manifest that lists it, its length is unknown: it is not opened at all.
      {"an earlier content no manifest lists", [&] { writeFile(blobOf(check, old.SHA256), bomb); }, false,
       {"1 patches not rebuilt", "everything holds"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are copied anew for each case, as the damage may fall on the checked release or
    // on the earlier one.
    for (const auto& d : {check, prev, tmp}) fs::remove_all(d);
    fs::copy(dir / "v2", check, fs::copy_options::recursive);
    fs::copy(dir / "v1", prev, fs::copy_options::recursive);
    fs::create_directories(tmp);
    c.damage();
    const auto before = std::make_pair(snapshot(check), snapshot(prev));
    std::vector<std::string> args{"verify", "--pub", pub};
    if (c.previous) args.insert(args.end(), {"--previous", pathToUTF8(prev)});
    args.push_back(pathToUTF8(check));
    // 4 MiB is more than any content here and a sixteenth of the bomb.
    auto r = toolWithin(args, tmp, 4 << 20, dir);
    EXPECT_EQ(r.code, c.want.back() == "everything holds" ? 0 : 1) << r.out << r.err;
    for (auto& w : c.want) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.progress), std::string::npos) << c.progress << "\n" << r.err;
    EXPECT_EQ(std::make_pair(snapshot(check), snapshot(prev)), before) << "a check must change nothing";
    EXPECT_TRUE(fs::is_empty(tmp)) << "its temporary files are gone";
  }
}

// The files of a release folder written out as a game folder: its content, again.
void unpackRelease(const release::Release& r, const fs::path& d, const fs::path& to) {
  // Writes every file whatever its platform, and a blob shared by two files is unpacked once for
  // each. Building from the result gives the same contents and hashes again.
  for (const auto& f : r.Files) writeFile(to / pathFromUTF8(f.Path), gunzip(readAll(d / "blobs" / (f.SHA256 + ".gz"))));
}

// Like fileIn, for the announced release. Next must be set and must list at least one file.
const release::File& nextIn(const release::Release& r, const std::string& path) {
  for (const auto& f : r.Next->Files)
    if (f.Path == path) return f;
  ADD_FAILURE() << "no " << path << " in next";
  return r.Next->Files.front();
}

TEST_F(Publish, AnnounceAddsTheNextReleaseAndItsBlobs) {
  ASSERT_NO_FATAL_FAILURE(buildCurrentAndNext());
  const fs::path cur = dir / "cur";
  auto was = verified(cur);
  auto next = verified(dir / "next");
  ASSERT_TRUE(was && next);
  const std::string before = payloadOf(cur);
  // Taken before the broken blob is written, so that blob is not part of the old state and counts
  // below among the added ones.
  const auto blobsBefore = snapshot(cur / "blobs");
  // A damaged blob in the way of one the announcement brings is replaced.
  const fs::path damaged = cur / "blobs" / (fileIn(*next, "new.txt").SHA256 + ".gz");
  writeFile(damaged, "broken");

  const std::vector<std::string> args{"announce", "--key", pathToUTF8(dir / "release.key"), "--next",
                                      pathToUTF8(dir / "next"), pathToUTF8(cur)};
  auto r = tool(args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("release 2024.05.02.1 announces next release 2024.05.03.1: 5 new contents and 1 patches to "
                       "pre-load"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("5 blobs added to "), std::string::npos) << r.out;

  // The signed text is the old one with "next" at its end: nothing else moved a byte.
  const std::string after = payloadOf(cur);
  ASSERT_GT(after.size(), before.size());
  // The old text without its closing brace must open the new one, and the next nine characters
  // must be ,"next":{ . A release without the announcement and one with it thus differ only at the
  // end.
  EXPECT_EQ(after.substr(0, before.size() - 1), before.substr(0, before.size() - 1));
  EXPECT_EQ(after.substr(before.size() - 1, 9), ",\"next\":{");

  auto got = verified(cur);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->Next) << got->NextIgnored;
  EXPECT_EQ(got->Next->Version, "2024.05.03.1");
  std::vector<std::string> paths;
  for (const auto& f : got->Next->Files) paths.push_back(f.Path);
  // c.txt now holds what b.txt held: a content the current release has is not announced.
  EXPECT_EQ(paths, (std::vector<std::string>{"Art.mul", "mac/only.txt", "Map0.mul", "new.txt", "Settings.ini"}));
  for (const auto& f : got->Next->Files) {
    SCOPED_TRACE(f.Path);
    const release::File& want = fileIn(*next, f.Path);
    // Each announced file is compared with the full manifest of the next release. Settings.ini is
    // a seed there, but the announcement carries no seed mark.
    EXPECT_EQ(std::tie(f.SHA256, f.Size, f.ZSize, f.Platform), std::tie(want.SHA256, want.Size, want.ZSize, want.Platform));
    EXPECT_FALSE(f.Seed);
    EXPECT_EQ(gunzip(readAll(cur / "blobs" / (f.SHA256 + ".gz"))), readAll(game / pathFromUTF8(f.Path)));
    if (f.Path != "Map0.mul") {
      EXPECT_TRUE(f.Patches.empty());
    }
  }
  EXPECT_EQ(nextIn(*got, "mac/only.txt").Platform, "macos");
  // Of the next release's two patches of Map0.mul only the one from the current content.
  const auto& nextPatches = fileIn(*next, "Map0.mul").Patches;
  ASSERT_EQ(nextPatches.size(), 2u);
  const auto& carried = nextIn(*got, "Map0.mul").Patches;
  // next has two patches of Map0.mul, from cur and from v0. Players of the current release hold
  // the content of cur, so only the patch that starts there is carried over.
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0].From, fileIn(*was, "Map0.mul").SHA256);
  EXPECT_TRUE(carried[0].SHA256 == nextPatches[0].SHA256 || carried[0].SHA256 == nextPatches[1].SHA256);
  EXPECT_EQ(readAll(cur / "blobs" / (carried[0].SHA256 + ".gz")),
            readAll(dir / "next" / "blobs" / (carried[0].SHA256 + ".gz")));

  // The current release's blobs as they were, the announced ones beside them, nothing else.
  auto blobsAfter = snapshot(cur / "blobs");
  for (const auto& [name, bytes] : blobsBefore) EXPECT_EQ(blobsAfter[name], bytes) << name;
  std::set<std::string> added;
  for (const auto& [name, bytes] : blobsAfter)
    if (!blobsBefore.count(name)) added.insert(name);
  // Six names are expected: five contents and one patch. The blob for c.txt is not among them, as
  // its new content is already there for b.txt.
  std::set<std::string> want{carried[0].SHA256 + ".gz"};
  for (const auto& f : got->Next->Files) want.insert(f.SHA256 + ".gz");
  EXPECT_EQ(added, want);

  // verify rebuilds the next release's patch from the current content in the folder.
  auto v = tool({"verify", "--pub", pub, "--previous", pathToUTF8(dir / "v0"), pathToUTF8(cur)});
  EXPECT_EQ(v.code, 0) << v.out;
  EXPECT_NE(v.out.find("(5 blobs and 1 patches of them for the next release 2024.05.03.1), 2 patches rebuilt; "
                       "everything holds"),
            std::string::npos)
      << v.out;

  // Announcing again gives the same signed file and adds nothing.
  const std::string envelope = readAll(cur / "release.json");
  r = tool(args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(in place of the next release 2024.05.03.1 it announced before)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0 blobs added"), std::string::npos) << r.out;
  // Ed25519 signatures are deterministic: the same key and the same text give the same bytes.
  // Equal envelopes therefore show that the second run replaced the announcement with an identical
  // one and did not add to it.
  EXPECT_EQ(readAll(cur / "release.json"), envelope);
}

TEST_F(Publish, BuildWithNextAnnouncesAsAnnounceDoes) {
  ASSERT_NO_FATAL_FAILURE(buildCurrentAndNext());
  auto cur = verified(dir / "cur");
  ASSERT_TRUE(cur);
  fs::copy(dir / "cur", dir / "announced", fs::copy_options::recursive);
  ASSERT_EQ(tool({"announce", "--key", pathToUTF8(dir / "release.key"), "--next", pathToUTF8(dir / "next"),
                  pathToUTF8(dir / "announced")})
                .code,
            0);
  // The current release's game, built again with its next release.
  fs::remove_all(game);
  // The game folder holds the content of next by now, so it is emptied and filled from the blobs
  // of cur.
  unpackRelease(*cur, dir / "cur", game);
  auto r = tool(buildArgs({"--version=2024.05.02.1", "--seed", "Settings.ini", "--next", pathToUTF8(dir / "next")}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("next release 2024.05.03.1: 5 new contents and 1 patches to pre-load"), std::string::npos)
      << r.out;
  auto built = verified(dir / "out");
  auto announced = verified(dir / "announced");
  ASSERT_TRUE(built && announced);
  ASSERT_TRUE(built->Next);
  // Only the announcements are compared, each put into an otherwise empty release. The rest of the
  // two manifests differs by intent, as this build has no note, mirror, updater or patches of its
  // own.
  release::Release a, b;
  a.Next = built->Next;
  b.Next = announced->Next;
  EXPECT_EQ(json::compact(release::toJSON(a)), json::compact(release::toJSON(b)));
  auto v = tool({"verify", "--pub", pub, pathToUTF8(dir / "out")});
  EXPECT_EQ(v.code, 0) << v.out;
  // Built without --previous, the release has no patch of its own. The one rebuilt is the
  // announced patch, whose source is the map in out itself.
  EXPECT_NE(v.out.find("(5 blobs and 1 patches of them for the next release 2024.05.03.1), 1 patches rebuilt; "
                       "everything holds"),
            std::string::npos)
      << v.out;
}

TEST_F(Publish, AnnounceRefusesAndLeavesBothFoldersAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(buildCurrentAndNext());
  auto next = verified(dir / "next");
  auto cur = verified(dir / "cur");
  ASSERT_TRUE(next && cur);
  ASSERT_EQ(tool({"keygen", "--out", pathToUTF8(dir / "other.key")}).code, 0);
  const fs::path c = dir / "c", n = dir / "n", tmp = dir / "tmp", curGame = dir / "cur-game";
  // The build cases need the game of the current release, while the game folder holds that of the
  // next one.
  unpackRelease(*cur, dir / "cur", curGame);
  auto blobOf = [&](const std::string& path) { return n / "blobs" / (fileIn(*next, path).SHA256 + ".gz"); };
  const int64_t settingsZ = fileIn(*next, "Settings.ini").ZSize;
  // Big enough for any message, too small for the new envelope.
  constexpr int kLimit = 1024;

  struct Case {
    const char* name;
    // Runs after c and n have been copied and before their snapshot, so what it changes belongs to
    // the state that must be kept.
    std::function<void()> setup;
    std::string want;
    // An empty path here or in key stands for the usual folder or key, which the loop puts in. A
    // case names only what differs from a run that would succeed.
    fs::path nextDir = {};  // default: n
    fs::path key = {};      // default: the release key
    bool build = false;     // build --next of the current game instead of announce
    int limit = 0;          // a file size limit for the run (not on Windows)
  } cases[] = {
      {"an earlier next release", [] {}, "--next: the next release \"2024.05.01.1\" is not later than 2024.05.02.1",
       dir / "v0"},
      {"the same version", [&] { fs::copy(dir / "cur", dir / "same", fs::copy_options::recursive); },
       "--next: the next release \"2024.05.02.1\" is not later than 2024.05.02.1", dir / "same"},
      {"nothing new", [&] { resign(n, [&](auto& r) { r.Files = cur->Files; }); },
       "--next: the next release 2024.05.03.1 has no content that release 2024.05.02.1 lacks: nothing to pre-load"},
      {"a next release signed by another key", [&] { resign(n, [](auto&) {}, dir / "other.key"); },
       cat("--next: ", quote(pathToUTF8(n / "release.json")), ": vydání: podpis nesedí")},
      {"a current release signed by another key", [&] { resign(c, [](auto&) {}, dir / "other.key"); },
       cat(quote(pathToUTF8(c / "release.json")), ": vydání: podpis nesedí")},
      {"another key file", [] {}, cat(quote(pathToUTF8(c / "release.json")), ": vydání: podpis nesedí"), {},
       dir / "other.key"},
      {"a next payload changed after signing",
       [&] {
         std::string t = readAll(n / "release.json");
         // Lands on the twentieth character of the base64 payload, as the text searched for takes
         // up the first eleven places.
         t[t.find("\"payload\":\"") + 30] ^= 1;
         writeFile(n / "release.json", t);
       },
       "--next: "},
      {"no next folder", [] {}, "--next: cannot read", dir / "nothing"},
      // The blobs before it were linked already: they go again.
      {"a next blob missing", [&] { fs::remove(blobOf("new.txt")); },
       cat("--next: ", quote(pathToUTF8(blobOf("new.txt"))), " (new.txt) is missing")},
      {"a next blob of another length", [&] { fs::resize_file(blobOf("Settings.ini"), 5); },
       cat("--next: ", quote(pathToUTF8(blobOf("Settings.ini"))), " (Settings.ini) has 5 bytes; its release says ",
           settingsZ)},
      {"a failed write", [] {}, "(is the disk full?)", {}, {}, false, kLimit},
      {"build with an earlier next release", [] {},
       "--next: the next release \"2024.05.01.1\" is not later than 2024.05.02.1", dir / "v0", {}, true},
      {"build with a next release signed by another key", [&] { resign(n, [](auto&) {}, dir / "other.key"); },
       "vydání: podpis nesedí", {}, {}, true},
      {"build with a next blob missing", [&] { fs::remove(blobOf("new.txt")); }, "(new.txt) is missing", {}, {}, true},
  };
  for (auto& c0 : cases) {
    SCOPED_TRACE(c0.name);
#ifdef _WIN32
    if (c0.limit) continue;
#endif
    // same and out are removed too, though only some cases create them; a copy left from an
    // earlier case would be in the way.
    for (const auto& d : {c, n, tmp, dir / "same", dir / "out"}) fs::remove_all(d);
    fs::copy(dir / "cur", c, fs::copy_options::recursive);
    fs::copy(dir / "next", n, fs::copy_options::recursive);
    fs::create_directories(tmp);
    c0.setup();
    const fs::path nextDir = c0.nextDir.empty() ? n : c0.nextDir;
    const fs::path key = c0.key.empty() ? dir / "release.key" : c0.key;
    // Both folders are recorded, as announce reads one and writes to the other. Equality
    // afterwards means that blobs already added were taken out again and the old manifest is still
    // in place.
    const auto before = std::make_pair(snapshot(c), snapshot(n));
    std::vector<std::string> args{"announce", "--key", pathToUTF8(key), "--next", pathToUTF8(nextDir), pathToUTF8(c)};
    if (c0.build)
      args = {"build", "--key", pathToUTF8(key), "--version", "2024.05.02.1", "--next", pathToUTF8(nextDir),
              "--out", pathToUTF8(dir / "out"), pathToUTF8(curGame)};
    if (c0.limit) {
      // The envelope to be written is the present one with more in it. If even the present one
      // exceeds the limit, the new one cannot be written, and the case tests what it claims to.
      ASSERT_GT(fs::file_size(c / "release.json"), uintmax_t(c0.limit)) << "the limit must stop the envelope";
    }
    auto r = c0.limit ? toolWithin(args, tmp, c0.limit, dir) : tool(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c0.want), std::string::npos) << c0.want << "\n" << r.err;
    EXPECT_EQ(std::make_pair(snapshot(c), snapshot(n)), before) << "a refusal changes nothing";
    if (c0.build) expectNoOutput();
  }
}

TEST_F(Publish, VerifyChecksTheNextRelease) {
  ASSERT_NO_FATAL_FAILURE(buildCurrentAndNext());
  ASSERT_EQ(tool({"announce", "--key", pathToUTF8(dir / "release.key"), "--next", pathToUTF8(dir / "next"),
                  pathToUTF8(dir / "cur")})
                .code,
            0);
  auto cur = verified(dir / "cur");
  auto v0 = verified(dir / "v0");
  ASSERT_TRUE(cur && v0 && cur->Next);
  const fs::path check = dir / "check";
  // Hashes come from the manifest read before any damage, so the paths and messages a case expects
  // stay the same when it signs the copy again.
  auto sha = [&](const std::string& path) { return nextIn(*cur, path).SHA256; };
  auto blob = [&](const std::string& path) { return check / "blobs" / (sha(path) + ".gz"); };
  const release::File map = nextIn(*cur, "Map0.mul");
  const std::string from = map.Patches.at(0).From;
  const std::string ours = "(5 blobs and 1 patches of them for the next release 2024.05.03.1)";

  // The last case counts only the current release: five files, and six blobs because the updater
  // has one, with one patch. Compare the first case, where the blobs and the patch of the next
  // release are counted as well.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> want;  // in the output; the last decides the exit code
  } cases[] = {
      {"intact", [] {}, {ours, "2 patches rebuilt", "everything holds"}},
      {"a next blob missing", [&] { fs::remove(blob("new.txt")); },
       {cat("blobs/", sha("new.txt"), ".gz (next 2024.05.03.1: new.txt): missing"), "; 1 problem"}},
      {"a next blob damaged",
       [&] {
         std::string b = readAll(blob("Art.mul"));
         b[b.size() / 2] ^= 0x20;
         writeFile(blob("Art.mul"), b);
       },
       {cat("blobs/", sha("Art.mul"), ".gz (next 2024.05.03.1: Art.mul): "), "; 1 problem"}},
      {"a next blob holding other content", [&] { writeFile(blob("new.txt"), readAll(blob("mac/only.txt"))); },
       {cat("blobs/", sha("new.txt"), ".gz (next 2024.05.03.1: new.txt): unpacks to content with SHA-256 ",
            sha("mac/only.txt")),
        "; 1 problem"}},
      {"a next patch rebuilding other bytes of the same size",
       [&] {
         std::string wrong = gunzip(readAll(blob("Map0.mul")));
         wrong[wrong.size() / 3] ^= 1;
         writeFile(dir / "wrong.tmp", wrong);
         writeFile(dir / "old.tmp", gunzip(readAll(check / "blobs" / (from + ".gz"))));
         const std::string patch = patchOf(dir / "old.tmp", dir / "wrong.tmp");
         const std::string gz = gzip(patch);
         writeFile(check / "blobs" / (crypto::sha256Hex(patch) + ".gz"), gz);
         // Only the signed record of the patch changes. The stated source stays the current map,
         // so verify can rebuild from the folder itself and finds one wrong byte by the hash.
         resign(check, [&](auto& r) {
           for (auto& f : r.Next->Files)
             if (f.Path == "Map0.mul") f.Patches.at(0) = {from, crypto::sha256Hex(patch), int64_t(patch.size()), int64_t(gz.size())};
         });
       },
       {cat("(next 2024.05.03.1: patch of Map0.mul): rebuilds from ", from.substr(0, 12),
            " something other than Map0.mul (", map.Size, " bytes; the release says ", map.Size, ")"),
        "; 1 problem"}},
      {"a next patch from a content the release lacks",
       [&] {
         resign(check, [&](auto& r) {
           // The patch now starts from the map of v0. That content is at hand through --previous,
           // but a player of this release does not hold it, and so the manifest is wrong whatever
           // can be rebuilt here.
           for (auto& f : r.Next->Files)
             if (f.Path == "Map0.mul") f.Patches.at(0).From = fileIn(*v0, "Map0.mul").SHA256;
         });
       },
       {cat("release.json: next 2024.05.03.1: patch \"", map.Patches.at(0).SHA256.substr(0, 12),
            "\" of Map0.mul starts from ", fileIn(*v0, "Map0.mul").SHA256.substr(0, 12),
            ", which the release does not have"),
        "problem"}},
      // The updater drops it, so its blobs are none of its business.
      {"a next release breaking a rule",
       [&] { resign(check, [](auto& r) { r.Next->Version = "2024.05.01.1"; }); },
       {"release.json: the next release is ignored by the updater: next: version \"2024.05.01.1\" is not "
        "RRRR.MM.DD.N after 2024.05.02.1",
        "5 files, 6 blobs and 1 patches checked, 1 patches rebuilt; 1 problem"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(check);
    fs::copy(dir / "cur", check, fs::copy_options::recursive);
    c.damage();
    const auto before = snapshot(check);
    auto r = tool({"verify", "--pub", pub, "--previous", pathToUTF8(dir / "v0"), pathToUTF8(check)});
    EXPECT_EQ(r.code, c.want.back() == "everything holds" ? 0 : 1) << r.out << r.err;
    for (auto& w : c.want) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
    EXPECT_EQ(snapshot(check), before) << "a check must change nothing";
  }
}

TEST(Unpacker, StopsAtTheFirstBytePastTheRecordedSize) {
  // These are 40 bytes, so the limit is 40 and the 41st byte is the first one too many.
  const std::string content = "a file of some forty bytes, give or take";
  const auto size = int64_t(content.size());
  const std::string tooMuch = cat("unpacks to more than the ", size, " bytes the release says");
  struct Case {
    const char* name;
    std::string gz;
    int64_t size;
    std::string want;
  } cases[] = {
      {"the content itself", gzip(content), size, ""},
      {"one byte more", gzip(content + "!"), size, tooMuch},
      {"a bomb", gzip(content, int64_t(64) << 20), size, tooMuch},
      {"a bomb in a second member", gzip(content) + gzip("", int64_t(64) << 20), size, tooMuch},
      {"a bomb for an empty file", gzip("", int64_t(1) << 20), 0, "unpacks to more than the 0 bytes the release says"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t passedOn = 0;
    // The sink only counts what it is given. Comparing that count with the recorded size shows
    // that the excess is held back and not merely reported at the end.
    Unpacker u(c.size, [&](const void*, size_t n) -> Status {
      passedOn += int64_t(n);
      return {};
    });
    (void)u.feed(c.gz.data(), c.gz.size());  // all of it at once, as a large read hands it over
    // The compressed length is passed as it really is, and the hash is that of the content within
    // the size. Neither can cause a difference, so the excess alone has to produce the message,
    // also when it comes in a second gzip member.
    EXPECT_EQ(u.differs(int64_t(c.gz.size()), c.size, crypto::sha256Hex(content.substr(0, size_t(c.size)))), c.want);
    EXPECT_LE(passedOn, c.size) << "nothing past the recorded size reaches the sink";
    // One byte past the size has to be unpacked to know that there is more: at most 41 for the 40
    // bytes above, and at most 1 for the empty file, however many megabytes follow.
    EXPECT_LE(u.size(), c.size + 1) << "nothing is unpacked past the first excess byte";
  }
}

// Names such as k, o and g exist nowhere. The cases with code 2 must therefore be decided from the
// arguments alone, before a file is opened; code 1 marks those where the arguments were in order
// and a value or a file was refused.
TEST(PublishUsage, CommandLineMistakes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string want;
  } cases[] = {
      {{}, 2, "tarnok-publish keygen --out KEYFILE"},
      {{"--help"}, 0, "tarnok-publish build --key KEYFILE"},
      {{"build", "-h"}, 0, "--platform GLOB=windows|macos"},
      {{"publish"}, 2, "unknown command \"publish\""},
      {{"keygen"}, 2, "keygen needs --out KEYFILE"},
      {{"build", "--key", "k", "--version", "v", "g"}, 2, "build needs --out DIR"},
      {{"build", "--key", "k", "--version", "v", "--out", "o"}, 2, "exactly one GAMEFOLDER"},
      {{"build", "--key", "k", "--version", "v", "--out", "o", "--updater", "u", "g"}, 2,
       "--updater and --updater-version go together"},
      {{"build", "--bogus", "x"}, 2, "unknown flag \"--bogus\""},
      {{"build", "--key"}, 2, "flag --key needs a value"},
      {{"verify", "dir"}, 2, "verify needs --pub KEY"},
      {{"verify", "--pub", "a", "--pub", "b", "--pub", "c", "dir"}, 2, "at most twice"},
      {{"verify", "--pub", "not base64", "dir"}, 1, "--pub \"not base64\": veřejný klíč vydání: čekám base64 32 bajtů"},
      {{"check-mirror", "http://127.0.0.1:1/"}, 2, "needs the mirror's URL and a release folder"},
      {{"check-mirror", "--connections", "40", "http://127.0.0.1:1/", "d"}, 2, "from 1 to 16"},
      {{"check-mirror", "--max-time", "0", "http://127.0.0.1:1/", "d"}, 2, "--max-time takes a number of seconds from 1 to 86400"},
      {{"check-mirror", "http://cdn.example/", "d"}, 1, "mirror \"http://cdn.example/\": not https"},
      {{"--help"}, 0, "tarnok-publish announce --key KEYFILE --next NEXTDIR DIR"},
      {{"--help"}, 0, "tarnok-publish verify --pub KEY [--pub KEY] [--previous DIR]... DIR"},
      {{"--help"}, 0, "--max-time S         give a transfer up after S seconds"},
      {{"announce", "d"}, 2, "announce needs --key KEYFILE"},
      {{"announce", "--key", "k", "d"}, 2, "announce needs --next NEXTDIR"},
      {{"announce", "--key", "k", "--next", "n"}, 2, "announce needs exactly one release folder"},
      {{"announce", "--key", "k", "--next", "n", "--previous", "p", "d"}, 2, "unknown flag \"--previous\""},
      {{"announce", "--key", "nothing.key", "--next", "n", "d"}, 1, "key file \"nothing.key\": cannot be read"},
  };
  for (auto& c : cases) {
    auto r = tool(c.args);
    EXPECT_EQ(r.code, c.code) << c.want;
    // Both streams are searched together, so the table does not say on which of them a text
    // appears.
    EXPECT_NE((r.out + r.err).find(c.want), std::string::npos) << r.out << r.err;
  }
}

// The rows fix the rules for --seed and --platform: case is ignored, * and ? stop at a slash, **
// passes over slashes and also works inside a name, and the pattern has to cover the whole path,
// so Client.exe does not match Client.exe2.
TEST(Glob, Table) {
  struct Case {
    const char *pattern, *path;
    bool want;
  } cases[] = {
      {"*.ini", "Settings.INI", true},     {"*.ini", "cfg/settings.ini", false},
      {"**/*.ini", "cfg/a/b.ini", true},   {"**.ini", "a.ini", true},
      {"data/**", "data/maps/x.mul", true}, {"data/*", "data/maps/x.mul", false},
      {"file?.txt", "file1.txt", true},    {"a?b", "a/b", false},
      {"Client.exe", "client.exe", true},  {"Client.exe", "Client.exe2", false},
  };
  for (auto& c : cases) EXPECT_EQ(globMatch(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace tarnok::publish

// A manifest larger than an updater reads would be no release at all for every player:
// the publisher refuses to sign it, whatever made it large (a long next release, say).
namespace tarnok::publish {
// Spaces are no manifest at all, yet the error speaks of the length updaters read, so the length
// is what refuses them. 13 MiB are 13,631,488 bytes, and four base64 characters for every three
// bytes make 18,175,320.
TEST(SignPayload, RefusesAManifestNoUpdaterCouldRead) {
  auto key = crypto::ed25519Generate();
  ASSERT_TRUE(key);
  auto big = signPayload(*key, std::string(13 << 20, ' '));  // base64 makes it over 17 MiB
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("updaters read at most"), std::string::npos) << big.error().text();
}
}  // namespace tarnok::publish
