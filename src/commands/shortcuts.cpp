/*
 * Turns a shortcut request from the page into a checked combination, a registration with the
 * hotkey thread and a stored setting. The commands that change something share one path: read the
 * arguments, check them, tell the hotkey thread, write the settings tree under its lock, then
 * announce the change and answer with the settings. The hotkey thread comes before the tree, so a
 * refusal there leaves the stored settings as they were. The two commands that report on the
 * service, and the one that only validates, change nothing. A refusal at any step is answered as a
 * text.
 */
#include "commands/shortcuts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/settings.hpp"
#include "core/args.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "text/white_space.hpp"

namespace vorbellix::commands {

namespace keyhook = hotkey::keyhook;

namespace {

constexpr std::string_view kLogTarget = "vorbellix_lib::commands";

bool blank(std::string_view text) { return text::is_blank(text); }

}  // namespace

// Both sides of the comparison in validate_combo are normalised, so an entry matches however the
// user spells the combination. The second text completes the message "… is reserved — …", so it
// has to read on from there. The array size is part of the declared type and must change together
// with the list.
const std::array<ReservedShortcut, 22> kReservedShortcuts{{
    {"Ctrl+C", "applications use this to copy"},
    {"Ctrl+V", "applications use this to paste"},
    {"Ctrl+X", "applications use this to cut"},
    {"Ctrl+Z", "applications use this to undo"},
    {"Ctrl+A", "applications use this to select all"},
    {"Ctrl+S", "applications use this to save"},
    {"Ctrl+Q", "applications use this to quit"},
    {"Ctrl+W", "applications use this to close a window or tab"},
    {"Ctrl+N", "applications use this for a new window"},
    {"Ctrl+O", "applications use this to open"},
    {"Ctrl+P", "applications use this to print"},
    {"Ctrl+F", "applications use this to find"},
    {"Ctrl+T", "applications use this for a new tab"},
    {"Alt+Tab", "the desktop uses this to switch windows"},
    {"Alt+F4", "the desktop uses this to close a window"},
    {"Ctrl+Alt+Delete", "the desktop uses this to log out"},
    {"Ctrl+Alt+T", "the desktop uses this to open a terminal"},
    {"Cmd+L", "the desktop uses this to lock the screen"},
    {"Cmd+Tab", "the desktop uses this to switch applications"},
    {"Cmd+Space", "the desktop uses this to switch the input source"},
    {"Cmd+D", "the desktop uses this to show the desktop"},
    {"Cmd+A", "the desktop uses this to show the applications"},
}};

// Unparsable and the two clash messages name the combination; the first shows the raw text, as
// there is no parsed form to print, while the clash messages go through shown_combo.
std::string ShortcutError::message() const {
  switch (kind) {
    case Kind::Unparsable:
      return fmt::format("{} is not a shortcut this system understands", combo);
    case Kind::NoModifier:
      return "a shortcut needs at least one modifier, such as Alt or Ctrl — a bare key would fire while you type";
    case Kind::TooManyKeys:
      return fmt::format("a shortcut can use at most {} keys", kMostShortcutKeys);
    case Kind::Reserved:
      return fmt::format("{} is reserved — {}", keyhook::shown_combo(combo), use);
    case Kind::InUse:
      return fmt::format("{} is already used by another Vorbellix shortcut", keyhook::shown_combo(combo));
  }
  // Reached only if kind holds a value outside the enumeration, since each enumerator returns
  // above.
  return {};
}

// The exclusion compares stored text exactly, before any normalisation, so a caller has to pass
// the text as the settings hold it rather than a respelled form. Snippet shortcuts are counted
// whether or not snippets are switched on.
std::vector<std::string> shortcuts_in_use(const settings::Settings& s, const std::optional<std::string>& exclude) {
  const settings::Hotkeys& h = s.hotkeys;
  std::vector<std::string> out;
  auto add = [&](const std::string& text) {
    if (blank(text) || (exclude && text == *exclude)) return;
    out.push_back(text);
  };
  // Pointers are listed so the strings are not copied just to be tested. This list has to cover
  // each field that a named shortcut can write; one left out would never be reported as in use.
  for (const std::string* text : {&h.primary.combo, &h.secondary.combo, &h.cancel, &h.repolish_last, &h.scratchpad,
                                  &h.paste_last, &h.undo_edit, &h.command_mode, &h.notetaker, &h.mark, &h.assistant,
                                  &h.translate, &h.translate_selection})
    add(*text);
  for (const auto& snippet : s.snippets.items)
    if (snippet.hotkey) add(*snippet.hotkey);
  for (const auto& t : s.transforms.items)
    if (t.hotkey) add(*t.hotkey);
  return out;
}

// The rules run from the cheapest to the most specific and the first broken one is reported. A
// reserved combination is therefore called reserved even when the settings also contain it.
std::expected<keyhook::Hotkey, ShortcutError> validate_combo(std::string_view combo,
                                                           const std::vector<std::string>& in_use) {
  const auto refuse = [&](ShortcutError::Kind kind, std::string_view use = {}) {
    return std::unexpected(ShortcutError{kind, std::string(combo), std::string(use)});
  };
  auto parsed = keyhook::parse_hotkey(combo);
  if (!parsed) return refuse(ShortcutError::Kind::Unparsable);
  // The two extra mouse buttons may stand alone, because the reason for demanding a modifier, a
  // bare key firing while the user types, does not apply to them. The key is optional: for a
  // combination of modifiers only, both comparisons are false.
  const bool extra_mouse_button = parsed->key == keyhook::Key::MouseX1 || parsed->key == keyhook::Key::MouseX2;
  if (parsed->modifiers.empty() && !extra_mouse_button) return refuse(ShortcutError::Kind::NoModifier);
  // Counts the main key, if there is one, plus one for each modifier family present. Ctrl+Shift+K
  // gives 1 + 2 = 3 and passes; Cmd+Ctrl+Shift+K gives 1 + 3 = 4 and is refused. A combination of
  // modifiers alone starts from 0.
  std::size_t keys = parsed->key ? 1 : 0;
  for (const auto family : {keyhook::Modifiers::Cmd, keyhook::Modifiers::Ctrl, keyhook::Modifiers::Opt,
                            keyhook::Modifiers::Shift})
    keys += parsed->modifiers.intersects(family);
  if (keys > kMostShortcutKeys) return refuse(ShortcutError::Kind::TooManyKeys);
  // Clashes are decided on the normalised form, so two spellings of one combination count as the
  // same.
  const std::string key = keyhook::normalise_combo(*parsed);
  for (const auto& reserved : kReservedShortcuts) {
    if (keyhook::combo_key(reserved.combo) == key) return refuse(ShortcutError::Kind::Reserved, reserved.use);
  }
  for (const auto& text : in_use) {
    if (keyhook::combo_key(text) == key) return refuse(ShortcutError::Kind::InUse);
  }
  return *parsed;
}

// Nothing is returned, so a caller cannot learn that a registration failed; a failed lock or an
// absent service ends the call without even a log line. A blank combo is handled like a missing
// one and removes the binding.
void set_item_shortcut(HotkeySlot& hotkeys, const hotkey::HotkeyAction& action, const std::optional<std::string>& combo,
                       std::chrono::milliseconds limit) {
  auto g = hotkeys.lock();
  if (!g || !**g) return;
  // The three dereferences go through the lock result, the guard and the shared pointer; the test
  // above has covered the first and the last.
  const hotkey::HotkeyService& service = ***g;
  const std::string name = action.debug();
  if (combo && !blank(*combo)) {
    if (auto bound = hotkey::manager::bind(service, action, *combo, limit); !bound)
      core::log::warn(kLogTarget, "could not bind {} for {}: {}", *combo, name, bound.error().message());
  } else if (auto unbound = hotkey::manager::unbind(service, action, limit); !unbound) {
    core::log::warn(kLogTarget, "could not unbind {}: {}", name, unbound.error().message());
  }
}

// ---- the shortcut commands ------------------------------------------------------------------------

namespace {

using core::json::Json;
using core::json::OrderedJson;
using Kind = hotkey::HotkeyAction::Kind;
using platform::PageAnswer;

// Upper bound for the hold threshold; set_hold_threshold lowers larger values to it instead of
// refusing them.
constexpr std::chrono::milliseconds kLongestHold{1000};
constexpr std::string_view kHandsFreeRole = "hands_free";

// The member pointer lets one command read and write whichever field the name selects. The two
// dictation bindings are absent because they also carry a behaviour and go through set_hotkey. A
// new entry also needs its field in the list of shortcuts_in_use, or clashes with it go unnoticed.
constexpr std::array<NamedShortcut, 11> kNamedShortcuts{{
    {"cancel", &settings::Hotkeys::cancel, Kind::Cancel},
    {"repolish_last", &settings::Hotkeys::repolish_last, Kind::RepolishLast},
    {"scratchpad", &settings::Hotkeys::scratchpad, Kind::Scratchpad},
    {"paste_last", &settings::Hotkeys::paste_last, Kind::PasteLast},
    {"undo_edit", &settings::Hotkeys::undo_edit, Kind::UndoEdit},
    {"command_mode", &settings::Hotkeys::command_mode, Kind::CommandMode},
    {"notetaker", &settings::Hotkeys::notetaker, Kind::Notetaker},
    {"assistant", &settings::Hotkeys::assistant, Kind::Assistant},
    {"mark", &settings::Hotkeys::mark, Kind::Mark},
    {"translate", &settings::Hotkeys::translate, Kind::Translate},
    {"translate_selection", &settings::Hotkeys::translate_selection, Kind::TranslateSelection},
}};

constexpr std::array<ShortcutCommand, 7> kShortcutCommands{{
    {"set_hotkey", set_hotkey},
    {"set_named_hotkey", set_named_hotkey},
    {"validate_hotkey", validate_hotkey},
    {"set_hold_threshold", set_hold_threshold},
    {"set_double_tap_lock", set_double_tap_lock},
    {"hotkey_ready", hotkey_ready},
    {"hotkey_diagnostics", hotkey_diagnostics},
}};

// Returns a copy, so the caller works on it without holding the tree lock. The commands call it
// outside their own locked blocks on the tree.
settings::Settings snapshot_of(ShortcutServices& svc) { return settings::settings_snapshot(svc.running.tree); }

// The callback may be empty, in which case nobody is told. Callers release the tree lock first, so
// a listener can read the settings again.
void announce(ShortcutServices& svc, const settings::Settings& now) {
  if (svc.running.settings_changed) svc.running.settings_changed(now);
}

// The dictation binding a role names: the hands-free one for "hands_free", else push-to-talk.
bool is_hands_free(const std::optional<std::string>& role) { return role && *role == kHandsFreeRole; }

// The reference points into the settings passed in; when those are the live tree, it is valid only
// while the tree's guard is held.
settings::Binding& binding_of(settings::Settings& s, bool hands_free) {
  return hands_free ? s.hotkeys.secondary : s.hotkeys.primary;
}

struct ComboArgs {
  std::string combo;
  bool hands_free = false;
};

// A missing combo is an error, but a missing role is not, and a role with any other text also
// selects push-to-talk.
std::expected<ComboArgs, std::string> read_combo_args(std::string_view command, const Json& a) {
  auto combo = VX_TRY(core::args::required_string(command, a, "combo"));
  const auto role = VX_TRY(core::args::optional_string(command, a, "role"));
  return ComboArgs{std::move(combo), is_hands_free(role)};
}

// Steps shared by set_hotkey and validate_hotkey: the binding's own combo is excluded.
std::expected<void, std::string> check_binding(const settings::Settings& s, const ComboArgs& c) {
  // Leaving out the binding's own text lets the user save the same combination again. The
  // combination of the other dictation binding stays in the list and is refused as in use.
  const std::string& own = c.hands_free ? s.hotkeys.secondary.combo : s.hotkeys.primary.combo;
  VX_TRY_AS(validate_combo(c.combo, shortcuts_in_use(s, own)), core::message_of);
  return {};
}

// Prefers the reason left by the last start of the listener. The fixed text covers both the case
// without a recorded reason and a failed lock.
std::string absent_service_text(ShortcutServices& svc) {
  if (auto failure = svc.tap_failure.lock(); failure && **failure) return ***failure;
  return std::string(kServiceNotRunningText);
}

// Sends one setting to the running hotkey thread; an error text when the thread has gone. Nothing
// is sent, and nothing fails, while no service runs.
template <class Send>
std::expected<void, std::string> tell_service(ShortcutServices& svc, Send send) {
  // A lock that cannot be taken is an error, unlike an absent service, which passes so that the
  // setting is still stored. The guard stays held during the send, so the service cannot be
  // swapped out meanwhile.
  auto g = VX_TRY_AS(svc.hotkeys.lock(), core::message_of);
  if (*g && !send(**g)) return std::unexpected(hotkey::HotkeyServiceError::not_running().message());
  return {};
}

}  // namespace

// The match is exact, including case. The pointer leads into a constant table and stays valid for
// the whole run.
const NamedShortcut* find_named_shortcut(std::string_view name) {
  const auto it = std::find_if(kNamedShortcuts.begin(), kNamedShortcuts.end(),
                               [name](const NamedShortcut& n) { return n.name == name; });
  return it == kNamedShortcuts.end() ? nullptr : &*it;
}

std::span<const ShortcutCommand> shortcut_commands() { return kShortcutCommands; }

// Checks the combination, binds it, and only then stores it, so a combination the hotkey thread
// refuses never reaches the settings. Without a running service the command is refused, unlike the
// hold threshold and double-tap commands.
PageAnswer set_hotkey(ShortcutServices& svc, const Json& a) {
  auto c = read_combo_args("set_hotkey", a);
  if (!c) return respond_string(c.error());
  if (auto ok = check_binding(snapshot_of(svc), *c); !ok) return respond_string(ok.error());

  // The hotkey lock is held through the settings write and its announcement, so two changes of a
  // binding reach the hotkey thread and the settings in the same order.
  auto g = svc.hotkeys.lock();
  if (!g) return respond_string(g.error().message());
  if (!**g) return respond_string(absent_service_text(svc));
  const Kind action = c->hands_free ? Kind::HandsFree : Kind::PushToTalk;
  if (auto bound = hotkey::manager::bind(***g, action, c->combo, svc.limit); !bound)
    return respond_string(bound.error().message());

  // Filled under the tree lock right after the write, so the listener and the page both receive
  // exactly the state this call produced, whatever other commands change afterwards.
  settings::Settings answer;
  {
    auto s = svc.running.tree.lock();
    if (!s) return respond_string(s.error().message());
    settings::Binding& b = binding_of(**s, c->hands_free);
    b.combo = c->combo;
    // The role fixes the behaviour as well: hands-free toggles, push-to-talk follows the key.
    // Whatever behaviour the binding had before is overwritten.
    b.behavior = c->hands_free ? settings::BindingBehavior::Toggle : settings::BindingBehavior::PushToTalk;
    answer = **s;
  }
  // The tree lock is free here but the hotkey lock is still held, so the listener runs inside it.
  announce(svc, answer);
  return settings_commands::respond_with_settings(answer);
}

// One command for the whole table of named shortcuts. A blank combo is a request to clear the
// shortcut, not an error, though the argument itself must be present.
PageAnswer set_named_hotkey(ShortcutServices& svc, const Json& a) {
  constexpr std::string_view command = "set_named_hotkey";
  auto name = core::args::required_string(command, a, "name");
  if (!name) return respond_string(name.error());
  auto combo = core::args::required_string(command, a, "combo");
  if (!combo) return respond_string(combo.error());
  const NamedShortcut* named = find_named_shortcut(*name);
  if (!named) return respond_string(fmt::format("unknown shortcut {}", *name));

  const settings::Settings before = snapshot_of(svc);
  const bool clearing = blank(*combo);
  if (!clearing) {
    // The field's current text is left out of the comparison, so saving an unchanged shortcut is
    // accepted. Clearing skips this check, as there is no combination to test.
    auto valid = validate_combo(*combo, shortcuts_in_use(before, before.hotkeys.*(named->field)));
    if (!valid) return respond_string(valid.error().message());
  }

  // Mark is bound by the meeting while one runs; outside a meeting only the settings change.
  const bool register_now = named->action != Kind::Mark || (svc.meeting_running && svc.meeting_running());
  // Skipping this block for Mark outside a meeting also means that Mark can then be changed while
  // no service runs. For the other names a missing service or a refused bind returns here, before
  // anything is stored. An empty meeting_running counts as no meeting.
  if (register_now) {
    auto g = svc.hotkeys.lock();
    if (!g) return respond_string(g.error().message());
    if (!**g) return respond_string(std::string(kServiceNotRunningText));
    const auto done = clearing ? hotkey::manager::unbind(***g, named->action, svc.limit)
                               : hotkey::manager::bind(***g, named->action, *combo, svc.limit);
    if (!done) return respond_string(done.error().message());
  }

  {
    // The text is stored as it was given, even when it is only spaces; shortcuts_in_use treats
    // such a text as no shortcut.
    auto s = svc.running.tree.lock();
    if (!s) return respond_string(s.error().message());
    (**s).hotkeys.*(named->field) = *combo;
  }
  announce(svc, snapshot_of(svc));
  return settings_commands::respond_with_settings(snapshot_of(svc));
}

// A dry run of set_hotkey's check: null means the combination passed, a text is the reason it did
// not. The hotkey service is not asked, so a later bind can still fail.
PageAnswer validate_hotkey(ShortcutServices& svc, const Json& a) {
  auto c = read_combo_args("validate_hotkey", a);
  if (!c) return respond_string(c.error());
  if (auto ok = check_binding(snapshot_of(svc), *c); !ok) return respond_string(ok.error());
  return respond_null();
}

PageAnswer set_hold_threshold(ShortcutServices& svc, const Json& a) {
  auto ms = core::args::required<std::uint32_t>("set_hold_threshold", a, "ms", core::json::read_u32);
  if (!ms) return respond_string(ms.error());
  // A value of 1500 becomes 1000 and 0 stays 0, as there is no lower bound. The limited value goes
  // to both the hotkey thread and the settings, so the two agree.
  const std::uint32_t kept = std::min<std::uint32_t>(*ms, static_cast<std::uint32_t>(kLongestHold.count()));
  auto told = tell_service(svc, [kept](const hotkey::HotkeyService& service) {
    return hotkey::manager::set_hold_threshold(service, std::chrono::milliseconds(kept));
  });
  if (!told) return respond_string(told.error());
  {
    auto s = svc.running.tree.lock();
    if (!s) return respond_string(s.error().message());
    (**s).hotkeys.hold_threshold_ms = kept;
  }
  announce(svc, snapshot_of(svc));
  return settings_commands::respond_with_settings(snapshot_of(svc));
}

PageAnswer set_double_tap_lock(ShortcutServices& svc, const Json& a) {
  auto enabled = core::args::required_bool("set_double_tap_lock", a, "enabled");
  if (!enabled) return respond_string(enabled.error());
  const bool on = *enabled;
  // The thread is told first; if it has gone, the command ends here and the stored value keeps its
  // old state.
  auto told = tell_service(svc, [on](const hotkey::HotkeyService& service) {
    return hotkey::manager::set_double_tap_lock(service, on);
  });
  if (!told) return respond_string(told.error());
  {
    auto s = svc.running.tree.lock();
    if (!s) return respond_string(s.error().message());
    (**s).hotkeys.double_tap_lock = on;
  }
  announce(svc, snapshot_of(svc));
  return settings_commands::respond_with_settings(snapshot_of(svc));
}

namespace {
// A failed lock counts as not ready, so the callers need no error path.
bool service_ready(ShortcutServices& svc) {
  auto g = svc.hotkeys.lock();
  return g && **g != nullptr;
}
}  // namespace

PageAnswer hotkey_ready(ShortcutServices& svc, const Json&) { return respond_json(Json(service_ready(svc))); }

PageAnswer hotkey_diagnostics(ShortcutServices& svc, const Json&) {
  OrderedJson out = OrderedJson::object();
  out["ready"] = service_ready(svc);
  // Without a callback to ask the system, the answer is false rather than left out.
  out["accessibility_granted"] = svc.accessibility_trusted ? svc.accessibility_trusted() : false;
  // The reason is copied out under its lock and reported whether or not the service is ready; it
  // is null when there is none or the lock fails.
  std::optional<std::string> reason;
  if (auto g = svc.tap_failure.lock()) reason = **g;
  out["reason"] = reason ? OrderedJson(*reason) : OrderedJson(nullptr);
  return respond_ordered(out);
}

}  // namespace vorbellix::commands
