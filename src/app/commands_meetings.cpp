#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "app/internal/commands.hpp"
#include "app/state.hpp"
#include "meeting/commands.hpp"

namespace vorbellix::app {

namespace {

using MeetingCommand = std::function<commands::PageAnswer(platform::Shell&, meeting::MeetingState&,
                                                          const core::json::Json&)>;

struct MeetingBinding {
  std::string_view name;
  MeetingCommand run;
};

}  // namespace

void bind_meetings(commands::Dispatcher& d) {
  namespace mc = meeting::commands;
  const std::array<MeetingBinding, 19> bindings{{
      {"list_meetings", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) {
         return mc::list_meetings_body(m, a);
       }},
      {"search_meetings", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) {
         return mc::search_meetings_body(m, a);
       }},
      {"mark_meeting", mc::mark_meeting},
      {"add_meeting_mark", mc::add_meeting_mark},
      {"remove_meeting_mark", mc::remove_meeting_mark},
      {"meeting_marks", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) {
         return mc::meeting_marks(m, a);
       }},
      {"start_meeting", mc::start_meeting_command},
      {"stop_meeting", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json&) { return mc::stop_meeting_command(m); }},
      {"resume_meeting", mc::resume_meeting_command},
      {"get_meeting", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) { return mc::get_meeting_command(m, a); }},
      {"delete_meeting", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) { return mc::delete_meeting_command(m, a); }},
      {"set_meeting_title", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) { return mc::set_meeting_title_command(m, a); }},
      {"edit_meeting_line", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) { return mc::edit_meeting_line_command(m, a); }},
      {"add_meeting_todo", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) { return mc::add_meeting_todo_command(m, a); }},
      {"set_meeting_todo_done", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) { return mc::set_meeting_todo_done_command(m, a); }},
      {"delete_meeting_todo", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) { return mc::delete_meeting_todo_command(m, a); }},
      {"set_meeting_notes", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) { return mc::set_meeting_notes_command(m, a); }},
      {"rename_meeting_speaker", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) { return mc::rename_meeting_speaker_command(m, a); }},
      {"open_meeting_todos", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) { return mc::open_meeting_todos_command(m, a); }},
  }};
  for (const MeetingBinding& b : bindings) {
    (void)d.register_command(b.name, [name = b.name, run = b.run](platform::Shell& app, const core::json::Json& a) {
      auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
      if (!state) return commands::respond_string(state.error());
      return run(app, (*state)->meetings, a);
    });
  }
}

}  // namespace vorbellix::app
