#pragma once
// RFC 3339 date-time texts. Stored times are written with a numeric offset (UTC as +00:00, never
// Z) and a fraction of a second only when it is not zero, in the fewest of 3, 6 or 9 digits that
// hold it exactly; the reader accepts any offset, Z, and any number of fraction digits.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::core::rfc3339 {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Parsed {
  Instant instant;               // the moment, in UTC
  std::chrono::seconds offset{};  // the offset the text was written with
};

// "2024-01-01T01:00:00.5+01:00", "2024-01-01T00:00:00Z"; "T" may be "t" or a space, "Z" may be
// "z". Fraction digits past the ninth are dropped. A moment outside what an Instant holds
// (before 1677-09-21T00:12:43.145224192Z or after 2262-04-11T23:47:16.854775807Z) gives none.
std::optional<Parsed> parse(std::string_view text);

// The instant as seen at `offset` from UTC ("+01:00"); the offset is whole minutes.
std::string format(Instant t, std::chrono::seconds offset);
inline std::string format_utc(Instant t) { return format(t, std::chrono::seconds{0}); }
// The same for whole seconds plus a fraction in nanoseconds (0 to 999,999,999), for instants
// beyond the range of a nanosecond count (years 0000 to 9999).
std::string format(std::chrono::sys_seconds t, std::int64_t nanos, std::chrono::seconds offset);

// Milliseconds since 1970: whole seconds times 1000 plus the whole milliseconds of the fraction.
inline std::int64_t unix_ms(Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

}  // namespace vorbellix::core::rfc3339
