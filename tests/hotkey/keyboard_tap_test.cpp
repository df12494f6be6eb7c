/*
 * Plays raw key, modifier and mouse events through a scripted source into a `KeyboardTap` and
 * checks two independent results: whether the source is told to swallow the event, and which
 * `TapEvent` reaches the channel. The blocking set decides only the first, so a swallowed event is
 * still reported. Other tests cover the grabs derived from the blocking set, failures to start,
 * and how the tap shuts down when its handle is dropped or its source ends.
 */
#include "hotkey/keyboard_tap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/headless/scripted_key_tap.hpp"

namespace vorbellix::hotkey {
namespace {

namespace ev = platform::tap_event;
namespace fl = platform::tap_flag;
using platform::RawTapEvent;

// These flags name a modifier family without its side. The side comes from the key code: 55 and 54
// both arrive with `kCmd`, yet are reported as left and right cmd.
constexpr std::uint64_t kCmd = fl::kCommand;
constexpr std::uint64_t kShift = fl::kShift;
constexpr std::uint64_t kCtrl = fl::kControl;
constexpr std::uint64_t kAlt = fl::kAlternate;
constexpr std::uint64_t kFn = fl::kSecondaryFn;

// The flags are those in force after the change, so they don't say directly whether a key went
// down or up. With both shifts held, releasing the left one still sends `kShift`, and the tap must
// know it was already down to report a release.
RawTapEvent flags(std::uint16_t code, std::uint64_t f) { return {ev::kFlagsChanged, f, code, 0}; }
RawTapEvent down(std::uint16_t code, std::uint64_t f) { return {ev::kKeyDown, f, code, 0}; }
RawTapEvent up(std::uint16_t code, std::uint64_t f) { return {ev::kKeyUp, f, code, 0}; }
// The last field marks a repeat. A repeat sent through `down` lacks that mark and is expected to
// be reported as another plain press.
RawTapEvent again(std::uint16_t code, std::uint64_t f) { return {ev::kKeyDown, f, code, 0, true}; }
// The button number tells the "other" buttons apart: in the rows below 2 is the middle button, 4
// is `MouseX2`, and 5 is not reported.
RawTapEvent mouse(std::uint32_t type, std::uint64_t f, std::int64_t button = 0) { return {type, f, 0, button}; }

constexpr std::uint16_t kSpace = 49;
// Zero is a real key code, so it can't be used to mean that there is no key.
constexpr std::uint16_t kA = 0;

// `held` is the state after the event with sides kept apart, such as 0x042 for both shifts. The
// key slot holds `kNoKey`, since zero could be taken for a key.
TapEvent modifier(Modifiers changed, std::uint32_t held, bool pressed) {
  return TapEvent{1, changed, Modifiers{held}, pressed, keyhook::kNoKey};
}
// Caps lock is expected in this form too, although it arrives as a flags change: `pressed` follows
// the lock state and `held` gains no bit for it.
TapEvent key(std::uint32_t held, Key k, bool pressed) {
  return TapEvent{0, {}, Modifiers{held}, pressed, static_cast<std::uint8_t>(k)};
}
TapEvent repeated(std::uint32_t held, Key k) {
  return TapEvent{0, {}, Modifiers{held}, true, static_cast<std::uint8_t>(k), true};
}

struct Step {
  RawTapEvent event;
  // The answer expected from `deliver`: true withholds the event, false lets it through.
  bool swallowed;
};

struct Row {
  const char* name;
  std::vector<std::string> blocking;
  // The flags the session reports when asked. The last row relies on them: after the tap was
  // disabled, `kCmd` here makes the tap count left cmd as held, so the later flags change is seen
  // as its release.
  std::uint64_t session_flags;
  std::vector<Step> steps;
  // Holds what is expected from the channel, in order, whether or not the event was swallowed.
  // Held modifiers follow the flags of the event at hand: in the clicks row the middle click
  // carries no flags, so `held` drops from 0x001 to 0x000 without a separate release being
  // reported.
  std::vector<TapEvent> reported;
};

// The parse result is dereferenced unchecked, so the rows may contain only valid hotkey texts.
std::vector<Hotkey> parse_all(const std::vector<std::string>& texts) {
  std::vector<Hotkey> out;
  for (const auto& t : texts) out.push_back(*keyhook::parse_hotkey(t));
  return out;
}

// Takes what is already queued and doesn't wait, so it relies on an event being in the channel by
// the time `deliver` returns.
std::vector<TapEvent> drain(KeyboardTap& tap) {
  std::vector<TapEvent> out;
  while (auto e = tap.events().try_recv()) out.push_back(*e);
  return out;
}

TEST(KeyboardTap, ReportsAndSwallowsByTheBlockingSet) {
  // Swallowing is decided from the modifiers held at each event. For "cmd+space", 0x001 plus space
  // matches, but 0x003 doesn't because shift is an extra family. Once cmd is released the state is
  // 0x000, so the key up for space passes although its key down was swallowed. With "ctrl+opt" the
  // state goes from 0x004 to 0x00C, and only the press that completes the pair is swallowed.
  const std::vector<Row> rows = {
      {"space with left cmd is swallowed",
       {"cmd+space"},
       0,
       {{flags(55, kCmd), false}, {down(kSpace, kCmd), true}},
       {modifier(Modifiers::CmdLeft, 0x001, true), key(0x001, Key::Space, true)}},
      {"space with right cmd is swallowed too",
       {"cmd+space"},
       0,
       {{flags(54, kCmd), false}, {down(kSpace, kCmd), true}},
       {modifier(Modifiers::CmdRight, 0x020, true), key(0x020, Key::Space, true)}},
      {"cmd and shift pass, a family the hotkey does not name",
       {"cmd+space"},
       0,
       {{flags(55, kCmd), false}, {flags(56, kCmd | kShift), false}, {down(kSpace, kCmd | kShift), false}},
       {modifier(Modifiers::CmdLeft, 0x001, true), modifier(Modifiers::ShiftLeft, 0x003, true),
        key(0x003, Key::Space, true)}},
      {"cmd let go before space: the key up passes",
       {"cmd+space"},
       0,
       {{flags(55, kCmd), false}, {down(kSpace, kCmd), true}, {flags(55, 0), false}, {up(kSpace, 0), false}},
       {modifier(Modifiers::CmdLeft, 0x001, true), key(0x001, Key::Space, true),
        modifier(Modifiers::CmdLeft, 0x000, false), key(0x000, Key::Space, false)}},
      {"auto-repeat key downs are each reported and swallowed",
       {"cmd+space"},
       0,
       {{flags(55, kCmd), false}, {down(kSpace, kCmd), true}, {down(kSpace, kCmd), true}, {down(kSpace, kCmd), true}},
       {modifier(Modifiers::CmdLeft, 0x001, true), key(0x001, Key::Space, true), key(0x001, Key::Space, true),
        key(0x001, Key::Space, true)}},
      {"repeats the source marks are reported as repeats and swallowed like the press",
       {"cmd+space"},
       0,
       {{flags(55, kCmd), false}, {down(kSpace, kCmd), true}, {again(kSpace, kCmd), true}, {again(kSpace, kCmd), true},
        {up(kSpace, kCmd), true}},
       {modifier(Modifiers::CmdLeft, 0x001, true), key(0x001, Key::Space, true), repeated(0x001, Key::Space),
        repeated(0x001, Key::Space), key(0x001, Key::Space, false)}},
      {"a repeat of an unbound key passes and is still reported",
       {"cmd+space"},
       0,
       {{down(kA, 0), false}, {again(kA, 0), false}},
       {key(0, Key::A, true), repeated(0, Key::A)}},
      {"modifier-only ctrl+opt: the completing press is swallowed, releases pass",
       {"ctrl+opt"},
       0,
       {{flags(59, kCtrl), false}, {flags(58, kCtrl | kAlt), true}, {flags(58, kCtrl), false}, {flags(59, 0), false}},
       {modifier(Modifiers::CtrlLeft, 0x004, true), modifier(Modifiers::OptLeft, 0x00C, true),
        modifier(Modifiers::OptLeft, 0x004, false), modifier(Modifiers::CtrlLeft, 0x000, false)}},
      {"left then right shift are told apart",
       {},
       0,
       {{flags(56, kShift), false}, {flags(60, kShift), false}, {flags(56, kShift), false}},
       {modifier(Modifiers::ShiftLeft, 0x002, true), modifier(Modifiers::ShiftRight, 0x042, true),
        modifier(Modifiers::ShiftLeft, 0x040, false)}},
      {"right cmd held since before the start is credited to the left side",
       {"rcmd+a"},
       0,
       {{down(kA, kCmd), false}},
       {key(0x001, Key::A, true)}},
      {"the fn key and keys with the fn flag",
       {"fn+space"},
       0,
       {{flags(63, kFn), false}, {down(kSpace, kFn), true}},
       {modifier(Modifiers::Fn, 0x010, true), key(0x010, Key::Space, true)}},
      {"a key with the fn flag does not match a hotkey without fn",
       {"space"},
       0,
       {{down(kSpace, kFn), false}, {down(kSpace, 0), true}},
       {key(0x010, Key::Space, true), key(0x000, Key::Space, true)}},
      {"caps lock follows the lock state",
       {},
       0,
       {{flags(57, fl::kAlphaShift), false}, {flags(57, 0), false}},
       {key(0, Key::CapsLock, true), key(0, Key::CapsLock, false)}},
      {"a bound caps lock is swallowed",
       {"capslock"},
       0,
       {{flags(57, fl::kAlphaShift), true}},
       {key(0, Key::CapsLock, true)}},
      {"clicks: left only with a modifier, never swallowed; middle always; button 5 never",
       {"cmd+mouseleft"},
       0,
       {{mouse(ev::kLeftMouseDown, 0), false},
        {flags(55, kCmd), false},
        {mouse(ev::kLeftMouseDown, kCmd), false},
        {mouse(ev::kRightMouseUp, kCmd), false},
        {mouse(ev::kOtherMouseDown, 0, 2), false},
        {mouse(ev::kOtherMouseUp, 0, 4), false},
        {mouse(ev::kOtherMouseDown, 0, 5), false}},
       {modifier(Modifiers::CmdLeft, 0x001, true), key(0x001, Key::MouseLeft, true),
        key(0x001, Key::MouseRight, false), key(0x000, Key::MouseMiddle, true), key(0x000, Key::MouseX2, false)}},
      {"a key code that names no key passes unreported",
       {"space"},
       0,
       {{down(52, 0), false}},
       {}},
      {"a disabled tap resyncs the sides from the session's flags",
       {},
       kCmd,
       {{RawTapEvent{ev::kDisabledByTimeout, 0, 0, 0}, false}, {flags(55, 0), false}},
       {modifier(Modifiers::CmdLeft, 0x000, false)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto source = std::make_shared<platform::headless::ScriptedKeyTap>();
    source->set_session_flags(row.session_flags);
    auto tap = KeyboardTap::start(source);
    ASSERT_TRUE(tap) << tap.error().message();
    // The set is filled after the start and before the first step, so the running tap has to pick
    // up the change.
    tap->blocking().replace(parse_all(row.blocking));
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      EXPECT_EQ(source->deliver(row.steps[i].event), row.steps[i].swallowed) << "step " << i;
    }
    EXPECT_EQ(drain(*tap), row.reported);
  }
}

TEST(KeyboardTap, BlockingSetBecomesTheSourcesGrabs) {
  auto source = std::make_shared<platform::headless::ScriptedKeyTap>();
  auto tap = KeyboardTap::start(source);
  ASSERT_TRUE(tap);
  tap->blocking().replace(parse_all({"cmd+space", "ctrl+opt", "cmd+mouseleft", "lshift+f5"}));
  auto grabs = source->grabs();
  const auto order = [](const platform::TapGrab& a, const platform::TapGrab& b) {
    return std::pair(a.flags, a.keycode.value_or(0xFFFF)) < std::pair(b.flags, b.keycode.value_or(0xFFFF));
  };
  std::sort(grabs.begin(), grabs.end(), order);
  // Four hotkeys give three grabs. A grab carries families only, so "lshift+f5" becomes plain
  // `kShift` with code 96, and "ctrl+opt" has no key code at all.
  std::vector<platform::TapGrab> want = {
      {kShift, 96}, {kCmd, kSpace}, {kCtrl | kAlt, std::nullopt}};  // no keyboard sends a click
  std::sort(want.begin(), want.end(), order);
  EXPECT_EQ(grabs, want);
  tap->blocking().clear();
  // Emptying the set must also withdraw the grabs from the source.
  EXPECT_TRUE(source->grabs().empty());
}

TEST(KeyboardTap, StartFailuresAndStop) {
  struct Row {
    const char* name;
    // The first option says whether the permission is granted, the second holds the reason why
    // opening fails, if it does.
    platform::headless::ScriptedKeyTap::Options options;
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {"untrusted fails at once", {false, std::nullopt},
       "Accessibility permission not granted. Please turn on assistive technologies in Settings > "
       "Accessibility"},
      {"a source that will not open", {true, "no X display"}, "Failed to create event tap: no X display"},
      {"a source that opens", {true, std::nullopt}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto source = std::make_shared<platform::headless::ScriptedKeyTap>(row.options);
    auto tap = KeyboardTap::start(source);
    if (row.error) {
      ASSERT_FALSE(tap);
      EXPECT_EQ(tap.error().message(), *row.error);
      EXPECT_EQ(source.use_count(), 1) << "a failed start leaves no thread holding the source";
      // The result holds an error here, so the dereference further down must not be reached.
      continue;
    }
    ASSERT_TRUE(tap);
    // Dropping the handle at once stops the source and joins the thread; the source then answers
    // no more events.
    { auto gone = std::move(*tap); }
    // No answer is different from false: false would mean that a live tap saw the event and let it
    // pass.
    EXPECT_EQ(source->deliver(down(kSpace, 0)), std::nullopt);
  }
}

TEST(KeyboardTap, EventChannelDisconnectsWhenTheStreamEnds) {
  auto source = std::make_shared<platform::headless::ScriptedKeyTap>();
  auto tap = KeyboardTap::start(source);
  ASSERT_TRUE(tap);
  ASSERT_EQ(source->deliver(down(kA, 0)), false);
  source->end();
  // The wait is bounded, so a channel that never delivers fails the test instead of hanging it.
  auto first = tap->events().recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, key(0, Key::A, true));
  // The event queued before the end must come out first, and only then may the channel report that
  // it is disconnected.
  EXPECT_EQ(tap->events().recv_for(std::chrono::seconds(5)).error(), RecvError::Disconnected);
}

}  // namespace
}  // namespace vorbellix::hotkey
