/*
 * Parses RFC 3339 text into an instant and the offset it was written with, writes instants back as
 * text, and derives local dates from a fixed offset. Tables of fixed cases drive both directions.
 * The accepted range ends where a signed 64-bit count of nanoseconds since 1970 ends, in 1677 and
 * 2262.
 */
#include "core/rfc3339.hpp"

#include <gtest/gtest.h>

#include "core/time_zone.hpp"

namespace vorbellix::core::rfc3339 {
namespace {

using namespace std::chrono;

TEST(Rfc3339, ParsesAnyOffsetAndFraction) {
  struct Case {
    const char* name;
    const char* text;
    // Empty means the text must be rejected; offset_s is then not looked at.
    std::optional<std::int64_t> ms;
    std::int64_t offset_s;
  } cases[] = {
      {"utc spelled +00:00", "2024-01-01T00:00:00+00:00", 1704067200000, 0},
      {"one hour east", "2024-01-01T01:00:00+01:00", 1704067200000, 3600},
      {"half a second two hours east", "2025-03-01T12:00:00.5+02:00", 1740823200500, 7200},
      {"z and lower-case t", "2024-01-01t00:00:00z", 1704067200000, 0},
      {"west with minutes", "2023-12-31T18:30:00-05:30", 1704067200000, -19800},
      {"twelve fraction digits", "2024-01-01T00:00:00.123456789999Z", 1704067200123, 0},
      {"no offset", "2024-01-01T00:00:00", std::nullopt, 0},
      {"no such day", "2023-02-29T00:00:00Z", std::nullopt, 0},
      {"hour 24", "2024-01-01T24:00:00Z", std::nullopt, 0},
      {"empty fraction", "2024-01-01T00:00:00.Z", std::nullopt, 0},
      {"words", "yesterday", std::nullopt, 0},
      {"trailing text", "2024-01-01T00:00:00Z ", std::nullopt, 0},
      {"the last instant held", "2262-04-11T23:47:16.854775807Z", 9223372036854, 0},
      {"one nanosecond later", "2262-04-11T23:47:16.854775808Z", std::nullopt, 0},
      {"the last instant, written west of utc", "2262-04-11T23:47:16.854775807-00:01", std::nullopt, 0},
      {"the first instant held", "1677-09-21T00:12:43.145224192Z", -9223372036855, 0},
      {"one nanosecond earlier", "1677-09-21T00:12:43.145224191Z", std::nullopt, 0},
      {"the year 9999", "9999-12-31T23:59:59Z", std::nullopt, 0},
      {"the year 0000", "0000-01-01T00:00:00Z", std::nullopt, 0},
  };
  // The range is judged after the offset is applied: the last instant written with -00:01 lies a
  // minute later in UTC and is refused. The first instant held is -9223372036854.775808 ms, and
  // the expected -9223372036855 shows that unix_ms rounds down, not towards zero.
  for (const auto& c : cases) {
    const auto p = parse(c.text);
    ASSERT_EQ(p.has_value(), c.ms.has_value()) << c.name;
    if (!p) continue;
    EXPECT_EQ(unix_ms(p->instant), *c.ms) << c.name;
    EXPECT_EQ(p->offset.count(), c.offset_s) << c.name;
  }
}

TEST(Rfc3339, WritesTheShortestExactFraction) {
  const Instant base{milliseconds(1704067200000)};
  struct Case {
    const char* name;
    Instant t;
    seconds offset;
    const char* text;
  } cases[] = {
      {"whole seconds", base, seconds(0), "2024-01-01T00:00:00+00:00"},
      {"milliseconds", base + milliseconds(120), hours(1), "2024-01-01T01:00:00.120+01:00"},
      {"microseconds", base + microseconds(1), seconds(0), "2024-01-01T00:00:00.000001+00:00"},
      {"nanoseconds", base + nanoseconds(5), seconds(0), "2024-01-01T00:00:00.000000005+00:00"},
      {"west offset", base, -minutes(330), "2023-12-31T18:30:00-05:30"},
  };
  // Fractions come in groups of three digits, so 120 ms is written .120 and not .12, and whole
  // seconds get no fraction at all.
  for (const auto& c : cases) EXPECT_EQ(format(c.t, c.offset), c.text) << c.name;
  // This overload takes whole seconds, so it reaches the year 0000, which parse refuses above.
  EXPECT_EQ(format(sys_seconds{seconds{-62'167'219'200}}, 0, seconds(0)), "0000-01-01T00:00:00+00:00");
}

TEST(TimeZone, FixedZoneGivesLocalDates) {
  const FixedOffsetZone zone(hours(2));
  // Two hours east this is 23:30, still the 14th; the later instant is 00:30 on the 15th.
  const auto d = zone.local_date(sys_seconds{seconds{1741987800}});  // 2025-03-14T21:30:00Z
  EXPECT_EQ(d, date::year_month_day(date::year{2025}, date::month{3}, date::day{14}));
  const auto late = zone.local_date(sys_seconds{seconds{1741991400}});  // 22:30Z
  EXPECT_EQ(late, date::year_month_day(date::year{2025}, date::month{3}, date::day{15}));
}

}  // namespace
}  // namespace vorbellix::core::rfc3339
