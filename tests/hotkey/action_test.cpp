/*
 * Runs `tap::dispatch_action` against a recording sink and compares the full ordered list of calls
 * it makes for an action, a phase and the sink's two state flags. The phases are the steps of a
 * key press: down, start, up and abort. A second test checks what surrounds dispatch: how an
 * action prints, when two actions are equal, and how a shortcut's setting name is turned into an
 * action or an error.
 */
#include "hotkey/action.hpp"

#include <gtest/gtest.h>

#include "hotkey/recording_sink.hpp"

namespace vorbellix::hotkey {
namespace {

using Kind = HotkeyAction::Kind;
using P = ActionPhase;

TEST(ShortcutActions, DispatchByPhase) {
  struct Row {
    const char* name;
    HotkeyAction action;
    ActionPhase phase;
    // The sink reports these two flags to the dispatcher, and they matter most for hands-free. On
    // start, either flag being true starts hands-free, while both false means a dictation is
    // running and the same press stops it.
    bool idle;
    bool armed;
    // The comparison covers order as well as content, so push-to-talk down must write the
    // hands-free flag before it posts the arm message. An empty list demands that the sink
    // recorded nothing.
    std::vector<std::string> calls;
  };
  const std::vector<Row> rows = {
      {"push-to-talk down clears hands-free and arms", Kind::PushToTalk, P::Down, true, false,
       {"hands_free=false", "post arm_dictation"}},
      {"assistant down arms", Kind::Assistant, P::Down, false, false, {"hands_free=false", "post arm_dictation"}},
      {"hands-free down while idle sets the flag and arms", Kind::HandsFree, P::Down, true, false,
       {"hands_free=true", "post arm_dictation"}},
      {"hands-free down while a dictation runs does nothing", Kind::HandsFree, P::Down, false, false, {}},
      {"one-shot down does nothing", Kind::PasteLast, P::Down, true, false, {}},
      {"push-to-talk start begins", Kind::PushToTalk, P::Start, true, true, {"post begin_dictation"}},
      {"hands-free start when armed starts hands-free", Kind::HandsFree, P::Start, false, true,
       {"post start_hands_free"}},
      {"hands-free start when idle starts hands-free", Kind::HandsFree, P::Start, true, false,
       {"post start_hands_free"}},
      {"hands-free start while running stops it", Kind::HandsFree, P::Start, false, false, {"post stop_dictation"}},
      {"command mode start", Kind::CommandMode, P::Start, true, false, {"post start_command_mode"}},
      {"cancel start", Kind::Cancel, P::Start, false, false, {"post cancel_dictation"}},
      {"assistant start", Kind::Assistant, P::Start, true, false, {"post start_assistant"}},
      {"translate start", Kind::Translate, P::Start, true, false, {"post start_translate"}},
      {"scratchpad start runs its handler", Kind::Scratchpad, P::Start, true, false, {"run Scratchpad"}},
      {"snippet start runs its handler with the id", HotkeyAction::snippet("sig"), P::Start, true, false,
       {"run Snippet(\"sig\")"}},
      {"notetaker start runs its handler", Kind::Notetaker, P::Start, true, false, {"run Notetaker"}},
      {"push-to-talk up stops", Kind::PushToTalk, P::Up, false, false, {"post stop_dictation"}},
      {"translate up stops", Kind::Translate, P::Up, false, false, {"post stop_dictation"}},
      {"hands-free up leaves it running", Kind::HandsFree, P::Up, false, false, {}},
      {"cancel up does nothing", Kind::Cancel, P::Up, false, false, {}},
      {"push-to-talk abort cancels the recording", Kind::PushToTalk, P::Abort, false, false,
       {"post cancel_recording"}},
      {"hands-free abort cancels the recording", Kind::HandsFree, P::Abort, false, false, {"post cancel_recording"}},
      {"one-shot abort does nothing", Kind::PasteLast, P::Abort, false, false, {}},
      {"cancel abort does nothing", Kind::Cancel, P::Abort, false, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh sink for each row keeps the calls of one row out of the next row's list.
    testing::RecordingSink sink;
    sink.idle = row.idle;
    sink.armed = row.armed;
    tap::dispatch_action(sink, row.action, row.phase);
    EXPECT_EQ(sink.calls(), row.calls);
  }
}

TEST(ShortcutActions, NamesAndEquality) {
  EXPECT_EQ(HotkeyAction(Kind::TranslateSelection).debug(), "TranslateSelection");
  EXPECT_EQ(HotkeyAction::transform("fix").debug(), "Transform(\"fix\")");
  EXPECT_EQ(HotkeyAction::snippet("a"), HotkeyAction::snippet("a"));
  EXPECT_FALSE(HotkeyAction::snippet("a") == HotkeyAction::snippet("b"));
  // Equality takes in both the kind and the text it carries, so two actions holding the same "a"
  // still differ when their kinds do.
  EXPECT_FALSE(HotkeyAction::snippet("a") == HotkeyAction::transform("a"));
  EXPECT_EQ(*action_for_shortcut("paste_last"), HotkeyAction(Kind::PasteLast));
  EXPECT_EQ(*action_for_shortcut("mark"), HotkeyAction(Kind::Mark));
  // An unmapped name comes back as an error that quotes the name, so callers must test the result
  // before they dereference it.
  EXPECT_EQ(action_for_shortcut("primary").error(), "unknown shortcut primary");
}

}  // namespace
}  // namespace vorbellix::hotkey
