// The import job around the readers: the import lock, the meetings and rows it makes, the combined
// meeting, summaries, events and progress reports; and the chooser's file descriptions.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/args.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "meeting/import/import_job.hpp"
#include "meeting/internal/summary.hpp"
#include "meeting/lines/names.hpp"
#include "meeting/notes/finish.hpp"
#include "meeting/session/events.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/start.hpp"
#include "meeting/session/own_names.hpp"
#include "meeting/session/active_ui.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/queries.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::importer {

namespace fs = std::filesystem;
using core::json::Json;
using core::json::OrderedJson;

// Takes the next ticket and sleeps until serving_ reaches it, so imports run one at a time in the
// order they arrived. With tickets 3, 4 and 5 handed out and serving_ at 3, the holder of 3 runs,
// and its destructor lets 4 in.
ImportTurns::Turn::Turn(ImportTurns& turns) : turns_(turns) {
  std::unique_lock l(turns_.m_);
  const auto mine = turns_.next_ticket_++;
  turns_.cv_.wait(l, [&] { return turns_.serving_ == mine; });
}

ImportTurns::Turn::~Turn() {
  {
    std::lock_guard l(turns_.m_);
    ++turns_.serving_;
  }
  // Each waiter waits for a different number, so all are woken: waking a single one could pick the
  // wrong ticket, which would sleep again while the right one was never told.
  turns_.cv_.notify_all();
}

namespace {

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

// Matches "you" in any letter case, with white space around it ignored. Setting bit 0x20 turns an
// ASCII capital into its small letter ('Y' 0x59 becomes 'y' 0x79); the length check comes first,
// so the indexing stays in range.
bool is_you(std::string_view speaker) {
  speaker = text::trim(speaker);
  return speaker.size() == 3 && (speaker[0] | 0x20) == 'y' && (speaker[1] | 0x20) == 'o' && (speaker[2] | 0x20) == 'u';
}

// What storing one file gave: the meeting to report, which for an export is the first of several,
// and the count its progress reports carry as notes.
struct FileResult {
  std::string meeting_id;
  std::uint32_t count = 1;
};

}  // namespace

std::string_view stage_name(ImportStage stage) {
  switch (stage) {
    case ImportStage::Reading: return "reading";
    case ImportStage::Transcribing: return "transcribing";
    case ImportStage::Summarizing: return "summarizing";
    case ImportStage::Done: return "done";
    case ImportStage::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators; without a default case the compiler can warn
  // when a new stage is not handled above.
  return "failed";
}

// Takes the request by position or by key: [["a.txt"], null, "Trip"] means the same as an object
// with paths and title. Unknown keys of an object are ignored, while a fifth array element is an
// error. The first problem found ends the parse.
std::expected<ImportRequest, std::string> parse_import_request(const Json& request) {
  constexpr std::string_view kCommand = "import_files";
  auto bad = [&](std::string_view reason) {
    return std::unexpected(core::args::invalid_args_text(kCommand, "request", reason));
  };
  // These point into the request and stay null for what was not given; both forms then share the
  // type checks below.
  const Json* paths = nullptr;
  const Json* combine = nullptr;
  const Json* title = nullptr;
  const Json* summarize = nullptr;
  if (request.is_array()) {
    if (request.empty()) return bad("missing field `paths`");
    paths = &request[0];
    if (request.size() > 1) combine = &request[1];
    if (request.size() > 2) title = &request[2];
    if (request.size() > 3) summarize = &request[3];
    if (request.size() > 4) return bad("invalid length " + std::to_string(request.size()) + ", expected at most 4 elements");
  } else if (request.is_object()) {
    if (!request.contains("paths")) return bad("missing field `paths`");
    paths = &request["paths"];
    if (request.contains("combine")) combine = &request["combine"];
    if (request.contains("title")) title = &request["title"];
    if (request.contains("summarize")) summarize = &request["summarize"];
  } else {
    return bad("invalid type: expected struct ImportRequest");
  }
  ImportRequest out;
  if (!paths->is_array()) return bad("invalid type for `paths`: expected a sequence");
  for (const auto& p : *paths) {
    if (!p.is_string()) return bad("invalid type for `paths`: expected a string");
    out.paths.push_back(p.get<std::string>());
  }
  // For the optional fields null means the same as absent: the default of ImportRequest stands.
  if (combine && !combine->is_null()) {
    if (!combine->is_boolean()) return bad("invalid type for `combine`: expected a boolean");
    out.combine = combine->get<bool>();
  }
  if (title && !title->is_null()) {
    if (!title->is_string()) return bad("invalid type for `title`: expected a string");
    out.title = title->get<std::string>();
  }
  if (summarize && !summarize->is_null()) {
    if (!summarize->is_boolean()) return bad("invalid type for `summarize`: expected a boolean");
    out.summarize = summarize->get<bool>();
  }
  return out;
}

// Every key is written each time, with null for a missing meeting or error, so a receiver need not
// tell an absent key from an empty one.
OrderedJson import_progress_json(const ImportProgress& p) {
  OrderedJson j = OrderedJson::object();
  j["path"] = text::lossy_utf8(p.path);
  j["stage"] = stage_name(p.stage);
  j["meeting_id"] = p.meeting_id ? OrderedJson(*p.meeting_id) : OrderedJson(nullptr);
  j["notes"] = p.notes;
  j["error"] = p.error ? OrderedJson(*p.error) : OrderedJson(nullptr);
  return j;
}

void emit_import_progress(vorbellix::platform::Shell& app, const ImportProgress& progress) {
  app.emit(kImportEvent, import_progress_json(progress));
}

// Like the two reporters below, it sends the event and returns the same record, so that the list a
// command answers with agrees with the events sent before it.
ImportProgress report_progress(vorbellix::platform::Shell& app, std::string path, ImportStage stage,
                               std::optional<std::string> meeting_id, std::uint32_t notes) {
  ImportProgress p{std::move(path), stage, std::move(meeting_id), notes, std::nullopt};
  emit_import_progress(app, p);
  return p;
}

// Done may still carry an error: the file was stored, but its summary failed.
ImportProgress report_done(vorbellix::platform::Shell& app, std::string path, std::optional<std::string> meeting_id,
                           std::uint32_t notes, std::optional<std::string> error) {
  ImportProgress p{std::move(path), ImportStage::Done, std::move(meeting_id), notes, std::move(error)};
  emit_import_progress(app, p);
  return p;
}

ImportProgress report_failed(vorbellix::platform::Shell& app, std::string path, std::string error) {
  // Logged before the error is moved into the record.
  core::log::warn(kImportLog, "import: a file could not be imported: {}", error);
  ImportProgress p{std::move(path), ImportStage::Failed, std::nullopt, 0, std::move(error)};
  emit_import_progress(app, p);
  return p;
}

// --- the chooser ---

std::vector<std::string> expand_import_paths(std::span<const std::string> paths) {
  // Replaces each folder by the importable regular files directly inside it, without going into
  // subfolders. Other paths pass through unchecked, even missing ones, so that a later step can
  // report them instead of their vanishing here. Duplicates are kept.
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(p, ec)) || ec) {
      out.push_back(p);
      continue;
    }
    std::vector<fs::path> kept;
    fs::directory_iterator it(p, ec), end;
    // A folder that cannot be opened adds nothing, and an error part way ends the listing with the
    // entries gathered so far.
    for (; !ec && it != end; it.increment(ec)) {
      // Kept apart from ec, which the loop tests: one entry that cannot be examined is passed over
      // without ending the listing.
      std::error_code entry_ec;
      const auto st = fs::status(it->path(), entry_ec);
      if (entry_ec || !fs::is_regular_file(st) || !import_kind(it->path())) continue;
      kept.push_back(it->path());
    }
    // Directory order is unspecified, so each folder's files are sorted by path; the folders
    // themselves keep the order in which they were given.
    std::sort(kept.begin(), kept.end());
    for (const auto& k : kept) out.push_back(k.string());
  }
  return out;
}

std::vector<ImportFile> describe_files(std::span<const std::string> paths) {
  std::vector<ImportFile> out;
  for (const auto& p : expand_import_paths(paths)) {
    const fs::path path(p);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // On failure file_size returns the largest value of its type, so the size is given as 0
    // instead. A file of no known kind is still listed, with an empty kind that becomes null in
    // the JSON.
    out.push_back({path_text(path), path_text(path.filename()), ec ? 0 : static_cast<std::uint64_t>(size), import_kind(path)});
  }
  return out;
}

OrderedJson import_file_json(std::span<const ImportFile> files) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& f : files) {
    OrderedJson j = OrderedJson::object();
    j["path"] = f.path;
    j["name"] = f.name;
    j["size"] = f.size;
    j["kind"] = f.kind ? OrderedJson(std::string(kind_name(*f.kind))) : OrderedJson(nullptr);
    arr.push_back(std::move(j));
  }
  return arr;
}

// This only narrows what the dialog offers; describe_files decides each chosen file's kind
// afterwards with import_kind.
vorbellix::platform::FileFilter import_filter() {
  return {"Notes",
          {"txt", "text", "md", "markdown", "doc", "docx", "rtf", "odt", "html", "htm", "pdf",  // documents
           "csv", "tsv", "xls", "xlsx", "xlsm", "xlsb", "ods",                                 // spreadsheets
           "vtt", "srt",                                                                       // transcripts
           "m4a", "mp3", "wav", "aif", "aiff", "aac", "caf", "flac", "mp4", "m4b"}};          // audio
}

// --- the job ---

std::expected<std::string, std::string> insert_document_meeting(MeetingState& meetings, const std::string& title,
                                                                std::int64_t started_at) {
  auto guard = VX_TRY(store::db(meetings.db));
  session::NewMeeting m;
  m.title = title;
  m.started_at = started_at;
  m.import_source = "file";
  auto made = VX_TRY_AS(session::insert_meeting(**guard, m), core::message_of);
  return made.id;
}

// Overwrites the notes as a whole, so a caller that wants to append must read and join them first,
// as store_imported_lines does. The change is queued for sync only when sync is set up, and only
// after the search index was renewed without error.
store::Result<void> set_meeting_notes(store::MeetingDb& db, std::string_view meeting_id, std::string_view notes) {
  const auto changed = VX_TRY_AS(db::execute(db.conn, "UPDATE meetings SET notes = ?2 WHERE id = ?1", {meeting_id, notes}),
                                 store::MeetingStoreError::database);
  // An UPDATE that matches no row is no database error, so the row count is what reveals an
  // unknown meeting.
  if (changed == 0)
    return std::unexpected(store::MeetingStoreError{store::MeetingStoreError::Kind::MeetingNotFound, std::string(meeting_id)});
  if (auto ok = session::reindex_meeting_fts(db, meeting_id); !ok) return ok;
  if (db.sync) store::queue_meeting_change(db, meeting_id);
  return {};
}

// Lines become segments of the meeting and a text goes into its notes; other content stores
// nothing here. The heading is used for texts only.
std::expected<void, std::string> store_imported_lines(MeetingState& meetings, const std::string& meeting_id,
                                                      const ImportOutcome& outcome, std::optional<std::string> heading,
                                                      std::span<const std::string> own_names) {
  auto guard = VX_TRY(store::db(meetings.db));
  store::MeetingDb& db = **guard;
  if (const auto* lines = std::get_if<Lines>(&outcome.content)) {
    for (const auto& line : lines->lines) {
      // Lines spoken by the user, marked "you" or with one of their own names, are all stored
      // under "You" with the microphone as source, whatever spelling the file used.
      const bool mine = is_you(line.speaker) || lines::name_matches_any(line.speaker, own_names);
      store::NewSegment seg{mine ? std::string("You") : line.speaker, line.text, line.start_ms, line.start_ms,
                            mine ? store::SegmentSource::Mic : store::SegmentSource::Imported};
      VX_TRY_AS(store::insert_segment(db, meeting_id, seg, std::nullopt), core::message_of);
    }
  } else if (const auto* doc = std::get_if<Text>(&outcome.content)) {
    const std::string body(text::trim(doc->text));
    const std::string added = heading ? fmt::format("## {}\n\n{}", *heading, body) : body;
    // The present notes are read first because set_meeting_notes replaces them; this is how a
    // combined meeting gathers one document after another.
    auto meeting = VX_TRY_AS(store::read_meeting(db, meeting_id), core::message_of);
    const std::string& old = meeting.notes;
    // Trimming the end of the old notes leaves exactly one blank line at the join: "A\n\n\n" and
    // "## B\n\ntext" give "A\n\n## B\n\ntext".
    const std::string notes = text::is_blank(old) ? added : fmt::format("{}\n\n{}", text::trim_end(old), added);
    VX_TRY_AS(set_meeting_notes(db, meeting_id, notes), core::message_of);
  }
  // Done once after the loop, so that the index covers all the new lines without being rebuilt for
  // each of them.
  VX_TRY_AS(session::reindex_meeting_fts(db, meeting_id), core::message_of);
  return {};
}

// Makes one meeting per exported entry and returns the id of the first, which stands for the whole
// file in the reports. Speakers keep the names the export gives them, without the "You" mapping of
// store_imported_lines. The first error ends the loop.
std::expected<std::string, std::string> import_export_meetings(MeetingState& meetings,
                                                               std::span<const ExportedMeeting> exported,
                                                               std::string_view source) {
  if (exported.empty()) return std::unexpected(std::string("no meetings in the export"));
  auto guard = VX_TRY(store::db(meetings.db));
  store::MeetingDb& db = **guard;
  std::optional<std::string> first;
  for (const auto& e : exported) {
    session::NewMeeting m;
    m.title = e.title;
    m.started_at = e.started_at;
    m.import_source = std::string(source);
    auto made = VX_TRY_AS(session::insert_meeting(db, m), core::message_of);
    for (const auto& line : e.lines) {
      store::NewSegment seg{line.speaker, line.text, line.start_ms, line.start_ms, store::SegmentSource::Imported};
      VX_TRY_AS(store::insert_segment(db, made.id, seg, std::nullopt), core::message_of);
    }
    if (!e.notes.empty())
      VX_TRY_AS(set_meeting_notes(db, made.id, e.notes), core::message_of);
    // The export's own summary is saved as it is; import_file runs no summary for exports.
    if (e.summary)
      VX_TRY_AS(notes::save_summary(db, made.id, *e.summary, {}, *meetings.clock), core::message_of);
    // Comes after the lines, notes and summary, so that the index is built from the finished
    // meeting.
    VX_TRY_AS(session::reindex_meeting_fts(db, made.id), core::message_of);
    if (!first) first = made.id;
  }
  // Always set here: an empty export was turned away at the top, and each pass that completes
  // leaves an id.
  return *first;
}

std::expected<void, std::string> summarize_imported(vorbellix::platform::Shell& app, MeetingState& meetings,
                                                    const std::string& meeting_id, const ImportRequest& request) {
  // Not asking for a summary counts as success, so finish() can call this without checking the
  // request itself.
  if (!request.summarize) return {};
  const auto settings = session::services(meetings)->effects->settings();
  return notes::run_summary(app, meetings, meeting_id, std::nullopt, settings);
}

namespace {

// One run over the files of an import request: each file read, stored as its own meeting (or into the
// combined one), summarized and reported; the combined meeting summarized and reported at the end.
class FilesImport {
 public:
  // The shell, the state and the request are kept by reference and must outlive this object;
  // import_meeting_files keeps it as a local for that reason.
  FilesImport(vorbellix::platform::Shell& app, MeetingState& meetings, const ImportRequest& request,
              std::vector<std::string> own)
      : app_(app), meetings_(meetings), request_(request), own_(std::move(own)) {}

  // Takes one file through reading, storing and summarizing. A failure becomes that file's answer
  // and the run goes on with the next. A document merged into the combined meeting gets no answer
  // here: finish() adds it once the shared summary has been tried.
  void import_file(const std::string& file) {
    // The cleaned-up form is for reports only; the file is opened by its original bytes, which may
    // not be valid UTF-8.
    const auto shown = text::lossy_utf8(file);
    report_progress(app_, shown, ImportStage::Reading, std::nullopt, 0);
    std::expected<ImportOutcome, std::string> outcome;
    // An exception from a reader is turned into an ordinary error, so one bad file cannot end the
    // whole run and lose the answers gathered so far.
    try {
      outcome = core::Runtime::global().run_blocking([file, zone = meetings_.zone] { return read_document_text(file, *zone); });
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
    if (!outcome) {
      answers_.push_back(report_failed(app_, shown, outcome.error()));
      return;
    }
    // Audio and exports are not documents: they never join the combined meeting and get no summary
    // from this function.
    const bool document = std::holds_alternative<Lines>(outcome->content) || std::holds_alternative<Text>(outcome->content);
    const std::expected<FileResult, std::string> result = store_file(file, shown, *outcome);
    if (!result) {
      answers_.push_back(report_failed(app_, shown, result.error()));
      return;
    }
    if (combined_id_ && result->meeting_id == *combined_id_ && document) {
      session::emit_meeting(app_, meetings_, result->meeting_id);
      // The file stays at this stage until finish() reports it done, since the summary has to wait
      // for the remaining documents.
      report_progress(app_, shown, ImportStage::Summarizing, result->meeting_id, 1);
      return;
    }
    // A failed summary does not undo the import: the meeting stays stored, and the file is
    // reported done with this error beside it.
    std::optional<std::string> summary_error;
    if (document && request_.summarize) {
      report_progress(app_, shown, ImportStage::Summarizing, result->meeting_id, result->count);
      if (auto ok = summarize_imported(app_, meetings_, result->meeting_id, request_); !ok) summary_error = ok.error();
    }
    session::emit_meeting(app_, meetings_, result->meeting_id);
    answers_.push_back(report_done(app_, shown, result->meeting_id, result->count, summary_error));
  }

  // Summarizes the combined meeting once, when all its documents are in, and gives every merged
  // file the same outcome. Merged files therefore come last: for a.txt, b.mp3 and c.txt combined,
  // all successful, the answers run b, a, c. Call it once, after the last import_file, because it
  // moves the answers out.
  std::vector<ImportProgress> finish() {
    if (combined_id_) {
      std::optional<std::string> summary_error;
      if (auto ok = summarize_imported(app_, meetings_, *combined_id_, request_); !ok) summary_error = ok.error();
      session::emit_meeting(app_, meetings_, *combined_id_);
      for (const auto& path : merged_) answers_.push_back(report_done(app_, path, *combined_id_, 1, summary_error));
    }
    return std::move(answers_);
  }

 private:
  // The file's content stored: audio transcribed, an export's meetings, a document as its own meeting
  // or into the combined one.
  std::expected<FileResult, std::string> store_file(const std::string& file, const std::string& shown,
                                                    const ImportOutcome& outcome) {
    // Audio and exports are settled before combine is looked at, so that option affects documents
    // only.
    if (std::holds_alternative<Audio>(outcome.content)) {
      auto audio = VX_TRY(import_audio_file(app_, meetings_, file, outcome));
      return FileResult{audio.first, audio.second};
    }
    if (const auto* ex = std::get_if<ExportedMeetings>(&outcome.content)) {
      auto first = VX_TRY(import_export_meetings(meetings_, ex->meetings, "granola"));
      return FileResult{first, static_cast<std::uint32_t>(ex->meetings.size())};
    }
    if (!request_.combine) {
      auto id = VX_TRY(insert_document_meeting(meetings_, outcome.title, outcome.started_at));
      // No heading is passed, because the document's title is already the title of its own
      // meeting.
      VX_TRY(store_imported_lines(meetings_, id, outcome, std::nullopt, own_));
      return FileResult{id, 1};
    }
    return store_combined(shown, outcome);
  }

  // A document into the combined meeting, made by its first document.
  std::expected<FileResult, std::string> store_combined(const std::string& shown, const ImportOutcome& outcome) {
    bool made_here = false;
    std::string id;
    if (combined_id_) {
      id = *combined_id_;
    } else {
      // A missing or blank title falls back to the first document's own, so "  " counts as none.
      // The start time comes from the first document in either case.
      const auto wanted = request_.title ? std::string(text::trim(*request_.title)) : std::string();
      id = VX_TRY(insert_document_meeting(meetings_, wanted.empty() ? outcome.title : wanted, outcome.started_at));
      made_here = true;
    }
    // Every document gets its title as heading, the first one included, so that the texts can be
    // told apart in the shared notes.
    VX_TRY(store_imported_lines(meetings_, id, outcome, outcome.title, own_));
    // Remembered only after the content was stored: if the first document fails, the next one
    // makes the combined meeting. A document that fails never reaches merged_ either, so finish()
    // does not report it as done.
    if (made_here) combined_id_ = id;
    merged_.push_back(shown);
    return FileResult{id, 1};
  }

  vorbellix::platform::Shell& app_;
  MeetingState& meetings_;
  const ImportRequest& request_;
  const std::vector<std::string> own_;
  std::vector<ImportProgress> answers_;
  // Empty until a document has been stored in the combined meeting; finish() takes this as the
  // sign that there is one to summarize.
  std::optional<std::string> combined_id_;
  std::vector<std::string> merged_;
};

}  // namespace

std::vector<ImportProgress> import_meeting_files(vorbellix::platform::Shell& app, MeetingState& meetings,
                                                 ImportTurns& turns, const ImportRequest& request) {
  // Declared first and so released last: the turn covers the whole run, including the combined
  // summary in finish(). Folders are expanded after the wait, so they are listed as they stand
  // when the run begins.
  ImportTurns::Turn turn(turns);
  const auto files = expand_import_paths(request.paths);
  const auto services = session::services(meetings);
  FilesImport run(app, meetings, request, session::own_names(services->effects->profile(), services->effects->settings()));
  for (const auto& file : files) run.import_file(file);
  return run.finish();
}

// --- commands ---

vorbellix::platform::PageAnswer import_files_command(vorbellix::platform::Shell& app, MeetingState& meetings,
                                                     ImportTurns& turns, const Json& args) {
  const Json* raw = core::args::member(args, "request");
  if (!raw) return std::unexpected(core::args::invalid_args_text("import_files", "request",
                                                                 core::args::missing_key_text("import_files", "request")));
  // Parsed before any turn is taken, so a malformed request is refused at once instead of waiting
  // behind a running import. Files that fail later do not fail the command; they appear as entries
  // of its answer.
  auto request = VX_TRY(parse_import_request(*raw));
  OrderedJson arr = OrderedJson::array();
  for (const auto& p : import_meeting_files(app, meetings, turns, request)) arr.push_back(import_progress_json(p));
  return vorbellix::platform::JsonText{core::json::compact(arr)};
}

// Imports nothing: it only describes what was chosen, and choosing nothing gives an empty array.
vorbellix::platform::PageAnswer pick_import_files_command(vorbellix::platform::FileDialogs* dialogs) {
  if (!dialogs) return std::unexpected(std::string(kImportDialogGone));
  vorbellix::platform::OpenRequest req;
  req.filters = {import_filter()};
  req.multiple = true;
  std::vector<std::string> chosen;
  // A relative path would depend on the working directory of the process, so such choices are
  // dropped.
  for (const auto& p : dialogs->pick_open(req))
    if (p.is_absolute()) chosen.push_back(p.string());
  return vorbellix::platform::JsonText{core::json::compact(import_file_json(describe_files(chosen)))};
}

// Describes paths the page already has, in the same form as the chooser's answer, with folders
// expanded likewise. One entry that is not a string refuses the whole list.
vorbellix::platform::PageAnswer describe_import_files_command(const Json& args) {
  const Json* raw = core::args::member(args, "paths");
  if (!raw) return std::unexpected(core::args::invalid_args_text("describe_import_files", "paths",
                                                                 core::args::missing_key_text("describe_import_files", "paths")));
  if (!raw->is_array()) return std::unexpected(core::args::invalid_args_text("describe_import_files", "paths", "expected a sequence"));
  std::vector<std::string> paths;
  for (const auto& p : *raw) {
    if (!p.is_string()) return std::unexpected(core::args::invalid_args_text("describe_import_files", "paths", "expected a string"));
    paths.push_back(p.get<std::string>());
  }
  return vorbellix::platform::JsonText{core::json::compact(import_file_json(describe_files(paths)))};
}

}  // namespace vorbellix::meeting::importer
