/*
 * Checks text helpers for quoting, encoding repair, base64, hex and case, then path cleaning,
 * mostly by comparing results with literals.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/paths.h"

namespace tarnok {
namespace {

// Valid UTF-8 letters stay readable, while control characters, stray bytes and U+2028 are escaped.
TEST(Strings, Quote) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Games", "\"C:\\\\Games\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"Příliš žluťoučký", "\"Příliš žluťoučký\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
  EXPECT_EQ(quoteList({"--cli", "--dir", "C:\\x"}), "[\"--cli\" \"--dir\" \"C:\\\\x\"]");
  EXPECT_EQ(quoteList({}), "[]");
}

TEST(Strings, UTF8AndUTF16RoundTripAndRepair) {
  std::string s = "Hra je aktuální – 😀";
  EXPECT_EQ(narrow(widen(s)), s);
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(validUTF8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(validUTF8("\xc3"), "\xEF\xBF\xBD");
  EXPECT_EQ(validUTF8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(narrow(widen("a\xff")), "a\xEF\xBF\xBD");
}

TEST(Strings, Base64AndHex) {
  struct {
    std::string plain, enc;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain.data(), c.plain.size()), c.enc);
    auto d = base64Decode(c.enc);
    ASSERT_TRUE(d) << c.enc;
    EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
  }
  // "Zh==" and "Zm9=" have the right length but leave non-zero bits beyond the last byte; "Zg=="
  // and "Zm8=" are the forms accepted above.
  for (auto bad : {"Zg=", "Zg", "Z===", "Zm9v!", "Zg==Zg==", "Zh==", "Zm9=", "Zm 9", "Zg=a", "===="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
  // The explicit length carries the zero byte through.
  EXPECT_EQ(hexLower("\x00\xab\xff", 3), "00abff");
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  EXPECT_EQ(hexDecode("00AbfF")->size(), 3u);
}

TEST(Strings, CaseAndTrim) {
  EXPECT_TRUE(equalFold("TarnokUpdater.EXE", "tarnokupdater.exe"));
  EXPECT_FALSE(equalFold("a", "ab"));
  // Only ASCII letters are lowered, so Č stays.
  EXPECT_EQ(toLower("AbČ"), "abČ");
  EXPECT_EQ(trimSpace("  \tano\r\n"), "ano");
  EXPECT_EQ(split("a/b//c", '/'), (std::vector<std::string>{"a", "b", "", "c"}));
}

// A ".." above a drive root is dropped, but a relative path keeps the surplus: a\..\..\b gives
// ..\b. The separator stays in "C:\", where it marks the root.
TEST(Paths, CleanWindowsPath) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"C:\\Games\\Tarnok\\", "C:\\Games\\Tarnok"},
      {"c:/games//tarnok/.", "c:\\games\\tarnok"},
      {"C:\\Games\\..\\..\\Tarnok", "C:\\Tarnok"},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"a\\..\\..\\b", "..\\b"},
      {"\\\\srv\\share\\x\\..\\y\\", "\\\\srv\\share\\y"},
      {"", "."},
  };
  for (auto& c : cases) EXPECT_EQ(cleanWindowsPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnok
