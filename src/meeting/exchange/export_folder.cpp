/*
 * Imports meetings from files that other note-taking services have exported. The command checks
 * its source argument, lets the user pick a CSV file or a folder, turns the choice into a list of
 * meetings and passes that to the importer in one call. For a folder, read_export_folder first
 * pairs transcript and summary files by a key taken from their names, and parse_export_transcript
 * then reads each pair. Files that cannot be used are passed over there, while an unreadable CSV
 * fails the command.
 */
#include "meeting/exchange/export_folder.hpp"

#include <chrono>
#include <fstream>
#include <map>

#include "core/args.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "meeting/import/import_job.hpp"
#include "text/case.hpp"
#include "text/utf8.hpp"

namespace vorbellix::meeting::exchange {

namespace fs = std::filesystem;

namespace {

// The whole file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::expected<std::string, std::string> export_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  if (!text::is_valid_utf8(bytes)) return std::unexpected(std::string("the file is not UTF-8 text"));
  return bytes;
}

// Removes repeated suffixes too, so "call.txt.txt" comes down to "call".
std::string strip_every(std::string s, std::string_view suffix) {
  while (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

std::int64_t export_modified_ms(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  // 0 stands for a time that cannot be read, and also for one before 1970.
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

std::optional<importer::ExportedMeeting> parse_export_transcript(const std::string& key, const ExportEntry& entry) {
  // A summary without a transcript makes no meeting.
  if (!entry.transcript) return std::nullopt;
  auto text = export_utf8_file(*entry.transcript);
  if (!text) return std::nullopt;
  importer::ExportedMeeting m;
  auto ext = entry.transcript->extension().string();
  // The path keeps the case it has on disk, unlike the key, so the extension is lowered again
  // before the comparison.
  ext = text::lowercase_full_mapping(ext);
  m.lines = ext == ".srt" ? importer::parse_subtitle_cues(*text) : importer::parse_speaker_header(*text);
  m.started_at = export_modified_ms(*entry.transcript);
  // The key is already in lower case, and so is the title: "Team_Sync.txt" becomes "team sync".
  m.title = importer::replace_chars(key, '_', '-', ' ');
  // A summary that cannot be read is left out, and the meeting is still imported.
  if (entry.summary)
    if (auto summary = export_utf8_file(*entry.summary)) m.summary = std::move(*summary);
  return m;
}

std::expected<std::vector<importer::ExportedMeeting>, std::string> read_export_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::unexpected(ec.message());
  // The map's sorted keys give the meetings a fixed order, whatever order the directory is listed
  // in.
  std::map<std::string, ExportEntry> pairs;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!fs::is_regular_file(fs::status(it->path(), kind_ec)) || kind_ec) continue;
    const auto raw = it->path().filename().string();
    if (!text::is_valid_utf8(raw)) continue;
    const auto name = text::lowercase_full_mapping(raw);
    // Has to be tested before the plain ".txt" case, which would take a summary for a transcript.
    // The 12 below is the length of "_summary.txt".
    if (name.ends_with("_summary.txt")) {
      pairs[name.substr(0, name.size() - 12)].summary = it->path();
    } else if (name.ends_with(".txt") || name.ends_with(".srt")) {
      // "standup_transcript.txt" and "standup_summary.txt" both come down to the key "standup",
      // which is what pairs them.
      const auto key = strip_every(strip_every(strip_every(name, ".txt"), ".srt"), "_transcript");
      auto& e = pairs[key];
      // Subtitles win over plain text under the same key, whichever is listed first.
      if (!e.transcript || name.ends_with(".srt")) e.transcript = it->path();
    }
  }
  std::vector<importer::ExportedMeeting> out;
  for (const auto& [key, entry] : pairs)
    if (auto m = parse_export_transcript(key, entry)) out.push_back(std::move(*m));
  return out;
}

vorbellix::platform::PageAnswer import_meetings_command(MeetingState& meetings, vorbellix::platform::FileDialogs* dialogs,
                                                        const core::json::Json& args) {
  const auto from = VX_TRY(core::args::required_string("import_meetings", args, "from"));
  if (from != "granola" && from != "otter") return std::unexpected("cannot import from " + from);
  if (!dialogs) return std::unexpected(std::string(importer::kImportDialogGone));
  vorbellix::platform::OpenRequest req;
  if (from == "granola") req.filters = {{"CSV", {"csv"}}};
  else req.folder = true;
  const auto chosen = dialogs->pick_open(req);
  // A dialog closed without a choice answers null, which the caller can tell from the 0 given when
  // the choice held no meetings.
  if (chosen.empty()) return vorbellix::platform::JsonText{"null"};
  const auto& path = chosen.front();
  std::vector<importer::ExportedMeeting> exported;
  if (from == "granola") {
    const auto text = VX_TRY(export_utf8_file(path));
    // The CSV reader is given the meetings' time zone; the folder route needs none, since its
    // start times come from the files' modification times.
    exported = VX_TRY(importer::granola_csv(text, *meetings.zone));
  } else {
    exported = VX_TRY(read_export_folder(path));
  }
  if (exported.empty()) return vorbellix::platform::JsonText{"0"};
  VX_TRY(importer::import_export_meetings(meetings, exported, from));
  // The count is of the meetings read from the export and passed to the importer.
  return vorbellix::platform::JsonText{std::to_string(exported.size())};
}

}  // namespace vorbellix::meeting::exchange
