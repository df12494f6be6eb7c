/*
 * Reads and writes the text of the focused element, and finds the title and centre of the focused
 * window, through the platform services that a Desktop carries. The functions for selected text
 * check the thread first, then look the element up afresh with focused_element, so nothing is kept
 * from one call to the next. Both inject and replace_selection_if_unchanged write through
 * set_selected_text. After an insertion, read_edited_region finds the same place again by the text
 * recorded around it and decides whether what stands there still counts as an edit of the inserted
 * words.
 */
#include "inject/ax.hpp"

#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "dictionary/learn/align.hpp"
#include "hud/placement.hpp"
#include "platform/text_units.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::inject {

std::optional<std::int32_t> frontmost_pid(const platform::Desktop& desktop) {
  if (!desktop.workspace) return std::nullopt;
  const auto app = desktop.workspace->frontmost();
  if (!app) return std::nullopt;
  return app->pid;
}

std::optional<std::string> read_clipboard_text(const platform::Desktop& desktop) {
  if (!desktop.pasteboard) return std::nullopt;
  return desktop.pasteboard->read_text();
}

}  // namespace vorbellix::inject

namespace vorbellix::inject::ax {

namespace {

// Compared with the element's own character count before its value is copied, so the text of a
// very long document is never fetched.
constexpr std::int64_t kLongestField = 20000;
// Counted in decoded characters, not bytes: how much of the recorded text on each side is used to
// find the insertion again.
constexpr std::size_t kAnchor = 24;

// The last or first `n` characters of a text.
std::string_view last_chars(std::string_view text, std::size_t n) {
  // Steps back over whole characters, so the cut never falls inside a multi-byte UTF-8 sequence; a
  // text shorter than n comes back whole.
  std::size_t at = text.size();
  for (std::size_t i = 0; i < n && at > 0; ++i) at = text::prev_char_start(text, at);
  return text.substr(at);
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at < text.size(); ++i) at += text::decode_at(text, at).len;
  return text.substr(0, at);
}

}  // namespace

void log_off_main(std::string_view function) {
  core::log::error(kLogTarget, "{}: called off the main thread; use lib::on_main to hop first", function);
}

// Asks the system-wide element first and falls back to the front application's own element when
// that gives no focus. It does not check the thread itself; the callers here do so before they
// call it.
std::shared_ptr<platform::Element> focused_element(const platform::Desktop& desktop) {
  if (!desktop.accessibility) return nullptr;
  if (auto system = desktop.accessibility->system_wide()) {
    if (auto focused = system->element("AXFocusedUIElement")) return focused;
  }
  const auto pid = frontmost_pid(desktop);
  if (!pid) return nullptr;
  auto app = desktop.accessibility->application(*pid);
  return app ? app->element("AXFocusedUIElement") : nullptr;
}

// A length of zero or less gives an empty string without asking the element, which keeps it
// distinct from nullopt, the result of a failed read.
std::optional<std::string> string_for_range(platform::Element& element, std::int64_t location, std::int64_t length) {
  if (length <= 0) return std::string();
  return element.string_for_range({location, length});
}

// A missing attribute compares unequal to the constant, so an element that does not report it
// counts as not secure by that attribute.
bool attribute_is_secure(platform::Element& element, std::string_view attribute) {
  return element.text(attribute) == platform::kSecureTextField;
}

bool is_secure_field(platform::Element& element) {
  return attribute_is_secure(element, "AXSubrole") || attribute_is_secure(element, "AXRole");
}

std::optional<std::string> copy_value(platform::Element& element) { return element.text("AXValue"); }

std::optional<std::string> selected_text(const platform::Desktop& desktop) {
  if (!core::is_main_thread()) {
    log_off_main("AXUIElementCopyAttributeValue");
    return std::nullopt;
  }
  auto element = focused_element(desktop);
  if (!element || is_secure_field(*element)) return std::nullopt;
  return element->text("AXSelectedText");
}

// Asks whether the selection can be set before writing, so an element that does not offer this
// gets no write and the caller sees false.
bool set_selected_text(const platform::Desktop& desktop, std::string_view text) {
  if (!core::is_main_thread()) {
    log_off_main("AXUIElementSetAttributeValue");
    return false;
  }
  auto element = focused_element(desktop);
  if (!element || !element->is_settable("AXSelectedText")) return false;
  return element->set_text("AXSelectedText", text);
}

// With enabled false nothing is read or written. A failed read, a password field or a changed
// selection also ends in false, and reply, when set, is called exactly once before the function
// returns.
void replace_selection_if_unchanged(const platform::Desktop& desktop, std::string_view expected,
                                    std::string_view replacement, bool enabled, const std::function<void(bool)>& reply) {
  bool replaced = false;
  if (enabled) {
    const auto current = selected_text(desktop);
    replaced = current && *current == expected && set_selected_text(desktop, replacement);
  }
  if (reply) reply(replaced);
}

std::optional<platform::TextRange> find_text_before_caret(platform::Element& element, std::string_view text) {
  const std::string_view t = text::trim_end(text);
  if (t.empty()) return std::nullopt;
  // Accessibility ranges count UTF-16 units while the text is UTF-8, so the length has to be
  // converted: "né" is 3 bytes but 2 units.
  const auto n = static_cast<std::int64_t>(platform::text_units::utf16_length(t));
  const auto caret = element.range("AXSelectedTextRange");
  if (!caret) return std::nullopt;
  const std::int64_t p = caret->location;
  // One character (the space added after an insertion) may stand between the text and the caret.
  for (const std::int64_t gap : {0, 1}) {
    // With the caret at 12 and a text of 5 units, the first try reads from 7 and the second from
    // 6. A negative start ends the loop, since a larger gap would only move it further left.
    const std::int64_t at = p - n - gap;
    if (at < 0) break;
    if (string_for_range(element, at, n) == t) return platform::TextRange{at, n};
  }
  return std::nullopt;
}

bool select_text_before_caret(const platform::Desktop& desktop, std::string_view text) {
  if (!core::is_main_thread()) {
    log_off_main("AXUIElementSetAttributeValue");
    return false;
  }
  auto element = focused_element(desktop);
  if (!element || is_secure_field(*element)) return false;
  const auto found = find_text_before_caret(*element, text);
  return found && element->set_range("AXSelectedTextRange", *found);
}

std::expected<void, InjectError> inject(const platform::Desktop& desktop, const std::string& text) {
  // Checked before the write so that a missing permission is reported as AccessibilityDenied;
  // every later cause, a call off the main thread included, comes back as the general Failed.
  if (!desktop.accessibility || !desktop.accessibility->trusted()) {
    return std::unexpected(InjectError{InjectError::Kind::AccessibilityDenied, {}});
  }
  if (!set_selected_text(desktop, text)) return failed("the focused element does not accept AX text");
  return {};
}

std::optional<std::string> focused_window_title(const platform::Desktop& desktop) {
  if (!core::is_main_thread()) {
    log_off_main("focused_window_title");
    return std::nullopt;
  }
  // The window system's title first: the accessibility tree loses its focused window while a held
  // shortcut grabs the keyboard, which is exactly when a dictation asks.
  if (desktop.workspace) {
    if (auto title = desktop.workspace->frontmost_window_title(); title && !text::is_blank(*title)) return title;
  }
  // The accessibility tree is the fallback when the window system has no title or a blank one. A
  // blank title is refused here too, so a returned title has some visible text.
  const auto pid = frontmost_pid(desktop);
  if (!pid || !desktop.accessibility) return std::nullopt;
  auto app = desktop.accessibility->application(*pid);
  auto window = app ? app->element("AXFocusedWindow") : nullptr;
  auto title = window ? window->text("AXTitle") : std::nullopt;
  if (!title || text::is_blank(*title)) return std::nullopt;
  return title;
}

std::optional<platform::ScreenPoint> focused_window_center(const platform::Desktop& desktop,
                                                           std::span<const platform::Screen> screens) {
  if (!core::is_main_thread()) {
    log_off_main("focused_window_center");
    return std::nullopt;
  }
  const auto pid = frontmost_pid(desktop);
  // The test for an empty screen list must come before screens.front() is read below.
  if (!pid || !desktop.accessibility || screens.empty()) return std::nullopt;
  auto app = desktop.accessibility->application(*pid);
  auto window = app ? app->element("AXFocusedWindow") : nullptr;
  if (!window) return std::nullopt;
  const auto origin = hud::ax_point_or_size(*window, "AXPosition", platform::ValueKind::Point);
  const auto size = hud::ax_point_or_size(*window, "AXSize", platform::ValueKind::Size);
  if (!origin || !size || size->first <= 0 || size->second <= 0) return std::nullopt;
  const double top_of_first = screens.front().frame.height;
  // With a first screen 1080 high and a window at (100, 50) of size 800 by 600, x is 100 + 400 =
  // 500 and y is 1080 - (50 + 300) = 730.
  return platform::ScreenPoint{origin->first + size->first / 2, top_of_first - (origin->second + size->second / 2)};
}

// Answers Retry when the field can't be read at this moment, Stop when it is a password field or
// the insertion can no longer be recognised, and Edited with the text now standing in its place.
// The reply, when set, is called once, before the function returns.
void read_edited_region(const platform::Desktop& desktop, const LastInsertion& record,
                        const std::function<void(EditReadResult)>& reply) {
  auto answer = [&]() -> EditReadResult {
    if (frontmost_pid(desktop) != record.pid) return Retry{};
    if (!core::is_main_thread()) {
      log_off_main("AXUIElementCopyAttributeValue");
      return Retry{};
    }
    auto element = focused_element(desktop);
    if (!element) return Retry{};
    if (is_secure_field(*element)) return Stop{};
    const auto count = element->number("AXNumberOfCharacters");
    if (!count || *count > kLongestField) return Retry{};
    const auto value = copy_value(*element);
    if (!value) return Retry{};

    const std::string_view b = last_chars(record.before, kAnchor);
    const std::string_view a = first_chars(record.after, kAnchor);
    // With no recorded text before the insertion, the region starts at the beginning of the field.
    std::size_t start = 0;
    if (!b.empty()) {
      const std::size_t at = value->find(b);
      if (at == std::string::npos) return Stop{};
      start = at + b.size();
    }
    std::size_t end = value->size();
    // A blank anchor could match any space, so the region then runs to the end of the field.
    // Otherwise the search begins at start, which keeps end from falling below start in the
    // subtraction that follows.
    if (!text::is_blank(a)) {
      const std::size_t at = value->find(a, start);
      if (at == std::string::npos) return Stop{};
      end = at;
    }
    std::string region = value->substr(start, end - start);

    const auto inserted_words = dictionary::learn::split_words(record.text);
    const auto region_words = dictionary::learn::split_words(region);
    const auto steps = dictionary::learn::align_words(inserted_words, region_words);
    if (!steps) return Stop{};
    std::size_t changed = 0;
    for (const auto& step : *steps) {
      // Counts inserted words that were replaced or deleted; words the user added are left out, so
      // writing more around the text does not make it look rewritten.
      changed += step.kind == dictionary::learn::AlignKind::Replace || step.kind == dictionary::learn::AlignKind::Delete;
    }
    // Of 5 inserted words, 2 changed still pass (4 is not above 5) but 3 stop the watch (6 is).
    // Requiring at least 2 lets a one-word insertion be corrected.
    if (changed >= 2 && changed * 2 > inserted_words.size()) return Stop{};
    return Edited{std::move(region)};
  };
  const EditReadResult result = answer();
  if (reply) reply(result);
}

}  // namespace vorbellix::inject::ax
