/*
 * Changes and reports the keyboard shortcuts on behalf of the page. A change is checked against a
 * snapshot of the settings, handed to the running hotkey service, and then written into the shared
 * settings tree, so a combo the service refuses is not stored. After the write, settings_changed
 * gets the new settings and the page gets them as its answer. The wrappers made by
 * register_hotkey_commands build a fresh Services for each call and pass it to the body listed in
 * kHotkeyCommands.
 */
#include "commands/hotkey_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "commands/settings.hpp"
#include "core/args.hpp"
#include "core/json.hpp"
#include "hotkey/manager.hpp"
#include "text/white_space.hpp"

namespace vorbellix::commands::hotkey_settings {

namespace {

using core::json::Json;
using settings::Settings;
namespace args = core::args;

// Declares var from a parsed argument, or leaves the enclosing function with the parse error as
// its answer. It expands to several statements, so it needs a scope of its own and a function that
// returns PageAnswer; it cannot be the body of an if without braces.
#define VX_HOTKEY_ARG(var, expr)                                 \
  auto var##_read = (expr);                                      \
  if (!var##_read) return respond_string(var##_read.error());    \
  auto var = std::move(*var##_read)

// The named one-shot shortcuts: the name the page sends, the field it is stored in, the action it
// is registered under.
struct NamedShortcut {
  std::string_view name;
  // A function that picks the field rather than a pointer to one, so the same entry reads a
  // snapshot and writes the locked tree.
  std::string& (*field)(Settings&);
  hotkey::HotkeyAction::Kind action;
};

// The member's spelling is also the name the page must send, so renaming a field of the hotkey
// settings changes what set_named_hotkey accepts.
#define VX_NAMED(member, kind) \
  NamedShortcut { #member, [](Settings& s) -> std::string& { return s.hotkeys.member; }, hotkey::HotkeyAction::Kind::kind }

// The size must equal the number of entries. With fewer entries, the rest would have an empty name
// and a null field function, and an empty name from the page would match one of them.
const std::array<NamedShortcut, 11> kNamedShortcuts{{
    VX_NAMED(cancel, Cancel),
    VX_NAMED(repolish_last, RepolishLast),
    VX_NAMED(scratchpad, Scratchpad),
    VX_NAMED(paste_last, PasteLast),
    VX_NAMED(undo_edit, UndoEdit),
    VX_NAMED(command_mode, CommandMode),
    VX_NAMED(notetaker, Notetaker),
    VX_NAMED(assistant, Assistant),
    VX_NAMED(mark, Mark),
    VX_NAMED(translate, Translate),
    VX_NAMED(translate_selection, TranslateSelection),
}};

// The match is exact. The pointer leads into the static table, so it stays valid after the call;
// nullptr means the name is unknown.
const NamedShortcut* named_shortcut(std::string_view name) {
  const auto it = std::ranges::find(kNamedShortcuts, name, &NamedShortcut::name);
  return it != kNamedShortcuts.end() ? &*it : nullptr;
}

// Just the exact text "hands_free" selects the secondary binding; a missing role or any other text
// falls back to the primary one.
bool hands_free(const std::optional<std::string>& role) { return role && *role == "hands_free"; }

// The reference points into s: given a snapshot it reads a copy, given the locked tree it must not
// be used after the guard is gone.
settings::Binding& binding_of(Settings& s, bool secondary) { return secondary ? s.hotkeys.secondary : s.hotkeys.primary; }

// The check every new combo passes: the rules, then the combos in use other than the one replaced.
std::expected<void, std::string> check_combo(const Settings& snapshot, std::string_view combo, const std::string& replaced) {
  auto ok = validate_combo(combo, shortcuts_in_use(snapshot, replaced));
  if (!ok) return std::unexpected(ok.error().message());
  return {};
}

void publish(Services& svc) {
  if (svc.running.settings_changed) svc.running.settings_changed(settings::settings_snapshot(svc.running.tree));
}

PageAnswer answer_snapshot(Services& svc) {
  return settings_commands::respond_with_settings(settings::settings_snapshot(svc.running.tree));
}

// Sets one of the two dictation bindings. The hotkey guard stays held from the bind until the
// return, so another set_hotkey call cannot slip in between registering a combo and storing it.
PageAnswer set_hotkey(Services& svc, const Json& a) {
  VX_HOTKEY_ARG(combo, args::required_string("set_hotkey", a, "combo"));
  VX_HOTKEY_ARG(role, args::optional_string("set_hotkey", a, "role"));
  const bool secondary = hands_free(role);
  Settings snapshot = settings::settings_snapshot(svc.running.tree);
  // The binding's present combo is passed as the one replaced, so sending the same combo again
  // does not clash with itself.
  if (auto ok = check_combo(snapshot, combo, binding_of(snapshot, secondary).combo); !ok) return respond_string(ok.error());

  auto hk = svc.hotkeys.lock();
  if (!hk) return respond_string(hk.error().message());
  // The slot is there but holds no service. The recorded reason for the tap's failure is
  // preferred; without one, or when its lock fails, the general text is answered.
  if (!**hk) {
    auto failure = svc.tap_failure.lock();
    if (failure && **failure) return respond_string(***failure);
    return respond_string(std::string(kServiceNotRunningText));
  }
  const auto action = secondary ? hotkey::HotkeyAction::Kind::HandsFree : hotkey::HotkeyAction::Kind::PushToTalk;
  if (auto bound = hotkey::manager::bind(***hk, action, combo); !bound) return respond_string(bound.error().message());
  Settings copy;
  {
    auto guard = svc.running.tree.lock();
    if (!guard) return respond_string(std::string(settings::kLockPoisonedText));
    settings::Binding& b = binding_of(**guard, secondary);
    b.combo = combo;
    // The behavior follows from the role and overwrites what was stored: the secondary binding
    // toggles, the primary one works as push-to-talk.
    b.behavior = secondary ? settings::BindingBehavior::Toggle : settings::BindingBehavior::PushToTalk;
    // Copied under the same lock as the write, so the callback and the answer below show the same
    // settings even if another command changes the tree meanwhile.
    copy = **guard;
  }
  if (svc.running.settings_changed) svc.running.settings_changed(copy);
  return settings_commands::respond_with_settings(copy);
}

PageAnswer set_named_hotkey(Services& svc, const Json& a) {
  VX_HOTKEY_ARG(name, args::required_string("set_named_hotkey", a, "name"));
  VX_HOTKEY_ARG(combo, args::required_string("set_named_hotkey", a, "combo"));
  const NamedShortcut* entry = named_shortcut(name);
  if (!entry) return respond_string(fmt::format("unknown shortcut {}", name));
  Settings snapshot = settings::settings_snapshot(svc.running.tree);
  // A blank combo means removal. It skips the check, unbinds the action instead of binding it, and
  // is then stored as the field's new text.
  const bool remove = text::is_blank(combo);
  if (!remove) {
    if (auto ok = check_combo(snapshot, combo, entry->field(snapshot)); !ok) return respond_string(ok.error());
  }
  // The mark shortcut belongs to a running meeting, which registers it when it starts.
  const bool register_now = entry->name != "mark" || (svc.meeting_running && svc.meeting_running());
  // With "mark" and no meeting running, or no way to ask, the service is left alone and needs no
  // running tap: the combo is checked and stored, nothing more.
  if (register_now) {
    auto hk = svc.hotkeys.lock();
    if (!hk) return respond_string(hk.error().message());
    if (!**hk) return respond_string(std::string(kServiceNotRunningText));
    auto done = remove ? hotkey::manager::unbind(***hk, entry->action) : hotkey::manager::bind(***hk, entry->action, combo);
    if (!done) return respond_string(done.error().message());
  }
  {
    auto guard = svc.running.tree.lock();
    if (!guard) return respond_string(std::string(settings::kLockPoisonedText));
    entry->field(**guard) = combo;
  }
  publish(svc);
  return answer_snapshot(svc);
}

// Runs the same check as set_hotkey without binding or storing anything. A null answer means the
// combo passed at that moment; set_hotkey checks again by itself.
PageAnswer validate_hotkey(Services& svc, const Json& a) {
  VX_HOTKEY_ARG(combo, args::required_string("validate_hotkey", a, "combo"));
  VX_HOTKEY_ARG(role, args::optional_string("validate_hotkey", a, "role"));
  Settings snapshot = settings::settings_snapshot(svc.running.tree);
  if (auto ok = check_combo(snapshot, combo, binding_of(snapshot, hands_free(role)).combo); !ok) return respond_string(ok.error());
  return respond_null();
}

// Tells the running hotkey thread first (when there is one), then stores.
template <class Tell, class Write>
PageAnswer thread_setting(Services& svc, Tell&& tell, Write&& write) {
  {
    auto hk = svc.hotkeys.lock();
    if (!hk) return respond_string(hk.error().message());
    // An empty slot is no error here, unlike in set_hotkey: the value is still stored. When a
    // service is there but tell returns false, the command ends before the settings are touched.
    if (**hk && !tell(***hk)) return respond_string(hotkey::HotkeyServiceError::not_running().message());
  }
  {
    auto guard = svc.running.tree.lock();
    if (!guard) return respond_string(std::string(settings::kLockPoisonedText));
    write(**guard);
  }
  publish(svc);
  return answer_snapshot(svc);
}

PageAnswer set_hold_threshold(Services& svc, const Json& a) {
  VX_HOTKEY_ARG(ms, args::required<std::uint32_t>("set_hold_threshold", a, "ms", core::json::read_u32));
  // Larger values are cut down, not refused: 2500 becomes 1000, while 300 stays 300. The service
  // and the settings both get the cut value, so they agree.
  const std::uint32_t held = std::min(ms, kLongestHoldMs);
  return thread_setting(
      svc, [&](const hotkey::HotkeyService& s) { return hotkey::manager::set_hold_threshold(s, std::chrono::milliseconds(held)); },
      [&](Settings& s) { s.hotkeys.hold_threshold_ms = held; });
}

PageAnswer set_double_tap_lock(Services& svc, const Json& a) {
  VX_HOTKEY_ARG(enabled, args::required_bool("set_double_tap_lock", a, "enabled"));
  return thread_setting(
      svc, [&](const hotkey::HotkeyService& s) { return hotkey::manager::set_double_tap_lock(s, enabled); },
      [&](Settings& s) { s.hotkeys.double_tap_lock = enabled; });
}

// A hotkey lock that cannot be taken counts as not ready.
bool service_ready(Services& svc) {
  auto hk = svc.hotkeys.lock();
  return hk && **hk != nullptr;
}

PageAnswer hotkey_ready(Services& svc, const Json&) { return respond_json(Json(service_ready(svc))); }

PageAnswer hotkey_diagnostics(Services& svc, const Json&) {
  core::json::OrderedJson o = core::json::OrderedJson::object();
  o["ready"] = service_ready(svc);
  // Without a callback to ask, the permission is reported as not granted.
  o["accessibility_granted"] = svc.accessibility_trusted ? svc.accessibility_trusted() : false;
  auto failure = svc.tap_failure.lock();
  // The reason is null when no failure is recorded or its lock fails, so the page finds the key in
  // either case.
  o["reason"] = failure && **failure ? core::json::OrderedJson(***failure) : core::json::OrderedJson(nullptr);
  return respond_ordered(o);
}

struct Entry {
  std::string_view name;
  Body body;
};

constexpr std::array<Entry, 7> kHotkeyCommands{{
    {"hotkey_diagnostics", hotkey_diagnostics},
    {"hotkey_ready", hotkey_ready},
    {"set_double_tap_lock", set_double_tap_lock},
    {"set_hold_threshold", set_hold_threshold},
    {"set_hotkey", set_hotkey},
    {"set_named_hotkey", set_named_hotkey},
    {"validate_hotkey", validate_hotkey},
}};

}  // namespace

Body find(std::string_view name) {
  for (const auto& e : kHotkeyCommands)
    if (e.name == name) return e.body;
  return nullptr;
}

void register_hotkey_commands(Dispatcher& dispatcher, ServicesFactory services) {
  // All the wrappers share this one factory through the pointer, rather than each keeping a copy
  // of it and whatever it captured.
  auto shared = std::make_shared<ServicesFactory>(std::move(services));
  for (const auto& e : kHotkeyCommands) {
    (void)dispatcher.register_command(e.name, [shared, body = e.body, name = e.name](platform::Shell& app,
                                                                                    const Json& args) -> PageAnswer {
      // Built anew for each call and kept on this frame, so the body's reference is good until it
      // returns. If the state cannot be built, its error is the answer and the body does not run.
      auto svc = (*shared)(app, name);
      if (!svc) return respond_string(svc.error());
      return body(*svc, args);
    });
  }
}

}  // namespace vorbellix::commands::hotkey_settings
