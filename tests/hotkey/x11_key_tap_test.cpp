// The X11 keyboard tap against a private X server: grabs, raw events, XTest input and a client
// window that has the focus.
#include "platform/linux/x11_key_tap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "fakes/x_server.hpp"
#include "fakes/wait.hpp"
#include "hotkey/keyboard_tap.hpp"
#include "hotkey/keyhook.hpp"
#include "hotkey/manager.hpp"
#include "hotkey/recording_sink.hpp"
#include "hotkey/service.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/XF86keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vorbellix::hotkey {
namespace {

using namespace std::chrono_literals;
namespace x11 = platform::linux_x11;

TEST(X11KeyTap, KeysymsLandOnTheKeysOfTheTables) {
  struct Row {
    const char* name;
    KeySym keysym;
    std::optional<Key> key;
  };
  // Names follow the key tables, not X: BackSpace is Key::Delete, and X's Delete is ForwardDelete.
  // A keypad key sends another keysym when Num Lock is off, so XK_KP_Home and XK_KP_7 must lead to
  // the same key.
  const std::vector<Row> rows = {
      {"letter", XK_q, Key::Q},           {"digit", XK_5, Key::Num5},
      {"space", XK_space, Key::Space},    {"backspace is delete", XK_BackSpace, Key::Delete},
      {"delete is forward delete", XK_Delete, Key::ForwardDelete},
      {"page down", XK_Next, Key::PageDown}, {"f19", XK_F19, Key::F19},
      {"keypad 7 with numlock off", XK_KP_Home, Key::Keypad7}, {"keypad 7", XK_KP_7, Key::Keypad7},
      {"keypad enter", XK_KP_Enter, Key::KeypadEnter}, {"menu", XK_Menu, Key::ContextMenu},
      {"caps lock", XK_Caps_Lock, Key::CapsLock}, {"grave", XK_grave, Key::Grave},
      {"a modifier is no key", XK_Super_L, std::nullopt}, {"a media key has no code", XF86XK_AudioPlay, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto code = x11::keycode_for_keysym(row.keysym);
    // An empty result can arise at either step: the keysym may have no key code, or it may have
    // one that stands for no Key.
    EXPECT_EQ(code ? keyhook::key_from_keycode(*code) : std::nullopt, row.key);
  }
  // Modifiers do have key codes, although the table above expects no Key for them.
  EXPECT_EQ(x11::keycode_for_keysym(XK_Super_R), 54);
  EXPECT_EQ(x11::keycode_for_keysym(XK_Control_L), 59);
  EXPECT_EQ(x11::keycode_for_keysym(XK_ISO_Level3_Shift), 61);
  // X by convention uses buttons 4 to 7 for scrolling, so the further buttons come after them and
  // X button 9 ends up as 4.
  EXPECT_EQ(x11::button_for_x_button(2), 2);
  EXPECT_EQ(x11::button_for_x_button(9), 4);
  EXPECT_EQ(x11::button_for_x_button(4), std::nullopt);  // the wheel
}

// Writes a change and its answer as one line, such as "Press twin Take". Both name tables are
// indexed by enum value and must keep the order of the enums. A twin is the grab's copy of a
// change already noted from the raw events.
std::string routed(const x11::KeyRouting::Noted& noted, x11::GrabAnswer answer) {
  static constexpr const char* kChanges[] = {"Press", "Repeat", "Release", "StrayRelease"};
  static constexpr const char* kAnswers[] = {"NoAnswer", "Take", "Hold", "Replay", "ReplayAndTake", "Release"};
  return std::string(kChanges[static_cast<int>(noted.change)]) + (noted.twin ? " twin " : " ") +
         kAnswers[static_cast<int>(answer)];
}

TEST(X11KeyTap, RoutingOfKeysThroughAGrab) {
  // Raw is a key change as the raw events report it, Core the same kind of change delivered
  // through the grab. Refuse says that the keyboard could not be taken, and StartDown names a key
  // that was already down before the first event.
  enum class Op { Raw, Core, Refuse, StartDown };
  struct Step {
    Op op;
    bool press = false;
    unsigned code = 0;
    // Raw and core copies of one change carry the same time, which is how they are paired: a core
    // press of Space at 2 after a raw one at 2 is a twin, while one at 3 is a repeat.
    unsigned long time = 0;
    // The handler's verdict, passed on for Core steps alone.
    bool swallowed = false;
  };
  constexpr unsigned kAlt = 64;
  constexpr unsigned kSpace = 65;
  constexpr unsigned kA = 38;
  const auto raw = [](bool press, unsigned code, unsigned long time) { return Step{Op::Raw, press, code, time}; };
  const auto core = [](bool press, unsigned code, unsigned long time, bool swallowed = true) {
    return Step{Op::Core, press, code, time, swallowed};
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> routed;  // one line per raw or core step
    std::vector<unsigned> seen_by_application;  // of alt, space and a, at the end
    // True where the steps end in the middle of a hold: in that row Alt comes up but Space never
    // does.
    bool grabbing = false;
  };
  // What decides the answer to a release is whether the application saw the press. Alt went down
  // before the grab, so its release is replayed, which lets go of the keyboard, and the keyboard
  // is taken again for the rest of the hold. The letter a goes down during the hold and never
  // reaches the application, so its release is held back too, or, after the hold, gets no answer.
  const std::vector<Row> rows = {
      {"a shortcut press begins a grab, its repeats are held, its release ends it",
       {raw(true, kAlt, 1), raw(true, kSpace, 2), core(true, kSpace, 2), core(true, kSpace, 3), core(true, kSpace, 4),
        core(false, kSpace, 5), raw(false, kAlt, 6)},
       {"Press NoAnswer", "Press NoAnswer", "Press twin Take", "Repeat Hold", "Repeat Hold", "Release Release",
        "Release NoAnswer"},
       {}},
      {"a press the handler passes goes back to the application",
       {raw(true, kSpace, 1), core(true, kSpace, 1, false)},
       {"Press NoAnswer", "Press twin Replay"},
       {kSpace}},
      {"a modifier let go during the hold is replayed and the keyboard taken back",
       {raw(true, kAlt, 1), raw(true, kSpace, 2), core(true, kSpace, 2), core(false, kAlt, 3), core(false, kSpace, 4)},
       {"Press NoAnswer", "Press NoAnswer", "Press twin Take", "Release ReplayAndTake", "Release Release"},
       {}},
      {"a key pressed and let go during the hold stays with the tap",
       {raw(true, kAlt, 1), raw(true, kSpace, 2), core(true, kSpace, 2), core(true, kA, 3), core(false, kA, 4),
        core(false, kSpace, 5)},
       {"Press NoAnswer", "Press NoAnswer", "Press twin Take", "Press Hold", "Release Hold", "Release Release"},
       {kAlt}},
      {"a key pressed during the hold and let go after it never reached the application",
       {raw(true, kAlt, 1), raw(true, kSpace, 2), core(true, kSpace, 2), core(true, kA, 3), core(false, kSpace, 4),
        raw(false, kA, 5)},
       {"Press NoAnswer", "Press NoAnswer", "Press twin Take", "Press Hold", "Release Release", "Release NoAnswer"},
       {kAlt}},
      {"a shortcut key held before its modifier repeats into the grab and its release goes back",
       {raw(true, kSpace, 1), raw(true, kAlt, 2), core(true, kSpace, 3), core(false, kSpace, 4)},
       {"Press NoAnswer", "Press NoAnswer", "Repeat Take", "Release Replay"},
       {kAlt}},
      {"the grab's key let go before the keyboard was taken back ends the grab",
       {raw(true, kAlt, 1), raw(true, kSpace, 2), core(true, kSpace, 2), core(false, kAlt, 3), raw(false, kSpace, 4)},
       {"Press NoAnswer", "Press NoAnswer", "Press twin Take", "Release ReplayAndTake", "Release Release"},
       {}},
      {"a key down since before the start counts as seen",
       {Step{Op::StartDown, true, kAlt}, raw(true, kSpace, 2), core(true, kSpace, 2), core(false, kAlt, 3)},
       {"Press NoAnswer", "Press twin Take", "Release ReplayAndTake"},
       {},
       true},
      {"when the keyboard cannot be taken the passive grab runs unanswered",
       {raw(true, kAlt, 1), raw(true, kSpace, 2), core(true, kSpace, 2), Step{Op::Refuse}, core(true, kSpace, 3),
        core(false, kAlt, 4), core(false, kSpace, 5)},
       {"Press NoAnswer", "Press NoAnswer", "Press twin Take", "Repeat NoAnswer", "Release NoAnswer",
        "Release NoAnswer"},
       {}},
      {"a release of a key that is not down", {raw(false, kA, 1)}, {"StrayRelease NoAnswer"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    x11::KeyRouting routing;
    std::vector<std::string> lines;
    for (const Step& step : row.steps) {
      switch (step.op) {
        case Op::StartDown:
          // Neither this step nor a refusal adds a line, so row.routed has entries for raw and
          // core steps alone.
          routing.start_down(step.code);
          break;
        case Op::Refuse:
          routing.take_refused();
          break;
        case Op::Raw: {
          // note() has to run first: it updates which keys are down and says what kind of change
          // this is, and raw() or core() chooses the answer from that.
          const auto noted = routing.note(step.press, step.code, step.time);
          lines.push_back(routed(noted, routing.raw(noted, step.code)));
          break;
        }
        case Op::Core: {
          const auto noted = routing.note(step.press, step.code, step.time);
          lines.push_back(routed(noted, routing.core(noted, step.code, step.swallowed)));
          break;
        }
      }
    }
    EXPECT_EQ(lines, row.routed);
    std::vector<unsigned> seen;
    // The codes are visited in rising order, 38, 64, 65, so seen comes out sorted and can be
    // compared with the sorted want.
    for (const unsigned code : {kA, kAlt, kSpace}) {
      if (routing.seen_by_application(code)) seen.push_back(code);
    }
    std::vector<unsigned> want = row.seen_by_application;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    EXPECT_EQ(routing.grabbing(), row.grabbing);
  }
}

// An Xlib error handler gets no user data, so the code is handed over through a global. Without a
// handler of our own, Xlib's default one would end the process on the BadAccess errors the probes
// provoke.
int g_last_error = 0;
int record_error(Display*, XErrorEvent* e) {
  g_last_error = e->error_code;
  return 0;
}
// Installed once, before any tap: a tap puts its own handler in front and passes on the errors of
// other connections, and one installed after it would take the tap's errors from it.
const bool kErrorsRecorded = (XSetErrorHandler(record_error), true);

// True once another client can no longer grab the combination: the tap holds it. The probe's own
// grab goes in the same batch as its release, so a tap that grabs meanwhile is never refused.
bool held_by_someone(Display* d, KeyCode kc, unsigned mods) {
  // Cleared first, so that an error from an earlier request is not taken for this one.
  g_last_error = 0;
  XGrabKey(d, kc, mods, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
  XUngrabKey(d, kc, mods, DefaultRootWindow(d));
  // Errors arrive asynchronously. The round trip makes sure the server has answered both requests
  // and the handler has run before the code is read.
  XSync(d, False);
  return g_last_error == BadAccess;
}

// The tap grabs over its own connection, so the tests poll for the effect instead of counting on
// it right after a bind. Gives false after 10 s.
bool wait_until_held(Display* d, KeyCode kc, unsigned mods) {
  return vorbellix::testing::poll_until(10s, [&] { return held_by_someone(d, kc, mods); }, 5ms);
}

// A window of another client that has the focus and records the key events it is given.
class FocusedWindow {
 public:
  struct KeyEvent {
    bool press;
    KeyCode code;
  };

  FocusedWindow() : d_(XOpenDisplay(nullptr)) {
    // Without a display the window stays 0 and open() is false; the fixture checks that before
    // going on.
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(d_, w_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(d_, w_);
    // Setting the focus on a window that is not yet viewable is an error in X, so the constructor
    // blocks until the window is mapped. The notice arrives only because StructureNotifyMask was
    // selected above.
    for (XEvent e;;) {
      XNextEvent(d_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    // The keys are sent over another connection, so the focus change has to be processed by the
    // server before the constructor returns.
    XSync(d_, False);
  }
  ~FocusedWindow() {
    if (d_) XCloseDisplay(d_);
  }
  // A copy would close the same connection twice.
  FocusedWindow(const FocusedWindow&) = delete;
  FocusedWindow& operator=(const FocusedWindow&) = delete;

  bool open() const { return d_ != nullptr; }

  // The key events received up to the release of `last` (which is among them), or all received
  // within 5 s.
  std::vector<KeyEvent> until_release_of(KeyCode last) {
    std::vector<KeyEvent> got;
    (void)vorbellix::testing::poll_until(5s, [&] {
      // XNextEvent blocks on an empty queue, so it is called only while XPending reports events;
      // otherwise the 5 s limit could not take effect.
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != KeyPress && e.type != KeyRelease) continue;
        got.push_back(KeyEvent{e.type == KeyPress, static_cast<KeyCode>(e.xkey.keycode)});
        // Stops right here and leaves later events in the queue, where the next call finds them.
        if (e.type == KeyRelease && e.xkey.keycode == last) return true;
      }
      return false;
    }, 5ms);
    return got;
  }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
};

// Key presses and releases through XTest, as a keyboard would send them.
class Typist {
 public:
  Typist() : d_(XOpenDisplay(nullptr)) {}
  ~Typist() {
    if (d_) XCloseDisplay(d_);
  }
  Typist(const Typist&) = delete;
  Typist& operator=(const Typist&) = delete;

  Display* display() const { return d_; }
  // A keysym that no key of the server's layout produces gives 0.
  KeyCode code(KeySym sym) const { return XKeysymToKeycode(d_, sym); }
  // One key change, then a pause long enough for the tap to have answered it.
  void key(KeySym sym, bool press, std::chrono::milliseconds pause = 40ms) {
    // The last argument is a delay in milliseconds. CurrentTime is 0, so the server acts on the
    // event at once.
    XTestFakeKeyEvent(d_, code(sym), press ? True : False, CurrentTime);
    XSync(d_, False);
    std::this_thread::sleep_for(pause);
  }
  // A combination of one modifier and one key, the key held for `hold`, then both let go.
  void hold(KeySym modifier, KeySym sym, std::chrono::milliseconds hold) {
    key(modifier, true);
    // The hold time is the pause after the press, so the key stays down that long while the
    // modifier is held as well.
    key(sym, true, hold);
    key(sym, false);
    key(modifier, false);
  }
  // Long enough a hold for the server's auto-repeat to repeat a key a dozen times.
  std::chrono::milliseconds repeating_hold() const {
    XAutoRepeatOn(d_);
    // These values stand if the query below fails: 660 + 12 * 40 gives a hold of 1140 ms.
    unsigned delay = 660;
    unsigned interval = 40;
    XkbGetAutoRepeatRate(d_, XkbUseCoreKbd, &delay, &interval);
    return std::chrono::milliseconds(delay + 12 * interval);
  }

 private:
  Display* d_ = nullptr;
};

// A private X server with a window of another client that has the focus, XTest keys, and the
// hotkey service on the X11 tap once a test starts it.
class X11KeyTapOnAServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before a display is opened, and the test body does not run. The
    // window and the typist are optional so that they can be built after this check.
    if (server_.failure()) GTEST_SKIP() << *server_.failure();
    ASSERT_TRUE(kErrorsRecorded);
    window_.emplace();
    ASSERT_TRUE(window_->open());
    typist_.emplace();
    ASSERT_NE(typist_->display(), nullptr);
  }

  // Push-to-talk bound to the combo, once the tap holds the key with these X modifiers.
  void start_push_to_talk(const std::string& combo, KeySym key, unsigned mods) {
    // An ASSERT that fails in here leaves only this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    auto started = start_service(ServiceOptions{x11::make_x11_key_tap(), sink_, 120ms, std::make_shared<core::SystemClock>()}, 5000ms, workers_);
    ASSERT_TRUE(started) << started.error();
    service_ = *started;
    ASSERT_TRUE(manager::bind(*service_, HotkeyAction::Kind::PushToTalk, combo));
    // Keys typed before the grab is in place would go straight to the focused window.
    ASSERT_TRUE(wait_until_held(typist_->display(), typist_->code(key), mods));
  }

  // Members go in reverse order: the service handle is dropped first, then the workers, then the
  // two client connections, and the server they talk to goes last.
  vorbellix::testing::PrivateXServer server_;
  std::optional<FocusedWindow> window_;
  std::optional<Typist> typist_;
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
  core::threads::Workers workers_;
  std::shared_ptr<HotkeyService> service_;
};

TEST_F(X11KeyTapOnAServer, ABoundCombinationFiresAndNeverReachesTheFocusedWindow) {
  ASSERT_NO_FATAL_FAILURE(start_push_to_talk("Ctrl+Shift+Space", XK_space, ControlMask | ShiftMask));
  Display* probe = typist_->display();
  const KeyCode space = typist_->code(XK_space);
  const KeyCode a = typist_->code(XK_a);
  // An X grab matches the exact modifier state, so with Caps Lock on the shortcut works only if
  // the combination with LockMask is grabbed too.
  ASSERT_TRUE(held_by_someone(probe, space, ControlMask | ShiftMask | LockMask)) << "Lock variants are grabbed";

  // The changes are sent in one batch without pauses. The unbound a comes last, so that its
  // release marks the point where the window has received everything before it.
  for (const auto& [kc, press] : std::vector<std::pair<KeyCode, bool>>{
           {typist_->code(XK_Control_L), true}, {typist_->code(XK_Shift_L), true}, {space, true}, {space, false},
           {typist_->code(XK_Shift_L), false}, {typist_->code(XK_Control_L), false}, {a, true}, {a, false}}) {
    XTestFakeKeyEvent(probe, kc, press ? True : False, CurrentTime);
  }
  XSync(probe, False);

  EXPECT_EQ(sink_->wait_for(2), (std::vector<std::string>{"post begin_dictation", "post stop_dictation"}));

  const auto got = window_->until_release_of(a);
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const auto& e) { return e.press && e.code == a; }))
      << "an unbound key reaches the focused window";
  EXPECT_FALSE(std::any_of(got.begin(), got.end(), [&](const auto& e) { return e.press && e.code == space; }))
      << "the bound combination is held back";
  EXPECT_EQ(sink_->calls().size(), 2u) << "the unbound key fires nothing";
}

// A combination another client holds is named once in the warning, however many grabs it takes.
TEST_F(X11KeyTapOnAServer, TheWarningCountsTheCombinationsAnotherClientHolds) {
  // Grabs belong to a client, so the typist's own connection can play the other program that holds
  // the combination.
  Display* other = typist_->display();
  const KeyCode space = typist_->code(XK_space);
  // As a desktop's own shortcut daemon grabs: with and without Caps Lock and Num Lock.
  const unsigned variants[] = {0u, LockMask, Mod2Mask, LockMask | Mod2Mask};
  for (const unsigned v : variants) {
    XGrabKey(other, space, ControlMask | ShiftMask | v, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  }
  XSync(other, False);
  // Starts before the service does, so that a warning logged early is caught as well.
  core::log::Capture logged;
  auto started = start_service(ServiceOptions{x11::make_x11_key_tap(), sink_, 120ms, std::make_shared<core::SystemClock>()}, 5000ms, workers_);
  ASSERT_TRUE(started) << started.error();
  service_ = *started;
  ASSERT_TRUE(manager::bind(*service_, HotkeyAction::Kind::PushToTalk, "Ctrl+Shift+Space"));
  ASSERT_TRUE(manager::bind(*service_, HotkeyAction::Kind::PasteLast, "Ctrl+Shift+K"));
  // The wait is for K, not Space: this connection holds Space itself, and a client is not refused
  // its own combination, so the probe would never report it as held.
  ASSERT_TRUE(wait_until_held(other, typist_->code(XK_k), ControlMask | ShiftMask));
  // Four variants of Ctrl+Shift+Space are refused, yet they count as one combination out of the
  // two bound.
  const std::string want = "another X client holds 1 of the 2 shortcut key combinations; those also reach the focused application";
  EXPECT_TRUE(vorbellix::testing::poll_until(5s, [&] { return logged.contains(core::log::Level::Warn, want); }, 5ms))
      << "the warnings were: " << [&] {
           std::string all;
           for (const auto& r : logged.records()) all += "\n  " + r.message;
           return all;
         }();
  for (const unsigned v : variants) XUngrabKey(other, space, ControlMask | ShiftMask | v, DefaultRootWindow(other));
  XSync(other, False);
}

TEST_F(X11KeyTapOnAServer, AHeldShortcutKeyRepeatsAsRepeatsAndItsHoldLasts) {
  const KeyCode space = typist_->code(XK_space);
  const auto hold = typist_->repeating_hold();

  // What the tap reports: one press, the server's repeats marked as such, one release.
  {
    // Reads a tap's events directly, without the service. The inner scope ends this tap before
    // start_push_to_talk below grabs Alt+Space with a second one, since two clients cannot hold
    // the same combination.
    auto tap = KeyboardTap::start(x11::make_x11_key_tap());
    ASSERT_TRUE(tap) << tap.error().message();
    tap->blocking().replace(std::vector<Hotkey>{*keyhook::parse_hotkey("alt+space")});
    ASSERT_TRUE(wait_until_held(typist_->display(), space, Mod1Mask));
    typist_->hold(XK_Alt_L, XK_space, hold);

    std::vector<std::string> seen;
    std::size_t repeats = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Letting go of Alt is the last change typed, so its line ends the loop. The short receive
    // below lets the 5 s limit be checked even when no event comes.
    while (std::chrono::steady_clock::now() < until && (seen.empty() || seen.back() != "release OptLeft")) {
      auto e = tap->events().recv_for(100ms);
      if (!e) continue;
      std::string line;
      if (e->kind == 1) {
        line = std::string(e->pressed ? "press " : "release ") + (e->changed == Modifiers::OptLeft ? "OptLeft" : "other");
      } else {
        // The repeat flag is tested before pressed, since a repeat would otherwise read as a
        // press.
        line = std::string(e->repeat ? "repeat " : e->pressed ? "press " : "release ") +
               (e->key == static_cast<std::uint8_t>(Key::Space) ? "Space" : "other");
      }
      if (e->repeat) ++repeats;
      // How many repeats arrive depends on timing, so a run of them becomes a single line in seen,
      // while the count is kept apart and checked against a low bound of 5.
      if (e->repeat && !seen.empty() && seen.back() == "repeat Space") continue;
      seen.push_back(line);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"press OptLeft", "press Space", "repeat Space", "release Space",
                                              "release OptLeft"}));
    EXPECT_GE(repeats, 5u) << "the hold outlasts the repeat delay";
  }

  // What the shortcut does: one dictation for the whole hold, and no space in the focused window.
  ASSERT_NO_FATAL_FAILURE(start_push_to_talk("Alt+Space", XK_space, Mod1Mask));
  typist_->hold(XK_Alt_L, XK_space, hold);
  // The unbound b marks the end: once the window has its release, a Space that leaked through
  // would already be in the list.
  typist_->key(XK_b, true);
  typist_->key(XK_b, false);
  const auto got = window_->until_release_of(typist_->code(XK_b));
  EXPECT_EQ(sink_->calls(), (std::vector<std::string>{"post begin_dictation", "post stop_dictation"}));
  EXPECT_FALSE(std::any_of(got.begin(), got.end(), [&](const auto& e) { return e.code == space; }))
      << "the held shortcut's repeats are held back too";
}

TEST_F(X11KeyTapOnAServer, EveryReleaseWhosePressTheFocusedWindowGotReachesIt) {
  // One service and one window serve the whole table, so a row has to let go of each key it
  // presses or it would disturb the next one.
  ASSERT_NO_FATAL_FAILURE(start_push_to_talk("Alt+Space", XK_space, Mod1Mask));

  struct Change {
    KeySym key;
    bool press;
  };
  struct Row {
    const char* name;
    std::vector<Change> typed;
    std::vector<KeySym> pressed_in_window;
  };
  // In the last row c and Alt go down before Space begins the grab, so the window sees both
  // presses and must get both releases, although they happen during the hold. In the row before
  // it, a is typed inside the hold and must not show up.
  const std::vector<Row> rows = {
      {"alt let go before space", {{XK_Alt_L, true}, {XK_space, true}, {XK_Alt_L, false}, {XK_space, false}},
       {XK_Alt_L}},
      {"space let go before alt", {{XK_Alt_L, true}, {XK_space, true}, {XK_space, false}, {XK_Alt_L, false}},
       {XK_Alt_L}},
      {"a key typed during the hold stays with the tap",
       {{XK_Alt_L, true}, {XK_space, true}, {XK_a, true}, {XK_a, false}, {XK_Alt_L, false}, {XK_space, false}},
       {XK_Alt_L}},
      {"a letter and alt pressed before, both let go during the hold",
       {{XK_c, true}, {XK_Alt_L, true}, {XK_space, true}, {XK_c, false}, {XK_Alt_L, false}, {XK_space, false}},
       {XK_c, XK_Alt_L}},
  };
  const KeyCode b = typist_->code(XK_b);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const Change& c : row.typed) typist_->key(c.key, c.press);
    // An unbound key after the row: once the window has its release, it has everything before.
    typist_->key(XK_b, true);
    typist_->key(XK_b, false);
    std::vector<KeySym> pressed;
    std::vector<KeyCode> left_down;
    for (const auto& e : window_->until_release_of(b)) {
      if (e.code == b) continue;
      if (e.press) {
        // Group 0, level 0 gives the keysym without modifiers, so the c key reads as XK_c whatever
        // else is held.
        pressed.push_back(XkbKeycodeToKeysym(typist_->display(), e.code, 0, 0));
        left_down.push_back(e.code);
      } else {
        // A code is added on its press and removed on its release, so whatever is left after the
        // loop is a key the window still believes to be down.
        std::erase(left_down, e.code);
      }
    }
    EXPECT_EQ(pressed, row.pressed_in_window);
    EXPECT_TRUE(left_down.empty()) << "a key the window saw go down never came up";
  }
}

}  // namespace
}  // namespace vorbellix::hotkey
