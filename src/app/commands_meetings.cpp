#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "app/internal/commands.hpp"
#include "app/state.hpp"
#include "calendar/google.hpp"
#include "commands/settings.hpp"
#include "core/args.hpp"
#include "meeting/commands.hpp"
#include "meeting/finish.hpp"

namespace vorbellix::app {

namespace {

using MeetingCommand = std::function<commands::PageAnswer(platform::Shell&, meeting::MeetingState&,
                                                          const core::json::Json&)>;

struct MeetingBinding {
  std::string_view name;
  MeetingCommand run;
};

// What the Google connection commands reach of the running settings.
calendar::google::CommandServices google_services(const std::shared_ptr<AppState>& state) {
  settings::RunningSettings running{state->settings, [state](const settings::Settings&) { publish_settings(*state); }};
  return calendar::google::CommandServices{
      .snapshot = [state] { return settings_snapshot(*state); },
      .change = [running](const std::function<core::json::Json(const settings::Settings&)>& patch_of) {
        return commands::settings_commands::update_settings_from(running, patch_of);
      },
  };
}

commands::PageAnswer settings_answer(const std::expected<settings::Settings, std::string>& r) {
  if (!r) return commands::respond_string(r.error());
  return commands::settings_commands::respond_with_settings(*r);
}

void bind_google_calendar(commands::Dispatcher& d) {
  (void)d.register_command("google_calendar_connect", [](platform::Shell& app, const core::json::Json& a) {
    constexpr std::string_view name = "google_calendar_connect";
    auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
    if (!state) return commands::respond_string(state.error());
    auto id = core::args::optional_string(name, a, "clientId");
    if (!id) return commands::respond_string(id.error());
    auto secret = core::args::optional_string(name, a, "clientSecret");
    if (!secret) return commands::respond_string(secret.error());
    return settings_answer(calendar::google::connect_command(*calendar::google::context(), google_services(*state),
                                                             std::move(*id), std::move(*secret)));
  });
  (void)d.register_command("google_calendar_disconnect", [](platform::Shell& app, const core::json::Json& a) {
    constexpr std::string_view name = "google_calendar_disconnect";
    auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
    if (!state) return commands::respond_string(state.error());
    auto account = core::args::required_string(name, a, "account");
    if (!account) return commands::respond_string(account.error());
    return settings_answer(
        calendar::google::disconnect_command(*calendar::google::context(), google_services(*state), *account));
  });
}

}  // namespace

void bind_meetings(commands::Dispatcher& d) {
  bind_google_calendar(d);
  namespace mc = meeting::commands;
  const std::array<MeetingBinding, 21> bindings{{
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
      {"summarize_meeting", mc::summarize_meeting_command},
      {"restore_meeting_summary", mc::restore_meeting_summary_command},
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
