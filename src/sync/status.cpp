/*
 * Renders the sync status as text: enum values become fixed names, the whole status becomes one
 * JSON object, and a millisecond time becomes a UTC timestamp. Nothing here keeps state; each
 * function works from its arguments alone.
 */
#include "sync/status.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "core/json.hpp"

namespace vorbellix::sync {

namespace {

// Indexed by the numeric value of SyncPhase, so the order must match the enum; a phase added or
// moved there needs the same change here.
constexpr std::array<std::string_view, 9> kPhaseNames = {"off",    "enabling", "joining",        "idle", "pushing",
                                                          "pulling", "paused", "cursor_expired", "error"};
// Indexed by SyncFailure in the same way, from "revoked" at 0 to "keychain" at 11.
constexpr std::array<std::string_view, 12> kFailureNames = {
    "revoked", "signed_out", "sync_off", "key_missing", "bootstrap_expired", "quota", "clock_ahead", "offline",
    "server",  "rate_limited", "local",  "keychain"};

// 9999-12-31T23:59:59.999Z
constexpr std::int64_t kLastWritableMs = 253'402'300'799'999;

}  // namespace

std::string_view phase_name(SyncPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }
std::string_view failure_name(SyncFailure failure) { return kFailureNames[static_cast<std::size_t>(failure)]; }

std::string sync_status_json(const SyncStatus& s) {
  core::json::OrderedJson o = core::json::OrderedJson::object();
  o["state"] = std::string(phase_name(s.state));
  o["error_code"] = s.error_code ? core::json::OrderedJson(std::string(failure_name(*s.error_code))) : nullptr;
  o["last_sync_at"] = s.last_sync_at ? core::json::OrderedJson(*s.last_sync_at) : nullptr;
  const auto number = [](const std::optional<std::uint64_t>& v) {
    return v ? core::json::OrderedJson(*v) : core::json::OrderedJson(nullptr);
  };
  o["bytes_used"] = number(s.bytes_used);
  o["bytes_limit"] = number(s.bytes_limit);
  o["record_count"] = number(s.record_count);
  o["pending"] = s.pending;
  o["enabled"] = s.enabled;
  return core::json::compact(o);
}

std::string last_sync_text(std::int64_t unix_ms) {
  using namespace std::chrono;
  // Negative times become 1970-01-01T00:00:00.000Z, and the upper bound keeps the year at four
  // digits.
  const std::int64_t ms = std::clamp<std::int64_t>(unix_ms, 0, kLastWritableMs);
  const sys_time<milliseconds> t{milliseconds{ms}};
  // Splits the time into whole days and a remainder: 86,461,005 ms is day 1 plus 61,005 ms,
  // written 1970-01-02T00:01:01.005Z.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

}  // namespace vorbellix::sync
