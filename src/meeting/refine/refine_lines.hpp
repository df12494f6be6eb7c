#pragma once
// The refined transcript against the stored one: which new lines go in, which stored other-side lines
// stay (and with which speaker), which microphone lines only repeat the other side; then all of it
// written in one transaction. The user's edits and marks always win.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "meeting/live/transcribe_types.hpp"
#include "meeting/refine/diarize.hpp"
#include "meeting/store/rows.hpp"
#include "meeting/store/store.hpp"
#include "settings/dictionary.hpp"

namespace vorbellix::meeting::refine {

inline constexpr std::string_view kMarkSpeaker = "Vorbellix";
inline constexpr std::int64_t kNearMs = 2'500;
inline constexpr std::int64_t kNearestTurnMs = 1'000;

struct StoredLine {
  std::string speaker;
  std::string text;
  std::int64_t id = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool edited = false;
};

struct NewLine {
  std::string speaker;
  std::string text;
  std::optional<std::string> language;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const NewLine&) const = default;
};
struct KeepLine {
  std::int64_t id = 0;
  std::string speaker;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const KeepLine&) const = default;
};
using LineChange = std::variant<NewLine, KeepLine>;

struct LineInsert {
  std::string speaker;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  store::SegmentSource source = store::SegmentSource::System;
  std::optional<std::string> language;
  bool operator==(const LineInsert&) const = default;
};

struct MicLineChange {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const MicLineChange&) const = default;
};
// A change to an un-edited microphone line: none deletes it.
struct MicLineEdit {
  std::int64_t id = 0;
  std::optional<MicLineChange> change;
  bool operator==(const MicLineEdit&) const = default;
};

struct RefineChanges {
  std::vector<std::pair<std::int64_t, std::string>> kept_line_speakers;
  std::vector<LineInsert> inserts;
  std::vector<MicLineEdit> mic_edits;
};

// Words for line matching: every letter or digit on its own when the text holds a character at or above
// U+3000, else the white-space separated pieces reduced to their letters and digits; all lower-cased.
std::vector<std::string> match_words(std::string_view text);

// The other side's lines from `from` on, marks left out, in row order.
std::vector<StoredLine> stored_other_side_lines(std::span<const store::Segment> rows, std::int64_t from);

// Turns, their texts and their labels are indexed alike (over the shortest of the three).
std::vector<LineChange> plan_line_changes(std::span<const SpeakerTurn> turns,
                                          std::span<const std::optional<live::TranscribedLine>> texts,
                                          std::span<const std::string> labels, std::span<const StoredLine> stored);

std::vector<std::pair<std::int64_t, std::string>> kept_line_speakers(std::span<const LineChange> changes);
std::vector<LineInsert> lines_to_insert(std::span<const LineChange> changes, const settings::Dictionary& dictionary);
std::vector<MicLineEdit> trim_mic_echo(std::span<const store::Segment> rows, std::int64_t from, std::span<const LineInsert> inserts);

// What happened after the commit: the rows are replaced either way.
struct Rewritten {
  std::optional<store::MeetingStoreError> reindex_error;
};

// Applies the changes in one transaction (the table is as before on any failure up to the commit),
// then rebuilds the meeting's search row and queues its sync change, which is queued even when the
// rebuild fails. The caller holds the database lock.
[[nodiscard]] store::Result<Rewritten> rewrite_segments(store::MeetingDb& db, std::string_view meeting_id, std::int64_t from,
                                                        const RefineChanges& changes);

// The result with its error replaced by the error's display text.
[[nodiscard]] std::expected<void, std::string> store_result_to_text(const store::Result<void>& result);

}  // namespace vorbellix::meeting::refine
