/*
 * Renders a whole project as one Markdown text: heading and description, open action items,
 * upcoming events, then its meetings in full. render_project_markdown takes the database out of
 * its cell and passes it to project_markdown_text, which does all its store reads before it
 * writes, so a failed read returns the error and no partial text.
 */
#include <fmt/format.h>

#include "core/try.hpp"
#include "meeting/ask/projects.hpp"
#include "meeting/exchange/exchange.hpp"
#include "meeting/import/importer.hpp"
#include "meeting/store/queries.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::exchange {

std::expected<std::pair<std::string, std::string>, std::string> project_markdown_text(
    store::MeetingDb& db, std::string_view project_id, std::string_view untitled,
    std::vector<calendar::CalendarEvent> upcoming, const core::TimeZone& zone, const std::optional<std::string>& own_name) {
  const auto fail = [](const store::MeetingStoreError& e) { return std::unexpected(e.message()); };
  auto project = store::read_project(db, project_id);
  if (!project) return fail(project.error());
  auto ids = commands::meetings_of_project(db, project_id);
  if (!ids) return fail(ids.error());
  std::vector<store::MeetingDetail> meetings;
  for (const std::string& id : *ids) {
    auto detail = store::read_meeting_detail(db, id);
    if (!detail) return fail(detail.error());
    meetings.push_back(*std::move(detail));
  }
  // Has to come before the rendering below, which reads the segments changed here.
  for (store::MeetingDetail& m : meetings) commands::name_own_lines(m.segments, own_name);
  auto todos = commands::todos_of_project(db, project_id, false);
  if (!todos) return fail(todos.error());
  const auto lines = commands::upcoming_lines(commands::upcoming_for_project(std::move(upcoming), db, project_id), untitled, zone);

  std::string out = fmt::format("# {}\n", text::trim(project->name));
  // A description of nothing but white space adds no paragraph.
  if (const std::string_view description = text::trim(project->description); !description.empty())
    out += fmt::format("\n{}\n", description);
  if (!todos->empty()) {
    out += "\n## Open action items\n\n";
    // A line reads "- [ ] Ana: Send the draft — Weekly sync"; without an owner the "Ana: " part is
    // dropped, and a blank meeting title gives way to `untitled`.
    for (const commands::ProjectTodo& t : *todos) {
      const std::string_view meeting_title = text::trim(t.meeting_title);
      out += fmt::format("- [ ] {}{} \u2014 {}\n", t.todo.owner ? *t.todo.owner + ": " : std::string(), t.todo.title,
                         meeting_title.empty() ? untitled : meeting_title);
    }
  }
  if (!lines.empty()) {
    out += "\n## Upcoming\n\n";
    for (const std::string& line : lines) out += fmt::format("- {}\n", line);
  }
  // Sets the order of the meeting sections, whatever order the ids were read in.
  commands::sort_newest_first(meetings);
  for (const store::MeetingDetail& m : meetings)
    out += "\n---\n\n" + render_markdown(meeting_document(m, untitled, ExportContent::Everything, true, true, zone));
  // The name goes back untrimmed, unlike in the heading.
  return std::pair{project->name, std::move(out)};
}

std::expected<std::pair<std::string, std::string>, std::string> render_project_markdown(
    store::MeetingDbCell& cell, std::vector<calendar::CalendarEvent> upcoming, std::string_view project_id,
    std::string_view untitled, const core::TimeZone& zone, const std::optional<std::string>& own_name) {
  // The guard is a local so that it outlives the rendering, which works on the database it gives
  // access to.
  auto guard = VX_TRY(store::db(cell));
  return project_markdown_text(**guard, project_id, untitled, std::move(upcoming), zone, own_name);
}

std::string project_file_name(std::string_view name) { return importer::replace_chars(name, '/', ':', '-') + ".md"; }

}  // namespace vorbellix::meeting::exchange
