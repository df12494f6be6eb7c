/*
 * Carries out the page's settings commands and registers them with the dispatcher by name. A call
 * gets its Services from the factory, reads its arguments through VX_ARG, and in most writing
 * commands goes through change, which locks the tree, writes, unlocks and then publishes.
 * update_settings differs: it merges a JSON patch into the settings and converts the result back
 * before storing it. Other commands store nothing and act on the bar, the window or the sound
 * player. A refusal is answered with a message text, a success with the settings or null.
 */
#include "commands/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "commands/autostart.hpp"
#include "core/args.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "llm/text.hpp"

namespace vorbellix::commands::settings_commands {

namespace {

using core::json::Json;
using settings::Settings;
namespace args = core::args;

constexpr std::string_view kTarget = "vorbellix_lib::commands";

// Writes one change under the settings lock, then publishes; the new settings, or the poison
// text with nothing changed.
template <class F>
std::expected<Settings, std::string> change(Services& svc, F&& write) {
  {
    // The lock covers the write alone. The snapshots and the settings_changed callback come after
    // the block, so write must not call anything that takes the tree's lock again.
    auto guard = svc.running.tree.lock();
    if (!guard) return std::unexpected(std::string(settings::kLockPoisonedText));
    write(**guard);
  }
  const Settings after = settings::settings_snapshot(svc.running.tree);
  if (svc.running.settings_changed) svc.running.settings_changed(after);
  // Read again and not returned from above, so the caller also sees what changed while the
  // callback ran.
  return settings::settings_snapshot(svc.running.tree);
}

PageAnswer answer_settings(const std::expected<Settings, std::string>& r) {
  if (!r) return respond_string(r.error());
  return respond_with_settings(*r);
}

// Reads one argument into var, or leaves the command with the reader's message. Because of the
// hidden return, arguments should be read before anything is changed. The macro is undefined again
// after the last command body.
#define VX_ARG(var, expr)                                         \
  auto var##_read = (expr);                                       \
  if (!var##_read) return respond_string(var##_read.error());     \
  auto var = std::move(*var##_read)

PageAnswer get_settings(Services& svc, const Json&) {
  return respond_with_settings(settings::settings_snapshot(svc.running.tree));
}

PageAnswer update_settings(Services& svc, const Json& a) {
  VX_ARG(patch, args::required_json("update_settings", a, "patch"));
  settings::Hotkeys before;
  auto after = update_settings_from(svc.running, [&](const Settings& held) {
    // update_settings_from calls this under the settings lock, so before holds exactly the hotkeys
    // that the patch is merged into, with no room for another change in between.
    before = held.hotkeys;
    return patch;
  });
  // The hotkey thread keeps its own copy of these two; the patch reaches it as their commands do.
  if (after && svc.retune_hotkeys) {
    const settings::Hotkeys& now = after->hotkeys;
    // None means unchanged. If the threshold stays the same and double_tap_lock goes from false to
    // true, hold stays none and lock carries true. If neither differs, the hotkey thread is not
    // disturbed.
    std::optional<std::chrono::milliseconds> hold;
    std::optional<bool> lock;
    if (now.hold_threshold_ms != before.hold_threshold_ms) hold = std::chrono::milliseconds(now.hold_threshold_ms);
    if (now.double_tap_lock != before.double_tap_lock) lock = now.double_tap_lock;
    if (hold || lock) svc.retune_hotkeys(hold, lock);
  }
  return answer_settings(after);
}

// The sections a reset may put back, each with the fields that keep their values.
struct Reset {
  std::string_view section;
  // held is the live tree and must be locked by the caller. fresh is a set of defaults used for
  // this one reset, so its parts may be moved out.
  void (*apply)(Settings& held, Settings& fresh);
};

// The count must match the entries: a larger one would leave trailing entries with a null apply.
constexpr std::array<Reset, 9> kResets{{
    {"general",
     [](Settings& h, Settings& f) {
       // Kept values are put into the fresh section first, because the move below replaces the
       // held section as a whole. A new field that should survive a reset needs a line here.
       f.general.onboarding_completed = h.general.onboarding_completed;
       f.general.suppressed_apps = std::move(h.general.suppressed_apps);
       h.general = std::move(f.general);
     }},
    {"stt", [](Settings& h, Settings& f) { h.stt = std::move(f.stt); }},
    {"audio", [](Settings& h, Settings& f) { h.audio = std::move(f.audio); }},
    {"polish",
     [](Settings& h, Settings& f) {
       // Same order as in the general section: keep first, then replace.
       f.polish.free_model_offered = h.polish.free_model_offered;
       f.polish.vorbellix_offered = h.polish.vorbellix_offered;
       h.polish = std::move(f.polish);
     }},
    {"dictionary", [](Settings& h, Settings& f) { h.dictionary = std::move(f.dictionary); }},
    {"injection", [](Settings& h, Settings& f) { h.injection = std::move(f.injection); }},
    {"theme", [](Settings& h, Settings& f) { h.theme = std::move(f.theme); }},
    {"history", [](Settings& h, Settings& f) { h.history = std::move(f.history); }},
    {"privacy", [](Settings& h, Settings& f) { h.privacy = std::move(f.privacy); }},
}};

PageAnswer reset_section(Services& svc, const Json& a) {
  VX_ARG(section, args::required_string("reset_section", a, "section"));
  // The defaults are built before the lock is taken, which keeps the locked part short.
  Settings fresh = settings::default_settings();
  const auto it = std::ranges::find(kResets, section, &Reset::section);
  {
    auto guard = svc.running.tree.lock();
    if (!guard) return respond_string(std::string(settings::kLockPoisonedText));
    // An unknown section is refused before anything is written or published. A poisoned lock is
    // reported ahead of it.
    if (it == kResets.end()) return respond_string(fmt::format("there is no {} section to reset", section));
    it->apply(**guard, fresh);
  }
  if (svc.running.settings_changed) svc.running.settings_changed(settings::settings_snapshot(svc.running.tree));
  core::log::info(kTarget, "reset the {} settings", section);
  return respond_with_settings(settings::settings_snapshot(svc.running.tree));
}

PageAnswer toggle_favourite_model(Services& svc, const Json& a) {
  VX_ARG(provider, args::required_string("toggle_favourite_model", a, "provider"));
  VX_ARG(model, args::required_string("toggle_favourite_model", a, "model"));
  // A favourite is one text, the provider and the model joined by a slash, so both parts must
  // match for an entry to be found again.
  const std::string key = provider + "/" + model;
  return answer_settings(change(svc, [&](Settings& s) {
    auto& list = s.polish.favourite_models;
    // A model toggled off and on again moves to the end: x/a, x/b becomes x/b and then x/b, x/a.
    if (auto found = std::ranges::find(list, key); found != list.end()) list.erase(found);
    else list.push_back(key);
  }));
}

PageAnswer set_translate_language(Services& svc, const Json& a) {
  VX_ARG(code, args::required_string("set_translate_language", a, "code"));
  // A code without a known language name is turned away before the lock, so it never becomes the
  // stored target through this command.
  if (!llm::language_name(code)) return respond_string(fmt::format("no translation into {}", code));
  return answer_settings(change(svc, [&](Settings& s) { s.hotkeys.translate_to = code; }));
}

PageAnswer set_privacy_mode(Services& svc, const Json& a) {
  VX_ARG(enabled, args::required_bool("set_privacy_mode", a, "enabled"));
  {
    auto guard = svc.running.tree.lock();
    if (!guard) return respond_string(std::string(settings::kLockPoisonedText));
    (*guard)->privacy.privacy_mode = enabled;
  }
  if (svc.running.settings_changed) svc.running.settings_changed(settings::settings_snapshot(svc.running.tree));
  // Reached only after the write went through; a poisoned lock returns earlier and leaves no such
  // line in the log.
  core::log::info(kTarget, "privacy mode {}", enabled ? "on" : "off");
  return respond_with_settings(settings::settings_snapshot(svc.running.tree));
}

PageAnswer set_writing_samples(Services& svc, const Json& a) {
  VX_ARG(samples, args::required_string("set_writing_samples", a, "samples"));
  // Clipped outside the lock. The stored text, and so the answer, can be shorter than what was
  // sent.
  std::string clipped = llm::clip_writing_samples(samples);
  return answer_settings(change(svc, [&](Settings& s) { s.transforms.writing_samples = std::move(clipped); }));
}

PageAnswer set_language(Services& svc, const Json& a) {
  VX_ARG(language, args::optional_string("set_language", a, "language"));
  // A call without a language stores none and so clears the pinned one. Unlike most writing
  // commands here, this one answers null on success and not the settings.
  auto r = change(svc, [&](Settings& s) { s.stt.language = std::move(language); });
  if (!r) return respond_string(r.error());
  return respond_null();
}

PageAnswer set_show_in_dock(Services& svc, const Json& a) {
  VX_ARG(enabled, args::required_bool("set_show_in_dock", a, "enabled"));
  // The application is told before the setting is written, so the policy has already been applied
  // if the write then ends with the poison text.
  if (svc.set_activation_policy) svc.set_activation_policy(enabled);
  return answer_settings(change(svc, [&](Settings& s) { s.general.show_in_dock = enabled; }));
}

// Fits set_hide_from_screen_share, which other code can call with a plain bool, to the signature
// the command table needs.
PageAnswer set_hide_from_screen_share_arm(Services& svc, const Json& a) {
  VX_ARG(enabled, args::required_bool("set_hide_from_screen_share", a, "enabled"));
  return answer_settings(set_hide_from_screen_share(svc, enabled));
}

PageAnswer set_hud_placement(Services& svc, const Json& a) {
  VX_ARG(placement, args::required_string("set_hud_placement", a, "placement"));
  {
    // The position is set and both coordinates are cleared under one lock, so no reader sees the
    // new placement together with the old coordinates.
    auto guard = svc.running.tree.lock();
    if (!guard) return respond_string(std::string(settings::kLockPoisonedText));
    (*guard)->theme.hud_position = std::move(placement);
    (*guard)->theme.hud_x.reset();
    (*guard)->theme.hud_y.reset();
  }
  // Comes after the locked block, so a refresh that reads the settings finds the new placement and
  // does not wait on this command's own lock.
  if (svc.refresh_bar) svc.refresh_bar(pipeline::BarLook::Plain);
  if (svc.running.settings_changed) svc.running.settings_changed(settings::settings_snapshot(svc.running.tree));
  return respond_with_settings(settings::settings_snapshot(svc.running.tree));
}

PageAnswer set_launch_at_login(Services& svc, const Json& a) {
  VX_ARG(enabled, args::required_bool("set_launch_at_login", a, "enabled"));
  const auto* manager = autostart_manager(svc.app);
  if (!manager) return respond_string("launch at login is not available");
  // The system entry is changed first and the setting only if that worked, so a failure leaves the
  // stored value as it was.
  if (auto ok = enabled ? manager->enable() : manager->disable(); !ok) return respond_string(ok.error().message());
  return answer_settings(change(svc, [&](Settings& s) { s.general.launch_at_login = enabled; }));
}

PageAnswer set_interface_language(Services& svc, const Json& a) {
  VX_ARG(language, args::optional_string("set_interface_language", a, "language"));
  auto r = change(svc, [&](Settings& s) { s.general.interface_language = std::move(language); });
  if (!r) return respond_string(r.error());
  // The tray is refreshed once the new language is stored and published. The answer below is read
  // after that.
  if (svc.refresh_tray) svc.refresh_tray();
  return respond_with_settings(settings::settings_snapshot(svc.running.tree));
}

PageAnswer set_window_appearance(Services& svc, const Json& a) {
  VX_ARG(dark, args::required_bool("set_window_appearance", a, "dark"));
  // Nothing is stored here: without a main window the call does nothing and still answers null.
  if (svc.app.has_window("main") && svc.set_window_appearance) svc.set_window_appearance(dark);
  return respond_null();
}

PageAnswer preview_sounds(Services& svc, const Json& a) {
  VX_ARG(theme, args::required_string("preview_sounds", a, "theme"));
  // A stored volume outside the range is pulled to its nearer end, so 1.4 plays as 1.0. The
  // setting itself is not corrected.
  const float volume = std::clamp(settings::settings_snapshot(svc.running.tree).general.sounds.volume, 0.0f, 1.0f);
  if (!svc.play_cue) return respond_null();
  // The thread holds only the values it was given; a stop at quit cuts its pauses short.
  try {
    // Everything is captured by value. Services belongs to the single call and is gone once the
    // command has returned, while this thread may still be playing, so a reference to svc would
    // dangle.
    svc.workers.start("sound-preview", [play = svc.play_cue, name = std::string(theme_name(theme)),
                                        volume](std::stop_token stop) {
      bool played = false;
      for (std::string_view cue : {"start", "stop"}) {
        // A cue that does not play is skipped together with its pause.
        if (!play(name, cue, volume)) continue;
        played = true;
        if (!core::threads::sleep_for(stop, std::chrono::milliseconds(450))) return;
      }
      // Adds to the pause in the loop: when the stop cue plays, the thread ends about 1050 ms
      // after play returns. If no cue played, it ends at once.
      if (played) (void)core::threads::sleep_for(stop, std::chrono::milliseconds(600));
    });
  } catch (const std::system_error& e) {
    // A thread that cannot be started costs only the preview; the page still gets its null answer.
    core::log::warn(kTarget, "could not play the sound preview: {}", e.what());
  }
  return respond_null();
}

PageAnswer set_menu_open(Services& svc, const Json& a) {
  VX_ARG(open, args::required_bool("set_menu_open", a, "open"));
  VX_ARG(dictating, args::required_bool("set_menu_open", a, "dictating"));
  // An open menu outranks dictation: with both true the bar takes the Menu look, and dictating
  // decides only when the menu is closed.
  if (svc.refresh_bar)
    svc.refresh_bar(open ? pipeline::BarLook::Menu : dictating ? pipeline::BarLook::Active : pipeline::BarLook::Plain);
  return respond_null();
}

PageAnswer set_card_open(Services& svc, const Json& a) {
  VX_ARG(open, args::required_bool("set_card_open", a, "open"));
  // While this flag is set the bar keeps its look, whatever the page reports. The command only
  // reads the flag.
  if (svc.card_open.load(std::memory_order_acquire)) return respond_null();
  // Closing leads to the Hover look and not to Plain, as closing the menu without dictation would.
  if (svc.refresh_bar) svc.refresh_bar(open ? pipeline::BarLook::Menu : pipeline::BarLook::Hover);
  return respond_null();
}

PageAnswer bar_shown(Services& svc, const Json&) {
  std::optional<std::chrono::steady_clock::time_point> since;
  {
    auto guard = svc.bar_requested_at.lock();
    if (!guard) return respond_null();
    // Taking the time out of the slot makes each request count once: a second report finds none
    // and logs nothing.
    since = std::exchange(**guard, std::nullopt);
  }
  if (!since) return respond_null();
  const auto now = svc.clock.steady();
  // A start that is not in the past counts as 0 ms, so the log shows no negative time.
  const auto ms = now > *since ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count() : 0;
  // The limit itself belongs to the slower side: 39 ms is logged at debug level, 40 ms at info.
  if (ms < 40) core::log::debug(kTarget, "the bar drew {} ms after the confirmation", ms);
  else core::log::info(kTarget, "the bar drew {} ms after the confirmation", ms);
  return respond_null();
}

PageAnswer pipeline_state(Services& svc, const Json&) {
  auto guard = svc.pipeline.lock();
  // A poisoned lock is reported as the Error state, so the page gets a state name in either case.
  const auto state = guard ? **guard : pipeline::PipelineState::Error;
  return respond_json(Json(std::string(pipeline::state_name(state))));
}

#undef VX_ARG

struct Entry {
  std::string_view name;
  Body body;
};

// Both find and register_settings_commands read this table. The name is what the page calls and
// may differ from the function's. The count must match the entries, or trailing ones would carry a
// null body.
constexpr std::array<Entry, 19> kCommands{{
    {"bar_shown", bar_shown},
    {"get_settings", get_settings},
    {"pipeline_state", pipeline_state},
    {"preview_sounds", preview_sounds},
    {"reset_section", reset_section},
    {"set_card_open", set_card_open},
    {"set_hide_from_screen_share", set_hide_from_screen_share_arm},
    {"set_hud_placement", set_hud_placement},
    {"set_interface_language", set_interface_language},
    {"set_language", set_language},
    {"set_launch_at_login", set_launch_at_login},
    {"set_menu_open", set_menu_open},
    {"set_privacy_mode", set_privacy_mode},
    {"set_show_in_dock", set_show_in_dock},
    {"set_translate_language", set_translate_language},
    {"set_window_appearance", set_window_appearance},
    {"set_writing_samples", set_writing_samples},
    {"toggle_favourite_model", toggle_favourite_model},
    {"update_settings", update_settings},
}};

}  // namespace

void json_merge_objects(Json& target, const Json& patch) {
  // Only two objects are merged; any other pairing replaces the target whole, so a list in the
  // patch takes the place of the old list and is not appended to it.
  if (!target.is_object() || !patch.is_object()) {
    target = patch;
    return;
  }
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    auto found = target.find(it.key());
    // Keys missing from the patch stay. {"a":{"x":1,"y":2}} patched with {"a":{"y":3}} gives
    // {"a":{"x":1,"y":3}}. A null in the patch is stored as null and does not remove the key.
    if (found == target.end()) target[it.key()] = it.value();
    else json_merge_objects(*found, it.value());
  }
}

std::expected<Settings, std::string> update_settings_from(const settings::RunningSettings& running,
                                                          const std::function<Json(const Settings&)>& patch_of) {
  Settings copy;
  {
    auto guard = running.tree.lock();
    if (!guard) return std::unexpected(std::string(settings::kLockPoisonedText));
    Json value = settings::settings_to_json_value(**guard);
    // patch_of runs while the tree is locked. It sees the very settings it patches, but it must
    // not lock the tree itself or call something that does.
    json_merge_objects(value, patch_of(**guard));
    auto merged = settings::settings_from_value(value);
    // The merge worked on a JSON copy, so a patch that yields invalid settings returns here with
    // the tree untouched and nothing published.
    if (!merged) return std::unexpected(fmt::format("invalid settings: {}", merged.error().message()));
    **guard = std::move(*merged);
    // Copied under the same lock, so the callback and the caller get exactly the result of this
    // patch and not a later change by another thread.
    copy = **guard;
  }
  if (running.settings_changed) running.settings_changed(copy);
  return copy;
}

PageAnswer respond_with_settings(const Settings& s) { return respond_text(settings::serialize_settings_ipc(s)); }

// The result views one of the constant names below and never the argument, so it may outlive the
// text passed in. An unknown theme becomes "hush".
std::string_view theme_name(std::string_view theme) {
  constexpr std::array<std::string_view, 7> kThemes{"deep", "hush", "glass", "flow", "quiet", "wood", "felt"};
  const auto it = std::ranges::find(kThemes, theme);
  return it != kThemes.end() ? *it : std::string_view("hush");
}

std::expected<Settings, std::string> set_hide_from_screen_share(Services& svc, bool enabled) {
  // The windows are switched before the setting is written and published, so listeners learn of
  // the change after the protection has been requested.
  if (svc.set_content_protection) svc.set_content_protection(enabled);
  return change(svc, [&](Settings& s) { s.privacy.hide_from_screen_share = enabled; });
}

// Returns null for an unknown name, which the caller must test before calling the result.
Body find(std::string_view name) {
  for (const auto& e : kCommands)
    if (e.name == name) return e.body;
  return nullptr;
}

void register_settings_commands(Dispatcher& dispatcher, ServicesFactory services) {
  // All handlers share one factory, which lives as long as the last of them. Their other captures
  // are a function pointer and a view of a constant name, so nothing refers to this function's
  // locals.
  auto shared = std::make_shared<ServicesFactory>(std::move(services));
  for (const auto& e : kCommands) {
    (void)dispatcher.register_command(e.name, [shared, body = e.body, name = e.name](platform::Shell& app,
                                                                                    const Json& args) -> PageAnswer {
      // Services are made anew for each call. If the factory refuses, its message is the answer
      // and the body does not run.
      auto svc = (*shared)(app, name);
      if (!svc) return respond_string(svc.error());
      return body(*svc, args);
    });
  }
}

}  // namespace vorbellix::commands::settings_commands
