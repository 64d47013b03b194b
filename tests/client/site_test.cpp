/*
 * Runs tables of addresses through the client's address rules, for the site, for a mirror's base
 * and for links meant for a browser. Each row holds an input and the expected verdict, and one
 * loop per table compares them, so a new rule is covered by adding a row. Refused site addresses
 * are compared by their full message, while the other two tables look only at accept or refuse. A
 * further test ties the site rules to the client's constructor, which alters the address before it
 * is kept.
 */
#include "client/site.h"

#include <gtest/gtest.h>

#include "client/client.h"

namespace tarnok::client {
namespace {

// The two refusals ValidateSite may give: kShape for an address that is malformed or carries more
// than scheme, host and port, kHTTPS for a well-formed one whose scheme is not allowed for its
// host. The tables compare the text exactly, so rewording a message means changing it here too.
const std::string kShape = "web: očekávám HTTPS adresu bez cesty a přihlašovacích údajů";
const std::string kHTTPS = "web: vyžaduji HTTPS (HTTP jen pro místní test)";

TEST(ValidateSite, AddressRules) {
  struct Case {
    const char* site;
    std::string want;  // empty: accepted
  } cases[] = {
      {"https://tarnok.example", ""},
      {"https://tarnok.example:8443", ""},
      {"HTTPS://tarnok.example", ""},
      {"http://localhost:8080", ""},
      {"http://127.0.0.5", ""},
      {"http://127.0.0.1:9", ""},
      {"http://[::1]:8080", ""},
      {"https://[2001:db8::1]:443", ""},
      {"https://tarnok.example/", kShape},
      {"https://tarnok.example//", kShape},
      {"https://tarnok.example/api", kShape},
      {"https://tarnok.example?", kShape},
      {"https://tarnok.example?a=1", kShape},
      {"https://tarnok.example#top", kShape},
      {"https://user@tarnok.example", kShape},
      {"https://user:pw@tarnok.example", kShape},
      {"https:tarnok.example", kShape},
      {"tarnok.example", kShape},
      {"", kShape},
      {"https://", kShape},
      {"https://tar nok.example", kShape},
      {"https://tarnok.example:80x", kShape},
      {"https://[::1", kShape},
      {"https://tarnok.example\r\nX: y", kShape},
      {"http://LOCALHOST:8080", kHTTPS},
      {"http://localhost.evil.example", kHTTPS},
      {"http://localhostx", kHTTPS},
      {"http://10.0.0.1", kHTTPS},
      {"http://127.0.0.1.evil.example", kHTTPS},
      {"http://0127.0.0.1", kHTTPS},
      {"http://[::2]", kHTTPS},
      {"http://tarnok.example", kHTTPS},
      {"ftp://tarnok.example", kHTTPS},
      {"file://localhost", kHTTPS},
  };
  for (auto& c : cases) {
    auto st = ValidateSite(c.site);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.site << ": " << st.error().text();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which an accepted
      // address does not have.
      ASSERT_FALSE(st) << c.site;
      EXPECT_EQ(st.error().text(), c.want) << c.site;
    }
  }
}

// A mirror's base is joined to a blob's name as it is, so its shape must be exact.
TEST(ValidateMirror, BaseAddressRules) {
  struct Case {
    const char* base;
    bool ok;
  } cases[] = {
      {"https://cdn.example/", true},
      {"https://cdn.example/tarnok/blobs/", true},
      {"https://cdn.example:8443/a%20b/", true},
      {"HTTPS://cdn.example/", true},
      {"http://localhost:8080/", true},
      {"http://127.0.0.9/m/", true},
      {"http://[::1]:81/", true},
      {"https://cdn.example", false},           // no path: the name would join the host
      {"https://cdn.example/blobs", false},     // not ending in "/"
      {"http://cdn.example/", false},           // plain http beyond this machine
      {"http://LOCALHOST/", false},
      {"http://10.0.0.1/", false},
      {"ftp://cdn.example/", false},
      {"https://user:pw@cdn.example/", false},  // credentials
      {"https://cdn.example/?x=1/", false},
      {"https://cdn.example/#/", false},
      {"https://cdn.example/a b/", false},
      {"https://cdn.example/a\\b/", false},
      {"https://cdn.example/%zz/", false},
      {"https://cdn.example/\"/", false},
      {"https:/cdn.example/", false},
      {"//cdn.example/", false},
      {"", false},
  };
  for (auto& c : cases) {
    auto st = ValidateMirror(c.base);
    // The error text is read only when the check failed; an accepted base adds nothing to the
    // message.
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.base << (st ? "" : ": " + st.error().text());
  }
  // 1021 characters, each allowed and in the right shape, so only the length can be the reason for
  // refusal.
  EXPECT_FALSE(ValidateMirror("https://cdn.example/" + std::string(1000, 'a') + "/"));
}

TEST(ValidateSite, NewTrimsTrailingSlashesButTheRawTextFails) {
  // New strips all three slashes, so the same input fails as raw text and passes as c.Base: the
  // verdict depends on which of the two is checked.
  auto c = New("https://tarnok.example///", "UA");
  EXPECT_EQ(c.Base, "https://tarnok.example");
  EXPECT_FALSE(ValidateSite("https://tarnok.example///"));
  EXPECT_TRUE(ValidateSite(c.Base));
}

// Unlike the site check, a path, query and fragment are fine here, and so is the IPv4-mapped
// loopback address. An empty user part before "@" is still refused, as are spaces, quotes and bars
// anywhere in the address.
TEST(SafeBrowserURL, OnlyTheSiteRulesWithPathsAllowed) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://tarnok.example/Updater/BCDF-GHJK", true},
      {"https://tarnok.example/a?b=c#d", true},
      {"http://127.0.0.1:8080/Updater", true},
      {"http://[::1]:1/x", true},
      {"http://[::ffff:127.0.0.1]/x", true},
      {"HTTPS://Tarnok.example/", true},
      {"http://tarnok.example/Updater", false},
      {"https://user:pw@tarnok.example/", false},
      {"https://@tarnok.example/", false},
      {"javascript:alert(1)", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"mailto:a@b.c", false},
      {"https:tarnok.example/x", false},
      {"C:\\Windows\\notepad.exe", false},
      {"\\\\server\\share\\x.exe", false},
      {"https://tarnok.example/a b", false},
      {"https://tarnok.example/\"x", false},
      {"https://tarnok.example/a|b", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(safeBrowserURL(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace tarnok::client
