/*
 * Checks SHA-256, Ed25519 and the random source against published answers and against properties
 * that must hold for fresh keys. Fixed test data goes through hex(), which turns text into bytes,
 * and the Ed25519 tests draw on one shared vector table or on a Wycheproof file read at run time.
 * Where a signature is accepted, most tests also alter a key, message or signature and expect a
 * refusal, so a verifier that says yes to everything cannot pass. The tests share no mutable state
 * and may run in any order.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tarnok::crypto {
namespace {

// A string that does not decode marks the test as failed but yields an empty vector, so the caller
// carries on and reports its other checks too.
std::vector<uint8_t> hex(std::string_view s) {
  auto v = hexDecode(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : std::vector<uint8_t>{};
}

TEST(Sha256, KnownAnswersWholeAndStreamed) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.in), c.want);
    Sha256 h;  // uneven pieces cross the 64-byte block boundaries
    // Steps run 1, 4, 13, 40, 121, 364, then 1092 % 1000 + 1 = 93, and so on. The + 1 keeps a step
    // from being zero, which would loop forever, and std::min trims the last piece to what is
    // left.
    for (size_t i = 0, step = 1; i < c.in.size(); i += step, step = step * 3 % 1000 + 1)
      h.update(c.in.data() + i, std::min(step, c.in.size() - i));
    EXPECT_EQ(h.hex(), c.want);
    EXPECT_EQ(h.hex(), sha256Hex(""));  // digest starts the hash over
  }
}

struct Vector {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032, section 7.1.
const Vector kRFC8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e030"
     "3dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, RFC8032VectorsVerifyAndSignIdentically) {
  for (const auto& v : kRFC8032) {
    auto pub = hex(v.pub), msg = hex(v.msg), sig = hex(v.sig);
    EXPECT_TRUE(ed25519Verify(pub, msg, sig)) << v.sig;
    SigningKey k;
    // The copy takes exactly 32 bytes, so each seed in the table must have 64 hex digits. The
    // temporary vector lives until the end of this statement.
    std::memcpy(k.seed.data(), hex(v.seed).data(), 32);
    std::memcpy(k.pub.data(), pub.data(), 32);
    // Deriving the public key from the seed alone checks that half separately; the signature below
    // is made with the table's own key pair.
    auto derived = ed25519FromSeed(k.seed);
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->pub, k.pub);
    auto mine = ed25519Sign(k, msg);
    ASSERT_TRUE(mine) << mine.error().text();
    // Ed25519 signatures are deterministic, so a correct signer must reproduce the vector byte for
    // byte, not merely produce something that verifies.
    EXPECT_EQ(hexLower(mine->data(), 64), v.sig);
  }
}

TEST(Ed25519, AnyFlippedBitFails) {
  // This vector has a short but non-empty message, so all three parts get flipped: 32 + 2 + 64
  // bytes make 784 bits. With the first vector the message loop would have nothing to do.
  const auto& v = kRFC8032[2];
  auto pub = hex(v.pub), msg = hex(v.msg), sig = hex(v.sig);
  // The pointers refer to the very vectors passed to the verifier. The second XOR undoes the
  // first, so just one bit is wrong at a time; the check after the loop confirms that everything
  // was restored.
  for (auto* part : {&pub, &msg, &sig})
    for (size_t bit = 0; bit < part->size() * 8; ++bit) {
      (*part)[bit / 8] ^= uint8_t(1u << (bit % 8));
      EXPECT_FALSE(ed25519Verify(pub, msg, sig)) << "bit " << bit;
      (*part)[bit / 8] ^= uint8_t(1u << (bit % 8));
    }
  EXPECT_TRUE(ed25519Verify(pub, msg, sig));
}

TEST(Ed25519, WrongLengthsFail) {
  const auto& v = kRFC8032[1];
  auto pub = hex(v.pub), msg = hex(v.msg), sig = hex(v.sig);
  auto shortPub = pub, longSig = sig;
  shortPub.pop_back();
  longSig.push_back(0);
  EXPECT_FALSE(ed25519Verify(shortPub, msg, sig));
  EXPECT_FALSE(ed25519Verify(pub, msg, longSig));
  // Together with the 65-byte signature above, this 63-byte view tests both sides of the required
  // 64 bytes.
  EXPECT_FALSE(ed25519Verify(pub, msg, std::span(sig).first(63)));
}

TEST(Ed25519, WycheproofCases) {
  std::string path = cat(std::getenv("TARNOK_SOURCE_DIR") ? std::getenv("TARNOK_SOURCE_DIR") : ".",
                         "/tests/testdata/wycheproof/ed25519_test.json");
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str());
  int cases = 0;
  for (const auto& group : doc["testGroups"]) {
    auto pub = hex(group["publicKey"]["pk"].get<std::string>());
    for (const auto& t : group["tests"]) {
      ++cases;
      // Only the exact result "valid" counts as acceptance; any other label in the file means the
      // verifier must refuse.
      bool valid = t["result"] == "valid";
      EXPECT_EQ(ed25519Verify(pub, hex(t["msg"].get<std::string>()), hex(t["sig"].get<std::string>())),
                valid)
          << "tcId " << t["tcId"] << " " << t["comment"];
    }
  }
  // A fixed count catches a replaced or shortened file, which would otherwise pass while testing
  // less. Update it together with the test data.
  EXPECT_EQ(cases, 151);
}

TEST(Ed25519, GeneratedKeysSignAndMismatchedKeysRefuse) {
  auto a = ed25519Generate(), b = ed25519Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->pub, b->pub);
  std::string_view msg = "release manifest";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  auto sig = ed25519Sign(*a, bytes);
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_TRUE(ed25519Verify(a->pub, bytes, *sig));
  EXPECT_FALSE(ed25519Verify(b->pub, bytes, *sig));

  // Both halves are genuine but come from different pairs. The public key is hashed into an
  // Ed25519 signature, so signing has to notice the mismatch rather than return a result.
  SigningKey mixed{a->seed, b->pub};
  auto bad = ed25519Sign(mixed, bytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "crypto: the private key does not match its public key");
}

TEST(Ed25519, MessagesBeyond64KiB) {
  // A manifest of 20000 files is megabytes long.
  auto k = ed25519Generate();
  ASSERT_TRUE(k);
  std::vector<uint8_t> msg(3 << 20);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  auto sig = ed25519Sign(*k, msg);
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_TRUE(ed25519Verify(k->pub, msg, *sig));
  // Changing the last of the 3 MiB shows that the tail is covered too, which a check limited to
  // the first 64 KiB would miss.
  msg.back() ^= 1;
  EXPECT_FALSE(ed25519Verify(k->pub, msg, *sig));
}

TEST(Random, FillsWithFreshBytesFromManyThreads) {
  std::array<uint8_t, 32> out[4]{};
  std::vector<std::thread> ts;
  for (auto& o : out) ts.emplace_back([&o] { EXPECT_TRUE(randomBytes(o.data(), o.size())); });
  // The buffers may be read only after every thread has finished. The six pairwise comparisons
  // then also catch two buffers left at their initial zeros.
  for (auto& t : ts) t.join();
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(out[i], out[j]);
}

}  // namespace
}  // namespace tarnok::crypto
