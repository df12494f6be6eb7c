#pragma once
// Sync ids: version-7 UUIDs (RFC 9562) in their 36-character lower-case hyphenated text. The first
// 48 bits are the row's creation time in Unix milliseconds, so ids sort by creation time. Also the
// node id of a device, the hybrid logical clock stamps every record version carries, the text
// normalisation of dictionary keys, and the random source.
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorbellix_sync/error.hpp"

namespace vorbellix_sync {

// Fails for a time that needs more than 48 bits, or when the random source fails.
[[nodiscard]] Result<std::string> new_sync_id(std::uint64_t unix_ms);

// The canonical text of a UUID written as 32 hex digits, hyphenated, braced or as a urn:uuid: URN,
// in any letter case.
[[nodiscard]] Result<std::string> normalize_id(std::string_view text);

// The value of the first 8 hex digits (either case) of a device id; the rest is ignored.
[[nodiscard]] Result<std::uint32_t> parse_node_id(std::string_view text);

// A hybrid logical clock stamp. Ordered by ms, then counter, then node; the text form is
// "<13 decimal digits>-<4 hex>-<8 hex>", 27 characters, lower-case hex.
struct Hlc {
  std::uint64_t ms = 0;  // below 10^13
  std::uint16_t counter = 0;
  std::uint32_t node = 0;

  auto operator<=>(const Hlc&) const = default;
};
inline constexpr std::size_t kHlcTextSize = 27;
inline constexpr std::uint64_t kHlcMsLimit = 10'000'000'000'000ULL;

[[nodiscard]] Result<Hlc> parse_hlc(std::string_view text);
[[nodiscard]] Result<std::string> format_hlc(const Hlc& hlc);

// NFKC, full lower-casing, white-space runs folded to one space and trimmed. Ill-formed UTF-8
// reads as U+FFFD.
std::string normalize_text(std::string_view text);

// Bytes from the operating system's random source.
[[nodiscard]] Result<void> fill_random(std::span<std::uint8_t> out);

// The 16 bytes as 8-4-4-4-12 lower-case hex.
std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

}  // namespace vorbellix_sync
