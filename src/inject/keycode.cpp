#include "inject/keycode.hpp"

#include <array>

#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "inject/rich.hpp"
#include "inject/wait.hpp"

namespace vorbellix::inject::keycode {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::inject::keycode";
constexpr std::chrono::milliseconds kChordHold{100};
constexpr std::chrono::milliseconds kCopyWait{400};
constexpr std::chrono::milliseconds kCopyPoll{10};
constexpr std::uint16_t kKeyAnsiC = 8;

constexpr std::array<std::string_view, 8> kTerminals = {
    "com.apple.terminal",    "com.googlecode.iterm2", "dev.warp.warp-stable", "com.mitchellh.ghostty",
    "net.kovidgoyal.kitty", "io.alacritty",          "co.zeit.hyper",        "com.github.wez.wezterm",
};

}  // namespace

SavedPasteboard save_pasteboard(platform::Pasteboard& pasteboard) { return pasteboard.items(); }

void restore_pasteboard(platform::Pasteboard& pasteboard, const SavedPasteboard& items) {
  (void)pasteboard.write(items);
}

bool is_terminal(std::string_view app_id) {
  for (const std::string_view t : kTerminals) {
    if (app_id == t) return true;
  }
  return false;
}

std::expected<std::uint16_t, std::string> v_keycode(platform::KeyboardLayout& layout, char16_t character) {
  if (!core::is_main_thread()) return std::unexpected(std::string("TIS APIs were called off the main thread"));
  auto map = layout.command_characters();
  if (!map) {
    switch (map.error()) {
      case platform::LayoutError::NoLayout:
        return std::unexpected(std::string("macOS returned no current keyboard layout input source"));
      case platform::LayoutError::NoUnicodeData:
        return std::unexpected(std::string("current macOS keyboard layout has no Unicode layout data"));
      case platform::LayoutError::EmptyData:
        return std::unexpected(std::string("current macOS keyboard layout data is empty"));
    }
  }
  for (std::size_t code = 0; code < map->size() && code < 128; ++code) {
    const std::u16string& units = (*map)[code];
    if (units.size() == 1 && units[0] == character) return static_cast<std::uint16_t>(code);
  }
  return std::unexpected(std::string("could not map Cmd+V in the current macOS keyboard layout"));
}

std::expected<void, InjectError> paste(const platform::Desktop& desktop, KeyEventBackend& backend,
                                       const std::string& text, const InjectOptions& options) {
  if (text.empty()) return {};
  platform::Pasteboard& pasteboard = *desktop.pasteboard;
  std::optional<SavedPasteboard> saved;
  if (options.restore_clipboard) saved = save_pasteboard(pasteboard);

  auto written = rich::write_pasteboard(pasteboard, text);
  if (!written) return std::unexpected(written.error());

  std::uint16_t v = platform::kKeyAnsiV;
  if (desktop.layout) {
    if (auto code = v_keycode(*desktop.layout, u'v')) {
      v = *code;
    } else {
      core::log::warn(kTarget, "falling back to the ANSI V keycode: {}", code.error());
    }
  }
  bool shift = false;
  if (desktop.workspace) {
    const auto front = desktop.workspace->frontmost();
    // Keys sent with no window in front (a Wayland window has the focus) would go nowhere.
    if (!front) {
      return std::unexpected(InjectError{InjectError::Kind::PasteNotConfirmed,
                                         options.target_app.value_or("the focused app") +
                                             ": no window has the keyboard focus"});
    }
    shift = front->bundle_id && is_terminal(*front->bundle_id);
  }

  std::optional<std::string> key_error;
  {
    auto events = backend.events.lock();
    if (!events) return failed("input backend lock poisoned");
    platform::KeyEvents& keys = ***events;
    if (auto down = keys.modifier(platform::Modifier::Command, true); !down) {
      key_error = down.error().text;
    } else {
      if (shift) {
        if (auto s = keys.modifier(platform::Modifier::Shift, true); !s) key_error = s.error().text;
      }
      if (!key_error) {
        if (auto click = keys.click(v); !click) key_error = click.error().text;
      }
      wait_for(desktop, kChordHold);
      if (shift) (void)keys.modifier(platform::Modifier::Shift, false);
      if (auto up = keys.modifier(platform::Modifier::Command, false); !up && !key_error) key_error = up.error().text;
    }
  }
  if (key_error) {
    return std::unexpected(InjectError{InjectError::Kind::PasteNotConfirmed,
                                       options.target_app.value_or("the focused app") + ": " + *key_error});
  }

  if (saved) {
    wait_for(desktop, std::chrono::milliseconds(options.paste_delay_ms));
    if (pasteboard.change_count() == *written) restore_pasteboard(pasteboard, *saved);
  }
  return {};
}

std::optional<std::string> copy_selection(const platform::Desktop& desktop, KeyEventBackend& backend) {
  if (!desktop.pasteboard) return std::nullopt;
  platform::Pasteboard& pasteboard = *desktop.pasteboard;
  const SavedPasteboard saved = save_pasteboard(pasteboard);
  const long before = pasteboard.change_count();

  std::uint16_t c = kKeyAnsiC;
  if (desktop.layout) {
    if (auto code = v_keycode(*desktop.layout, u'c')) {
      c = *code;
    } else {
      core::log::warn(kTarget, "falling back to the ANSI C keycode: {}", code.error());
    }
  }
  {
    auto events = backend.events.lock();
    if (!events) return std::nullopt;
    platform::KeyEvents& keys = ***events;
    if (!keys.modifier(platform::Modifier::Command, true)) return std::nullopt;
    const bool clicked = keys.click(c).has_value();
    wait_for(desktop, kChordHold);
    const bool released = keys.modifier(platform::Modifier::Command, false).has_value();
    if (!clicked || !released) return std::nullopt;
  }

  // Bounded both by the clock and by the sum of the pauses, so a desktop whose sleeper does not
  // really sleep still ends the wait.
  const auto deadline = std::chrono::steady_clock::now() + kCopyWait;
  std::optional<std::string> copied;
  std::optional<long> after;
  for (std::chrono::milliseconds slept{0};;) {
    if (const long now = pasteboard.change_count(); now != before) {
      after = now;
      copied = pasteboard.read_text();
      break;
    }
    if (slept >= kCopyWait || std::chrono::steady_clock::now() >= deadline) break;
    wait_for(desktop, kCopyPoll);
    slept += kCopyPoll;
  }
  // Only the copy's own contents are replaced; a later writer's contents stay.
  if (after && pasteboard.change_count() == *after) restore_pasteboard(pasteboard, saved);
  return copied;
}

}  // namespace vorbellix::inject::keycode
