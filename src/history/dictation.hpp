#pragma once
// The writes a finished dictation makes to history.sqlite: its entries row, the mark that it was
// inserted, its kept recording, and the use counts of the dictionary terms it used. Each takes the
// history store's handle; the caller holds the history lock around the call.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/matching.hpp"
#include "history/db.hpp"
#include "history/entries.hpp"

namespace vorbellix::history {

// The values of one dictation's row, as the finishing task knows them when it writes the row.
struct DictationRow {
  std::optional<std::string> mode_id{};
  std::optional<std::string> app_bundle_id{};
  std::optional<std::string> language{};
  std::string raw_text{};
  std::optional<std::string> polished_text{};
  std::string stt_provider{};
  std::string stt_model{};
  std::optional<std::string> llm_provider{};
  std::optional<std::string> llm_model{};
  std::string latency_ms_json{};
  std::optional<double> cost_usd{};
  std::optional<double> language_confidence{};
  std::optional<bool> language_low_confidence{};
  Applied applied{};
};

}  // namespace vorbellix::history

namespace vorbellix::history::db {

// {"dictionary": n, "transforms": [ids]} as compact JSON.
std::string applied_json(const Applied& applied);

// Inserts the row with created_at and sync_id as given (a NULL sync id when none), injected_ok 0
// and no audio; records it for sync when it has a sync id. The new row's id.
[[nodiscard]] Result<std::int64_t> insert_dictation(HistoryDb& h, const DictationRow& row, std::string_view created_at,
                                                    const std::optional<std::string>& sync_id);

// Sets injected_ok = 1 and records the change for sync.
[[nodiscard]] Result<void> mark_injected(HistoryDb& h, std::int64_t id);

// Stores a kept recording in the row (not recorded for sync). A row that is gone changes nothing.
[[nodiscard]] Result<void> store_dictation_audio(HistoryDb& h, std::int64_t id, std::span<const std::uint8_t> bytes,
                                                 std::uint32_t audio_ms, std::string_view format);

// Adds the counts to term_uses in one transaction, every term stamped `now`; on a failure the
// transaction is rolled back and nothing of this call remains.
[[nodiscard]] Result<void> count_term_uses(HistoryDb& h, std::span<const dictionary::TermUse> uses, std::string_view now);

}  // namespace vorbellix::history::db
