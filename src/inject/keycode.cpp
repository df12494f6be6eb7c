#include "inject/keycode.hpp"

#include <unistd.h>

#include <array>
#include <functional>

#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "inject/internal/wait.hpp"
#include "core/try.hpp"
#include "inject/rich.hpp"

namespace vorbellix::inject::keycode {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::inject::keycode";
constexpr std::chrono::milliseconds kChordHold{100};
constexpr std::chrono::milliseconds kCopyWait{400};
constexpr std::chrono::milliseconds kCopyPoll{10};
constexpr std::uint16_t kKeyAnsiC = 8;
constexpr std::chrono::milliseconds kReleaseWait{1000};
constexpr std::chrono::milliseconds kReleasePoll{20};
// How long the focused application has to begin fetching the pasted text. A busy application
// handles the chord seconds late and still pastes, so the wait is long; it ends at once when the
// text leaves the clipboard (the user copied something else), as nothing of it can be fetched then.
constexpr std::chrono::milliseconds kFetchWait{10'000};

constexpr std::array<std::string_view, 8> kTerminals = {
    "com.apple.terminal",    "com.googlecode.iterm2", "dev.warp.warp-stable", "com.mitchellh.ghostty",
    "net.kovidgoyal.kitty", "io.alacritty",          "co.zeit.hyper",        "com.github.wez.wezterm",
};

// Modifiers down beyond the chord's own (Ctrl, and Shift for terminals).
std::vector<std::string> stray_modifiers(platform::KeyEvents& keys, bool shift) {
  std::vector<std::string> out;
  for (std::string& name : keys.held_modifiers()) {
    if (name != "Ctrl" && !(shift && name == "Shift")) out.push_back(std::move(name));
  }
  return out;
}

// The chord follows a shortcut whose keys may still be down: sent with Alt held it arrives as
// Ctrl+Alt+V and pastes nothing. Waits for the user to let go, and gives what is still held when
// the wait ends. Bounded by the clock and by the sum of the pauses, as the copy's wait is.
std::vector<std::string> wait_for_release(const platform::Desktop& desktop, platform::KeyEvents& keys, bool shift) {
  const auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
  for (std::chrono::milliseconds slept{0};;) {
    auto held = stray_modifiers(keys, shift);
    if (held.empty() || slept >= kReleaseWait || std::chrono::steady_clock::now() >= deadline) return held;
    wait_for(desktop, kReleasePoll);
    slept += kReleasePoll;
  }
}

std::string still_held(const std::vector<std::string>& held) {
  std::string keys;
  for (const std::string& name : held) keys += (keys.empty() ? "" : "+") + name;
  return keys + " was still held down";
}

// Command (and Shift) down, one click of `key`, the hold, and both up again; `before_keys` runs
// once nothing but the chord is held, just before its first key. Once Command is down it is always
// released. The error says why the chord did not go out as sent.
std::optional<std::string> send_chord(const platform::Desktop& desktop, platform::KeyEvents& keys, std::uint16_t key,
                                      bool shift, const std::function<void()>& before_keys) {
  if (const auto held = wait_for_release(desktop, keys, shift); !held.empty()) return still_held(held);
  before_keys();
  if (auto down = keys.modifier(platform::Modifier::Command, true); !down) return down.error().text;
  std::optional<std::string> error;
  if (shift) {
    if (auto s = keys.modifier(platform::Modifier::Shift, true); !s) error = s.error().text;
  }
  // A key pressed while the chord's own went down would join it.
  if (!error) {
    if (const auto held = stray_modifiers(keys, shift); !held.empty()) error = still_held(held);
  }
  if (!error) {
    if (auto click = keys.click(key); !click) error = click.error().text;
  }
  wait_for(desktop, kChordHold);
  if (shift) (void)keys.modifier(platform::Modifier::Shift, false);
  if (auto up = keys.modifier(platform::Modifier::Command, false); !up && !error) error = up.error().text;
  return error;
}

}  // namespace

std::optional<SavedPasteboard> save_pasteboard(platform::Pasteboard& pasteboard) { return pasteboard.snapshot(); }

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
  if (!core::is_main_thread()) return std::unexpected(std::string("the keyboard layout was read off the main thread"));
  auto map = layout.command_characters();
  if (!map) {
    switch (map.error()) {
      case platform::LayoutError::NoLayout:
        return std::unexpected(std::string("the system reported no current keyboard layout"));
      case platform::LayoutError::NoUnicodeData:
        return std::unexpected(std::string("the current keyboard layout has no Unicode layout data"));
      case platform::LayoutError::EmptyData:
        return std::unexpected(std::string("the current keyboard layout data is empty"));
    }
  }
  for (std::size_t code = 0; code < map->size() && code < 128; ++code) {
    const std::u16string& units = (*map)[code];
    if (units.size() == 1 && units[0] == character) return static_cast<std::uint16_t>(code);
  }
  return std::unexpected(std::string("could not map Ctrl+V in the current keyboard layout"));
}

std::expected<void, InjectError> paste(const platform::Desktop& desktop, KeyEventBackend& backend,
                                       const std::string& text, const InjectOptions& options) {
  if (text.empty()) return {};
  platform::Pasteboard& pasteboard = *desktop.pasteboard;
  const std::string target = options.target_app.value_or("the focused app");
  auto unconfirmed = [&](std::string_view why) {
    return std::unexpected(InjectError{InjectError::Kind::PasteNotConfirmed, target + ": " + std::string(why)});
  };
  std::optional<SavedPasteboard> saved;
  if (options.restore_clipboard) {
    saved = save_pasteboard(pasteboard);
    if (!saved) core::log::warn(kTarget, "the clipboard's contents could not be read; the pasted text will stay on it");
  }

  auto written = VX_TRY(rich::write_pasteboard(pasteboard, text));

  std::uint16_t v = platform::kKeyAnsiV;
  if (desktop.layout) {
    if (auto code = v_keycode(*desktop.layout, u'v')) {
      v = *code;
    } else {
      core::log::warn(kTarget, "falling back to the ANSI V keycode: {}", code.error());
    }
  }
  bool shift = false;
  bool own_window = false;
  if (desktop.workspace) {
    const auto front = desktop.workspace->frontmost();
    // Keys sent with no window in front (a Wayland window has the focus) would go nowhere.
    if (!front) return unconfirmed("no window has the keyboard focus");
    shift = front->bundle_id && is_terminal(*front->bundle_id);
    own_window = front->pid > 0 && front->pid == ::getpid();
  }

  std::optional<std::string> key_error;
  {
    auto events = backend.events.lock();
    if (!events) return failed("input backend lock poisoned");
    key_error = send_chord(desktop, ***events, v, shift, [&] { pasteboard.expect_fetch(written); });
  }
  if (key_error) return unconfirmed(*key_error);
  // One of our own windows (the scratchpad) handles the chord on this thread, after this returns:
  // waiting here would only hold it up, and the text must still be on the pasteboard then.
  if (own_window) return {};

  // The target fetches the text when it handles the chord, which may be well after it was sent:
  // the earlier contents go back only once it has, or it would paste those instead.
  switch (pasteboard.wait_fetch(kFetchWait)) {
    case platform::Fetch::Taken: break;
    case platform::Fetch::NotAsked: return unconfirmed("it did not take the text from the clipboard");
    case platform::Fetch::Stopped: return unconfirmed("it stopped taking the text from the clipboard before its end");
  }

  if (saved) {
    wait_for(desktop, std::chrono::milliseconds(options.paste_delay_ms));
    if (pasteboard.change_count() == written) restore_pasteboard(pasteboard, *saved);
  }
  return {};
}

std::optional<std::string> copy_selection(const platform::Desktop& desktop, KeyEventBackend& backend) {
  if (!desktop.pasteboard) return std::nullopt;
  platform::Pasteboard& pasteboard = *desktop.pasteboard;
  const std::optional<SavedPasteboard> saved = save_pasteboard(pasteboard);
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
    if (auto error = send_chord(desktop, ***events, c, false, [] {})) {
      core::log::warn(kTarget, "the copy chord was not sent: {}", *error);
      return std::nullopt;
    }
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
  if (saved && after && pasteboard.change_count() == *after) restore_pasteboard(pasteboard, *saved);
  return copied;
}

}  // namespace vorbellix::inject::keycode
