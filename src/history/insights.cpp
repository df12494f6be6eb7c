/*
 * Turns dictation rows into the Insights figures and their JSON. read_row converts one database
 * row into a Row, Tally::add folds it into running sums and maps, and Tally::finish sorts these
 * and derives the averages, percentiles and streak. finish moves the result out of the state, so a
 * Tally gives one answer and must not be fed afterwards. Application names are resolved in finish
 * through AppNameCache; desktop_entry_name has the signature its lookup expects.
 */
#include "history/insights.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/rfc3339.hpp"
#include "core/try.hpp"
#include "history/entries.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::history::insights {

namespace {

using core::json::Json;
using core::json::OrderedJson;

// A non-negative JSON integer, its low 32 bits.
std::optional<std::uint32_t> whole_ms(const Json& v) {
  // A fraction such as 12.0 is neither kind of number tested here, so it counts as missing, as a
  // string or null does.
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(i));
  }
  return std::nullopt;
}

// 1-based position min(n, max(ceil(n * q), 1)) of the sorted list.
std::optional<std::uint32_t> percentile(const std::vector<std::uint32_t>& sorted, double q) {
  if (sorted.empty()) return std::nullopt;
  const auto n = sorted.size();
  // The caller sorts ascending. With ten values, q = 0.95 gives ceil(9.5) = 10, the largest, and q
  // = 0.5 gives the fifth; the clamps keep pos - 1 inside the list.
  auto pos = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * q));
  pos = std::min(n, std::max<std::size_t>(pos, 1));
  return sorted[pos - 1];
}

std::string day_text(date::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// The Monday on or before the day.
date::local_days week_of(date::local_days day) {
  // Weekday subtraction is circular and yields 0 to 6 days: a Monday stays put, a Sunday goes back
  // six days.
  const date::weekday wd{day};
  return day - (wd - date::Monday);
}

// The suffix is cut before the trimming, so "Notes.app " with a trailing space keeps it. A name
// with nothing left counts as no name.
std::optional<std::string> clean_name(std::optional<std::string> raw) {
  if (!raw) return std::nullopt;
  std::string_view s = *raw;
  if (s.size() >= 4 && s.substr(s.size() - 4) == ".app") s.remove_suffix(4);
  s = text::trim(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Desktop entries hold a few kilobytes.
constexpr std::size_t kMaxDesktopEntryBytes = 1u << 20;

// The id becomes a file name under applications/: a slash would lead into another folder and a NUL
// would end the path early.
bool plain_file_stem(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

}  // namespace

Timings read_timings(std::string_view text) {
  Timings t;
  auto doc = core::json::parse(text);
  if (!doc || !doc->is_object()) return t;
  if (auto it = doc->find("recording"); it != doc->end()) t.recording = whole_ms(*it);
  std::uint32_t sum = 0;
  for (const char* member : {"arming", "prepare", "stt", "polish", "inject"}) {
    auto it = doc->find(member);
    if (it == doc->end()) continue;
    if (auto ms = whole_ms(*it)) sum += *ms;
  }
  // A row without stage times leaves latency unset, so it does not pull the percentiles towards 0.
  // With stt 300 and polish 450 alone, latency is 750.
  if (sum != 0) t.latency = sum;
  return t;
}

// The indexes are positions in kQuery's SELECT list, so both must change together.
sqlite::Result<Row> read_row(const sqlite::Row& row, const core::TimeZone& zone, date::local_seconds now) {
  Row r;
  auto created = VX_TRY(lenient_text(row, 0));
  auto raw = VX_TRY(lenient_text(row, 1));
  auto polished = VX_TRY(lenient_opt_text(row, 2));
  auto app = VX_TRY(lenient_opt_text(row, 3));
  auto latency = VX_TRY(lenient_opt_text(row, 4));
  auto cost = VX_TRY(lenient_opt_real(row, 5));
  auto provider = VX_TRY(lenient_opt_text(row, 6));

  if (auto parsed = core::rfc3339::parse(created)) {
    // Days, weeks and months are counted in local time: 23:30Z falls on the next day in a zone at
    // +02:00.
    r.time = zone.to_local(std::chrono::floor<std::chrono::seconds>(parsed->instant));
  } else {
    r.time = now;
  }
  // Only a missing polished text falls back to the raw one; an empty one is kept.
  r.text = polished ? std::move(*polished) : std::move(raw);
  r.app = std::move(app);
  if (latency) r.timings = read_timings(*latency);
  r.cost = cost;
  r.provider = std::move(provider);
  return r;
}

struct Tally::State {
  date::year_month_day today;
  // Partly built during add: top_apps stands in order of first appearance until finish sorts it.
  Insights out;
  std::uint64_t recorded_ms = 0;
  // Words of rows with a non-zero recording time only, so that untimed rows do not inflate the
  // speed.
  std::uint64_t timed_words = 0;
  std::unordered_map<std::int64_t, std::uint64_t> days;  // local day number -> words
  // Bundle id to position in out.top_apps, valid until finish sorts that list.
  std::unordered_map<std::string, std::size_t> app_index;
  std::unordered_map<std::string, double> spend;
  std::vector<std::uint32_t> latencies;
  std::vector<std::int64_t> weeks;  // local day number of each distinct Monday
  // Starts at a value no real week has, so the first row always records its week.
  std::int64_t last_week = std::numeric_limits<std::int64_t>::min();
};

Tally::Tally(date::year_month_day today) : s_(std::make_unique<State>()) { s_->today = today; }
// Defined here because unique_ptr's deleter needs the complete State.
Tally::~Tally() = default;

void Tally::add(const Row& r) {
  State& s = *s_;
  ++s.out.total_dictations;
  const std::uint64_t words = text::count_words(r.text);
  s.out.total_words += words;
  if (r.timings.recording) {
    s.recorded_ms += *r.timings.recording;
    if (*r.timings.recording != 0) s.timed_words += words;
  }
  const auto day = std::chrono::floor<date::days>(r.time);
  // A dictation without words still creates its day, so words_per_day can hold a day with 0.
  s.days[day.time_since_epoch().count()] += words;
  const std::int64_t week = week_of(day).time_since_epoch().count();
  if (week != s.last_week) {
    s.weeks.push_back(week);
    s.last_week = week;
  }
  if (r.app) {
    // The size is taken before the push_back, so it is the position the new element gets.
    auto [it, added] = s.app_index.try_emplace(*r.app, s.out.top_apps.size());
    if (added) s.out.top_apps.push_back(AppUse{*r.app, std::nullopt, 0, 0});
    AppUse& use = s.out.top_apps[it->second];
    ++use.dictations;
    use.words += words;
  }
  if (r.timings.latency) s.latencies.push_back(*r.timings.latency);
  // The month is that of the local day. The total grows with the same rows as the per-provider
  // sums.
  if (r.cost && *r.cost > 0) {
    const date::year_month_day ymd{day};
    if (ymd.year() == s.today.year() && ymd.month() == s.today.month()) {
      s.spend[r.provider.value_or("unknown")] += *r.cost;
      s.out.spend_this_month_total += *r.cost;
    }
  }
}

Insights Tally::finish(AppNameCache& names, const AppNameLookup& lookup) {
  State& s = *s_;
  Insights out = std::move(s.out);
  // 150 words in 90000 ms are 1.5 minutes, so 100 words per minute. Without recorded time the
  // average stays unset and nothing is divided by 0.
  if (s.recorded_ms != 0) {
    const double wpm = static_cast<double>(s.timed_words) / (static_cast<double>(s.recorded_ms) / 60000.0);
    out.average_wpm = static_cast<std::uint32_t>(std::round(wpm));
  }

  // std::unique drops only neighbouring duplicates and binary_search needs order, so the sort
  // comes first.
  std::sort(s.weeks.begin(), s.weeks.end());
  s.weeks.erase(std::unique(s.weeks.begin(), s.weeks.end()), s.weeks.end());
  if (!s.weeks.empty()) {
    const auto has = [&](std::int64_t w) { return std::binary_search(s.weeks.begin(), s.weeks.end(), w); };
    std::int64_t week = week_of(date::local_days{s.today}).time_since_epoch().count();
    // A current week without dictations does not break the streak; counting then starts at the
    // week before. Dictations in the two previous weeks but none in this one give 2.
    if (!has(week)) week -= 7;
    while (has(week)) {
      ++out.streak_weeks;
      week -= 7;
    }
  }

  std::vector<std::pair<std::int64_t, std::uint64_t>> ordered(s.days.begin(), s.days.end());
  std::sort(ordered.begin(), ordered.end());
  out.words_per_day.reserve(ordered.size());
  for (const auto& [day, words] : ordered) {
    out.words_per_day.push_back({day_text(date::year_month_day{date::local_days{date::days{day}}}), words});
  }

  // Bundle ids are unique in this list, so the tie-break makes the order independent of the rows'
  // order.
  std::sort(out.top_apps.begin(), out.top_apps.end(), [](const AppUse& a, const AppUse& b) {
    if (a.words != b.words) return a.words > b.words;
    return a.app_bundle_id < b.app_bundle_id;
  });
  for (AppUse& use : out.top_apps) use.app_name = names.display_name(use.app_bundle_id, lookup);

  std::sort(s.latencies.begin(), s.latencies.end());
  out.latency_p50_ms = percentile(s.latencies, 0.5);
  out.latency_p95_ms = percentile(s.latencies, 0.95);

  for (auto& [provider, usd] : s.spend) out.spend_this_month.push_back({provider, usd});
  // The map has no fixed order; the provider name settles equal sums.
  std::sort(out.spend_this_month.begin(), out.spend_this_month.end(), [](const Spend& a, const Spend& b) {
    if (a.usd != b.usd) return a.usd > b.usd;
    return a.provider < b.provider;
  });
  return out;
}

// Row order affects at most the rounding of the cost sums, since finish sorts the lists it gives
// out.
Insights compute(const std::vector<Row>& rows, date::year_month_day today, AppNameCache& names,
                 const AppNameLookup& lookup) {
  Tally tally(today);
  for (const Row& r : rows) tally.add(r);
  return tally.finish(names, lookup);
}

OrderedJson to_json(const Insights& in) {
  // A missing figure is written as null, so its key is still present.
  const auto opt = [](const std::optional<std::uint32_t>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson o = OrderedJson::object();
  o["total_dictations"] = in.total_dictations;
  o["total_words"] = in.total_words;
  o["average_wpm"] = opt(in.average_wpm);
  o["streak_weeks"] = in.streak_weeks;
  OrderedJson days = OrderedJson::array();
  for (const auto& d : in.words_per_day) {
    OrderedJson e = OrderedJson::object();
    e["day"] = d.day;
    e["words"] = d.words;
    days.push_back(std::move(e));
  }
  o["words_per_day"] = std::move(days);
  OrderedJson apps = OrderedJson::array();
  for (const auto& a : in.top_apps) {
    OrderedJson e = OrderedJson::object();
    e["app_bundle_id"] = a.app_bundle_id;
    e["app_name"] = a.app_name ? OrderedJson(*a.app_name) : OrderedJson(nullptr);
    e["words"] = a.words;
    e["dictations"] = a.dictations;
    apps.push_back(std::move(e));
  }
  o["top_apps"] = std::move(apps);
  o["latency_p50_ms"] = opt(in.latency_p50_ms);
  o["latency_p95_ms"] = opt(in.latency_p95_ms);
  OrderedJson spend = OrderedJson::array();
  for (const auto& s : in.spend_this_month) {
    OrderedJson e = OrderedJson::object();
    e["provider"] = s.provider;
    e["usd"] = s.usd;
    spend.push_back(std::move(e));
  }
  o["spend_this_month"] = std::move(spend);
  o["spend_this_month_total"] = in.spend_this_month_total;
  return o;
}

std::optional<std::string> AppNameCache::display_name(const std::string& bundle_id, const AppNameLookup& lookup) {
  {
    // The lock is released during the lookup, so a slow one does not hold up other ids.
    std::lock_guard<std::mutex> l(mutex_);
    if (auto it = names_.find(bundle_id); it != names_.end()) return it->second;
  }
  std::optional<std::string> name = lookup ? clean_name(lookup(bundle_id)) : std::nullopt;
  std::lock_guard<std::mutex> l(mutex_);
  // If two threads looked up the same id, the first stored name wins and both return it. A missing
  // name is stored too, even when `lookup` was empty, and is not asked for again.
  return names_.try_emplace(bundle_id, std::move(name)).first->second;
}

std::optional<std::string> desktop_entry_name(const std::string& bundle_id) {
  if (!plain_file_stem(bundle_id)) return std::nullopt;
  // The user's own data folder comes first, so its entry wins over the system-wide ones.
  std::vector<std::filesystem::path> roots{core::paths::data_home()};
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string_view one = list.substr(0, colon);
    if (!one.empty()) roots.emplace_back(std::string(one));
    // Without this break, npos + 1 would wrap to 0, remove nothing and repeat the last folder
    // forever.
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  for (const auto& root : roots) {
    // Only a regular file of entry size is read: a FIFO or a device in an entry's place is passed
    // over without blocking.
    auto text = core::fs::read_file(root / "applications" / (bundle_id + ".desktop"), kMaxDesktopEntryBytes);
    if (!text) continue;
    bool in_entry = false;
    for (std::string_view rest = *text; !rest.empty();) {
      const auto lf = rest.find('\n');
      const std::string_view line = rest.substr(0, lf);
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
      if (!line.empty() && line.front() == '[') {
        // Other groups, such as desktop actions, carry a Name of their own, which must not be
        // taken.
        in_entry = line == "[Desktop Entry]";
        continue;
      }
      // Localized keys such as "Name[de]=" do not match. A file without a Name in this group sends
      // the search on to the next folder.
      if (in_entry && line.starts_with("Name=")) return std::string(line.substr(5));
    }
  }
  return std::nullopt;
}

}  // namespace vorbellix::history::insights
