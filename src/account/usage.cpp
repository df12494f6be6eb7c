/*
 * Counts words and meetings per week for the running profile and uploads the recorded events to
 * the account service. record_usage adds to the in-memory ledger under its lock, then hands a
 * snapshot to a background writer and starts an upload. The writer saves the ledger file and
 * copies the week's totals into the session record; load_ledger merges both at first use.
 * send_usage sends the queue in batches and drops events once they are acknowledged, so unsent
 * ones wait for a later run. The ledger lock is not held during file writes or requests.
 */
#include "account/usage.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include "account/session.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace vorbellix::account::usage {

namespace {

using core::json::Json;
using core::json::OrderedJson;
using std::chrono::nanoseconds;

// kind_name indexes this by the enum value, so the order must follow UsageKind; read_ledger_text
// compares the same spellings.
constexpr std::string_view kKindNames[] = {"dictation", "meeting"};
constexpr auto kMirrorPeriod = std::chrono::seconds(600);

std::string_view kind_name(UsageKind k) { return kKindNames[static_cast<int>(k)]; }

std::optional<Instant> read_instant(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  auto p = core::rfc3339::parse(v.get<std::string>());
  if (!p) return std::nullopt;
  return p->instant;
}

// Takes whole numbers from 0 up: 7 reads, while -1, 7.0 and "7" give nothing.
std::optional<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

Instant now_instant(const Runtime& rt) { return std::chrono::time_point_cast<nanoseconds>(rt.clock->now()); }

// With the ledger lock held.
Ledger& loaded(Runtime& rt, Instant now) {
  auto& store = rt.ledger;
  if (!store.ledger) store.ledger = load_ledger(rt, now);
  const Instant start = week_start(now);
  // Only a start in an earlier week resets the totals, so a clock set back leaves them alone. The
  // queue is kept, and last week's unsent events can still go out.
  if (store.ledger->week.week_start < start) store.ledger->week = Week{start, 0, 0};
  return *store.ledger;
}

OrderedJson week_json(const Week& w) {
  return OrderedJson{{"week_start", utc_z(w.week_start)}, {"words", w.words}, {"meetings", w.meetings}};
}

OrderedJson event_json(const Event& e, bool alphabetical) {
  if (alphabetical)
    return OrderedJson{{"at", utc_z(e.at)}, {"count", e.count}, {"id", e.id}, {"kind", kind_name(e.kind)}};
  return OrderedJson{{"id", e.id}, {"kind", kind_name(e.kind)}, {"count", e.count}, {"at", utc_z(e.at)}};
}

std::string plus_zero(Instant t) { return core::rfc3339::format_utc(t); }

void write_file_now(const Ledger& snapshot) {
  // Whole file through a temporary file and a rename, so the file always holds one snapshot.
  (void)core::fs::create_dirs(ledger_path().parent_path());
  // Nobody waits on this write; the next snapshot writes the whole file again.
  (void)core::fs::write_atomic(ledger_path(), write_ledger_text(snapshot));
}

}  // namespace

Instant week_start(Instant t) {
  const auto day = std::chrono::floor<date::days>(t);
  const date::weekday wd{day};
  // c_encoding counts from Sunday as 0: Wednesday is 3, and (3 + 6) % 7 = 2 days back to Monday;
  // Sunday gives 6. The time of day is already floored away, so the week starts on Monday at 00:00
  // UTC.
  const unsigned since_monday = (wd.c_encoding() + 6) % 7;
  return std::chrono::time_point_cast<nanoseconds>(day - date::days(since_monday));
}

std::string utc_z(Instant t) {
  std::string s = core::rfc3339::format_utc(t);
  if (s.ends_with("+00:00")) s.replace(s.size() - 6, 6, "Z");
  return s;
}

std::string write_week(const Week& w) { return week_json(w).dump(); }

std::string write_ledger_text(const Ledger& l) {
  OrderedJson o = OrderedJson::object();
  o["week"] = week_json(l.week);
  o["queue"] = OrderedJson::array();
  for (const auto& e : l.queue) o["queue"].push_back(event_json(e, false));
  return o.dump();
}

std::optional<Week> read_week(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto s = v.find("week_start");
  auto w = v.find("words");
  auto m = v.find("meetings");
  if (s == v.end() || w == v.end() || m == v.end()) return std::nullopt;
  auto start = read_instant(*s);
  auto words = read_u64(*w);
  auto meetings = read_u64(*m);
  if (!start || !words || !meetings) return std::nullopt;
  return Week{*start, *words, *meetings};
}

// One event that does not read rejects the whole text; load_ledger then goes on with an empty
// queue.
std::optional<Ledger> read_ledger_text(std::string_view text) {
  auto doc = core::json::parse_unique_keys(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto w = doc->find("week");
  auto q = doc->find("queue");
  if (w == doc->end() || q == doc->end() || !q->is_array()) return std::nullopt;
  auto week = read_week(*w);
  if (!week) return std::nullopt;
  Ledger l{*week, {}};
  for (const auto& e : *q) {
    if (!e.is_object()) return std::nullopt;
    auto id = e.find("id");
    auto kind = e.find("kind");
    auto count = e.find("count");
    auto at = e.find("at");
    if (id == e.end() || kind == e.end() || count == e.end() || at == e.end()) return std::nullopt;
    if (!id->is_string() || !kind->is_string()) return std::nullopt;
    Event ev;
    ev.id = id->get<std::string>();
    const std::string k = kind->get<std::string>();
    if (k == "dictation") ev.kind = UsageKind::Dictation;
    else if (k == "meeting") ev.kind = UsageKind::Meeting;
    else return std::nullopt;
    auto c = read_u64(*count);
    auto t = read_instant(*at);
    if (!c || !t) return std::nullopt;
    ev.count = *c;
    ev.at = *t;
    l.queue.push_back(std::move(ev));
  }
  return l;
}

std::filesystem::path ledger_path() { return core::paths::profile_data_dir() / kLedgerFile; }

Ledger load_ledger(Runtime& rt, Instant now) {
  Ledger l{Week{week_start(now), 0, 0}, {}};
  if (auto text = core::fs::read_file(ledger_path())) {
    if (auto parsed = read_ledger_text(*text)) l = std::move(*parsed);
  }
  {
    // Runs with the ledger lock held when called through loaded, so code holding the session cache
    // lock must not take the ledger lock.
    std::lock_guard<std::mutex> g(rt.sessions.m);
    const auto& entry = tokens::session_cache_entry(rt, tokens::session_item_name(rt, std::nullopt));
    if (const auto* v = std::get_if<tokens::Vault>(&entry); v && v->usage) {
      if (auto doc = core::json::parse(*v->usage)) {
        // The copy counts only when it is for the same week as the ledger at hand. The larger
        // value of each total wins, so 120 words in the file and 150 in the copy give 150, not
        // 270.
        if (auto week = read_week(*doc); week && week->week_start == l.week.week_start) {
          l.week.words = std::max(l.week.words, week->words);
          l.week.meetings = std::max(l.week.meetings, week->meetings);
        }
      }
    }
  }
  const Instant start = week_start(now);
  if (l.week.week_start < start) l.week = Week{start, 0, 0};
  return l;
}

void write_ledger(Runtime& rt, const Ledger& snapshot) {
  write_file_now(snapshot);
  const std::string week_text = write_week(snapshot.week);
  auto& store = rt.ledger;
  std::lock_guard<std::mutex> mirror(store.mirror_m);
  const auto now = rt.clock->steady();
  // This function writes to the secret store at once while no copy has been made, then at most
  // every 600 seconds. In between only the cached vault changes, and save_session carries that
  // value along when it stores new tokens.
  const bool due = !store.last_copy || now - *store.last_copy >= kMirrorPeriod;
  std::lock_guard<std::mutex> g(rt.sessions.m);
  const auto item = tokens::session_item_name(rt, std::nullopt);
  auto& entry = tokens::session_cache_entry(rt, item);
  auto* v = std::get_if<tokens::Vault>(&entry);
  // Without a refresh token there is no session to attach the copy to, and after Refused there is
  // no known record to extend, so the secret store is left alone.
  if (!v || !v->refresh) return;
  if (v->usage == week_text) return;
  v->usage = week_text;
  if (due) {
    tokens::write_session(rt, item.name, *v);
    store.last_copy = now;
  }
}

void save_ledger_in_background(Runtime& rt, Ledger snapshot) {
  auto& store = rt.ledger;
  {
    std::lock_guard<std::mutex> l(store.writer_m);
    // Each snapshot is the whole ledger, so a newer one may replace one still waiting: of three
    // handed in during one write, only the last is written.
    store.next = std::move(snapshot);
    ++store.handed;
    if (store.writing) return;
    store.writing = true;
  }
  rt.tasks.spawn("account-usage-save", [&rt, &store](std::stop_token) {
    while (true) {
      Ledger next;
      {
        std::lock_guard<std::mutex> l(store.writer_m);
        // Checking for work and clearing the flag happen under one lock, so a snapshot handed in
        // is either seen by this loop or finds the flag clear and starts a new task.
        if (!store.next) {
          store.writing = false;
          store.writer_cv.notify_all();
          return;
        }
        next = std::move(*store.next);
        store.next.reset();
      }
      write_ledger(rt, next);
    }
  });
}

void record_usage(Runtime& rt, platform::Shell& app, UsageKind kind, std::uint64_t count) {
  if (!accounts_enabled(rt)) return;
  const Instant at = now_instant(rt);
  Ledger snapshot;
  {
    std::lock_guard<std::mutex> l(rt.ledger.m);
    Ledger& ledger = loaded(rt, at);
    (kind == UsageKind::Dictation ? ledger.week.words : ledger.week.meetings) += count;
    // The week's total takes the full count, while the queued event is capped at kMaxEventCount.
    // Events are queued even when nobody is signed in; send_usage later finds them again by id.
    ledger.queue.push_back(Event{core::ids::v4(), kind, std::min(count, kMaxEventCount), at});
    snapshot = ledger;
  }
  save_ledger_in_background(rt, std::move(snapshot));
  notify_account_changed(rt, app);
  spawn_upload(rt, app);
}

Week current_week(Runtime& rt) {
  std::lock_guard<std::mutex> l(rt.ledger.m);
  return loaded(rt, now_instant(rt)).week;
}

OrderedJson usage_view(const Week& w) {
  // Passing the start through week_start again puts the reset on a Monday midnight even if the
  // value lies mid-week: a Wednesday start gives the following Monday.
  const Instant reset = week_start(w.week_start) + std::chrono::days(7);
  return OrderedJson{{"week_start", plus_zero(w.week_start)},
                     {"week_reset_at", plus_zero(reset)},
                     {"words", w.words},
                     {"meetings", w.meetings}};
}

void send_usage(Runtime& rt, platform::Shell& /*app*/) {
  if (!is_signed_in(rt)) return;
  auto& flag = rt.upload_running;
  // Every way out after this point has to clear the flag, or no later upload would start.
  if (flag.exchange(true)) return;
  const api::AccountClient client = api::client_from_state(rt);
  auto& store = rt.ledger;
  while (true) {
    std::vector<Event> batch;
    {
      std::lock_guard<std::mutex> l(store.m);
      Ledger& ledger = loaded(rt, now_instant(rt));
      const std::size_t n = std::min(ledger.queue.size(), kBatch);
      // A copy, so recording can go on adding events while the request runs without the lock.
      batch.assign(ledger.queue.begin(), ledger.queue.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (batch.empty()) break;
    OrderedJson body = OrderedJson::object();
    body["events"] = OrderedJson::array();
    for (const auto& e : batch) body["events"].push_back(event_json(e, true));
    auto answer = api::send_bearer(client, [&](const api::AccountClient& c) {
      return net::Request::json("POST", c.url("/usage/events"), body);
    });
    auto ack = answer ? api::read_answer<Week>(*answer, [](const Json& v) -> std::expected<Week, std::string> {
      if (!v.is_object() || !v.contains("usage")) return std::unexpected(std::string("missing field `usage`"));
      const Json& u = v.at("usage");
      if (!u.is_object() || !u.contains("week_start") || !u.contains("words") || !u.contains("meetings"))
        return std::unexpected(std::string("invalid type: expected struct UsageWeek"));
      Week w{};
      auto words = read_u64(u.at("words"));
      auto meetings = read_u64(u.at("meetings"));
      if (!u.at("week_start").is_string() || !words || !meetings)
        return std::unexpected(std::string("invalid type: expected struct UsageWeek"));
      // A week_start that does not read still acknowledges the batch.
      w.week_start = read_instant(u.at("week_start")).value_or(Instant::min());
      w.words = *words;
      w.meetings = *meetings;
      return w;
    })
                      : api::ApiResult<Week>(std::unexpected(answer.error()));
    if (!ack) {
      // No retry here: the batch stays queued for a later run, such as the one the next recorded
      // event starts.
      core::log::info(kTarget, "account: usage not sent yet: {}", api::fmt_api_error(ack.error()));
      break;
    }
    Ledger snapshot;
    {
      std::lock_guard<std::mutex> l(store.m);
      Ledger& ledger = loaded(rt, now_instant(rt));
      std::erase_if(ledger.queue, [&](const Event& e) {
        return std::ranges::any_of(batch, [&](const Event& b) { return b.id == e.id; });
      });
      // The service may not know events still queued here: with 500 words locally and 450
      // answered, 500 stays. An answer for another week, or one whose start became Instant::min(),
      // leaves the totals alone.
      if (ack->week_start == ledger.week.week_start) {
        ledger.week.words = std::max(ledger.week.words, ack->words);
        ledger.week.meetings = std::max(ledger.week.meetings, ack->meetings);
      }
      snapshot = ledger;
    }
    save_ledger_in_background(rt, std::move(snapshot));
  }
  flag.store(false);
}

void spawn_upload(Runtime& rt, platform::Shell& app) {
  platform::Shell* shell = &app;
  rt.tasks.spawn("account-usage-upload", [&rt, shell](std::stop_token) { send_usage(rt, *shell); });
}

}  // namespace vorbellix::account::usage
