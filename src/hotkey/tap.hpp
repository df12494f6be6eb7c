#pragma once
// The hotkey thread: turns the keyboard tap's events into shortcut actions with phases, keeps the
// tap's blocking set in step with the bindings, applies the hotkey service's commands and watches
// its own wake-up latency.
//
// `HotkeyMachine` holds every decision and is driven by events, commands and instants given to
// it, so the timing rules are tested on a clock that moves by hand; `hotkey_thread_main` is the
// waiting around it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "hotkey/action.hpp"
#include "hotkey/channel.hpp"
#include "hotkey/keyboard_tap.hpp"
#include "platform/key_tap.hpp"

namespace vorbellix::hotkey {

// One answer to a command or to the start: success, or an error text.
using Reply = std::expected<void, std::string>;

struct BindCommand {
  Sender<Reply> reply;
  HotkeyAction action;
  std::string combo;  // exactly as the caller passed it
  Hotkey hotkey;
};
struct UnbindCommand {
  Sender<Reply> reply;
  HotkeyAction action;
};
struct SetHoldThreshold {
  std::chrono::nanoseconds value;
};
struct SetDoubleTapLock {
  bool on = false;
};
struct SetPaused {
  bool on = false;
};
struct Shutdown {};

using HotkeyCommand = std::variant<BindCommand, UnbindCommand, SetHoldThreshold, SetDoubleTapLock, SetPaused, Shutdown>;

namespace tap {

using Instant = std::chrono::steady_clock::time_point;
using Dispatch = std::function<void(const HotkeyAction&, ActionPhase)>;

inline constexpr std::chrono::milliseconds kMaxWait{10};
inline constexpr std::chrono::milliseconds kStrikeWindow{1000};
inline constexpr std::chrono::milliseconds kDoubleTapWindow{500};
inline constexpr std::chrono::milliseconds kLateLimit{40};
inline constexpr std::chrono::seconds kStallLinePeriod{60};

struct HotkeyBinding {
  HotkeyAction action;
  Hotkey hotkey;
  bool modifier_only = false;
};

struct Press {
  HotkeyAction action;
  Instant at;
};

class HotkeyMachine {
 public:
  // `blocking` may be null (no tap).
  HotkeyMachine(Dispatch dispatch, BlockingSet* blocking, std::chrono::nanoseconds hold_threshold);

  void on_event(const TapEvent& event, Instant now);
  // Starts every held press that has reached the hold threshold.
  void advance(Instant now);
  // How long the next command wait may last.
  std::chrono::nanoseconds next_wait(Instant now) const;
  // Records a wait that began at t0 and was meant to last `wait`, logging lateness over 40 ms.
  void note_wake(Instant t0, Instant now, std::chrono::nanoseconds wait);
  // False when the command ends the thread.
  bool apply(HotkeyCommand command, Instant now);

  bool paused() const { return paused_; }
  const std::vector<HotkeyBinding>& bindings() const { return bindings_; }
  const std::vector<Press>& held() const { return held_; }
  const std::vector<Press>& active() const { return active_; }
  const std::optional<HotkeyAction>& latched() const { return latched_; }

 private:
  enum class Forget { Refresh, Pause };

  const HotkeyBinding* match(Modifiers modifiers, std::uint8_t key) const;
  // Whether some binding's hotkey has this key, whatever its modifiers.
  bool names_key(std::uint8_t key) const;
  void key_press(const TapEvent& event, Instant now);
  void modifier_press(const TapEvent& event, Instant now);
  void release(const TapEvent& event, Instant now);
  void binding_press(const HotkeyBinding& binding, Instant now);
  void release_action(const HotkeyAction& action, Instant now);
  void forget_action(const HotkeyAction& action, const std::optional<Hotkey>& old_hotkey, Forget how);
  void recompute_blocking();
  void remove_binding(const HotkeyAction& action, std::optional<Hotkey>& old_hotkey);
  void fire(const HotkeyAction& action, ActionPhase phase);

  Dispatch dispatch_;
  BlockingSet* blocking_;
  std::chrono::nanoseconds hold_threshold_;
  std::vector<HotkeyBinding> bindings_;
  std::vector<Press> held_;
  std::vector<Press> active_;
  // Started presses whose binding was replaced or removed while their key was down: their
  // release still ends them. The hotkey is the one they were pressed with.
  struct Orphan {
    HotkeyAction action;
    Hotkey hotkey;
  };
  std::vector<Orphan> orphans_;
  std::vector<HotkeyAction> scratch_;
  std::optional<Press> last_release_;
  std::optional<HotkeyAction> double_tap_mark_;
  std::optional<HotkeyAction> latched_;
  bool double_tap_lock_ = false;
  bool paused_ = false;
  std::uint32_t late_wakes_ = 0;
  std::chrono::nanoseconds worst_late_{0};
  std::optional<Instant> last_stall_line_;
};

struct StartParams {
  Sender<Reply> start_reply;
  std::shared_ptr<ActionSink> sink;
  Receiver<HotkeyCommand> commands;
  std::chrono::nanoseconds hold_threshold{std::chrono::milliseconds(120)};
  std::shared_ptr<platform::KeyTapSource> source;
  // The clock the timing rules run on: the application's; the system's unless the caller hands one.
  std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
};

// The thread body: starts the tap, sends exactly one start reply, then serves events and commands
// until Shutdown or until every command sender is gone.
void hotkey_thread_main(StartParams params);

}  // namespace tap
}  // namespace vorbellix::hotkey
