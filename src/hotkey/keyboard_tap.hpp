#pragma once
// The keyboard event tap: the application's one source of global key events. It runs a key-tap
// source on a thread of its own, turns each key, modifier and mouse-button event into a `TapEvent`
// for the hotkey thread, keeps its own record of which side of each modifier is held (the events'
// flags name families only), and swallows the events that match the blocking set.
//
// Lock order: the tap state first, the blocking set second. The hotkey thread takes only the
// blocking set's lock, so the two never deadlock.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/guarded.hpp"
#include "hotkey/channel.hpp"
#include "hotkey/keyhook.hpp"
#include "platform/key_tap.hpp"

namespace vorbellix::hotkey {

using keyhook::Hotkey;
using keyhook::HotkeyError;
using keyhook::Key;
using keyhook::Modifiers;

struct TapEvent {
  std::uint32_t kind = 0;  // 0 a key or mouse button, 1 a modifier key
  Modifiers changed;       // kind 1: the one modifier bit that changed
  Modifiers modifiers;     // held after the event, Fn from the event's own flag
  bool pressed = false;    // Caps Lock: the new caps-lock state
  std::uint8_t key = keyhook::kNoKey;
  // kind 0, pressed: an auto-repeat of a key still held since its own press.
  bool repeat = false;

  bool operator==(const TapEvent&) const = default;
};

// The hotkeys whose events the tap swallows. The hotkey thread is its only writer; the source's
// grabs follow every change.
class BlockingSet {
 public:
  explicit BlockingSet(std::shared_ptr<platform::KeyTapSource> source);
  // A poisoned lock skips the change.
  void replace(std::span<const Hotkey> hotkeys);
  void clear() { replace({}); }
  // Whether an entry is satisfied by the held modifiers and names exactly this key (none: a
  // modifier press, matching only modifier-only entries); false when the lock is poisoned.
  bool matches(Modifiers held, std::optional<Key> key);
  std::vector<Hotkey> contents();

 private:
  core::Guarded<std::unordered_set<Hotkey>> set_{"blocking set"};
  std::shared_ptr<platform::KeyTapSource> source_;
};

// What a source must hold back for one blocking-set entry; none for a key that no keyboard sends.
std::optional<platform::TapGrab> grab_for(const Hotkey& hotkey);

// The modifier bit of a modifier key code (54 to 63 without 57), else none.
std::optional<Modifiers> modifier_bit(std::uint16_t keycode);

// Brings the held sides in line with a set of event flags: a family whose flag is absent loses
// both sides, a present family of which no side is held gains its left side. Fn is left alone.
Modifiers resync_held(Modifiers held, std::uint64_t flags);

// The callback side of the tap: shared by the starter and the tap thread.
class TapState final : public platform::TapHandler {
 public:
  TapState(Sender<TapEvent> sender, std::shared_ptr<BlockingSet> blocking, platform::KeyTapSource* source);
  bool on_event(const platform::RawTapEvent& event) override;

 private:
  struct Inner {
    Sender<TapEvent> sender;
    Modifiers held;
  };
  // Both run under the tap state's lock.
  bool on_flags_changed(Inner& in, const platform::RawTapEvent& event, bool fn_on);
  bool on_key_or_button(Inner& in, const platform::RawTapEvent& event, bool fn_on);

  core::Guarded<Inner> inner_;
  std::shared_ptr<BlockingSet> blocking_;
  platform::KeyTapSource* source_;
};

class KeyboardTap {
 public:
  // Opens the source on a new thread and waits, with no time limit, until it reports readiness.
  // The event channel wakes `wakeup` on every event (a fresh one when none is given).
  [[nodiscard]] static std::expected<KeyboardTap, HotkeyError> start(std::shared_ptr<platform::KeyTapSource> source,
                                                                     std::shared_ptr<Wakeup> wakeup = nullptr);

  KeyboardTap(KeyboardTap&&) noexcept;
  KeyboardTap& operator=(KeyboardTap&&) noexcept;
  // Stops the source and waits for the tap thread to end.
  ~KeyboardTap();

  Receiver<TapEvent>& events();
  BlockingSet& blocking();

 private:
  struct Impl;
  explicit KeyboardTap(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorbellix::hotkey
