/*
 * Answers the page's requests for a meeting or a project as Markdown or as a saved file. A command
 * checks its arguments first, then reads from the database, renders, and only then opens a dialog,
 * so a bad request fails before the user is asked for anything. Meetings come through one loader,
 * which keeps the database guard just for the read and puts the user's name on their own lines
 * afterwards. The saving commands share the dialog step and the file writer; a meeting that cannot
 * be saved in its format can still end up as Markdown, so the path in the answer may differ from
 * the chosen one.
 */
#include "meeting/exchange/commands.hpp"

#include <functional>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "meeting/ask/projects.hpp"
#include "meeting/store/queries.hpp"
#include "text/utf8.hpp"

namespace vorbellix::meeting::exchange {

namespace {

using core::json::Json;
using vorbellix::platform::PageAnswer;

// The text travels as a JSON string, so its quotes and line breaks arrive escaped and the page
// gets it back unchanged.
PageAnswer export_text_answer(const std::string& text) { return vorbellix::platform::json_text(Json(text)); }

// The arguments that both meeting exports with options share. The defaults are only starting
// values, since the reader below sets each field from the request.
struct ExportChoice {
  std::string id;
  ExportContent content = ExportContent::Everything;
  bool timestamps = true;
  bool speakers = true;
  std::string untitled;
};

// Each argument is required; none falls back to the defaults of the struct. The command's name is
// passed along because two commands use this reader.
std::expected<ExportChoice, std::string> read_export_choice(std::string_view command, const Json& a) {
  ExportChoice c;
  c.id = VX_TRY(core::args::required_string(command, a, "id"));
  c.content = VX_TRY(core::args::required<ExportContent>(command, a, "content", invoke_arg_export_content));
  c.timestamps = VX_TRY(core::args::required_bool(command, a, "timestamps"));
  c.speakers = VX_TRY(core::args::required_bool(command, a, "speakers"));
  c.untitled = VX_TRY(core::args::required_string(command, a, "untitled"));
  return c;
}

// Changes only the bytes a to z, whatever the locale, so the bytes of other UTF-8 characters stay
// whole: "docx" becomes "DOCX".
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::expected<store::MeetingDetail, std::string> load_export_meeting(store::MeetingDbCell& cell, std::string_view id,
                                                                     const std::optional<std::string>& own_name) {
  // Declared outside the block because it has to outlive the guard, which is released at the
  // closing brace.
  store::Result<store::MeetingDetail> detail;
  {
    auto guard = VX_TRY(store::db(cell));
    detail = store::read_meeting_detail(**guard, id);
  }
  if (!detail) return std::unexpected(detail.error().message());
  // Works on the loaded copy after the guard is gone; nothing is written back to the database.
  commands::name_own_lines(detail->segments, own_name);
  return *std::move(detail);
}

// Takes no options: the content is fixed to everything, with times and speakers, and only the id
// and the title for an untitled meeting come from the page.
PageAnswer meeting_markdown_command(store::MeetingDbCell& meetings_db, const core::TimeZone& zone,
                                    const std::optional<std::string>& own_name, const Json& a) {
  constexpr std::string_view name = "meeting_markdown";
  const auto id = VX_TRY(core::args::required_string(name, a, "id"));
  const auto untitled = VX_TRY(core::args::required_string(name, a, "untitled"));
  const auto detail = VX_TRY(load_export_meeting(meetings_db, id, own_name));
  return export_text_answer(render_markdown(meeting_document(detail, untitled, ExportContent::Everything, true, true, zone)));
}

PageAnswer meeting_export_markdown_command(store::MeetingDbCell& meetings_db, const core::TimeZone& zone,
                                           const std::optional<std::string>& own_name, const Json& a) {
  const auto c = VX_TRY(read_export_choice("meeting_export_markdown", a));
  const auto detail = VX_TRY(load_export_meeting(meetings_db, c.id, own_name));
  // Unlike the plain Markdown command, this one goes through render_export, whose result can be an
  // error and is unwrapped before it is answered.
  return export_text_answer(VX_TRY(render_export(detail, c.untitled, ExportFormat::Md, c.content, c.timestamps, c.speakers, zone)));
}

std::expected<void, std::string> write_export_file(const std::filesystem::path& path, std::string_view bytes,
                                                   bool exclusive) {
  // Reduces the file error to its message, which is what the commands answer and what the
  // fall-back joins into one text.
  if (auto written = core::fs::write_user_file(path, bytes, exclusive); !written)
    return std::unexpected(written.error().message());
  return {};
}

std::expected<std::filesystem::path, std::string> write_meeting_export(
    const std::filesystem::path& chosen, const std::expected<std::string, std::string>& rendered, ExportFormat format,
    const std::function<std::string()>& markdown) {
  // A failed rendering is carried on as if the write had failed, so both cases take the same path
  // below. Nothing is written to the chosen file then. Replacing is allowed here because the user
  // picked this name in the dialog.
  std::expected<void, std::string> written =
      rendered ? write_export_file(chosen, *rendered, false) : std::unexpected(rendered.error());
  if (written) return chosen;
  // For Markdown there is no simpler format to fall back to, so the first error is final.
  if (format == ExportFormat::Md) return std::unexpected(written.error());
  // The Markdown goes beside the file only where nothing stands: the dialog confirmed no other name.
  std::filesystem::path fallback = chosen;
  // "notes.docx" becomes "notes.md" in the same folder.
  fallback.replace_extension("md");
  // The Markdown is made only at this point, so a save that succeeds never pays for it.
  if (auto second = write_export_file(fallback, markdown(), true); !second)
    return std::unexpected(fmt::format("{}; {}", written.error(), second.error()));
  // The caller has to report this path and not the chosen one, or the user would look for a file
  // that was not written.
  return fallback;
}

std::expected<std::optional<std::filesystem::path>, std::string> ask_save_path(vorbellix::platform::FileDialogs* dialogs,
                                                                                std::string title, std::string name,
                                                                                vorbellix::platform::FileFilter filter) {
  // Checked here so that both saving commands give the same error when the shell has no dialogs.
  if (!dialogs) return std::unexpected(std::string(kDialogGone));
  vorbellix::platform::SaveRequest request;
  request.title = std::move(title);
  request.default_name = std::move(name);
  request.filters = {std::move(filter)};
  return dialogs->pick_save(request);
}

PageAnswer save_meeting_export_command(store::MeetingDbCell& meetings_db, const core::TimeZone& zone,
                                       const std::optional<std::string>& own_name,
                                       vorbellix::platform::FileDialogs* dialogs, const Json& a) {
  constexpr std::string_view name = "save_meeting_export";
  const auto format = VX_TRY(core::args::required<ExportFormat>(name, a, "format", parse_export_format));
  const auto c = VX_TRY(read_export_choice(name, a));
  const auto detail = VX_TRY(load_export_meeting(meetings_db, c.id, own_name));
  // A Word document that cannot be packed is not an answer yet: the Markdown fall-back is written
  // once the user has chosen where.
  const auto rendered = render_export(detail, c.untitled, format, c.content, c.timestamps, c.speakers, zone);
  const std::string_view ext = format_extension(format);
  // The filter shows the extension in capitals and matches it in small letters, such as "DOCX" for
  // "docx".
  const auto chosen = VX_TRY(ask_save_path(dialogs, "Export meeting",
                                           export_file_name(detail.meeting.title, c.untitled, format),
                                           vorbellix::platform::FileFilter{upper_ascii(ext), {std::string(ext)}}));
  // Cancelling is not an error: the page gets JSON null and no file is touched.
  if (!chosen) return vorbellix::platform::json_text(Json(nullptr));
  // The fall-back text is built from the meeting already loaded, so the database is not read again
  // after the dialog. It holds everything, with times and speakers, independent of the choices in
  // c.
  const auto saved = VX_TRY(write_meeting_export(*chosen, rendered, format, [&] {
    return render_markdown(meeting_document(detail, c.untitled, ExportContent::Everything, true, true, zone));
  }));
  // A path on disk need not be valid UTF-8, but a JSON string must be, so bytes that do not fit
  // are replaced; the answer is for display.
  return export_text_answer(text::lossy_utf8(saved.string()));
}

PageAnswer project_markdown_command(store::MeetingDbCell& meetings_db, const core::TimeZone& zone,
                                    std::vector<calendar::CalendarEvent> upcoming, const std::optional<std::string>& own_name,
                                    const Json& a) {
  constexpr std::string_view name = "project_markdown";
  const auto id = VX_TRY(core::args::required_string(name, a, "id"));
  const auto untitled = VX_TRY(core::args::required_string(name, a, "untitled"));
  // The result is a pair of the project's name and its Markdown; the name is needed only for
  // saving. The events are moved in, so `upcoming` must not be used after this call.
  const auto made = VX_TRY(render_project_markdown(meetings_db, std::move(upcoming), id, untitled, zone, own_name));
  return export_text_answer(made.second);
}

PageAnswer save_project_markdown_command(store::MeetingDbCell& meetings_db, const core::TimeZone& zone,
                                         std::vector<calendar::CalendarEvent> upcoming, const std::optional<std::string>& own_name,
                                         vorbellix::platform::FileDialogs* dialogs, const Json& a) {
  constexpr std::string_view name = "save_project_markdown";
  const auto id = VX_TRY(core::args::required_string(name, a, "id"));
  const auto untitled = VX_TRY(core::args::required_string(name, a, "untitled"));
  // Rendered before the dialog opens, both because the name suggests the file name and so that a
  // project that cannot be read fails without asking for a path.
  const auto [project_name, markdown] = VX_TRY(render_project_markdown(meetings_db, std::move(upcoming), id, untitled, zone, own_name));
  const auto chosen = VX_TRY(ask_save_path(dialogs, "Save project as Markdown", project_file_name(project_name),
                                           vorbellix::platform::FileFilter{"Markdown", {"md"}}));
  if (!chosen) return vorbellix::platform::json_text(Json(nullptr));
  // The format is Markdown already, so a failed write ends the command with its error and no
  // second file is tried. An existing file is replaced, since the user chose it in the dialog.
  VX_TRY(write_export_file(*chosen, markdown, false));
  return export_text_answer(text::lossy_utf8(chosen->string()));
}

}  // namespace vorbellix::meeting::exchange
