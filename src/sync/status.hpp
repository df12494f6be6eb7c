#pragma once
// The sync status: what sync does for the running profile and why it stopped if it did, with its
// JSON form (the answer of the status commands and the payload of "sync://state"). A plain value;
// the engine keeps the one live copy under its status lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::sync {

inline constexpr std::string_view kStateEvent = "sync://state";

enum class SyncPhase : std::uint8_t { Off, Enabling, Joining, Idle, Pushing, Pulling, Paused, CursorExpired, Error };
enum class SyncFailure : std::uint8_t {
  Revoked, SignedOut, SyncOff, KeyMissing, BootstrapExpired, Quota, ClockAhead, Offline, Server, RateLimited, Local,
  Keychain,
};

std::string_view phase_name(SyncPhase phase);
std::string_view failure_name(SyncFailure failure);

struct SyncStatus {
  SyncPhase state = SyncPhase::Off;
  std::optional<SyncFailure> error_code;
  std::optional<std::string> last_sync_at;
  std::optional<std::uint64_t> bytes_used;
  std::optional<std::uint64_t> bytes_limit;
  std::optional<std::uint64_t> record_count;
  std::uint64_t pending = 0;
  bool enabled = false;
  bool operator==(const SyncStatus&) const = default;
};

// {"state","error_code","last_sync_at","bytes_used","bytes_limit","record_count","pending","enabled"},
// compact, in that order, absent values as null.
std::string sync_status_json(const SyncStatus& status);

// "2026-03-01T10:20:00.000Z": milliseconds since 1970, three fractional digits always; a time past
// the year 9999 is written as that year's last millisecond.
std::string last_sync_text(std::int64_t unix_ms);

}  // namespace vorbellix::sync
