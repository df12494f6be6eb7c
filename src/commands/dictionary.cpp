/*
 * Turns corrections stored with history entries into dictionary suggestions, and lets the page
 * accept or dismiss them. The list is recomputed on each request: recent entries are tallied by
 * pair, then pairs that are too rare, dismissed or already covered by the dictionary drop out.
 * Accepting edits the shared settings tree, so the next scan finds the pair covered; dismissing
 * writes the pair to the history database, where the next scan reads it back. Both rely on
 * pair_key and fold giving the same keys at scan time and at storing time.
 */
#include "commands/dictionary.hpp"

#include <algorithm>
#include <map>

#include "commands/settings.hpp"
#include "core/args.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "dictionary/learn/corrections.hpp"
#include "text/case.hpp"
#include "text/white_space.hpp"
#include "history/hold.hpp"

namespace vorbellix::commands::dictionary_commands {

namespace args = core::args;
using core::json::Json;
using core::json::OrderedJson;

namespace {

// Entries without corrections are filtered before the limit applies, so they use up none of the
// scanned rows. The newest come first.
constexpr std::string_view kScanSql =
    "SELECT created_at, corrections FROM entries\n             WHERE corrections IS NOT NULL\n             ORDER BY id DESC LIMIT ?1";
constexpr std::string_view kDismissedSql = "SELECT from_key, to_text FROM dismissed_corrections";
// OR IGNORE skips a row that would break a uniqueness constraint instead of failing the command.
constexpr std::string_view kDismissSql =
    "INSERT OR IGNORE INTO dismissed_corrections (from_key, to_text, created_at)\n             VALUES (?1, ?2, ?3)";

std::string fold(std::string_view text) { return text::fold_key(text); }

// The running total for one pair: seen counts entries, not occurrences, and strong stays set once
// any counted correction was strong.
struct Tally {
  std::string from;
  std::string to;
  std::string last_seen;
  std::uint32_t seen = 0;
  bool strong = false;
};

// A pair is covered when its wrong form is itself a dictionary term, a variant of the target term
// or the source of a replacement, or when the target is already a term in exactly that spelling.
bool covered(const settings::Dictionary& d, const Tally& t) {
  const std::string f = fold(text::trim(t.from));
  const std::string to = fold(text::trim(t.to));
  for (const auto& term : d.terms) {
    const std::string key = fold(term.term);
    if (key == f) return true;
    if (key == to) {
      // A term that only folds to the same key is not enough here: the pair stays open unless the
      // wrong form is one of its variants.
      if (term.term == t.to) return true;
      if (std::any_of(term.variants.begin(), term.variants.end(), [&](const std::string& v) { return fold(v) == f; }))
        return true;
    }
  }
  return std::any_of(d.replacements.begin(), d.replacements.end(),
                     [&](const settings::Replacement& r) { return fold(r.from) == f; });
}

history::HistoryError db_error(db::DbError e) { return history::HistoryError::from_db(std::move(e)); }

}  // namespace

PairKey pair_key(std::string_view from, std::string_view to) {
  // Only the wrong form is folded. The target keeps its letters, so two spellings of one target
  // are tallied and dismissed separately.
  return {fold(text::trim(from)), std::string(text::trim(to))};
}

std::vector<Suggestion> merge_dictionary_corrections(const std::vector<CorrectedRow>& rows,
                                                     const std::set<PairKey>& dismissed,
                                                     const settings::Dictionary& dictionary) {
  std::map<PairKey, Tally> tallies;
  for (const auto& row : rows) {
    const auto corrections = dictionary::learn::parse_corrections(row.corrections);
    // An entry whose corrections can't be parsed is passed over, so one bad row doesn't cost the
    // whole list.
    if (!corrections) continue;
    std::set<PairKey> in_row;
    for (const auto& c : *corrections) {
      PairKey key = pair_key(c.from, c.to);
      // Counts a pair once per entry: the same fix made three times in one entry adds 1 to seen,
      // not 3.
      if (!in_row.insert(key).second) continue;
      auto [it, fresh] = tallies.try_emplace(std::move(key), Tally{c.from, c.to, {}, 0, false});
      Tally& t = it->second;
      ++t.seen;
      t.strong = t.strong || c.strong;
      // Timestamps compare as text, which gives time order only while they share one format. The
      // wrong form shown follows the newest entry.
      if (row.created_at > t.last_seen) {
        t.last_seen = row.created_at;
        t.from = c.from;
      }
    }
  }
  std::vector<Suggestion> out;
  for (const auto& [key, t] : tallies) {
    // A pair needs two entries or one strong correction: seen 1 and not strong is dropped, seen 2
    // is kept.
    if (t.seen < 2 && !t.strong) continue;
    if (dismissed.contains(key)) continue;
    if (covered(dictionary, t)) continue;
    out.push_back(Suggestion{t.from, t.to, t.seen, t.last_seen});
  }
  // Most often seen first, then most recent; the target text settles what is left.
  std::sort(out.begin(), out.end(), [](const Suggestion& x, const Suggestion& y) {
    if (x.seen != y.seen) return x.seen > y.seen;
    if (x.last_seen != y.last_seen) return x.last_seen > y.last_seen;
    return x.to < y.to;
  });
  return out;
}

history::Result<std::vector<Suggestion>> scan_suggestions(history::HistoryDb& h, const settings::Dictionary& dictionary) {
  std::vector<CorrectedRow> rows;
  VX_TRY_AS(db::query_all(h.conn, kScanSql, {kScannedRows}, [&](const db::Row& r) -> db::Status {
    auto created = VX_TRY(r.get<std::string>(0));
    auto corrections = VX_TRY(r.get<std::string>(1));
    rows.push_back(CorrectedRow{std::move(created), std::move(corrections)});
    return {};
  }), db_error);
  std::set<PairKey> dismissed;
  VX_TRY_AS(db::query_all(h.conn, kDismissedSql, {}, [&](const db::Row& r) -> db::Status {
    auto from = VX_TRY(r.get<std::string>(0));
    auto to = VX_TRY(r.get<std::string>(1));
    // Stored pairs are used as keys unchanged because dismissing wrote them through pair_key. A
    // change to the folding would stop older rows from matching.
    dismissed.emplace(std::move(from), std::move(to));
    return {};
  }), db_error);
  return merge_dictionary_corrections(rows, dismissed, dictionary);
}

OrderedJson suggestions_json(const std::vector<Suggestion>& suggestions) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : suggestions) {
    OrderedJson o = OrderedJson::object();
    o["from"] = s.from;
    o["to"] = s.to;
    o["seen"] = s.seen;
    o["last_seen"] = s.last_seen;
    out.push_back(std::move(o));
  }
  return out;
}

PageAnswer dictionary_suggestions(Services& svc, const Json&) {
  const settings::Settings snapshot = settings::settings_snapshot(svc.running.tree);
  // With learning switched off the history isn't touched; the page gets an empty list, as it does
  // when there is no database.
  if (!snapshot.dictionary.learn_from_edits) return respond_ordered(OrderedJson::array());
  auto held = history::hold_history(svc.history);
  if (!held) return respond_string(held.error().message());
  if (!held->db) return respond_ordered(OrderedJson::array());
  auto found = scan_suggestions(*held->db, snapshot.dictionary);
  if (!found) return respond_string(history::db::history_error_text(found.error()));
  return respond_ordered(suggestions_json(*found));
}

PageAnswer accept_dictionary_suggestion(Services& svc, const Json& a) {
  constexpr std::string_view cmd = "accept_dictionary_suggestion";
  auto from_arg = args::required_string(cmd, a, "from");
  if (!from_arg) return respond_string(from_arg.error());
  auto to_arg = args::required_string(cmd, a, "to");
  if (!to_arg) return respond_string(to_arg.error());
  auto as_term = args::required_bool(cmd, a, "asTerm");
  if (!as_term) return respond_string(as_term.error());

  bool added = false;
  {
    // The guard lives only in this block. The snapshots below read the same guarded tree, so it
    // must be released before them.
    auto g = svc.running.tree.lock();
    if (!g) return respond_string(g.error().message());
    settings::Dictionary& d = (*g)->dictionary;
    const std::string from(text::trim(*from_arg));
    const std::string to(text::trim(*to_arg));
    // Blank text on either side changes nothing, yet the command still answers with the current
    // settings.
    if (!from.empty() && !to.empty()) {
      const std::string f = fold(from);
      if (*as_term) {
        const std::string t = fold(to);
        auto term = std::find_if(d.terms.begin(), d.terms.end(), [&](const settings::Term& x) { return fold(x.term) == t; });
        if (term == d.terms.end()) {
          d.terms.push_back(settings::Term{to, {from}});
          // An existing term keeps its own spelling and gains the wrong form as a variant, unless
          // it already has it.
          added = true;
        } else if (std::none_of(term->variants.begin(), term->variants.end(),
                                [&](const std::string& v) { return fold(v) == f; })) {
          term->variants.push_back(from);
          added = true;
        }
      } else if (std::none_of(d.replacements.begin(), d.replacements.end(),
                              [&](const settings::Replacement& r) { return fold(r.from) == f; })) {
        d.replacements.push_back(settings::Replacement{from, to});
        added = true;
      }
    }
  }
  // The change callback runs only after a real edit, so accepting the same suggestion twice
  // reports one change. The announcement below goes out either way.
  if (added) {
    if (svc.running.settings_changed) svc.running.settings_changed(settings::settings_snapshot(svc.running.tree));
    core::log::info(kLogTarget, "dictionary: a suggestion was added as a {}", *as_term ? "term" : "replacement");
  }
  if (svc.announce) svc.announce();
  return settings_commands::respond_with_settings(settings::settings_snapshot(svc.running.tree));
}

PageAnswer dismiss_dictionary_suggestion(Services& svc, const Json& a) {
  constexpr std::string_view cmd = "dismiss_dictionary_suggestion";
  auto from = args::required_string(cmd, a, "from");
  if (!from) return respond_string(from.error());
  auto to = args::required_string(cmd, a, "to");
  if (!to) return respond_string(to.error());
  {
    auto held = history::hold_history(svc.history);
    if (!held) return respond_string(held.error().message());
    // Without a database nothing is stored, and the command still answers null.
    if (held->db) {
      const auto [key, text] = pair_key(*from, *to);
      const std::string now = core::rfc3339::format_utc(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(svc.clock.now()));
      auto stored = db::execute(held->db->conn, kDismissSql, {key, text, now});
      if (!stored) return respond_string(history::db::history_error_text(db_error(stored.error())));
    }
  }
  // Comes after the block so that the history hold is released before listeners run, since listing
  // suggestions takes that hold too.
  if (svc.announce) svc.announce();
  return respond_null();
}

}  // namespace vorbellix::commands::dictionary_commands
