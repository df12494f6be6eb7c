#pragma once
// Binding and unbinding shortcuts through the hotkey service: each call sends one command and
// waits at most 5 seconds for the hotkey thread's answer.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "hotkey/action.hpp"
#include "hotkey/service.hpp"

namespace vorbellix::hotkey {

struct HotkeyServiceError {
  enum class Kind { StartFailed, Bind, NotRunning };
  Kind kind = Kind::NotRunning;
  std::string combo;   // Bind
  std::string reason;  // StartFailed, Bind

  static HotkeyServiceError start_failed(std::string reason) { return {Kind::StartFailed, {}, std::move(reason)}; }
  static HotkeyServiceError bind(std::string combo, std::string reason) {
    return {Kind::Bind, std::move(combo), std::move(reason)};
  }
  static HotkeyServiceError not_running() { return {Kind::NotRunning, {}, {}}; }

  std::string message() const;
  bool operator==(const HotkeyServiceError&) const = default;
};

namespace manager {

inline constexpr std::chrono::seconds kAnswerLimit{5};

// Binds the combo to the action, replacing the action's earlier combo; a blank combo unbinds it.
[[nodiscard]] std::expected<void, HotkeyServiceError> bind(const HotkeyService& service, HotkeyAction action,
                                                           std::string_view combo,
                                                           std::chrono::milliseconds limit = kAnswerLimit);
// Removes the action's combo; succeeds for an action without one.
[[nodiscard]] std::expected<void, HotkeyServiceError> unbind(const HotkeyService& service, HotkeyAction action,
                                                             std::chrono::milliseconds limit = kAnswerLimit);

// The settings the hotkey thread keeps; false when the thread has gone.
bool set_hold_threshold(const HotkeyService& service, std::chrono::milliseconds threshold);
bool set_double_tap_lock(const HotkeyService& service, bool on);
bool set_paused(const HotkeyService& service, bool on);

}  // namespace manager
}  // namespace vorbellix::hotkey
