#pragma once
// Small operations on the focused element of the front application through the accessibility
// tree, and on the pasteboard's plain text. Reads and writes of element text run on the main
// thread only: elsewhere they refuse and log the rule for the developer. Password fields are
// never read.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "dictionary/observe.hpp"
#include "inject/injector.hpp"
#include "inject/state.hpp"
#include "platform/desktop.hpp"
#include "platform/shell.hpp"

namespace vorbellix::inject {

// The process id of the front application.
std::optional<std::int32_t> frontmost_pid(const platform::Desktop& desktop);
// The pasteboard's plain text.
std::optional<std::string> read_clipboard_text(const platform::Desktop& desktop);

}  // namespace vorbellix::inject

namespace vorbellix::inject::ax {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::inject::ax";

// Logs "{function}: called off the main thread; use lib::on_main to hop first" at error level.
void log_off_main(std::string_view function);

std::shared_ptr<platform::Element> focused_element(const platform::Desktop& desktop);
std::optional<std::string> string_for_range(platform::Element& element, std::int64_t location, std::int64_t length);
// Whether the attribute reads exactly "AXSecureTextField".
bool attribute_is_secure(platform::Element& element, std::string_view attribute);
// A password field by its role or subrole.
bool is_secure_field(platform::Element& element);
// The element's "AXValue" as text.
std::optional<std::string> copy_value(platform::Element& element);

std::optional<std::string> selected_text(const platform::Desktop& desktop);
bool set_selected_text(const platform::Desktop& desktop, std::string_view text);
// Replaces the selection when it still reads exactly `expected`; answers whether it did.
void replace_selection_if_unchanged(const platform::Desktop& desktop, std::string_view expected,
                                    std::string_view replacement, bool enabled, const std::function<void(bool)>& reply);

// Where the text (its trailing white space aside) ends at the caret, or one character before it:
// the range of it in UTF-16 units.
std::optional<platform::TextRange> find_text_before_caret(platform::Element& element, std::string_view text);
// Selects that stretch of the focused element; main thread only.
bool select_text_before_caret(const platform::Desktop& desktop, std::string_view text);

// The ax injector's inject.
[[nodiscard]] std::expected<void, InjectError> inject(const platform::Desktop& desktop, const std::string& text);

// The title of the front application's focused window; main thread only.
std::optional<std::string> focused_window_title(const platform::Desktop& desktop);

// The centre of the front application's focused window in bottom-left screen coordinates, the
// height of the first screen's frame turning the accessibility tree's top-down y around; nothing
// when a step fails or the window has no area. Main thread only.
std::optional<platform::ScreenPoint> focused_window_center(const platform::Desktop& desktop,
                                                           std::span<const platform::Screen> screens);

// One re-read of the field an insertion went to, for the edit watch.
using dictionary::observe::Edited;
using dictionary::observe::EditReadResult;
using dictionary::observe::Retry;
using dictionary::observe::Stop;

void read_edited_region(const platform::Desktop& desktop, const LastInsertion& record,
                        const std::function<void(EditReadResult)>& reply);

}  // namespace vorbellix::inject::ax
