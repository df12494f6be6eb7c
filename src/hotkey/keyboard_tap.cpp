/*
 * Carries raw tap events from the source's thread to a channel of `TapEvent`s and answers the
 * source, event by event, whether to swallow. `KeyboardTap::start` opens the source on a new
 * thread, waits for its readiness report and only then hands out the tap; the thread then runs the
 * source with a `TapState` as its handler. `TapState` updates the held modifiers under its lock,
 * sends the event and asks the shared `BlockingSet`. Destroying the tap stops the source and joins
 * the thread before the receiver goes.
 */
#include "hotkey/keyboard_tap.hpp"

#include <array>
#include <atomic>
#include <system_error>
#include <thread>

#include "core/threads.hpp"

namespace vorbellix::hotkey {

namespace {

namespace ev = platform::tap_event;
namespace fl = platform::tap_flag;

// One two-sided modifier family. The event flag names the family only, so `left` is the side
// assumed when the flag is set and no side is on record.
struct FamilyFlag {
  std::uint64_t flag;
  Modifiers both;
  Modifiers left;
};
// In the order the resync walks them.
constexpr std::array<FamilyFlag, 4> kFamilies = {{
    {fl::kControl, Modifiers::Ctrl, Modifiers::CtrlLeft},
    {fl::kShift, Modifiers::Shift, Modifiers::ShiftLeft},
    {fl::kCommand, Modifiers::Cmd, Modifiers::CmdLeft},
    {fl::kAlternate, Modifiers::Opt, Modifiers::OptLeft},
}};

struct ModifierCode {
  std::uint16_t keycode;
  Modifiers bit;
};
// Code 57 is left out because it is Caps Lock, an ordinary row of the key table;
// `on_flags_changed` therefore handles it as a key and not as a held modifier.
constexpr std::array<ModifierCode, 9> kModifierCodes = {{
    {54, Modifiers::CmdRight},
    {55, Modifiers::CmdLeft},
    {56, Modifiers::ShiftLeft},
    {58, Modifiers::OptLeft},
    {59, Modifiers::CtrlLeft},
    {60, Modifiers::ShiftRight},
    {61, Modifiers::OptRight},
    {62, Modifiers::CtrlRight},
    {63, Modifiers::Fn},
}};

constexpr std::uint8_t kMouseLeft = static_cast<std::uint8_t>(Key::MouseLeft);
constexpr std::uint8_t kMouseRight = static_cast<std::uint8_t>(Key::MouseRight);
// Other-mouse buttons 2 to 4 are MouseMiddle, MouseX1 and MouseX2.
constexpr std::uint8_t kOtherMouseBase = 121;

constexpr std::string_view kThreadEnded = "Event tap thread terminated unexpectedly";

using Ready = std::expected<void, std::string>;

// The held modifiers with Fn as the event's own flag says.
Modifiers with_fn(Modifiers m, bool fn_on) { return fn_on ? m | Modifiers::Fn : Modifiers{m.bits & ~Modifiers::Fn.bits}; }

}  // namespace

BlockingSet::BlockingSet(std::shared_ptr<platform::KeyTapSource> source) : source_(std::move(source)) {}

void BlockingSet::replace(std::span<const Hotkey> hotkeys) {
  std::vector<platform::TapGrab> grabs;
  {
    auto g = set_.lock();
    if (!g) return;
    (*g)->clear();
    for (const Hotkey& h : hotkeys) (*g)->insert(h);
    for (const Hotkey& h : **g) {
      if (auto grab = grab_for(h)) grabs.push_back(*grab);
    }
  }
  // Called after the set's lock is released, so the tap thread is not kept waiting in `matches`
  // while the source takes the new grabs.
  if (source_) source_->set_grabs(std::move(grabs));
}

// Scans the entries instead of hashing, because a match is not equality: an entry with plain Ctrl
// is satisfied by either Ctrl key. The key must be equal, so an entry without a key matches only
// when `key` is none.
bool BlockingSet::matches(Modifiers held, std::optional<Key> key) {
  auto g = set_.lock();
  if (!g) return false;
  for (const Hotkey& entry : **g) {
    if (entry.key == key && keyhook::modifiers_match(entry.modifiers, held)) return true;
  }
  return false;
}

std::vector<Hotkey> BlockingSet::contents() {
  auto g = set_.lock();
  if (!g) return {};
  return {(*g)->begin(), (*g)->end()};
}

// The grab is coarser than the entry, since flags carry no side: right Cmd with Space gives the
// Command flag and code 49, the same as left Cmd with Space. `TapState` makes the exact decision
// through `matches`.
std::optional<platform::TapGrab> grab_for(const Hotkey& hotkey) {
  platform::TapGrab grab;
  for (const FamilyFlag& f : kFamilies) {
    if (hotkey.modifiers.intersects(f.both)) grab.flags |= f.flag;
  }
  if (hotkey.modifiers.contains(Modifiers::Fn)) grab.flags |= fl::kSecondaryFn;
  if (hotkey.key) {
    const std::int32_t code = keyhook::key_info(*hotkey.key).keycode;
    // Negative marks a key without a key code, such as F21 or a mouse button; its entry stays in
    // the blocking set but asks the source for nothing.
    if (code < 0) return std::nullopt;
    grab.keycode = static_cast<std::uint16_t>(code);
  }
  return grab;
}

std::optional<Modifiers> modifier_bit(std::uint16_t keycode) {
  for (const ModifierCode& m : kModifierCodes) {
    if (m.keycode == keycode) return m.bit;
  }
  return std::nullopt;
}

// With left Ctrl and right Shift held and only the Shift and Command flags set, Ctrl is dropped,
// right Shift stays as recorded, and left Cmd is added.
Modifiers resync_held(Modifiers held, std::uint64_t flags) {
  for (const FamilyFlag& f : kFamilies) {
    if ((flags & f.flag) == 0) held.bits &= ~f.both.bits;
  }
  for (const FamilyFlag& f : kFamilies) {
    if ((flags & f.flag) != 0 && !held.intersects(f.both)) held |= f.left;
  }
  return held;
}

TapState::TapState(Sender<TapEvent> sender, std::shared_ptr<BlockingSet> blocking, platform::KeyTapSource* source)
    : inner_("tap state", Inner{std::move(sender), Modifiers{}}), blocking_(std::move(blocking)), source_(source) {}

bool TapState::on_event(const platform::RawTapEvent& event) {
  // Modifier changes may have been missed while the tap was disabled, so the record is corrected
  // from the session's current flags. The notice is not a key event: nothing is sent or swallowed.
  if (event.type == ev::kDisabledByTimeout || event.type == ev::kDisabledByUserInput) {
    if (auto g = inner_.lock()) (*g)->held = resync_held((*g)->held, source_->session_flags());
    return false;
  }
  // Held through the send and the blocking lookup, so the record and the order of sent events
  // agree. A poisoned lock lets the event pass unswallowed.
  auto g = inner_.lock();
  if (!g) return false;
  const bool fn_on = (event.flags & fl::kSecondaryFn) != 0;
  if (event.type == ev::kFlagsChanged) return on_flags_changed(**g, event, fn_on);
  return on_key_or_button(**g, event, fn_on);
}

bool TapState::on_flags_changed(Inner& in, const platform::RawTapEvent& event, bool fn_on) {
  // The held record is not resynced here: a flags change is the one event whose flags may lag
  // the key that changed them.
  bool swallow = false;
  // A flags change does not say press or release, so the record decides: code 54 with right Cmd
  // not held is a press, and the next 54 is its release.
  if (const auto bit = modifier_bit(event.keycode)) {
    const bool pressed = !in.held.contains(*bit);
    if (pressed) in.held |= *bit;
    else in.held.bits &= ~bit->bits;
    const Modifiers h = with_fn(in.held, fn_on);
    // Only a press is looked up, and without a key, so just modifier-only entries can swallow it;
    // the release passes on.
    if (pressed) swallow = blocking_->matches(h, std::nullopt);
    (void)in.sender.send(TapEvent{1, *bit, h, pressed, keyhook::kNoKey});
  } else if (const auto key = keyhook::key_from_keycode(event.keycode)) {
    const Modifiers h = with_fn(in.held, fn_on);
    // The alpha-shift flag gives the lock state after the change, which is sent as `pressed` in
    // place of a press or release.
    const bool engaged = (event.flags & fl::kAlphaShift) != 0;
    (void)in.sender.send(TapEvent{0, {}, h, engaged, static_cast<std::uint8_t>(*key)});
    swallow = blocking_->matches(h, key);
  }
  return swallow;
}

bool TapState::on_key_or_button(Inner& in, const platform::RawTapEvent& event, bool fn_on) {
  // Must come before `h` is built, so that a modifier change the tap missed does not spoil this
  // event's match.
  in.held = resync_held(in.held, event.flags);
  const Modifiers h = with_fn(in.held, fn_on);
  bool swallow = false;
  switch (event.type) {
    case ev::kKeyDown:
    case ev::kKeyUp: {
      const auto key = keyhook::key_from_keycode(event.keycode);
      if (!key) return false;
      const bool pressed = event.type == ev::kKeyDown;
      (void)in.sender.send(TapEvent{0, {}, h, pressed, static_cast<std::uint8_t>(*key), pressed && event.repeat});
      swallow = blocking_->matches(h, key);
      break;
    }
    case ev::kLeftMouseDown:
    case ev::kLeftMouseUp:
    case ev::kRightMouseDown:
    case ev::kRightMouseUp: {
      // Left and right clicks are reported only with a modifier held, which keeps plain clicking
      // out of the channel. Mouse events are never swallowed here.
      if (h.empty()) break;
      const bool left = event.type == ev::kLeftMouseDown || event.type == ev::kLeftMouseUp;
      const bool pressed = event.type == ev::kLeftMouseDown || event.type == ev::kRightMouseDown;
      (void)in.sender.send(TapEvent{0, {}, h, pressed, left ? kMouseLeft : kMouseRight});
      break;
    }
    case ev::kOtherMouseDown:
    case ev::kOtherMouseUp:
      // The range check keeps the sum within the key numbers: button 2 gives 123, MouseMiddle, and
      // button 4 gives 125, MouseX2.
      if (event.button >= 2 && event.button <= 4) {
        (void)in.sender.send(TapEvent{0, {}, h, event.type == ev::kOtherMouseDown,
                                      static_cast<std::uint8_t>(kOtherMouseBase + event.button)});
      }
      break;
    default:
      break;
  }
  return swallow;
}

struct KeyboardTap::Impl {
  std::shared_ptr<platform::KeyTapSource> source;
  Receiver<TapEvent> events;
  std::shared_ptr<std::atomic<bool>> running;
  std::thread thread;
  std::shared_ptr<BlockingSet> blocking;

  ~Impl() {
    // The flag is cleared before the stop, so a thread that has not reached `run` yet can skip it.
    // The members are destroyed after the join, so the receiver outlives the last send.
    running->store(false);
    source->stop();
    if (thread.joinable()) thread.join();
  }
};

std::expected<KeyboardTap, HotkeyError> KeyboardTap::start(std::shared_ptr<platform::KeyTapSource> source,
                                                           std::shared_ptr<Wakeup> wakeup) {
  auto blocking = std::make_shared<BlockingSet>(source);
  if (!source->trusted()) return std::unexpected(HotkeyError::accessibility_denied());

  auto [sender, events] = make_channel<TapEvent>(std::move(wakeup));
  auto state = std::make_shared<TapState>(std::move(sender), blocking, source.get());
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto [ready_tx, ready_rx] = make_channel<Ready>();

  std::thread thread;
  try {
    thread = std::thread([source, state, running, ready_tx = std::move(ready_tx)]() mutable {
      core::threads::set_current_name("keyboard-tap");
      if (auto opened = source->open(); !opened) {
        (void)ready_tx.send(std::unexpected(opened.error()));
        return;
      }
      (void)ready_tx.send(Ready{});
      ready_tx.reset();
      // A stop that came before this point has already told the source, so run returns at once.
      if (running->load()) source->run(*state);
      // The last reference to the state takes the event sender with it: the receiver then sees
      // the channel disconnected.
      state.reset();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(HotkeyError::event_tap_create(std::string("could not start the tap thread: ") + e.what()));
  }
  // The starter's reference must go now; otherwise the thread's reset would not be the last one
  // and the receiver would never see the channel disconnect.
  state.reset();

  // The receiver takes a finite deadline, so the unlimited wait is made of one-hour waits; only a
  // report or a disconnect ends it.
  auto report = ready_rx.recv_for(std::chrono::hours(1));
  while (!report && report.error() == RecvError::Timeout) report = ready_rx.recv_for(std::chrono::hours(1));
  if (!report || !*report) {
    // The thread has sent its error or ended: it is returning on its own.
    thread.join();
    // A report present here holds the source's open error; none means the thread ended without
    // reporting.
    return std::unexpected(HotkeyError::event_tap_create(report ? report->error() : std::string(kThreadEnded)));
  }
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  impl->events = std::move(events);
  impl->running = std::move(running);
  impl->thread = std::move(thread);
  impl->blocking = std::move(blocking);
  return KeyboardTap(std::move(impl));
}

KeyboardTap::KeyboardTap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeyboardTap::KeyboardTap(KeyboardTap&&) noexcept = default;
// Assigning over a running tap destroys its old `Impl`, so the call blocks until that tap's thread
// has ended.
KeyboardTap& KeyboardTap::operator=(KeyboardTap&&) noexcept = default;
KeyboardTap::~KeyboardTap() = default;

Receiver<TapEvent>& KeyboardTap::events() { return impl_->events; }
BlockingSet& KeyboardTap::blocking() { return *impl_->blocking; }

}  // namespace vorbellix::hotkey
