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
  const std::array<MeetingBinding, 6> bindings{{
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
