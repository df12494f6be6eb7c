#pragma once
// The meeting commands of the web front end that list, search and mark meetings (a mark sends
// "meeting://marked"), and the JSON answers they share. Each takes the meetings database lock
// itself, holds it for one store operation and sends events only after releasing it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "meeting/commands/meetings.hpp"
#include "meeting/lines/marks.hpp"
#include "meeting/session/start.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/rows.hpp"
#include "platform/shell.hpp"

namespace vorbellix::meeting::commands {

using vorbellix::platform::PageAnswer;

inline constexpr std::string_view kLogTarget = "vorbellix_lib::meeting::commands";
// A mark is a line of this speaker whose text begins with the flag.
using lines::kMarkFlag;
using lines::kMarkSpeaker;
inline constexpr std::int64_t kMarkRepeatMs = 2000;
inline constexpr std::uint32_t kDefaultListLimit = 200;
inline constexpr std::uint32_t kSearchLimit = 30;

using lines::is_mark;

std::string segments_json(std::span<const store::Segment> lines);
std::string todos_json(std::span<const store::Todo> todos);
// The array of list lines, or the error's text.
[[nodiscard]] std::expected<std::string, std::string> meeting_list_json(const store::Result<std::vector<store::MeetingListItem>>& items);
[[nodiscard]] PageAnswer respond_meeting(const store::Result<store::Meeting>& meeting);

// `list_meetings` {since?, until?, limit?, projectId?} and `search_meetings` {query, projectId?}.
[[nodiscard]] PageAnswer list_meetings_body(MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer search_meetings_body(MeetingState& meetings, const core::json::Json& args);

// Stores a mark at the time (raised to 0) with the trimmed note, then flags a finished summary
// stale. The caller holds the database lock.
[[nodiscard]] store::Result<store::Segment> insert_mark(store::MeetingDb& db, std::string_view meeting_id,
                                                        std::int64_t at_ms, std::optional<std::string_view> note);

// Marks the current moment of the meeting being recorded: the mark, nothing when no meeting is
// being recorded or the press repeats the last accepted mark, or a refusal text.
[[nodiscard]] std::expected<std::optional<store::Segment>, std::string> mark_meeting_now(
    vorbellix::platform::Shell& app, MeetingState& meetings, std::optional<std::string_view> note);

[[nodiscard]] PageAnswer mark_meeting(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer add_meeting_mark(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer remove_meeting_mark(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer meeting_marks(MeetingState& meetings, const core::json::Json& args);


// The record commands: start, stop and resume recording, open, retitle, edit lines, action items,
// delete. A `StartRequest` comes as an object of its snake_case keys or as an array of its seven
// values in order.
[[nodiscard]] std::expected<session::StartRequest, std::string> parse_start_request(const core::json::Json& request);
[[nodiscard]] PageAnswer start_meeting_command(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer stop_meeting_command(MeetingState& meetings);
[[nodiscard]] PageAnswer resume_meeting_command(vorbellix::platform::Shell& app, Meetings& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer get_meeting_command(MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer delete_meeting_command(MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer set_meeting_title_command(MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer edit_meeting_line_command(MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer add_meeting_todo_command(MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer set_meeting_todo_done_command(MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer delete_meeting_todo_command(MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer open_meeting_todos_command(MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer set_meeting_notes_command(MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer rename_meeting_speaker_command(MeetingState& meetings, const core::json::Json& args);

}  // namespace vorbellix::meeting::commands
