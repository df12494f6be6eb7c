// The update and feedback commands, bound to the application: the shell's updater configuration,
// the dictation pipeline's state, the log folder, the settings and the account session.
#include "app/internal/commands.hpp"

#include <cstdlib>

#include "account/api.hpp"
#include "account/command_errors.hpp"
#include "account/runtime.hpp"
#include "account/session.hpp"
#include "app/state.hpp"
#include "core/args.hpp"
#include "core/paths.hpp"
#include "feedback/feedback.hpp"
#include "i18n/locales.hpp"
#include "pipeline/state.hpp"
#include "platform/plugins/log_file.hpp"
#include "platform/shell.hpp"
#include "text/utf8.hpp"
#include "update/commands.hpp"

namespace vorbellix::app {

namespace {

using commands::PageAnswer;
using core::json::Json;

constexpr std::string_view kUpdatesStateName = "vorbellix_lib::AppState";

// Starts from the shell's own update services and replaces only the idle check, which needs the
// application's pipeline state. The check keeps a pointer to the shell, so the services must not
// outlive it.
update::UpdateServices running_update_services(platform::Shell& app) {
  update::UpdateServices svc = update::update_services(app);
  platform::Shell* shell = &app;
  svc.pipeline_idle = [shell] {
    auto state = shell->state().try_get<AppState>();
    // Without a registered state the answer is false, so an unknown pipeline counts as busy. With
    // one, only Idle gives true.
    return state && pipeline::read_pipeline_state(state->dictation.pipeline) == pipeline::PipelineState::Idle;
  };
  return svc;
}

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  // The null test must come first, since getenv returns null for an unset variable and building a
  // string from null is undefined. A value that is not valid UTF-8 is treated as no home folder.
  if (!home || !text::is_valid_utf8(home)) return std::nullopt;
  return std::string(home);
}

}  // namespace

void bind_updates(commands::Dispatcher& d) {
  (void)d.register_command("update_status", [](platform::Shell& app, const Json& a) -> PageAnswer {
    auto force = core::args::required_bool("update_status", a, "force");
    if (!force) return commands::respond_string(force.error());
    const auto svc = running_update_services(app);
    // With force true a check is carried out; with false the answer is the idle status. Both are
    // turned into JSON by the same call.
    return commands::respond_ordered(update::status_json(*force ? update::check_status_with(svc) : update::idle_status(svc)));
  });
  (void)d.register_command("install_update", [](platform::Shell& app, const Json&) -> PageAnswer {
    return commands::respond_string(update::install_update(running_update_services(app)));
  });
  (void)d.register_command("feedback_send", [](platform::Shell& app, const Json& a) -> PageAnswer {
    // The reader passed here turns the error of read_input into the Result type that the argument
    // helper expects, so a malformed input is answered like any other bad argument.
    auto input = core::args::required<feedback::Input>("feedback_send", a, "input", [](const Json& v) -> core::Result<feedback::Input> {
      auto read = feedback::read_input(v);
      if (!read) return core::fail(read.error());
      return *std::move(read);
    });
    if (!input) return commands::respond_string(input.error());
    feedback::Services svc;
    svc.log_folder = platform::plugins::LogPlugin::file_path(app.config()).parent_path();
    svc.home = home_folder();
    platform::Shell* shell = &app;
    // The facts are gathered when this is called, not when the services are set up, so the locale
    // follows the settings of that moment.
    svc.facts = [shell] {
      feedback::Facts f;
      f.app_version = shell->config().version;
      f.os_version = feedback::os_version_from();
      f.device = feedback::device_from();
      // Default settings stand in when no state is registered, so a locale can still be worked
      // out.
      settings::Settings now;
      if (auto state = shell->state().try_get<AppState>()) now = settings_snapshot(*state);
      f.locale = std::string(i18n::interface_language(now));
      return f;
    };
    const auto state = commands::command_state<AppState>(app, "feedback_send", "vorbellix_lib::AppState");
    if (!state) return commands::respond_string(state.error());
    // The account is loaded once and shared by the client and the signed_in check, so both work
    // with the same account for this send. The lambda's own copy of the handle keeps it available
    // while the services exist.
    const auto account = (*state)->account.load();
    svc.client = account::api::client_from_state(*account);
    svc.signed_in = [account] { return account::account_user_id(*account).has_value(); };
    // The input is moved out here and must not be read afterwards.
    auto sent = feedback::send_feedback(svc, *std::move(input));
    if (!sent) return commands::respond_string(account::commands::error_text(sent.error()));
    // Success carries no data, so the page gets null.
    return commands::respond_null();
  });
}

}  // namespace vorbellix::app
