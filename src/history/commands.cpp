/*
 * Carries out the history commands: invoke looks a name up in the table and runs its function with
 * the shared services and the JSON arguments. A command that needs the database takes a hold on
 * the history, and those that go on to slow work, such as pasting or a save dialog, let go of it
 * first. Commands that delete synced rows follow one order: read the sync ids, delete, then queue
 * the changes. Failures come back as text.
 */
#include "history/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "core/args.hpp"
#include "history/entries.hpp"
#include "text/utf8.hpp"
#include "history/hold.hpp"

namespace vorbellix::history::commands {

namespace args = core::args;

namespace {

using vorbellix_sync::RecordKind;

constexpr std::string_view kUnavailable = "history is unavailable";
// The wording used by the two commands that work on stored recordings; the others say
// kUnavailable.
constexpr std::string_view kNotAvailable = "history is not available";

std::unexpected<std::string> text(const HistoryError& e) { return std::unexpected(db::history_error_text(e)); }
// Goes through HistoryError so that both kinds of error are worded by the same function.
std::unexpected<std::string> text(const sqlite::DbError& e) { return text(HistoryError::from_db(e)); }

}  // namespace

// Returns a copy, so the settings lock is released on return. Without a settings store, or when
// the lock fails, the defaults stand in.
settings::Settings settings_snapshot(const Services& svc) {
  if (!svc.settings) return settings::default_settings();
  auto g = svc.settings->lock();
  if (!g) return settings::default_settings();
  return **g;
}

// ---- history view ---------------------------------------------------------------------------------

Answer query_history(Services& svc, const Json& args) {
  constexpr std::string_view cmd = "query_history";
  auto search = VX_TRY(args::optional_string(cmd, args, "search"));
  auto limit = VX_TRY(args::optional_u32(cmd, args, "limit"));
  auto offset = VX_TRY(args::optional_u32(cmd, args, "offset"));

  // Declared outside the block so that the hold on the history ends before the JSON is built.
  std::vector<HistoryEntry> rows;
  {
    auto held = VX_TRY(hold_open_history(svc.history, kUnavailable));
    // Without arguments this gives the first 50 rows.
    auto loaded = load_rows(*held.db, search, limit.value_or(50), offset.value_or(0));
    if (!loaded) return text(loaded.error());
    rows = std::move(*loaded);
  }
  OrderedJson out = OrderedJson::array();
  for (const auto& e : rows) out.push_back(entry_json(e));
  return out;
}

// An id that matches no row is not an error: the number of deleted rows is not looked at, and the
// answer is null.
Answer delete_history_entry(Services& svc, const Json& args) {
  auto id = VX_TRY(args::required_i64("delete_history_entry", args, "id"));
  auto held = VX_TRY(hold_open_history(svc.history, kUnavailable));
  HistoryDb& h = *held.db;
  // Must come before the DELETE, because the sync id is read from the row itself.
  auto ids = db::sync_ids_where(h, "entries", "id = ?1", id);
  auto deleted = sqlite::execute(h.conn, "DELETE FROM entries WHERE id = ?1", {id});
  if (!deleted) return text(deleted.error());
  // Reached only after a successful delete, so other devices are not told of a deletion that
  // failed here.
  db::capture_changed_rows(h, RecordKind::Dictation, ids);
  return nullptr;
}

// Empties the dictations with their dismissed corrections and term uses. Notes stay;
// delete_local_data removes those as well.
Answer clear_history(Services& svc, const Json&) {
  auto held = VX_TRY(hold_open_history(svc.history, kUnavailable));
  HistoryDb& h = *held.db;
  auto ids = db::all_sync_ids(h, "entries");
  // One transaction: a failing statement must not leave the dictations gone while the other
  // devices are never told.
  auto tx = sqlite::Transaction::begin(h.conn);
  if (!tx) return text(tx.error());
  if (auto ok = h.conn.exec("DELETE FROM entries; DELETE FROM dismissed_corrections; DELETE FROM term_uses;"); !ok)
    return text(ok.error());
  if (auto ok = tx->commit(); !ok) return text(ok.error());
  // Queued after the commit, with the ids read before it; by now the table could no longer supply
  // them.
  db::capture_changed_rows(h, RecordKind::Dictation, ids);
  return nullptr;
}

Answer purge_history(Services& svc, const Json&) {
  // Read before the history is held, so the settings lock and the history hold do not overlap.
  const std::uint32_t days = settings_snapshot(svc).history.retention_days;
  auto held = VX_TRY(hold_open_history(svc.history, kUnavailable));
  auto purged = db::purge_expired(*held.db, days, *svc.clock);
  if (!purged) return text(purged.error());
  return *purged;
}

// Uses hold_history, not hold_open_history, so that a history without a database answers zeros
// instead of an error.
Answer history_audio_stats(Services& svc, const Json&) {
  auto held = VX_TRY_AS(hold_history(svc.history), core::message_of);
  std::int64_t bytes = 0;
  std::int64_t entries = 0;
  if (held.db) {
    // COUNT(audio) skips NULL, and SUM over no values is NULL, hence the COALESCE. Recordings of
    // 100 and 50 bytes plus one row without audio give 150 bytes and 2 entries.
    auto stats = sqlite::query_one(held.db->conn, "SELECT COALESCE(SUM(LENGTH(audio)), 0), COUNT(audio) FROM entries",
                                   {}, [](const sqlite::Row& row) -> sqlite::Result<std::pair<std::int64_t, std::int64_t>> {
                                     auto b = VX_TRY(row.get<std::int64_t>(0));
                                     auto n = VX_TRY(row.get<std::int64_t>(1));
                                     return std::pair{b, n};
                                   });
    if (!stats) return text(stats.error());
    if (*stats) std::tie(bytes, entries) = **stats;
  }
  OrderedJson out = OrderedJson::object();
  out["bytes"] = bytes;
  out["entries"] = entries;
  return out;
}

// Removes only the recordings; the dictations and their text stay, and no change is queued for
// sync.
Answer clear_history_audio(Services& svc, const Json&) {
  auto held = VX_TRY(hold_open_history(svc.history, kNotAvailable));
  HistoryDb& h = *held.db;
  // The WHERE clause makes the changed-row count equal the number of recordings removed, which is
  // the command's answer.
  auto cleared = sqlite::execute(h.conn,
                                 "UPDATE entries SET audio = NULL, audio_ms = NULL, audio_format = NULL\n"
                                 "             WHERE audio IS NOT NULL",
                                 {});
  if (!cleared) return text(cleared.error());
  // SQLite keeps freed pages inside the file until a VACUUM, which rewrites the whole database, so
  // it is skipped when nothing was cleared. Unlike in delete_local_data, its failure is the
  // command's answer.
  if (*cleared > 0) {
    if (auto ok = h.conn.exec("VACUUM"); !ok) return text(ok.error());
  }
  core::log::info(kCommandsLogTarget, "cleared the audio of {} dictations", *cleared);
  return *cleared;
}

Answer paste_last(Services& svc, const Json&) {
  // Moved out of the block below so that the history is not held while the text is pasted.
  std::optional<HistoryEntry> newest;
  {
    auto held = VX_TRY(hold_open_history(svc.history, kUnavailable));
    // One row from offset 0 relies on load_rows putting the newest dictation first.
    auto rows = load_rows(*held.db, std::nullopt, 1, 0);
    if (!rows) return text(rows.error());
    if (!rows->empty()) newest = std::move(rows->front());
  }
  if (!newest) return std::unexpected(std::string("nothing has been dictated yet"));
  // The raw text is used only when there is no polished text at all; an empty polished text still
  // counts as one.
  std::string pasted = newest->polished_text ? *newest->polished_text : newest->raw_text;
  // Without a paste facility the command still succeeds and just returns the text.
  if (svc.paste) {
    VX_TRY(svc.paste(pasted));
  }
  return pasted;
}

// ---- export of a recording ------------------------------------------------------------------------

std::string export_file_name(std::string_view created_at, const std::optional<std::string>& audio_format,
                             const core::TimeZone& zone) {
  // Only "aac" gives "m4a"; a missing format or another one falls to "wav".
  const std::string_view ext = audio_format && *audio_format == "aac" ? "m4a" : "wav";
  // Keeps its value when created_at cannot be parsed, so an export always has a usable name.
  std::string stem = "Vorbellix dictation";
  if (auto parsed = core::rfc3339::parse(created_at)) {
    // Whole seconds are needed because %S would otherwise print a fraction. 14:07:09.6 UTC, in a
    // zone two hours ahead, becomes "16-07-09", with hyphens since some systems forbid colons in
    // file names.
    const auto local = zone.to_local(std::chrono::floor<std::chrono::seconds>(parsed->instant));
    stem = date::format("Vorbellix %Y-%m-%d %H-%M-%S", local);
  }
  return fmt::format("{}.{}", stem, ext);
}

Answer export_history_audio(Services& svc, const Json& args) {
  auto id = VX_TRY(args::required_i64("export_history_audio", args, "id"));
  // These three are filled under the hold and used after it, so the history is free while the user
  // sits in the save dialog.
  std::string created_at;
  std::optional<std::string> audio_format;
  sqlite::Blob bytes;
  {
    auto held = VX_TRY(hold_open_history(svc.history, kNotAvailable));
    auto entry = db::get_entry(*held.db, id);
    if (!entry) return text(entry.error());
    // A missing row and a row without a recording get different messages, so the entry is looked
    // up before its audio.
    if (!*entry) return std::unexpected(std::string("that dictation is gone"));
    auto audio = db::get_entry_audio(*held.db, id);
    if (!audio) return text(audio.error());
    if (!*audio) return std::unexpected(std::string("that dictation has no audio"));
    created_at = std::move((*entry)->created_at);
    audio_format = std::move((*entry)->audio_format);
    bytes = std::move(**audio);
  }
  const std::string name = export_file_name(created_at, audio_format, *svc.zone);
  // The name always ends in a dot and an extension, so rfind finds one; the filter takes "wav"
  // without the dot.
  const std::string ext = name.substr(name.rfind('.') + 1);
  // Without a dialog facility no answer can ever come.
  if (!svc.dialogs) return std::unexpected(std::string("the save dialog went away"));
  platform::SaveRequest request;
  request.default_name = name;
  request.filters = {platform::FileFilter{"Audio", {ext}}};
  auto chosen = svc.dialogs->pick_save(request);
  // Closing the dialog without a choice is a null answer, not an error.
  if (!chosen) return nullptr;
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  VX_TRY_AS(core::fs::write_file(*chosen, data), core::message_of);
  core::log::info(kCommandsLogTarget, "exported {} bytes of audio", bytes.size());
  // A path need not be valid UTF-8, but the JSON answer must be.
  return text::lossy_utf8(chosen->string());
}

// ---- deleting all local data ----------------------------------------------------------------------

Answer delete_local_data(Services& svc, const Json&) {
  // Meetings go first, each in its own transaction. If the third of five fails, two are gone,
  // three remain, and the command returns before touching dictations or notes.
  if (svc.meetings) {
    MeetingStore& store = *svc.meetings;
    VX_TRY(store.with_db([&](MeetingsAccess& m) -> std::expected<void, std::string> {
      // The ids are collected up front because the loop deletes from the table they come from.
      auto ids = VX_TRY_AS(db::expired_meeting_ids(m.connection(), 0, *svc.clock), core::message_of);
      const auto failed = [](const sqlite::DbError& e) { return std::unexpected(db::MeetingsDbError{e}.message()); };
      for (const std::string& id : ids) {
        // A meeting goes with its search row or not at all: a failure between the two leaves both.
        auto tx = sqlite::Transaction::begin(m.connection());
        if (!tx) return failed(tx.error());
        for (std::string_view sql : {std::string_view("DELETE FROM meeting_fts WHERE meeting_id = ?1"),
                                     std::string_view("DELETE FROM meetings WHERE id = ?1")}) {
          if (auto ok = sqlite::execute(m.connection(), sql, {id}); !ok) return failed(ok.error());
        }
        if (auto ok = tx->commit(); !ok) return failed(ok.error());
        // Only after the commit, so that a meeting still present here is not reported as changed.
        if (m.sync_on()) m.queue_meeting_change(id);
        std::error_code ignored;
        // The folder goes last, once no row refers to it. A failure here is ignored so that one
        // stubborn file does not stop the remaining deletions.
        std::filesystem::remove_all(store.meeting_dir(id), ignored);
      }
      return {};
    }));
  }

  auto held = VX_TRY(hold_open_history(svc.history, kUnavailable));
  HistoryDb& h = *held.db;
  // Both lists are read before the deletion that empties their tables.
  auto entry_ids = db::all_sync_ids(h, "entries");
  auto note_ids = db::all_sync_ids(h, "notes");
  {
    // The block ends the transaction before the VACUUM further down, which SQLite refuses to run
    // inside one.
    auto tx = sqlite::Transaction::begin(h.conn);
    if (!tx) return text(tx.error());
    if (auto ok = h.conn.exec(
            "DELETE FROM entries; DELETE FROM notes; DELETE FROM dismissed_corrections; DELETE FROM term_uses;");
        !ok)
      return text(ok.error());
    if (auto ok = tx->commit(); !ok) return text(ok.error());
  }
  db::capture_changed_rows(h, RecordKind::Dictation, entry_ids);
  db::capture_changed_rows(h, RecordKind::Note, note_ids);
  core::log::info(kLogTarget, "deleted all local dictations, notes and meetings");
  // The rows are gone and the deletions queued; a file that does not shrink changes neither.
  if (auto ok = h.conn.exec("VACUUM"); !ok) {
    core::log::warn(kLogTarget, "could not compact history.sqlite after deleting all local data: {}",
                    ok.error().message());
  }
  return nullptr;
}

// ---- insights -------------------------------------------------------------------------------------

Answer insights(Services& svc, const Json&) {
  // A history without a database gives empty insights rather than an error.
  auto held = VX_TRY_AS(hold_history(svc.history), core::message_of);
  if (!held.db) return insights::to_json(insights::Insights{});
  // Taken once, so that all rows are measured against the same moment and local day even if
  // midnight passes during the walk.
  const auto now = svc.zone->to_local(std::chrono::floor<std::chrono::seconds>(svc.clock->now()));
  const date::year_month_day today{std::chrono::floor<date::days>(now)};
  insights::Tally tally(today);
  // Rows are added to the tally as they are read, without keeping them in a list. A row that
  // cannot be read ends the walk, and the command answers with that error.
  auto walked = sqlite::query_all(held.db->conn, insights::kQuery, {}, [&](const sqlite::Row& row) -> sqlite::Status {
    auto r = VX_TRY(insights::read_row(row, *svc.zone, now));
    tally.add(r);
    return {};
  });
  if (!walked) return text(walked.error());
  // Stands in for this one call when the services carry no cache of application names.
  insights::AppNameCache fresh;
  return insights::to_json(tally.finish(svc.app_names ? *svc.app_names : fresh, svc.app_name));
}

// ---- dispatch -------------------------------------------------------------------------------------

namespace {
struct Entry {
  std::string_view name;
  Command run;
};
// The size is written out: a new command needs both its row and a higher count. A count set too
// high would leave rows with an empty name and a null function.
constexpr std::array<Entry, 15> kCommands{{
    {"query_history", query_history},
    {"delete_history_entry", delete_history_entry},
    {"clear_history", clear_history},
    {"purge_history", purge_history},
    {"history_audio_stats", history_audio_stats},
    {"clear_history_audio", clear_history_audio},
    {"paste_last", paste_last},
    {"export_history_audio", export_history_audio},
    {"delete_local_data", delete_local_data},
    {"list_notes", list_notes},
    {"create_note", create_note},
    {"save_note", save_note},
    {"delete_note", delete_note},
    {"get_note", get_note},
    {"insights", insights},
}};
}  // namespace

// Names must match exactly, case included; nullptr means there is no such command.
Command find(std::string_view name) {
  for (const auto& e : kCommands)
    if (e.name == name) return e.run;
  return nullptr;
}

Answer invoke(Services& svc, std::string_view name, const Json& args) {
  Command run = find(name);
  // This test has to precede the call, since run would be a null function pointer. The arguments
  // are passed on unchecked, as each command reads its own.
  if (!run) return std::unexpected(fmt::format("Command {} not found", name));
  return run(svc, args);
}

}  // namespace vorbellix::history::commands
