/*
 * Reads and writes date-time texts. Parsing checks the fixed first 19 characters by position, then
 * moves one cursor through the optional fraction and the mandatory offset, which must end exactly
 * at the end of the text. The local time minus the offset becomes a 64-bit nanosecond count, and
 * failure at a step gives none. Formatting goes the other way: it splits an instant into whole
 * seconds and a fraction, shifts the seconds by the offset and prints the calendar fields.
 */
#include "core/rfc3339.hpp"

#include <date/date.h>
#include <fmt/format.h>

namespace vorbellix::core::rfc3339 {

namespace {

// Reads exactly `n` ASCII digits, with no sign or space; `out` is written only on success. The
// length check comes first, so true also proves that those positions exist.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// An optional ".digits" at `pos`, as nanoseconds (digits past the ninth are dropped); false for a dot
// without digits.
bool read_fraction(std::string_view s, std::size_t& pos, std::int64_t& nanos) {
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (kept < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == first) return false;
    // Scales to nanoseconds: ".5" leaves nanos 5 and kept 1, and eight multiplications give
    // 500,000,000.
    for (; kept < 9; ++kept) nanos *= 10;
  }
  return true;
}

// "Z" or "+hh:mm" / "-hh:mm" at `pos`.
bool read_offset(std::string_view s, std::size_t& pos, std::chrono::seconds& offset) {
  if (pos >= s.size()) return false;
  const char z = s[pos];
  if (z == 'Z' || z == 'z') {
    ++pos;
  } else if (z == '+' || z == '-') {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return false;
    if (oh > 23 || om > 59) return false;
    offset = std::chrono::hours{oh} + std::chrono::minutes{om};
    if (z == '-') offset = -offset;
    pos += 6;
  } else {
    return false;
  }
  return true;
}

// The instant of `secs` seconds and `nanos` since the epoch; none outside what 64 bits of nanoseconds hold.
std::optional<Instant> instant_of(std::int64_t secs, std::int64_t nanos) {
  // An instant counts nanoseconds in 64 bits, which hold 1677-09-21 to 2262-04-11; a text outside
  // that span is no instant.
  // Before 1970 the fraction is borrowed from the next second first, so the earliest instant's
  // whole seconds still fit.
  std::int64_t frac = nanos;
  // For the earliest instant, -9223372037 s with 145,224,192 ns becomes -9223372036 s with
  // -854,775,808 ns; multiplying the unadjusted seconds would already overflow.
  if (secs < 0 && frac > 0) {
    ++secs;
    frac -= 1'000'000'000;
  }
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, frac, &ns))
    return std::nullopt;
  return Instant{std::chrono::nanoseconds{ns}};
}

}  // namespace

std::optional<Parsed> parse(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test must precede the indexing: with 19 characters present, the fixed separators up
  // to s[16] can be read without further checks.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  // `ok()` refuses days the month lacks, such as February 30; a second of 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (!read_fraction(s, pos, nanos)) return std::nullopt;
  std::chrono::seconds offset{0};
  if (!read_offset(s, pos, offset)) return std::nullopt;
  if (pos != s.size()) return std::nullopt;

  const std::chrono::seconds local = date::sys_days{ymd}.time_since_epoch() + std::chrono::hours{hour} +
                                     std::chrono::minutes{minute} + std::chrono::seconds{second};
  // A positive offset is ahead of UTC, so it is subtracted: 01:00:00+01:00 becomes 00:00:00 UTC.
  const std::optional<Instant> instant = instant_of((local - offset).count(), nanos);
  if (!instant) return std::nullopt;
  Parsed p;
  p.instant = *instant;
  p.offset = offset;
  return p;
}

std::string format(Instant t, std::chrono::seconds offset) {
  // Floor, not truncation, keeps the fraction non-negative before 1970: -0.5 s splits into -1 s
  // and 500,000,000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return format(secs, (t - secs).count(), offset);
}

std::string format(std::chrono::sys_seconds t, std::int64_t nanos, std::chrono::seconds offset) {
  const auto wall = t + offset;
  const auto day = std::chrono::floor<date::days>(wall);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{wall - day};
  std::string fraction;
  // Tries the coarsest unit first: 500,000,000 gives ".500", 1,000 gives ".000001" and 1,500 gives
  // ".000001500".
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(offset).count();
  // The sign is printed apart from the digits, since dividing -90 directly would give -1 and -30
  // instead of "-01:30".
  const long long abs_min = minutes < 0 ? -minutes : minutes;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), fraction, minutes < 0 ? '-' : '+', abs_min / 60,
                     abs_min % 60);
}

}  // namespace vorbellix::core::rfc3339
