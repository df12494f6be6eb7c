#pragma once
// The export commands of the web front end: the Markdown of a meeting to copy or show
// (`meeting_markdown`, `meeting_export_markdown`), the saving of a meeting as a file through the
// save dialog (`save_meeting_export`), and a project's Markdown copied or saved
// (`project_markdown`, `save_project_markdown`). The database lock is held only while the meeting or
// project is read, never while the dialog is open.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "meeting/exchange/exchange.hpp"
#include "meeting/store/session_db.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/shell.hpp"

namespace vorbellix::meeting::exchange {

inline constexpr std::string_view kDialogGone = "the file dialog went away";

// The meetings' dates are written in `zone`; the user's own lines go under `own_name` (the running
// profile's name), when there is one.

// {id, untitled}: everything, with times and speakers.
[[nodiscard]] vorbellix::platform::PageAnswer meeting_markdown_command(store::MeetingDbCell& meetings_db, const core::TimeZone& zone,
                                                                             const std::optional<std::string>& own_name,
                                                                             const core::json::Json& args);
// {id, content, timestamps, speakers, untitled}
[[nodiscard]] vorbellix::platform::PageAnswer meeting_export_markdown_command(store::MeetingDbCell& meetings_db, const core::TimeZone& zone,
                                                                                    const std::optional<std::string>& own_name,
                                                                                    const core::json::Json& args);
// {id, format, content, timestamps, speakers, untitled}: the written path, null when cancelled.
// `dialogs` is none when this shell has no dialogs.
[[nodiscard]] vorbellix::platform::PageAnswer save_meeting_export_command(store::MeetingDbCell& meetings_db, const core::TimeZone& zone,
                                                            const std::optional<std::string>& own_name,
                                                            vorbellix::platform::FileDialogs* dialogs,
                                                            const core::json::Json& args);

// {id, untitled}: the project's Markdown. `upcoming`: the calendar events of the next 30 days, read
// before the call.
[[nodiscard]] vorbellix::platform::PageAnswer project_markdown_command(store::MeetingDbCell& meetings_db, const core::TimeZone& zone,
                                                         std::vector<calendar::CalendarEvent> upcoming,
                                                         const std::optional<std::string>& own_name,
                                                         const core::json::Json& args);
// {id, untitled}: the project's Markdown saved through the dialog; the path, null when cancelled.
[[nodiscard]] vorbellix::platform::PageAnswer save_project_markdown_command(store::MeetingDbCell& meetings_db, const core::TimeZone& zone,
                                                              std::vector<calendar::CalendarEvent> upcoming,
                                                              const std::optional<std::string>& own_name,
                                                              vorbellix::platform::FileDialogs* dialogs, const core::json::Json& args);

// Creates the file (0666 before the umask) or puts the new bytes in place of the old ones whole: a
// failed or interrupted write leaves the old file as it was. What is not a regular file is refused;
// `exclusive` only creates, and fails where anything stands. The system's error text.
[[nodiscard]] std::expected<void, std::string> write_export_file(const std::filesystem::path& path, std::string_view bytes,
                                                                 bool exclusive);
// The save after the dialog: the rendered bytes to `chosen`; when they could not be made or written
// and the format is not Markdown, `markdown` to `chosen` with the extension "md", where nothing
// stands yet. The path written, or the error (both, joined by "; ", when the fall-back fails too).
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_meeting_export(
    const std::filesystem::path& chosen, const std::expected<std::string, std::string>& rendered, ExportFormat format,
    const std::function<std::string()>& markdown);
// The dialog's answer for its window title, the suggested name and the one filter: the path, none
// when cancelled, or "the file dialog went away" when no dialog can be shown.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> ask_save_path(
    vorbellix::platform::FileDialogs* dialogs, std::string title, std::string name, vorbellix::platform::FileFilter filter);

}  // namespace vorbellix::meeting::exchange
