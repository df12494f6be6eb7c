#pragma once
// Sync ids: version-7 UUIDs (RFC 9562) in their 36-character lower-case hyphenated text. The first
// 48 bits are the row's creation time in Unix milliseconds, so ids sort by creation time.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorbellix_sync/error.hpp"

namespace vorbellix_sync {

// Fails for a time that needs more than 48 bits, or when the random source fails.
Result<std::string> new_sync_id(std::uint64_t unix_ms);

// The canonical text of a UUID written as 32 hex digits, hyphenated, braced or as a urn:uuid: URN,
// in any letter case.
Result<std::string> normalize_id(std::string_view text);

// Bytes from the operating system's random source.
Result<void> fill_random(std::span<std::uint8_t> out);

}  // namespace vorbellix_sync
