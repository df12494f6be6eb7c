#pragma once
// Dictation insights: totals, speaking speed, the week streak, words per day, top applications,
// latency percentiles and this month's language-model spend, all from one pass over `entries`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <date/date.h>

#include "core/json_fwd.hpp"
#include "core/time_zone.hpp"
#include "history/db.hpp"

namespace vorbellix::history::insights {

inline constexpr std::string_view kQuery =
    "SELECT created_at, raw_text, polished_text, app_bundle_id,\n"
    "                    latency_ms_json, cost_usd, llm_provider\n"
    "             FROM entries\n"
    "             ORDER BY created_at ASC, id ASC";

struct Timings {
  std::optional<std::uint32_t> recording;  // milliseconds of speech recorded
  std::optional<std::uint32_t> latency;    // arming + prepare + stt + polish + inject; none when 0
};
// From a latency_ms_json text; neither for text that is not a JSON object.
Timings read_timings(std::string_view latency_ms_json);

struct Row {
  date::local_seconds time;  // local wall time
  std::string text;          // polished_text, else raw_text
  std::optional<std::string> app;
  Timings timings;
  std::optional<double> cost;
  std::optional<std::string> provider;
};
// Columns of kQuery; `now` stands in for a created_at that does not parse.
[[nodiscard]] sqlite::Result<Row> read_row(const sqlite::Row& row, const core::TimeZone& zone, date::local_seconds now);

struct DayWords {
  std::string day;
  std::uint64_t words = 0;
};
struct AppUse {
  std::string app_bundle_id;
  std::optional<std::string> app_name;
  std::uint64_t words = 0;
  std::uint32_t dictations = 0;
};
struct Spend {
  std::string provider;
  double usd = 0.0;
};
struct Insights {
  std::uint32_t total_dictations = 0;
  std::uint64_t total_words = 0;
  std::optional<std::uint32_t> average_wpm;
  std::uint32_t streak_weeks = 0;
  std::vector<DayWords> words_per_day;
  std::vector<AppUse> top_apps;
  std::optional<std::uint32_t> latency_p50_ms;
  std::optional<std::uint32_t> latency_p95_ms;
  std::vector<Spend> spend_this_month;
  double spend_this_month_total = 0.0;
};

// The system's display name for a bundle id, before the ".app" and white-space trimming.
using AppNameLookup = std::function<std::optional<std::string>(const std::string& bundle_id)>;

// The display names of bundle ids as looked up so far (a failed lookup is kept as no name). The
// application keeps one for its whole run, so each id is asked for once.
class AppNameCache {
 public:
  // The name through the cache; a looked-up name loses a final ".app" and surrounding white space.
  std::optional<std::string> display_name(const std::string& bundle_id, const AppNameLookup& lookup);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::optional<std::string>> names_;
};

// One pass over the rows in query order; `today` is the current local date.
class Tally {
 public:
  explicit Tally(date::year_month_day today);
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;
  ~Tally();
  void add(const Row& row);
  // Sorts the lists; application names go through `names`, asking `lookup` once per bundle id.
  Insights finish(AppNameCache& names, const AppNameLookup& lookup);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

Insights compute(const std::vector<Row>& rows, date::year_month_day today, AppNameCache& names,
                 const AppNameLookup& lookup);

// The answer object, keys in their fixed order.
core::json::OrderedJson to_json(const Insights& in);


// The Name of the desktop entry <bundle id>.desktop in the XDG application folders.
std::optional<std::string> desktop_entry_name(const std::string& bundle_id);

}  // namespace vorbellix::history::insights
