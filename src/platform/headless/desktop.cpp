/*
 * Simulates a desktop whose services all act on one shared FakeDesktop. Key events go to
 * on_modifier(), on_click() and on_type(), which change the focused element of the front app and
 * append to the event list, while the accessibility calls read and edit the same elements. A paste
 * therefore needs Command held first, then a click on the key that the current layout maps to "v".
 * Services own the desktop through shared pointers, but elements point back to it with a raw
 * pointer, so they must not be queried after it is gone.
 */
#include "platform/headless/desktop.hpp"

#include <algorithm>

#include "platform/text_units.hpp"

namespace vorbellix::platform::headless {

namespace tu = text_units;

namespace {

// US QWERTY, by the virtual key codes of the ANSI positions.
std::vector<std::u16string> qwerty() {
  // The index is the key code, so "c" lands at 8 and "v" at 9. The empty strings hold places 10
  // and 36; dropping one would shift the keys after it. Codes 48 to 127 stay empty.
  std::vector<std::u16string> map(128);
  const char* letters[] = {"a", "s", "d", "f", "h", "g", "z", "x", "c", "v", "", "b", "q", "w", "e", "r",
                           "y", "t", "1", "2", "3", "4", "6", "5", "=", "9", "7", "-", "8", "0", "]", "o",
                           "u", "[", "i", "p", "", "l", "j", "'", "k", ";", "\\", ",", "/", "n", "m", "."};
  for (std::size_t i = 0; i < std::size(letters); ++i) {
    for (const char* c = letters[i]; *c; ++c) map[i].push_back(static_cast<char16_t>(*c));
  }
  return map;
}

class FakeKeyEvents final : public KeyEvents {
 public:
  explicit FakeKeyEvents(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}
  core::Status modifier(Modifier m, bool down) override {
    // The error is checked before the desktop is told, so a failing call changes no held key and
    // adds no event. The knob is read at each call and can be set after the handle was opened.
    if (d_->modifier_error) return core::fail(*d_->modifier_error);
    d_->on_modifier(m, down);
    return {};
  }
  core::Status click(std::uint16_t code) override {
    if (d_->click_error) return core::fail(*d_->click_error);
    d_->on_click(code);
    return {};
  }
  core::Status type_text(std::string_view text) override {
    if (d_->type_error) return core::fail(*d_->type_error);
    d_->on_type(text);
    return {};
  }
  std::vector<std::string> held_modifiers() override { return d_->held_modifiers(); }

 private:
  std::shared_ptr<FakeDesktop> d_;
};

class FakeLayout final : public KeyboardLayout {
 public:
  explicit FakeLayout(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}
  std::expected<std::vector<std::u16string>, LayoutError> command_characters() override {
    if (d_->layout_error) return std::unexpected(*d_->layout_error);
    return d_->layout;
  }
  std::optional<std::string> input_language() override { return d_->input_language; }

 private:
  std::shared_ptr<FakeDesktop> d_;
};

class FakeAccessibility final : public Accessibility {
 public:
  FakeAccessibility(std::shared_ptr<FakeDesktop> d, std::shared_ptr<FakeElement> system_wide)
      : d_(std::move(d)), system_wide_(std::move(system_wide)) {}
  bool trusted() override { return d_->trusted; }
  std::shared_ptr<Element> system_wide() override { return system_wide_; }
  std::shared_ptr<Element> application(std::int32_t pid) override {
    FakeApp* app = d_->app(pid);
    return app ? app->element : nullptr;
  }

 private:
  std::shared_ptr<FakeDesktop> d_;
  std::shared_ptr<FakeElement> system_wide_;
};

class FakeWorkspace final : public Workspace {
 public:
  explicit FakeWorkspace(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}
  std::optional<RunningApp> frontmost() override {
    // Read afresh at each call, so bring_to_front() shows at once; the result is a copy of the
    // app's identity.
    FakeApp* app = d_->front_app();
    if (!app) return std::nullopt;
    return RunningApp{app->pid, app->bundle_id, app->name};
  }

 private:
  std::shared_ptr<FakeDesktop> d_;
};

}  // namespace

// ---- elements ------------------------------------------------------------------------------------

std::shared_ptr<FakeElement> FakeElement::add(std::shared_ptr<FakeElement> child) {
  // The parent link is weak because the parent owns the child through kids; a strong link would
  // keep both alive for good.
  child->parent = weak_from_this();
  // Only the child itself receives the desktop, not kids it already has, so trees must be built
  // from the top down. Without a desktop, element() answers null and secret reads are not counted.
  child->desktop_ = desktop_;
  kids.push_back(child);
  return child;
}

bool FakeElement::is_secure() const { return role == kSecureTextField || subrole == kSecureTextField; }

void FakeElement::replace_selection(std::string_view text) {
  std::string v = value.value_or("");
  // Selections count UTF-16 units but the string holds UTF-8 bytes. In "héllo" the selection {1,
  // 1} covers bytes 1 to 3; replacing it with "e" gives "hello" and puts the caret at {2, 0}.
  const std::size_t from = tu::byte_at_utf16(v, selection.location);
  const std::size_t to = tu::byte_at_utf16(v, selection.location + selection.length);
  v.replace(from, to - from, text);
  value = v;
  selection = {selection.location + static_cast<std::int64_t>(tu::utf16_length(text)), 0};
}

std::optional<std::string> FakeElement::text(std::string_view attribute) {
  if (failing.contains(attribute)) return std::nullopt;
  if (attribute == "AXRole") return role;
  if (attribute == "AXSubrole") return subrole;
  if (attribute == "AXValue" || attribute == "AXSelectedText") {
    // The read is counted but still answered, so a test catches it through secret_reads() and not
    // through a missing value. It counts even when the field has no value.
    if (is_secure() && desktop_) desktop_->note_secret_read();
    if (!value) return std::nullopt;
    if (attribute == "AXValue") return value;
    const std::size_t from = tu::byte_at_utf16(*value, selection.location);
    const std::size_t to = tu::byte_at_utf16(*value, selection.location + selection.length);
    return value->substr(from, to - from);
  }
  const auto it = texts.find(attribute);
  if (it == texts.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> FakeElement::number(std::string_view attribute) {
  if (failing.contains(attribute) || !value) return std::nullopt;
  // The length is in UTF-16 units, to match selection and the ranges. Asking for it does not count
  // as a secret read.
  if (attribute == "AXNumberOfCharacters") return static_cast<std::int64_t>(tu::utf16_length(*value));
  return std::nullopt;
}

std::optional<TextRange> FakeElement::range(std::string_view attribute) {
  if (failing.contains(attribute) || !value || attribute != "AXSelectedTextRange") return std::nullopt;
  return selection;
}

std::optional<ValuePair> FakeElement::value_pair(std::string_view attribute) {
  if (failing.contains(attribute)) return std::nullopt;
  const auto it = pairs.find(attribute);
  if (it == pairs.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeElement::string_for_range(TextRange r) {
  if (failing.contains("AXStringForRange") || !value) return std::nullopt;
  // Counted before the range checks, so a range that is then refused counts as well.
  if (is_secure() && desktop_) desktop_->note_secret_read();
  if (r.location < 0 || r.length < 0) return std::nullopt;
  if (longest_range > 0 && r.length > longest_range) return std::nullopt;
  // A range may end exactly at the end of the text: in "abc", {1, 2} gives "bc" while {2, 2} fails
  // because 4 is past 3.
  if (r.location + r.length > static_cast<std::int64_t>(tu::utf16_length(*value))) return std::nullopt;
  const std::size_t from = tu::byte_at_utf16(*value, r.location);
  const std::size_t to = tu::byte_at_utf16(*value, r.location + r.length);
  return value->substr(from, to - from);
}

std::shared_ptr<Element> FakeElement::element(std::string_view attribute) {
  if (failing.contains(attribute) || !desktop_) return nullptr;
  // An element that was never added to another has no parent to lock and gives null.
  if (attribute == "AXParent") return parent.lock();
  if (role == "AXSystemWide" && attribute == "AXFocusedUIElement") {
    // The system-wide focus is looked up through the front app at each call, so it follows app
    // switches.
    FakeApp* app = desktop_->front_app();
    return app ? app->focused : nullptr;
  }
  if (role == "AXApplication") {
    // The FakeApp is found by pid, so changes to its focused and window fields show in the next
    // answer.
    FakeApp* me = desktop_->app(app_pid_);
    if (!me) return nullptr;
    if (attribute == "AXFocusedUIElement") return me->focused;
    if (attribute == "AXFocusedWindow" || attribute == "AXMainWindow") return me->window;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Element>> FakeElement::children() {
  if (failing.contains("AXChildren")) return {};
  return {kids.begin(), kids.end()};
}

bool FakeElement::set_range(std::string_view attribute, TextRange r) {
  if (attribute != "AXSelectedTextRange" || failing.contains(attribute) || !value) return false;
  // An out-of-range request leaves the old selection in place, which keeps the later byte
  // conversions within the text.
  if (r.location < 0 || r.length < 0 ||
      r.location + r.length > static_cast<std::int64_t>(tu::utf16_length(*value))) {
    return false;
  }
  selection = r;
  return true;
}

bool FakeElement::is_settable(std::string_view attribute) { return attribute == "AXSelectedText" && editable; }

bool FakeElement::set_text(std::string_view attribute, std::string_view v) {
  if (attribute != "AXSelectedText" || !editable) return false;
  // Typing, pasting and this call share replace_selection(), so each leaves the caret after the
  // inserted text.
  replace_selection(v);
  if (desktop_) desktop_->note("set " + std::string(v));
  return true;
}

bool FakeElement::set_flag(std::string_view attribute, bool on) {
  // Any attribute name is accepted and stored, for tests to look up in flags.
  flags[std::string(attribute)] = on;
  return true;
}

// ---- the desktop ---------------------------------------------------------------------------------

FakeDesktop::FakeDesktop() : layout(qwerty()), pasteboard_(std::make_shared<MemoryPasteboard>()) {}

std::shared_ptr<FakeDesktop> FakeDesktop::make() {
  // The constructor is private, out of reach of make_shared. The object must be owned by a
  // shared_ptr because desktop() calls shared_from_this().
  std::shared_ptr<FakeDesktop> d(new FakeDesktop());
  d->system_wide_ = std::make_shared<FakeElement>("AXSystemWide");
  // This element is not attached through add(), so its desktop has to be set by hand.
  d->system_wide_->desktop_ = d.get();
  return d;
}

Desktop FakeDesktop::desktop() {
  auto self = shared_from_this();
  Desktop out;
  out.pasteboard = pasteboard_;
  out.open_key_events = [self]() -> core::Result<std::shared_ptr<KeyEvents>> {
    // The error is looked up at each opening, and opened_ counts only the openings that succeed.
    if (self->open_error) return core::fail(*self->open_error);
    ++self->opened_;
    return std::make_shared<FakeKeyEvents>(self);
  };
  out.layout = std::make_shared<FakeLayout>(self);
  out.accessibility = std::make_shared<FakeAccessibility>(self, system_wide_);
  out.workspace = std::make_shared<FakeWorkspace>(self);
  // Nothing really waits: a 50 ms sleep returns at once and leaves "wait 50" among the events.
  out.sleep = [self](std::chrono::milliseconds ms) { self->note("wait " + std::to_string(ms.count())); };
  return out;
}

FakeApp& FakeDesktop::add_app(std::int32_t pid, std::optional<std::string> bundle_id, std::optional<std::string> name,
                              std::string title) {
  // emplace_back on a deque keeps references to earlier apps valid, so callers may hold the
  // returned FakeApp&.
  FakeApp& app = apps_.emplace_back();
  app.pid = pid;
  app.bundle_id = std::move(bundle_id);
  app.name = std::move(name);
  app.element = std::make_shared<FakeElement>("AXApplication");
  // Must come before the window is added, since add() copies this pointer to the child.
  app.element->desktop_ = this;
  app.element->app_pid_ = pid;
  app.window = app.element->add(std::make_shared<FakeElement>("AXWindow"));
  app.window->texts["AXTitle"] = std::move(title);
  // The newest app takes the front. Its focused element stays null until add_field() or the test
  // sets one.
  front_ = pid;
  return app;
}

std::shared_ptr<FakeElement> FakeDesktop::add_field(FakeApp& app, std::string value, std::string role) {
  auto field = app.window->add(std::make_shared<FakeElement>(std::move(role)));
  field->value = std::move(value);
  field->editable = true;
  // Places the caret after the text, in UTF-16 units: "héllo" gives {5, 0} although it takes 6
  // bytes.
  field->selection = {static_cast<std::int64_t>(tu::utf16_length(*field->value)), 0};
  app.focused = field;
  return field;
}

FakeApp* FakeDesktop::app(std::int32_t pid) {
  for (FakeApp& a : apps_) {
    if (a.pid == pid) return &a;
  }
  return nullptr;
}

FakeApp* FakeDesktop::front_app() { return front_ ? app(*front_) : nullptr; }

void FakeDesktop::use_dvorak_layout() {
  // The Dvorak letters on the ANSI positions: "v" sits where QWERTY has the full stop.
  const char* keys[] = {"a", "o", "e", "u", "d", "i", ";", "q", "j", "k", "", "x", "'", ",", ".", "p",
                        "f", "y", "1", "2", "3", "4", "6", "5", "]", "9", "7", "[", "8", "0", "=", "r",
                        "g", "/", "c", "l", "", "n", "h", "-", "t", "s", "\\", "w", "z", "b", "m", "v"};
  // Clears all 128 entries first, as the loop below appends to them. Afterwards "c" is at 34 and
  // "v" at 47, so clicking 9 with Command held no longer pastes.
  layout.assign(128, {});
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    for (const char* c = keys[i]; *c; ++c) layout[i].push_back(static_cast<char16_t>(*c));
  }
}

std::vector<std::string> FakeDesktop::events() {
  std::lock_guard lock(events_mutex_);
  return events_;
}

void FakeDesktop::note(std::string line) {
  // The mutex guards events_ alone; the other members have no lock of their own.
  std::lock_guard lock(events_mutex_);
  events_.push_back(std::move(line));
}

namespace {
const char* modifier_name(Modifier m) {
  switch (m) {
    case Modifier::Command: return "Command";
    case Modifier::Shift: return "Shift";
    case Modifier::Option: return "Option";
    case Modifier::Control: return "Control";
  }
  return "?";
}
}  // namespace

void FakeDesktop::on_modifier(Modifier m, bool down) {
  if (down) {
    // held_ is a set, so a second press of the same modifier changes nothing and one release
    // clears it, though each call is noted.
    held_.insert(m);
  } else {
    held_.erase(m);
  }
  note(std::string(down ? "down " : "up ") + modifier_name(m));
}

void FakeDesktop::on_click(std::uint16_t code) {
  note("click " + std::to_string(code));
  // The chord is recognised by the character the layout gives, not by a fixed code. The bounds
  // check makes codes past the table match neither "c" nor "v".
  const bool c_key = code < layout.size() && layout[code] == u"c";
  if (c_key && held_.contains(Modifier::Command)) {
    FakeApp* app = front_app();
    // The click is already noted by now, so an ignored copy shows as a "click" line without a
    // "copy" line.
    if (ignores_copy || !app || !app->focused || app->focused->is_secure()) return;
    // The application copies its own selection, whatever it answers through accessibility.
    const FakeElement& field = *app->focused;
    // With nothing selected the pasteboard keeps what it had.
    if (!field.value || field.selection.length <= 0) return;
    const std::size_t from = tu::byte_at_utf16(*field.value, field.selection.location);
    const std::size_t to = tu::byte_at_utf16(*field.value, field.selection.location + field.selection.length);
    const std::string selected = field.value->substr(from, to - from);
    pasteboard_->foreign_write({PasteboardItem{{{std::string(kPlainTextType), selected}}}});
    note("copy " + selected);
    return;
  }
  const bool v_key = code < layout.size() && layout[code] == u"v";
  if (!v_key || !held_.contains(Modifier::Command)) return;
  // A modifier of the user's that the chord does not hold itself makes it another shortcut.
  for (const std::string& name : user_held) {
    // "Ctrl" is let through because held_modifiers() reports Command under that name. With "Alt"
    // in user_held the paste is dropped, and "Shift" passes only if the chord itself holds it.
    if (name != "Ctrl" && !(name == "Shift" && held_.contains(Modifier::Shift))) return;
  }
  FakeApp* app = front_app();
  if (!app || ignores_paste) return;
  // The text is taken before the focus check, so the pasteboard is read even when nothing has the
  // focus. Under ignores_paste this line is not reached.
  const auto text = pasteboard_->take_text();
  if (!app->focused || !text) return;
  app->focused->replace_selection(*text);
  note("paste " + *text);
}

std::vector<std::string> FakeDesktop::held_modifiers() {
  // Command is Control here, as on the Linux desktop.
  std::set<std::string> names = user_held;
  for (const Modifier m : held_) {
    switch (m) {
      case Modifier::Command:
      case Modifier::Control: names.insert("Ctrl"); break;
      case Modifier::Shift: names.insert("Shift"); break;
      case Modifier::Option: names.insert("Alt"); break;
    }
  }
  return {names.begin(), names.end()};
}

void FakeDesktop::on_type(std::string_view text) {
  // Noted first, so text typed with no focused element still appears in the events.
  note("type " + std::string(text));
  FakeApp* app = front_app();
  if (app && app->focused) app->focused->replace_selection(text);
}

}  // namespace vorbellix::platform::headless
