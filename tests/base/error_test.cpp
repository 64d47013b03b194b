/*
 * Checks the error chain and the Result and Status types built on it. Wrapping adds text in front
 * while the inner error stays reachable, so a caller can still ask for its system number, its
 * typed record or its sentinel. An empty Error means no error and stays empty when wrapped.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace tarnok {
namespace {

// Deriving from ErrorRecord lets an error carry this data, which as<ErrThing>() later finds by
// type.
struct ErrThing : ErrorRecord {
  std::string path;
};

const Error ErrSentinel = Error::Sentinel("sentinel");

TEST(Error, WrapKeepsTextAndFindsPayloadsAnywhereInTheChain) {
  auto rec = std::make_shared<ErrThing>();
  rec->path = "a/b";
  Error base = Error::Record("thing failed", rec);
  Error os = Error::OS("write x: disk full", 112);
  Error chain = os.Wrap("apply").Wrap("pass");
  EXPECT_EQ(chain.text(), "pass: apply: write x: disk full");
  EXPECT_EQ(chain.osError(), 112);
  EXPECT_EQ(chain.as<ErrThing>(), nullptr);

  // WrapRaw joins the prefix as it stands, so the text brings its own colon and space. Wrap adds
  // them itself.
  Error withRec = base.WrapRaw("vydání: ").Wrap("outer");
  EXPECT_EQ(withRec.text(), "outer: vydání: thing failed");
  ASSERT_NE(withRec.as<ErrThing>(), nullptr);
  EXPECT_EQ(withRec.as<ErrThing>()->path, "a/b");
  EXPECT_FALSE(withRec.osError());

  // Wrapped takes the full text as given and adds nothing from the cause, which is why the cause's
  // words are put in by hand. The cause still supplies the number 112.
  Error around = Error::Wrapped("C:\\Hry: " + os.text() + ". Spusť znovu.", os);
  EXPECT_EQ(around.text(), "C:\\Hry: write x: disk full. Spusť znovu.");
  EXPECT_EQ(around.osError(), 112);
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  // A copy keeps the identity of the original, while a second sentinel with equal text is a
  // different error.
  Error same = ErrSentinel;
  Error lookalike = Error::Sentinel("sentinel");
  EXPECT_TRUE(ErrSentinel.Wrap("x").Wrap("y").is(ErrSentinel));
  EXPECT_TRUE(same.is(ErrSentinel));
  EXPECT_FALSE(lookalike.is(ErrSentinel));
  EXPECT_FALSE(Error().is(ErrSentinel));
  EXPECT_FALSE(Error().Wrap("x"));  // wrapping nothing is nothing
}

TEST(Result, CarriesValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("boom");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "boom");

  auto f = [](bool fail) -> Status {
    // On failure the macro returns the inner error from the lambda at once. On success it goes on
    // to the empty Status, which counts as ok.
    TARNOK_TRY(fail ? Result<int>(Error::New("inner")) : Result<int>(1));
    return {};
  };
  EXPECT_TRUE(f(false));
  EXPECT_EQ(f(true).error().text(), "inner");
}

}  // namespace
}  // namespace tarnok
