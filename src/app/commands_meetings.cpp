/*
 * Registers the page commands for meetings, calls, calendars, Markdown and import or export with
 * the dispatcher. bind_meetings runs the binders one after another. Commands that need little more
 * than the meetings sit in tables of name and function, and one loop wraps each row in a handler;
 * commands that need calendars or settings have handlers written out. A handler that uses the
 * application state looks it up on each call and answers with the error text if that fails.
 * Settings changes go through RunningSettings, whose callback publishes the state's settings, and
 * are answered with the resulting settings.
 */
#include <array>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "app/internal/commands.hpp"
#include "app/state.hpp"
#include "calendar/clients.hpp"
#include "calendar/startup.hpp"
#include "commands/settings.hpp"
#include "core/args.hpp"
#include "core/clock.hpp"
#include "meeting/ask/projects.hpp"
#include "meeting/calls/detect.hpp"
#include "meeting/commands/calendar_commands.hpp"
#include "meeting/commands/call_commands.hpp"
#include "meeting/commands/commands.hpp"
#include "meeting/exchange/commands.hpp"
#include "meeting/exchange/export_folder.hpp"
#include "meeting/import/import_job.hpp"
#include "meeting/notes/finish.hpp"
#include "platform/plugins/dialogs.hpp"
#include "platform/plugins/opener.hpp"
#include "secrets/keychain.hpp"

namespace vorbellix::app {

namespace {

// The running profile's name as profiles.json gives it now, read through the state's account runtime.
std::optional<std::string> own_name(const AppState& state) {
  // The loaded pointer is kept in a local so that the runtime stays in place while the name is
  // read. Without a runtime there is no name, which is not treated as an error.
  const auto rt = state.account.load();
  if (!rt) return std::nullopt;
  return meeting::commands::profile_display_name(*rt);
}

// For the table commands, which receive the shell and the meetings but not the AppState. A missing
// state gives the same empty result as a missing account runtime.
std::optional<std::string> own_name(platform::Shell& app) {
  const auto state = try_app_state(app);
  return state ? own_name(*state) : std::nullopt;
}

using MeetingCommand = std::function<commands::PageAnswer(platform::Shell&, meeting::Meetings&,
                                                          const core::json::Json&)>;

// One row of a command table. The name is only a view and ends up inside the registered handler,
// so rows must use string literals or other text that is never freed.
struct MeetingBinding {
  std::string_view name;
  MeetingCommand run;
};

// The pointer is borrowed from the dialog plugin. It is null when the shell has no such plugin,
// and the callers pass that null on for the command to deal with.
platform::FileDialogs* export_dialogs(platform::Shell& app) {
  auto* plugin = app.plugin<platform::plugins::DialogPlugin>();
  return plugin ? &plugin->dialogs() : nullptr;
}

// What the calendar commands reach of the running settings.
calendar::google::CommandServices calendar_services(const std::shared_ptr<AppState>& state) {
  // Each callback owns a share of the state, so the services stay usable wherever they are copied,
  // even after the handler that built them has returned.
  settings::RunningSettings running{state->settings, [state](const settings::Settings&) { publish_settings(*state); }};
  return calendar::google::CommandServices{
      .snapshot = [state] { return settings_snapshot(*state); },
      .change = [running](const std::function<core::json::Json(const settings::Settings&)>& patch_of) {
        return commands::settings_commands::update_settings_from(running, patch_of);
      },
  };
}

// Common ending of the commands that change settings: the page gets either the error as a string
// or the settings after the change.
commands::PageAnswer settings_answer(const std::expected<settings::Settings, std::string>& r) {
  if (!r) return commands::respond_string(r.error());
  return commands::settings_commands::respond_with_settings(*r);
}

void bind_google_calendar(commands::Dispatcher& d) {
  (void)d.register_command("google_calendar_connect", [](platform::Shell& app, const core::json::Json& a) {
    constexpr std::string_view name = "google_calendar_connect";
    // The state is checked before the arguments here, so when both fail the page sees the state's
    // error. calendar_events and set_calendar_hidden check the other way round.
    auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
    if (!state) return commands::respond_string(state.error());
    // Both credentials are optional: the handler stops only when reading one fails, and otherwise
    // passes on what it found, present or not.
    auto id = core::args::optional_string(name, a, "clientId");
    if (!id) return commands::respond_string(id.error());
    auto secret = core::args::optional_string(name, a, "clientSecret");
    if (!secret) return commands::respond_string(secret.error());
    // The pointer from calendars.load() is a temporary that lives to the end of this statement, so
    // the reference made from it is good for the whole connect call and no longer.
    return settings_answer(calendar::google::connect_command(*(*state)->calendars.load(), calendar_services(*state),
                                                             std::move(*id), std::move(*secret)));
  });
  (void)d.register_command("google_calendar_disconnect", [](platform::Shell& app, const core::json::Json& a) {
    constexpr std::string_view name = "google_calendar_disconnect";
    auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
    if (!state) return commands::respond_string(state.error());
    // Unlike the credentials of the connect command, the account must be given; without it nothing
    // is disconnected.
    auto account = core::args::required_string(name, a, "account");
    if (!account) return commands::respond_string(account.error());
    // Disconnecting is handed only the Google part of the calendars, while connecting gets the
    // whole object.
    return settings_answer(
        calendar::google::disconnect_command((*state)->calendars.load()->google, calendar_services(*state), *account));
  });
}

// The Outlook pair follows the Google pair, except that connecting reads no arguments from the
// page.
void bind_outlook_calendar(commands::Dispatcher& d) {
  (void)d.register_command("outlook_calendar_connect", [](platform::Shell& app, const core::json::Json&) {
    auto state = commands::command_state<AppState>(app, "outlook_calendar_connect", "vorbellix_lib::AppState");
    if (!state) return commands::respond_string(state.error());
    return settings_answer(calendar::outlook::connect_command(*(*state)->calendars.load(), calendar_services(*state)));
  });
  (void)d.register_command("outlook_calendar_disconnect", [](platform::Shell& app, const core::json::Json& a) {
    constexpr std::string_view name = "outlook_calendar_disconnect";
    auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
    if (!state) return commands::respond_string(state.error());
    auto account = core::args::required_string(name, a, "account");
    if (!account) return commands::respond_string(account.error());
    return settings_answer(
        calendar::outlook::disconnect_command((*state)->calendars.load()->outlook, calendar_services(*state), *account));
  });
}

constexpr std::string_view kGoogleConsole = "https://console.cloud.google.com/apis/credentials";
// This text is the whole answer of calendar_open_system_settings, which opens nothing on this
// platform.
constexpr std::string_view kNoPermissionPage =
    "This computer has no settings page for calendar access: Vorbellix reads the desktop calendars "
    "(Evolution Data Server) whenever that service answers.";

// What the calendars hold: the coming events and the sources they come from.
void bind_calendar_reads(commands::Dispatcher& d) {
  namespace cc = meeting::commands;
  (void)d.register_command("calendar_events", [](platform::Shell& app, const core::json::Json& a) {
    constexpr std::string_view name = "calendar_events";
    // A malformed argument is answered before the state is looked up. When hours is left out, the
    // empty optional goes on to calendar_events_json, which has to settle the range.
    auto hours = core::args::optional_u32(name, a, "hours");
    if (!hours) return commands::respond_string(hours.error());
    auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
    if (!state) return commands::respond_string(state.error());
    const auto settings = settings_snapshot(**state);
    // The current time is taken from the state's clock and passed in, so the result depends on
    // that clock and not on a time read elsewhere.
    return commands::respond_text(cc::calendar_events_json(*(*state)->calendars.load(), (*state)->meetings.db,
                                                           settings.notetaker, *hours, (*state)->clock->now_ms()));
  });
  (void)d.register_command("calendar_sources", [](platform::Shell& app, const core::json::Json& a) {
    constexpr std::string_view name = "calendar_sources";
    auto fresh = core::args::optional<bool>(name, a, "fresh", core::json::read_bool);
    if (!fresh) return commands::respond_string(fresh.error());
    auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
    if (!state) return commands::respond_string(state.error());
    // One loaded pointer serves the whole command. The callbacks below refer to this local, and
    // the refresh, the client flags and the listing all work on the same calendars even if the
    // state's pointer is exchanged meanwhile.
    const auto calendars = (*state)->calendars.load();
    // The two client flags are worked out right here, but the refresh and the secret lookup are
    // callbacks, so they cost nothing unless calendar_sources_json calls them.
    const cc::SourcesServices svc{
        .refresh_fresh = [&calendars](const settings::Settings& s) { calendar::refresh_remote_calendars(*calendars, s, true); },
        .secret_known = [&calendars] {
          // Only whether the lookup gave a value is passed on; the secret itself is dropped at
          // once and never enters the answer.
          return secrets::keychain::get(*calendars->google.context.secrets, "gmail.client_secret").has_value();
        },
        .builtin_client = calendars->google.context.builtin.has_value(),
        .outlook_client = calendars->outlook.context.client_id.has_value(),
    };
    // A missing fresh argument counts as false. The services borrow the local calendars, so they
    // must not be kept beyond this call.
    return commands::respond_ordered(
        cc::calendar_sources_json(*calendars, settings_snapshot(**state), fresh->value_or(false), svc));
  });
}

// Hiding a calendar, the desktop store's access, the consoles and a catch-up.
void bind_calendar_settings(commands::Dispatcher& d) {
  namespace cc = meeting::commands;
  (void)d.register_command("set_calendar_hidden", [](platform::Shell& app, const core::json::Json& a) {
    constexpr std::string_view name = "set_calendar_hidden";
    auto id = core::args::required_string(name, a, "id");
    if (!id) return commands::respond_string(id.error());
    auto hidden = core::args::required_bool(name, a, "hidden");
    if (!hidden) return commands::respond_string(hidden.error());
    auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
    if (!state) return commands::respond_string(state.error());
    // The new list is computed from the settings the update hands in, not from a snapshot taken
    // earlier, so the starting point is the list being changed. The lambda borrows id and hidden,
    // which is fine because change finishes before they go away.
    return settings_answer(calendar_services(*state).change([&](const settings::Settings& held) {
      const auto list = cc::hidden_after(held.notetaker.hidden_calendars, *id, *hidden);
      // The patch names just this one field, so it carries no possibly outdated copies of the
      // other notetaker settings.
      return core::json::Json{{"notetaker", core::json::Json{{"hidden_calendars", list}}}};
    }));
  });
  (void)d.register_command("request_calendar_access", [](platform::Shell& app, const core::json::Json&) {
    auto state = commands::command_state<AppState>(app, "request_calendar_access", "vorbellix_lib::AppState");
    if (!state) return commands::respond_string(state.error());
    // A failed request is answered with its error text, while a completed one is answered with its
    // outcome as JSON, so a refusal can be told from a failure.
    auto granted = calendar::request_access(*(*state)->calendars.load()->desktop.store());
    if (!granted) return commands::respond_string(granted.error());
    return commands::respond_json(core::json::Json(*granted));
  });
  (void)d.register_command("calendar_open_system_settings", [](platform::Shell&, const core::json::Json&) {
    // Needs neither the state nor the opener, so it gives the same answer on every call.
    return commands::respond_string(std::string(kNoPermissionPage));
  });
  (void)d.register_command("google_open_console", [](platform::Shell& app, const core::json::Json&) {
    auto* opener = app.plugin<platform::plugins::OpenerPlugin>();
    // The opener plugin can be absent from the shell, and it is tested before use so that the page
    // gets a readable answer.
    if (!opener) return commands::respond_string("no web browser can be opened here");
    if (auto opened = opener->opener()->open(std::string(kGoogleConsole)); !opened)
      return commands::respond_string(opened.error().message());
    // Null is the answer for success here; both failures above answer with a string.
    return commands::respond_null();
  });
  (void)d.register_command("calendar_catch_up", [](platform::Shell& app, const core::json::Json&) {
    auto state = commands::command_state<AppState>(app, "calendar_catch_up", "vorbellix_lib::AppState");
    if (!state) return commands::respond_string(state.error());
    // The last argument is false here, where the refresh callback of calendar_sources passes true,
    // so the two commands ask for different refreshes. The handler answers null whatever the
    // refresh brought.
    calendar::refresh_remote_calendars(*(*state)->calendars.load(), settings_snapshot(**state), false);
    return commands::respond_null();
  });
}

void bind_calendar_commands(commands::Dispatcher& d) {
  bind_calendar_reads(d);
  bind_calendar_settings(d);
}

void bind_call_commands(commands::Dispatcher& d) {
  namespace mc = meeting::commands;
  // The direct entries already have the common signature; the lambdas drop the parameters their
  // command does not take. The array size has to equal the number of rows, because spare entries
  // would be registered with an empty name and an empty function.
  const std::array<MeetingBinding, 6> calls{{
      {"start_meeting_for_call", mc::start_meeting_for_call_command},
      {"hud_card_project", [](platform::Shell&, meeting::Meetings& m, const core::json::Json& a) { return mc::hud_card_project_command(m, a); }},
      {"join_meeting", [](platform::Shell& app, meeting::MeetingState& m, const core::json::Json& a) {
         // The command gets a way to open a link instead of the plugin itself. With no opener
         // plugin the callback returns a failed status, so the join command can react to it as to
         // a failed opening.
         return mc::join_meeting_command(app, m, a, [&app](const std::string& url) -> core::Status {
           auto* opener = app.plugin<platform::plugins::OpenerPlugin>();
           if (!opener) return core::fail("no web browser can be opened here");
           return opener->opener()->open(url);
         });
       }},
      {"show_notetaker", [](platform::Shell& app, meeting::MeetingState&, const core::json::Json& a) { return mc::show_notetaker_command(app, a); }},
      {"post_consent_message", [](platform::Shell&, meeting::Meetings& m, const core::json::Json&) { return mc::post_consent_command(m); }},
      {"toggle_meeting_mic", [](platform::Shell& app, meeting::Meetings& m, const core::json::Json&) { return mc::toggle_meeting_mic_command(app, m); }},
  }};
  // Does the same as register_meeting_bindings, which is declared further down, so a change in how
  // the state is looked up belongs in both loops.
  for (const MeetingBinding& b : calls) {
    (void)d.register_command(b.name, [name = b.name, run = b.run](platform::Shell& app, const core::json::Json& a) {
      auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
      if (!state) return commands::respond_string(state.error());
      return run(app, (*state)->meetings, a);
    });
  }
  (void)d.register_command("set_notetaker_settings", [](platform::Shell& app, const core::json::Json& a) {
    auto state = commands::command_state<AppState>(app, "set_notetaker_settings", "vorbellix_lib::AppState");
    if (!state) return commands::respond_string(state.error());
    auto patch = core::args::required_json("set_notetaker_settings", a, "patch");
    if (!patch) return commands::respond_string(patch.error());
    // A share of its own for the publishing callback, which then does not depend on the local
    // result of the lookup.
    const std::shared_ptr<AppState> st = *state;
    settings::RunningSettings running{st->settings, [st](const settings::Settings&) { publish_settings(*st); }};
    core::json::Json change = core::json::Json::object();
    // Wrapping the page's patch keeps it inside the notetaker section. A patch of
    // {"hidden_calendars": []} becomes {"notetaker": {"hidden_calendars": []}}, so a top-level key
    // sent by the page cannot reach other sections.
    change["notetaker"] = *patch;
    // The settings passed to the lambda are ignored because the patch does not depend on them.
    auto changed = commands::settings_commands::update_settings_from(running, [&](const settings::Settings&) { return change; });
    // The watcher follows call detection; stopping it never waits for a pass under way.
    if (changed) st->meetings.calls.follow(app.ref(), st->workers, *changed);
    // Reached after success and failure alike. On failure the call watcher was left alone, and the
    // page gets the error text.
    return settings_answer(changed);
  });
}

// Each runs on the meetings of the application's state.
void register_meeting_bindings(commands::Dispatcher& d, std::span<const MeetingBinding> bindings) {
  // The span points into an array that is local to the calling binder, so each handler copies the
  // name and the function and nothing refers to the table afterwards.
  for (const MeetingBinding& b : bindings) {
    (void)d.register_command(b.name, [name = b.name, run = b.run](platform::Shell& app, const core::json::Json& a) {
      auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
      if (!state) return commands::respond_string(state.error());
      // The meetings are passed by reference into the state, which the local shared pointer keeps
      // alive until run returns. Work that goes on after that needs a hold of its own.
      return run(app, (*state)->meetings, a);
    });
  }
}

void bind_project_markdown(commands::Dispatcher& d) {
  namespace mc = meeting::commands;
  // The project's Markdown reads the calendars before the meetings database is locked.
  for (std::string_view name : {std::string_view("project_markdown"), std::string_view("save_project_markdown")}) {
    (void)d.register_command(name, [name](platform::Shell& app, const core::json::Json& a) {
      auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
      if (!state) return commands::respond_string(state.error());
      // The events are read for both commands before the branch, with one settings snapshot and
      // the time of the state's clock.
      auto upcoming = mc::upcoming_calendar_events(*(*state)->calendars.load(), settings_snapshot(**state).notetaker,
                                                   (*state)->clock->now_ms());
      // Both commands share this handler and are told apart by the captured name, a view of a
      // literal. Only one branch runs, so upcoming is moved from once although the move is written
      // twice.
      if (name == "project_markdown")
        return meeting::exchange::project_markdown_command((*state)->meetings.db, *(*state)->zone, std::move(upcoming),
                                                          own_name(**state), a);
      // The saving variant differs in taking the file dialogs as well, which may be null when the
      // plugin is absent.
      return meeting::exchange::save_project_markdown_command((*state)->meetings.db, *(*state)->zone, std::move(upcoming),
                                                              own_name(**state),
                                                              export_dialogs(app), a);
    });
  }
}

// The meetings' own records: the list, the recording, the lines, the marks, the to-dos and the summary.
void bind_meeting_records(commands::Dispatcher& d) {
  namespace mc = meeting::commands;
  // The number must be kept equal to the rows when a command is added or removed. Too small a
  // number does not compile, but too large a one does, and leaves entries with an empty name and
  // an empty function that would still be registered.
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
      {"summarize_meeting", meeting::notes::summarize_meeting_command},
      {"restore_meeting_summary", meeting::notes::restore_meeting_summary_command},
      {"open_meeting_todos", [](platform::Shell&, meeting::MeetingState& m, const core::json::Json& a) { return mc::open_meeting_todos_command(m, a); }},
  }};
  // Safe to call with a local array, since the handlers keep copies of the rows.
  register_meeting_bindings(d, bindings);
}

// Markdown, export and import.
void bind_meeting_exchange(commands::Dispatcher& d) {
  // The rows that write Markdown or an export ask for the profile name on each call, so a changed
  // name shows up without binding again, and a missing one is passed on as an empty optional.
  const std::array<MeetingBinding, 7> bindings{{
      {"meeting_markdown", [](platform::Shell& app, meeting::MeetingState& m, const core::json::Json& a) {
         return meeting::exchange::meeting_markdown_command(m.db, *m.zone, own_name(app), a);
       }},
      {"meeting_export_markdown", [](platform::Shell& app, meeting::MeetingState& m, const core::json::Json& a) {
         return meeting::exchange::meeting_export_markdown_command(m.db, *m.zone, own_name(app), a);
       }},
      {"save_meeting_export", [](platform::Shell& app, meeting::MeetingState& m, const core::json::Json& a) {
         return meeting::exchange::save_meeting_export_command(m.db, *m.zone, own_name(app), export_dialogs(app), a);
       }},
      {"import_files", [](platform::Shell& app, meeting::Meetings& m, const core::json::Json& a) {
         // The import jobs are part of the meetings, so m is passed along with its own imports
         // member.
         return meeting::importer::import_files_command(app, m, m.imports, a);
       }},
      {"pick_import_files", [](platform::Shell& app, meeting::MeetingState&, const core::json::Json&) {
         // Uses only the dialogs, but as a table row it still goes through the state lookup and
         // answers with an error when there is no state.
         return meeting::importer::pick_import_files_command(export_dialogs(app));
       }},
      {"describe_import_files", [](platform::Shell&, meeting::MeetingState&, const core::json::Json& a) {
         return meeting::importer::describe_import_files_command(a);
       }},
      {"import_meetings", [](platform::Shell& app, meeting::MeetingState& m, const core::json::Json& a) {
         // The dialogs may be null here too, and go to the import command unchecked.
         return meeting::exchange::import_meetings_command(m, export_dialogs(app), a);
       }},
  }};
  register_meeting_bindings(d, bindings);
}

}  // namespace

// Nothing in these binders depends on their order, as each handler finds what it needs when
// called. The result of every register_command call in them is dropped, so a registration that
// fails, say for a name used twice, would not be noticed here.
void bind_meetings(commands::Dispatcher& d) {
  bind_call_commands(d);
  bind_google_calendar(d);
  bind_outlook_calendar(d);
  bind_calendar_commands(d);
  bind_project_markdown(d);
  bind_meeting_records(d);
  bind_meeting_exchange(d);
}

}  // namespace vorbellix::app
