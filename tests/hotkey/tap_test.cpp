/*
 * Runs the hotkey state machine on an invented clock, with no thread and no sleeping: time moves
 * only through the instants handed to it. Tables of commands and timed events go into a machine
 * whose callback writes each action and phase to a list of strings, and that list is compared with
 * the expected one. Further tests read the set of blocked hotkeys, the replies sent back, the log
 * lines and the wait the machine asks for between polls.
 */
#include "hotkey/tap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/headless/scripted_key_tap.hpp"

namespace vorbellix::hotkey::tap {
namespace {

using namespace std::chrono_literals;
using Kind = HotkeyAction::Kind;

// Instants start an hour past the default Instant{}, so at(0ms) is never equal to a
// default-constructed one.
Instant at(std::chrono::milliseconds ms) { return Instant{} + 1h + ms; }

TapEvent key(std::uint32_t held, Key k, bool pressed) {
  return TapEvent{0, {}, Modifiers{held}, pressed, static_cast<std::uint8_t>(k)};
}
// Kind 1 marks a modifier change. The held bits are the state after the change, so letting go of
// fn alone names Modifiers::Fn in changed and passes 0 as held.
TapEvent modifier(Modifiers changed, std::uint32_t held, bool pressed) {
  return TapEvent{1, changed, Modifiers{held}, pressed, keyhook::kNoKey};
}
TapEvent repeated(std::uint32_t held, Key k) {
  return TapEvent{0, {}, Modifiers{held}, true, static_cast<std::uint8_t>(k), true};
}

constexpr std::uint32_t kFn = 0x010;
constexpr std::uint32_t kOptL = 0x008;

// One scripted moment: an event, a command, or only the clock moving on.
struct Moment {
  std::chrono::milliseconds t;
  std::optional<TapEvent> event;
  std::optional<HotkeyCommand> command;
};
Moment ev(std::chrono::milliseconds t, TapEvent e) { return {t, e, std::nullopt}; }
Moment tick(std::chrono::milliseconds t) { return {t, std::nullopt, std::nullopt}; }
Moment cmd(std::chrono::milliseconds t, HotkeyCommand c) { return {t, std::nullopt, std::move(c)}; }

// The combo must parse, as the result is dereferenced unchecked. Parsing comes before the combo is
// moved into the command, and the reply channel stays empty, so nobody waits for an answer.
BindCommand bind(HotkeyAction action, std::string combo) {
  auto hotkey = keyhook::parse_hotkey(combo);
  return BindCommand{{}, std::move(action), std::move(combo), *hotkey};
}

// Member order matters: the blocking set is built from source, and m takes a pointer to the
// blocking set and a callback that writes to fired, so m has to be declared last. The callback
// captures this, so a Machine must stay where it was built.
struct Machine {
  std::vector<std::string> fired;
  std::shared_ptr<platform::headless::ScriptedKeyTap> source = std::make_shared<platform::headless::ScriptedKeyTap>();
  BlockingSet blocking{source};
  HotkeyMachine m;

  explicit Machine(std::chrono::milliseconds threshold)
      : m([this](const HotkeyAction& a, ActionPhase p) {
          // Indexed by the value of ActionPhase, so the names must stay in the order of that enum.
          static constexpr const char* kPhases[] = {"Down", "Start", "Up", "Abort"};
          fired.push_back(a.debug() + " " + kPhases[static_cast<int>(p)]);
        }, &blocking, threshold) {}

  // Within one moment the event is handled first, then the command, and only then does the clock
  // advance. A release at the very instant a threshold runs out is therefore seen before the hold
  // can start.
  void play(std::vector<Moment> moments) {
    for (Moment& mo : moments) {
      if (mo.event) m.on_event(*mo.event, at(mo.t));
      if (mo.command) m.apply(std::move(*mo.command), at(mo.t));
      m.advance(at(mo.t));
    }
  }
};

struct Row {
  const char* name;
  std::chrono::milliseconds threshold;
  std::vector<HotkeyCommand> setup;
  std::vector<Moment> moments;
  std::vector<std::string> fired;
};

TEST(HotkeyThread, PressesBecomePhases) {
  const auto fn_down = modifier(Modifiers::Fn, kFn, true);
  const auto fn_up = modifier(Modifiers::Fn, 0, false);
  const auto lock_on = SetDoubleTapLock{true};
  std::vector<Row> rows;
  // Without a threshold there is no armed stage, so no Down is reported before Start.
  rows.push_back({"threshold zero: a modifier-only binding starts on press",
                  0ms, {bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), ev(50ms, fn_up)},
                  {"PushToTalk Start", "PushToTalk Up"}});
  rows.push_back({"modifier-only released before the threshold: Down then Abort",
                  120ms, {bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), tick(119ms), ev(119ms, fn_up)},
                  {"PushToTalk Down", "PushToTalk Abort"}});
  // The limit is inclusive: the tick at 119 ms does nothing and the one at 120 ms fires Start,
  // with no event needed.
  rows.push_back({"modifier-only held past the threshold: Down, Start, Up",
                  120ms, {bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), tick(119ms), tick(120ms), ev(400ms, fn_up)},
                  {"PushToTalk Down", "PushToTalk Start", "PushToTalk Up"}});
  // A key binding starts at once in spite of the 120 ms threshold. Alt coming up at 20 ms does not
  // end it; the release of Space at 30 ms does, although its modifiers no longer match.
  rows.push_back({"key binding: Start on press, Up on the key's release after the modifier's",
                  120ms, {bind(Kind::PushToTalk, "alt+space")},
                  {ev(0ms, modifier(Modifiers::OptLeft, kOptL, true)), ev(10ms, key(kOptL, Key::Space, true)),
                   ev(20ms, modifier(Modifiers::OptLeft, 0, false)), ev(30ms, key(0, Key::Space, false))},
                  {"PushToTalk Start", "PushToTalk Up"}});
  // The tick at 130 ms is past the threshold counted from either press, so the row shows a single
  // Down and Start but not which press the time runs from.
  rows.push_back({"a second press of a held modifier-only binding is ignored",
                  120ms, {bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), ev(10ms, fn_down), tick(130ms)},
                  {"PushToTalk Down", "PushToTalk Start"}});
  // These are two plain presses, not marked as repeats, so each one starts the action and each of
  // the two releases reports an Up.
  rows.push_back({"a key binding pressed again before its release starts again",
                  120ms, {bind(Kind::PasteLast, "f5")},
                  {ev(0ms, key(0, Key::F5, true)), ev(30ms, key(0, Key::F5, true)), ev(60ms, key(0, Key::F5, false)),
                   ev(70ms, key(0, Key::F5, false))},
                  {"PasteLast Start", "PasteLast Start", "PasteLast Up", "PasteLast Up"}});
  // A repeat also has pressed set. The repeat flag alone keeps these events from starting the
  // action again as in the row above.
  rows.push_back({"a held key binding's repeats neither start it again nor end it",
                  120ms, {bind(Kind::PushToTalk, "alt+space")},
                  {ev(0ms, key(kOptL, Key::Space, true)), ev(660ms, repeated(kOptL, Key::Space)),
                   ev(700ms, repeated(kOptL, Key::Space)), ev(4000ms, key(kOptL, Key::Space, false))},
                  {"PushToTalk Start", "PushToTalk Up"}});
  rows.push_back({"a held hands-free key binding's repeats do not toggle it",
                  120ms, {bind(Kind::HandsFree, "f7")},
                  {ev(0ms, key(0, Key::F7, true)), ev(660ms, repeated(0, Key::F7)), ev(700ms, repeated(0, Key::F7)),
                   ev(900ms, key(0, Key::F7, false))},
                  {"HandsFree Start", "HandsFree Up"}});
  // F5 is already held as a shortcut, so its repeat is not a strike. It comes 600 ms after the fn
  // press, within the second in which a struck key would abort, and the fn hold goes on to Start.
  rows.push_back({"a shortcut key that repeats while its hold goes on strikes no other hold",
                  120ms, {bind(Kind::PushToTalk, "fn"), bind(Kind::PasteLast, "f5")},
                  {ev(0ms, key(0, Key::F5, true)), ev(100ms, fn_down), ev(700ms, repeated(kFn, Key::F5))},
                  {"PasteLast Start", "PushToTalk Down", "PushToTalk Start"}});
  // At 0 ms Space matches nothing because Alt is not down yet. By 700 ms the modifiers fit, but a
  // repeat is no press, and the release then has no hold to end.
  rows.push_back({"a repeat of the key of a shortcut pressed before its modifiers starts nothing",
                  120ms, {bind(Kind::PushToTalk, "alt+space")},
                  {ev(0ms, key(0, Key::Space, true)), ev(300ms, modifier(Modifiers::OptLeft, kOptL, true)),
                   ev(700ms, repeated(kOptL, Key::Space)), ev(800ms, key(kOptL, Key::Space, false))},
                  {}});
  rows.push_back({"a repeat of an unbound key strikes an armed hold",
                  120ms, {bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), ev(50ms, repeated(kFn, Key::A)), tick(200ms)},
                  {"PushToTalk Down", "PushToTalk Abort"}});
  rows.push_back({"a key struck while armed aborts",
                  120ms, {bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), ev(50ms, key(kFn, Key::A, true)), tick(200ms)},
                  {"PushToTalk Down", "PushToTalk Abort"}});
  rows.push_back({"a key struck less than 1 s after the press of a started hold aborts",
                  120ms, {bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), tick(120ms), ev(999ms, key(kFn, Key::A, true))},
                  {"PushToTalk Down", "PushToTalk Start", "PushToTalk Abort"}});
  // The second runs from the press, not from Start: at 1000 ms only 880 ms have passed since Start
  // at 120 ms, and the key no longer aborts. The row above, at 999 ms, is the last moment that
  // does.
  rows.push_back({"a key struck 1 s after the press lets the dictation go on",
                  120ms, {bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), tick(120ms), ev(1000ms, key(kFn, Key::A, true)), ev(1500ms, fn_up)},
                  {"PushToTalk Down", "PushToTalk Start", "PushToTalk Up"}});
  rows.push_back({"a mouse button the tap reports counts as a strike",
                  120ms, {bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), ev(60ms, key(kFn, Key::MouseMiddle, true))},
                  {"PushToTalk Down", "PushToTalk Abort"}});
  // Left shift adds 0x002 to the held bits, which become 0x012 instead of the 0x010 that fn alone
  // gives.
  rows.push_back({"shift added to a held fn binding: the modifiers no longer match",
                  120ms, {bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), ev(60ms, modifier(Modifiers::ShiftLeft, kFn | 0x002, true)), tick(300ms)},
                  {"PushToTalk Down", "PushToTalk Abort"}});
  rows.push_back({"two bindings with one hotkey: only the first fires",
                  120ms, {bind(Kind::PasteLast, "f6"), bind(Kind::UndoEdit, "f6")},
                  {ev(0ms, key(0, Key::F6, true))},
                  {"PasteLast Start"}});
  // The tap from 0 to 50 ms ends in Abort and leaves a mark. The press at 300 ms starts at 420 ms
  // and is latched, so the release at 600 ms reports nothing and the press at 3000 ms brings the
  // Up.
  rows.push_back({"double-tap: tap, press again within 500 ms, hold: latched until the next press",
                  120ms, {lock_on, bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), ev(50ms, fn_up), ev(300ms, fn_down), tick(420ms), ev(600ms, fn_up),
                   ev(3000ms, fn_down)},
                  {"PushToTalk Down", "PushToTalk Abort", "PushToTalk Down", "PushToTalk Start", "PushToTalk Up"}});
  // The second press comes 550 ms after the first one and exactly 500 ms after its release;
  // neither counts as within the limit, so the release at 900 ms ends the hold as usual.
  rows.push_back({"double-tap: a second press after 500 ms does not latch",
                  120ms, {lock_on, bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), ev(50ms, fn_up), ev(550ms, fn_down), tick(670ms), ev(900ms, fn_up)},
                  {"PushToTalk Down", "PushToTalk Abort", "PushToTalk Down", "PushToTalk Start", "PushToTalk Up"}});
  rows.push_back({"double-tap: a key between the taps clears the mark",
                  120ms, {lock_on, bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), ev(50ms, fn_up), ev(100ms, key(0, Key::A, true)), ev(200ms, fn_down),
                   tick(320ms), ev(600ms, fn_up)},
                  {"PushToTalk Down", "PushToTalk Abort", "PushToTalk Down", "PushToTalk Start", "PushToTalk Up"}});
  rows.push_back({"threshold zero never latches",
                  0ms, {lock_on, bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), ev(50ms, fn_up), ev(100ms, fn_down), ev(300ms, fn_up)},
                  {"PushToTalk Start", "PushToTalk Up", "PushToTalk Start", "PushToTalk Up"}});
  // The Up comes from the pause at 100 ms. The real release at 200 ms falls into the pause and is
  // dropped, and a new press after resuming starts afresh.
  rows.push_back({"pausing while a push-to-talk key is held ends the dictation",
                  120ms, {bind(Kind::PushToTalk, "alt+space")},
                  {ev(0ms, key(kOptL, Key::Space, true)), cmd(100ms, SetPaused{true}), ev(200ms, key(0, Key::Space, false)),
                   cmd(300ms, SetPaused{false}), ev(400ms, key(kOptL, Key::Space, true))},
                  {"PushToTalk Start", "PushToTalk Up", "PushToTalk Start"}});
  // An armed hold has not started, so the pause reports Abort where a started one gets Up. The
  // late tick shows that no Start follows.
  rows.push_back({"pausing an armed hold gives it up",
                  120ms, {bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), cmd(50ms, SetPaused{true}), tick(500ms)},
                  {"PushToTalk Down", "PushToTalk Abort"}});
  rows.push_back({"events while paused are dropped",
                  120ms, {bind(Kind::PasteLast, "f5"), SetPaused{true}},
                  {ev(0ms, key(0, Key::F5, true))},
                  {}});
  rows.push_back({"a binding refreshed while its key is held still ends on the release",
                  120ms, {bind(Kind::PushToTalk, "alt+space")},
                  {ev(0ms, key(kOptL, Key::Space, true)), cmd(100ms, bind(Kind::PushToTalk, "alt+space")),
                   ev(200ms, key(kOptL, Key::Space, false))},
                  {"PushToTalk Start", "PushToTalk Up"}});
  // Only a hold that has started survives a new bind. An armed one is aborted at 50 ms, and
  // neither the tick nor the release reports anything more.
  rows.push_back({"a binding refreshed while armed gives the armed press up",
                  120ms, {bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), cmd(50ms, bind(Kind::PushToTalk, "fn")), tick(300ms), ev(400ms, fn_up)},
                  {"PushToTalk Down", "PushToTalk Abort"}});
  // A running hold keeps the key it began with, so Space still ends it after the action has moved
  // to F8.
  rows.push_back({"a binding moved elsewhere while held ends on the old key's release",
                  120ms, {bind(Kind::PushToTalk, "alt+space")},
                  {ev(0ms, key(kOptL, Key::Space, true)), cmd(100ms, bind(Kind::PushToTalk, "f8")),
                   ev(200ms, key(kOptL, Key::Space, false)), ev(300ms, key(0, Key::F8, true))},
                  {"PushToTalk Start", "PushToTalk Up", "PushToTalk Start"}});
  rows.push_back({"an unbound modifier-only hold ends when its modifiers are let go",
                  120ms, {bind(Kind::PushToTalk, "fn")},
                  {ev(0ms, fn_down), tick(150ms), cmd(200ms, UnbindCommand{{}, Kind::PushToTalk}), ev(300ms, fn_up)},
                  {"PushToTalk Down", "PushToTalk Start", "PushToTalk Up"}});
  rows.push_back({"snippets are distinct per id",
                  120ms, {bind(HotkeyAction::snippet("sig"), "f9"), bind(HotkeyAction::snippet("addr"), "f10")},
                  {ev(0ms, key(0, Key::F10, true))},
                  {"Snippet(\"addr\") Start"}});

  // Rows are taken by non-const reference because their commands and moments are moved out; a row
  // can be played once.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    Machine m(row.threshold);
    for (auto& c : row.setup) m.m.apply(std::move(c), at(0ms));
    m.play(std::move(row.moments));
    EXPECT_EQ(m.fired, row.fired);
  }
}

TEST(HotkeyThread, WaitShrinksToTheEarliestHoldTime) {
  Machine m(120ms);
  m.m.apply(bind(Kind::PushToTalk, "fn"), at(0ms));
  // With nothing armed the wait is 10 ms, which is also its upper bound: after the press below 120
  // ms remain, yet it stays at 10.
  EXPECT_EQ(m.m.next_wait(at(0ms)), 10ms);
  m.m.on_event(modifier(Modifiers::Fn, kFn, true), at(0ms));
  EXPECT_EQ(m.m.next_wait(at(0ms)), 10ms);
  // The hold is due at 120 ms, so 5 ms remain at 115 ms. Past the due time the wait is zero, not
  // negative.
  EXPECT_EQ(m.m.next_wait(at(115ms)), 5ms);
  EXPECT_EQ(m.m.next_wait(at(200ms)), 0ms);
}

TEST(HotkeyThread, BlockingSetFollowsTheRemainingBindings) {
  struct Row {
    const char* name;
    std::vector<HotkeyCommand> commands;
    std::vector<std::string> blocked;
  };
  std::vector<Row> rows;
  rows.push_back({"a shared combination stays blocked while one action keeps it",
                  {bind(HotkeyAction::snippet("a"), "cmd+k"), bind(HotkeyAction::transform("b"), "cmd+k"),
                   UnbindCommand{{}, HotkeyAction::snippet("a")}},
                  {"Cmd+K"}});
  // Moving PasteLast to F6 gives up its share of F5, but UndoEdit still needs F5 blocked.
  rows.push_back({"rebinding one of two sharers elsewhere keeps the other's combination",
                  {bind(Kind::PasteLast, "f5"), bind(Kind::UndoEdit, "f5"), bind(Kind::PasteLast, "f6")},
                  {"F5", "F6"}});
  rows.push_back({"cancel is never swallowed", {bind(Kind::Cancel, "escape"), bind(Kind::PasteLast, "f5")}, {"F5"}});
  rows.push_back({"paused: nothing is blocked", {bind(Kind::PasteLast, "f5"), SetPaused{true}}, {}});
  rows.push_back({"resumed: all but cancel again",
                  {bind(Kind::Cancel, "escape"), bind(Kind::PasteLast, "f5"), SetPaused{true}, SetPaused{false}},
                  {"F5"}});
  rows.push_back({"binding while paused blocks nothing", {SetPaused{true}, bind(Kind::PasteLast, "f5")}, {}});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    Machine m(120ms);
    for (auto& c : row.commands) m.m.apply(std::move(c), at(0ms));
    std::vector<std::string> blocked;
    for (const Hotkey& h : m.blocking.contents()) blocked.push_back(keyhook::fmt_hotkey(h));
    // Sorted so that the order in which the set lists its hotkeys does not matter; the expected
    // lists must be in sorted order too.
    std::sort(blocked.begin(), blocked.end());
    EXPECT_EQ(blocked, row.blocked);
  }
}

TEST(HotkeyThread, CommandsReplyAndLog) {
  core::log::Capture cap;
  Machine m(120ms);
  auto [tx, rx] = make_channel<Reply>();
  auto hotkey = *keyhook::parse_hotkey("fn");
  // The result of apply tells whether to go on: the commands here give true, and Shutdown gives
  // false.
  EXPECT_TRUE(m.m.apply(BindCommand{tx, Kind::PushToTalk, " fn ", hotkey}, at(0ms)));
  EXPECT_TRUE(m.m.apply(UnbindCommand{tx, Kind::Notetaker}, at(0ms)));
  EXPECT_TRUE(m.m.apply(SetHoldThreshold{250ms}, at(0ms)));
  EXPECT_TRUE(m.m.apply(SetDoubleTapLock{true}, at(0ms)));
  EXPECT_TRUE(m.m.apply(SetPaused{true}, at(0ms)));
  EXPECT_TRUE(m.m.apply(SetPaused{true}, at(0ms)));
  EXPECT_FALSE(m.m.apply(Shutdown{}, at(0ms)));
  // Both Bind and the Unbind of an action without a binding answer success.
  for (int i = 0; i < 2; ++i) {
    // Both commands hold a copy of the same sender. try_recv does not wait, which is enough
    // because apply has answered by the time it returns.
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
  for (const char* line : {"PushToTalk hotkey bound to Fn (modifier-only)", "hold threshold is now 250 ms",
                           "double-tap latch is now true", "shortcuts paused"}) {
    EXPECT_TRUE(cap.contains(core::log::Level::Info, line)) << line;
  }
  std::size_t paused_lines = 0;
  // Pausing twice gives one line, since the second command changes nothing.
  for (const auto& r : cap.records()) paused_lines += r.message == "shortcuts paused";
  EXPECT_EQ(paused_lines, 1u);
}

TEST(HotkeyThread, ReleaseWithNothingToReportIsLoggedAtDebug) {
  // The log level outlives this test, so it is saved here and put back before the checks.
  const auto old_level = core::log::level();
  core::log::set_level(core::log::Level::Debug);
  core::log::Capture cap;
  Machine m(120ms);
  m.m.apply(bind(Kind::PushToTalk, "fn"), at(0ms));
  // Its keys are never touched. It is there to show that the release of fn is reported for a
  // binding that was not pressed as well.
  m.m.apply(bind(Kind::Scratchpad, "ctrl+opt"), at(0ms));
  m.m.on_event(modifier(Modifiers::Fn, kFn, true), at(0ms));
  m.m.on_event(key(kFn, Key::A, true), at(10ms));
  m.m.on_event(modifier(Modifiers::Fn, 0, false), at(20ms));
  core::log::set_level(old_level);
  EXPECT_TRUE(cap.contains(core::log::Level::Debug, "PushToTalk cancelled: a key was struck while held"));
  EXPECT_TRUE(cap.contains(core::log::Level::Debug, "PushToTalk released with nothing to report"));
  EXPECT_TRUE(cap.contains(core::log::Level::Debug, "Scratchpad released with nothing to report"));
}

TEST(HotkeyThread, LateWakesAreLoggedOncePerMinute) {
  core::log::Capture cap;
  Machine m(120ms);
  // Lateness is the time slept minus this wait: waking 50 ms after the start is 40 ms late and
  // still allowed, while 51 ms is 41 ms late and logged.
  const auto wait = std::chrono::nanoseconds(10ms);
  m.m.note_wake(at(0ms), at(10ms + 40ms), wait);  // 40 ms late: within the limit
  EXPECT_TRUE(cap.records().empty());
  m.m.note_wake(at(1000ms), at(1000ms + 10ms + 41ms), wait);
  EXPECT_TRUE(cap.contains(core::log::Level::Info, "keyboard poll woke 41 ms late"));
  m.m.note_wake(at(10'000ms), at(10'000ms + 10ms + 50ms), wait);
  m.m.note_wake(at(20'000ms), at(20'000ms + 10ms + 45ms), wait);
  EXPECT_EQ(cap.records().size(), 1u);
  // More than a minute after the first line, the wakes held back are summed up together with this
  // one: 50, 45 and 42 ms late make three, the worst being 50.
  m.m.note_wake(at(62'000ms), at(62'000ms + 10ms + 42ms), wait);
  EXPECT_TRUE(cap.contains(core::log::Level::Info, "keyboard poll woke late 3 times since the last line; worst 50 ms"));
}

}  // namespace
}  // namespace vorbellix::hotkey::tap
