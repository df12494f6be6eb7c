#pragma once
// Dictation rows and notes as the program reads them back, and their JSON forms for the web front
// end.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"
#include "history/db.hpp"

namespace vorbellix::history {

// What the dictionary and the transforms changed in one dictation (the `applied` column).
struct Applied {
  std::uint32_t dictionary = 0;
  std::vector<std::string> transforms;
  bool operator==(const Applied&) const = default;
};

// One dictation, fields in the order of the SELECT that reads it.
struct HistoryEntry {
  std::int64_t id = 0;
  std::string created_at;
  std::optional<std::string> mode_id;
  std::optional<std::string> app_bundle_id;
  std::optional<std::string> language;
  std::string raw_text;
  std::optional<std::string> polished_text;
  std::optional<std::string> stt_provider;
  std::optional<std::string> stt_model;
  std::optional<std::string> llm_provider;
  std::optional<std::string> llm_model;
  std::optional<std::string> latency_ms_json;
  std::optional<double> cost_usd;
  bool injected_ok = false;
  std::optional<std::uint32_t> audio_ms;
  bool has_audio = false;
  std::optional<std::string> audio_format;
  std::optional<Applied> applied;
};

// The column list of every HistoryEntry read; `audio IS NOT NULL` stands 16th.
inline constexpr std::string_view kEntryColumns =
    "id, created_at, mode_id, app_bundle_id, language, raw_text,\n"
    "                    polished_text, stt_provider, stt_model, llm_provider, llm_model,\n"
    "                    latency_ms_json, cost_usd, injected_ok, audio_ms,\n"
    "                    audio IS NOT NULL, audio_format, applied";

// The `applied` text as an Applied; none for anything else.
std::optional<Applied> parse_applied(std::string_view text);

// Typed column reads with the history store's rules: text that is not UTF-8 is read with U+FFFD in
// place of each invalid sequence.
[[nodiscard]] sqlite::Result<std::string> read_text(const sqlite::Row& row, int index);
[[nodiscard]] sqlite::Result<std::optional<std::string>> read_opt_text(const sqlite::Row& row, int index);
// The reads of the listed rows (the history view, insights): a value of another storage class reads
// as missing (an empty text, false), a real also accepts an INTEGER, and an unsigned 32-bit read
// takes an INTEGER outside its range as missing. Only a column index beyond the row fails.
[[nodiscard]] sqlite::Result<std::string> lenient_text(const sqlite::Row& row, int index);
[[nodiscard]] sqlite::Result<std::optional<std::string>> lenient_opt_text(const sqlite::Row& row, int index);
[[nodiscard]] sqlite::Result<std::optional<double>> lenient_opt_real(const sqlite::Row& row, int index);
[[nodiscard]] sqlite::Result<bool> lenient_bool(const sqlite::Row& row, int index);
[[nodiscard]] sqlite::Result<std::optional<std::uint32_t>> lenient_opt_u32(const sqlite::Row& row, int index);

[[nodiscard]] sqlite::Result<HistoryEntry> entry_from_row(const sqlite::Row& row);

// The text with LIKE's wildcards (% and _) and the escape character itself escaped by a
// backslash, for a pattern that uses ESCAPE '\'.
std::string like_literal(std::string_view text);

// Every row of a query that selects the entry columns, read as entries.
[[nodiscard]] Result<std::vector<HistoryEntry>> query_entries(HistoryDb& h, std::string_view sql, std::span<const sqlite::Arg> args);

// Entries newest first (created_at, then id, descending) whose raw or polished text contains
// `search` (ASCII letters in any case; % and _ stand for themselves). A search walks the rows from
// the newest id down (history/internal/search.hpp), through the trigram index for three or more
// characters, and answers the same rows as the plain scan.
[[nodiscard]] Result<std::vector<HistoryEntry>> load_rows(HistoryDb& h, const std::optional<std::string>& search,
                                                          std::uint32_t limit, std::uint32_t offset);

// The entry object of the history view, members in their fixed order.
core::json::OrderedJson entry_json(const HistoryEntry& e);

// ---- notes ----------------------------------------------------------------------------------------

struct Note {
  std::int64_t id = 0;
  std::string created_at;
  std::string updated_at;
  std::string day;
  std::string body;
  bool operator==(const Note&) const = default;
};

// Columns 0 to 4: id, created_at, updated_at, day, body.
[[nodiscard]] sqlite::Result<Note> read_note_row(const sqlite::Row& row);
core::json::OrderedJson note_json(const Note& n);

}  // namespace vorbellix::history

namespace vorbellix::history::db {

// One dictation by id; none when there is no such row.
[[nodiscard]] Result<std::optional<HistoryEntry>> get_entry(HistoryDb& h, std::int64_t id);
// Its kept recording; none when there is no such row or it keeps none.
[[nodiscard]] Result<std::optional<sqlite::Blob>> get_entry_audio(HistoryDb& h, std::int64_t id);

}  // namespace vorbellix::history::db
