#pragma once
// The clipboard paste: put the text on the pasteboard, press the paste chord in the focused
// application, and once the paste has landed put back what the pasteboard held before, unless
// someone else wrote to it in between.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "inject/injector.hpp"
#include "platform/desktop.hpp"

namespace vorbellix::inject::keycode {

using SavedPasteboard = std::vector<platform::PasteboardItem>;

// Every item with every flavour; an empty pasteboard saves as no items, one whose owner cannot
// be read as none.
std::optional<SavedPasteboard> save_pasteboard(platform::Pasteboard& pasteboard);
// Clears the pasteboard and writes the saved items in their order (none: it stays empty).
void restore_pasteboard(platform::Pasteboard& pasteboard, const SavedPasteboard& items);

// The virtual key code that types `character` with Command held in the current layout; must run
// on the main thread.
[[nodiscard]] std::expected<std::uint16_t, std::string> v_keycode(platform::KeyboardLayout& layout, char16_t character);

// Terminals take the paste chord with Shift added (Ctrl+Shift+V).
bool is_terminal(std::string_view app_id);

// Reads the focused application's selection by pressing the copy chord (Command-C) and watching
// the pasteboard for up to 400 ms; whatever the pasteboard held before (every item, every flavour)
// is put back afterwards unless someone wrote to it after the copy. Main thread only.
std::optional<std::string> copy_selection(const platform::Desktop& desktop, KeyEventBackend& backend);

// The clipboard injector's inject: see above. The chord waits for modifiers the user still holds
// (those of a shortcut) to be released, and the paste counts only once the focused application
// has fetched the text; otherwise it fails and the text stays on the pasteboard. Blocks for those
// waits, the 100 ms hold of the chord and, when the pasteboard is restored, the paste delay after
// the fetch.
[[nodiscard]] std::expected<void, InjectError> paste(const platform::Desktop& desktop, KeyEventBackend& backend,
                                                     const std::string& text, const InjectOptions& options);

}  // namespace vorbellix::inject::keycode
