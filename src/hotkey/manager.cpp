/*
 * Turns shortcut changes into commands for the hotkey thread. Binding and unbinding each open a
 * fresh reply channel and block until the thread answers or the limit passes, while the three
 * settings are sent without waiting. No state is kept here.
 */
#include "hotkey/manager.hpp"

#include <fmt/format.h>

#include "text/white_space.hpp"

namespace vorbellix::hotkey {

std::string HotkeyServiceError::message() const {
  switch (kind) {
    case Kind::StartFailed:
      return fmt::format("could not start the keyboard tap: {}", reason);
    case Kind::Bind:
      return fmt::format("could not bind {}: {}", combo, reason);
    case Kind::NotRunning:
      return "the keyboard tap is not running";
  }
  return {};
}

namespace manager {

std::expected<void, HotkeyServiceError> bind(const HotkeyService& service, HotkeyAction action,
                                             std::string_view combo, std::chrono::milliseconds limit) {
  // Checked before parsing, so a blank text unbinds the action and never reaches the parser.
  if (text::is_blank(combo)) return unbind(service, std::move(action), limit);
  // Parsed on the caller's side: a malformed text is refused with its reason, and the action's
  // earlier binding stays in place.
  auto hotkey = keyhook::parse_hotkey(combo);
  if (!hotkey) return std::unexpected(HotkeyServiceError::bind(std::string(combo), hotkey.error().message()));
  auto [reply_tx, reply_rx] = make_channel<Reply>();
  if (!service.send(BindCommand{std::move(reply_tx), std::move(action), std::string(combo), *hotkey})) {
    return std::unexpected(HotkeyServiceError::not_running());
  }
  auto answer = reply_rx.recv_for(limit);
  // A timeout and an ended thread both read as not running. After a timeout the command is still
  // queued, so the binding may yet take effect.
  if (!answer) return std::unexpected(HotkeyServiceError::not_running());
  if (!*answer) return std::unexpected(HotkeyServiceError::bind(std::string(combo), answer->error()));
  return {};
}

std::expected<void, HotkeyServiceError> unbind(const HotkeyService& service, HotkeyAction action,
                                               std::chrono::milliseconds limit) {
  auto [reply_tx, reply_rx] = make_channel<Reply>();
  if (!service.send(UnbindCommand{std::move(reply_tx), std::move(action)})) {
    return std::unexpected(HotkeyServiceError::not_running());
  }
  // An error text in the answer still counts as done.
  if (!reply_rx.recv_for(limit)) return std::unexpected(HotkeyServiceError::not_running());
  return {};
}

bool set_hold_threshold(const HotkeyService& service, std::chrono::milliseconds threshold) {
  // True says only that the command was handed over; no reply confirms that it was applied.
  return service.send(SetHoldThreshold{threshold});
}

bool set_double_tap_lock(const HotkeyService& service, bool on) { return service.send(SetDoubleTapLock{on}); }

bool set_paused(const HotkeyService& service, bool on) { return service.send(SetPaused{on}); }

}  // namespace manager
}  // namespace vorbellix::hotkey
