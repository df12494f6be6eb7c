/*
 * Runs the hotkey thread: it opens the keyboard tap, reports the start once, then loops over key
 * events, hold timing and commands until it is told to stop or the command sender is gone. With a
 * threshold above zero, a modifier-only press enters held_ with Down, and advance moves it to
 * active_ with Start once it has lasted long enough; other presses enter active_ with Start
 * directly. A release gives Abort from held_ and Up from active_. The machine is a local of that
 * thread, so settings reach it only as commands.
 */
#include "hotkey/tap.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/log.hpp"
#include "core/threads.hpp"

namespace vorbellix::hotkey::tap {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::hotkey::tap";
constexpr std::string_view kQosTarget = "vorbellix_lib";
// Nice value of the hotkey thread: above the default, so key handling keeps its feel under load.
constexpr int kInteractiveNice = -10;
constexpr std::size_t kPressSlots = 16;

using Kind = HotkeyAction::Kind;

// Asked before a debug line, so that the action's text is not built when the level is off.
bool debug_on() { return core::log::enabled(core::log::Level::Debug); }

std::int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool contains(const std::vector<Press>& list, const HotkeyAction& action) {
  return std::any_of(list.begin(), list.end(), [&](const Press& p) { return p.action == action; });
}

// Elapsed time since `at`; an instant later than now counts as no time at all.
std::chrono::nanoseconds since(Instant at, Instant now) {
  return now > at ? std::chrono::nanoseconds(now - at) : std::chrono::nanoseconds(0);
}

// A failed send is ignored, because a caller that stopped waiting must not disturb the thread.
void answer(Sender<Reply>& reply) { (void)reply.send(Reply{}); }

}  // namespace

HotkeyMachine::HotkeyMachine(Dispatch dispatch, BlockingSet* blocking, std::chrono::nanoseconds hold_threshold)
    : dispatch_(std::move(dispatch)), blocking_(blocking), hold_threshold_(hold_threshold) {
  // Room for every press a hand can make, so the event path does not allocate.
  held_.reserve(kPressSlots);
  active_.reserve(kPressSlots);
  orphans_.reserve(kPressSlots);
  scratch_.reserve(kPressSlots);
}

// Some callers fire while std::erase_if is walking one of the lists, so the dispatch must not call
// back into the machine.
void HotkeyMachine::fire(const HotkeyAction& action, ActionPhase phase) { dispatch_(action, phase); }

const HotkeyBinding* HotkeyMachine::match(Modifiers modifiers, std::uint8_t key) const {
  // The first match in binding order wins: of two actions sharing a hotkey, only the one bound
  // earlier starts. Rebinding an action moves it to the back.
  for (const HotkeyBinding& b : bindings_) {
    // A binding without a key compares as kNoKey, which is how modifier events find the
    // modifier-only bindings.
    const std::uint8_t bkey = b.hotkey.key ? static_cast<std::uint8_t>(*b.hotkey.key) : keyhook::kNoKey;
    if (bkey == key && keyhook::modifiers_match(b.hotkey.modifiers, modifiers)) return &b;
  }
  return nullptr;
}

void HotkeyMachine::on_event(const TapEvent& event, Instant now) {
  // Releases are dropped here too, which is why pausing has to end running presses itself, in
  // forget_action.
  if (paused_) return;
  if (!event.pressed) release(event, now);
  else if (event.key == keyhook::kNoKey) modifier_press(event, now);
  else if (!(event.repeat && names_key(event.key))) key_press(event, now);
}

bool HotkeyMachine::names_key(std::uint8_t key) const {
  // A held shortcut key repeats for as long as it is held: its repeats are the same press, so
  // they neither start its action again nor strike the other holds. Releases are matched on the
  // key alone, and so are these.
  return std::any_of(bindings_.begin(), bindings_.end(), [&](const HotkeyBinding& b) {
    return b.hotkey.key && static_cast<std::uint8_t>(*b.hotkey.key) == key;
  });
}

// A struck key shows that the modifiers under it belonged to another combination. With Ctrl bound
// alone, Ctrl+C aborts the Ctrl press if it is still in held_, or if it has started but is younger
// than kStrikeWindow.
void HotkeyMachine::key_press(const TapEvent& event, Instant now) {
  const HotkeyBinding* m = match(event.modifiers, event.key);
  // Cancelled actions are collected first and reported after both lists are settled.
  scratch_.clear();
  std::erase_if(held_, [&](const Press& p) {
    if (m && p.action == m->action) return false;
    scratch_.push_back(p.action);
    return true;
  });
  // A key struck between two taps breaks the double tap, and a press already marked no longer
  // latches.
  last_release_.reset();
  double_tap_mark_.reset();
  std::erase_if(active_, [&](const Press& p) {
    if (m && p.action == m->action) return false;
    // A latched action runs on with its keys up, so typing must not cancel it.
    if (latched_ && p.action == *latched_) return false;
    if (since(p.at, now) >= kStrikeWindow) return false;
    scratch_.push_back(p.action);
    return true;
  });
  for (const HotkeyAction& a : scratch_) {
    if (debug_on()) core::log::debug(kTarget, "{} cancelled: a key was struck while held", a.debug());
    fire(a, ActionPhase::Abort);
  }
  if (m) binding_press(*m, now);
}

void HotkeyMachine::modifier_press(const TapEvent& event, Instant now) {
  // One more modifier can turn a held combination into a different one. With Ctrl and Ctrl+Shift
  // both bound, adding Shift aborts the held Ctrl press and arms Ctrl+Shift. Presses already in
  // active_ are left alone.
  for (const HotkeyBinding& b : bindings_) {
    if (keyhook::modifiers_match(b.hotkey.modifiers, event.modifiers)) continue;
    const auto it = std::find_if(held_.begin(), held_.end(), [&](const Press& p) { return p.action == b.action; });
    if (it == held_.end()) continue;
    held_.erase(it);
    fire(b.action, ActionPhase::Abort);
  }
  if (const HotkeyBinding* m = match(event.modifiers, keyhook::kNoKey)) binding_press(*m, now);
}

void HotkeyMachine::binding_press(const HotkeyBinding& binding, Instant now) {
  const HotkeyAction& x = binding.action;
  // The next press of a latched action ends it. Up goes out at once, and the release that follows
  // finds no entry and reports nothing.
  if (latched_ && *latched_ == x) {
    latched_.reset();
    std::erase_if(active_, [&](const Press& p) { return p.action == x; });
    fire(x, ActionPhase::Up);
    return;
  }
  if (binding.modifier_only && hold_threshold_ > std::chrono::nanoseconds(0)) {
    // A side-less family matches again when its second side goes down; that must not arm a second
    // press.
    if (contains(held_, x) || contains(active_, x)) return;
    if (x.kind() == Kind::PushToTalk && double_tap_lock_) {
      // Only a tap released before the threshold leaves last_release_, so this recognises the
      // second press of a double tap. The mark becomes a latch only if this press is itself held
      // past the threshold.
      const bool recent = last_release_ && last_release_->action.kind() == Kind::PushToTalk &&
                          since(last_release_->at, now) < kDoubleTapWindow;
      if (recent) double_tap_mark_ = x;
      else double_tap_mark_.reset();
    }
    held_.push_back(Press{x, now});
    fire(x, ActionPhase::Down);
    return;
  }
  active_.push_back(Press{x, now});
  fire(x, ActionPhase::Start);
}

void HotkeyMachine::release_action(const HotkeyAction& x, Instant now) {
  if (const auto it = std::find_if(held_.begin(), held_.end(), [&](const Press& p) { return p.action == x; });
      it != held_.end()) {
    // Still in held_ means that advance has not started it, so this was a tap. Its time is kept as
    // the possible first half of a double tap.
    held_.erase(it);
    if (double_tap_lock_) last_release_ = Press{x, now};
    fire(x, ActionPhase::Abort);
    return;
  }
  // A latched action ignores the release, and its active_ entry stays for a later press to end.
  if (!(latched_ && *latched_ == x)) {
    if (const auto it = std::find_if(active_.begin(), active_.end(), [&](const Press& p) { return p.action == x; });
        it != active_.end()) {
      active_.erase(it);
      fire(x, ActionPhase::Up);
      return;
    }
  }
  if (debug_on()) core::log::debug(kTarget, "{} released with nothing to report", x.debug());
}

void HotkeyMachine::release(const TapEvent& event, Instant now) {
  // For Ctrl+Space, letting go of Ctrl first changes nothing; the press ends when Space comes up,
  // whatever modifiers are then held.
  if (event.key != keyhook::kNoKey) {
    for (const HotkeyBinding& b : bindings_) {
      if (b.hotkey.key && static_cast<std::uint8_t>(*b.hotkey.key) == event.key) release_action(b.action, now);
    }
  } else {
    for (const HotkeyBinding& b : bindings_) {
      // A modifier-only hotkey ends once the event's modifiers no longer satisfy it, so a
      // side-less Ctrl lasts while either side is still in the set.
      if (b.modifier_only && !keyhook::modifiers_match(b.hotkey.modifiers, event.modifiers)) {
        release_action(b.action, now);
      }
    }
  }
  // An orphan is a press whose binding was replaced or removed while it was active. It is judged
  // by the hotkey it was started with, so its action still gets Up.
  std::erase_if(orphans_, [&](const Orphan& o) {
    const bool released = event.key != keyhook::kNoKey
                              ? (o.hotkey.key && static_cast<std::uint8_t>(*o.hotkey.key) == event.key)
                              : (!o.hotkey.key && !keyhook::modifiers_match(o.hotkey.modifiers, event.modifiers));
    if (released) fire(o.action, ActionPhase::Up);
    return released;
  });
}

void HotkeyMachine::advance(Instant now) {
  // With a threshold of zero nothing new is armed, but presses armed before the setting changed
  // are still in held_ and start on this pass.
  if (hold_threshold_ <= std::chrono::nanoseconds(0) && held_.empty()) return;
  scratch_.clear();
  std::erase_if(held_, [&](const Press& p) {
    if (since(p.at, now) < hold_threshold_) return false;
    // The first press to start uses up the mark, even when the mark names another action.
    const std::optional<HotkeyAction> mark = std::exchange(double_tap_mark_, std::nullopt);
    if (mark && *mark == p.action) latched_ = p.action;
    last_release_.reset();
    // The entry keeps the time of the press, not of the start. With a threshold of 120 ms, at
    // least that much of kStrikeWindow has passed when Start is fired.
    active_.push_back(p);
    scratch_.push_back(p.action);
    return true;
  });
  for (const HotkeyAction& a : scratch_) fire(a, ActionPhase::Start);
}

std::chrono::nanoseconds HotkeyMachine::next_wait(Instant now) const {
  std::chrono::nanoseconds wait = kMaxWait;
  for (const Press& p : held_) {
    // With a threshold of 120 ms and a press 50 ms old, 70 ms are left. An overdue press gives
    // zero, so the caller does not sleep past it.
    const auto left = std::max(hold_threshold_ - since(p.at, now), std::chrono::nanoseconds(0));
    wait = std::min(wait, left);
  }
  return wait;
}

void HotkeyMachine::note_wake(Instant t0, Instant now, std::chrono::nanoseconds wait) {
  // A wait of 70 ms that took 95 was 25 ms late; an early wake counts as zero.
  const auto late = std::max(std::chrono::nanoseconds(now - t0) - wait, std::chrono::nanoseconds(0));
  if (late <= kLateLimit) return;
  worst_late_ = std::max(worst_late_, late);
  if (last_stall_line_ && since(*last_stall_line_, now) < kStallLinePeriod) {
    // Late wakes inside the period are only counted, while worst_late_ keeps their maximum. After
    // three of them, the next line reports four, itself included.
    ++late_wakes_;
    return;
  }
  if (late_wakes_ == 0) {
    core::log::info(kTarget, "keyboard poll woke {} ms late", whole_ms(worst_late_));
  } else {
    core::log::info(kTarget, "keyboard poll woke late {} times since the last line; worst {} ms", late_wakes_ + 1,
                    whole_ms(worst_late_));
  }
  late_wakes_ = 0;
  worst_late_ = std::chrono::nanoseconds(0);
  last_stall_line_ = now;
}

void HotkeyMachine::recompute_blocking() {
  if (!blocking_) return;
  // Rebuilt from the bindings that remain, so that a hotkey two actions share stays blocked
  // while either is bound.
  std::vector<Hotkey> set;
  // While paused, the set is replaced by an empty one.
  if (!paused_) {
    for (const HotkeyBinding& b : bindings_) {
      // A Cancel binding adds nothing to the set; its hotkey is in it only when another action
      // shares it.
      if (b.action.kind() != Kind::Cancel) set.push_back(b.hotkey);
    }
  }
  blocking_->replace(set);
}

void HotkeyMachine::remove_binding(const HotkeyAction& action, std::optional<Hotkey>& old_hotkey) {
  const auto it = std::find_if(bindings_.begin(), bindings_.end(), [&](const HotkeyBinding& b) {
    return b.action == action;
  });
  if (it == bindings_.end()) return;
  // Left unset when the action had no binding, which tells forget_action that there is no hotkey
  // to wait for.
  old_hotkey = it->hotkey;
  bindings_.erase(it);
}

void HotkeyMachine::forget_action(const HotkeyAction& action, const std::optional<Hotkey>& old_hotkey, Forget how) {
  // An armed press that never starts would leave its recording running: it is given up.
  std::erase_if(held_, [&](const Press& p) {
    if (!(p.action == action)) return false;
    fire(p.action, ActionPhase::Abort);
    return true;
  });
  const bool was_latched = latched_ && *latched_ == action;
  bool ended = false;
  std::erase_if(active_, [&](const Press& p) {
    if (!(p.action == action)) return false;
    if (how == Forget::Pause) {
      // Paused shortcuts see no release, so a dictation they hold open ends now.
      if (!ended) fire(p.action, ActionPhase::Up);
      ended = true;
    } else if (!was_latched && old_hotkey) {
      // The old hotkey travels with the press, because release can no longer find it in bindings_.
      orphans_.push_back(Orphan{p.action, *old_hotkey});
    }
    return true;
  });
  if (how == Forget::Pause) {
    std::erase_if(orphans_, [&](const Orphan& o) {
      if (!(o.action == action)) return false;
      fire(o.action, ActionPhase::Up);
      return true;
    });
  }
  if (was_latched) latched_.reset();
  if (double_tap_mark_ && *double_tap_mark_ == action) double_tap_mark_.reset();
}

bool HotkeyMachine::apply(HotkeyCommand command, Instant now) {
  (void)now;
  return std::visit(
      [&](auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, BindCommand>) {
          std::optional<Hotkey> old_hotkey;
          // The old binding goes first, so an action has at most one entry in bindings_.
          remove_binding(c.action, old_hotkey);
          forget_action(c.action, old_hotkey, Forget::Refresh);
          const bool modifier_only = !c.hotkey.key.has_value();
          core::log::info(kTarget, "{} hotkey bound to {}{}", c.action.debug(), keyhook::shown_hotkey(c.hotkey),
                          modifier_only ? " (modifier-only)" : "");
          bindings_.push_back(HotkeyBinding{c.action, c.hotkey, modifier_only});
          recompute_blocking();
          // Answered last: when the caller hears back, the binding and the blocking set are
          // already in force.
          answer(c.reply);
        } else if constexpr (std::is_same_v<T, UnbindCommand>) {
          std::optional<Hotkey> old_hotkey;
          remove_binding(c.action, old_hotkey);
          forget_action(c.action, old_hotkey, Forget::Refresh);
          recompute_blocking();
          answer(c.reply);
        } else if constexpr (std::is_same_v<T, SetHoldThreshold>) {
          core::log::info(kTarget, "hold threshold is now {} ms", whole_ms(c.value));
          // This also applies to presses already held, since advance and next_wait compare against
          // the current value.
          hold_threshold_ = c.value;
        } else if constexpr (std::is_same_v<T, SetDoubleTapLock>) {
          core::log::info(kTarget, "double-tap latch is now {}", c.on ? "true" : "false");
          double_tap_lock_ = c.on;
          // A half-made double tap is dropped, but an action already latched stays so until its
          // next press.
          if (!c.on) {
            last_release_.reset();
            double_tap_mark_.reset();
          }
        } else if constexpr (std::is_same_v<T, SetPaused>) {
          if (c.on == paused_) return true;
          for (const HotkeyBinding& b : bindings_) forget_action(b.action, b.hotkey, Forget::Pause);
          core::log::info(kTarget, "shortcuts {}", c.on ? "paused" : "resumed");
          // Set before recompute_blocking, which reads it to choose between the empty set and the
          // bindings.
          paused_ = c.on;
          recompute_blocking();
        } else {
          // Shutdown arrives here, and false makes the thread leave its loop.
          return false;
        }
        return true;
      },
      command);
}

namespace {

void raise_priority() {
  // Linux keeps a nice value per thread, so this is the thread's own id. Lowering the value
  // usually needs a privilege; a refusal is only logged, and the thread carries on.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, tid, kInteractiveNice) != 0) {
    core::log::debug(kQosTarget, "could not raise this thread's QoS: {}", errno);
  }
}

}  // namespace

void hotkey_thread_main(StartParams params) {
  raise_priority();
  const std::shared_ptr<const core::Clock> clock = params.clock;
  // The tap gets the command channel's own wake-up, so a single wait covers both events and
  // commands.
  const std::shared_ptr<Wakeup> wakeup = params.commands.wakeup();

  auto started = KeyboardTap::start(params.source, wakeup);
  if (!started) {
    (void)params.start_reply.send(std::unexpected(started.error().message()));
    return;
  }
  // Declared before the machine, which points to the tap's blocking set, so the machine is
  // destroyed first.
  KeyboardTap tap = std::move(*started);
  (void)params.start_reply.send(Reply{});
  params.start_reply.reset();

  ActionSink& sink = *params.sink;
  HotkeyMachine machine([&sink](const HotkeyAction& a, ActionPhase p) { dispatch_action(sink, a, p); },
                        &tap.blocking(), params.hold_threshold);
  bool events_open = true;
  for (;;) {
    // One tick of the shared wake-up counter covers everything sent before it is read.
    const std::uint64_t seen = wakeup->ticks();
    while (events_open) {
      auto event = tap.events().try_recv();
      if (!event) {
        // A closed event channel ends only the reading of events; commands are still served.
        events_open = event.error() != RecvError::Disconnected;
        break;
      }
      machine.on_event(*event, clock->steady());
    }
    // Queued events come first, so a press whose release is already waiting is aborted instead of
    // started.
    machine.advance(clock->steady());
    const Instant t0 = clock->steady();
    const auto wait = machine.next_wait(t0);
    auto command = params.commands.try_recv();
    if (!command && command.error() == RecvError::Empty) {
      // An event or a command sent meanwhile ends the wait early.
      (void)wakeup->wait_until(seen, std::chrono::steady_clock::now() + wait);
      command = params.commands.try_recv();
    }
    const Instant woke = clock->steady();
    if (!command && command.error() == RecvError::Empty) machine.note_wake(t0, woke, wait);
    if (!command) {
      // The sender is gone: the service was dropped, or start_service gave up waiting and this
      // late tap has to close again.
      if (command.error() == RecvError::Disconnected) break;
      continue;
    }
    if (!machine.apply(std::move(*command), woke)) break;
  }
}

}  // namespace vorbellix::hotkey::tap
