#pragma once
// The import job: files and folders the user chose become meetings, one file after another, each
// reported on "notetaker://import" as it moves from reading to its end; the chooser's descriptions
// of the files; the commands `import_files`, `pick_import_files` and `describe_import_files`.
//
// Thread contract: `import_meeting_files` blocks (it runs as a command task); imports run one at a
// time, in the order they asked, behind the meetings' turns (`ImportTurns`). The meetings database is taken only
// for each short step and never across a read, a summary or an event.
//
//   auto reports = importer::import_meeting_files(app, meetings, meetings.imports, {.paths = {"/home/me/call.srt"}});
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "meeting/import/importer.hpp"
#include "meeting/store/store.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/shell.hpp"

namespace vorbellix::meeting {
struct MeetingState;
}

namespace vorbellix::meeting::importer {

inline constexpr std::string_view kImportLog = "vorbellix_lib::meeting::importer";
inline constexpr std::string_view kImportEvent = "notetaker://import";
inline constexpr std::string_view kImportDialogGone = "the file dialog went away";

struct ImportRequest {
  std::vector<std::string> paths;
  bool combine = false;
  std::optional<std::string> title;
  bool summarize = true;
};
// The object {paths, combine?, title?, summarize?} or the array [paths, combine?, title?, summarize?].
[[nodiscard]] std::expected<ImportRequest, std::string> parse_import_request(const core::json::Json& request);

enum class ImportStage { Reading, Transcribing, Summarizing, Done, Failed };
std::string_view stage_name(ImportStage stage);

struct ImportProgress {
  std::string path;
  ImportStage stage = ImportStage::Reading;
  std::optional<std::string> meeting_id;
  std::uint32_t notes = 0;
  std::optional<std::string> error;
  bool operator==(const ImportProgress&) const = default;
};
core::json::OrderedJson import_progress_json(const ImportProgress& progress);
void emit_import_progress(vorbellix::platform::Shell& app, const ImportProgress& progress);
ImportProgress report_progress(vorbellix::platform::Shell& app, std::string path, ImportStage stage,
                               std::optional<std::string> meeting_id, std::uint32_t notes);
ImportProgress report_done(vorbellix::platform::Shell& app, std::string path, std::optional<std::string> meeting_id,
                           std::uint32_t notes, std::optional<std::string> error);
ImportProgress report_failed(vorbellix::platform::Shell& app, std::string path, std::string error);

// --- the chooser ---

struct ImportFile {
  std::string path, name;
  std::uint64_t size = 0;
  std::optional<ImportKind> kind;
  bool operator==(const ImportFile&) const = default;
};
// Folders stand for the importable regular files directly inside them, in path order.
std::vector<std::string> expand_import_paths(std::span<const std::string> paths);
std::vector<ImportFile> describe_files(std::span<const std::string> paths);
core::json::OrderedJson import_file_json(std::span<const ImportFile> files);
// The open dialog's one filter, "Notes".
vorbellix::platform::FileFilter import_filter();

// --- the job ---

[[nodiscard]] std::expected<std::string, std::string> insert_document_meeting(MeetingState& meetings, const std::string& title,
                                                                              std::int64_t started_at);
[[nodiscard]] std::expected<void, std::string> store_imported_lines(MeetingState& meetings, const std::string& meeting_id,
                                                                    const ImportOutcome& outcome, std::optional<std::string> heading,
                                                                    std::span<const std::string> own_names);
// "UPDATE meetings SET notes = ?2 WHERE id = ?1", the search row, and sync capture.
[[nodiscard]] store::Result<void> set_meeting_notes(store::MeetingDb& db, std::string_view meeting_id, std::string_view notes);
// The id of the first stored meeting; "no meetings in the export" for an empty list.
[[nodiscard]] std::expected<std::string, std::string> import_export_meetings(MeetingState& meetings,
                                                                             std::span<const ExportedMeeting> exported,
                                                                             std::string_view source);
[[nodiscard]] std::expected<void, std::string> summarize_imported(vorbellix::platform::Shell& app, MeetingState& meetings,
                                                                  const std::string& meeting_id, const ImportRequest& request);
// A recording: its meeting and the count 1, or the sentence of what failed.
[[nodiscard]] std::expected<std::pair<std::string, std::uint32_t>, std::string> import_audio_file(vorbellix::platform::Shell& app,
                                                                                                 MeetingState& meetings,
                                                                                                 const std::string& path,
                                                                                                 const ImportOutcome& outcome);
// Imports run one at a time, first come first served: each holds a turn of the meetings' `ImportTurns`
// while it runs.
class ImportTurns {
 public:
  class Turn {
   public:
    // Waits for this turn.
    explicit Turn(ImportTurns& turns);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    ImportTurns& turns_;
  };

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0, serving_ = 0;
};

std::vector<ImportProgress> import_meeting_files(vorbellix::platform::Shell& app, MeetingState& meetings,
                                                 ImportTurns& turns, const ImportRequest& request);

// --- commands ---

[[nodiscard]] vorbellix::platform::PageAnswer import_files_command(vorbellix::platform::Shell& app, MeetingState& meetings,
                                                     ImportTurns& turns, const core::json::Json& args);
// `dialogs` is none when this shell shows no dialogs ("the file dialog went away").
[[nodiscard]] vorbellix::platform::PageAnswer pick_import_files_command(vorbellix::platform::FileDialogs* dialogs);
[[nodiscard]] vorbellix::platform::PageAnswer describe_import_files_command(const core::json::Json& args);

}  // namespace vorbellix::meeting::importer
