/*
 * Connects command names called by the pages to the code that carries them out. make_dispatcher
 * runs the binders once; a handler then usually looks up the application state, checks its
 * arguments, builds a set of services from the state, calls the area's function and turns the
 * result into an answer. Errors go back as plain strings, and successes as JSON or null. Settings
 * changes share one route: the value is changed under the settings lock, and publish_settings is
 * called after it. Work on the pasteboard and the bar's position is passed to the main thread.
 */
#include "app/internal/commands.hpp"

#include <array>

#include "account/commands.hpp"
#include "account/profile.hpp"
#include "app/internal/hotkey_listener.hpp"
#include "app/internal/insertion.hpp"
#include "app/internal/models.hpp"
#include "app/internal/selection.hpp"
#include "app/internal/shell_settings.hpp"
#include "app/state.hpp"
#include "commands/dictionary.hpp"
#include "commands/providers.hpp"
#include "commands/settings.hpp"
#include "commands/shortcuts.hpp"
#include "commands/snippets.hpp"
#include "account/session.hpp"
#include "core/runtime.hpp"
#include "llm/ollama.hpp"
#include "meeting/store/session_db.hpp"
#include "core/args.hpp"
#include "core/main_loop.hpp"
#include "core/try.hpp"
#include "dictionary/observe.hpp"
#include "inject/injectors.hpp"
#include "inject/rich.hpp"
#include "pipeline/events.hpp"
#include "pipeline/shared_state.hpp"
#include "history/commands.hpp"
#include "hotkey/manager.hpp"
#include "context/front_app.hpp"
#include "hud/placement.hpp"
#include "models/languages.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/route.hpp"
#include "platform/shell.hpp"
#include "platform/plugins/dialogs.hpp"
#include "platform/plugins/opener.hpp"
#include "settings/dictionary_csv.hpp"
#include "settings/import_export.hpp"
#include "settings/running.hpp"
#include "settings/scratchpad.hpp"
#include "scratchpad/window.hpp"
#include "selection/shortcuts.hpp"
#include "selection/undo.hpp"
#include "settings/json_forms.hpp"
#include "stt/health.hpp"
#include "stt/routing_plan.hpp"
#include "sync/hub.hpp"
#include "text/white_space.hpp"
#include "tray/menu.hpp"

namespace vorbellix::app {

namespace {

using commands::PageAnswer;
using commands::respond_string;
using core::json::Json;
namespace args = core::args;

constexpr std::string_view kStateName = "vorbellix_lib::AppState";

// The shared pointer keeps the state alive for the handler that holds it. The error is finished
// text naming the command, which handlers return as their answer.
std::expected<std::shared_ptr<AppState>, std::string> state_for(platform::Shell& app, std::string_view command) {
  return commands::command_state<AppState>(app, command, kStateName);
}

// The settings-change hub, one change at a time.
std::function<void(const settings::Settings&)> settings_changed(std::shared_ptr<AppState> state) {
  // The settings passed in are ignored; publishing works from the state itself. The callback owns
  // a share of the state, so it stays usable after the handler that made it has returned.
  return [state = std::move(state)](const settings::Settings&) { publish_settings(*state); };
}

settings::RunningSettings running(const std::shared_ptr<AppState>& state) {
  return settings::RunningSettings{state->settings, settings_changed(state)};
}

// Null when the dialog plugin is not registered. with_dialogs turns that into an error text, while
// the history and avatar commands pass the null on, so the code they call must expect it.
platform::FileDialogs* file_dialogs(platform::Shell& app) {
  auto* plugin = app.plugin<platform::plugins::DialogPlugin>();
  return plugin ? &plugin->dialogs() : nullptr;
}

// ---- settings commands ----------------------------------------------------------------------------

void bind_settings(commands::Dispatcher& d) {
  // The second argument is a factory that takes the shell and the command's name, so the services
  // come from the state found at that time and not from the time of binding. A failed lookup is
  // returned as the factory's error.
  commands::settings_commands::register_settings_commands(
      d, [](platform::Shell& app, std::string_view command)
             -> std::expected<commands::settings_commands::Services, std::string> {
        const auto state = VX_TRY(state_for(app, command));
        AppState& s = *state;
        // The services refer to parts of the state, and the local shared pointer ends with this
        // lambda. The callbacks in running and retune_hotkeys hold their own shares, which keep
        // those parts alive as long as the services exist. C++20 requires these designated
        // initialisers to follow the members' declaration order.
        return commands::settings_commands::Services{
            .app = app,
            .running = running(state),
            .bar_requested_at = s.windows.bar_requested_at,
            .pipeline = s.dictation.pipeline,
            .card_open = s.bar.card_open,
            .refresh_bar = [&app](pipeline::BarLook look) { pipeline::refresh_bar(app, look); },
            .refresh_tray = [&app] { tray::refresh_tray(app); },
            .set_activation_policy = [&app](bool dock) { set_activation_policy(app, dock); },
            .set_content_protection = [&app](bool hidden) { set_content_protection(app, hidden); },
            .set_window_appearance = {},
            .play_cue = {},
            .workers = s.workers,
            .clock = *s.clock,
            .retune_hotkeys =
                [state](std::optional<std::chrono::milliseconds> hold, std::optional<bool> double_tap_lock) {
                  // The hotkey manager may not exist yet, in which case nothing is retuned. The
                  // two values are independent: a hold of 300 ms with no double-tap value changes
                  // only the threshold. Results of the calls are dropped, so a failure does not
                  // reach the settings command.
                  auto g = state->windows.hotkeys.lock();
                  if (!g || !**g) return;
                  if (hold) (void)hotkey::manager::set_hold_threshold(***g, *hold);
                  if (double_tap_lock) (void)hotkey::manager::set_double_tap_lock(***g, *double_tap_lock);
                },
        };
      });
}

// ---- history, notes and insights ------------------------------------------------------------------

constexpr std::array<std::string_view, 15> kHistoryCommands{
    "query_history", "delete_history_entry", "clear_history", "purge_history", "history_audio_stats",
    "clear_history_audio", "paste_last", "export_history_audio", "delete_local_data", "list_notes",
    "create_note", "save_note", "delete_note", "get_note", "insights",
};

// The application's meeting store as the history commands reach it: meetings.sqlite under the
// meeting store's own lock, the sync capture of a deleted meeting, and each meeting's folder.
class HeldMeetings final : public history::MeetingsAccess {
 public:
  // Borrows the database without locking it, so an instance may be used only while its maker holds
  // the store's guard.
  explicit HeldMeetings(meeting::store::MeetingDb& db) : db_(db) {}
  ::vorbellix::db::Connection& connection() override { return db_.conn; }
  // Syncing counts as on exactly when the database has its sync member set.
  bool sync_on() override { return static_cast<bool>(db_.sync); }
  void queue_meeting_change(const std::string& meeting_id) override {
    meeting::store::queue_meeting_change(db_, meeting_id);
  }

 private:
  meeting::store::MeetingDb& db_;
};

// Takes the store's lock for one piece of work at a time instead of for its own lifetime, so a
// history command that never touches meetings does not lock them.
class AppMeetingStore final : public history::MeetingStore {
 public:
  explicit AppMeetingStore(meeting::store::MeetingDbCell& cell) : cell_(cell) {}
  std::expected<void, std::string> with_db(
      const std::function<std::expected<void, std::string>(history::MeetingsAccess&)>& work) override {
    // A store that cannot be opened or locked returns its error here and work is not called.
    // Otherwise the guard is held until work returns, so work must not keep the MeetingsAccess it
    // is given or anything borrowed from its connection.
    auto guard = VX_TRY(meeting::store::db(cell_));
    HeldMeetings held(*guard.get());
    return work(held);
  }
  // An id that is not one of ours names no folder, and removing the empty path removes nothing.
  std::filesystem::path meeting_dir(const std::string& meeting_id) override {
    return meeting::store::meeting_dir(meeting_id).value_or(std::filesystem::path{});
  }

 private:
  meeting::store::MeetingDbCell& cell_;
};

void bind_history(commands::Dispatcher& d) {
  for (std::string_view name : kHistoryCommands) {
    // Looked up once at binding and called later without a check, so a name added to
    // kHistoryCommands must also be known to history::commands::find.
    const auto run = history::commands::find(name);
    (void)d.register_command(name, [name, run](platform::Shell& app, const Json& a) -> PageAnswer {
      auto state = state_for(app, name);
      if (!state) return respond_string(state.error());
      // Lives on this handler's stack while the services hold its address, so the command must be
      // finished with meetings when run returns.
      AppMeetingStore meetings((*state)->meetings.db);
      history::commands::Services svc{.history = (*state)->history,
                                      .settings = &(*state)->settings,
                                      .settings_changed = settings_changed(*state),
                                      .dialogs = file_dialogs(app),
                                      .paste = [st = *state](const std::string& text) {
                                        // The settings are read when the paste happens, not when
                                        // the services are built, so a change the command makes
                                        // beforehand is taken into account. The captured share of
                                        // the state keeps both arguments valid.
                                        return inject::paste_on_main(insertion_state(*st), text, settings_snapshot(*st));
                                      },
                                      .meetings = &meetings,
                                      .app_names = &(*state)->app_names,
                                      .zone = (*state)->zone,
                                      .clock = (*state)->clock};
      return commands::respond(run(svc, a));
    });
  }
}

// ---- settings file and dictionary imports ---------------------------------------------------------

PageAnswer with_dialogs(platform::Shell& app, std::string_view name,
                        const std::function<core::Result<std::string>(const settings::RunningSettings&,
                                                                      const settings::file_choice::DialogHost&)>& run) {
  // Runs a command that needs a file dialog, with the checks in order: state, dialogs, then the
  // work itself. The text that run gives is already JSON, so it goes out through respond_text;
  // respond_string would quote it a second time. run is called before this function returns, so
  // callers may capture locals by reference.
  auto state = state_for(app, name);
  if (!state) return respond_string(state.error());
  auto* dialogs = file_dialogs(app);
  if (!dialogs) return respond_string(std::string(settings::import_export::kOpenWentAwayText));
  auto r = run(running(*state), settings::file_choice::DialogHost{*dialogs});
  if (!r) return respond_string(r.error().message());
  return commands::respond_text(*std::move(r));
}

void bind_settings_store(commands::Dispatcher& d) {
  (void)d.register_command("import_settings", [](platform::Shell& app, const Json&) -> PageAnswer {
    constexpr std::string_view name = "import_settings";
    auto state = state_for(app, name);
    if (!state) return respond_string(state.error());
    // The keyboard tap holds the shortcuts it was given; the imported tree's take their place.
    const settings::Settings before = settings_snapshot(**state);
    // The state was looked up before this call because the copy of the old settings has to be
    // taken ahead of the import; afterwards the old shortcuts could no longer be compared with the
    // new ones.
    return with_dialogs(app, name, [&](const settings::RunningSettings& r, const settings::file_choice::DialogHost& h)
                                       -> core::Result<std::string> {
      auto answer = VX_TRY(settings::import_export::import_settings(r, h));
      // The answer is JSON text, so "null" is compared as a four-letter string, and it skips the
      // rebinding. For other answers a new snapshot supplies the imported tree. An import that
      // fails leaves at the line above, with the bindings untouched.
      if (answer != "null") bind_replaced_tree(**state, before, settings_snapshot(**state));
      return answer;
    });
  });
  (void)d.register_command("export_settings", [](platform::Shell& app, const Json&) {
    return with_dialogs(app, "export_settings", settings::import_export::export_settings);
  });
  (void)d.register_command("choose_and_import_dictionary_csv", [](platform::Shell& app, const Json& a) -> PageAnswer {
    constexpr std::string_view name = "choose_and_import_dictionary_csv";
    // Checked before with_dialogs, so a missing or wrong argument is answered without opening a
    // file dialog.
    auto replacements = args::required_bool(name, a, "replacements");
    if (!replacements) return respond_string(replacements.error());
    return with_dialogs(app, name, [&](const settings::RunningSettings& r, const settings::file_choice::DialogHost& h) {
      return settings::dictionary_csv::choose_and_import_dictionary_csv(r, h, *replacements);
    });
  });
  (void)d.register_command("import_dictionary_csv", [](platform::Shell& app, const Json& a) -> PageAnswer {
    constexpr std::string_view name = "import_dictionary_csv";
    auto state = state_for(app, name);
    if (!state) return respond_string(state.error());
    // The path comes with the call, so this variant works without the dialog plugin. Both
    // arguments are read before the file is touched.
    auto path = args::required_string(name, a, "path");
    if (!path) return respond_string(path.error());
    auto replacements = args::required_bool(name, a, "replacements");
    if (!replacements) return respond_string(replacements.error());
    auto r = settings::dictionary_csv::import_dictionary_csv_file(running(*state), *path, *replacements);
    if (!r) return respond_string(r.error().message());
    return commands::respond_text(settings::dictionary_csv::serialize_dictionary_import(*r));
  });
  (void)d.register_command("save_scratchpad_geometry", [](platform::Shell& app, const Json& a) -> PageAnswer {
    constexpr std::string_view name = "save_scratchpad_geometry";
    auto state = state_for(app, name);
    if (!state) return respond_string(state.error());
    // read_geometry turns the argument into a typed value first, so a malformed geometry never
    // reaches the settings.
    auto geometry = args::required<settings::Geometry>(name, a, "geometry", settings::read_geometry);
    if (!geometry) return respond_string(geometry.error());
    {
      // The block limits the lock to the assignment. If the lock fails, its message is the answer
      // and nothing is published.
      auto guard = (*state)->settings.lock();
      if (!guard) return respond_string(guard.error().message());
      (*guard)->scratchpad.geometry = *geometry;
    }
    // Called once the guard is gone, because publishing with the settings lock still held could
    // block on that same lock.
    publish_settings(**state);
    return commands::respond_null();
  });
}

// ---- account session ------------------------------------------------------------------------------

void bind_account(commands::Dispatcher& d) {
  namespace ac = account::commands;
  using Body = std::function<ac::Answer(account::Runtime&, platform::Shell&, const Json&)>;
  // Pairs names with bodies of one signature. Functions that already take the arguments are listed
  // directly; the others are wrapped in a lambda that drops the JSON. The avatar picker is wrapped
  // for another reason: it also needs the file dialogs, which are looked up at each call.
  const std::pair<std::string_view, Body> bodies[] = {
      {"account_sign_in", [](account::Runtime& rt, platform::Shell& app, const Json&) { return ac::account_sign_in(rt, app); }},
      {"account_add", [](account::Runtime& rt, platform::Shell& app, const Json&) { return ac::account_add(rt, app); }},
      {"account_sign_out", ac::account_sign_out},
      {"account_state", [](account::Runtime& rt, platform::Shell& app, const Json&) { return ac::account_state(rt, app); }},
      {"account_cancel_sign_in", [](account::Runtime& rt, platform::Shell& app, const Json&) { return ac::account_cancel_sign_in(rt, app); }},
      {"account_reopen_sign_in", [](account::Runtime& rt, platform::Shell& app, const Json&) { return ac::account_reopen_sign_in(rt, app); }},
      {"profiles_list", [](account::Runtime& rt, platform::Shell& app, const Json&) { return ac::profiles_list(rt, app); }},
      {"profiles_switch", ac::profiles_switch},
      {"profiles_remove", ac::profiles_remove},
      {"account_update_profile", ac::account_update_profile},
      {"account_set_email_news", ac::account_set_email_news},
      {"account_delete", ac::account_delete},
      {"account_undelete", [](account::Runtime& rt, platform::Shell& app, const Json&) { return ac::account_undelete(rt, app); }},
      {"account_export", [](account::Runtime& rt, platform::Shell& app, const Json&) { return ac::account_export(rt, app); }},
      {"account_refresh", [](account::Runtime& rt, platform::Shell& app, const Json&) { return ac::account_refresh(rt, app); }},
      {"account_devices", [](account::Runtime& rt, platform::Shell& app, const Json&) { return ac::account_devices(rt, app); }},
      {"account_revoke_device", ac::account_revoke_device},
      {"account_usage_week", [](account::Runtime& rt, platform::Shell& app, const Json&) { return ac::account_usage_week(rt, app); }},
      {"account_pick_avatar", [](account::Runtime& rt, platform::Shell& app, const Json&) { return ac::account_pick_avatar(rt, app, file_dialogs(app)); }},
      {"account_open_site", ac::account_open_site},
      {"account_set_avatar", ac::account_set_avatar},
      {"account_avatar_image", [](account::Runtime& rt, platform::Shell& app, const Json&) { return ac::account_avatar_image(rt, app); }},
  };
  // The array ends with this function, so the handlers capture name and body by value. The copied
  // name still points at a string literal, which lives as long as the program.
  for (const auto& [name, body] : bodies)
    (void)d.register_command(name, [name, body](platform::Shell& app, const Json& a) -> PageAnswer {
      const auto state = state_for(app, name);
      if (!state) return respond_string(state.error());
      // Held for the whole call: a runtime replaced meanwhile stays alive under it.
      const auto account = (*state)->account.load();
      // The body gets a plain reference to the runtime. A switch of runtime during the call is
      // seen only by the next command, which loads the pointer again.
      return commands::respond(body(*account, app, a));
    });
}

// ---- dictionary suggestions, snippets and transforms ---------------------------------------------

void bind_dictionary(commands::Dispatcher& d) {
  namespace dc = commands::dictionary_commands;
  using Body = PageAnswer (*)(dc::Services&, const Json&);
  // Plain function pointers are enough here, as the bodies share one signature and need no
  // wrapping; the services are built anew for each call.
  const std::pair<std::string_view, Body> bodies[] = {
      {"dictionary_suggestions", dc::dictionary_suggestions},
      {"accept_dictionary_suggestion", dc::accept_dictionary_suggestion},
      {"dismiss_dictionary_suggestion", dc::dismiss_dictionary_suggestion},
  };
  for (const auto& [name, body] : bodies) {
    (void)d.register_command(name, [name, body](platform::Shell& app, const Json& a) -> PageAnswer {
      auto state = state_for(app, name);
      if (!state) return respond_string(state.error());
      // The callback sends the suggestions event without a payload. Its result is dropped, so an
      // event that cannot be sent does not turn a finished command into an error.
      dc::Services svc{running(*state), (*state)->history,
                       [&app] {
                         (void)pipeline::emit_json_event(app, dictionary::observe::kSuggestionsEvent, std::nullopt);
                       },
                       *(*state)->clock};
      return body(svc, a);
    });
  }
}

void bind_snippets(commands::Dispatcher& d) {
  namespace sc = commands::snippet_commands;
  // The table belongs to the snippet commands, so a command added there is registered here without
  // a change to this loop.
  for (const auto& [name, body] : sc::kCommands) {
    (void)d.register_command(name, [name, body](platform::Shell& app, const Json& a) -> PageAnswer {
      auto state = state_for(app, name);
      if (!state) return respond_string(state.error());
      // The shortcut callback owns a share of the state and passes combo on as it is, including
      // when it is empty; what an absent combination means is left to set_item_shortcut.
      sc::Services svc{running(*state), [s = *state](const hotkey::HotkeyAction& action,
                                                     const std::optional<std::string>& combo) {
                        commands::set_item_shortcut(s->windows.hotkeys, action, combo);
                      },
                      (*state)->dictation.rule_patterns};
      return body(svc, a);
    });
  }
}

// ---- insertion commands ---------------------------------------------------------------------------

core::json::OrderedJson front_app_json(const front_app::FrontApp& front) {
  // An absent value is written as null instead of being left out, so the object has the same four
  // keys whatever is known. An application without a window title, for example, gives
  // "window_title": null.
  auto field = [](const std::optional<std::string>& v) { return v ? core::json::OrderedJson(*v) : core::json::OrderedJson(); };
  core::json::OrderedJson out = core::json::OrderedJson::object();
  out["bundle_id"] = field(front.bundle_id);
  out["app_name"] = field(front.app_name);
  out["input_language"] = field(front.input_language);
  out["window_title"] = field(front.window_title);
  return out;
}

void bind_insertion(commands::Dispatcher& d) {
  (void)d.register_command("copy_text", [](platform::Shell& app, const Json& a) -> PageAnswer {
    constexpr std::string_view name = "copy_text";
    auto text = args::required_string(name, a, "text");
    if (!text) return respond_string(text.error());
    // Blank text is refused before anything is posted, so a selection of white space cannot
    // replace what is on the pasteboard.
    if (text::is_blank(*text)) return respond_string("there is nothing to copy");
    auto state = state_for(app, name);
    if (!state) return respond_string(state.error());
    // The job may run after this handler has returned, so it owns the text and a share of the
    // state instead of referring to them. The null answer therefore means that the job was posted,
    // not that the text has been written; the write's own result is dropped.
    const bool posted = pipeline::post_to_main([s = *state, text = *std::move(text)] {
      // The pasteboard is looked up on the main thread when the job runs; if there is none, the
      // job ends without doing anything.
      const auto pasteboard = insertion_state(*s).desktop.pasteboard;
      if (pasteboard) (void)inject::rich::write_pasteboard(*pasteboard, text);
    });
    if (!posted) return respond_string("the main loop is not running");
    return commands::respond_null();
  });
  (void)d.register_command("transform_from_menu", [](platform::Shell& app, const Json& a) -> PageAnswer {
    constexpr std::string_view name = "transform_from_menu";
    auto id = args::required<std::string>(name, a, "transformId", core::json::read_string);
    if (!id) return respond_string(id.error());
    auto state = state_for(app, name);
    if (!state) return respond_string(state.error());
    // Nothing is read back from the transform, so the page gets null however the edit turns out.
    // Only a bad argument or a missing state is reported through this answer.
    selection::transform_from_menu(selection_services(app, **state), std::move(*id));
    return commands::respond_null();
  });
  (void)d.register_command("undo_ai_edit", [](platform::Shell& app, const Json&) -> PageAnswer {
    auto state = state_for(app, "undo_ai_edit");
    if (!state) return respond_string(state.error());
    // A refused undo comes back as an error text for the page; a successful one passes its value
    // on as JSON.
    auto put = selection::undo_ai_edit_command(selection_services(app, **state));
    if (!put) return respond_string(put.error());
    return commands::respond_json(Json(*std::move(put)));
  });
  (void)d.register_command("frontmost_app", [](platform::Shell& app, const Json&) -> PageAnswer {
    auto state = state_for(app, "frontmost_app");
    if (!state) return respond_string(state.error());
    // The details are gathered at the time of the call, not taken from a stored copy, so two calls
    // in a row may name different applications.
    return commands::respond_ordered(front_app_json(context::frontmost_app_info(insertion_state(**state).desktop)));
  });
}

// ---- the bar, the scratchpad and the main window --------------------------------------------------

void bind_windows(commands::Dispatcher& d) {
  (void)d.register_command("move_hud", [](platform::Shell& app, const Json& a) -> PageAnswer {
    constexpr std::string_view name = "move_hud";
    // Both offsets must be numbers before the state is looked up; with dx valid and dy missing,
    // the answer is the error for dy and the bar does not move.
    auto dx = args::required<double>(name, a, "dx", core::json::read_f64);
    if (!dx) return respond_string(dx.error());
    auto dy = args::required<double>(name, a, "dy", core::json::read_f64);
    if (!dy) return respond_string(dy.error());
    auto state = state_for(app, name);
    if (!state) return respond_string(state.error());
    // The page's call arrives off the main thread; the panel is only touched on it.
    auto moved = core::on_main([&] { return hud::move_hud(app, *dx, *dy, (*state)->settings); });
    if (!moved) return respond_string(std::string(hud::kBarUnavailableText));
    if (!*moved) return respond_string(moved->error());
    return commands::respond_null();
  });
  (void)d.register_command("commit_hud_position", [](platform::Shell& app, const Json&) -> PageAnswer {
    auto state = state_for(app, "commit_hud_position");
    if (!state) return respond_string(state.error());
    // The move_hud handler is given the settings but does not publish them itself. Publishing is
    // this separate command, so a page can send many small moves and finish with one commit.
    publish_settings(**state);
    return commands::respond_null();
  });
  (void)d.register_command("open_main_window", [](platform::Shell& app, const Json&) -> PageAnswer {
    // Needs only the shell, so it works even when the application state cannot be found;
    // hide_scratchpad is the same in this.
    platform::show_main_window(app);
    return commands::respond_null();
  });
  (void)d.register_command("hide_scratchpad", [](platform::Shell& app, const Json&) -> PageAnswer {
    scratchpad::hide(app);
    return commands::respond_null();
  });
  (void)d.register_command("toggle_scratchpad", [](platform::Shell& app, const Json&) -> PageAnswer {
    auto state = state_for(app, "toggle_scratchpad");
    if (!state) return respond_string(state.error());
    // Uses the handler of the scratchpad shortcut, so that the page and the keyboard behave alike;
    // a change there changes this command too.
    on_scratchpad_shortcut(app, **state);
    return commands::respond_null();
  });
}

// ---- speech providers and routing -----------------------------------------------------------------

void bind_speech(commands::Dispatcher& d) {
  (void)d.register_command("health_check", [](platform::Shell& app, const Json& a) -> PageAnswer {
    constexpr std::string_view name = "health_check";
    auto state = state_for(app, name);
    if (!state) return respond_string(state.error());
    auto provider = args::required_string(name, a, "providerId");
    if (!provider) return respond_string(provider.error());
    // The check gets a copy of the settings, so no settings lock is held while it runs. Its
    // measured value is the whole answer.
    auto took = stt::health_check((*state)->speech, *provider, settings_snapshot(**state));
    if (!took) return respond_string(took.error());
    return commands::respond_json(Json(*took));
  });
  (void)d.register_command("routing_plan", [](platform::Shell& app, const Json& a) -> PageAnswer {
    constexpr std::string_view name = "routing_plan";
    auto state = state_for(app, name);
    if (!state) return respond_string(state.error());
    // A value of the wrong form ends the command with its error text, before the history is
    // queried.
    auto languages = args::optional<std::vector<std::string>>(name, a, "languages", settings::read_strings);
    if (!languages) return respond_string(languages.error());
    stt::RoutingPlanInputs inputs;
    inputs.languages = *std::move(languages);
    // The history may be unopened, for instance after a failed open at launch. The recent
    // languages then keep their default and a plan is still made. The guard covers the query
    // because the connection belongs to the locked cell, and it is released before the plan is
    // worked out.
    if (auto g = (*state)->history.lock(); g && (*g)->has_value()) {
      inputs.recent_languages = pipeline::recent_history_languages((**g)->conn);
    }
    inputs.hint = routing_hint(**state);
    inputs.memory_bytes = models::registry::installed_memory();
    return commands::respond_ordered(stt::routing_plan(settings_snapshot(**state), inputs));
  });
}

// ---- provider settings --------------------------------------------------------------------------

void bind_providers(commands::Dispatcher& d) {
  namespace pc = commands::providers;
  // As with the snippets, the list comes from the commands' own module; this loop adds only the
  // state lookup and the services.
  for (const auto& [name, body] : pc::provider_commands()) {
    (void)d.register_command(name, [name, body](platform::Shell& app, const Json& a) -> PageAnswer {
      auto state = state_for(app, name);
      if (!state) return respond_string(state.error());
      AppState& s = **state;
      // Copied from under the lock at each call, so an address changed in between is used by the
      // next command. If the lock fails, the defaults stand. The copy is local, so its members can
      // be moved into the services below.
      ModelsGroup::LlmAddresses addresses;
      if (auto g = s.models.llm_addresses.lock()) addresses = **g;
      // Callbacks that need the state hold a share of it, while those that use the shell hold only
      // a reference, so the shell must outlive them. signed_in loads the account runtime when
      // asked, so it answers for the runtime in place at that moment. As above, the initialisers
      // must keep the members' declaration order.
      pc::Services svc{
          .settings = s.settings,
          .engine = s.models.engine,
          .tools = *s.models.cli_auth,
          .catalog = s.models.catalog_fetcher,
          .publish = [st = *state] { publish_settings(*st); },
          .signed_in = [st = *state] { return account::account_user_id(*st->account.load()).has_value(); },
          .keys = account_source(*state),
          .warm_cleanup =
              [](const settings::Settings& now) {
                // Both conditions must hold: with cleanup switched off, or with another provider
                // chosen, no Ollama model is kept loaded for it.
                if (now.polish.enabled && now.polish.provider == llm::ollama::kProviderId)
                  llm::ollama::start_keep_warm(core::Runtime::global(), now.polish.model);
              },
          .release_local_engines = [st = *state] { stt::local::release_engine_slots(st->speech.local->cache); },
          .local = s.speech.local.get(),
          .speech_check = [st = *state](std::string_view id, const settings::Settings& now) {
            return stt::health_check(st->speech, id, now);
          },
          .open_url = [&app](const std::string& url) -> core::Status {
            // Looked up at each use; without the plugin the caller gets a failure with a readable
            // text instead of a call through null.
            auto* opener = app.plugin<platform::plugins::OpenerPlugin>();
            if (!opener) return core::fail("no web browser can be opened here");
            return opener->opener()->open(url);
          },
          .emit_progress = [&app](const core::json::OrderedJson& payload) {
            app.emit("ollama://progress", payload);
          },
          .endpoints = std::move(addresses.endpoints),
          .ollama_base = std::move(addresses.ollama_base),
      };
      return body(svc, a);
    });
  }
}

}  // namespace

// ---- the dictation bar and output --------------------------------------------------------------

void bind_pipeline(commands::Dispatcher& d) {
  (void)d.register_command("close_hud_card", [](platform::Shell& app, const Json&) -> PageAnswer {
    auto state = state_for(app, "close_hud_card");
    if (!state) return respond_string(state.error());
    (*state)->bar.card_open.store(false, std::memory_order_release);
    // The flag is cleared before the refresh, so whatever the refresh reads finds the card already
    // closed. In the opposite order the bar could be laid out once more for an open card.
    pipeline::refresh_bar(app, pipeline::BarLook::Plain);
    return commands::respond_null();
  });
  (void)d.register_command("output_can_be_muted", [](platform::Shell& app, const Json&) -> PageAnswer {
    auto state = state_for(app, "output_can_be_muted");
    if (!state) return respond_string(state.error());
    // The output may be missing, and can then stays false: the page gets a plain no, not an error.
    const auto output = pipeline::services(**state)->output;
    bool can = false;
    if (output) {
      const auto device = output->default_output_device();
      // A device id of 0 counts as no device. Either control is enough: a device with a volume but
      // no mute switch still gives true. The order matters, as the id may be read only after the
      // optional has been checked.
      can = device && *device != 0 && (output->has_mute(*device) || output->has_volume(*device));
    }
    return commands::respond_json(Json(can));
  });
}

// The binders defined above look up the state inside their handlers, not while binding, so for
// them the dispatcher can be made before the state is installed. The spawner is moved into the
// dispatcher, which is complete when it is returned.
std::shared_ptr<commands::Dispatcher> make_dispatcher(commands::Spawner spawn) {
  auto d = std::make_shared<commands::Dispatcher>(std::move(spawn));
  bind_settings(*d);
  bind_history(*d);
  bind_settings_store(*d);
  bind_account(*d);
  bind_pipeline(*d);
  bind_insertion(*d);
  bind_dictionary(*d);
  bind_snippets(*d);
  bind_windows(*d);
  bind_speech(*d);
  bind_providers(*d);
  bind_models(*d);
  bind_transforms(*d);
  bind_meetings(*d);
  bind_projects(*d);
  bind_meeting_processing(*d);
  bind_devices(*d);
  bind_applications(*d);
  bind_updates(*d);
  bind_sync(*d);
  return d;
}

}  // namespace vorbellix::app
