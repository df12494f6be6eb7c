#pragma once
// The stored meetings at launch: meetings that a crash left recording, transcribing or
// summarizing are re-processed from their audio (or closed as ready, "interrupted", when their
// microphone recording is gone), and the echo of dictionary terms is taken out of stored lines
// that nobody has edited.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/statement.hpp"
#include "meeting/store/session_db.hpp"
#include "meeting/store/store.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting::session {

// Re-processes a stopped meeting from the audio in its folder; nothing, or the error text.
using Reprocess = std::function<std::expected<void, std::string>(vorbellix::platform::Shell& app, const std::string& meeting_id)>;

// The recovery task of one meeting: runs the re-processing and logs its failure.
void recover_meeting(vorbellix::platform::Shell& app, const std::string& meeting_id, const Reprocess& reprocess);

// Finds the interrupted meetings, oldest start first, and hands each one with mic.pcm to a
// recovery task of its own on the blocking pool (not waited for); the others become ready with the
// detail "interrupted". A database that cannot be opened or read skips the step silently.
void recover_interrupted_meetings(vorbellix::platform::Shell& app, store::MeetingDbCell& meetings_db, const Reprocess& reprocess);

// The row readers of the two start-up queries: the next row, nothing at the end, or the error.
[[nodiscard]] db::Result<std::optional<store::Meeting>> next_interrupted_meeting(db::Statement& stmt);

struct StoredLine {
  std::int64_t id = 0;
  std::string meeting_id;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};
[[nodiscard]] db::Result<std::optional<StoredLine>> next_segment_without_original(db::Statement& stmt);

using StripEcho = std::function<std::string(std::string_view text, std::span<const std::string> terms)>;

// Rewrites every unedited line whose text carries an echo of the dictionary terms, and deletes the
// lines that held nothing else.
void remove_dictionary_echo(store::MeetingDbCell& meetings_db, const settings::Settings& settings, const StripEcho& strip);
void remove_dictionary_echo(store::MeetingDbCell& meetings_db, const settings::Settings& settings);

}  // namespace vorbellix::meeting::session
