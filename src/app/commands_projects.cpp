/*
 * Registers the project and meeting chat commands from one table. Each entry pairs a command name
 * with a small adapter that picks the parts of the application state its command needs, which
 * gives commands with different parameters one common signature. The loop at the end wraps every
 * entry in a handler that finds the AppState at call time, answers with an error string if that
 * fails, and otherwise runs the adapter.
 */
#include <array>
#include <functional>
#include <string_view>

#include "app/internal/commands.hpp"
#include "app/state.hpp"
#include "core/clock.hpp"
#include "meeting/ask/ask.hpp"
#include "meeting/ask/chat.hpp"
#include "meeting/ask/projects.hpp"

namespace vorbellix::app {

namespace {

using ProjectCommand = std::function<commands::PageAnswer(platform::Shell&, AppState&, const core::json::Json&)>;

// The name is only a view, so it must point at text that outlives the registered handlers; the
// string literals in the table do.
struct ProjectBinding {
  std::string_view name;
  ProjectCommand run;
};

}  // namespace

void bind_projects(commands::Dispatcher& d) {
  namespace mc = meeting::commands;
  namespace ma = meeting::ask;
  using Json = core::json::Json;
  // The array size must follow the entries. One entry too many does not compile, but one too few
  // leaves a last element with an empty name and an empty function, which the loop would still
  // register. Adapters leave the shell parameter unnamed when their command does not take it.
  const std::array<ProjectBinding, 15> bindings{{
      {"list_projects", [](platform::Shell&, AppState& s, const Json& a) { return mc::list_projects_command(s.meetings, a); }},
      {"create_project", [](platform::Shell& app, AppState& s, const Json& a) { return mc::create_project_command(app, s.meetings, a); }},
      {"update_project", [](platform::Shell& app, AppState& s, const Json& a) { return mc::update_project_command(app, s.meetings, a); }},
      {"set_project_archived",
       [](platform::Shell& app, AppState& s, const Json& a) { return mc::set_project_archived_command(app, s.meetings, a); }},
      {"delete_project", [](platform::Shell& app, AppState& s, const Json& a) { return mc::delete_project_command(app, s.meetings, a); }},
      {"get_project",
       [](platform::Shell&, AppState& s, const Json& a) {
         // The calendars are read before the meetings database is locked.
         auto upcoming =
             mc::upcoming_calendar_events(*s.calendars.load(), settings_snapshot(s).notetaker, s.clock->now_ms());
         // The events are moved into the command, so upcoming must not be used after this call.
         return mc::get_project_command(s.meetings, a, std::move(upcoming));
       }},
      {"set_meeting_project",
       [](platform::Shell& app, AppState& s, const Json& a) { return mc::set_meeting_project_command(app, s.meetings, a); }},
      {"assign_project_event",
       [](platform::Shell& app, AppState& s, const Json& a) { return mc::assign_project_event_command(app, s.meetings, a); }},
      {"unassign_project_event",
       [](platform::Shell& app, AppState& s, const Json& a) { return mc::unassign_project_event_command(app, s.meetings, a); }},
      {"suggest_project", [](platform::Shell&, AppState& s, const Json& a) { return mc::suggest_project_command(s.meetings, a); }},
      {"meeting_chat", [](platform::Shell&, AppState& s, const Json& a) { return ma::meeting_chat_command(s.meetings, a); }},
      {"chat_threads", [](platform::Shell&, AppState& s, const Json& a) { return ma::chat_threads_command(s.meetings, a); }},
      {"clear_meeting_chat", [](platform::Shell&, AppState& s, const Json& a) { return ma::clear_meeting_chat_command(s.meetings, a); }},
      {"ask_meetings", [](platform::Shell& app, AppState& s, const Json& a) { return ma::ask_meetings_command(app, s.meetings, a); }},
      {"meeting_quick_action",
       [](platform::Shell& app, AppState& s, const Json& a) {
         return ma::meeting_quick_action_command(app, s.meetings, s.meetings.catch_up, a);
       }},
  }};
  // The table is local to this function, so each handler takes its own copy of the name and the
  // function; a reference to b would dangle once binding is done.
  for (const ProjectBinding& b : bindings) {
    (void)d.register_command(b.name, [name = b.name, run = b.run](platform::Shell& app, const core::json::Json& a) {
      auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
      if (!state) return commands::respond_string(state.error());
      // The state found above is held by this handler while the adapter works on references into
      // it.
      return run(app, **state, a);
    });
  }
}

}  // namespace vorbellix::app
