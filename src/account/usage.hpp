#pragma once
// The usage ledger (words dictated and meetings started this week, and the uses not yet
// acknowledged), its file account-usage.json, its form in the account view, and the upload of
// the queued uses in batches of 50.
#include <filesystem>
#include <optional>
#include <string>

#include "account/usage_types.hpp"
#include "core/json_fwd.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::account::usage {

inline constexpr std::string_view kLedgerFile = "account-usage.json";
inline constexpr std::string_view kTarget = "vorbellix_lib::account::usage";
inline constexpr std::uint64_t kMaxEventCount = 5000;
inline constexpr std::size_t kBatch = 50;

// Monday 00:00:00 UTC of the week that holds `t`.
Instant week_start(Instant t);
// "2025-03-10T00:00:00Z" / "2025-03-12T09:15:02.417Z".
std::string utc_z(Instant t);

std::string write_week(const Week& w);
std::string write_ledger_text(const Ledger& l);
std::optional<Week> read_week(const core::json::Json& v);
std::optional<Ledger> read_ledger_text(std::string_view text);

std::filesystem::path ledger_path();
Ledger load_ledger(Runtime& rt, Instant now);
// Writes the snapshot to the file (temporary file and rename) and copies its week into the
// session (into the secret store at most once per 600 s).
void write_ledger(Runtime& rt, const Ledger& snapshot);
// Hands the snapshot to the ledger's one writer and returns at once.
void save_ledger_in_background(Runtime& rt, Ledger snapshot);

void record_usage(Runtime& rt, platform::Shell& app, UsageKind kind, std::uint64_t count);
Week current_week(Runtime& rt);

// The "usage" value of the account view.
core::json::OrderedJson usage_view(const Week& w);

// Uploads the queued uses while signed in; at most one upload runs at a time.
void send_usage(Runtime& rt, platform::Shell& app);
void spawn_upload(Runtime& rt, platform::Shell& app);

}  // namespace vorbellix::account::usage
