#pragma once
// The dictionary suggestion commands: the corrections the edit watch kept with recent dictations,
// tallied into suggestions; accepting one as a term or a replacement; turning one down for good.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/clock.hpp"
#include "core/json_fwd.hpp"
#include "history/db.hpp"
#include "settings/running.hpp"

namespace vorbellix::commands::dictionary_commands {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::commands";
// The newest rows with corrections that one tally reads.
inline constexpr std::int64_t kScannedRows = 500;

struct Services {
  settings::RunningSettings running;
  history::HistoryLock& history;
  // Sends "dictionary://suggestions" with a null payload to every web view.
  std::function<void()> announce;
  // The clock of the run; a dismissal is stamped with its time.
  const core::Clock& clock;
};

// One row of the scan, newest first.
struct CorrectedRow {
  std::string created_at;
  std::string corrections;  // the stored JSON text
};

// (folded trimmed `from`, trimmed `to`).
using PairKey = std::pair<std::string, std::string>;

struct Suggestion {
  std::string from;
  std::string to;
  std::uint32_t seen = 0;
  std::string last_seen;
  bool operator==(const Suggestion&) const = default;
};

// The identity of a learned pair: the `from` side ignores case and ё against е, the `to` side
// keeps every character as the user wrote it.
PairKey pair_key(std::string_view from, std::string_view to);

// Tallies the rows (newest first) into suggestions, leaves out what was dismissed or what the
// dictionary already covers, and ranks them: most sightings, then newest, then `to` in byte order.
std::vector<Suggestion> merge_dictionary_corrections(const std::vector<CorrectedRow>& rows,
                                                     const std::set<PairKey>& dismissed,
                                                     const settings::Dictionary& dictionary);

// The suggestions over an open history store.
[[nodiscard]] history::Result<std::vector<Suggestion>> scan_suggestions(history::HistoryDb& h, const settings::Dictionary& dictionary);

core::json::OrderedJson suggestions_json(const std::vector<Suggestion>& suggestions);

[[nodiscard]] PageAnswer dictionary_suggestions(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer accept_dictionary_suggestion(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer dismiss_dictionary_suggestion(Services& svc, const core::json::Json& args);

}  // namespace vorbellix::commands::dictionary_commands
