/*
 * Declares the steps from a request to a recording meeting: a StartRequest carries what the caller
 * knows, a NewMeeting carries the values for one meeting row, and the capture then runs on the
 * stored Meeting. Calls that take the shell fail with a plain error text, while calls that take
 * only the database fail with a store error.
 */
#pragma once
// Starting a meeting: the request, its row, and the capture.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meeting/session/app_meetings.hpp"
#include "meeting/store/store.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting::session {

struct StartRequest {
  std::string title;
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> series_key;
  std::optional<std::string> project_id;
  std::vector<std::string> attendees;
  std::optional<std::string> platform;
  std::optional<std::int32_t> call_pid;
};

// Unlike StartRequest it has a start time and an import source, and no series key or call pid, so
// a caller that needs those must keep them beside it.
struct NewMeeting {
  std::string title;
  std::vector<std::string> attendees;
  std::optional<std::string> platform;
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> import_source;
  std::optional<std::string> project_id;
  std::int64_t started_at = 0;
  bool has_system_audio = false;
};

enum class ProjectVia : std::uint8_t { Occurrence, Series, Note };

[[nodiscard]] std::expected<store::Meeting, std::string> start_meeting(vorbellix::platform::Shell& app, AppMeetings& meetings,
                                                                       const StartRequest& request);
// Starts recording an existing meeting row; `audio_base_ms` is where its new audio lies on its timeline.
[[nodiscard]] std::expected<void, std::string> start_capture(vorbellix::platform::Shell& app, AppMeetings& meetings,
                                                             const store::Meeting& meeting, const settings::Settings& settings,
                                                             std::optional<std::int32_t> call_pid, std::int64_t audio_base_ms);
// The empty optional means no project was found, which a caller must tell apart from the error of
// a failed lookup.
[[nodiscard]] store::Result<std::optional<std::pair<std::string, ProjectVia>>> project_for_calendar_event(
    store::MeetingDb& db, std::string_view event_id, std::optional<std::string_view> series_key);
[[nodiscard]] store::Result<store::Meeting> insert_meeting(store::MeetingDb& db, const NewMeeting& meeting);
[[nodiscard]] store::Result<void> delete_meeting_rows(store::MeetingDb& db, std::string_view id);

}  // namespace vorbellix::meeting::session
