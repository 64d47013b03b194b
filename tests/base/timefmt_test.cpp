/*
 * Checks RFC 3339 text against Unix seconds in both directions, with nullopt for refused input.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace tarnok {
namespace {

// Offsets are subtracted, so 20:30+02:00 equals 18:30Z, and fractions are cut off. Lower-case t
// and z, a missing zone and trailing text are refused.
TEST(Time, ParseRFC3339) {
  struct {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T18:30:00Z", 1714588200},
      {"2024-05-01T20:30:00+02:00", 1714588200},
      {"2024-05-01T18:30:00.123456789Z", 1714588200},
      {"2024-05-01t18:30:00z", std::nullopt},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01 18:30:00Z", std::nullopt},
      {"2024-05-01T18:30:00", std::nullopt},
      {"2024-05-01T18:30:00.Z", std::nullopt},
      {"2024-05-01T18:30:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parseRFC3339(c.in), c.want) << c.in;
}

TEST(Time, FormatRoundTrips) {
  for (int64_t t : {int64_t{0}, int64_t{1714588200}, int64_t{951782400}, int64_t{4102444799}}) {
    std::string s = formatRFC3339(t);
    // An empty optional never equals t, so a failed parse fails here as well.
    EXPECT_EQ(parseRFC3339(s), t) << s;
  }
  EXPECT_EQ(formatRFC3339(1714588200), "2024-05-01T18:30:00Z");
}

}  // namespace
}  // namespace tarnok
