#pragma once
// Meetings exported by other notes applications: a Granola CSV export file, or a folder of
// exported transcripts (.txt in the header form, or .srt) with their "_summary.txt" files, paired
// by name; and the command `import_meetings` that picks one and stores its meetings.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"
#include "meeting/import/importer.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/shell.hpp"

namespace vorbellix::meeting {
struct MeetingState;
}

namespace vorbellix::meeting::exchange {

struct ExportEntry {
  std::optional<std::filesystem::path> transcript, summary;
};

// The meetings of an export folder in the byte order of their keys, or the system's error text
// when the folder cannot be listed.
[[nodiscard]] std::expected<std::vector<importer::ExportedMeeting>, std::string> read_export_folder(const std::filesystem::path& folder);
// One paired entry as a meeting; none without a readable UTF-8 transcript.
std::optional<importer::ExportedMeeting> parse_export_transcript(const std::string& key, const ExportEntry& entry);

// `import_meetings` {from: "granola" | "otter"}: the number of meetings stored, null when the
// dialog was cancelled. `dialogs` is none when this shell shows no dialogs.
[[nodiscard]] vorbellix::platform::PageAnswer import_meetings_command(MeetingState& meetings, vorbellix::platform::FileDialogs* dialogs,
                                                        const core::json::Json& args);

}  // namespace vorbellix::meeting::exchange
