#pragma once
// The last step of a dictation: the finished text goes into the application that has the
// keyboard focus, fitted to the text around the cursor, optionally in pieces around file
// mentions, optionally followed by Return (the spoken send). Result delivery calls this on the
// main thread once per dictation.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "inject/fit.hpp"
#include "inject/state.hpp"
#include "front_app/surface.hpp"
#include "settings/settings.hpp"

namespace vorbellix::inject {

struct InsertRequest {
  InjectionStrategy strategy = InjectionStrategy::Clipboard;  // as resolved for the front app
  std::string text;
  std::optional<std::string> language;  // "fr", "fr-FR", "pt_BR", ...
  front_app::AppSurface surface = front_app::AppSurface::Unknown;
  std::optional<std::string> raw_text;  // the transcript before clean-up, for the send check only
  std::vector<std::string> file_names;  // mentions the file pass wrote, without the "@"
};

// Success, or the error text the caller reports as "Copied to clipboard — paste failed: {}".
[[nodiscard]] std::expected<void, std::string> insert_text(InsertionState& state, const InsertRequest& request,
                                                           const settings::Settings& settings);

// A finished dictation into the focused application: insert_text on the slots' current desktop. On
// an error the text is left on the clipboard and the error reads as the caller reports it
// ("Copied to clipboard — paste failed: {}").
[[nodiscard]] std::expected<void, std::string> insert_dictation(InsertionSlots& slots, const InsertRequest& request,
                                                                const settings::Settings& settings);

// The text around the cursor of the focused element, at most 200 characters each side; nothing
// when the text before is unreadable, the element is a password field or this is not the main
// thread.
std::optional<fit::CursorContext> read_cursor_context(const platform::Desktop& desktop);

}  // namespace vorbellix::inject
